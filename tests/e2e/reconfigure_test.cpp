// Reconfiguring the real service many times (factory reset, then a new partner id) leaves
// it with the tasks and consumer queues it had after the first start of its export, while
// the partner still gets a site upload per start and the events under the new id.
#include "tests/e2e/service_fixture.h"
#include "tests/support/wait.h"

namespace lumetra::e2e {
namespace {

using namespace std::chrono_literals;
using Kind = hubsim::AppCommand::Value;

using ReconfigureTest = ServiceFixture;

// The queue names of the last "<router> Registered queues : ..." line.
std::string LastQueues(const std::string& log) {
  const std::string marker = "<router> Registered queues : ";
  const size_t at = log.rfind(marker);
  if (at == std::string::npos) return "<none>";
  const size_t from = at + marker.size();
  const size_t end = log.find_first_of("\r\n", from);
  std::string queues = log.substr(from, end == std::string::npos ? std::string::npos : end - from);
  while (!queues.empty() && queues.back() == ' ') queues.pop_back();
  return queues;
}

TEST_F(ReconfigureTest, ManyCyclesLeaveTheSameTasksAndQueues) {
  Launch();
  ASSERT_TRUE(partner_->WaitForRequests(1, 10s));
  ASSERT_TRUE(WaitForLog("<router> Registered queues : "));
  const std::string queues = LastQueues(Log());
  EXPECT_EQ(queues, "ch1,discovery-responder,events,lumetra");
  // Let the threads of the start settle.
  std::this_thread::sleep_for(500ms);
  const int threads = ServiceThreads();
  ASSERT_GT(threads, 0);

  constexpr int kCycles = 12;
  for (int i = 1; i <= kCycles; ++i) {
    SCOPED_TRACE(i);
    Command("cmd.app.factory_reset");
    const std::string id = "partner-c" + std::to_string(i);
    Command("cmd.config.extended_set", Kind::kObject, R"({"partner_id":")" + id + R"(","meter_id":"m"})");
    ASSERT_TRUE(WaitForLog("<router> Starting integration flow", i + 1));
    ASSERT_TRUE(WaitForLog("<router> Registered queues : ", i + 1));
    EXPECT_EQ(LastQueues(Log()), queues);
  }
  // Transient threads (a reconnection, a request) come and go; the count must come back.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ServiceThreads() == threads; }, 15s))
      << "threads after the first start " << threads << ", after " << kCycles << " cycles " << ServiceThreads();

  // What the partner sees is unchanged: every start uploads the site, events go to the newest id.
  const std::string last = "/partner-c" + std::to_string(kCycles);
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    for (const auto& r : partner_->Requests()) {
      if (r.msg_type == "site-structure" && r.path == last) return true;
    }
    return false;
  }));
  PublishRaw(kMeterTopic, R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"int","val":1,"uid":"after"})");
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    for (const auto& r : partner_->Requests()) {
      if (r.first_uid == "after" && r.path == last) return true;
    }
    return false;
  }));
  EXPECT_EQ(CountInLog("<PV-API> Notify router stopped "), kCycles);
}

TEST_F(ReconfigureTest, EnvelopesWithoutTypeServiceAndUidNeverReachThePartner) {
  Launch();
  ASSERT_TRUE(partner_->WaitForRequests(1, 10s));
  const std::vector<std::string> damaged = {
      R"({"val_t":"int","val":1})",
      R"({"val_t":"str_array","val":["a"],"tags":["\u00e9"],"props":{"k":"v"},"ctime":"2026-01-01T00:00:00Z"})",
      "{\"type\":\"\",\"serv\":\"\",\"uid\":\"\",\"ver\":\"\xff\xfe\"}",
  };
  for (const auto& payload : damaged) PublishRaw(kMeterTopic, payload);
  PublishRaw(kMeterTopic, R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"int","val":1,"uid":"good"})");
  ASSERT_TRUE(partner_->WaitForEnvelopes(1, 10s));
  std::this_thread::sleep_for(1500ms);  // one more timed flush
  EXPECT_EQ(partner_->Stats().envelopes, 1u);
  for (const auto& r : partner_->Requests()) {
    if (r.msg_type == "events" && r.envelopes > 0) {
      EXPECT_EQ(r.first_uid, "good");
    }
  }
  // The first is logged; the others within the minute are counted, their lines held back.
  EXPECT_GE(CountInLog("<router> Corrupted message dropped: no type, service or uid"), 1);
  EXPECT_EQ(Member(ReplyValue(Command("cmd.app.get_stats")), "malformed_dropped"), std::to_string(damaged.size()));
}

}  // namespace
}  // namespace lumetra::e2e
