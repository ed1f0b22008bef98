#include "vesklib/transport/streams.h"

#include <sys/stat.h>

#include <utility>

#include "vesklib/json/value.h"
#include "vesklib/log/logger.h"
#include "vesklib/utils/file_utils.h"
#include "vesklib/utils/local_time.h"
#include "vesklib/utils/strcat.h"

namespace vesk::transport {

namespace {

// Batch files are data: readable by others, executable by no one.
constexpr mode_t kBatchFileMode = 0644;

void RemoveAll(std::string& s, std::string_view what) {
  std::string out;
  out.reserve(s.size());
  std::size_t from = 0;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, from)) {
    out.append(s, from, at - from);
    from = at + what.size();
  }
  out.append(s, from, std::string::npos);
  s = std::move(out);
}

}  // namespace

std::string ShortenTopic(std::string_view topic) {
  std::string out(topic);
  RemoveAll(out, "pt:j1/mt:evt");
  RemoveAll(out, "pt:j1/mt:cmd");
  return out;
}

BufferedStream::BufferedStream(int max_size, int64_t interval, bool compress, std::chrono::nanoseconds interval_unit)
    : bufferMaxSize_(max_size), bufferInterval_(interval), compressBeforeFlush_(compress) {
  if (compress) compressor_ = NewMsgCompressor();
  if (interval < 0) {
    log::Warn("Buffered stream: negative flush interval ", interval, ", timed flushing is off");
  }
  if (interval > 0 && interval_unit > std::chrono::nanoseconds::zero()) {
    flushTask_ = std::thread([this, period = interval_unit * interval] { RunFlushTask(period); });
  }
}

BufferedStream::~BufferedStream() {
  {
    std::lock_guard l(task_mu_);
    stopping_ = true;
  }
  task_cv_.notify_all();
  {
    std::lock_guard l(close_mu_);
    if (sinkToClose_) sinkToClose_->Close();
  }
  if (flushTask_.joinable()) flushTask_.join();
}

std::shared_ptr<BatchQueue> BufferedStream::ConfigureChanelSink(std::size_t capacity) {
  auto queue = std::make_shared<BatchQueue>(capacity);
  {
    std::lock_guard l(lock_);
    sinkChannel_ = queue;
    flushToSinkChannel_ = true;
  }
  std::lock_guard l(close_mu_);
  sinkToClose_ = queue;
  return queue;
}

void BufferedStream::ConfigureFileSink(std::string dir, std::string prefix) {
  std::lock_guard l(lock_);
  fileSinkDir_ = std::move(dir);
  filePrefix_ = std::move(prefix);
  flushToFile_ = true;
}

void BufferedStream::EnqueueMessage(std::string_view topic, const VeskMessage& message) {
  VeskMessage copy = message;
  copy.Topic = ShortenTopic(topic);
  std::size_t size = 0;
  {
    // The size test, the flush and the append happen under one hold of the lock, so no
    // other enqueue can slip in between and make a batch larger than max_size.
    std::lock_guard l(lock_);
    if (static_cast<int64_t>(buffer_.size()) >= bufferMaxSize_) FlushLocked();
    buffer_.push_back(std::move(copy));
    heldMessage_ = true;
    size = buffer_.size();
  }
  log::Debug("Msg queued. Buffer size=", size, " , maxSize = ", bufferMaxSize_);
}

void BufferedStream::FlushBuffer() {
  std::lock_guard l(lock_);
  FlushLocked();
}

std::size_t BufferedStream::Size() const {
  std::lock_guard l(lock_);
  return buffer_.size();
}

void BufferedStream::FlushLocked() {
  // Failures are logged where they happen; the buffer is emptied either way so one
  // bad batch cannot block every later one.
  (void)SerializeAndHandOnLocked();
  buffer_.clear();
}

Status BufferedStream::SerializeAndHandOnLocked() {
  log::Debug("Serializing stream buffer.size=", buffer_.size(), " , maxSize = ", bufferMaxSize_);

  std::string batch;
  if (!heldMessage_) {
    batch = "null";
  } else {
    batch.reserve(buffer_.size() * 320 + 2);
    batch.push_back('[');
    for (std::size_t i = 0; i < buffer_.size(); ++i) {
      VeskMessage& msg = buffer_[i];
      if (msg.ValueType == "object") {
        // The raw text is never written itself: re-reading it puts the value into the
        // batch with sorted members and no white space. Integer literals keep their
        // digits, so 64-bit counters and nanosecond times reach the partner intact.
        json::JsonValue value;
        if (msg.GetObjectValue(value).ok()) {
          msg.Value = std::move(value);
        } else {
          // Not readable: the message goes out with the value it holds (null when it
          // was received), and its raw text can no longer spoil the whole batch.
          msg.ValueObj.clear();
        }
      }
      auto text = msg.SerializeToJson();
      if (!text) {
        log::Error("Serialization error : ", text.error().message());
        return text.error();
      }
      if (i > 0) batch.push_back(',');
      batch += *text;
    }
    batch.push_back(']');
  }

  if (compressBeforeFlush_) {
    auto compressed = compressor_->CompressBinMsg(batch);
    if (!compressed) {
      log::Error("Compressor error : ", compressed.error().message());
      return compressed.error();
    }
    batch = std::move(*compressed);
    log::Debug("Compressed");
  }

  if (flushToFile_) {
    if (Status st = WriteFileLocked(batch); !st.ok()) return st;
    log::Debug("Serialized to file");
  }

  if (flushToSinkChannel_ && sinkChannel_) {
    // Waits while the queue is full: nothing is dropped here.
    if (!sinkChannel_->Send(std::move(batch))) {
      log::Warn("Buffered stream: sink queue closed, batch dropped");
      return Error("sink queue closed");
    }
  }
  return {};
}

Status BufferedStream::WriteFileLocked(const std::string& bytes) const {
  const std::string stamp = LocalTimeText(NowUnixMicros(), kLocalTimeToSecond);
  const std::string path = StrCat(fileSinkDir_, "/", filePrefix_, "_", stamp, ".", compressBeforeFlush_ ? "gz" : "json");
  return WriteWholeFile(path, bytes, kBatchFileMode);
}

void BufferedStream::RunFlushTask(std::chrono::nanoseconds period) {
  using Clock = std::chrono::steady_clock;
  // Ticks fall on a fixed grid. A tick that falls due during a flush waits and fires as
  // soon as the flush ends (at most one); the others are dropped, never made up.
  Clock::time_point next = Clock::now() + period;
  bool pending = false;
  for (;;) {
    if (!pending) {
      std::unique_lock l(task_mu_);
      if (task_cv_.wait_until(l, next, [&] { return stopping_; })) return;
      next += period;
    } else {
      std::lock_guard l(task_mu_);
      if (stopping_) return;
    }
    pending = false;
    FlushBuffer();
    const Clock::time_point now = Clock::now();
    if (next <= now) {
      pending = true;
      next += period * ((now - next) / period + 1);
    }
  }
}

std::unique_ptr<BufferedStream> NewBufferedStream(int max_size, int64_t interval, bool compress) {
  return std::make_unique<BufferedStream>(max_size, interval, compress);
}

}  // namespace vesk::transport
