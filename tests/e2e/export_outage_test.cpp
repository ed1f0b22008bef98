// The partner export against the real service when the partner fails: down, hanging,
// answering 503 with Retry-After, refusing with 400; the spool's limit, a service killed
// with batches spooled, and a damaged spool file. Nothing the hub accepted may be lost.
#include <filesystem>
#include <thread>

#include "tests/e2e/service_fixture.h"
#include "tests/support/wait.h"
#include "vesklib/json/read.h"

namespace lumetra::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = hubsim::AppCommand::Value;
using testsupport::WaitUntil;

std::string Event(const std::string& uid) {
  return R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"int","val":1,"uid":")" + uid + R"("})";
}

// The uids of every batch the partner took, in the order the batches arrived.
std::vector<std::string> TakenUids(const partner::PartnerEndpoint& partner) {
  std::vector<std::string> uids;
  for (const auto& r : partner.Requests()) {
    if (r.msg_type != "events" || !r.problem.empty() || r.status > 300) continue;
    auto batch = vesk::json::Parse(r.body);
    if (!batch || !batch->is_array()) continue;
    for (const auto& e : batch->as_array()) uids.push_back(Member(e, "uid"));
  }
  return uids;
}

// Every upload (taken or not) whose first envelope has this uid.
std::vector<partner::ReceivedRequest> AttemptsOf(const partner::PartnerEndpoint& partner, const std::string& uid) {
  std::vector<partner::ReceivedRequest> out;
  for (const auto& r : partner.Requests()) {
    if (r.msg_type == "events" && r.first_uid == uid) out.push_back(r);
  }
  return out;
}

class ExportOutageTest : public ServiceFixture {
 protected:
  vesk::json::JsonValue Stats() { return ReplyValue(Command("cmd.app.get_stats")); }
  uint64_t Stat(const vesk::json::JsonValue& stats, const std::string& key) {
    return std::stoull(Member(stats, key));
  }
  uint64_t Stat(const std::string& key) { return Stat(Stats(), key); }

  // Publishes `count` events "<prefix><n>" (n from 1) and returns once the broker has them all.
  void PublishEvents(const std::string& prefix, int count) {
    for (int i = 1; i <= count; ++i) PublishRaw(kMeterTopic, Event(prefix + std::to_string(i)));
  }
};

TEST_F(ExportOutageTest, PartnerDownUnderLoadLosesNothingAndKeepsTheOrder) {
  Launch(QuickRetrySettings(20, 1));
  ASSERT_TRUE(partner_->WaitForRequests(1, 10s));  // the site upload

  constexpr int kRate = 200;
  constexpr int kEvents = kRate * 14;
  std::atomic<bool> published{false};
  std::thread publisher([&] {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / kRate));
      raw_->Publish(kMeterTopic, Event("e-" + std::to_string(i)), 1);
    }
    published = true;
  });

  std::this_thread::sleep_for(2s);
  partner_->Stop();  // connections refused from now on
  std::this_thread::sleep_for(3s);
  // The hub keeps being answered while uploads fail.
  const auto asked = std::chrono::steady_clock::now();
  const auto down = Command("cmd.app.get_stats");
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(down.message.Type, "evt.app.stats_report");
  const auto during = ReplyValue(down);
  EXPECT_GT(Stat(during, "batches_failed"), 0u);
  EXPECT_GT(Stat(during, "spool_files"), 0u);
  EXPECT_NE(Member(during, "last_error"), "");
  // The owner sees since when uploads fail and how old the oldest waiting batch is.
  EXPECT_NE(Member(during, "failing_since"), "");
  EXPECT_GE(Stat(during, "oldest_waiting_age_s"), 1u);
  std::cout << "get_stats answered in " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
            << " ms while the partner was down\n";
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(partner_->Restart());

  publisher.join();
  ASSERT_TRUE(published);
  ASSERT_TRUE(WaitUntil([&] { return partner_->Stats().unique_uids >= kEvents; }, 60s)) << partner_->Summary(kEvents);

  // Every event at least once, and the batches in the order they were made.
  std::vector<std::string> first_seen;
  std::set<std::string> seen;
  for (const auto& uid : TakenUids(*partner_)) {
    if (seen.insert(uid).second) first_seen.push_back(uid);
  }
  ASSERT_EQ(first_seen.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(first_seen[i], "e-" + std::to_string(i)) << i;

  ASSERT_TRUE(WaitUntil([&] { return Stat("spool_files") == 0; }, 20s));
  const auto after = Stats();
  EXPECT_GE(Stat(after, "events_received"), static_cast<uint64_t>(kEvents));
  EXPECT_GE(Stat(after, "batches_spooled"), 1u);
  EXPECT_EQ(Stat(after, "spool_dropped"), 0u);
  EXPECT_EQ(Stat(after, "last_post_status"), 200u);
  EXPECT_GE(Stat(after, "events_delivered"), static_cast<uint64_t>(kEvents));
  EXPECT_GE(Stat(after, "batches_delivered"), 1u);
  EXPECT_LE(Stat(after, "batches_delivered"), Stat(after, "batches_posted_ok"));
  EXPECT_NE(Member(after, "last_success_time"), "");
  EXPECT_EQ(Member(after, "failing_since"), "");
  EXPECT_EQ(Stat(after, "oldest_waiting_age_s"), 0u);
  EXPECT_EQ(Stat(after, "malformed_dropped"), 0u);
  // The health line at the first failure and again at the first success.
  EXPECT_GE(CountInLog("<export> Export health : "), 2);
  EXPECT_TRUE(SpoolFiles().empty());
}

TEST_F(ExportOutageTest, CommandsAreAnsweredWhileThePartnerHangs) {
  Launch(QuickRetrySettings(10, 1));
  ASSERT_TRUE(partner_->WaitForRequests(1, 10s));
  partner_->SetDelay(30s);  // far past the service's (shortened) HTTP time-out

  constexpr int kEvents = 200 * 8;
  std::thread publisher([&] {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(5000LL * i));
      raw_->Publish(kMeterTopic, Event("h-" + std::to_string(i)), 1);
    }
  });
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(1s);
    const auto asked = std::chrono::steady_clock::now();
    const auto reply = Command("cmd.app.get_state");
    EXPECT_EQ(reply.message.Type, "evt.app.manifest_report");
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked));
  }
  publisher.join();
  std::cout << "slowest command answer while the partner hung: " << slowest.count() << " ms\n";
  // Generous for a loaded machine; a held-up pipeline would keep them waiting far longer.
  EXPECT_LT(slowest, 5s);

  partner_->SetDelay(0ms);
  ASSERT_TRUE(WaitUntil([&] { return partner_->Stats().unique_uids >= kEvents; }, 60s)) << partner_->Summary(kEvents);
}

TEST_F(ExportOutageTest, RetryAfterIsHonoured) {
  // Without the partner's Retry-After the next attempt would come after about 50 ms.
  Launch(QuickRetrySettings(1, 0, {"LUMETRA_RETRY_INITIAL_MS=50", "LUMETRA_RETRY_MAX_MS=100"}));
  ASSERT_TRUE(partner_->WaitForRequests(1, 10s));
  partner_->SetStatus(503);
  partner_->SetRetryAfter("2");
  PublishEvents("ra-", 2);  // the second flushes a batch holding the first
  ASSERT_TRUE(WaitUntil([&] { return AttemptsOf(*partner_, "ra-1").size() >= 2; }, 20s));
  partner_->SetStatus(200);
  const auto attempts = AttemptsOf(*partner_, "ra-1");
  EXPECT_GE(attempts[1].received_at - attempts[0].received_at, 1900ms);
  ASSERT_TRUE(WaitUntil([&] { return partner_->Stats().unique_uids >= 1; }, 20s));
  EXPECT_EQ(TakenUids(*partner_), std::vector<std::string>{"ra-1"});
}

TEST_F(ExportOutageTest, ARefusedBatchIsDroppedAndCounted) {
  Launch(QuickRetrySettings(1, 0));
  ASSERT_TRUE(partner_->WaitForRequests(1, 10s));
  partner_->SetStatus(400);
  PublishEvents("rj-", 2);
  ASSERT_TRUE(WaitForLog("HTTP publish error. Err:error response from service . code =  400 Bad Request"));
  partner_->SetStatus(200);
  PublishEvents("ok-", 1);  // flushes the batch of rj-2
  ASSERT_TRUE(WaitUntil([&] { return partner_->Stats().unique_uids >= 1; }, 20s));
  std::this_thread::sleep_for(1500ms);  // room for a retry that must not come
  EXPECT_EQ(AttemptsOf(*partner_, "rj-1").size(), 1u);
  EXPECT_EQ(TakenUids(*partner_), std::vector<std::string>{"rj-2"});
  const auto stats = Stats();
  EXPECT_EQ(Stat(stats, "batches_rejected"), 1u);
  EXPECT_EQ(Stat(stats, "retries"), 0u);
  EXPECT_EQ(Stat(stats, "batches_posted_ok"), 1u);
}

TEST_F(ExportOutageTest, AFullSpoolDropsTheOldestWithinItsLimit) {
  constexpr uint64_t kMaxBytes = 20000;
  Launch(QuickRetrySettings(1, 0, {"LUMETRA_SPOOL_MAX_BATCHES=5", "LUMETRA_SPOOL_MAX_BYTES=" + std::to_string(kMaxBytes)}));
  ASSERT_TRUE(partner_->WaitForRequests(1, 10s));
  partner_->Stop();
  PublishEvents("sl-", 21);  // twenty batches of one event
  ASSERT_TRUE(WaitUntil([&] {
    const auto s = Stats();
    return Stat(s, "spool_files") + Stat(s, "spool_dropped") == 20;
  }, 20s));
  const auto full = Stats();
  EXPECT_EQ(Stat(full, "spool_files"), 5u);
  EXPECT_EQ(Stat(full, "spool_dropped"), 15u);
  const auto files = SpoolFiles();
  EXPECT_EQ(files.size(), 5u);
  uint64_t bytes = 0;
  for (const auto& f : files) bytes += fs::file_size(f);
  EXPECT_EQ(bytes, Stat(full, "spool_bytes"));
  EXPECT_LE(bytes, kMaxBytes);

  ASSERT_TRUE(partner_->Restart());
  ASSERT_TRUE(WaitUntil([&] { return Stat("spool_files") == 0; }, 30s));
  const auto taken = TakenUids(*partner_);
  EXPECT_EQ(taken.size(), 5u);
  // The newest batches stay. The batch the sender is trying to upload when the spool
  // overflows is never dropped, so one older batch (whichever was in flight) may stay beside
  // the newest four; every other older batch is dropped.
  for (int i = 17; i <= 20; ++i) {
    EXPECT_NE(std::find(taken.begin(), taken.end(), "sl-" + std::to_string(i)), taken.end()) << i;
  }
  int older = 0;
  for (int i = 1; i <= 15; ++i) {
    if (std::find(taken.begin(), taken.end(), "sl-" + std::to_string(i)) != taken.end()) ++older;
  }
  EXPECT_LE(older, 1);
}

TEST_F(ExportOutageTest, SpooledBatchesSurviveAKillAndADamagedFileIsSkipped) {
  const auto settings = QuickRetrySettings(1, 0);
  Launch(settings);
  ASSERT_TRUE(partner_->WaitForRequests(1, 10s));
  partner_->Stop();
  PublishEvents("k-", 11);
  ASSERT_TRUE(WaitUntil([&] { return SpoolFiles().size() == 10; }, 20s));
  KillService();

  // One file cut short, as a crash of the disk could leave it.
  const auto files = SpoolFiles();
  fs::resize_file(files[2], fs::file_size(files[2]) / 2);

  ASSERT_TRUE(partner_->Restart());
  Relaunch(settings);
  ASSERT_TRUE(WaitUntil([&] { return partner_->Stats().unique_uids >= 9; }, 30s)) << partner_->Summary(9);
  EXPECT_TRUE(WaitForLog("<export> Spool file skipped . Err:" + files[2].string()));
  std::vector<std::string> expected;
  for (int i = 1; i <= 10; ++i) {
    if (i != 3) expected.push_back("k-" + std::to_string(i));
  }
  EXPECT_EQ(TakenUids(*partner_), expected);
  EXPECT_TRUE(WaitUntil([&] { return SpoolFiles().empty(); }));
}

TEST_F(ExportOutageTest, SmallBatchesShareSpoolFilesAndSurviveAKillInOrder) {
  const auto settings = QuickRetrySettings(10, 1);
  Launch(settings);
  ASSERT_TRUE(partner_->WaitForRequests(1, 10s));
  partner_->Stop();
  // Six timed batches of three events each while the partner is away.
  constexpr int kGroups = 6;
  for (int g = 0; g < kGroups; ++g) {
    const int flushed = CountInLog("Serializing stream buffer.size=3 ");
    for (int i = 1; i <= 3; ++i) PublishRaw(kMeterTopic, Event("m-" + std::to_string(3 * g + i)));
    ASSERT_TRUE(WaitForLog("Serializing stream buffer.size=3 ", flushed + 1));
  }
  ASSERT_TRUE(WaitUntil([&] { return Stat("batches_spooled") >= kGroups; }, 10s));
  // Up to ten envelopes share a file; only the file handed to the partner first stays apart.
  EXPECT_LE(SpoolFiles().size(), 3u);
  KillService();

  ASSERT_TRUE(partner_->Restart());
  Relaunch(settings);
  ASSERT_TRUE(WaitUntil([&] { return partner_->Stats().unique_uids >= 3 * kGroups; }, 30s))
      << partner_->Summary(3 * kGroups);
  std::vector<std::string> expected;
  for (int i = 1; i <= 3 * kGroups; ++i) expected.push_back("m-" + std::to_string(i));
  EXPECT_EQ(TakenUids(*partner_), expected);
  for (const auto& r : partner_->Requests()) {
    auto batch = vesk::json::Parse(r.body);
    if (r.msg_type == "events" && batch && batch->is_array()) {
      EXPECT_LE(batch->as_array().size(), 10u);
    }
  }
}

}  // namespace
}  // namespace lumetra::e2e
