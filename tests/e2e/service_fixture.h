// ServiceFixture: runs the real `lumetra` executable against a private mosquitto broker,
// an in-process partner endpoint and the simulated hub (core controller, cloud bridge,
// app manager), with every long wait of the service shortened through its environment.
//
// Each test gets its own broker port, partner port and work directory. The service runs
// as a child process and is stopped (SIGTERM, then SIGKILL) when the fixture ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/mosquitto_broker.h"
#include "tests/support/raw_mqtt_client.h"
#include "tools/hubsim/app_commands.h"
#include "tools/hubsim/cloud_bridge.h"
#include "tools/hubsim/core_controller.h"
#include "tools/partner/partner_endpoint.h"
#include "vesklib/json/value.h"
#include "vesklib/mqtt_transport.h"

namespace lumetra::e2e {

inline constexpr const char* kBrokerPassword = "mqtt-secret-pw";
inline constexpr const char* kDevToken = "dev-secret-token";
inline constexpr const char* kBridgeToken = "bridge-secret-token";
inline constexpr const char* kPartnerId = "partner-42";
inline constexpr const char* kMeterId = "meter-7";
inline constexpr const char* kMeterTopic = "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1";

struct ServiceSettings {
  std::string dev_hub_token = kDevToken;
  std::string partner_id = kPartnerId;
  int batch_size = 100;
  int64_t batch_interval = 1;
  // A bridge token of nullopt keeps the simulated cloud bridge silent.
  std::optional<std::string> bridge_token = kBridgeToken;
  // Extra environment of the service process ("NAME=value").
  std::vector<std::string> env;
  // Run just before the service process starts and right after it started (before the
  // wait for its main loop), for tests that stop or start the broker around start-up.
  std::function<void()> before_start;
  std::function<void()> after_start;
  // The partner's base URL; empty: the fixture's partner endpoint.
  std::string data_ex_url;
  // A program (and its arguments) that runs the service: the executable and its own
  // arguments are appended, and the launcher must exec them in the same process (so the
  // pid stays the service's). Empty: the executable is run directly.
  std::vector<std::string> launcher;
};

// A member of a JSON object as text: a string's characters, any other value's JSON
// text, "<missing>" or "<not an object>".
std::string Member(const vesk::json::JsonValue& v, const std::string& key);

// Sends an app command as the hub's app manager does; nothing when no reply came in time.
std::optional<hubsim::AppReply> TryCommand(vesk::MqttTransport& hub, const std::string& type,
                                           std::chrono::milliseconds timeout);

// A meter report envelope with the given uid, as a device service publishes it.
std::string DeviceEvent(const std::string& uid);

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the work directory and starts the service; waits until it is in its main loop.
  void Launch(const ServiceSettings& settings = {});
  // Stops the service process (SIGTERM, then SIGKILL after a grace period).
  void StopService();
  // Kills the service process at once (SIGKILL), as a crash or a power cut would.
  void KillService();
  // Starts the service again on the same work directory (its configuration and spool as
  // the earlier run left them); waits until it is in its main loop.
  void Relaunch(const ServiceSettings& settings = {});
  // Sends `signo` to the service process (nothing when it is not running).
  void SignalService(int signo);
  // Waits until the service process ends and returns its wait status (as waitpid gives
  // it); nothing when it still runs after `timeout` (it is left running).
  std::optional<int> WaitForServiceExit(std::chrono::milliseconds timeout);
  // Threads of the service process (entries of /proc/<pid>/task); -1 when not running.
  int ServiceThreads() const;
  // Whether the service process started by Launch is still the same live process (it has
  // not exited, crashed or been restarted).
  bool ServiceRunning();
  // Replaces the simulated cloud bridge by one that hands out `token` (nullopt: silent),
  // as a hub whose token was renewed would.
  void ReplaceCloudBridge(std::optional<std::string> token);
  // CPU time (user and system, from /proc/<pid>/stat) the service process has used so
  // far; -1 ms when it is not running.
  std::chrono::milliseconds ServiceCpuTime() const;

  // Settings with short pauses between upload attempts (200 ms, at most 1 s), so tests of
  // a failing partner take seconds; `env` adds to the service's environment.
  static ServiceSettings QuickRetrySettings(int batch_size, int64_t interval, std::vector<std::string> env = {});
  // The batch files in the service's spool, in name (arrival) order.
  std::vector<std::filesystem::path> SpoolFiles() const;

  // The service's log so far.
  std::string Log() const;
  // Waits until the log holds `text` at least `count` times.
  bool WaitForLog(const std::string& text, int count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  int CountInLog(const std::string& text) const;

  // Sends an app-management command and returns the reply (fails the test when none).
  hubsim::AppReply Command(const std::string& type, hubsim::AppCommand::Value kind = hubsim::AppCommand::Value::kNone,
                           const std::string& value = "", bool with_resp_to = true);
  // The reply's "val" as a JSON value.
  static vesk::json::JsonValue ReplyValue(const hubsim::AppReply& reply);
  // The four lifecycle states ("cmd.app.get_state"), asked until the service answers
  // within `timeout`; nothing when it never did.
  std::optional<vesk::json::JsonValue> WaitForStates(std::chrono::milliseconds timeout);

  // Publishes a raw payload on a topic (QoS 1) as a device or any other service would.
  void PublishRaw(const std::string& topic, const std::string& payload);

  // The configuration file of the work directory, parsed.
  vesk::json::JsonValue ConfigFile() const;

  // The service's peak resident memory so far (VmHWM), in bytes; 0 when it can't be read.
  uint64_t PeakRss() const;

  // Starts the executable on the work directory with the settings' environment.
  void Spawn(const ServiceSettings& settings);

  std::unique_ptr<testsupport::MosquittoBroker> broker_;
  std::unique_ptr<partner::PartnerEndpoint> partner_;
  std::unique_ptr<vesk::MqttTransport> hub_;
  std::unique_ptr<hubsim::CoreController> core_;
  std::unique_ptr<hubsim::CloudBridge> bridge_;
  std::unique_ptr<testsupport::RawMqttClient> raw_;
  std::string work_dir_;
  std::string log_path_;
  pid_t pid_ = -1;
};

}  // namespace lumetra::e2e
