// What the owner is told, against the real service with a broker, the partner endpoint and
// the simulated hub: the status line (on a fake notify socket, and as "status" in the stats
// report) names the cause and the fix, and lines and reports name the partner's URL
// without its password.
#include <filesystem>
#include <string>

#include "tests/e2e/service_fixture.h"
#include "tests/support/fake_notify_socket.h"
#include "tests/support/wait.h"

namespace lumetra::e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

class StatusLineTest : public ServiceFixture {
 protected:
  // Settings whose service talks to `notify_`.
  ServiceSettings Notified(ServiceSettings settings = {}) {
    for (auto& var : notify_.Env()) settings.env.push_back(var);
    return settings;
  }
  // Waits until a STATUS message holds `text`.
  bool WaitForStatus(const std::string& text) {
    return WaitUntil([&] { return notify_.Find(text) >= 0; }, 15s);
  }
  std::string StatsStatus() { return Member(ReplyValue(Command("cmd.app.get_stats")), "status"); }

  std::filesystem::path notify_path_ =
      std::filesystem::temp_directory_path() / ("lumetra-notify-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  testsupport::FakeNotifySocket notify_{notify_path_};
  ~StatusLineTest() override { std::filesystem::remove(notify_path_); }
};

// The partner answers 401 to the development token: the status names dev_hub_token, in
// systemd's status and in the stats report alike.
TEST_F(StatusLineTest, APartnerRefusingTheDevelopmentTokenNamesTheSetting) {
  partner_->SetStatus(401);
  Launch(Notified(QuickRetrySettings(1, 1)));
  PublishRaw(kMeterTopic, DeviceEvent("refused-1"));
  ASSERT_TRUE(WaitForStatus("partner refuses the token (HTTP 401)")) << notify_.All();
  EXPECT_GE(notify_.Find("READY=1"), 0);
  EXPECT_GE(notify_.Find("check dev_hub_token"), 0) << notify_.All();
  const std::string status = StatsStatus();
  EXPECT_NE(status.find("partner refuses the token (HTTP 401)"), std::string::npos) << status;
  EXPECT_NE(status.find("check dev_hub_token"), std::string::npos) << status;
  EXPECT_TRUE(WaitForLog("<main> Status: partner refuses the token (HTTP 401)"));

  // Another cause: the partner fails with a 500; the status says so, not the token.
  partner_->SetStatus(500);
  ASSERT_TRUE(WaitForStatus("(HTTP 500)")) << notify_.All();
  EXPECT_NE(StatsStatus().find("partner failing"), std::string::npos);
  EXPECT_TRUE(ServiceRunning());
}

// A password written into the partner URL is masked in the HTTP error line beside the known
// one, in the configuration reports and in the status; it never reaches the log.
TEST_F(StatusLineTest, APasswordInThePartnerUrlIsMaskedEverywhere) {
  ServiceSettings settings = Notified(QuickRetrySettings(1, 1));
  settings.data_ex_url = "http://feed:url-secret@127.0.0.1:1/in";  // nothing listens there
  Launch(settings);
  PublishRaw(kMeterTopic, DeviceEvent("masked-1"));
  ASSERT_TRUE(WaitForLog("upload to http://feed:***@127.0.0.1:1/in/partner-42 failed"));
  ASSERT_TRUE(WaitForStatus("partner failing")) << notify_.All();
  const std::string report = Member(ReplyValue(Command("cmd.config.get_extended_report")), "data_ex_url");
  EXPECT_EQ(report, "http://feed:***@127.0.0.1:1/in");
  EXPECT_EQ(CountInLog("url-secret"), 0);
  EXPECT_EQ(notify_.All().find("url-secret"), std::string::npos);
  EXPECT_EQ(StatsStatus().find("url-secret"), std::string::npos);
}

}  // namespace
}  // namespace lumetra::e2e
