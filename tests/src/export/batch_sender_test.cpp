#include "src/export/batch_sender.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/wait.h"
#include "vesklib/transport/compressor.h"
#include "vesklib/utils/time_source.h"

namespace lumetra::exporter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::WaitUntil;

// The partner as the sender sees it: answers from a script (then 200), every attempt
// recorded, and a gate that can hold answers back like a hanging partner.
class FakePartner {
 public:
  struct Attempt {
    std::string partner_id;
    std::string body;
    std::chrono::steady_clock::time_point at;
  };

  vesk::Result<HttpResponse> Post(const Batch& b) {
    std::unique_lock lock(mu_);
    attempts_.push_back({b.partner_id, b.body, std::chrono::steady_clock::now()});
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    if (script_.empty()) return HttpResponse{200, "200 OK", ""};
    auto answer = script_.front();
    script_.pop_front();
    return answer;
  }

  void Script(std::initializer_list<vesk::Result<HttpResponse>> answers) {
    std::lock_guard lock(mu_);
    script_.insert(script_.end(), answers.begin(), answers.end());
  }
  void SetOpen(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    cv_.notify_all();
  }
  std::vector<Attempt> Attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  // Bodies of the attempts that were answered with a success, in order.
  std::vector<std::string> Bodies() const {
    std::vector<std::string> out;
    for (const auto& a : Attempts()) out.push_back(a.body);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  std::deque<vesk::Result<HttpResponse>> script_;
  std::vector<Attempt> attempts_;
};

HttpResponse Status(long code, std::string retry_after = "") {
  return HttpResponse{code, std::to_string(code), std::move(retry_after)};
}

class BatchSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumetra-sender-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    settings_.retry = RetrySettings{20ms, 80ms, 600s};
  }
  void TearDown() override {
    sender_.reset();
    fs::remove_all(dir_);
  }

  void MakeSender(SpoolIo io = SpoolIo::Posix(), vesk::TimeSource& time = vesk::RealTime()) {
    sender_ = std::make_unique<BatchSender>(
        SpoolDir(dir_ + "/spool", std::move(io)), settings_, counters_,
        [this](const Batch& b) { return partner_.Post(b); },
        [this] {
          std::lock_guard lock(id_mu_);
          return partner_id_;
        },
        [this] { ++successes_; }, std::function<void()>{}, time);
    sender_->Open();
  }

  std::shared_ptr<vesk::transport::BatchQueue> Attach() {
    auto sink = std::make_shared<vesk::transport::BatchQueue>(20);
    sender_->Attach(sink);
    return sink;
  }

  size_t SpoolFiles() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_ + "/spool")) n += e.path().extension() == ".batch";
    return n;
  }

  std::string dir_;
  SenderSettings settings_;
  ExportCounters counters_;
  FakePartner partner_;
  std::mutex id_mu_;
  std::string partner_id_ = "partner-a";
  std::atomic<int> successes_{0};
  // For the tests on a simulated clock; declared before the sender, which uses it to the end.
  vesk::SimulatedTime time_;
  std::unique_ptr<BatchSender> sender_;
};

// What each kind of answer does to the batch it answers: the batch "b" gets the answer
// once (then 200s), and "next" follows it.
TEST_F(BatchSenderTest, EachAnswerClassDecidesTheBatchsFate) {
  enum Fate { kDelivered, kRetried, kDropped, kTokenRefreshed };
  struct Case {
    vesk::Result<HttpResponse> answer;
    Fate fate;
  };
  const Case cases[] = {
      {Status(200), kDelivered},
      {Status(204), kDelivered},
      {Status(300), kDelivered},
      {vesk::Fail("Operation timed out after 20000 milliseconds"), kRetried},
      {Status(408), kRetried},
      {Status(429), kRetried},
      {Status(500), kRetried},
      {Status(503), kRetried},
      {Status(404), kRetried},  // the endpoint is missing, not the batch
      {Status(410), kRetried},
      {Status(401), kTokenRefreshed},
      {Status(403), kTokenRefreshed},
      {Status(301), kDropped},  // a redirect the client did not follow
      {Status(400), kDropped},
      {Status(413), kDropped},
      {Status(415), kDropped},
      {Status(422), kDropped},
  };
  for (const auto& c : cases) {
    const std::string name = c.answer ? std::to_string(c.answer->status_code) : c.answer.error().message();
    SCOPED_TRACE(name);
    const std::string spool = dir_ + "/spool-" + name.substr(0, 3);
    ExportCounters counters;
    FakePartner partner;
    std::atomic<int> auth_hooks{0};
    partner.Script({c.answer});
    auto sender = std::make_unique<BatchSender>(
        spool, settings_, counters, [&](const Batch& b) { return partner.Post(b); }, [] { return std::string("p"); },
        std::function<void()>{}, [&] { ++auth_hooks; });
    sender->Open();
    auto sink = std::make_shared<vesk::transport::BatchQueue>(20);
    sender->Attach(sink);
    ASSERT_TRUE(sink->Send({"b", 1}));
    ASSERT_TRUE(sink->Send({"next", 1}));
    ASSERT_TRUE(WaitUntil([&] { return counters.Snapshot().BatchesPostedOk + counters.Snapshot().BatchesRejected >= 2; }));
    const auto stats = counters.Snapshot();
    std::vector<std::string> bodies = partner.Bodies();
    switch (c.fate) {
      case kDelivered:
        EXPECT_EQ(bodies, (std::vector<std::string>{"b", "next"}));
        EXPECT_EQ(stats.BatchesFailed, 0u);
        break;
      case kRetried:
        EXPECT_EQ(bodies, (std::vector<std::string>{"b", "b", "next"}));
        EXPECT_EQ(stats.BatchesPostedOk, 2u);
        EXPECT_GE(stats.BatchesSpooled, 1u);  // kept on disk while it waited
        EXPECT_EQ(stats.AuthFailed, 0u);
        break;
      case kTokenRefreshed:
        EXPECT_EQ(bodies, (std::vector<std::string>{"b", "b", "next"}));
        EXPECT_EQ(stats.BatchesPostedOk, 2u);
        EXPECT_EQ(stats.AuthFailed, 1u);
        EXPECT_EQ(stats.BatchesRejected, 0u);
        break;
      case kDropped:
        EXPECT_EQ(bodies, (std::vector<std::string>{"b", "next"}));
        EXPECT_EQ(stats.BatchesRejected, 1u);
        EXPECT_EQ(stats.BatchesPostedOk, 1u);
        break;
    }
    EXPECT_EQ(auth_hooks.load(), c.fate == kTokenRefreshed ? 1 : 0);
    sender.reset();
    EXPECT_TRUE(fs::is_empty(spool));  // nothing left behind, whatever the fate
  }
}

TEST_F(BatchSenderTest, ASpoolFileThatCannotBeReadForNowIsSentLater) {
  settings_.retry = RetrySettings{100ms, 100ms, 600s};
  std::atomic<int> failures_left{0};
  std::atomic<int> reads{0};
  SpoolIo io = SpoolIo::Posix();
  const auto real_read = io.read_file;
  io.read_file = [&, real_read](const std::string& path) -> std::expected<std::string, int> {
    ++reads;
    if (failures_left > 0) {
      --failures_left;
      return std::unexpected(EMFILE);
    }
    return real_read(path);
  };
  MakeSender(io);
  partner_.Script({Status(503)});
  auto sink = Attach();
  ASSERT_TRUE(sink->Send({"kept", 1}));
  ASSERT_TRUE(WaitUntil([&] { return counters_.Snapshot().BatchesFailed == 1; }));
  failures_left = 3;  // the spooled copy can't be opened three times running
  ASSERT_TRUE(WaitUntil([&] { return counters_.Snapshot().BatchesPostedOk == 1; }, 10s));
  EXPECT_EQ(partner_.Bodies(), (std::vector<std::string>{"kept", "kept"}));
  EXPECT_GE(reads.load(), 4);
  EXPECT_EQ(counters_.Snapshot().SpoolDropped, 0u);
}

TEST_F(BatchSenderTest, RetriesTemporaryFailuresInOrderAndDropsRefusals) {
  MakeSender();
  partner_.Script({vesk::Fail("Couldn't connect to server"), Status(503), Status(429), Status(200),  // b1
                   Status(400),                                                                     // b2
                   Status(500), Status(204)});                                                      // b3
  auto sink = Attach();
  for (const char* body : {"b1", "b2", "b3", "b4"}) ASSERT_TRUE(sink->Send({body, 1}));
  ASSERT_TRUE(WaitUntil([&] { return counters_.Snapshot().BatchesPostedOk == 3; }, 10s));
  EXPECT_EQ(partner_.Bodies(), (std::vector<std::string>{"b1", "b1", "b1", "b1", "b2", "b3", "b3", "b4"}));
  const auto stats = counters_.Snapshot();
  EXPECT_EQ(stats.BatchesFailed, 5u);  // three of b1, b2's refusal, one of b3
  EXPECT_EQ(stats.BatchesRejected, 1u);
  EXPECT_EQ(stats.Retries, 4u);  // b1 three times, b3 once
  EXPECT_EQ(stats.LastPostStatus, 200);
  EXPECT_EQ(stats.LastError, "error response from service . code =  500");
  EXPECT_GE(stats.BatchesSpooled, 2u);  // b1 and b3 waited on disk
  EXPECT_TRUE(WaitUntil([&] { return SpoolFiles() == 0; }));
  EXPECT_EQ(successes_.load(), 3);
}

TEST_F(BatchSenderTest, ARetryAfterOfZeroOrInThePastWaitsTheInitialPause) {
  settings_.retry = RetrySettings{300ms, 5s, 600s};
  MakeSender();
  partner_.Script({Status(503, "0"), Status(429, "Sun, 06 Nov 1994 08:49:37 GMT"), Status(200)});
  auto sink = Attach();
  ASSERT_TRUE(sink->Send({"x", 1}));
  ASSERT_TRUE(WaitUntil([&] { return counters_.Snapshot().BatchesPostedOk == 1; }, 10s));
  const auto a = partner_.Attempts();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_GE(a[1].at - a[0].at, 300ms);
  EXPECT_GE(a[2].at - a[1].at, 300ms);
}

TEST_F(BatchSenderTest, PausesGrowAndRetryAfterIsHonoured) {
  settings_.retry = RetrySettings{100ms, 400ms, 600s};
  MakeSender();
  partner_.Script({Status(503), Status(503), Status(503), Status(503, "1"), Status(200)});
  auto sink = Attach();
  ASSERT_TRUE(sink->Send({"x", 1}));
  ASSERT_TRUE(WaitUntil([&] { return counters_.Snapshot().BatchesPostedOk == 1; }, 10s));
  const auto a = partner_.Attempts();
  ASSERT_EQ(a.size(), 5u);
  // Lower bounds only: a loaded machine may wait longer, never shorter.
  EXPECT_GE(a[1].at - a[0].at, 75ms);    // 100 ms less jitter
  EXPECT_GE(a[2].at - a[1].at, 150ms);   // 200 ms
  EXPECT_GE(a[3].at - a[2].at, 300ms);   // 400 ms, the largest
  EXPECT_GE(a[4].at - a[3].at, 1000ms);  // the partner asked for a second
}

TEST_F(BatchSenderTest, TakesBatchesWhileThePartnerHangs) {
  settings_.memory_batches = 3;
  MakeSender();
  partner_.SetOpen(false);
  auto sink = Attach();
  // Far more than the queue holds: none of these sends may wait for the partner.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(sink->SendFor({std::string("b").append(std::to_string(i)), 1}, 5s)) << i;
  ASSERT_TRUE(WaitUntil([&] { return sink->size() == 0 && sender_->Pending() == 100; }));
  EXPECT_GE(SpoolFiles(), 96u);  // all but the few in memory and the one in flight
  partner_.SetOpen(true);
  ASSERT_TRUE(WaitUntil([&] { return counters_.Snapshot().BatchesPostedOk == 100; }, 20s));
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) expected.push_back(std::string("b").append(std::to_string(i)));
  EXPECT_EQ(partner_.Bodies(), expected);
  EXPECT_EQ(SpoolFiles(), 0u);
}

TEST_F(BatchSenderTest, ANewSinkFollowsTheOldOneAndEachBatchKeepsItsPartner) {
  MakeSender();
  partner_.SetOpen(false);
  auto first = Attach();
  ASSERT_TRUE(first->Send({"old-1", 1}));
  ASSERT_TRUE(WaitUntil([&] { return partner_.Attempts().size() == 1; }));
  ASSERT_TRUE(first->Send({"old-2", 1}));
  {
    std::lock_guard lock(id_mu_);
    partner_id_ = "partner-b";
  }
  // What the first queue still holds was made before the change.
  auto second = Attach();
  EXPECT_TRUE(first->closed());
  ASSERT_TRUE(second->Send({"new-1", 1}));
  partner_.SetOpen(true);
  ASSERT_TRUE(WaitUntil([&] { return counters_.Snapshot().BatchesPostedOk == 3; }));
  const auto a = partner_.Attempts();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].body, "old-1");
  EXPECT_EQ(a[0].partner_id, "partner-a");
  EXPECT_EQ(a[2].body, "new-1");
  EXPECT_EQ(a[2].partner_id, "partner-b");
}

TEST_F(BatchSenderTest, SpooledBatchesSurviveAStopAndGoFirstAfterwards) {
  settings_.retry = RetrySettings{10min, 10min, 600s};
  MakeSender();  // pauses of ten minutes: nothing is retried before the stop
  partner_.Script({Status(502)});
  auto sink = Attach();
  for (const char* body : {"s1", "s2", "s3"}) ASSERT_TRUE(sink->Send({body, 1}));
  ASSERT_TRUE(WaitUntil([&] { return sender_->Pending() == 3 && counters_.Snapshot().BatchesFailed >= 1; }));
  sender_->Stop();
  EXPECT_EQ(SpoolFiles(), 3u);

  settings_.retry = RetrySettings{20ms, 80ms, 600s};
  ExportCounters fresh;
  sender_ = std::make_unique<BatchSender>(
      dir_ + "/spool", settings_, fresh, [this](const Batch& b) { return partner_.Post(b); },
      [] { return std::string("partner-z"); });
  sender_->Open();
  EXPECT_EQ(fresh.Snapshot().SpoolFiles, 3u);
  auto next = Attach();
  ASSERT_TRUE(next->Send({"s4", 1}));
  ASSERT_TRUE(WaitUntil([&] { return fresh.Snapshot().BatchesPostedOk == 4; }));
  const auto a = partner_.Attempts();
  std::vector<std::string> delivered;
  for (size_t i = a.size() - 4; i < a.size(); ++i) delivered.push_back(a[i].body + "@" + a[i].partner_id);
  EXPECT_EQ(delivered, (std::vector<std::string>{"s1@partner-a", "s2@partner-a", "s3@partner-a", "s4@partner-z"}));
}

TEST_F(BatchSenderTest, EmptyBatchesAreNotKeptWhileUploadsFail) {
  vesk::transport::MsgCompressor gz;
  const std::string empty = *gz.CompressBinMsg("[]");
  const std::string never = *gz.CompressBinMsg("null");
  const std::string full = *gz.CompressBinMsg(R"([{"uid":"u1"}])");

  settings_.retry = RetrySettings{300ms, 300ms, 600s};
  MakeSender();
  partner_.Script({Status(503)});
  auto sink = Attach();
  ASSERT_TRUE(sink->Send({empty, 0}));  // the partner is up as far as anyone knows: sent
  ASSERT_TRUE(WaitUntil([&] { return counters_.Snapshot().BatchesFailed == 1; }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sink->Send({i % 2 ? never : empty, 0}));
  ASSERT_TRUE(sink->Send({full, 1}));
  ASSERT_TRUE(WaitUntil([&] { return counters_.Snapshot().BatchesPostedOk == 2; }));
  // The envelopes the stream said the delivered batches held, and only those.
  EXPECT_EQ(counters_.Snapshot().EventsDelivered, 1u);
  std::this_thread::sleep_for(200ms);
  const auto a = partner_.Attempts();
  ASSERT_EQ(a.size(), 3u);  // the failed empty one twice, then the full one
  EXPECT_EQ(a[1].body, empty);
  EXPECT_EQ(a[2].body, full);
}

// The pause the sender announced in its n-th "Batch kept for another attempt in N ms"
// line (counted from 1), once that line is there: it is logged after the retry time is set.
std::chrono::milliseconds AnnouncedPause(const vesk::log::CaptureSink& sink, int n) {
  constexpr std::string_view kKept = "Batch kept for another attempt in ";
  EXPECT_TRUE(WaitUntil([&] { return sink.Count(kKept) >= n; })) << sink.All();
  int seen = 0;
  for (const std::string& line : sink.Lines()) {
    const size_t at = line.find(kKept);
    if (at == std::string::npos || ++seen < n) continue;
    return std::chrono::milliseconds(std::stoll(line.substr(at + kKept.size())));
  }
  return {};
}

// On a simulated clock the real pauses of an outage (seconds to an hour) are checked to
// the millisecond: no attempt a millisecond early, the next one as soon as the pause ends.
TEST_F(BatchSenderTest, PausesAndRetryAfterAreKeptOnTheInjectedClock) {
  vesk::log::ScopedCapture capture(vesk::log::Level::kDebug);
  vesk::SimulatedTime& time = time_;
  settings_.retry = RetrySettings{1s, 60s, 2h};
  MakeSender(SpoolIo::Posix(), time);
  partner_.Script({Status(503), Status(503), Status(429, "3600"), Status(200)});
  auto sink = Attach();
  ASSERT_TRUE(sink->Send({"x", 1}));

  struct Step {
    std::chrono::milliseconds lowest, highest;  // the pause the policy may choose
  };
  const Step steps[] = {{750ms, 1250ms}, {1500ms, 2500ms}, {3600s, 3600s}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const auto pause = AnnouncedPause(capture.sink(), static_cast<int>(i + 1));
    EXPECT_GE(pause, steps[i].lowest);
    EXPECT_LE(pause, steps[i].highest);
    time.Advance(pause - 1ms);
    // Gives a wrongly early attempt the time to show; the outcome is the same if it is slow.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(partner_.Attempts().size(), i + 1);
    time.Advance(1ms);
    ASSERT_TRUE(WaitUntil([&] { return partner_.Attempts().size() == i + 2; }));
  }
  ASSERT_TRUE(WaitUntil([&] { return counters_.Snapshot().BatchesPostedOk == 1; }));
  EXPECT_EQ(counters_.Snapshot().Retries, 3u);
}

TEST_F(BatchSenderTest, TheHealthLineFollowsItsIntervalOnTheInjectedClock) {
  vesk::log::ScopedCapture capture(vesk::log::Level::kInfo);
  vesk::SimulatedTime& time = time_;
  settings_.health_interval = 5min;
  MakeSender(SpoolIo::Posix(), time);
  auto sink = Attach();
  ASSERT_TRUE(sink->Send({"x", 1}));
  ASSERT_TRUE(WaitUntil([&] { return counters_.Snapshot().BatchesPostedOk == 1; }));
  time.Advance(5min - 1s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(capture.sink().Count("<export> Export health : "), 0);
  for (int n = 1; n <= 3; ++n) {
    time.Advance(n == 1 ? 1s : 5min);
    ASSERT_TRUE(WaitUntil([&] { return capture.sink().Count("<export> Export health : ") == n; })) << n;
  }
}

// A partner that never answers holds the stop only until its deadline on the sender's
// clock; the batch in flight is then kept in the spool.
TEST_F(BatchSenderTest, StopWaitsForAHangingUploadUntilItsDeadlineOnTheInjectedClock) {
  vesk::SimulatedTime& time = time_;
  MakeSender(SpoolIo::Posix(), time);
  partner_.SetOpen(false);
  auto sink = Attach();
  ASSERT_TRUE(sink->Send({"held", 1}));
  ASSERT_TRUE(WaitUntil([&] { return partner_.Attempts().size() == 1; }));
  std::atomic<bool> stopped{false};
  stop::StopReport report;
  const auto deadline = time.Now() + 30s;
  std::thread stopper([&] {
    report = sender_->Stop(deadline);
    stopped = true;
  });
  time.Advance(29s);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped.load());
  time.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return stopped.load(); }));
  stopper.join();
  EXPECT_TRUE(report.upload_unfinished);
  EXPECT_EQ(report.batches_saved, 1u);
  EXPECT_EQ(SpoolFiles(), 1u);
  partner_.SetOpen(true);  // lets the upload task end
}

}  // namespace
}  // namespace lumetra::exporter
