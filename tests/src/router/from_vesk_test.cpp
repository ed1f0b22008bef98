// The router in process: its answers to the hub's app-management commands, which
// received messages it hands on to the partner, where a reply goes without "resp_to",
// and when the configuration is saved. It runs against a private broker, the hub
// simulator's core controller (site requests) and the partner endpoint simulator.
#include "src/router/from-vesk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/connected_transport.h"
#include "tests/support/log_capture.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/sim_disk.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tools/hubsim/app_commands.h"
#include "tools/hubsim/core_controller.h"
#include "tools/hubsim/sample_site.h"
#include "tools/partner/partner_endpoint.h"
#include "vesklib/json/value.h"
#include "vesklib/json/writer.h"
#include "vesklib/message.h"
#include "vesklib/mqtt_transport.h"
#include "vesklib/utils/topic_match.h"

namespace lumetra {
namespace {

using namespace std::chrono_literals;
using Kind = hubsim::AppCommand::Value;
using vesk::json::JsonValue;

constexpr const char* kToken = "router-test-token";
constexpr const char* kMeterTopic = "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1";

// A member of a JSON object as text: a string's characters, any other value's JSON text,
// "<missing>" or "<not an object>".
std::string Member(const JsonValue& v, const std::string& key) {
  if (!v.is_object()) return "<not an object>";
  auto it = v.as_object().find(key);
  if (it == v.as_object().end()) return "<missing>";
  return it->second.is_string() ? it->second.as_string() : vesk::json::ToJson(it->second);
}

// The reply's "val".
JsonValue ReplyValue(const hubsim::AppReply& reply) {
  auto parsed = vesk::json::Parse(reply.json);
  if (!parsed || !parsed->is_object()) return {};
  auto it = parsed->as_object().find("val");
  return it == parsed->as_object().end() ? JsonValue() : it->second;
}

// One broker, the simulated hub core and the app manager's transport serve the whole
// suite (connecting is the slow part); each test gets its own work directory, partner
// endpoint, lifecycle, router and router transport.
class RouterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto b = testsupport::MosquittoBroker::Start();
    ASSERT_TRUE(b) << b.error().message();
    broker_ = std::move(*b);
    auto core_transport = testsupport::ConnectTransport(broker_->Uri(), "router-test-core");
    ASSERT_TRUE(core_transport) << core_transport.error().message();
    core_transport_ = std::move(*core_transport);
    hubsim::CoreControllerOptions core_options;
    core_options.site = hubsim::SampleSite();
    core_options.follow_notifications = false;
    core_ = std::make_unique<hubsim::CoreController>(*core_transport_, core_options);
    ASSERT_TRUE(core_->Start().ok());
    auto hub = testsupport::ConnectTransport(broker_->Uri(), "router-test-hub");
    ASSERT_TRUE(hub) << hub.error().message();
    hub_ = std::move(*hub);
  }

  static void TearDownTestSuite() {
    if (core_) core_->Stop();
    core_.reset();
    core_transport_.reset();
    hub_.reset();
    broker_.reset();
  }

  void SetUp() override {
    ASSERT_NE(broker_, nullptr);
    partner::PartnerEndpointOptions options;
    options.token = kToken;
    partner_ = std::make_unique<partner::PartnerEndpoint>(options);
    auto port = partner_->Start();
    ASSERT_TRUE(port) << port.error().message();
    values_.InstanceAddress = "1";
    values_.MqttServerURI = broker_->Uri();
    values_.MqttPassword = "pw-secret";
    values_.MqttClientIdPrefix = "lumetra";
    values_.LogLevel = "info";
    values_.LogFormat = "text";
    values_.MeterId = "m-1";
    values_.DataExUrl = partner_->BaseUrl();
    values_.DevHubToken = "tok-secret";
    values_.BatchSize = 100;
    values_.BatchInterval = 1;
    values_.PartnerId = "p-1";
  }

  void TearDown() override {
    router_.reset();
    transport_.reset();
    if (partner_) partner_->Stop();
  }

  // Writes the work directory from values_ and starts a router on a transport of its own.
  // With `disk`, the settings live on that simulated disk instead.
  void StartRouter(testsupport::SimulatedDisk* disk = nullptr) {
    std::string config;
    vesk::json::Writer w(config);
    WriteJson(w, values_);
    work_.WriteFile("data/config.json", config);
    work_.WriteFile("defaults/app-manifest.json",
                    testsupport::TempDir::ReadPath(std::string(LUMETRA_SOURCE_DIR) + "/defaults/app-manifest.json"));
    if (disk != nullptr) {
      disk->AddDir(work_.str() + "/data");
      disk->PutFile(work_.str() + "/data/config.json", config);
      configs_ = std::make_shared<Configs>(work_.str(), *disk);
    } else {
      configs_ = std::make_shared<Configs>(work_.str());
    }
    ASSERT_TRUE(configs_->LoadFromFile().ok());
    static std::atomic<int> serial{0};
    auto t = testsupport::ConnectTransport(broker_->Uri(), "router-test-lumetra-" + std::to_string(++serial));
    ASSERT_TRUE(t) << t.error().message();
    transport_ = std::move(*t);
    lifecycle_ = vesk::edgeapp::NewAppLifecycle();
    RouterOptions options;
    options.http_timeout = 10s;
    options.site_request_timeout_sec = 5;
    router_ = NewFromVeskRouter(*transport_, lifecycle_, configs_, options);
    router_->SetHubToken(kToken, exporter::TokenSource::kDevelopment);
    router_->StartRouter();
  }

  static vesk::Result<hubsim::AppReply> Send(const std::string& type, Kind kind = Kind::kNone,
                                             const std::string& value = "", bool with_resp_to = true,
                                             std::chrono::milliseconds timeout = 10s) {
    hubsim::AppCommand command;
    command.type = type;
    command.value_kind = kind;
    command.value = value;
    command.with_resp_to = with_resp_to;
    command.timeout = timeout;
    return hubsim::SendAppCommand(*hub_, command);
  }

  std::string ConfigFileText() const { return work_.ReadFile("data/config.json"); }

  // A device event as the hub's services publish it.
  static vesk::Message Event(const std::string& topic, const std::string& service) {
    vesk::Message m;
    m.Topic = topic;
    m.Payload = std::make_shared<vesk::VeskMessage>(
        vesk::NewMessage("evt.meter.report", service, "float", vesk::MsgValue(1.5), std::nullopt, std::nullopt, nullptr));
    return m;
  }

  static inline std::unique_ptr<testsupport::MosquittoBroker> broker_;
  static inline std::unique_ptr<vesk::MqttTransport> core_transport_;
  static inline std::unique_ptr<hubsim::CoreController> core_;
  static inline std::unique_ptr<vesk::MqttTransport> hub_;

  testsupport::TempDir work_{"router"};
  ConfigValues values_;
  std::unique_ptr<partner::PartnerEndpoint> partner_;
  std::shared_ptr<Configs> configs_;
  std::shared_ptr<vesk::edgeapp::Lifecycle> lifecycle_;
  std::unique_ptr<vesk::MqttTransport> transport_;
  std::unique_ptr<FromVeskRouter> router_;
};

TEST_F(RouterTest, EachCommandGetsItsReplyTypeAndFields) {
  StartRouter();
  struct Case {
    std::string type;
    Kind kind;
    std::string value;
    std::string reply_type;
    std::map<std::string, std::string> fields;
  };
  const std::vector<Case> cases = {
      {"cmd.app.get_state", Kind::kNone, "", "evt.app.manifest_report",
       {{"app", "STARTING"}, {"connection", "CONNECTED"}, {"config", "NOT_CONFIGURED"}, {"auth", "NA"},
        {"last_error_text", ""}, {"last_error_code", ""}}},
      {"cmd.auth.login", Kind::kObject, R"({"username":"u","password":""})", "evt.auth.status_report",
       {{"status", "ERROR"}, {"error_text", "Empty username or password"}, {"error_code", ""}}},
      {"cmd.auth.login", Kind::kObject, R"({"username":"u","password":"p"})", "evt.auth.status_report",
       {{"status", "AUTHENTICATED"}, {"error_text", ""}, {"error_code", ""}}},
      {"cmd.auth.set_tokens", Kind::kObject, R"({"access_token":"","refresh_token":"r"})", "evt.auth.status_report",
       {{"status", "ERROR"}, {"error_text", "Empty access token or refresh token"}, {"error_code", ""}}},
      {"cmd.auth.set_tokens", Kind::kObject, R"({"access_token":"a","refresh_token":"r","expires_in":60})",
       "evt.auth.status_report", {{"status", "AUTHENTICATED"}, {"error_text", ""}}},
      {"cmd.app.get_state", Kind::kNone, "", "evt.app.manifest_report", {{"auth", "AUTHENTICATED"}}},
      {"cmd.config.get_extended_report", Kind::kNone, "", "evt.config.extended_report",
       {{"partner_id", "p-1"},
        {"meter_id", "m-1"},
        {"mqtt_server_password", ""},
        {"dev_hub_token", ""},
        {"batch_size", "100"},
        {"batch_interval", "1"}}},
      {"cmd.app.get_manifest", Kind::kString, "full", "evt.app.manifest_report",
       {{"config_state", "null"}}},
      {"cmd.app.partner_sync", Kind::kNone, "", "evt.app.config_action_report",
       {{"op", "cmd.app.partner_sync"}, {"op_status", "ok"}, {"next", "config"}, {"error_code", ""},
        {"error_text", ""}}},
      {"cmd.system.reconnect", Kind::kNone, "", "evt.app.config_action_report",
       {{"op", "cmd.system.reconnect"}, {"op_status", "ok"}, {"next", "config"}}},
      {"cmd.app.factory_reset", Kind::kNone, "", "evt.app.config_action_report",
       {{"op", "cmd.app.factory_reset"}, {"op_status", "ok"}, {"next", "config"}}},
      {"cmd.app.get_state", Kind::kNone, "", "evt.app.manifest_report",
       {{"app", "NOT_CONFIGURED"}, {"config", "NOT_CONFIGURED"}, {"auth", "NOT_AUTHENTICATED"}}},
  };
  std::string replies;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.value);
    auto reply = Send(c.type, c.kind, c.value);
    ASSERT_TRUE(reply) << reply.error().message();
    replies += reply->json;
    EXPECT_EQ(reply->topic, hubsim::kAppReplyTopic);
    EXPECT_EQ(reply->message.Type, c.reply_type);
    EXPECT_EQ(reply->message.Service, kAppName);
    EXPECT_EQ(reply->message.ValueType, "object");
    const JsonValue value = ReplyValue(*reply);
    for (const auto& [key, want] : c.fields) EXPECT_EQ(Member(value, key), want) << key;
  }
  // No secret reached any reply.
  EXPECT_EQ(replies.find("-secret"), std::string::npos) << replies;
}

TEST_F(RouterTest, ManifestWithStateCarriesTheStatesAndTheMaskedConfiguration) {
  StartRouter();
  auto reply = Send("cmd.app.get_manifest", Kind::kString, "manifest_state");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->message.Type, "evt.app.manifest_report");
  EXPECT_EQ(reply->json.find("-secret"), std::string::npos) << reply->json;
  const JsonValue value = ReplyValue(*reply);
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(Member(value.as_object().at("app_state"), "connection"), "CONNECTED");
  const JsonValue& config = value.as_object().at("config_state");
  EXPECT_EQ(Member(config, "partner_id"), "p-1");
  EXPECT_EQ(Member(config, "mqtt_server_password"), "");
  EXPECT_EQ(Member(config, "dev_hub_token"), "");
}

TEST_F(RouterTest, CommandsWithoutAnswerStaySilentAndChangeNothing) {
  vesk::log::ScopedCapture capture(vesk::log::Level::kInfo);
  StartRouter();
  const std::string config_before = ConfigFileText();
  struct Case {
    std::string type;
    Kind kind;
    std::string value;
    std::string logged;  // what the router logs instead of answering ("" for nothing)
  };
  const std::vector<Case> cases = {
      {"cmd.app.unknown_command", Kind::kNone, "", ""},
      {"cmd.auth.login", Kind::kString, "user:pass", "Incorrect login message "},
      {"cmd.auth.set_tokens", Kind::kString, "tokens", "Incorrect set_tokens message "},
      {"cmd.config.extended_set", Kind::kString, "p-2", "Can't parse configuration object"},
      {"cmd.app.get_manifest", Kind::kObject, R"({"mode":"full"})", "Incorrect request format "},
      {"cmd.log.set_level", Kind::kString, "verbose", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.value);
    EXPECT_FALSE(Send(c.type, c.kind, c.value, true, 700ms).has_value());
    if (!c.logged.empty()) {
      EXPECT_TRUE(testsupport::WaitUntil([&] { return capture.sink().Contains(c.logged); }));
    }
  }
  EXPECT_EQ(ConfigFileText(), config_before);
  EXPECT_EQ(lifecycle_->AuthState(), "NA");
  EXPECT_EQ(lifecycle_->ConfigState(), "NOT_CONFIGURED");
}

TEST_F(RouterTest, ReplyWithoutRespToGoesToTheFallbackTopic) {
  StartRouter();
  for (const char* type : {"cmd.app.get_state", "cmd.system.reconnect"}) {
    SCOPED_TRACE(type);
    auto reply = Send(type, Kind::kNone, "", /*with_resp_to=*/false);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->topic, kReplyFallbackTopic);
    EXPECT_EQ(reply->topic, hubsim::kAppFallbackTopic);
    EXPECT_FALSE(reply->message.CorrelationID.empty());
  }
}

TEST_F(RouterTest, LogLevelIsSetAndSaved) {
  vesk::log::ScopedCapture capture(vesk::log::Level::kInfo);  // puts the process's level back
  StartRouter();
  EXPECT_FALSE(Send("cmd.log.set_level", Kind::kString, "debug", true, 700ms).has_value());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return capture.sink().Contains("Log level updated to = debug"); }));
  EXPECT_EQ(vesk::log::GetLevel(), vesk::log::Level::kDebug);
  auto saved = vesk::json::Parse(ConfigFileText());
  ASSERT_TRUE(saved);
  EXPECT_EQ(Member(*saved, "log_level"), "debug");
  EXPECT_EQ(Member(*saved, "configured_by"), "auto");
}

TEST_F(RouterTest, ConfigurationIsSavedOnlyForANewPartnerId) {
  struct Case {
    std::string stored_partner;
    std::string incoming;  // the extended_set value
    bool saved;
    std::string partner_after, meter_after, config_state_after;
  };
  const std::vector<Case> cases = {
      // The same partner id: nothing changes, not even the meter id, and nothing is written.
      {"p-1", R"({"partner_id":"p-1","meter_id":"m-9"})", false, "p-1", "m-1", "NOT_CONFIGURED"},
      // A new partner id takes the meter id with it and is saved.
      {"p-1", R"({"partner_id":"p-2","meter_id":"m-2"})", true, "p-2", "m-2", "CONFIGURED"},
      // Cleared: saved, but an empty partner is not a configuration.
      {"p-1", R"({"partner_id":"","meter_id":""})", true, "", "", "NOT_CONFIGURED"},
      // First configuration of an unconfigured service.
      {"", R"({"partner_id":"p-3","meter_id":"m-3"})", true, "p-3", "m-3", "CONFIGURED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.incoming);
    values_.PartnerId = c.stored_partner;
    StartRouter();
    const std::string before = ConfigFileText();
    auto reply = Send("cmd.config.extended_set", Kind::kObject, c.incoming);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->message.Type, "evt.app.config_report");
    const JsonValue value = ReplyValue(*reply);
    EXPECT_EQ(Member(value, "op_status"), "ok");
    ASSERT_TRUE(value.is_object() && value.as_object().contains("app_state"));
    EXPECT_EQ(Member(value.as_object().at("app_state"), "config"), c.config_state_after);

    const std::string after = ConfigFileText();
    if (!c.saved) {
      EXPECT_EQ(after, before);
    } else {
      auto saved = vesk::json::Parse(after);
      ASSERT_TRUE(saved) << after;
      EXPECT_EQ(Member(*saved, "partner_id"), c.partner_after);
      EXPECT_EQ(Member(*saved, "meter_id"), c.meter_after);
      EXPECT_EQ(Member(*saved, "configured_by"), "auto");
      EXPECT_EQ(Member(*saved, "mqtt_server_password"), "pw-secret");  // the file keeps the secrets
    }
    EXPECT_EQ(configs_->Values().PartnerId, c.partner_after);
    EXPECT_EQ(configs_->Values().MeterId, c.meter_after);
    router_.reset();
    transport_.reset();
  }
}

// A read-only data folder: the new configuration is in use, but the reply, the log and
// the statistics say it is not saved, until a save succeeds.
TEST_F(RouterTest, AConfigurationThatCannotBeSavedIsNotAnsweredOk) {
  testsupport::SimulatedDisk disk;
  StartRouter(&disk);
  disk.SetReadOnly(true);
  vesk::log::ScopedCapture capture(vesk::log::Level::kInfo);
  auto reply = Send("cmd.config.extended_set", Kind::kObject, R"({"partner_id":"p-2","meter_id":"m-2"})");
  ASSERT_TRUE(reply) << reply.error().message();
  const JsonValue value = ReplyValue(*reply);
  EXPECT_EQ(Member(value, "op_status"), "error");
  EXPECT_EQ(Member(value, "error_code"), "settings_not_saved");
  const std::string path = work_.str() + "/data/config.json";
  EXPECT_EQ(Member(value, "error_text").rfind("settings not saved: create " + path + ".", 0), 0u)
      << Member(value, "error_text");
  EXPECT_NE(Member(value, "error_text").find("Read-only file system"), std::string::npos);
  EXPECT_TRUE(capture.sink().Contains("Can't save settings to " + path + " . Err:create ")) << capture.sink().All();
  EXPECT_EQ(configs_->Values().PartnerId, "p-2");  // in use all the same
  EXPECT_EQ(disk.Content(path)->find("p-2"), std::string::npos);

  auto stats = Send("cmd.app.get_stats");
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_NE(Member(ReplyValue(*stats), "settings_not_saved").find("Read-only file system"), std::string::npos);

  // A log-level command has no reply: its failed save is logged.
  capture.sink().Clear();
  EXPECT_FALSE(Send("cmd.log.set_level", Kind::kString, "info", true, 700ms).has_value());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return capture.sink().Contains("Log level updated to = info"); }));
  EXPECT_TRUE(capture.sink().Contains("Can't save settings to " + path));

  // Writable again: the same configuration sent again is saved, and all is "ok".
  disk.SetReadOnly(false);
  reply = Send("cmd.config.extended_set", Kind::kObject, R"({"partner_id":"p-2","meter_id":"m-2"})");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(Member(ReplyValue(*reply), "op_status"), "ok");
  EXPECT_EQ(Member(ReplyValue(*reply), "error_code"), "<missing>");
  EXPECT_NE(disk.Content(path)->find("\"partner_id\":\"p-2\""), std::string::npos);
  stats = Send("cmd.app.get_stats");
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(Member(ReplyValue(*stats), "settings_not_saved"), "<missing>");
}

TEST_F(RouterTest, OnlyTheFiveDeviceServicesAreForwardedToThePartner) {
  StartRouter();
  router_->StartIntegrationFlow();
  // The start of the flow uploads the site once.
  ASSERT_TRUE(partner_->WaitForRequests(1, 20s));

  struct Case {
    std::string topic;
    std::string service;
    bool forwarded;
  };
  const std::vector<Case> cases = {
      {"pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1", "meter_elec", true},
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:7_0", "out_bin_switch", true},
      {"pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:out_lvl_switch/ad:7_0", "out_lvl_switch", true},
      {"pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:sensor_temp/ad:3_1", "sensor_temp", true},
      {"pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:sensor_presence/ad:3_1", "sensor_presence", true},
      // Other device services, answers to the service's own requests, discovery and other
      // apps' traffic never leave the hub.
      {"pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:sensor_lumin/ad:3_1", "sensor_lumin", false},
      {"pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec", "meter_elec", false},
      {"pt:j1/mt:rsp/rt:app/rn:lumetra/ad:1", "clbridge", false},
      {"pt:j1/mt:cmd/rt:discovery", "system", false},
      {"pt:j1/mt:evt/rt:app/rn:other/ad:1", "other", false},
      {"pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1", "zigbee", false},
      // On a device topic, the hub core's traffic belongs to the site client and the
      // service's own to the command handler.
      {"pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1", "tessaro", false},
      {"pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1", "lumetra", false},
  };
  std::set<std::string> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(IsDeviceEventTopic(c.topic), c.forwarded || c.service == "tessaro" || c.service == "lumetra")
        << c.topic;
    vesk::Message m = Event(c.topic, c.service);
    if (c.forwarded) expected.insert(m.Payload->UID);
    router_->routeVeskMessage(m);
  }
  // The decisions were made in the calls above; the next tick sends what was kept.
  ASSERT_TRUE(partner_->WaitForEnvelopes(expected.size(), 20s));
  std::set<std::string> received;
  for (const auto& r : partner_->Requests()) {
    if (r.msg_type != "events" || r.envelopes == 0) continue;
    auto batch = vesk::json::Parse(r.body);
    ASSERT_TRUE(batch && batch->is_array()) << r.body;
    for (const auto& env : batch->as_array()) received.insert(Member(env, "uid"));
  }
  EXPECT_EQ(received, expected);
  EXPECT_EQ(partner_->Stats().rejected, 0u);
}

// The device-event test walks the levels in place; it must decide as the general
// subscription matcher does on the odd topics too (empty levels, a trailing "/", a
// level more or less, a wildcard character inside a topic level).
TEST(DeviceEventTopicTest, DecidesAsTheSubscriptionMatcher) {
  const std::vector<std::string> topics = {
      "",
      "/",
      "pt:j1",
      kMeterTopic,
      "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1/",
      "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/",
      "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec",
      "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1/x",
      "pt:j1//rt:dev///sv:sensor_temp/",
      "pt:j1/mt:evt/rt:dev/rn:zigbee/sv:sensor_temp/ad:1",
      "/pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:sensor_temp/ad:1",
      "pt:j1/+/rt:dev/+/+/sv:out_lvl_switch/+",
      "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:sensor_presence/ad:2",
      "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_presence2/ad:2",
      "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switc/ad:2",
      "pt:j2/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:2",
      "pt:j1/mt:evt/rt:app/rn:zw/ad:1/sv:out_bin_switch/ad:2",
  };
  for (const auto& topic : topics) {
    bool matched = false;
    for (const char* pattern : kDeviceEventTopics) matched = matched || vesk::RouteIncludesTopic(pattern, topic);
    EXPECT_EQ(IsDeviceEventTopic(topic), matched) << topic;
  }
}

TEST_F(RouterTest, DeviceEventsOnTheBrokerReachThePartnerWithTheBearerToken) {
  StartRouter();
  router_->StartIntegrationFlow();
  ASSERT_TRUE(partner_->WaitForRequests(1, 20s));  // the site upload
  const auto site = partner_->Requests().front();
  EXPECT_EQ(site.msg_type, "site-structure");
  EXPECT_EQ(site.path, "/p-1");
  EXPECT_EQ(site.meter_id, "m-1");
  EXPECT_EQ(site.Header("Authorization"), std::string("Bearer ") + kToken);

  // The flow's device subscriptions were acknowledged before it returned.
  vesk::VeskMessage event =
      vesk::NewMessage("evt.meter.report", "meter_elec", "float", vesk::MsgValue(2.5), std::nullopt, std::nullopt,
                       nullptr);
  ASSERT_TRUE(hub_->PublishToTopic(kMeterTopic, event).ok());
  ASSERT_TRUE(partner_->WaitForEnvelopes(1, 20s));
  const auto stats = partner_->Stats();
  EXPECT_EQ(stats.rejected, 0u);
  EXPECT_GE(stats.event_batches, 1u);
}

TEST_F(RouterTest, EventsKeepTheirOrderAroundACommandThatHoldsTheRouterTask) {
  StartRouter();
  router_->StartIntegrationFlow();
  ASSERT_TRUE(partner_->WaitForRequests(1, 20s));  // the site upload
  // Events one by one, as a hub sends them, then a partner sync (which holds the router
  // task for the hub core's answer and an upload) while further events come: the events
  // take their own road past the command, none overtakes another, and the command is
  // answered.
  constexpr int kEvents = 40;
  std::vector<std::string> uids;
  auto publish = [&](int i) {
    vesk::VeskMessage event = vesk::NewMessage("evt.meter.report", "meter_elec", "float", vesk::MsgValue(1.0 * i),
                                               std::nullopt, std::nullopt, nullptr);
    uids.push_back(event.UID);
    ASSERT_TRUE(hub_->PublishToTopic(kMeterTopic, event).ok());
  };
  for (int i = 0; i < kEvents / 2; ++i) publish(i);
  auto answered = std::async(std::launch::async, [&] { return Send("cmd.app.partner_sync", Kind::kNone, "", true, 30s); });
  for (int i = kEvents / 2; i < kEvents; ++i) publish(i);
  auto answer = answered.get();
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_TRUE(partner_->WaitForEnvelopes(kEvents, 20s)) << partner_->Summary(kEvents);
  std::vector<std::string> received;
  for (const auto& r : partner_->Requests()) {
    if (r.msg_type != "events" || r.envelopes == 0) continue;
    auto batch = vesk::json::Parse(r.body);
    ASSERT_TRUE(batch && batch->is_array()) << r.body;
    for (const auto& env : batch->as_array()) received.push_back(Member(env, "uid"));
  }
  EXPECT_EQ(received, uids);
  EXPECT_EQ(router_->Stats().EventsEnqueued, static_cast<uint64_t>(kEvents));
}

TEST_F(RouterTest, AStopHandlesWhatTheQueueHoldsAndSpoolsTheOpenBatch) {
  values_.BatchInterval = 3600;  // no timed flush: the events stay in the open batch
  StartRouter();
  router_->StartIntegrationFlow();
  ASSERT_TRUE(partner_->WaitForRequests(1, 20s));  // the site upload

  // A partner sync holds the router task on a slow site upload while four events come.
  partner_->SetDelay(4s);
  std::thread sync([] { (void)Send("cmd.app.partner_sync", Kind::kNone, "", true, 30s); });
  ASSERT_TRUE(partner_->WaitForRequests(2, 20s));
  std::set<std::string> uids;
  for (int i = 0; i < 4; ++i) {
    vesk::VeskMessage event = vesk::NewMessage("evt.meter.report", "meter_elec", "float", vesk::MsgValue(1.0 * i),
                                               std::nullopt, std::nullopt, nullptr);
    uids.insert(event.UID);
    ASSERT_TRUE(hub_->PublishToTopic(kMeterTopic, event).ok());
  }
  // The events pass the busy router on their own road and wait in the open batch.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return router_->Stats().EventsEnqueued == 4; }, 10s));

  // A deadline that the slow partner will miss: the open batch, handed to the export,
  // must be on disk when Shutdown returns, whether its upload began or not.
  const stop::StopReport report = router_->Shutdown(std::chrono::steady_clock::now() + 100ms);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(work_.str() + "/" + kSpoolSubdir)) {
    files += e.path().extension() == ".batch";
  }
  EXPECT_EQ(files, 1u);
  sync.join();
  EXPECT_EQ(report.events_flushed, 4u);
  EXPECT_EQ(report.batches_saved, 1u);
  EXPECT_EQ(router_->Stats().EventsEnqueued, 4u);
  const auto again = router_->Shutdown(std::chrono::steady_clock::now());
  EXPECT_EQ(again.events_flushed, 4u);
  router_.reset();

  // The next start sends what the spool holds.
  partner_->SetDelay(0ms);
  StartRouter();
  router_->StartIntegrationFlow();
  ASSERT_TRUE(partner_->WaitForEnvelopes(4, 20s)) << partner_->Summary(4);
  std::set<std::string> received;
  for (const auto& r : partner_->Requests()) {
    if (r.msg_type != "events" || r.envelopes == 0) continue;
    auto batch = vesk::json::Parse(r.body);
    ASSERT_TRUE(batch && batch->is_array()) << r.body;
    for (const auto& env : batch->as_array()) received.insert(Member(env, "uid"));
  }
  EXPECT_EQ(received, uids);
}

}  // namespace
}  // namespace lumetra
