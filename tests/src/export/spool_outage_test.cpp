// Long partner outages on the simulated clock, through the batch sender with the shipped
// settings: the spool must hold a weekend of a home's events within its bytes and hand
// them on in full uploads, and a busy home that outgrows it must lose only the oldest.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "src/export/batch_sender.h"
#include "tests/src/export/event_batches.h"
#include "tests/support/wait.h"
#include "vesklib/utils/time_source.h"

namespace lumetra::exporter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BatchBody;
using testing::Numbers;
using testsupport::WaitUntil;

// The partner: away (every POST fails as a refused connection would) until Return().
class OutagePartner {
 public:
  vesk::Result<HttpResponse> Post(const Batch& b) {
    std::lock_guard lock(mu_);
    if (!up_) return vesk::Fail("Couldn't connect to server");
    uploads_.push_back(Numbers(b.body));
    events_ += uploads_.back().size();
    return HttpResponse{200, "200 OK", ""};
  }
  void Return() {
    std::lock_guard lock(mu_);
    up_ = true;
  }
  uint64_t Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::vector<uint64_t>> Uploads() const {
    std::lock_guard lock(mu_);
    return uploads_;
  }

 private:
  mutable std::mutex mu_;
  bool up_ = false;
  uint64_t events_ = 0;
  std::vector<std::vector<uint64_t>> uploads_;
};

class SpoolOutageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumetra-outage-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    sender_.reset();
    fs::remove_all(dir_);
  }

  // The shipped settings but for `limits`; batches of up to `batch_size` envelopes.
  void Start(SpoolLimits limits, size_t batch_size) {
    SenderSettings settings;
    settings.limits = limits;
    // Flushes are counted, not made: a test disk would take seconds for them.
    SpoolIo io = SpoolIo::Posix();
    io.sync_file = [this](const std::string&) {
      ++flushes_;
      return 0;
    };
    io.sync_dir = [this](const std::string&) {
      ++flushes_;
      return 0;
    };
    sender_ = std::make_unique<BatchSender>(
        SpoolDir(dir_, io), settings, counters_, [this](const Batch& b) { return partner_.Post(b); },
        [] { return std::string("partner-a"); }, std::function<void()>{}, std::function<void()>{}, time_);
    sender_->SetBatchSize(batch_size);
    sender_->Open();
    sink_ = std::make_shared<vesk::transport::BatchQueue>(20);
    sender_->Attach(sink_);
  }

  // `batches` stream flushes of `per_batch` events, one every `interval` of the clock.
  void Stream(uint64_t batches, uint64_t per_batch, std::chrono::seconds interval) {
    vesk::transport::MsgCompressor gz;
    for (uint64_t i = 0; i < batches; ++i) {
      ASSERT_TRUE(sink_->Send({BatchBody(gz, next_, per_batch), per_batch}));
      next_ += per_batch;
      time_.Advance(interval);
    }
    // Everything in the spool before the partner returns.
    spooled_ += batches;
    ASSERT_TRUE(WaitUntil([&] { return counters_.Snapshot().BatchesSpooled >= spooled_; }, 60s));
  }

  // The partner back; the clock runs on until it has taken `events`.
  void ReturnAndDrain(uint64_t events) {
    partner_.Return();
    ASSERT_TRUE(WaitUntil(
        [&] {
          time_.Advance(1s);
          return partner_.Events() >= events && sender_->Pending() == 0 &&
                 counters_.Snapshot().EventsDelivered >= events;
        },
        120s))
        << partner_.Events() << " of " << events;
  }

  std::string dir_;
  vesk::SimulatedTime time_;
  ExportCounters counters_;
  OutagePartner partner_;
  std::unique_ptr<BatchSender> sender_;
  std::shared_ptr<vesk::transport::BatchQueue> sink_;
  uint64_t next_ = 0;
  uint64_t spooled_ = 0;
  std::atomic<uint64_t> flushes_{0};
};

TEST_F(SpoolOutageTest, AWeekendOutageAtAHomesRateIsDeliveredOnceInOrderInFullUploads) {
  // 2 events a second, the shipped batch size 100 and interval 10 s: 20 events a batch.
  constexpr uint64_t kBatches = 72 * 3600 / 10;
  constexpr uint64_t kEvents = kBatches * 20;
  Start(SpoolLimits{}, 100);
  Stream(kBatches, 20, 10s);

  const ExportStats away = sender_->Snapshot();
  EXPECT_EQ(away.SpoolDropped, 0u);
  EXPECT_LE(away.SpoolBytes, SpoolLimits{}.max_bytes);
  EXPECT_NE(away.FailingSince, "");
  EXPECT_EQ(away.EventsDelivered, 0u);
  EXPECT_GE(away.OldestWaitingAgeS, 71u * 3600);
  EXPECT_GT(away.SpoolHoursLeft, 0);
  // Five batches share a file: a fifth of the files. The appends of half a minute share
  // one flush of each file written and one of the directory.
  EXPECT_LE(away.SpoolFiles, kBatches / 5 + 3);
  EXPECT_LE(flushes_.load(), 72u * 120 * 2 + 10);
  std::cout << "72 h at 2 events/s: " << away.SpoolFiles << " files, " << away.SpoolBytes << " bytes, "
            << away.SpoolHoursLeft << " hours left\n";

  ReturnAndDrain(kEvents);
  std::vector<uint64_t> seen;
  const auto uploads = partner_.Uploads();
  for (const auto& upload : uploads) {
    EXPECT_LE(upload.size(), 100u);
    seen.insert(seen.end(), upload.begin(), upload.end());
  }
  ASSERT_EQ(seen.size(), kEvents);
  for (uint64_t n = 0; n < kEvents; ++n) ASSERT_EQ(seen[n], n);
  // Only the file handed over at the first failure leaves before it is full.
  EXPECT_LE(uploads.size(), kEvents / 100 + 2);

  const ExportStats back = sender_->Snapshot();
  EXPECT_EQ(back.EventsDelivered, kEvents);
  EXPECT_EQ(back.BatchesDelivered, uploads.size());
  EXPECT_EQ(back.FailingSince, "");
  EXPECT_NE(back.LastSuccessTime, "");
  EXPECT_EQ(back.OldestWaitingAgeS, 0u);
  EXPECT_EQ(back.SpoolFiles, 0u);
}

TEST_F(SpoolOutageTest, ABusyHomeOutgrowingTheSpoolLosesOnlyTheOldestAndCountsThem) {
  // 50 events a second: the stream's size trigger makes a batch of 100 every 2 s. The
  // byte limit (smaller than shipped, for speed) is reached about two thirds through.
  constexpr uint64_t kMaxBytes = 6ull << 20;
  constexpr uint64_t kBatches = 2400;
  constexpr uint64_t kEvents = kBatches * 100;
  Start(SpoolLimits{kMaxBytes, SpoolLimits{}.max_batches, SpoolLimits{}.sync_interval}, 100);
  Stream(kBatches, 100, 2s);
  const ExportStats full = sender_->Snapshot();
  EXPECT_LE(full.SpoolBytes, kMaxBytes);
  EXPECT_GT(full.SpoolBytes, kMaxBytes * 9 / 10);
  ASSERT_GT(full.SpoolDropped, 0u);

  const uint64_t kept = kEvents - full.SpoolDropped * 100;
  ReturnAndDrain(kept);
  std::vector<uint64_t> seen;
  for (const auto& upload : partner_.Uploads()) seen.insert(seen.end(), upload.begin(), upload.end());
  // Every dropped file held one full batch, and nothing else is missing.
  ASSERT_EQ(seen.size(), kept);
  EXPECT_EQ(seen.back(), kEvents - 1);
  // In order, and the only gap is the oldest batches: the newest all arrive. The batch
  // handed over at the first failure is never dropped, so it may stand before the gap.
  int gaps = 0;
  for (size_t i = 1; i < seen.size(); ++i) {
    ASSERT_LT(seen[i - 1], seen[i]);
    if (seen[i] != seen[i - 1] + 1) ++gaps;
  }
  EXPECT_LE(gaps, 1);
  EXPECT_TRUE(seen.front() == 0 || gaps == 0);
  EXPECT_EQ(sender_->Snapshot().EventsDelivered, kept);
}

}  // namespace
}  // namespace lumetra::exporter
