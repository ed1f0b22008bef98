// BatchSender: delivers the buffered stream's event batches to the partner without ever
// holding the stream up, and without losing a batch the partner has not taken.
//
// Two tasks. The intake task takes every batch off the stream's sink queue at once and
// stamps it with the partner id of that moment; the batch waits in memory while the
// partner answers, and goes straight to the spool while uploads fail (or when a few are
// already waiting; empty batches of idle ticks are not kept then). The upload task POSTs
// the oldest batch and acts on the answer as RetryPolicy judges it: a batch the partner
// takes or refuses (a status it would repeat) is removed; one that failed stays in the
// spool and is tried again after a growing pause; after a 401 or 403 the `auth_failed`
// hook runs first (it fetches a fresh token when the token came from the hub). While it
// waits, new batches keep arriving, so the hub keeps taking events and answering commands
// during an outage. A spooled file that can't be read for the moment (EMFILE, EIO) is
// left in place and tried again after the same pause.
//
// While the partner is away, the spooled batches are joined into uploads of up to the
// stream's batch size (SetBatchSize), and their files flushed to the disk together.
//
// It also keeps the export's counters current and logs them in one health line every
// `health_interval`, at the first failure after a success and at the first success
// after a failure.
//
// Owned by the partner export for the life of the process, one for every integration
// flow: Attach() moves it to the stream's new sink queue. Stop() is the orderly end. `mu_` guards the sink and the stop
// flag; the Backlog has its own lock; the retry state belongs to the upload task alone.
//
// Every pause, health interval and stop deadline is read on the TimeSource given at
// construction (the steady clock by default), so a test can run an hour of retries on a
// simulated clock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "src/export/backlog.h"
#include "src/export/export_counters.h"
#include "src/export/retry_policy.h"
#include "src/export/spool.h"
#include "src/http/http_client.h"
#include "src/stop/stop_report.h"
#include "vesklib/transport/streams.h"
#include "vesklib/utils/error.h"
#include "vesklib/utils/mutex.h"
#include "vesklib/utils/time_source.h"

namespace lumetra::exporter {

struct SenderSettings {
  RetrySettings retry;
  SpoolLimits limits;
  // Batches that may wait in memory while the partner answers (the old sink queue's size).
  size_t memory_batches = 20;
  std::chrono::milliseconds health_interval = std::chrono::minutes(5);
};

// One POST of a batch: the partner's answer whatever its status, or why none came.
using PostBatchFn = std::function<vesk::Result<HttpResponse>(const Batch&)>;

class BatchSender {
 public:
  // `spool`: where failed batches wait. `partner_id` gives the partner id a new batch is
  // made for; `after_success` runs on the upload task after every delivered batch, and
  // `auth_failed` after every 401 or 403 answer (it may block, briefly). `time` is the
  // clock of the pauses, the health line and Stop's deadline.
  BatchSender(SpoolDir spool, SenderSettings settings, ExportCounters& counters, PostBatchFn post,
              std::function<std::string()> partner_id, std::function<void()> after_success = {},
              std::function<void()> auth_failed = {}, vesk::TimeSource& time = vesk::RealTime());
  BatchSender(std::string spool_dir, SenderSettings settings, ExportCounters& counters, PostBatchFn post,
              std::function<std::string()> partner_id, std::function<void()> after_success = {},
              std::function<void()> auth_failed = {}, vesk::TimeSource& time = vesk::RealTime());
  // Stop().
  ~BatchSender();
  BatchSender(const BatchSender&) = delete;
  BatchSender& operator=(const BatchSender&) = delete;

  // Takes up what an earlier run left in the spool (counted at once, sent once started).
  void Open();
  // From now on takes batches from `sink`. The previous sink is closed: what it still
  // holds is taken first. The first call starts the two tasks.
  void Attach(std::shared_ptr<vesk::transport::BatchQueue> sink);
  // Ends both tasks: takes in what the sink still holds, lets an upload in progress finish
  // until `deadline`, then writes every batch held in memory to the spool, the one still
  // being uploaded included (it may then reach the partner twice; the partner drops uids
  // it has). Idempotent: a later call returns the first one's figures, and joins an
  // upload task that outlived the deadline.
  stop::StopReport Stop(vesk::TimeSource::TimePoint deadline = vesk::TimeSource::TimePoint::max());

  // Waiting batches are spooled together up to this many envelopes per upload (the
  // stream's batch size); 0, the default, merges none.
  void SetBatchSize(size_t envelopes) { backlog_.SetMergeLimit(envelopes); }

  // The counters with the backlog's figures (oldest waiting batch, hours left).
  ExportStats Snapshot() const;
  // Logs the health line now.
  void LogHealth() const;
  size_t Pending() const { return backlog_.Size(); }

 private:
  void intakeTask();
  void uploadTask();
  void uploadLoop();
  bool stopping();
  void upload(const Backlog::Item& item);

  const SenderSettings settings_;
  ExportCounters& counters_;
  const PostBatchFn post_;
  const std::function<std::string()> partner_id_;
  const std::function<void()> after_success_;
  const std::function<void()> auth_failed_;
  vesk::TimeSource& time_;
  Backlog backlog_;

  // Serialises Stop() calls; taken before mu_.
  vesk::Mutex stop_mu_;
  std::optional<stop::StopReport> stopped_ GUARDED_BY(stop_mu_);

  // Guards the sink and the start and stop flags; taken after stop_mu_, never held
  // together with the backlog's lock.
  vesk::Mutex mu_;
  vesk::CondVar cv_;
  std::shared_ptr<vesk::transport::BatchQueue> sink_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool upload_ended_ GUARDED_BY(mu_) = false;  // the upload task returned
  std::thread intake_;
  std::thread uploader_;

  // Set by the upload task while uploads fail; the intake task then spools at once.
  std::atomic<bool> failing_{false};
  // Upload task only.
  RetryPolicy policy_;
  vesk::TimeSource::TimePoint retry_at_{};
};

}  // namespace lumetra::exporter
