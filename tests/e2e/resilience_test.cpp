// The real service under the hub core's change notifications, a broker restart and
// malformed traffic.
#include "tests/e2e/service_fixture.h"
#include "tests/support/wait.h"

namespace lumetra::e2e {
namespace {

using ResilienceTest = ServiceFixture;

// Both param and id are JSON text and are parsed before sending, so "3.0" travels as a number
// while R"("5")" travels as a string. They must be valid JSON. A nullopt leaves the member unset
// in the notification.
void Notify(vesk::MqttTransport& hub, const std::string& cmd, const std::string& component,
            std::optional<std::string> param, std::optional<std::string> id) {
  hubsim::Notification n;
  n.cmd = cmd;
  n.component = component;
  if (param) n.param = *vesk::json::Parse(*param);
  if (id) n.id = *vesk::json::Parse(*id);
  ASSERT_TRUE(hubsim::PublishNotification(hub, hubsim::NewNotificationMessage(n)).ok());
}

TEST_F(ResilienceTest, NotificationsAreAppliedAndABadOneRestartsTheRouter) {
  Launch();
  // The notifications wait for the router's subscription, because one published before it could be
  // missed.
  ASSERT_TRUE(WaitForLog("<MqttAd> Subscribing to topic:pt:j1/mt:evt/rt:app/rn:tessaro/ad:1"));
  Notify(*hub_, "add", "thing", R"({"id":3,"addr":"zw:3","name":"Plug","room":1})", std::nullopt);
  Notify(*hub_, "edit", "thing", R"({"id":3,"addr":"zw:3","name":"Plug 2","room":1})", std::nullopt);
  // The id goes out as 3.0 and must be logged as 3: a whole number written with a fraction still
  // finds the thing added above.
  Notify(*hub_, "delete", "thing", std::nullopt, "3.0");
  EXPECT_TRUE(WaitForLog("thing with ID:3 is deleted"));
  // No room 8 was added in this test, so this takes the not-found path, which is logged and leaves
  // the router running.
  Notify(*hub_, "delete", "room", std::nullopt, "8");
  EXPECT_TRUE(WaitForLog("RemoveWithID: Room ID:8 not found"));
  Notify(*hub_, "add", "shortcut", R"({"id":1})", std::nullopt);
  EXPECT_TRUE(WaitForLog("Component skipped"));

  // A string id is a fault of the handler: the router logs it and starts again with a
  // new queue and subscription, and handles what follows.
  Notify(*hub_, "delete", "area", std::nullopt, R"("5")");
  EXPECT_TRUE(WaitForLog("<PV-API> notify router CRASHED with error :"));
  EXPECT_TRUE(WaitForLog("<PV-API> Restarting notify router"));
  // The first such line comes from the start and was awaited above, so a count of 2 proves a new
  // subscription. Without this wait the next notification could fall between the two.
  ASSERT_TRUE(WaitForLog("<MqttAd> Subscribing to topic:pt:j1/mt:evt/rt:app/rn:tessaro/ad:1", 2));
  Notify(*hub_, "add", "area", R"({"id":5,"name":"Ground floor","type":"floor"})", std::nullopt);
  Notify(*hub_, "delete", "area", std::nullopt, "5");
  EXPECT_TRUE(WaitForLog("area with ID:5 is deleted"));
}

TEST_F(ResilienceTest, ServiceSurvivesABrokerRestart) {
  ServiceSettings settings;
  settings.batch_interval = 1;
  Launch(settings);
  ASSERT_TRUE(broker_->Restart().ok());
  // Launch already produced the first of these lines; the second one is the reconnection.
  ASSERT_TRUE(WaitForLog("<MqttAd> Connection established with MQTT broker .", 2, std::chrono::seconds(20)));
  // The hub side reconnects by itself too; commands and device events flow again.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        // Command() would record a test failure for each unanswered try. This sends directly, with
        // 500 ms per try, so that early misses during the reconnection are simply repeated.
        hubsim::AppCommand state;
        state.type = "cmd.app.get_state";
        state.timeout = std::chrono::milliseconds(500);
        return hubsim::SendAppCommand(*hub_, state).has_value();
      },
      std::chrono::seconds(20)));
  // The former raw client was connected before the restart, so a fresh one under another client id
  // replaces it.
  raw_ = std::make_unique<testsupport::RawMqttClient>(broker_->Uri(), "e2e-raw-2");
  ASSERT_TRUE(raw_->Connect());
  PublishRaw(kMeterTopic, R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"int","val":1,"uid":"after-restart"})");
  EXPECT_TRUE(partner_->WaitForEnvelopes(1, std::chrono::seconds(10)));
}

TEST_F(ResilienceTest, MalformedPayloadsAreIgnoredWithoutHarm) {
  Launch();
  // The list runs from text that is no JSON to well-formed envelopes whose value contradicts the
  // declared type or the expected setting.
  const std::vector<std::string> garbage = {
      "not json",
      "{",
      "",
      R"({"type":"cmd.app.get_state","serv":"lumetra","val_t":"int_map","val":5})",
      R"({"type":"cmd.auth.login","serv":"lumetra","val_t":"object","val":"{broken"})",
      R"({"type":"cmd.config.extended_set","serv":"lumetra","val_t":"object","val":{"batch_size":"many"}})",
      R"({"type":"cmd.log.set_level","serv":"lumetra","val_t":"string","val":42})",
  };
  // Each payload goes to the command topic and to the device topic, so both paths have to cope
  // with it.
  for (const auto& payload : garbage) {
    PublishRaw("pt:j1/mt:cmd/rt:app/rn:lumetra/ad:1", payload);
    PublishRaw(kMeterTopic, payload);
  }
  PublishRaw("pt:j1/mt:cmd/rt:app/rn:lumetra/ad:1/extra:level/x", "{}");
  EXPECT_TRUE(WaitForLog("Can't parse configuration object"));
  EXPECT_EQ(ReplyValue(Command("cmd.app.get_state")).as_object().at("app").as_string(), "RUNNING");
  PublishRaw(kMeterTopic, R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"int","val":1,"uid":"good"})");
  // The uid is searched in each request body, so the event may share a batch with others and stand
  // anywhere in it.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    for (const auto& r : partner_->Requests()) {
      if (r.body.find("\"good\"") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_EQ(partner_->Stats().rejected, 0u);
}

}  // namespace
}  // namespace lumetra::e2e
