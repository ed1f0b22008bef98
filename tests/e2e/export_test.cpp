// The partner export against the real service: batches of device events as the partner
// receives them, what is never forwarded, and the handling of failing uploads.
#include "tests/e2e/service_fixture.h"
#include "tests/support/wait.h"

namespace lumetra::e2e {
namespace {

using vesk::json::JsonValue;

constexpr const char* kMeterEvent =
    R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":1.5,"tags":["a"],)"
    R"("props":{"unit":"kWh"},"ver":"1","corid":"","ctime":"2026-01-01T00:00:00Z","uid":"u-1"})";
constexpr const char* kObjectEvent =
    R"({"type":"evt.state.report","serv":"sensor_temp","val_t":"object","val":{ "b" : 2.0, "a" : 1734567890123456789 },)"
    R"("props":null,"ver":"1","corid":"","src":"dev","ctime":"2026-01-01T00:00:01Z","uid":"u-2"})";

std::vector<partner::ReceivedRequest> EventBatches(const partner::PartnerEndpoint& partner) {
  std::vector<partner::ReceivedRequest> batches;
  for (auto& r : partner.Requests()) {
    if (r.msg_type == "events" && r.envelopes > 0) batches.push_back(r);
  }
  return batches;
}

using ExportTest = ServiceFixture;

TEST_F(ExportTest, BatchReachesThePartnerExactly) {
  ServiceSettings settings;
  settings.batch_size = 2;
  settings.batch_interval = 0;  // only the size trigger flushes
  Launch(settings);
  PublishRaw(kMeterTopic, kMeterEvent);
  PublishRaw("pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:sensor_temp/ad:3_1", kObjectEvent);
  PublishRaw(kMeterTopic, R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"int","val":3,"uid":"u-3"})");
  ASSERT_TRUE(partner_->WaitForEnvelopes(2, std::chrono::seconds(10)));
  const auto batches = EventBatches(*partner_);
  ASSERT_EQ(batches.size(), 1u);
  const auto& batch = batches.front();
  EXPECT_EQ(batch.path, std::string("/") + kPartnerId);
  EXPECT_EQ(batch.Header("Msg_type"), "events");
  EXPECT_EQ(batch.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(batch.Header("Content-Type"), "application/json");
  EXPECT_EQ(batch.Header("Authorization"), std::string("Bearer ") + kDevToken);
  EXPECT_EQ(batch.body,
            R"([{"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":1.5,"tags":null,)"
            R"("props":{"unit":"kWh"},"ver":"","corid":"","ctime":"2026-01-01T00:00:00Z","uid":"u-1",)"
            R"("topic":"/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1"},)"
            R"({"type":"evt.state.report","serv":"sensor_temp","val_t":"object","val":{"a":1734567890123456789,"b":2},)"
            R"("tags":null,"props":null,"ver":"","corid":"","src":"dev","ctime":"2026-01-01T00:00:01Z","uid":"u-2",)"
            R"("topic":"/rt:dev/rn:zigbee/ad:1/sv:sensor_temp/ad:3_1"}])");
}

TEST_F(ExportTest, OnlyDeviceEventsLeaveTheHub) {
  ServiceSettings settings;
  settings.dev_hub_token = "";  // the token comes from the cloud bridge, on the app's own topic
  Launch(settings);
  // Traffic that reaches the router but must never go to the partner.
  PublishRaw("pt:j1/mt:rsp/rt:app/rn:lumetra/ad:1",
             R"({"type":"evt.clbridge.auth_token_report","serv":"clbridge","val_t":"string","val":"leaked-token","uid":"x1"})");
  PublishRaw("pt:j1/mt:cmd/rt:discovery", R"({"type":"cmd.discovery.request","serv":"system","val_t":"null","uid":"x2"})");
  PublishRaw("pt:j1/mt:evt/rt:app/rn:other/ad:1", R"({"type":"evt.x","serv":"other","val_t":"null","uid":"x3"})");
  PublishRaw(kMeterTopic, kMeterEvent);
  ASSERT_TRUE(partner_->WaitForEnvelopes(1, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // one more timed flush
  const auto stats = partner_->Stats();
  EXPECT_EQ(stats.envelopes, 1u);
  EXPECT_EQ(stats.rejected, 0u);
  for (const auto& r : partner_->Requests()) {
    EXPECT_EQ(r.body.find(kBridgeToken), std::string::npos);
    EXPECT_EQ(r.body.find("leaked-token"), std::string::npos);
    EXPECT_EQ(r.body.find("clbridge"), std::string::npos);
  }
  EXPECT_EQ(EventBatches(*partner_).front().first_uid, "u-1");
}

TEST_F(ExportTest, FailedUploadsAreLoggedAndLaterBatchesStillGo) {
  Launch();
  ASSERT_TRUE(partner_->WaitForRequests(1, std::chrono::seconds(10)));  // the site upload
  struct Case {
    int status;
    std::string error;  // empty for success
  };
  const std::vector<Case> cases = {
      {300, ""},
      {204, ""},
      // Refusals the partner would repeat: logged and dropped. (Failures worth another
      // attempt, 5xx among them, are the outage tests' subject.)
      {301, "HTTP publish error. Err:error response from service . code =  301 Moved Permanently"},
      {404, "HTTP publish error. Err:error response from service . code =  404 Not Found"},
  };
  int uid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    partner_->SetStatus(c.status);
    const int errors_before = CountInLog("HTTP publish error. Err:");
    const std::string id = "s-" + std::to_string(++uid);
    PublishRaw(kMeterTopic, R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"int","val":1,"uid":")" + id +
                                R"("})");
    ASSERT_TRUE(testsupport::WaitUntil([&] {
      for (const auto& r : partner_->Requests()) {
        if (r.first_uid == id) return true;
      }
      return false;
    }));
    if (c.error.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(CountInLog("HTTP publish error. Err:"), errors_before);
    } else {
      EXPECT_TRUE(WaitForLog(c.error, 1));
    }
  }

  // An upload slower than the (shortened) request time-out fails and is tried again; the
  // next one goes through.
  partner_->SetStatus(200);
  partner_->SetDelay(std::chrono::milliseconds(3000));
  const int errors_before = CountInLog("HTTP publish error. Err:");
  PublishRaw(kMeterTopic, R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"int","val":1,"uid":"slow"})");
  // Its line may be held back (another failed upload was logged within the minute); the
  // counters say why it failed.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return Member(ReplyValue(Command("cmd.app.get_stats")), "last_error").find("timed out") != std::string::npos;
  })) << Log();
  EXPECT_LE(CountInLog("HTTP publish error. Err:"), errors_before + 1);
  partner_->SetDelay(std::chrono::milliseconds(0));
  PublishRaw(kMeterTopic, R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"int","val":1,"uid":"after"})");
  // It may share an upload with "slow", which waited in the spool beside it.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    for (const auto& r : partner_->Requests()) {
      if (r.body.find(R"("uid":"after")") != std::string::npos && r.status == 200) return true;
    }
    return false;
  }));
}

}  // namespace
}  // namespace lumetra::e2e
