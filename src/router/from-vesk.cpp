#include "src/router/from-vesk.h"

#include <exception>

#include "src/http/partner_post.h"
#include "src/router/records.h"
#include "vesklib/address.h"
#include "vesklib/edgeapp/manifest.h"
#include "vesklib/log/logger.h"
#include "vesklib/mqtt_transport.h"
#include "vesklib/transport/compressor.h"
#include "vesklib/utils/file_utils.h"
#include "vesklib/utils/topic_match.h"
#include "vesklib/vesktype/primevesk/api-client.h"
#include "vesklib/utils/thread_name.h"

namespace lumetra {

namespace edgeapp = vesk::edgeapp;
namespace log = vesk::log;
using vesk::Status;
using vesk::VeskMessage;

namespace {

// The levels of a topic or pattern, one after the other; an empty text is one empty
// level, as for the broker.
class Levels {
 public:
  explicit Levels(std::string_view text) : rest_(text) {}

  // The next level, or false when none is left.
  bool Next(std::string_view& level) {
    if (done_) return false;
    const std::size_t slash = rest_.find('/');
    if (slash == std::string_view::npos) {
      level = rest_;
      done_ = true;
    } else {
      level = rest_.substr(0, slash);
      rest_.remove_prefix(slash + 1);
    }
    return true;
  }
  bool Done() const { return done_; }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// vesk::RouteIncludesTopic without building lists of levels: every received message
// is tested against each device service here.
bool PatternIncludes(std::string_view pattern, std::string_view topic) {
  Levels route(pattern);
  Levels levels(topic);
  std::string_view want;
  std::string_view have;
  while (route.Next(want)) {
    if (want == "#") return true;
    if (!levels.Next(have)) return false;
    if (want != "+" && want != have) return false;
  }
  return levels.Done();
}

}  // namespace

bool IsDeviceEventTopic(std::string_view topic) {
  for (const char* pattern : kDeviceEventTopics) {
    if (PatternIncludes(pattern, topic)) return true;
  }
  return false;
}

namespace {

// Object payloads: the request must carry value type "object" and a JSON object as "val".
template <class T>
Status DecodeObjectValue(const VeskMessage& msg, T& out) {
  if (msg.ValueType != "object") return vesk::Error("value type is " + msg.ValueType + ", not object");
  auto parsed = vesk::json::Parse(msg.ValueObj);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return vesk::json::TypeError(*parsed, "object", "val");
  using vesk::json::ReadInto;
  return ReadInto(*parsed, out);
}

// The configuration as reports and log lines show it: every key, secrets emptied.
std::string MaskedConfigJson(const Configs& configs) {
  std::string text;
  vesk::json::Writer w(text);
  WriteJson(w, configs.Values().WithoutSecrets());
  return text;
}

HttpClientOptions HttpOptions(const RouterOptions& options) {
  HttpClientOptions http;
  http.timeout = options.http_timeout;
  return http;
}

edgeapp::ButtonActionResponse OkButtonResponse(const std::string& op) {
  return edgeapp::ButtonActionResponse{op, "ok", "config", "", ""};
}

}  // namespace

FromVeskRouter::FromVeskRouter(vesk::MqttTransport& transport, std::shared_ptr<edgeapp::Lifecycle> lifecycle,
                               std::shared_ptr<Configs> configs, RouterOptions options)
    : inboundMsgCh_(vesk::NewMessageCh(kRouterQueueCapacity)),
      mqt_(transport),
      appLifecycle_(std::move(lifecycle)),
      configs_(std::move(configs)),
      httpClient_(HttpOptions(options)),
      options_(options) {
  mqt_.RegisterChannel(kRouterChannelName, inboundMsgCh_);
  pvClient_ = vesk::primevesk::NewApiClient(
      kAppName, mqt_, false,
      {vesk::primevesk::WithRequestTimeout(std::chrono::seconds(options.site_request_timeout_sec))});
  sender_ = std::make_unique<exporter::BatchSender>(
      vesk::JoinPath({configs_->WorkDir(), kSpoolSubdir}), options.export_settings, counters_,
      [this](const exporter::Batch& batch) { return postBatch(batch); },
      [this] { return configs_->Values().PartnerId; }, [this] { retryFailedSiteUpload(); });
}

FromVeskRouter::~FromVeskRouter() {
  mqt_.UnregisterChannel(kRouterChannelName);
  inboundMsgCh_->Close();
  if (routerTask_.joinable()) routerTask_.join();
  stream_.reset();
  sender_->Stop();
  pvClient_.reset();
}

std::unique_ptr<FromVeskRouter> NewFromVeskRouter(vesk::MqttTransport& transport,
                                                  std::shared_ptr<edgeapp::Lifecycle> lifecycle,
                                                  std::shared_ptr<Configs> configs, RouterOptions options) {
  return std::make_unique<FromVeskRouter>(transport, std::move(lifecycle), std::move(configs), options);
}

void FromVeskRouter::StartRouter() {
  const ConfigValues values = configs_->Values();
  stream_ = vesk::transport::NewBufferedStream(values.BatchSize, values.BatchInterval, true);
  sender_->Open();
  (void)mqt_.Subscribe(kCommandTopic);
  appLifecycle_->SetConnectionState(std::string(edgeapp::kStateConnected));
  routerTask_ = std::thread([this] {
    vesk::NameThisThread("router");
    routerTask();
  });
}

void FromVeskRouter::SetHubToken(std::string token) {
  std::lock_guard lock(token_mu_);
  hubToken_ = std::move(token);
}

std::string FromVeskRouter::hubToken() const {
  std::lock_guard lock(token_mu_);
  return hubToken_;
}

void FromVeskRouter::routerTask() {
  while (auto msg = inboundMsgCh_->Receive()) {
    try {
      routeVeskMessage(*msg);
    } catch (const std::exception& e) {
      log::Error("<router> Message handling CRASHED with error :", e.what());
    } catch (...) {
      log::Error("<router> Message handling CRASHED with error :unknown fault");
    }
  }
}

void FromVeskRouter::routeVeskMessage(const vesk::Message& msg) {
  if (!msg.Payload) return;
  const VeskMessage& env = *msg.Payload;
  // Every envelope of the hub says what it is, who sent it and which one it is; one with
  // none of the three is damaged bytes, not an event, and never goes to the partner.
  if (env.Type.empty() && env.Service.empty() && env.UID.empty()) {
    log::Error("<router> Corrupted message dropped: no type, service or uid . Topic = ", msg.Topic);
    return;
  }
  if (env.Service == "tessaro") return;  // the site client takes the hub core's traffic
  if (env.Service == kAppName) {
    log::Debug("New system msg . Service = ", env.Service);
    handleCommand(msg);
    return;
  }
  // Only the shared device events go to the partner: answers to our own requests (the
  // cloud bridge's token report among them), discovery requests and other services'
  // traffic arrive on this queue too and must never leave the hub.
  if (!IsDeviceEventTopic(msg.Topic)) {
    counters_.EventReceived();
    log::Debug("Not a device event, not forwarded . Service = ", env.Service, " , topic = ", msg.Topic);
    return;
  }
  counters_.EventReceived();
  log::Debug("New data msg . Service = ", env.Service);
  stream_->EnqueueMessage(msg.Topic, msg.Payload);
  counters_.EventEnqueued();
  log::Debug("--enqueued--");
}

void FromVeskRouter::reply(const VeskMessage& request, const std::string& type, vesk::MsgValue value) {
  VeskMessage response = vesk::NewMessage(type, kAppName, "object", std::move(value), std::nullopt, std::nullopt,
                                          &request);
  // "resp_to" is outside input: a topic no broker accepts for publishing (a wildcard, a
  // NUL, bad UTF-8, too long) is answered on the fallback topic, as a missing one is. The
  // line names the problem, never the topic, which may be huge.
  if (!request.ResponseToTopic.empty()) {
    if (vesk::Status bad = vesk::CheckPublishTopic(request.ResponseToTopic); !bad.ok()) {
      log::Error("<router> Reply topic refused, replying on the fallback topic: ", bad.message());
    } else if (mqt_.RespondToRequest(request, response).ok()) {
      return;
    }
  }
  vesk::Address fallback;
  fallback.MsgType = "evt";
  fallback.ResourceType = "ad";
  fallback.ResourceName = kAppName;
  fallback.ResourceAddress = "1";
  (void)mqt_.Publish(fallback, response);
}

void FromVeskRouter::handleCommand(const vesk::Message& msg) {
  const VeskMessage& env = *msg.Payload;
  const std::string& type = env.Type;
  if (type == "cmd.auth.login") {
    onLogin(env);
  } else if (type == "cmd.auth.set_tokens") {
    onSetTokens(env);
  } else if (type == "cmd.app.get_state") {
    reply(env, "evt.app.manifest_report", vesk::RecordValue(appLifecycle_->GetAllStates()));
  } else if (type == "cmd.log.set_level") {
    onSetLogLevel(env);
  } else if (type == "cmd.app.get_manifest") {
    onGetManifest(env);
  } else if (type == "cmd.app.partner_sync") {
    (void)SendSiteUpdate();  // the reply says "ok" whatever the upload gave
    onButtonAction(env, type);
  } else if (type == "cmd.system.reconnect") {
    onButtonAction(env, type);
  } else if (type == "cmd.app.factory_reset") {
    appLifecycle_->SetConfigState(std::string(edgeapp::kStateNotConfigured));
    appLifecycle_->SetAppState(std::string(edgeapp::kStateNotConfigured), {});
    appLifecycle_->SetAuthState(std::string(edgeapp::kStateNotAuthenticated));
    onButtonAction(env, type);
  } else if (type == "cmd.config.extended_set") {
    onExtendedSet(env);
  } else if (type == "cmd.config.get_extended_report") {
    reply(env, "evt.config.extended_report", vesk::RecordValue(configs_->Values().WithoutSecrets()));
  } else if (type == "cmd.app.get_stats") {
    // The export's figures and, in "dropped_per_consumer", the received messages the
    // transport dropped for each consumer queue that was not read in time.
    vesk::RawJson stats{exporter::StatsJson(counters_.Snapshot()), {}};
    stats.text.pop_back();  // the object's closing brace
    stats.text += ",\"dropped_per_consumer\":";
    vesk::json::Writer w(stats.text);
    w.BeginObject();
    for (const auto& [name, count] : mqt_.DroppedPerConsumer()) w.Key(name).Uint(count);
    w.EndObject();
    stats.text += '}';
    reply(env, "evt.app.stats_report", stats);
  }
}

void FromVeskRouter::onLogin(const VeskMessage& msg) {
  Login login;
  if (!DecodeObjectValue(msg, login).ok()) {
    log::Error("Incorrect login message ");
    return;
  }
  AuthStatus status{std::string(edgeapp::kStateAuthenticated), "", ""};
  if (login.Username.empty() || login.Password.empty()) {
    status.Status = "ERROR";
    status.ErrorText = "Empty username or password";
  }
  // A refused login leaves the auth state as it was.
  if (status.Status == edgeapp::kStateAuthenticated) {
    appLifecycle_->SetAuthState(std::string(edgeapp::kStateAuthenticated));
  }
  reply(msg, "evt.auth.status_report", vesk::RecordValue(status));
}

void FromVeskRouter::onSetTokens(const VeskMessage& msg) {
  SetTokens tokens;
  if (!DecodeObjectValue(msg, tokens).ok()) {
    log::Error("Incorrect set_tokens message ");
    return;
  }
  AuthStatus status{std::string(edgeapp::kStateAuthenticated), "", ""};
  if (tokens.AccessToken.empty() || tokens.RefreshToken.empty()) {
    status.Status = "ERROR";
    status.ErrorText = "Empty access token or refresh token";
  }
  if (status.Status == edgeapp::kStateAuthenticated) {
    appLifecycle_->SetAuthState(std::string(edgeapp::kStateAuthenticated));
  }
  reply(msg, "evt.auth.status_report", vesk::RecordValue(status));
}

void FromVeskRouter::onSetLogLevel(const VeskMessage& msg) {
  auto name = msg.GetStringValue();
  if (!name) return;
  auto level = log::ParseLevel(*name);
  if (!level) return;
  log::SetLevel(*level);
  configs_->Update([&](ConfigValues& c) { c.LogLevel = *name; });
  (void)configs_->SaveToFile();
  log::Info("Log level updated to = ", log::LevelName(*level));
}

void FromVeskRouter::onGetManifest(const VeskMessage& msg) {
  auto mode = msg.GetStringValue();
  if (!mode) {
    log::Error("Incorrect request format ");
    return;
  }
  edgeapp::Manifest manifest = edgeapp::NewManifest();
  Status loaded = manifest.LoadFromFile(vesk::JoinPath({configs_->WorkDir(), "defaults", "app-manifest.json"}));
  if (!loaded.ok()) {
    log::Error("Failed to load manifest file .Error :", loaded.message());
    return;
  }
  if (*mode == "manifest_state") {
    manifest.AppState = appLifecycle_->GetAllStates();
    manifest.ConfigState = edgeapp::JsonText{MaskedConfigJson(*configs_)};
  }
  reply(msg, "evt.app.manifest_report", vesk::RecordValue(manifest));
}

void FromVeskRouter::onButtonAction(const VeskMessage& msg, const std::string& op) {
  reply(msg, "evt.app.config_action_report", vesk::RecordValue(OkButtonResponse(op)));
}

void FromVeskRouter::onExtendedSet(const VeskMessage& msg) {
  ConfigValues incoming;
  if (!DecodeObjectValue(msg, incoming).ok()) {
    log::Error("Can't parse configuration object");
    return;
  }
  bool changed = false;
  std::string stored_partner;
  configs_->Update([&](ConfigValues& c) {
    if (incoming.PartnerId != c.PartnerId) {
      c.PartnerId = incoming.PartnerId;
      c.MeterId = incoming.MeterId;
      changed = true;
    }
    stored_partner = c.PartnerId;
  });
  if (changed) {
    (void)configs_->SaveToFile();
    if (!stored_partner.empty()) appLifecycle_->SetConfigState(std::string(edgeapp::kStateConfigured));
  }
  log::Info("App reconfigured . New parameters : ", MaskedConfigJson(*configs_));
  if (Status st = SendSiteUpdate(); !st.ok()) log::Error("Can't send site-struct update . Err:", st.message());
  reply(msg, "evt.app.config_report", vesk::RecordValue(ConfigReport{"ok", appLifecycle_->GetAllStates()}));
}

void FromVeskRouter::StartIntegrationFlow() {
  log::Info("<router> Starting integration flow");
  for (const char* topic : kDeviceEventTopics) (void)mqt_.Subscribe(topic);
  // Ends the previous flow's notification router before it starts the new one.
  pvClient_->StartNotifyRouter();
  // The batches of the previous flow's queue are still delivered, to the partner id they
  // were made for; the sender then takes the new queue.
  sender_->Attach(stream_->ConfigureChanelSink(kSinkQueueCapacity));
  // The same names after every reconfiguration: a flow leaves no queue behind. Each
  // pending request has a queue of its own, named by a fresh UUID, for its duration.
  std::string queues;
  int requests = 0;
  for (const auto& name : mqt_.ChannelNames()) {
    if (name.size() == 36 && name[8] == '-' && name[13] == '-' && name[18] == '-' && name[23] == '-') {
      ++requests;
    } else {
      queues += (queues.empty() ? "" : ",") + name;
    }
  }
  log::Debug("<router> Registered queues : ", queues, " ; pending requests : ", requests);
  if (Status st = sendSiteUpdate(false); !st.ok()) log::Error("Site-sync error :", st.message());
}

vesk::Result<HttpResponse> FromVeskRouter::postBatch(const exporter::Batch& batch) {
  const std::string url = configs_->Values().DataExUrl;
  return SendToPartner(httpClient_, url, batch.partner_id, hubToken(), batch.msg_type, batch.body);
}

void FromVeskRouter::retryFailedSiteUpload() {
  if (!siteRetryPending_.exchange(false)) return;
  log::Info("<router> The partner answers again: the failed site-structure upload is tried once more");
  if (Status st = sendSiteUpdate(true); !st.ok()) log::Error("Site-sync error :", st.message());
}

vesk::Status FromVeskRouter::SendSiteUpdate() { return sendSiteUpdate(false); }

vesk::Status FromVeskRouter::sendSiteUpdate(bool is_retry) {
  Status st = [&]() -> Status {
    auto site = pvClient_->GetSite(false);
    if (!site) {
      log::Error("Failed to request site from tessaro.Err:", site.error().message());
      return site.error();
    }
    log::Debug("Site info successfully loaded . Number of things = ", site->Things.size());

    SiteExtended document{&*site, SiteMeta{configs_->Values().MeterId}};
    std::string body;
    vesk::json::Writer writer(body);
    WriteJson(writer, document);
    if (!writer.ok()) {
      log::Error("Failed to encode site document.Err:", writer.error());
      return vesk::Error(writer.error());
    }
    vesk::transport::MsgCompressor compressor;
    auto compressed = compressor.CompressBinMsg(body);
    if (!compressed) {
      log::Error("Failed to compress site data.Err:", compressed.error().message());
      return compressed.error();
    }
    return PublishToHttpEndpoint(kMsgTypeSiteStructure, *compressed);
  }();
  // Each upload is a fresh snapshot, never spooled; a failed one gets one more chance.
  if (!st.ok() && !is_retry) siteRetryPending_.store(true);
  return st;
}

vesk::Status FromVeskRouter::PublishToHttpEndpoint(std::string_view kind, std::string_view body) {
  const ConfigValues values = configs_->Values();
  auto answer = SendToPartner(httpClient_, values.DataExUrl, values.PartnerId, hubToken(), kind, body);
  Status st;
  if (!answer) {
    st = answer.error();
  } else if (!IsPartnerSuccess(answer->status_code)) {
    st = PartnerAnswerError(*answer);
  }
  if (kind == kMsgTypeSiteStructure) counters_.SiteUpload(answer ? answer->status_code : 0, st.message());
  return st;
}

}  // namespace lumetra
