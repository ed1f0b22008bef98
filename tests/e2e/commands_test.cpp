// The hub's app-management commands against the real service: every command of the
// table, its reply type and record, where the reply goes, and the secrets kept out of
// replies and logs.
#include "tests/e2e/service_fixture.h"
#include "tests/support/wait.h"

namespace lumetra::e2e {
namespace {

using Kind = hubsim::AppCommand::Value;
using vesk::json::JsonValue;

// Each test starts the service, sends it commands through the simulated hub and checks both the
// reply envelope and the value decoded from it. Where the reply alone doesn't prove the effect,
// the test looks elsewhere: a second get_state through the two helpers here, the stored config
// file, the partner's counters or the log. Commands within a test share one running service, so
// each step starts from the state the previous one left, and reordering steps changes what the
// later checks mean.
class CommandsTest : public ServiceFixture {
 protected:
  std::string AuthState() { return Member(ReplyValue(Command("cmd.app.get_state")), "auth"); }
  std::string ConfigState() { return Member(ReplyValue(Command("cmd.app.get_state")), "config"); }
};

TEST_F(CommandsTest, StateReplyGoesToRespToOrTheFallbackTopic) {
  Launch();
  const auto reply = Command("cmd.app.get_state");
  EXPECT_EQ(reply.topic, hubsim::kAppReplyTopic);
  EXPECT_EQ(reply.message.Type, "evt.app.manifest_report");
  EXPECT_EQ(reply.message.Service, "lumetra");
  EXPECT_EQ(reply.message.ValueType, "object");
  EXPECT_FALSE(reply.message.CorrelationID.empty());
  const JsonValue states = ReplyValue(reply);
  ASSERT_TRUE(states.is_object());
  // An exact count, so a state added to or removed from the reply has to be matched here.
  EXPECT_EQ(states.as_object().size(), 6u);
  EXPECT_EQ(Member(states, "last_error_text"), "");

  // Without a reply topic in the request the same report goes out on the app's own event topic.
  const auto fallback = Command("cmd.app.get_state", Kind::kNone, "", /*with_resp_to=*/false);
  EXPECT_EQ(fallback.topic, "pt:j1/mt:evt/rt:ad/rn:lumetra/ad:1");
  EXPECT_EQ(fallback.message.Type, "evt.app.manifest_report");
}

TEST_F(CommandsTest, LoginAndTokensAuthenticateOnlyWhenAccepted) {
  Launch();
  struct Case {
    // The first two fields are what is sent, the next two are read from the reply, and auth_after
    // comes from a separate get_state sent once the reply is in.
    std::string type, value, status, error_text, auth_after;
  };
  // Refused requests leave the auth state as it was: the reply must not report a
  // failure while the state claims success.
  const std::vector<Case> cases = {
      {"cmd.auth.login", R"({"username":"u","password":""})", "ERROR", "Empty username or password", "NA"},
      {"cmd.auth.set_tokens", R"({"access_token":"a","refresh_token":""})", "ERROR",
       "Empty access token or refresh token", "NA"},
      {"cmd.auth.login", R"({"username":"u","password":"p","encrypted":false})", "AUTHENTICATED", "",
       "AUTHENTICATED"},
      {"cmd.auth.set_tokens", R"({"access_token":"a","refresh_token":"r","expires_in":3600})", "AUTHENTICATED", "",
       "AUTHENTICATED"},
  };
  // The refused cases run first, while the state is still "NA". After an accepted login it would
  // read "AUTHENTICATED", and the value expected after a refusal would no longer match.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.value);
    const auto reply = Command(c.type, Kind::kObject, c.value);
    EXPECT_EQ(reply.message.Type, "evt.auth.status_report");
    const JsonValue status = ReplyValue(reply);
    EXPECT_EQ(Member(status, "status"), c.status);
    EXPECT_EQ(Member(status, "error_text"), c.error_text);
    // Empty for refusals too: the reason travels in error_text alone.
    EXPECT_EQ(Member(status, "error_code"), "");
    EXPECT_EQ(AuthState(), c.auth_after);
  }
  // A payload that is not an object gets no reply and changes nothing.
  hubsim::AppCommand bad;
  bad.type = "cmd.auth.login";
  bad.value_kind = Kind::kString;
  bad.value = "user:pass";
  // Bounds the wait for a reply that is not expected.
  bad.timeout = std::chrono::milliseconds(1500);
  EXPECT_FALSE(hubsim::SendAppCommand(*hub_, bad).has_value());
  // Shows that the message did reach the service and was turned down there, which a missing reply
  // alone would not prove.
  EXPECT_TRUE(WaitForLog("Incorrect login message "));
}

TEST_F(CommandsTest, LogLevelIsChangedAndSaved) {
  Launch();
  hubsim::AppCommand set;
  set.type = "cmd.log.set_level";
  set.value_kind = Kind::kString;
  set.value = "verbose";  // not a level: nothing happens
  set.timeout = std::chrono::milliseconds(500);
  EXPECT_FALSE(hubsim::SendAppCommand(*hub_, set).has_value());  // no reply to this command
  set.value = "WARN";
  EXPECT_FALSE(hubsim::SendAppCommand(*hub_, set).has_value());
  // With no reply to mark completion, the file is polled until the level shows up in it.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Member(ConfigFile(), "log_level") == "WARN"; }));
  // The count covers the whole log so far, so it also shows that "verbose" was not taken as a
  // level.
  EXPECT_EQ(CountInLog("Log level updated to = "), 0);  // at warning level the info line is not written
  set.value = "DEBUG";
  EXPECT_FALSE(hubsim::SendAppCommand(*hub_, set).has_value());
  EXPECT_TRUE(WaitForLog("Log level updated to = debug"));
  // Read once without polling, so the level must already be stored when the log line appears. The
  // file keeps the upper-case name, while the log prints "debug".
  EXPECT_EQ(Member(ConfigFile(), "log_level"), "DEBUG");
}

TEST_F(CommandsTest, ManifestIsReadFromTheWorkDirectoryWithStatesOnRequest) {
  Launch();
  const auto plain = Command("cmd.app.get_manifest", Kind::kString, "manifest");
  EXPECT_EQ(plain.message.Type, "evt.app.manifest_report");
  const JsonValue manifest = ReplyValue(plain);
  ASSERT_TRUE(manifest.is_object());
  // Member gives values that are not strings as JSON text, so a JSON null reads as "null". Only
  // the "manifest_state" request below gets the states filled in.
  EXPECT_EQ(Member(manifest, "config_state"), "null");
  EXPECT_TRUE(manifest.as_object().at("configs").is_array());

  const JsonValue with_state = ReplyValue(Command("cmd.app.get_manifest", Kind::kString, "manifest_state"));
  ASSERT_TRUE(with_state.is_object());
  EXPECT_EQ(Member(with_state.as_object().at("app_state"), "app"), "RUNNING");
  const JsonValue& config = with_state.as_object().at("config_state");
  EXPECT_EQ(Member(config, "partner_id"), kPartnerId);
  EXPECT_EQ(Member(config, "mqtt_server_password"), "");
  EXPECT_EQ(Member(config, "dev_hub_token"), "");
}

TEST_F(CommandsTest, ButtonActionsAndFactoryReset) {
  Launch();
  // The upload made at start-up has to be counted first, or it could not be told apart from the
  // one the sync causes.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return partner_->Stats().site_documents == 1; }));
  // The reset comes last because it leaves the service unconfigured, which the checks after the
  // loop rely on. Each reply names its own command in "op".
  for (const std::string op : {"cmd.app.partner_sync", "cmd.system.reconnect", "cmd.app.factory_reset"}) {
    SCOPED_TRACE(op);
    const auto reply = Command(op);
    EXPECT_EQ(reply.message.Type, "evt.app.config_action_report");
    EXPECT_EQ(vesk::json::ToJson(ReplyValue(reply)),
              R"({"error_code":"","error_text":"","next":"config","op":")" + op + R"(","op_status":"ok"})");
  }
  // One upload from start-up plus one from the sync makes 2. No wait is needed because the sync is
  // answered only after its upload has finished, and the reconnect and the reset add none.
  EXPECT_EQ(partner_->Stats().site_documents, 2u);  // the sync uploaded the site once more

  const JsonValue states = ReplyValue(Command("cmd.app.get_state"));
  EXPECT_EQ(Member(states, "config"), "NOT_CONFIGURED");
  EXPECT_EQ(Member(states, "app"), "NOT_CONFIGURED");
  EXPECT_EQ(Member(states, "auth"), "NOT_AUTHENTICATED");
  EXPECT_EQ(Member(ConfigFile(), "partner_id"), kPartnerId);  // a reset keeps the stored settings

  // The same partner id again does not configure the service; a new one does and
  // restarts the export.
  const std::string same = std::string(R"({"partner_id":")") + kPartnerId + R"("})";
  // The reply says "ok" even though nothing changes, so the state has to be asked for separately.
  EXPECT_EQ(Member(ReplyValue(Command("cmd.config.extended_set", Kind::kObject, same)), "op_status"), "ok");
  EXPECT_EQ(ConfigState(), "NOT_CONFIGURED");
  const auto changed = Command("cmd.config.extended_set", Kind::kObject, R"({"partner_id":"p-2","meter_id":"m-2"})");
  // This reply carries the resulting app_state itself, so no further get_state is sent.
  EXPECT_EQ(Member(ReplyValue(changed).as_object().at("app_state"), "config"), "CONFIGURED");
  // The 2 is an occurrence count: the first line comes from the launch, the second from the
  // restart with the new partner id.
  EXPECT_TRUE(WaitForLog("<router> Starting integration flow", 2));
  EXPECT_EQ(Member(ConfigFile(), "partner_id"), "p-2");
}

TEST_F(CommandsTest, SecretsNeverAppearInRepliesOrLogs) {
  Launch();
  const auto report = Command("cmd.config.get_extended_report");
  EXPECT_EQ(report.message.Type, "evt.config.extended_report");
  const JsonValue config = ReplyValue(report);
  ASSERT_TRUE(config.is_object());
  // An exact count, so a setting added to the report fails here until someone looks at it and
  // decides whether it must be blanked.
  EXPECT_EQ(config.as_object().size(), 16u);
  EXPECT_EQ(Member(config, "mqtt_server_password"), "");
  EXPECT_EQ(Member(config, "dev_hub_token"), "");
  EXPECT_EQ(Member(config, "partner_id"), kPartnerId);

  // The raw reply text is collected, so a secret is found in whichever member it turns up, not
  // just in the two checked above.
  std::string replies = report.json;
  replies += Command("cmd.app.get_manifest", Kind::kString, "manifest_state").json;
  replies += Command("cmd.config.extended_set", Kind::kObject, R"({"partner_id":"p-9"})").json;
  // The new partner id makes the service log its parameters. The log is copied only after that
  // line is there; an earlier copy could pass simply because the settings had not been written
  // yet.
  ASSERT_TRUE(WaitForLog("App reconfigured . New parameters : "));
  const std::string log = Log();
  for (const char* secret : {kBrokerPassword, kDevToken}) {
    EXPECT_EQ(replies.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace lumetra::e2e
