#include "src/router/from-vesk.h"
#include "src/version/version.h"

#include <exception>

#include "src/export/export_counters.h"
#include "src/router/records.h"
#include "src/utils/utils.h"
#include "vesklib/address.h"
#include "vesklib/edgeapp/manifest.h"
#include "vesklib/json/writer.h"
#include "vesklib/log/logger.h"
#include "vesklib/log/progress_beats.h"
#include "vesklib/log/repeated_lines.h"
#include "vesklib/mqtt_transport.h"
#include "vesklib/utils/file_utils.h"
#include "vesklib/utils/topic_match.h"
#include "vesklib/vesktype/primevesk/api-client.h"
#include "vesklib/utils/thread_name.h"

namespace lumetra {

namespace edgeapp = vesk::edgeapp;
namespace log = vesk::log;
using vesk::Status;
using vesk::VeskMessage;

bool IsDeviceEventTopic(std::string_view topic) {
  // Every received message is asked this, twice (once for each road), and the five
  // patterns differ only in their service level: the common shape is matched once, then
  // the service level is looked up among theirs.
  if (!vesk::RouteIncludesTopic(kDeviceEventShape, topic)) return false;
  std::string_view service_level = topic;
  for (int level = 0; level < kServiceLevel; ++level) service_level.remove_prefix(service_level.find('/') + 1);
  service_level = service_level.substr(0, service_level.find('/'));
  for (const char* pattern : kDeviceEventTopics) {
    std::string_view p(pattern);
    for (int level = 0; level < kServiceLevel; ++level) p.remove_prefix(p.find('/') + 1);
    if (p.substr(0, p.find('/')) == service_level) return true;
  }
  return false;
}

bool IsExportedEvent(std::string_view topic, const VeskMessage& msg) {
  return msg.Service != kAppName && msg.Service != "tessaro" && IsDeviceEventTopic(topic);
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

edgeapp::ButtonActionResponse OkButtonResponse(const std::string& op) {
  return edgeapp::ButtonActionResponse{op, "ok", "config", "", ""};
}

}  // namespace

FromVeskRouter::FromVeskRouter(vesk::MqttTransport& transport, std::shared_ptr<edgeapp::Lifecycle> lifecycle,
                               std::shared_ptr<Configs> configs, RouterOptions options)
    : inbound_ch_(vesk::NewMessageCh(kRouterQueueCapacity)),
      events_ch_(vesk::NewMessageCh(kEventsQueueCapacity)),
      mqt_(transport),
      app_lifecycle_(std::move(lifecycle)),
      configs_(std::move(configs)),
      options_(options) {
  events_ch_->GatherEvents(kEventGather);
  // Two roads: the shared device events to the export's queue, everything else to "ch1".
  mqt_.RegisterChannelWithFilterFunc(kRouterChannelName, inbound_ch_,
                                     [](const std::string& topic, const vesk::Address&, const VeskMessage& msg) {
                                       return !IsExportedEvent(topic, msg);
                                     });
  mqt_.RegisterChannelWithFilterFunc(kEventsChannelName, events_ch_,
                                     [](const std::string& topic, const vesk::Address&, const VeskMessage& msg) {
                                       return IsExportedEvent(topic, msg);
                                     });
  site_client_ = vesk::primevesk::NewApiClient(
      kAppName, mqt_, false,
      {vesk::primevesk::WithRequestTimeout(std::chrono::seconds(options.site_request_timeout_sec))});

  exporter::ExportOptions export_options;
  export_options.spool_dir = vesk::JoinPath({configs_->WorkDir(), kSpoolSubdir});
  export_options.http_timeout = options.http_timeout;
  export_options.sender = options.export_settings;
  // A refused token is renewed no more often than a refused batch is tried again.
  export_options.token_refresh_interval = options.export_settings.retry.initial;
  export_options.stream_interval_unit = options.stream_interval_unit;

  exporter::ExportHooks hooks;
  std::shared_ptr<Configs> config_record = configs_;
  hooks.target = [config_record] {
    const ConfigValues values = config_record->Values();
    return exporter::PartnerTarget{values.DataExUrl, values.PartnerId, values.MeterId};
  };
  vesk::primevesk::ApiClient* site_client = site_client_.get();
  hooks.load_site = [site_client] { return site_client->GetSite(false); };
  // One bounded attempt: the upload task waits for it, and the next refused upload asks again.
  TokenRetrievalOptions refresh;
  refresh.attempts = 1;
  refresh.answer_wait_sec = options.token_refresh_wait_sec;
  refresh.pause_after_failure = std::chrono::milliseconds(0);
  refresh.log_unanswered = false;  // the export logs the outcome of the renewal
  vesk::MqttTransport* hub = &mqt_;
  hooks.fetch_hub_token = [hub, refresh] { return LoadHubTokenFromCB(*hub, kAppName, refresh); };
  hooks.malformed_dropped = [this] { return mqt_.MalformedDropped() + corrupted_dropped_.load(); };
  export_ = std::make_unique<exporter::PartnerExport>(std::move(export_options), std::move(hooks));
}

FromVeskRouter::~FromVeskRouter() {
  Shutdown(std::chrono::steady_clock::time_point::max());
  export_.reset();
  site_client_.reset();
}

std::unique_ptr<FromVeskRouter> NewFromVeskRouter(vesk::MqttTransport& transport,
                                                  std::shared_ptr<edgeapp::Lifecycle> lifecycle,
                                                  std::shared_ptr<Configs> configs, RouterOptions options) {
  return std::make_unique<FromVeskRouter>(transport, std::move(lifecycle), std::move(configs), options);
}

void FromVeskRouter::StartRouter() {
  const ConfigValues values = configs_->Values();
  export_->Start(values.BatchSize, values.BatchInterval, events_ch_,
                 [this](const vesk::Message& msg) { takeDeviceEvent(msg); });
  (void)mqt_.Subscribe(kCommandTopic);
  app_lifecycle_->SetConnectionState(std::string(edgeapp::kStateConnected));
  router_task_ = std::thread([this] {
    vesk::NameThisThread("router");
    routerTask();
  });
}

void FromVeskRouter::SetHubToken(std::string token, exporter::TokenSource source) {
  export_->SetHubToken(std::move(token), source);
}

stop::StopReport FromVeskRouter::Shutdown(std::chrono::steady_clock::time_point deadline) {
  vesk::MutexLock lock(stop_mu_);
  if (stop_report_) return *stop_report_;
  // No new message reaches "ch1"; the router task handles what the queue still holds
  // (Close lets it drain) and ends.
  mqt_.UnregisterChannel(kRouterChannelName);
  mqt_.UnregisterChannel(kEventsChannelName);
  inbound_ch_->Close();
  if (router_task_.joinable()) router_task_.join();
  // The export hands on the events its queue still holds, then flushes.
  stop_report_ = export_->Shutdown(deadline);
  return *stop_report_;
}

void FromVeskRouter::routerTask() {
  // The watchdog's view of this task: it waits for messages in slices and ticks after each
  // one, so an idle router counts as progress; a message whose handling outlasts the bound
  // (a site upload is bounded by its HTTP and request time-outs, well within it) means stuck.
  const auto beat = vesk::ProgressBeats::Process().Register("router task", kRouterBeatBound);
  for (;;) {
    std::optional<vesk::Message> msg = inbound_ch_->ReceiveFor(kRouterWaitSlice);
    beat->Tick();
    // A failed site upload made due by a delivered batch runs here, among the commands,
    // never on the upload task; not once the stop has begun.
    if (!inbound_ch_->closed() && export_->RunDueSiteRetry()) beat->Tick();
    if (msg) {
      routeGuarded(*msg);
    } else if (inbound_ch_->closed() && inbound_ch_->size() == 0) {
      return;  // closed and drained: the stop
    }
  }
}

void FromVeskRouter::routeGuarded(const vesk::Message& msg) {
  try {
    routeVeskMessage(msg);
  } catch (const std::exception& e) {
    log::Error("<router> Message handling CRASHED with error :", e.what());
  } catch (...) {
    log::Error("<router> Message handling CRASHED with error :unknown fault");
  }
}

namespace {

// Every envelope of the hub says what it is, who sent it and which one it is; one with
// none of the three, or damaged where the decoder reads it, never goes to the partner.
bool Corrupted(const vesk::Message& msg) {
  const VeskMessage& env = *msg.Payload;
  if (env.Damage.empty() && !(env.Type.empty() && env.Service.empty() && env.UID.empty())) return false;
  log::ErrorLimited("corrupted message", "<router> Corrupted message dropped: ",
                    env.Damage.empty() ? "no type, service or uid" : env.Damage, " . Topic = ", msg.Topic);
  return true;
}

}  // namespace

void FromVeskRouter::takeDeviceEvent(const vesk::Message& msg) {
  if (!msg.Payload) return;
  if (Corrupted(msg)) {
    corrupted_dropped_.fetch_add(1);
    return;
  }
  log::Debug("New data msg . Service = ", msg.Payload->Service);
  export_->Enqueue(msg.Topic, msg.Payload);
  export_->CountReceived();
}

void FromVeskRouter::routeVeskMessage(const vesk::Message& msg) {
  if (!msg.Payload) return;
  const VeskMessage& env = *msg.Payload;
  if (Corrupted(msg)) {
    corrupted_dropped_.fetch_add(1);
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
    export_->CountReceived();
    log::Debug("Not a device event, not forwarded . Service = ", env.Service, " , topic = ", msg.Topic);
    return;
  }
  // Only a direct call brings one here: the transport offers them to the export's queue.
  takeDeviceEvent(msg);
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
  (void)mqt_.PublishToTopic(kReplyFallbackTopic, response);
}

void FromVeskRouter::handleCommand(const vesk::Message& msg) {
  const VeskMessage& env = *msg.Payload;
  const std::string& type = env.Type;
  if (type == "cmd.auth.login") {
    onAuthCommand<Login>(env, "Incorrect login message ", "Empty username or password",
                         [](const Login& l) { return !l.Username.empty() && !l.Password.empty(); });
  } else if (type == "cmd.auth.set_tokens") {
    onAuthCommand<SetTokens>(env, "Incorrect set_tokens message ", "Empty access token or refresh token",
                             [](const SetTokens& t) { return !t.AccessToken.empty() && !t.RefreshToken.empty(); });
  } else if (type == "cmd.app.get_state") {
    reply(env, "evt.app.manifest_report", vesk::RecordValue(app_lifecycle_->GetAllStates()));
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
    app_lifecycle_->SetConfigState(std::string(edgeapp::kStateNotConfigured));
    app_lifecycle_->SetAppState(std::string(edgeapp::kStateNotConfigured), {});
    app_lifecycle_->SetAuthState(std::string(edgeapp::kStateNotAuthenticated));
    onButtonAction(env, type);
  } else if (type == "cmd.config.extended_set") {
    onExtendedSet(env);
  } else if (type == "cmd.config.get_extended_report") {
    reply(env, "evt.config.extended_report", vesk::RecordValue(configs_->Values().WithoutSecrets()));
  } else if (type == "cmd.app.get_stats") {
    // The export's figures; in "dropped_per_consumer", the received messages the
    // transport dropped for each consumer queue (not read in time, closed, or left with
    // messages waiting); then the build.
    vesk::RawJson stats{exporter::StatsJson(export_->Stats()), {}};
    stats.text.pop_back();  // the object's closing brace
    stats.text += ",\"dropped_per_consumer\":";
    vesk::json::Writer w(stats.text);
    w.BeginObject();
    for (const auto& [name, count] : mqt_.DroppedPerConsumer()) w.Key(name).Uint(count);
    w.EndObject();
    // Received messages no consumer ever saw: payloads above the bound (that answer no
    // request of ours) and topics that are no address.
    w.Key("oversized_dropped").Uint(mqt_.OversizedDropped());
    w.Key("bad_topic_dropped").Uint(mqt_.BadTopicDropped());
    // Which build answers, so an owner's report names it.
    w.Key("version").String(ProjectVersion());
    w.Key("commit").String(BuildCommit());
    // Only while the settings on disk are older than the ones in use.
    if (std::string unsaved = configs_->SaveError(); !unsaved.empty()) {
      w.Key("settings_not_saved").String(unsaved);
    }
    // The same line `systemctl status` shows, so an owner's report says what is wrong.
    if (options_.status_text) w.Key("status").String(options_.status_text());
    stats.text += '}';
    reply(env, "evt.app.stats_report", stats);
  }
}

template <class Record, class HasRequired>
void FromVeskRouter::onAuthCommand(const VeskMessage& msg, const char* malformed_log, const char* missing_text,
                                   HasRequired has_required) {
  Record record;
  if (!DecodeObjectValue(msg, record).ok()) {
    log::Error(malformed_log);
    return;
  }
  AuthStatus status{std::string(edgeapp::kStateAuthenticated), "", ""};
  if (!has_required(record)) {
    status.Status = "ERROR";
    status.ErrorText = missing_text;
  } else {
    // A refused request leaves the auth state as it was.
    app_lifecycle_->SetAuthState(std::string(edgeapp::kStateAuthenticated));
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
  // No reply to carry a failure: the save logs the file and the cause itself.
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
    manifest.AppState = app_lifecycle_->GetAllStates();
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
  // An earlier save that failed is tried again: the same values sent again mend the file.
  Status saved;
  if (changed || !configs_->SaveError().empty()) {
    saved = configs_->SaveToFile();
    if (changed && !stored_partner.empty()) app_lifecycle_->SetConfigState(std::string(edgeapp::kStateConfigured));
  }
  log::Info("App reconfigured . New parameters : ", MaskedConfigJson(*configs_));
  if (Status st = SendSiteUpdate(); !st.ok()) log::Error("Can't send site-struct update . Err:", st.message());
  // The values are in use, but a restart would lose them: the reply says so instead of "ok".
  ConfigReport report{"ok", app_lifecycle_->GetAllStates(), "", ""};
  if (!saved.ok()) {
    report = ConfigReport{"error", report.AppState, "settings_not_saved", "settings not saved: " + saved.message()};
  }
  reply(msg, "evt.app.config_report", vesk::RecordValue(report));
}

void FromVeskRouter::StartIntegrationFlow() {
  log::Info("<router> Starting integration flow");
  for (const char* topic : kDeviceEventTopics) (void)mqt_.Subscribe(topic);
  // Ends the previous flow's notification router before it starts the new one.
  site_client_->StartNotifyRouter();
  // The same names after every reconfiguration: a flow leaves no queue behind (requests
  // to the hub wait on the dispatcher's pending answers, not on queues).
  std::string queues;
  for (const auto& name : mqt_.ChannelNames()) queues += (queues.empty() ? "" : ",") + name;
  log::Debug("<router> Registered queues : ", queues);
  // Points the stream at a new sink queue with its batch sender, then uploads the site.
  export_->StartFlow();
}

vesk::Status FromVeskRouter::SendSiteUpdate() { return export_->SendSiteUpdate(); }

vesk::Status FromVeskRouter::PublishToHttpEndpoint(std::string_view kind, std::string_view body) {
  return export_->PublishToHttpEndpoint(kind, body);
}

}  // namespace lumetra
