// Tests of the hub simulator against a private mosquitto: the core controller and the
// cloud bridge answer the service's requests as the hub does, the app manager gets the
// service's replies (also through the hub-sim program), notifications change the site
// served, and the event publisher sends what the export subscribes to.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/mosquitto_broker.h"
#include "tests/support/raw_mqtt_client.h"
#include "tests/support/wait.h"
#include "tools/hubsim/app_commands.h"
#include "tools/hubsim/cloud_bridge.h"
#include "tools/hubsim/connect.h"
#include "tools/hubsim/core_controller.h"
#include "tools/hubsim/device_events.h"
#include "tools/hubsim/event_publisher.h"
#include "tools/hubsim/sample_site.h"
#include "vesklib/json/value.h"
#include "vesklib/message.h"
#include "vesklib/utils/topic_match.h"

namespace lumetra::hubsim {
namespace {

using namespace std::chrono_literals;
using testsupport::MosquittoBroker;
using testsupport::RawMqttClient;

constexpr const char* kServiceReplyTopic = "pt:j1/mt:rsp/rt:app/rn:lumetra/ad:1";

// Gives each test its own broker with two clients on it: hub_ carries the simulated hub parts and
// raw_ plays the service or a plain listener. A failed ASSERT in SetUp() makes gtest skip the test
// body, so the tests use the three members without checking them.
class HubSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto broker = MosquittoBroker::Start();
    ASSERT_TRUE(broker) << broker.error().message();
    broker_ = std::move(*broker);
    hub_ = Connect("hub");
    ASSERT_NE(hub_, nullptr);
    raw_ = std::make_unique<RawMqttClient>(broker_->Uri(), "raw-service");
    ASSERT_TRUE(raw_->Connect()) << raw_->last_error();
  }

  // Returns nullptr after recording the failure, since ASSERT macros cannot be used in a function
  // that returns a value; callers check the pointer.
  std::unique_ptr<vesk::MqttTransport> Connect(const std::string& role) {
    ConnectOptions options;
    options.broker_uri = broker_->Uri();
    options.client_id_prefix = role;
    auto t = ConnectTransport(options);
    EXPECT_TRUE(t) << t.error().message();
    return t ? std::move(*t) : nullptr;
  }

  // Publishes `msg` from the raw client as the service would and returns the first
  // envelope on the service's reply topic, parsed.
  std::shared_ptr<vesk::VeskMessage> AskAsService(const std::string& topic, vesk::VeskMessage msg,
                                                  std::chrono::milliseconds wait = 5s) {
    // msg is a copy, so the caller's request keeps its UID for comparison and gets no reply topic
    // of its own.
    msg.ResponseToTopic = kServiceReplyTopic;
    // Subscribing comes first and waits for the SUBACK, so that a quick reply is not missed.
    EXPECT_TRUE(raw_->Subscribe(kServiceReplyTopic));
    EXPECT_TRUE(raw_->Publish(topic, *msg.SerializeToJson()));
    // Takes the next queued message whatever it answers, so nothing may be left over from an
    // earlier exchange. A null result stands for silence, which one test expects.
    auto got = raw_->Next(wait);
    if (!got) return nullptr;
    EXPECT_EQ(got->topic, kServiceReplyTopic);
    return vesk::NewMessageFromBytes(got->payload).message;
  }

  // Members are destroyed in reverse order, so both clients go before the broker they talk to.
  std::unique_ptr<MosquittoBroker> broker_;
  std::unique_ptr<vesk::MqttTransport> hub_;
  std::unique_ptr<RawMqttClient> raw_;
};

// components_json is pasted in as text and must be a JSON array: ["room"] gives
// {"cmd":"get","component":null,"param":{"components":["room"]}}. Text that does not parse leaves
// a default value in the request.
vesk::VeskMessage SiteRequest(const std::string& components_json) {
  auto value = vesk::json::Parse(R"({"cmd":"get","component":null,"param":{"components":)" + components_json + "}}");
  return vesk::NewMessage("cmd.pd7.request", "tessaro", "object", value ? *value : vesk::json::JsonValue(),
                          std::nullopt, std::nullopt, nullptr);
}

// Each round asks for other components and compares the reply's keys as a set, so their order does
// not matter. The last request checks the records themselves by decoding them back.
TEST_F(HubSimTest, CoreAnswersSiteRequestWithItsUidAsCoridAndTheAskedComponents) {
  CoreController core(*hub_, {SampleSite(), true, {}});
  ASSERT_TRUE(core.Start().ok());

  struct Case {
    std::string components;
    std::set<std::string> keys;
  };
  // Asking for an unknown component is no error: bogus is left out and the other two are still
  // answered.
  for (const Case& c : {Case{R"(["thing","device","room","area"])", {"thing", "device", "room", "area"}},
                        Case{R"(["room"])", {"room"}}, Case{R"(["house","service","bogus"])", {"house", "service"}}}) {
    SCOPED_TRACE(c.components);
    const vesk::VeskMessage request = SiteRequest(c.components);
    auto reply = AskAsService(kCoreRequestTopic, request);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->Type, "evt.pd7.response");
    EXPECT_EQ(reply->Service, "tessaro");
    EXPECT_EQ(reply->CorrelationID, request.UID);
    vesk::json::JsonValue value;
    ASSERT_TRUE(reply->GetObjectValue(value).ok());
    EXPECT_EQ(value.as_object().at("cmd").as_string(), "get");
    EXPECT_TRUE(value.as_object().at("success").as_bool());
    std::set<std::string> keys;
    for (const auto& [k, v] : value.as_object().at("param").as_object()) keys.insert(k);
    EXPECT_EQ(keys, c.keys);
  }
  // The lists decode back into the records the sample holds.
  auto reply = AskAsService(kCoreRequestTopic, SiteRequest(R"(["thing","device","room","area"])"));
  ASSERT_NE(reply, nullptr);
  vesk::json::JsonValue value;
  ASSERT_TRUE(reply->GetObjectValue(value).ok());
  vesk::primevesk::Site site;
  ASSERT_TRUE(ReadInto(value.as_object().at("param"), site).ok());
  const vesk::primevesk::Site sample = SampleSite();
  EXPECT_EQ(site.Things, sample.Things);
  EXPECT_EQ(site.Devices, sample.Devices);
  EXPECT_EQ(site.Rooms, sample.Rooms);
  EXPECT_EQ(site.Areas, sample.Areas);
  // Two empty lists would compare equal as well, so the sizes make sure that the comparisons above
  // had records to look at.
  EXPECT_EQ(sample.Things.size(), 5u);
  EXPECT_EQ(sample.Devices.size(), 6u);
  // Three rounds of the loop and the full request.
  EXPECT_EQ(core.answered(), 4u);
}

// Sends three messages that must stay unanswered, then a proper request. As the broker keeps one
// publisher's messages on a topic in order, the reply to the last one shows that the controller
// got past the first three.
TEST_F(HubSimTest, CoreIgnoresOtherTrafficAndRequestsWithoutRespTo) {
  CoreController core(*hub_, {SampleSite(), true, {}});
  ASSERT_TRUE(core.Start().ok());
  ASSERT_TRUE(raw_->Subscribe(kServiceReplyTopic));
  vesk::VeskMessage no_resp_to = SiteRequest(R"(["room"])");
  ASSERT_TRUE(raw_->Publish(kCoreRequestTopic, *no_resp_to.SerializeToJson()));
  ASSERT_TRUE(raw_->Publish(kCoreRequestTopic, "not an envelope"));
  vesk::VeskMessage other = vesk::NewStringMessage("cmd.other", "tessaro", "", std::nullopt, std::nullopt, nullptr);
  // With the reply topic set, silence here cannot come from a missing address.
  other.ResponseToTopic = kServiceReplyTopic;
  ASSERT_TRUE(raw_->Publish(kCoreRequestTopic, *other.SerializeToJson()));
  // Still answering afterwards.
  const vesk::VeskMessage request = SiteRequest(R"(["area"])");
  auto reply = AskAsService(kCoreRequestTopic, request);
  ASSERT_NE(reply, nullptr);
  // A stray reply would have been first in the queue and would carry another id.
  EXPECT_EQ(reply->CorrelationID, request.UID);
  EXPECT_FALSE(raw_->Next(200ms));
  EXPECT_EQ(core.answered(), 1u);
}

// Each effect shows up a little later on the controller's side, so the test polls CurrentSite()
// instead of reading it once.
TEST_F(HubSimTest, CoreAppliesNotificationsToTheSiteItServes) {
  CoreController core(*hub_, {SampleSite(), true, {}});
  ASSERT_TRUE(core.Start().ok());
  auto other = Connect("notifier");
  ASSERT_NE(other, nullptr);
  auto publish = [&](Notification n) {
    ASSERT_TRUE(PublishNotification(*other, NewNotificationMessage(n), 5s).ok());
  };
  const size_t rooms = SampleSite().Rooms.size();
  const size_t things = SampleSite().Things.size();

  publish({"add", "room", vesk::json::Parse(R"({"id":7,"alias":"office","client":{"name":"Office"},"area":1})").value(),
           std::nullopt});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return core.CurrentSite().Rooms.size() == rooms + 1; }));
  publish({"delete", "thing", std::nullopt, vesk::json::JsonValue(3.0)});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return core.CurrentSite().Things.size() == things - 1; }));
  // A string id is not applied; the controller goes on with the next notification.
  publish({"delete", "thing", std::nullopt, vesk::json::JsonValue("2")});
  publish({"edit", "area", vesk::json::Parse(R"({"id":2,"name":"Back garden","type":"outdoor"})").value(),
           std::nullopt});
  // The edit was sent after the delete with the string id, so once it shows, that delete has been
  // handled too and the counts below are final.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    for (const auto& a : core.CurrentSite().Areas) {
      if (a.ID == 2 && a.Name == "Back garden") return true;
    }
    return false;
  }));
  EXPECT_EQ(core.CurrentSite().Things.size(), things - 1);
  EXPECT_EQ(core.CurrentSite().FindIndex("thing", 3), -1);
  EXPECT_EQ(core.CurrentSite().Rooms.size(), rooms + 1);
}

// Compares serialized text, so key order counts, as do the success field that the input does not
// name and an id written as 4.
TEST(HubSimNotification, HasTheHubCoreForm) {
  const vesk::VeskMessage msg = NewNotificationMessage(
      {"delete", "room", std::nullopt, vesk::json::Parse("4", vesk::json::NumberMode::kExactIntegers).value()});
  EXPECT_EQ(msg.Type, "evt.pd7.notify");
  EXPECT_EQ(msg.Service, "tessaro");
  auto json = msg.SerializeToJson();
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("val":{"cmd":"delete","component":"room","success":true,"id":4})"), std::string::npos)
      << *json;
}

TEST_F(HubSimTest, BridgeAnswersTheTokenRequestOrStaysSilent) {
  const vesk::VeskMessage request =
      vesk::NewStringMessage("cmd.clbridge.get_auth_token", "clbridge", "", std::nullopt, std::nullopt, nullptr);
  {
    // Lives in its own block: a bridge still running would answer the request meant for the silent
    // one.
    CloudBridge bridge(*hub_, {std::string("tok-123"), {}});
    ASSERT_TRUE(bridge.Start().ok());
    auto reply = AskAsService(kCloudBridgeTopic, request);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->Type, "evt.clbridge.auth_token_report");
    EXPECT_EQ(reply->Service, "clbridge");
    EXPECT_EQ(reply->CorrelationID, request.UID);
    EXPECT_EQ(reply->ValueType, "string");
    EXPECT_EQ(reply->GetStringValue().value_or("?"), "tok-123");
    EXPECT_EQ(bridge.answered(), 1u);
  }
  CloudBridge silent(*hub_, {std::nullopt, {}});
  ASSERT_TRUE(silent.Start().ok());
  EXPECT_EQ(AskAsService(kCloudBridgeTopic, request, 500ms), nullptr);
  // Shows that the request did arrive, so the null reply above was not a lost message.
  EXPECT_EQ(silent.requests(), 1u);
  EXPECT_EQ(silent.answered(), 0u);
}

// Stands in for the service: answers every command on its command topic with a reply
// correlated to it, on resp_to, or on the fallback topic when there is none.
class FakeService {
 public:
  // The transport must outlive this object, as the thread uses it until the destructor has joined.
  explicit FakeService(vesk::MqttTransport& t) : t_(t), ch_(vesk::NewMessageCh(10)) {
    EXPECT_TRUE(t_.Subscribe(kAppCommandTopic).ok());
    t_.RegisterChannelWithFilter("fake-service", ch_, {kAppCommandTopic, "lumetra", "*"});
    task_ = std::thread([this] {
      // Receive() gives nothing once the channel is closed, which ends the thread.
      while (auto m = ch_->Receive()) {
        const vesk::VeskMessage& req = *m.value().Payload;
        // Echoes the type and value type it got, so a test can tell from the reply what was sent:
        // cmd.log.set_level with a string gives
        // {"op":"cmd.log.set_level","op_status":"ok","value_type":"string"}.
        std::string val = R"({"op":")" + req.Type + R"(","op_status":"ok","value_type":")" + req.ValueType + "\"}";
        auto reply = vesk::NewMessage("evt.app.config_action_report", "lumetra", "object",
                                      vesk::RawJson{val, {}}, std::nullopt, std::nullopt, &req);
        // Without a resp_to the first call fails and the reply goes to the fallback topic.
        if (!t_.RespondToRequest(req, reply).ok()) (void)t_.PublishToTopic(kAppFallbackTopic, reply);
      }
    });
  }
  ~FakeService() {
    // The order matters: routing stops, closing ends the loop, and only then can the join return.
    // Destroying a thread that was not joined would end the program.
    t_.UnregisterChannel("fake-service");
    ch_->Close();
    task_.join();
  }

 private:
  vesk::MqttTransport& t_;
  vesk::MessageCh ch_;
  std::thread task_;
};

// Runs each kind of value, and then a command without a reply topic, against one fake service. The
// fourth field of AppCommand asks for resp_to, so the command with false there is expected on the
// fallback topic.
TEST_F(HubSimTest, CommandGetsTheCorrelatedReplyOnRespToOrTheFallbackTopic) {
  auto service_side = Connect("fake-lumetra");
  ASSERT_NE(service_side, nullptr);
  FakeService service(*service_side);
  struct Case {
    AppCommand command;
    std::string topic;
    std::string value_type;
  };
  AppCommand plain{"cmd.app.get_state", AppCommand::Value::kNone, "", true, 5000ms};
  AppCommand text{"cmd.log.set_level", AppCommand::Value::kString, "debug", true, 5000ms};
  AppCommand object{"cmd.config.extended_set", AppCommand::Value::kObject, R"({"partner_id":"p2"})", true, 5000ms};
  AppCommand fallback{"cmd.app.get_state", AppCommand::Value::kNone, "", false, 5000ms};
  for (const Case& c : {Case{plain, kAppReplyTopic, "null"}, Case{text, kAppReplyTopic, "string"},
                        Case{object, kAppReplyTopic, "object"}, Case{fallback, kAppFallbackTopic, "null"}}) {
    SCOPED_TRACE(c.command.type + " " + c.topic);
    auto reply = SendAppCommand(*hub_, c.command);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->topic, c.topic);
    EXPECT_EQ(reply->message.Type, "evt.app.config_action_report");
    EXPECT_NE(reply->json.find(R"("op":")" + c.command.type + "\""), std::string::npos) << reply->json;
    EXPECT_NE(reply->json.find(R"("value_type":")" + c.value_type + "\""), std::string::npos) << reply->json;
  }
  // An array is not accepted as an object value. The fake service is still running, so a command
  // that went out would have been answered.
  AppCommand bad{"cmd.config.extended_set", AppCommand::Value::kObject, "[1,2]", true, 500ms};
  EXPECT_FALSE(SendAppCommand(*hub_, bad));
}

// No fake service is started, so the wait must end by itself and name the timeout.
TEST_F(HubSimTest, CommandTimesOutWithoutAService) {
  auto reply = SendAppCommand(*hub_, {"cmd.app.get_state", AppCommand::Value::kNone, "", true, 300ms});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "no reply within 300 ms");
}

// Runs the hub-sim program; returns its exit status and standard output.
std::pair<int, std::string> RunHubSim(const std::string& args) {
  // The shell splits args, so a value with spaces or quotes has to be escaped by the caller.
  // Standard error is dropped, and the checks see standard output only.
  const std::string cmd = std::string(LUMETRA_BINARY_DIR) + "/tools/hubsim/hub-sim " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose() gives a wait status, not the exit code, so the code has to be taken out with
  // WEXITSTATUS, and only after a normal exit.
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST_F(HubSimTest, ProgramPrintsTheReplyAndFailsWithoutOne) {
  {
    auto service_side = Connect("fake-lumetra");
    ASSERT_NE(service_side, nullptr);
    FakeService service(*service_side);
    auto [status, out] = RunHubSim("command --broker " + broker_->Uri() + " cmd.app.partner_sync --timeout 5");
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("reply evt.app.config_action_report on pt:j1/mt:rsp/rt:app/rn:hubsim/ad:1\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find(R"("op":"cmd.app.partner_sync")"), std::string::npos) << out;

    // Asks without resp_to, so the answer comes over the fallback topic, and --value-only must
    // print the bare value and one newline.
    auto [vstatus, value] = RunHubSim("command --broker " + broker_->Uri() +
                                      " cmd.app.get_state --no-resp-to --value-only --timeout 5");
    EXPECT_EQ(vstatus, 0) << value;
    EXPECT_EQ(value, R"({"op":"cmd.app.get_state","op_status":"ok","value_type":"null"})" "\n");
  }
  // The block above ended the fake service, so nobody answers and the program must give up after
  // 0.3 s with status 3.
  auto [status, out] = RunHubSim("command --broker " + broker_->Uri() + " cmd.app.get_state --timeout 0.3");
  EXPECT_EQ(status, 3);
  EXPECT_NE(out.find("no reply to cmd.app.get_state"), std::string::npos) << out;
  // A command without a type, and serve with a broker alone, are refused with status 2.
  EXPECT_EQ(RunHubSim("command --broker " + broker_->Uri()).first, 2);
  EXPECT_EQ(RunHubSim("serve --broker " + broker_->Uri()).first, 2);
  EXPECT_EQ(RunHubSim("--help").first, 0);
}

TEST_F(HubSimTest, PublisherSendsUniqueEventsOfTheFiveServicesAtTheAskedRate) {
  // One subscription made before both rounds, so that no event of either is missed.
  ASSERT_TRUE(raw_->Subscribe("pt:j1/+/rt:dev/#"));
  for (int qos : {1, 0}) {
    SCOPED_TRACE(qos);
    EventPublisherOptions options;
    options.broker_uri = broker_->Uri();
    options.rate = 500;
    options.max_events = 250;
    options.qos = qos;
    options.seed = static_cast<uint64_t>(qos) + 1;
    EventPublisher publisher(options);
    ASSERT_TRUE(publisher.Connect().ok());
    const PublishStats stats = publisher.Run();
    EXPECT_EQ(stats.published, 250u);
    EXPECT_EQ(stats.acknowledged, 250u);
    EXPECT_EQ(stats.failed, 0u);
    // Paced, not bursted: 250 events at 500/s take about half a second.
    EXPECT_GT(stats.seconds, 0.4);
    EXPECT_GT(stats.mean_size(), 270);
    EXPECT_LT(stats.mean_size(), 330);

    std::set<std::string> uids;
    std::map<std::string, int> per_service;
    // Takes out exactly what was published, so the next round starts with an empty queue.
    for (int i = 0; i < 250; ++i) {
      auto got = raw_->Next(5s);
      ASSERT_TRUE(got) << "after " << i;
      auto msg = vesk::NewMessageFromBytes(got->payload).message;
      ASSERT_NE(msg, nullptr) << got->payload;
      uids.insert(msg->UID);
      ++per_service[msg->Service];
      // Each event matches the export's subscription of its own service.
      EXPECT_TRUE(vesk::RouteIncludesTopic("pt:j1/+/rt:dev/+/+/sv:" + msg->Service + "/+", got->topic))
          << got->topic;
    }
    EXPECT_EQ(uids.size(), 250u);
    // Stops here on a wrong count, because operator[] below would add a missing service with 0.
    // 250 events over 5 services make 50 each.
    ASSERT_EQ(per_service.size(), 5u);
    for (const auto& s : DeviceEventFactory::Services()) EXPECT_EQ(per_service[s], 50) << s;
  }
}

TEST_F(HubSimTest, PublisherWindowHoldsBackUntilTheBrokerAcknowledges) {
  EventPublisherOptions options;
  options.broker_uri = broker_->Uri();
  // At this rate 20000 events would take 0.2 s, so it is the window of 50, not the pacing, that
  // holds the publisher back.
  options.rate = 100000;
  options.max_events = 20000;
  options.max_in_flight = 50;
  EventPublisher publisher(options);
  ASSERT_TRUE(publisher.Connect().ok());
  // A frozen broker acknowledges nothing: the publisher stops at its window.
  broker_->Pause();
  PublishStats stats;
  // Run() blocks until it is done, so it gets a thread, and stats is read only after the join. The
  // checks in between use EXPECT, since an ASSERT would return with the thread not joined and end
  // the program.
  std::thread run([&] { stats = publisher.Run(); });
  EXPECT_TRUE(testsupport::WaitUntil([&] { return publisher.published() == 50; }, 5s));
  // Long enough for the other events to go out if nothing held them, so a count that merely passed
  // through 50 would show here.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(publisher.published(), 50u);
  broker_->Resume();
  run.join();
  EXPECT_EQ(stats.published, 20000u);
  EXPECT_EQ(stats.acknowledged, 20000u);
}

}  // namespace
}  // namespace lumetra::hubsim
