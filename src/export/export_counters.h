// ExportCounters: what the partner export has done since the service started, for the
// hub owner: events in and delivered, batches delivered, failed, retried, spooled, dropped
// and refused, uploads refused for their token, the spool's size, the last upload's
// outcome, since when uploads fail, and the received messages dropped as undecodable.
// ExportStats is a copy of them at one moment (with the backlog's own figures filled in
// by the batch sender), written as one JSON object for the "evt.app.stats_report" reply
// and the health log line.
//
// One ExportCounters is owned by the partner export and shared with its batch sender; every
// member may be called from any thread. The event counts are atomics (they change for
// every device event); the rest is guarded by `mu_`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "vesklib/json/record.h"
#include "vesklib/json/writer.h"
#include "vesklib/utils/mutex.h"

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
  uint64_t SpoolDropped = 0;     // "spool_dropped": oldest spool files (uploads) dropped from a full spool
  uint64_t BatchesRejected = 0;  // "batches_rejected": refused by the partner (not retried)
  uint64_t AuthFailed = 0;       // "auth_failed": uploads answered 401 or 403 (the batch is kept)
  int64_t LastPostStatus = 0;    // "last_post_status": HTTP status of the last upload, 0 when none answered
  std::string LastPostTime;      // "last_post_time": UTC, RFC 3339; empty before the first upload
  std::string LastError;         // "last_error": text of the last failure; empty when none
  uint64_t EventsDelivered = 0;   // "events_delivered": envelopes in batches the partner took
  uint64_t BatchesDelivered = 0;  // "batches_delivered": batches with an envelope the partner took
  std::string LastSuccessTime;    // "last_success_time": UTC, RFC 3339; empty before the first
  std::string FailingSince;       // "failing_since": first failed attempt of the current run; empty while uploads succeed
  uint64_t OldestWaitingAgeS = 0;  // "oldest_waiting_age_s": age of the oldest batch not delivered; 0 when none
  double SpoolHoursLeft = -1;      // "spool_hours_left": hours the spool still holds at the recent rate; -1 unknown
  uint64_t MalformedDropped = 0;   // "malformed_dropped": received messages dropped as undecodable
};
constexpr auto JsonFields(std::type_identity<ExportStats>) {
  namespace json = vesk::json;
  using S = ExportStats;
  return json::Record<S>(
      "ExportStats", json::Field("events_received", &S::EventsReceived),
      json::Field("events_enqueued", &S::EventsEnqueued), json::Field("batches_posted_ok", &S::BatchesPostedOk),
      json::Field("batches_failed", &S::BatchesFailed), json::Field("retries", &S::Retries),
      json::Field("batches_spooled", &S::BatchesSpooled), json::Field("spool_files", &S::SpoolFiles),
      json::Field("spool_bytes", &S::SpoolBytes), json::Field("spool_dropped", &S::SpoolDropped),
      json::Field("batches_rejected", &S::BatchesRejected), json::Field("auth_failed", &S::AuthFailed),
      json::Field("last_post_status", &S::LastPostStatus), json::Field("last_post_time", &S::LastPostTime),
      json::Field("last_error", &S::LastError), json::Field("events_delivered", &S::EventsDelivered),
      json::Field("batches_delivered", &S::BatchesDelivered), json::Field("last_success_time", &S::LastSuccessTime),
      json::Field("failing_since", &S::FailingSince), json::Field("oldest_waiting_age_s", &S::OldestWaitingAgeS),
      json::Field("spool_hours_left", &S::SpoolHoursLeft), json::Field("malformed_dropped", &S::MalformedDropped));
}

// The stats as one compact JSON object.
std::string StatsJson(const ExportStats& stats);

class ExportCounters {
 public:
  void EventReceived() { events_received_.fetch_add(1, std::memory_order_relaxed); }
  void EventEnqueued() { events_enqueued_.fetch_add(1, std::memory_order_relaxed); }

  // Where the count of received messages dropped as undecodable comes from; set once,
  // before the export's tasks start. Unset: 0.
  void SetMalformedSource(std::function<uint64_t()> source) { malformed_ = std::move(source); }

  // One upload attempt answered with `status` (0 when none came) or failed with `error`.
  // `retry` marks an attempt of a batch that had failed before; `envelopes` is what the
  // delivered batch held.
  void PostDelivered(long status, bool retry, uint64_t envelopes = 0);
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
  void LastPostLocked(long status) REQUIRES(mu_);
  // One failed upload: counted as failed, and also under `kind` when set (a refusal, an
  // authentication failure).
  void FailedPost(long status, const std::string& error, bool retry, uint64_t ExportStats::*kind);

  std::function<uint64_t()> malformed_;  // set before the tasks start, then only read
  std::atomic<uint64_t> events_received_{0};
  std::atomic<uint64_t> events_enqueued_{0};
  // Guards stats_; a leaf lock (nothing is taken while it is held).
  mutable vesk::Mutex mu_;
  ExportStats stats_ GUARDED_BY(mu_);  // but for the two event counts, which are the atomics above
};

// The current time as "2026-12-16T18:30:00Z".
std::string UtcNowText();

}  // namespace lumetra::exporter
