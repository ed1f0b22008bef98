// Start-up of the real service: where the bearer token comes from, what the state report
// says afterwards, and the first site upload of the partner export.
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/e2e/service_fixture.h"
#include "tests/support/wait.h"

namespace lumetra::e2e {
namespace {

using Kind = hubsim::AppCommand::Value;
using vesk::json::JsonValue;

using StartupTest = ServiceFixture;

TEST_F(StartupTest, DevTokenIsUsedWithoutAskingTheCloudBridge) {
  Launch();
  ASSERT_TRUE(partner_->WaitForRequests(1, std::chrono::seconds(10)));
  const auto site = partner_->Requests().front();
  EXPECT_EQ(site.msg_type, "site-structure");
  EXPECT_EQ(site.path, std::string("/") + kPartnerId);
  EXPECT_EQ(site.Header("Authorization"), std::string("Bearer ") + kDevToken);
  EXPECT_EQ(site.Header("Content-Type"), "application/json");
  EXPECT_EQ(site.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(site.Header("Msg_type"), "site-structure");
  EXPECT_EQ(site.meter_id, kMeterId);
  EXPECT_TRUE(site.problem.empty()) << site.problem;

  auto body = vesk::json::Parse(site.body);
  ASSERT_TRUE(body.has_value());
  ASSERT_TRUE(body->is_object());
  EXPECT_EQ(body->as_object().size(), 2u);
  EXPECT_TRUE(body->as_object().contains("structure"));
  EXPECT_TRUE(body->as_object().contains("metadata"));

  EXPECT_EQ(bridge_->requests(), 0u);
  const JsonValue states = ReplyValue(Command("cmd.app.get_state"));
  EXPECT_EQ(Member(states, "app"), "RUNNING");
  EXPECT_EQ(Member(states, "connection"), "CONNECTED");
  EXPECT_EQ(Member(states, "config"), "CONFIGURED");
  EXPECT_EQ(Member(states, "auth"), "NA");
  EXPECT_TRUE(WaitForLog("<main> Using dev token from config file"));
}

TEST_F(StartupTest, TokenFromTheCloudBridgeAuthorisesTheExport) {
  ServiceSettings settings;
  settings.dev_hub_token = "";
  Launch(settings);
  EXPECT_TRUE(WaitForLog("<main> Hub token is set."));
  ASSERT_TRUE(partner_->WaitForRequests(1, std::chrono::seconds(10)));
  EXPECT_EQ(partner_->Requests().front().Header("Authorization"), std::string("Bearer ") + kBridgeToken);
  EXPECT_EQ(bridge_->answered(), 1u);
  EXPECT_EQ(CountInLog("CB is not responding.Retrying"), 0);
  EXPECT_EQ(Member(ReplyValue(Command("cmd.app.get_state")), "app"), "RUNNING");
}

TEST_F(StartupTest, SilentCloudBridgeLeavesTheServiceDisconnectedButExporting) {
  ServiceSettings settings;
  settings.dev_hub_token = "";
  settings.bridge_token = std::nullopt;
  Launch(settings);
  EXPECT_EQ(CountInLog("CB is not responding.Retrying"), 2);
  EXPECT_EQ(CountInLog("<main> Hub token is set."), 0);
  const JsonValue states = ReplyValue(Command("cmd.app.get_state"));
  EXPECT_EQ(Member(states, "app"), "NOT_CONFIGURED");
  EXPECT_EQ(Member(states, "connection"), "DISCONNECTED");
  // The export still runs, with an empty bearer token.
  ASSERT_TRUE(partner_->WaitForRequests(1, std::chrono::seconds(10)));
  const std::string auth = partner_->Requests().front().Header("Authorization");
  EXPECT_TRUE(auth == "Bearer" || auth == "Bearer ") << auth;
}

TEST_F(StartupTest, EmptyPartnerIdWaitsUntilAConfigurationCommandBringsOne) {
  ServiceSettings settings;
  settings.partner_id = "";
  Launch(settings);
  EXPECT_EQ(Member(ReplyValue(Command("cmd.app.get_state")), "config"), "NOT_CONFIGURED");
  EXPECT_EQ(partner_->Stats().requests, 0u);

  const auto reply = Command("cmd.config.extended_set", Kind::kObject,
                             R"({"partner_id":"p-new","meter_id":"m-new","mqtt_server_uri":"tcp://evil:1"})");
  EXPECT_EQ(reply.message.Type, "evt.app.config_report");
  EXPECT_EQ(Member(ReplyValue(reply), "op_status"), "ok");
  EXPECT_TRUE(WaitForLog("<router> Starting integration flow"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return partner_->Stats().site_documents >= 1; }));
  for (const auto& r : partner_->Requests()) {
    EXPECT_EQ(r.path, "/p-new");
    if (r.msg_type == "site-structure") {
      EXPECT_EQ(r.meter_id, "m-new");
    }
  }
  const JsonValue file = ConfigFile();
  EXPECT_EQ(Member(file, "partner_id"), "p-new");
  EXPECT_EQ(Member(file, "meter_id"), "m-new");
  EXPECT_NE(Member(file, "mqtt_server_uri"), "tcp://evil:1");  // only the partner settings change
  EXPECT_EQ(Member(file, "configured_by"), "auto");
  struct stat st {};
  ASSERT_EQ(::stat((work_dir_ + "/data/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// SIGHUP, as logrotate sends it after moving the log away: the same process goes on and
// writes to a new file at the log's path; the moved file keeps what came before.
TEST_F(StartupTest, SighupReopensTheLogInANewFileAndKeepsTheProcess) {
  Launch();
  const std::string moved = log_path_ + ".1";
  ASSERT_EQ(::rename(log_path_.c_str(), moved.c_str()), 0);
  SignalService(SIGHUP);
  ASSERT_TRUE(WaitForLog("<main> SIGHUP: log file reopened")) << Log();
  EXPECT_TRUE(ServiceRunning());
  EXPECT_EQ(CountInLog("--------------Starting ostrel-dataex"), 0) << "a new file, not the moved one";
  std::ifstream old_file(moved);
  std::stringstream old_text;
  old_text << old_file.rdbuf();
  EXPECT_NE(old_text.str().find("--------------Starting ostrel-dataex"), std::string::npos);
  EXPECT_EQ(Member(ReplyValue(Command("cmd.app.get_state")), "app"), "RUNNING");

  // A second one while nothing moved: the same file goes on.
  SignalService(SIGHUP);
  ASSERT_TRUE(WaitForLog("<main> SIGHUP: log file reopened", 2)) << Log();
  EXPECT_TRUE(ServiceRunning());
  EXPECT_EQ(CountInLog("<main> Stopping on"), 0);
}

}  // namespace
}  // namespace lumetra::e2e
