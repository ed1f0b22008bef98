#include "src/export/partner_export.h"

#include <algorithm>
#include <utility>

#include "src/export/site_document.h"
#include "src/http/partner_post.h"
#include "vesklib/json/writer.h"
#include "vesklib/log/logger.h"
#include "vesklib/log/repeated_lines.h"
#include "vesklib/transport/compressor.h"
#include "vesklib/utils/strcat.h"

namespace lumetra::exporter {

namespace log = vesk::log;

namespace {

HttpClientOptions HttpOptions(const ExportOptions& options) {
  HttpClientOptions http;
  http.timeout = options.http_timeout;
  return http;
}

bool IsAuthFailure(long status_code) { return status_code == 401 || status_code == 403; }

}  // namespace

PartnerExport::PartnerExport(ExportOptions options, ExportHooks hooks, vesk::TimeSource& time)
    : options_(std::move(options)),
      hooks_(std::move(hooks)),
      time_(time),
      http_(HttpOptions(options_)),
      site_http_(HttpOptions(options_)),
      sender_(
          options_.spool_dir, options_.sender, counters_, [this](const Batch& batch) { return postBatch(batch); },
          [this] { return hooks_.target().partner_id; }, [this] { markSiteRetryDue(); },
          [this] { refreshHubToken(); }, time_) {
  counters_.SetMalformedSource(hooks_.malformed_dropped);
}

PartnerExport::~PartnerExport() { Shutdown(vesk::TimeSource::TimePoint::max()); }

void PartnerExport::Start(int batch_size, int64_t batch_interval, vesk::MessageCh events, EventIntake::Take take) {
  {
    vesk::MutexLock lock(stream_mu_);
    if (intake_) return;
    // The intake thread ticks the stream's interval; the stream runs no task of its own.
    stream_ = std::make_unique<vesk::transport::BufferedStream>(batch_size, batch_interval, true,
                                                                std::chrono::nanoseconds::zero());
    const std::chrono::nanoseconds period =
        batch_interval > 0 ? options_.stream_interval_unit * batch_interval : std::chrono::nanoseconds::zero();
    if (!events) events = vesk::NewMessageCh(0);
    intake_ = std::make_unique<EventIntake>(std::move(events), period, std::move(take), [this] { tickStream(); });
  }
  // Batches that wait for the partner leave in uploads no larger than the stream's own.
  sender_.SetBatchSize(static_cast<size_t>(std::max(batch_size, 1)));
  sender_.Open();
}

void PartnerExport::Enqueue(std::string_view topic, std::shared_ptr<const vesk::VeskMessage> message) {
  vesk::MutexLock lock(stream_mu_);
  if (!stream_) return;
  stream_->EnqueueMessage(topic, std::move(message));
  counters_.EventEnqueued();
}

void PartnerExport::tickStream() {
  vesk::MutexLock lock(stream_mu_);
  if (stream_) stream_->FlushBuffer();
}

void PartnerExport::StartFlow() {
  {
    vesk::MutexLock lock(stream_mu_);
    if (!stream_) return;
    // The batches of the previous flow's queue are still delivered, to the partner id
    // they were made for; the sender then takes the new queue.
    sender_.Attach(stream_->ConfigureChannelSink(kSinkQueueCapacity));
    flow_started_ = true;
  }
  if (vesk::Status st = sendSiteUpdate(false); !st.ok()) log::Error("Site-sync error :", st.message());
}

void PartnerExport::SetHubToken(std::string token, TokenSource source) {
  vesk::MutexLock lock(token_mu_);
  token_ = std::move(token);
  source_ = source;
}

TokenSource PartnerExport::token_source() const {
  vesk::MutexLock lock(token_mu_);
  return source_;
}

std::string PartnerExport::hubToken() const {
  vesk::MutexLock lock(token_mu_);
  return token_;
}

void PartnerExport::refreshHubToken() {
  if (token_source() != TokenSource::kHub || !hooks_.fetch_hub_token) return;
  // One fetch at a time; a caller that finds one running goes on with its own pause.
  if (!refresh_mu_.TryLock()) return;
  vesk::MutexLock lock(refresh_mu_, std::adopt_lock);
  const auto now = time_.Now();
  if (now < next_refresh_) return;
  next_refresh_ = now + options_.token_refresh_interval;
  log::Info("<export> The partner refused the token; a fresh one is asked of the hub");
  auto fresh = hooks_.fetch_hub_token();
  if (!fresh) {
    log::Error("<export> Can't get a fresh hub token . Err:", fresh.error().message());
    return;
  }
  if (fresh->empty()) {
    log::Error("<export> The hub gave an empty token; the old one is kept");
    return;
  }
  vesk::MutexLock token_lock(token_mu_);
  // A development token installed meanwhile stays.
  if (source_ != TokenSource::kHub) return;
  if (*fresh == token_) {
    // Asking again will not help: the partner refuses the very token the hub holds.
    log::WarnLimited("same hub token", "<export> The hub gave the same token again, and the partner refuses it: "
                                       "the partner must accept this hub's token (or, for a test, set dev_hub_token)");
    return;
  }
  token_ = std::move(*fresh);
  log::Info("<export> Hub token renewed");
}

vesk::Result<HttpResponse> PartnerExport::postBatch(const Batch& batch) {
  const std::string url = hooks_.target().data_ex_url;
  return SendToPartner(http_, url, batch.partner_id, hubToken(), batch.msg_type, batch.body);
}

void PartnerExport::markSiteRetryDue() {
  if (site_retry_pending_.exchange(false)) site_retry_due_.store(true);
}

bool PartnerExport::RunDueSiteRetry() {
  if (!site_retry_due_.exchange(false)) return false;
  log::Info("<router> An upload was taken again: the failed site-structure upload is tried once more");
  if (vesk::Status st = sendSiteUpdate(true); !st.ok()) log::Error("Site-sync error :", st.message());
  return true;
}

vesk::Status PartnerExport::SendSiteUpdate() { return sendSiteUpdate(false); }

vesk::Status PartnerExport::sendSiteUpdate(bool is_retry) {
  vesk::Status st = [&]() -> vesk::Status {
    auto site = hooks_.load_site();
    if (!site) {
      log::Error("Failed to request site from tessaro.Err:", site.error().message());
      // The known line above names no side; the hub core failed, not the partner.
      log::Warn("<export> The hub core did not give the site structure; the partner was not asked. It is asked "
                "for again after the next upload the partner takes");
      return site.error();
    }
    log::Debug("Site info successfully loaded . Number of things = ", site->Things.size());

    SiteExtended document{&*site, SiteMeta{hooks_.target().meter_id}};
    std::string body;
    vesk::json::Writer writer(body);
    WriteJson(writer, document);
    if (!writer.ok()) {
      log::Error("Failed to encode site document.Err:", writer.error());
      return vesk::Error(writer.error());
    }
    vesk::transport::MsgCompressor compressor;
    auto compressed = compressor.CompressBinMsg(body);
    if (!compressed) {
      log::Error("Failed to compress site data.Err:", compressed.error().message());
      return compressed.error();
    }
    return PublishToHttpEndpoint(kMsgTypeSiteStructure, *compressed);
  }();
  // Each upload is a fresh snapshot, never spooled; a failed one gets one more chance.
  if (!st.ok() && !is_retry) site_retry_pending_.store(true);
  return st;
}

vesk::Status PartnerExport::PublishToHttpEndpoint(std::string_view kind, std::string_view body) {
  const PartnerTarget target = hooks_.target();
  auto answer = SendToPartner(site_http_, target.data_ex_url, target.partner_id, hubToken(), kind, body);
  vesk::Status st;
  if (!answer) {
    st = answer.error();
  } else if (!IsPartnerSuccess(answer->status_code)) {
    st = PartnerAnswerError(*answer);
  }
  if (kind == kMsgTypeSiteStructure) counters_.SiteUpload(answer ? answer->status_code : 0, st.message());
  // A refused token is refused for every upload: the next one should carry a fresh one.
  if (answer && IsAuthFailure(answer->status_code)) refreshHubToken();
  return st;
}

stop::StopReport PartnerExport::Shutdown(vesk::TimeSource::TimePoint deadline) {
  vesk::MutexLock stop_lock(stop_mu_);
  if (stop_report_) return *stop_report_;
  stop::StopReport report;
  std::unique_ptr<vesk::transport::BufferedStream> stream;
  std::unique_ptr<EventIntake> intake;
  {
    vesk::MutexLock lock(stream_mu_);
    intake = std::move(intake_);
  }
  // The events still in the export's queue go into the stream first (the caller has
  // unregistered the queue); the intake thread takes the stream's lock, so not under it.
  if (intake) intake->Stop();
  {
    vesk::MutexLock lock(stream_mu_);
    stream = std::move(stream_);
    if (stream && flow_started_) {
      // The open batch goes to the sink queue, which the sender takes in before it stops.
      // Without a flow there is no sink, and no partner to send it to.
      report.events_flushed = stream->Size();
      stream->FlushBuffer();
    }
  }
  // Ends the stream's flush task; nothing more is handed on.
  stream.reset();
  report += sender_.Stop(deadline);
  if (report.upload_unfinished) {
    log::Warn("<export> The partner had not answered the last upload by the stop; its batch is kept in the spool");
  }
  stop_report_ = report;
  return report;
}

}  // namespace lumetra::exporter
