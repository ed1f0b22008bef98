// PartnerExport: the service's export of the home's data to the partner, in one place. It
// owns the buffered stream that batches device events, the batch sender with its spool,
// the HTTP client, the bearer token (and whether it came from the hub or from the
// configuration's development token), the export's counters and the retry of a failed
// site-structure upload.
//
// Device events reach it on a road of their own: the transport offers them to the export's
// queue (given to Start()), and the export's intake thread (EventIntake) puts them into
// the stream and ticks its interval; no command, site request or site upload is on that
// road. The router hands it the start of an integration flow (StartFlow()) and the site
// uploads of commands (SendSiteUpdate()), which post through an HTTP client of their own,
// so a partner that holds a site upload until the time-out never holds up a batch. What
// the export needs from the rest of the service comes in as ExportHooks: the partner settings of the
// moment, the site from the hub core, a fresh token from the hub. Nothing here calls the
// router.
//
// A failed site upload is tried once more after the next delivered batch; the upload task
// only marks it due, and the router runs it (RunDueSiteRetry), so the upload task never
// waits for the hub core or for a site upload.
//
// After a 401 or 403 of the partner a token from the hub may be stale: a fresh one is
// fetched through the hook, at most once per `token_refresh_interval`, and installed; a
// development token is kept (the batch is simply tried again after the usual pause).
//
// Created by the router and owned by it for the life of the process. Every member may be
// called from any thread. Locks: `token_mu_` guards the token and its source;
// `refresh_mu_` serialises token fetches (taken with try_lock, never while holding
// another lock of this class); `stream_mu_` guards the stream and intake pointers (the
// stream has its own lock, taken after it; never held while the intake is stopped);
// `stop_mu_` serialises Shutdown().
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
#include "src/export/event_intake.h"
#include "src/export/export_counters.h"
#include "src/http/http_client.h"
#include "vesklib/message.h"
#include "vesklib/message_ch.h"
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
  // units, compressed), starts the intake thread on `events` (each message handed to
  // `take`, which calls Enqueue; no queue: only Enqueue() feeds the stream) and takes up
  // what an earlier run left in the spool.
  void Start(int batch_size, int64_t batch_interval, vesk::MessageCh events = nullptr,
             EventIntake::Take take = {});

  // Counts a data message that reached the router, forwarded or not.
  void CountReceived() { counters_.EventReceived(); }
  // Puts a device event into the open batch. Dropped after Shutdown().
  void Enqueue(std::string_view topic, std::shared_ptr<const vesk::VeskMessage> message);

  // Points the stream at a new sink queue taken by the batch sender, then uploads the
  // site once ("Site-sync error :" when that fails).
  void StartFlow();

  // Fetches the site, adds the meter id and uploads it. A failed upload is tried once
  // more after the next delivered batch (see RunDueSiteRetry).
  vesk::Status SendSiteUpdate();

  // Runs the retry of a failed site upload when a delivered batch made it due; the
  // router calls it between commands. True when it ran.
  bool RunDueSiteRetry();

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
  // On the upload task after a delivered batch: a failed site upload becomes due.
  void markSiteRetryDue();
  // The intake thread's tick: the timed flush.
  void tickStream();
  // A failed site upload is tried once more after the next delivered batch; the upload task
// only marks it due, and the router runs it (RunDueSiteRetry), so the upload task never
// waits for the hub core or for a site upload.
//
// After a 401 or 403: a fresh token from the hub, unless the token is a development
  // one, another fetch is running or the last one was too recent.
  void refreshHubToken();

  const ExportOptions options_;
  const ExportHooks hooks_;
  vesk::TimeSource& time_;
  ExportCounters counters_;
  // The batches' client; the site uploads and single POSTs have their own, so neither
  // waits for a slow answer to the other.
  HttpClient http_;
  HttpClient site_http_;

  // Guards the token and its source; a leaf lock, taken after refresh_mu_.
  mutable vesk::Mutex token_mu_;
  std::string token_ GUARDED_BY(token_mu_);
  TokenSource source_ GUARDED_BY(token_mu_) = TokenSource::kHub;

  // One token fetch at a time; taken with TryLock before token_mu_.
  vesk::Mutex refresh_mu_;
  vesk::TimeSource::TimePoint next_refresh_ GUARDED_BY(refresh_mu_) = {};

  // A site upload failed; the next delivered batch makes its retry due.
  std::atomic<bool> site_retry_pending_{false};
  std::atomic<bool> site_retry_due_{false};

  // Guards the stream pointer; taken after stop_mu_, before the stream's and the sender's locks.
  vesk::Mutex stream_mu_;
  std::unique_ptr<vesk::transport::BufferedStream> stream_ GUARDED_BY(stream_mu_);
  bool flow_started_ GUARDED_BY(stream_mu_) = false;
  std::unique_ptr<EventIntake> intake_ GUARDED_BY(stream_mu_);

  // Declared after everything its tasks use, so it is destroyed first.
  BatchSender sender_;

  // Serialises Shutdown(); the first lock of this class in the order.
  vesk::Mutex stop_mu_;
  std::optional<stop::StopReport> stop_report_ GUARDED_BY(stop_mu_);
};

}  // namespace lumetra::exporter
