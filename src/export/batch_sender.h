// BatchSender: delivers the buffered stream's event batches to the partner without ever
// holding the stream up, and without losing a batch the partner has not taken.
//
// Two tasks. The intake task takes every batch off the stream's sink queue at once and
// stamps it with the partner id of that moment; the batch waits in memory while the
// partner answers, and goes straight to the spool while uploads fail (or when a few are
// already waiting; empty batches of idle ticks are not kept then). The upload task POSTs the oldest batch; a batch the partner takes or
// refuses (a status it would repeat) is removed, one that failed stays in the spool and is
// tried again after a growing pause (RetryPolicy). While it waits, new batches keep
// arriving, so the hub keeps taking events and answering commands during an outage.
//
// It also keeps the export's counters current and logs them in one health line every
// `health_interval`, at the first failure after a success and at the first success
// after a failure.
//
// Owned by the router for the life of the process, one for every integration flow:
// Attach() moves it to the stream's new sink queue. `mu_` guards the sink and the stop
// flag; the Backlog has its own lock; the retry state belongs to the upload task alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "src/export/backlog.h"
#include "src/export/export_counters.h"
#include "src/export/retry_policy.h"
#include "src/export/spool.h"
#include "src/http/http_client.h"
#include "vesklib/transport/streams.h"
#include "vesklib/utils/error.h"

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

// Whether a gzipped batch holds no envelope ("[]", or "null" from a stream that never
// held one).
bool IsEmptyBatch(std::string_view gz);

class BatchSender {
 public:
  // `spool_dir`: where failed batches wait. `partner_id` gives the partner id a new batch
  // is made for; `after_success` runs on the upload task after every delivered batch.
  BatchSender(std::string spool_dir, SenderSettings settings, ExportCounters& counters, PostBatchFn post,
              std::function<std::string()> partner_id, std::function<void()> after_success = {});
  // Stop().
  ~BatchSender();
  BatchSender(const BatchSender&) = delete;
  BatchSender& operator=(const BatchSender&) = delete;

  // Takes up what an earlier run left in the spool (counted at once, sent once started).
  void Open();
  // From now on takes batches from `sink`. The previous sink is closed: what it still
  // holds is taken first. The first call starts the two tasks.
  void Attach(std::shared_ptr<vesk::transport::BatchQueue> sink);
  // Ends both tasks, after the upload in progress; batches still in memory are spooled.
  void Stop();

  // Logs the health line now.
  void LogHealth() const;
  size_t Pending() const { return backlog_.Size(); }

 private:
  void intakeTask();
  void uploadTask();
  void upload(const Backlog::Item& item);

  const SenderSettings settings_;
  ExportCounters& counters_;
  const PostBatchFn post_;
  const std::function<std::string()> partner_id_;
  const std::function<void()> after_success_;
  Backlog backlog_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<vesk::transport::BatchQueue> sink_;  // guarded by mu_
  bool started_ = false;                               // guarded by mu_
  bool stopping_ = false;                              // guarded by mu_
  std::thread intake_;
  std::thread uploader_;

  // Set by the upload task while uploads fail; the intake task then spools at once.
  std::atomic<bool> failing_{false};
  // Upload task only.
  RetryPolicy policy_;
  std::chrono::steady_clock::time_point retry_at_{};
};

}  // namespace lumetra::exporter
