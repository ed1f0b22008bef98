#include "vesklib/transport/streams.h"

#include <sys/stat.h>

#include <utility>

#include "vesklib/json/canonical.h"
#include "vesklib/log/logger.h"
#include "vesklib/utils/file_utils.h"
#include "vesklib/utils/local_time.h"
#include "vesklib/utils/strcat.h"
#include "vesklib/utils/thread_name.h"

namespace vesk::transport {

namespace {

// Batch files are data: readable by others, executable by no one.
constexpr mode_t kBatchFileMode = 0644;

// Storage of the batch text kept for the next batch; a rare larger batch gives its
// storage back, so one burst of huge messages does not stay resident.
constexpr std::size_t kKeptBatchCapacity = 256 * 1024;

constexpr std::string_view kEventPart = "pt:j1/mt:evt";
constexpr std::string_view kCommandPart = "pt:j1/mt:cmd";

// Appends `s` without the occurrences of `what` found in one pass from the left (what
// a removal joins together stays).
void AppendWithout(std::string& out, std::string_view s, std::string_view what) {
  std::size_t from = 0;
  for (std::size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, from)) {
    out.append(s, from, at - from);
    from = at + what.size();
  }
  out.append(s, from, std::string_view::npos);
}

}  // namespace

void AppendShortTopic(std::string& out, std::string_view topic) {
  if (topic.find(kEventPart) == std::string_view::npos) {
    AppendWithout(out, topic, kCommandPart);
    return;
  }
  const std::size_t start = out.size();
  AppendWithout(out, topic, kEventPart);
  // The second pass reads what the first one left, which may join a new occurrence.
  if (out.find(kCommandPart, start) == std::string::npos) return;
  const std::string first(out, start);
  out.resize(start);
  AppendWithout(out, first, kCommandPart);
}

std::string ShortenTopic(std::string_view topic) {
  std::string out;
  out.reserve(topic.size());
  AppendShortTopic(out, topic);
  return out;
}

BufferedStream::BufferedStream(int max_size, int64_t interval, bool compress, std::chrono::nanoseconds interval_unit,
                               TimeSource& time)
    : buffer_max_size_(max_size), buffer_interval_(interval), time_(time), compress_before_flush_(compress) {
  if (compress) compressor_ = NewMsgCompressor();
  if (interval < 0) {
    log::Warn("Buffered stream: negative flush interval ", interval, ", timed flushing is off");
  }
  if (interval > 0 && interval_unit > std::chrono::nanoseconds::zero()) {
    // The grid starts now, not when the task's thread gets to run.
    const TimeSource::TimePoint start = time_.Now();
    flush_task_ = std::thread([this, period = interval_unit * interval, start] {
      NameThisThread("batch-flush");
      RunFlushTask(start, period);
    });
  }
}

BufferedStream::~BufferedStream() {
  {
    MutexLock l(task_mu_);
    stopping_ = true;
  }
  task_cv_.NotifyAll();
  {
    MutexLock l(close_mu_);
    if (sink_to_close_) sink_to_close_->Close();
  }
  if (flush_task_.joinable()) flush_task_.join();
}

std::shared_ptr<BatchQueue> BufferedStream::ConfigureChannelSink(std::size_t capacity) {
  auto queue = std::make_shared<BatchQueue>(capacity);
  {
    MutexLock l(mu_);
    sink_channel_ = queue;
    flush_to_sink_channel_ = true;
  }
  MutexLock l(close_mu_);
  sink_to_close_ = queue;
  return queue;
}

void BufferedStream::ConfigureFileSink(std::string dir, std::string prefix) {
  MutexLock l(mu_);
  file_sink_dir_ = std::move(dir);
  file_prefix_ = std::move(prefix);
  flush_to_file_ = true;
}

void BufferedStream::EnqueueMessage(std::string_view topic, std::shared_ptr<const VeskMessage> message) {
  std::size_t size = 0;
  {
    // The size test, the flush and the append happen under one hold of the lock, so no
    // other enqueue can slip in between and make a batch larger than max_size.
    MutexLock l(mu_);
    if (static_cast<int64_t>(buffer_.size()) >= buffer_max_size_) FlushLocked();
    AppendLocked(topic, std::move(message));
    size = buffer_.size();
  }
  log::Debug("Msg queued. Buffer size=", size, " , maxSize = ", buffer_max_size_);
}

void BufferedStream::AppendLocked(std::string_view topic, std::shared_ptr<const VeskMessage> message) {
  // Partners drop an envelope whose uid they already took, so one without a uid would
  // be merged with every other such event: it gets a fresh one here, once, and every
  // retry of its batch carries the same. The shared record stays as it was received.
  if (message->UID.empty()) {
    auto named = std::make_shared<VeskMessage>(*message);
    named->UID = NewUUID();
    message = std::move(named);
  }
  const std::size_t at = topics_.size();
  AppendShortTopic(topics_, topic);
  buffer_.push_back(Buffered{std::move(message), at, topics_.size() - at});
  held_message_ = true;
}

void BufferedStream::EnqueueMessage(std::string_view topic, const VeskMessage& message) {
  EnqueueMessage(topic, std::make_shared<const VeskMessage>(message));
}

void BufferedStream::FlushBuffer() {
  MutexLock l(mu_);
  FlushLocked();
}

std::size_t BufferedStream::Size() const {
  MutexLock l(mu_);
  return buffer_.size();
}

void BufferedStream::FlushLocked() {
  // Failures are logged where they happen; the buffer is emptied either way so one
  // bad batch cannot block every later one.
  (void)SerializeAndHandOnLocked();
  buffer_.clear();
  topics_.clear();
  if (batch_.capacity() > kKeptBatchCapacity) std::string().swap(batch_);
  if (value_text_.capacity() > kKeptBatchCapacity) std::string().swap(value_text_);
}

Status BufferedStream::WriteBatchLocked() {
  batch_.push_back('[');
  for (std::size_t i = 0; i < buffer_.size(); ++i) {
    const VeskMessage& msg = *buffer_[i].message;
    const std::string_view topic(topics_.data() + buffer_[i].topic_at, buffer_[i].topic_size);
    if (i > 0) batch_.push_back(',');
    Status written;
    if (msg.ValueType == "object") {
      // The raw text is never written itself: it goes into the batch with sorted members
      // and no white space. Integer literals keep their digits, so 64-bit counters and
      // nanosecond times reach the partner intact. The shared record stays as it was
      // received.
      value_text_.clear();
      if (!msg.ValueObj.empty() && json::AppendCanonicalJson(value_text_, msg.ValueObj).ok()) {
        written = msg.AppendJsonWithValueText(batch_, topic, value_text_);
      } else {
        // Not readable: the message goes out with the value it holds (null when it
        // was received), and its raw text can no longer spoil the whole batch.
        written = msg.AppendJson(batch_, topic, msg.Value);
      }
    } else {
      written = msg.AppendJson(batch_, topic, msg.Value);
    }
    if (!written.ok()) {
      log::Error("Serialization error : ", written.message());
      return written;
    }
  }
  batch_.push_back(']');
  return {};
}

Status BufferedStream::SerializeAndHandOnLocked() {
  log::Debug("Serializing stream buffer.size=", buffer_.size(), " , maxSize = ", buffer_max_size_);

  batch_.clear();
  if (!held_message_) {
    batch_.append("null");
  } else if (Status st = WriteBatchLocked(); !st.ok()) {
    return st;
  }

  // The bytes handed on: the gzip member, or the JSON text itself. batch_ keeps its
  // storage for the next batch, so the sink receives a copy of it.
  std::string compressed;
  if (compress_before_flush_) {
    auto gz = compressor_->CompressBinMsg(batch_);
    if (!gz) {
      log::Error("Compressor error : ", gz.error().message());
      return gz.error();
    }
    compressed = std::move(*gz);
    log::Debug("Compressed");
  }
  const std::string& bytes = compress_before_flush_ ? compressed : batch_;

  if (flush_to_file_) {
    if (Status st = WriteFileLocked(bytes); !st.ok()) return st;
    log::Debug("Serialized to file");
  }

  if (flush_to_sink_channel_ && sink_channel_) {
    // Waits while the queue is full: nothing is dropped here.
    const std::size_t envelopes = held_message_ ? buffer_.size() : 0;
    if (!sink_channel_->Send(
            StreamBatch{compress_before_flush_ ? std::move(compressed) : std::string(batch_), envelopes})) {
      log::Warn("Buffered stream: sink queue closed, batch dropped");
      return Error("sink queue closed");
    }
  }
  return {};
}

Status BufferedStream::WriteFileLocked(const std::string& bytes) const {
  const std::string stamp = LocalTimeText(NowUnixMicros(), kLocalTimeToSecond);
  const std::string path = StrCat(file_sink_dir_, "/", file_prefix_, "_", stamp, ".", compress_before_flush_ ? "gz" : "json");
  return WriteWholeFile(path, bytes, kBatchFileMode);
}

void BufferedStream::RunFlushTask(TimeSource::TimePoint start, std::chrono::nanoseconds period) {
  const auto step = std::chrono::duration_cast<TimeSource::Clock::duration>(period);
  // Ticks fall on a fixed grid. A tick that falls due during a flush waits and fires as
  // soon as the flush ends (at most one); the others are dropped, never made up.
  TimeSource::TimePoint next = start + step;
  bool pending = false;
  for (;;) {
    if (!pending) {
      MutexLock l(task_mu_);
      if (time_.WaitUntil(task_mu_, task_cv_, next, [&]() REQUIRES(task_mu_) { return stopping_; })) return;
      next += step;
    } else {
      MutexLock l(task_mu_);
      if (stopping_) return;
    }
    pending = false;
    FlushBuffer();
    const TimeSource::TimePoint now = time_.Now();
    if (next <= now) {
      pending = true;
      next += step * ((now - next) / step + 1);
    }
  }
}

std::unique_ptr<BufferedStream> NewBufferedStream(int max_size, int64_t interval, bool compress) {
  return std::make_unique<BufferedStream>(max_size, interval, compress);
}

}  // namespace vesk::transport
