// FromVeskRouter: the application's router. It receives every message the MQTT transport
// delivers (queue "ch1"), answers the hub's app-management commands addressed to
// "lumetra", hands device events to the buffered stream for the partner, and runs the
// partner export: device-event subscriptions, the batch sender and the site-structure
// uploads.
//
// Created once by start-up and shared for the life of the process. The router task
// handles one message at a time in arrival order. `token_mu_` guards the bearer token;
// the configuration record has its own lock; the stream guards its buffer. One batch
// sender (with its spool) serves every integration flow: each start moves it to the
// stream's new sink queue. The export counters are safe to use from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/export/batch_sender.h"
#include "src/export/export_counters.h"
#include "src/http/http_client.h"
#include "src/model/configs.h"
#include "vesklib/edgeapp/lifecycle.h"
#include "vesklib/message_ch.h"
#include "vesklib/transport/streams.h"
#include "vesklib/utils/error.h"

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
inline constexpr std::size_t kSinkQueueCapacity = 20;
inline constexpr const char* kCommandTopic = "pt:j1/+/rt:app/rn:lumetra/ad:1";
inline constexpr const char* kReplyFallbackTopic = "pt:j1/mt:evt/rt:ad/rn:lumetra/ad:1";

// The device events shared with the partner: any message type, adapter and address of
// these five services.
inline constexpr std::array<const char*, 5> kDeviceEventTopics = {
    "pt:j1/+/rt:dev/+/+/sv:meter_elec/+",     "pt:j1/+/rt:dev/+/+/sv:out_bin_switch/+",
    "pt:j1/+/rt:dev/+/+/sv:out_lvl_switch/+", "pt:j1/+/rt:dev/+/+/sv:sensor_temp/+",
    "pt:j1/+/rt:dev/+/+/sv:sensor_presence/+",
};

// Whether a topic is one of the shared device events.
bool IsDeviceEventTopic(std::string_view topic);

struct RouterOptions {
  // Overall time-out of one HTTP request to the partner.
  std::chrono::milliseconds http_timeout = std::chrono::seconds(20);
  // Time-out of the site request to the hub core, in whole seconds.
  int64_t site_request_timeout_sec = 5;
  // Retry pauses, spool limits and health-line interval of the batch sender.
  exporter::SenderSettings export_settings;
};

// Where batches the partner has not taken wait, under the work directory.
inline constexpr const char* kSpoolSubdir = "data/spool";

class FromVeskRouter {
 public:
  FromVeskRouter(vesk::MqttTransport& transport, std::shared_ptr<vesk::edgeapp::Lifecycle> lifecycle,
                 std::shared_ptr<Configs> configs, RouterOptions options = {});
  // Stops and joins the router's own tasks; the service never calls it, tests do.
  ~FromVeskRouter();
  FromVeskRouter(const FromVeskRouter&) = delete;
  FromVeskRouter& operator=(const FromVeskRouter&) = delete;

  // Creates the buffered stream, subscribes the command topic, marks the connection
  // "CONNECTED" and starts the router task.
  void StartRouter();

  void SetHubToken(std::string token);

  // Subscribes the device events, starts the change-notification router, points the
  // stream at a new sink queue with its batch sender, then uploads the site once.
  void StartIntegrationFlow();

  // Fetches the site from the hub core and uploads it with the configured meter id.
  vesk::Status SendSiteUpdate();

  // One POST of `body` to the partner, with msg_type `kind`.
  vesk::Status PublishToHttpEndpoint(std::string_view kind, std::string_view body);

  // Handles one received message (the router task calls it for every message).
  void routeVeskMessage(const vesk::Message& msg);

  // The export's counters as they are now.
  exporter::ExportStats Stats() const { return counters_.Snapshot(); }

 private:
  std::string hubToken() const;
  void routerTask();
  // SendSiteUpdate; a failure is tried once more after the next delivered batch, unless
  // this already is that retry.
  vesk::Status sendSiteUpdate(bool is_retry);
  void retryFailedSiteUpload();
  vesk::Result<HttpResponse> postBatch(const exporter::Batch& batch);
  void handleCommand(const vesk::Message& msg);
  void reply(const vesk::VeskMessage& request, const std::string& type, vesk::MsgValue value);

  void onLogin(const vesk::VeskMessage& msg);
  void onSetTokens(const vesk::VeskMessage& msg);
  void onSetLogLevel(const vesk::VeskMessage& msg);
  void onGetManifest(const vesk::VeskMessage& msg);
  void onButtonAction(const vesk::VeskMessage& msg, const std::string& op);
  void onExtendedSet(const vesk::VeskMessage& msg);

  vesk::MessageCh inboundMsgCh_;
  vesk::MqttTransport& mqt_;
  const std::string instanceId_;
  std::shared_ptr<vesk::edgeapp::Lifecycle> appLifecycle_;
  std::shared_ptr<Configs> configs_;
  std::unique_ptr<vesk::transport::BufferedStream> stream_;
  HttpClient httpClient_;
  mutable std::mutex token_mu_;
  std::string hubToken_;
  std::unique_ptr<vesk::primevesk::ApiClient> pvClient_;
  const RouterOptions options_;

  exporter::ExportCounters counters_;
  std::unique_ptr<exporter::BatchSender> sender_;
  std::atomic<bool> siteRetryPending_{false};

  std::thread routerTask_;
};

std::unique_ptr<FromVeskRouter> NewFromVeskRouter(vesk::MqttTransport& transport,
                                                  std::shared_ptr<vesk::edgeapp::Lifecycle> lifecycle,
                                                  std::shared_ptr<Configs> configs, RouterOptions options = {});

}  // namespace lumetra
