// FromVeskRouter: the application's router. It receives every message the MQTT transport
// delivers except the shared device events (queue "ch1"), answers the hub's app-management
// commands addressed to "lumetra", and forwards the partner export's (src/export) entry
// points: the integration flow, the site uploads and the single POST. It also subscribes
// the device events and starts the hub core's change-notification router.
//
// The shared device events take a road of their own: the transport offers them to the
// export's queue ("events"), read by the export's intake thread, which calls
// takeDeviceEvent(). So a command that waits for the hub core or the partner (a site
// upload, up to the request and HTTP time-outs) delays only the commands behind it.
//
// Created once by start-up and shared for the life of the process. The router task
// handles one message at a time in arrival order. `stop_mu_` serialises Shutdown(); the
// configuration record, the export and the site client guard their own state.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "src/export/export_counters.h"
#include "src/export/partner_export.h"
#include "src/model/configs.h"
#include "vesklib/edgeapp/lifecycle.h"
#include "vesklib/message_ch.h"
#include "vesklib/utils/error.h"
#include "vesklib/utils/mutex.h"

namespace vesk {
class MqttTransport;
namespace primevesk {
class ApiClient;
}
}  // namespace vesk

namespace lumetra {

inline constexpr const char* kAppName = "lumetra";
inline constexpr const char* kRouterChannelName = "ch1";
inline constexpr std::size_t kRouterQueueCapacity = 5;
// The export's queue of shared device events: the events of about one batch interval of
// a busy home are the intake's own, more wait in the queue's overflow.
inline constexpr const char* kEventsChannelName = "events";
inline constexpr std::size_t kEventsQueueCapacity = 100;
// The router task waits for "ch1" at most this long at a time, and must come back from one
// message within the bound, or the watchdog counts it stuck.
inline constexpr std::chrono::seconds kRouterWaitSlice{5};
inline constexpr std::chrono::seconds kRouterBeatBound{90};
// While device events come more often than this, the export's intake is woken for them at
// most once per this long and takes all that came: a busy home then costs one wake-up per
// few events instead of one per event. It is far below the shortest batch interval (1 s),
// so the partner sees no difference.
inline constexpr std::chrono::milliseconds kEventGather{100};
inline constexpr const char* kCommandTopic = "pt:j1/+/rt:app/rn:lumetra/ad:1";
inline constexpr const char* kReplyFallbackTopic = "pt:j1/mt:evt/rt:ad/rn:lumetra/ad:1";

// The device events shared with the partner: any message type, adapter and address of
// these five services.
inline constexpr std::array<const char*, 5> kDeviceEventTopics = {
    "pt:j1/+/rt:dev/+/+/sv:meter_elec/+",     "pt:j1/+/rt:dev/+/+/sv:out_bin_switch/+",
    "pt:j1/+/rt:dev/+/+/sv:out_lvl_switch/+", "pt:j1/+/rt:dev/+/+/sv:sensor_temp/+",
    "pt:j1/+/rt:dev/+/+/sv:sensor_presence/+",
};

// The shape every one of them has: all five differ only in the service level (the sixth).
inline constexpr const char* kDeviceEventShape = "pt:j1/+/rt:dev/+/+/+/+";
inline constexpr int kServiceLevel = 5;

// Whether a topic is one of the shared device events.
bool IsDeviceEventTopic(std::string_view topic);
// Whether a received message goes to the partner's road: a shared device event of a
// service other than this one and the hub core.
bool IsExportedEvent(std::string_view topic, const vesk::VeskMessage& msg);

struct RouterOptions {
  // Overall time-out of one HTTP request to the partner.
  std::chrono::milliseconds http_timeout = std::chrono::seconds(20);
  // Time-out of the site request to the hub core, in whole seconds.
  int64_t site_request_timeout_sec = 5;
  // Retry pauses, spool limits and health-line interval of the batch sender.
  exporter::SenderSettings export_settings;
  // Wait for the cloud bridge's answer when a refused token is renewed, in whole seconds.
  int64_t token_refresh_wait_sec = 5;
  // Unit of the stream's batch interval; tests shorten it.
  std::chrono::nanoseconds stream_interval_unit = std::chrono::seconds(1);
  // The service's status line (what is wrong and what to fix), reported as "status" in
  // the stats report; none when empty. Called on the router task; must not wait.
  std::function<std::string()> status_text;
};

// Where batches the partner has not taken wait, under the work directory.
inline constexpr const char* kSpoolSubdir = "data/spool";

class FromVeskRouter {
 public:
  FromVeskRouter(vesk::MqttTransport& transport, std::shared_ptr<vesk::edgeapp::Lifecycle> lifecycle,
                 std::shared_ptr<Configs> configs, RouterOptions options = {});
  // Shutdown() without a deadline, then releases the site client.
  ~FromVeskRouter();
  FromVeskRouter(const FromVeskRouter&) = delete;
  FromVeskRouter& operator=(const FromVeskRouter&) = delete;

  // Creates the buffered stream with the export's intake on "events", subscribes the
  // command topic, marks the connection "CONNECTED" and starts the router task.
  void StartRouter();

  // Installs the bearer token; only a token from the hub is renewed when the partner
  // refuses it.
  void SetHubToken(std::string token, exporter::TokenSource source);

  // Subscribes the device events, starts the change-notification router, points the
  // stream at a new sink queue with its batch sender, then uploads the site once.
  void StartIntegrationFlow();

  // Fetches the site from the hub core and uploads it with the configured meter id.
  vesk::Status SendSiteUpdate();

  // One POST of `body` to the partner, with msg_type `kind`.
  vesk::Status PublishToHttpEndpoint(std::string_view kind, std::string_view body);

  // Handles one received message (the router task calls it for every message).
  void routeVeskMessage(const vesk::Message& msg);
  // A shared device event, on the export's intake thread: a damaged envelope is counted
  // and dropped, any other goes into the stream.
  void takeDeviceEvent(const vesk::Message& msg);
  // routeVeskMessage with a fault in one message logged, never thrown.
  void routeGuarded(const vesk::Message& msg);

  // The export's counters as they are now.
  exporter::ExportStats Stats() const { return export_->Stats(); }

  // The orderly stop, once the transport takes no more messages: the router task handles
  // every message already in "ch1" and ends, the export's intake every event already in
  // "events"; then the export flushes its open batch,
  // stops its sender (an upload in progress may finish until `deadline`) and writes every
  // batch it holds in memory to the spool. Returns what was kept, for one log line.
  // Idempotent: later calls return the first report.
  stop::StopReport Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  void routerTask();
  void handleCommand(const vesk::Message& msg);
  void reply(const vesk::VeskMessage& request, const std::string& type, vesk::MsgValue value);

  // "cmd.auth.login" and "cmd.auth.set_tokens": decodes `Record`; a payload that does not
  // decode is logged with `malformed_log` and not answered. The answer is "AUTHENTICATED"
  // (and the auth state set) when has_required(record), else "ERROR" with `missing_text`.
  template <class Record, class HasRequired>
  void onAuthCommand(const vesk::VeskMessage& msg, const char* malformed_log, const char* missing_text,
                     HasRequired has_required);
  void onSetLogLevel(const vesk::VeskMessage& msg);
  void onGetManifest(const vesk::VeskMessage& msg);
  void onButtonAction(const vesk::VeskMessage& msg, const std::string& op);
  void onExtendedSet(const vesk::VeskMessage& msg);

  vesk::MessageCh inbound_ch_;
  vesk::MessageCh events_ch_;
  vesk::MqttTransport& mqt_;
  std::shared_ptr<vesk::edgeapp::Lifecycle> app_lifecycle_;
  std::shared_ptr<Configs> configs_;
  std::unique_ptr<vesk::primevesk::ApiClient> site_client_;
  const RouterOptions options_;
  // The partner export: stream, sender, HTTP client, token, counters.
  std::unique_ptr<exporter::PartnerExport> export_;

  // Received messages dropped here because their envelope was damaged; with the
  // transport's MalformedDropped, the export's "malformed_dropped".
  std::atomic<uint64_t> corrupted_dropped_{0};

  std::thread router_task_;
  vesk::Mutex stop_mu_;
  std::optional<stop::StopReport> stop_report_ GUARDED_BY(stop_mu_);
};

std::unique_ptr<FromVeskRouter> NewFromVeskRouter(vesk::MqttTransport& transport,
                                                  std::shared_ptr<vesk::edgeapp::Lifecycle> lifecycle,
                                                  std::shared_ptr<Configs> configs, RouterOptions options = {});

}  // namespace lumetra
