// PartnerExport: the service's export of the home's data to the partner, in one place. It
// owns the buffered stream that batches device events, the batch sender with its spool,
// the HTTP client, the bearer token (and whether it came from the hub or from the
// configuration's development token), the export's counters and the retry of a failed
// site-structure upload.
//
// The router forwards to it: device events to Enqueue(), the start of an integration flow
// to StartFlow(), the site uploads of commands to SendSiteUpdate(). What the export needs
// from the rest of the service comes in as ExportHooks: the partner settings of the
// moment, the site from the hub core, a fresh token from the hub. Nothing here calls the
// router.
//
// After a 401 or 403 of the partner a token from the hub may be stale: a fresh one is
// fetched through the hook, at most once per `token_refresh_interval`, and installed; a
// development token is kept (the batch is simply tried again after the usual pause).
//
// Created by the router and owned by it for the life of the process. Every member may be
// called from any thread. Locks: `token_mu_` guards the token and its source;
// `refresh_mu_` serialises token fetches (taken with try_lock, never while holding
// another lock of this class); `stream_mu_` guards the stream pointer (the stream has its
// own lock, taken after it); `stop_mu_` serialises Shutdown().
//
// The token-refresh interval, the batch sender's pauses and the stop's deadline are read on
// the TimeSource given at construction (the steady clock by default).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/export/batch_sender.h"
#include "src/export/export_counters.h"
#include "src/http/http_client.h"
#include "vesklib/message.h"
#include "vesklib/transport/streams.h"
#include "vesklib/utils/error.h"
#include "vesklib/utils/mutex.h"
#include "vesklib/utils/time_source.h"
#include "vesklib/vesktype/primevesk/site.h"

namespace lumetra::exporter {

// The capacity of each sink queue between the stream and the batch sender.
inline constexpr std::size_t kSinkQueueCapacity = 20;

// Where the bearer token came from.
enum class TokenSource {
  kHub,          // the hub's cloud bridge: it may be refreshed
  kDevelopment,  // the configuration's development token: used as it is
};

// The partner settings as they are at the moment of an upload.
struct PartnerTarget {
  std::string data_ex_url;
  std::string partner_id;
  std::string meter_id;
};

struct ExportHooks {
  // The current partner settings (from the configuration record).
  std::function<PartnerTarget()> target;
  // The whole site from the hub core, bypassing any cache.
  std::function<vesk::Result<vesk::primevesk::Site>()> load_site;
  // A fresh token from the hub; bounded in time. Unset: tokens are never refreshed.
  std::function<vesk::Result<std::string>()> fetch_hub_token;
  // Received messages dropped so far because their payload could not be decoded. Unset: 0.
  std::function<uint64_t()> malformed_dropped;
};

struct ExportOptions {
  // Where batches the partner has not taken wait.
  std::string spool_dir;
  // Overall time-out of one HTTP request to the partner.
  std::chrono::milliseconds http_timeout = std::chrono::seconds(20);
  // Retry pauses, spool limits and health-line interval of the batch sender.
  SenderSettings sender;
  // Shortest time between two token fetches from the hub.
  std::chrono::milliseconds token_refresh_interval = std::chrono::seconds(1);
  // Unit of the stream's batch interval; tests shorten it.
  std::chrono::nanoseconds stream_interval_unit = vesk::transport::BufferedStream::kIntervalUnit;
};

class PartnerExport {
 public:
  PartnerExport(ExportOptions options, ExportHooks hooks, vesk::TimeSource& time = vesk::RealTime());
  // Shutdown() with no deadline.
  ~PartnerExport();
  PartnerExport(const PartnerExport&) = delete;
  PartnerExport& operator=(const PartnerExport&) = delete;

  // Creates the buffered stream (`batch_size` messages, a flush every `batch_interval`
  // units, compressed) and takes up what an earlier run left in the spool.
  void Start(int batch_size, int64_t batch_interval);

  // Counts a data message that reached the router, forwarded or not.
  void CountReceived() { counters_.EventReceived(); }
  // Puts a device event into the open batch. Dropped after Shutdown().
  void Enqueue(std::string_view topic, std::shared_ptr<const vesk::VeskMessage> message);

  // Points the stream at a new sink queue taken by the batch sender, then uploads the
  // site once ("Site-sync error :" when that fails).
  void StartFlow();

  // Fetches the site, adds the meter id and uploads it. A failed upload is tried once
  // more after the next delivered batch.
  vesk::Status SendSiteUpdate();

  // One POST of `body` to the partner, with msg_type `kind`.
  vesk::Status PublishToHttpEndpoint(std::string_view kind, std::string_view body);

  void SetHubToken(std::string token, TokenSource source);
  TokenSource token_source() const;

  ExportStats Stats() const { return sender_.Snapshot(); }

  // The orderly stop: flushes the open batch into the export, stops the batch sender
  // (an upload in progress may finish until `deadline`) and writes every batch held in
  // memory to the spool, the one being uploaded included when it is not yet delivered.
  // Idempotent: later calls return the first report.
  stop::StopReport Shutdown(vesk::TimeSource::TimePoint deadline);

 private:
  std::string hubToken() const;
  vesk::Result<HttpResponse> postBatch(const Batch& batch);
  vesk::Status sendSiteUpdate(bool is_retry);
  void retryFailedSiteUpload();
  // After a 401 or 403: a fresh token from the hub, unless the token is a development
  // one, another fetch is running or the last one was too recent.
  void refreshHubToken();

  const ExportOptions options_;
  const ExportHooks hooks_;
  vesk::TimeSource& time_;
  ExportCounters counters_;
  HttpClient http_;

  // Guards the token and its source; a leaf lock, taken after refresh_mu_.
  mutable vesk::Mutex token_mu_;
  std::string token_ GUARDED_BY(token_mu_);
  TokenSource source_ GUARDED_BY(token_mu_) = TokenSource::kHub;

  // One token fetch at a time; taken with TryLock before token_mu_.
  vesk::Mutex refresh_mu_;
  vesk::TimeSource::TimePoint next_refresh_ GUARDED_BY(refresh_mu_) = {};

  std::atomic<bool> site_retry_pending_{false};

  // Guards the stream pointer; taken after stop_mu_, before the stream's and the sender's locks.
  vesk::Mutex stream_mu_;
  std::unique_ptr<vesk::transport::BufferedStream> stream_ GUARDED_BY(stream_mu_);
  bool flow_started_ GUARDED_BY(stream_mu_) = false;

  // Declared after everything its tasks use, so it is destroyed first.
  BatchSender sender_;

  // Serialises Shutdown(); the first lock of this class in the order.
  vesk::Mutex stop_mu_;
  std::optional<stop::StopReport> stop_report_ GUARDED_BY(stop_mu_);
};

}  // namespace lumetra::exporter
