#include "src/export/batch_sender.h"

#include <utility>

#include "src/export/batch_merge.h"
#include "src/http/partner_post.h"
#include "vesklib/log/logger.h"
#include "vesklib/log/progress_beats.h"
#include "vesklib/log/repeated_lines.h"
#include "vesklib/utils/thread_name.h"

namespace lumetra::exporter {

namespace log = vesk::log;

// How long one turn of the upload task may take (an upload is bounded by the HTTP time-out,
// 20 s by default) before the watchdog counts the task stuck.
constexpr std::chrono::milliseconds kUploadBeatBound{std::chrono::seconds(90)};

BatchSender::BatchSender(SpoolDir spool, SenderSettings settings, ExportCounters& counters, PostBatchFn post,
                         std::function<std::string()> partner_id, std::function<void()> after_success,
                         std::function<void()> auth_failed, vesk::TimeSource& time)
    : settings_(settings),
      counters_(counters),
      post_(std::move(post)),
      partner_id_(std::move(partner_id)),
      after_success_(std::move(after_success)),
      auth_failed_(std::move(auth_failed)),
      time_(time),
      backlog_(std::move(spool), settings.limits, settings.memory_batches, counters, time),
      policy_(settings.retry) {}

BatchSender::BatchSender(std::string spool_dir, SenderSettings settings, ExportCounters& counters, PostBatchFn post,
                         std::function<std::string()> partner_id, std::function<void()> after_success,
                         std::function<void()> auth_failed, vesk::TimeSource& time)
    : BatchSender(SpoolDir(std::move(spool_dir)), settings, counters, std::move(post), std::move(partner_id),
                  std::move(after_success), std::move(auth_failed), time) {}

BatchSender::~BatchSender() { Stop(); }

void BatchSender::Open() {
  if (vesk::Status st = backlog_.Load(); !st.ok()) {
    // Without a spool the export still runs; failed batches then wait in memory.
    log::Error("<export> Can't open the spool . Err:", st.message());
    counters_.Error(st.message());
  }
}

void BatchSender::Attach(std::shared_ptr<vesk::transport::BatchQueue> sink) {
  std::shared_ptr<vesk::transport::BatchQueue> previous;
  {
    vesk::MutexLock lock(mu_);
    if (stopping_) return;
    previous = std::exchange(sink_, std::move(sink));
    if (!started_) {
      started_ = true;
      intake_ = std::thread([this] {
        vesk::NameThisThread("export-intake");
        intakeTask();
      });
      uploader_ = std::thread([this] {
        vesk::NameThisThread("export-upload");
        uploadTask();
      });
    }
  }
  cv_.NotifyAll();
  // The stream already puts its batches on the new queue; the intake task drains the
  // closed one and then moves on.
  if (previous) previous->Close();
}

stop::StopReport BatchSender::Stop(vesk::TimeSource::TimePoint deadline) {
  vesk::MutexLock stop_lock(stop_mu_);
  if (stopped_) {
    // An upload that outlived the first call's deadline has its time-out; wait for it now.
    if (uploader_.joinable()) uploader_.join();
    return *stopped_;
  }
  // What is on disk now was there before the stop; whatever is written from here on
  // (the sink's last batches, the upload in flight, what waited in memory) the stop saved.
  stop::StopReport report;
  report.batches_already_spooled = backlog_.OnDisk();
  const Backlog::Persisted written_before = backlog_.Written();
  std::shared_ptr<vesk::transport::BatchQueue> sink;
  {
    vesk::MutexLock lock(mu_);
    stopping_ = true;
    sink = sink_;
  }
  cv_.NotifyAll();
  // Whatever the stream handed on is taken in first.
  if (sink) sink->Close();
  if (intake_.joinable()) intake_.join();
  backlog_.Close();
  {
    vesk::MutexLock lock(mu_);
    const bool ended = time_.WaitUntil(mu_, cv_, deadline, [&]() REQUIRES(mu_) { return upload_ended_ || !started_; });
    report.upload_unfinished = !ended;
  }
  if (!report.upload_unfinished && uploader_.joinable()) uploader_.join();
  backlog_.PersistAll(true);
  const Backlog::Persisted written_after = backlog_.Written();
  report.batches_saved = written_after.batches - written_before.batches;
  report.bytes_saved = written_after.bytes - written_before.bytes;
  stopped_ = report;
  return report;
}

void BatchSender::intakeTask() {
  std::shared_ptr<vesk::transport::BatchQueue> sink;
  for (;;) {
    {
      vesk::MutexLock lock(mu_);
      cv_.Wait(mu_, [&]() REQUIRES(mu_) { return stopping_ || sink_ != sink; });
      if (sink_ == sink) return;  // stopping, and the current queue is drained
      sink = sink_;
    }
    // Ends when the queue is closed (a newer sink, or a stop) and drained.
    while (auto made = sink->Receive()) {
      const bool failing = failing_.load();
      // The idle ticks' empty batches carry nothing to keep: while the partner is away they
      // would only take the spool's room from batches with events.
      if (failing && made->envelopes == 0) {
        log::Debug("<export> Empty batch not kept while uploads fail");
        continue;
      }
      backlog_.Add(Batch{std::string(kMsgTypeEvents), partner_id_(), std::move(made->body), made->envelopes},
                   !failing);
    }
  }
}

ExportStats BatchSender::Snapshot() const {
  ExportStats stats = counters_.Snapshot();
  backlog_.Fill(stats);
  return stats;
}

void BatchSender::LogHealth() const { log::Info("<export> Export health : ", StatsJson(Snapshot())); }

void BatchSender::uploadTask() {
  uploadLoop();
  vesk::MutexLock lock(mu_);
  upload_ended_ = true;
  cv_.NotifyAll();
}

bool BatchSender::stopping() {
  vesk::MutexLock lock(mu_);
  return stopping_;
}

void BatchSender::uploadLoop() {
  // The watchdog's view of this task: each turn is progress, and before a wait the task
  // says how long it will legitimately be away (a retry pause may be minutes), so only an
  // upload or a spool step that hangs past the bound counts as stuck.
  const auto beat = vesk::ProgressBeats::Process().Register("upload task", kUploadBeatBound);
  const auto allow_until = [&](vesk::TimeSource::TimePoint until) {
    const auto away = std::chrono::duration_cast<std::chrono::milliseconds>(until - time_.Now());
    beat->TickAndAllow(std::max(away, std::chrono::milliseconds(0)));
  };
  auto next_health = time_.Now() + settings_.health_interval;
  for (;;) {
    beat->Tick();
    if (stopping()) return;
    // Spooled batches reach the disk together, at most a flush interval after they came.
    backlog_.SyncIfDue();
    const auto now = time_.Now();
    if (now >= next_health) {
      LogHealth();
      next_health = now + settings_.health_interval;
    }
    const auto wake = std::min(next_health, backlog_.SyncDue());
    if (now < retry_at_) {
      // The pause after a failure; new batches meanwhile go to the spool.
      allow_until(std::min(retry_at_, wake));
      vesk::MutexLock lock(mu_);
      time_.WaitUntil(mu_, cv_, std::min(retry_at_, wake), [&]() REQUIRES(mu_) { return stopping_; });
      continue;
    }
    auto item = backlog_.Take();
    if (!item) {
      allow_until(wake);
      backlog_.WaitForBatch(wake);
      continue;
    }
    if (!item->batch) {
      // The oldest batch's file can't be read just now; it stays first in line.
      backlog_.Return(*item);
      const auto pause = policy_.NextPause();
      retry_at_ = time_.Now() + pause;
      log::Error("<export> Spool file not readable for now, tried again in ", pause.count(), " ms . Err:",
                 item->read_error);
      counters_.Error(item->read_error);
      continue;
    }
    upload(*item);
  }
}

void BatchSender::upload(const Backlog::Item& item) {
  const Batch& batch = *item.batch;
  log::Debug("Sending batch . Size = ", batch.body.size(), " bytes");
  const bool retry = failing_.load();
  auto answer = post_(batch);
  const long status = answer ? answer->status_code : 0;
  const Verdict verdict = Judge(answer ? std::optional<long>(status) : std::nullopt);
  switch (verdict) {
    case Verdict::kDelivered: {
      backlog_.Remove(item);
      // The stream says how many envelopes a batch holds; only one read back from the spool
      // is unpacked to count them. A body that can't be looked into counts none.
      counters_.PostDelivered(status, retry, batch.envelopes ? *batch.envelopes : CountEnvelopes(batch.body).value_or(0));
      policy_.Reset();
      retry_at_ = {};
      if (failing_.exchange(false)) {
        log::Info("<export> The partner takes batches again; ", backlog_.Size(), " waiting");
        LogHealth();
      }
      if (after_success_ && !stopping()) after_success_();
      return;
    }
    case Verdict::kReject: {
      // The partner would refuse it again: dropped, as it always was.
      const std::string error = PartnerAnswerError(*answer).message();
      vesk::log::ErrorLimited("upload refused", "HTTP publish error. Err:", error);
      backlog_.Remove(item);
      counters_.PostRejected(status, error, retry);
      policy_.Reset();
      retry_at_ = {};
      return;
    }
    case Verdict::kAuthFailed:
    case Verdict::kRetry: {
      const bool auth = verdict == Verdict::kAuthFailed;
      const std::string error = answer ? PartnerAnswerError(*answer).message() : answer.error().message();
      vesk::log::ErrorLimited("upload failed", "HTTP publish error. Err:", error);
      if (auth) {
        counters_.PostAuthFailed(status, error, retry);
        // The token may be stale: a fresh one is fetched (when it came from the hub)
        // before the pause, so the next attempt carries it.
        if (auth_failed_ && !stopping()) auth_failed_();
      } else {
        counters_.PostFailed(status, error, retry);
      }
      const auto pause = policy_.NextPause(answer ? std::string_view(answer->retry_after) : std::string_view());
      const bool was_failing = failing_.exchange(true);
      backlog_.Return(item);  // into the spool, still the oldest
      // What waited in memory goes to disk too: it survives a restart, and the memory is
      // free for nothing else but the next few batches.
      backlog_.PersistAll();
      retry_at_ = time_.Now() + pause;
      // One line per attempt at most (the error above); the plan is told once per outage.
      if (!was_failing) {
        log::Warn("<export> Batch kept for another attempt in ", pause.count(), " ms (", policy_.failures(),
                  " failures in a row, ", backlog_.Size(), " batches waiting)");
        LogHealth();
      } else {
        log::Debug("<export> Batch kept for another attempt in ", pause.count(), " ms (", policy_.failures(),
                   " failures in a row, ", backlog_.Size(), " batches waiting)");
      }
      return;
    }
  }
}

}  // namespace lumetra::exporter
