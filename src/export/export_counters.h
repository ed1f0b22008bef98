// ExportCounters: what the partner export has done since the service started, for the
// hub owner: events in, batches delivered, failed, retried, spooled, dropped and refused,
// uploads refused for their token, the spool's size, and the last upload's outcome. ExportStats is a copy of them at one
// moment, written as one JSON object for the "evt.app.stats_report" reply and the health
// log line.
//
// One ExportCounters is owned by the partner export and shared with its batch sender; every
// member may be called from any thread. The event counts are atomics (they change for
// every device event); the rest is guarded by `mu_`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "vesklib/json/writer.h"

namespace lumetra::exporter {

struct ExportStats {
  uint64_t EventsReceived = 0;   // "events_received": data messages that reached the router
  uint64_t EventsEnqueued = 0;   // "events_enqueued": device events put into a batch
  uint64_t BatchesPostedOk = 0;  // "batches_posted_ok"
  uint64_t BatchesFailed = 0;    // "batches_failed": uploads of a batch that failed (each attempt)
  uint64_t Retries = 0;          // "retries": uploads of a batch that had failed before
  uint64_t BatchesSpooled = 0;   // "batches_spooled": batches written to the spool
  uint64_t SpoolFiles = 0;       // "spool_files"
  uint64_t SpoolBytes = 0;       // "spool_bytes"
  uint64_t SpoolDropped = 0;     // "spool_dropped": oldest batches dropped from a full spool
  uint64_t BatchesRejected = 0;  // "batches_rejected": refused by the partner (not retried)
  uint64_t AuthFailed = 0;       // "auth_failed": uploads answered 401 or 403 (the batch is kept)
  int64_t LastPostStatus = 0;    // "last_post_status": HTTP status of the last upload, 0 when none answered
  std::string LastPostTime;      // "last_post_time": UTC, RFC 3339; empty before the first upload
  std::string LastError;         // "last_error": text of the last failure; empty when none
};

void WriteJson(vesk::json::Writer& w, const ExportStats& stats);
// The stats as one compact JSON object.
std::string StatsJson(const ExportStats& stats);

class ExportCounters {
 public:
  void EventReceived() { events_received_.fetch_add(1, std::memory_order_relaxed); }
  void EventEnqueued() { events_enqueued_.fetch_add(1, std::memory_order_relaxed); }

  // One upload attempt answered with `status` (0 when none came) or failed with `error`.
  // `retry` marks an attempt of a batch that had failed before.
  void PostDelivered(long status, bool retry);
  void PostFailed(long status, const std::string& error, bool retry);
  void PostRejected(long status, const std::string& error, bool retry);
  // An attempt answered 401 or 403: a failed attempt whose batch is kept, counted apart.
  void PostAuthFailed(long status, const std::string& error, bool retry);
  // A site-structure upload: only the last status, time and error change.
  void SiteUpload(long status, const std::string& error);

  void BatchSpooled() { Add(&ExportStats::BatchesSpooled, 1); }
  void SpoolDropped(uint64_t n) { Add(&ExportStats::SpoolDropped, n); }
  void SpoolSize(uint64_t files, uint64_t bytes);
  // A failure that is not an upload's (a spool file that can't be read or written).
  void Error(const std::string& error);

  ExportStats Snapshot() const;

 private:
  void Add(uint64_t ExportStats::*field, uint64_t n);
  void LastPostLocked(long status);
  // One failed upload: counted as failed, and also under `kind` when set (a refusal, an
  // authentication failure).
  void FailedPost(long status, const std::string& error, bool retry, uint64_t ExportStats::*kind);

  std::atomic<uint64_t> events_received_{0};
  std::atomic<uint64_t> events_enqueued_{0};
  // Guards stats_; a leaf lock (nothing is taken while it is held).
  mutable std::mutex mu_;
  ExportStats stats_;  // guarded by mu_, except the two event counts
};

// The current time as "2026-12-16T18:30:00Z".
std::string UtcNowText();

}  // namespace lumetra::exporter
