/*
 * Records upload outcomes and spool figures under one mutex and hands out copies of them. Each
 * batch outcome updates its totals and the last-post fields in a single locked step, so a snapshot
 * can't show half an attempt. Failed, refused and unauthorised posts share one path and differ in
 * the extra counter they raise.
 */
#include "src/export/export_counters.h"

#include <time.h>

namespace lumetra::exporter {

std::string StatsJson(const ExportStats& stats) {
  std::string text;
  vesk::json::Writer w(text);
  vesk::json::WriteJson(w, stats);
  return text;
}

std::string UtcNowText() {
  const time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Call this before copying LastPostTime into another field; both callers that do so rely on it
// being fresh.
void ExportCounters::LastPostLocked(long status) {
  stats_.LastPostStatus = status;
  stats_.LastPostTime = UtcNowText();
}

void ExportCounters::PostDelivered(long status, bool retry, uint64_t envelopes) {
  vesk::MutexLock lock(mu_);
  ++stats_.BatchesPostedOk;
  if (retry) ++stats_.Retries;
  stats_.EventsDelivered += envelopes;
  // An empty batch raises BatchesPostedOk but not this count. LastError is left as it was, so it
  // can outlive a success.
  if (envelopes > 0) ++stats_.BatchesDelivered;
  LastPostLocked(status);
  stats_.LastSuccessTime = stats_.LastPostTime;
  stats_.FailingSince.clear();
}

// Only the first failure of a run sets FailingSince: failures at 10:00 and 10:05 leave 10:00 until
// a delivery clears it.
void ExportCounters::FailedPost(long status, const std::string& error, bool retry, uint64_t ExportStats::*kind) {
  vesk::MutexLock lock(mu_);
  ++stats_.BatchesFailed;
  if (kind) ++(stats_.*kind);
  if (retry) ++stats_.Retries;
  LastPostLocked(status);
  stats_.LastError = error;
  // A refusal is an answer: the partner is there, only that batch was not wanted.
  if (kind != &ExportStats::BatchesRejected && stats_.FailingSince.empty()) stats_.FailingSince = stats_.LastPostTime;
}

void ExportCounters::PostFailed(long status, const std::string& error, bool retry) {
  FailedPost(status, error, retry, nullptr);
}

void ExportCounters::PostRejected(long status, const std::string& error, bool retry) {
  FailedPost(status, error, retry, &ExportStats::BatchesRejected);
}

void ExportCounters::PostAuthFailed(long status, const std::string& error, bool retry) {
  FailedPost(status, error, retry, &ExportStats::AuthFailed);
}

void ExportCounters::SiteUpload(long status, const std::string& error) {
  vesk::MutexLock lock(mu_);
  LastPostLocked(status);
  // An empty error keeps the previous text.
  if (!error.empty()) stats_.LastError = error;
}

void ExportCounters::SpoolSize(uint64_t files, uint64_t bytes) {
  vesk::MutexLock lock(mu_);
  stats_.SpoolFiles = files;
  stats_.SpoolBytes = bytes;
}

void ExportCounters::Error(const std::string& error) {
  vesk::MutexLock lock(mu_);
  stats_.LastError = error;
}

void ExportCounters::Add(uint64_t ExportStats::*field, uint64_t n) {
  vesk::MutexLock lock(mu_);
  stats_.*field += n;
}

ExportStats ExportCounters::Snapshot() const {
  ExportStats copy;
  {
    vesk::MutexLock lock(mu_);
    copy = stats_;
  }
  // The event counts live outside the mutex, so they may be slightly newer than the copied fields.
  copy.EventsReceived = events_received_.load(std::memory_order_relaxed);
  copy.EventsEnqueued = events_enqueued_.load(std::memory_order_relaxed);
  copy.MalformedDropped = malformed_ ? malformed_() : 0;
  return copy;
}

}  // namespace lumetra::exporter
