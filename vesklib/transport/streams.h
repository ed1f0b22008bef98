// BufferedStream: collects the device messages that go to the partner and hands them
// on in batches — when it already holds `max_size` messages and one more arrives, and
// on every tick of a fixed interval. A batch is one JSON array of envelopes (object
// values re-read and written compactly with sorted members), gzip-compressed when
// compression is on, put on a sink queue whose consumer posts it.
//
// Owned by the command handler for the life of the process; shared with the flush
// task (its own thread) and, through the sink queue, with the batch sender.
// The stream holds each buffered record by its shared pointer, never a copy, and reads
// it only; a flush writes into one batch buffer whose storage is kept from batch to
// batch, like the buffered topics and the compressor's state.
//
// Locks: `mu_` guards the buffer, the sink settings and the whole of a flush
// (re-reading, writing, compressing and the put on the sink queue). A full sink queue
// therefore holds the flush with the lock held, and with it every EnqueueMessage: that
// back-pressure is intended. `task_mu_` only guards the flush task's stop flag, and
// `close_mu_` the sink that the destructor closes; neither is held with another.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vesklib/message.h"
#include "vesklib/transport/compressor.h"
#include "vesklib/utils/bounded_queue.h"
#include "vesklib/utils/error.h"
#include "vesklib/utils/mutex.h"
#include "vesklib/utils/time_source.h"

namespace vesk::transport {

// A finished batch on its way to the consumer: its bytes (gzip or JSON) and how many
// messages it holds, which the consumer would otherwise have to unpack the bytes to learn.
struct StreamBatch {
  std::string body;
  std::size_t envelopes = 0;
};
using BatchQueue = BoundedQueue<StreamBatch>;

class BufferedStream {
 public:
  // One interval step; tests pass a shorter unit so a tick takes milliseconds.
  static constexpr std::chrono::nanoseconds kIntervalUnit = std::chrono::seconds(1);

  // `max_size` messages make a size-triggered batch (0 or less: every enqueue flushes
  // first); `interval` units between timed flushes (0 or less: no timed flush).
  // The flush task reads the time from `time` (unit tests pass a SimulatedTime).
  BufferedStream(int max_size, int64_t interval, bool compress,
                 std::chrono::nanoseconds interval_unit = kIntervalUnit, TimeSource& time = RealTime());
  // Stops the flush task. A flush waiting on a full sink queue is released by closing
  // that queue, which also tells its consumer that no more batches come.
  ~BufferedStream();
  BufferedStream(const BufferedStream&) = delete;
  BufferedStream& operator=(const BufferedStream&) = delete;

  // Makes a new sink queue with that capacity, switches channel flushing on and returns
  // the queue to the caller, who consumes it. A later call replaces the queue; the
  // earlier one receives nothing more.
  std::shared_ptr<BatchQueue> ConfigureChannelSink(std::size_t capacity);

  // Also writes each batch to "<dir>/<prefix>_<local time>.gz|json" (mode 0644).
  // Nothing in the service switches this on; it is kept for diagnosis.
  void ConfigureFileSink(std::string dir, std::string prefix);

  // Buffers `message` to be written with `topic` without "pt:j1/mt:evt" and
  // "pt:j1/mt:cmd" as its "topic"; flushes first when the buffer already holds
  // max_size messages. The record (not null) is shared, not copied, and never changed
  // (received records are shared read-only with the transport's other consumers); one
  // without a "uid" is buffered as a copy with a fresh UUID v4 as its uid.
  void EnqueueMessage(std::string_view topic, std::shared_ptr<const VeskMessage> message);

  // The same for a record the caller keeps: the stream buffers a copy of it.
  void EnqueueMessage(std::string_view topic, const VeskMessage& message);

  // Writes, compresses and hands on the current buffer, then empties it, also when
  // writing or compressing failed (that batch is lost; the failure is logged).
  void FlushBuffer();

  // Number of buffered messages.
  std::size_t Size() const;

 private:
  Status SerializeAndHandOnLocked() REQUIRES(mu_);
  void FlushLocked() REQUIRES(mu_);
  Status WriteFileLocked(const std::string& bytes) const REQUIRES(mu_);
  void AppendLocked(std::string_view topic, std::shared_ptr<const VeskMessage> message) REQUIRES(mu_);
  // Flushes on every tick of `period` from `start` until the stream is destroyed.
  void RunFlushTask(TimeSource::TimePoint start, std::chrono::nanoseconds period);

  // A buffered message: the shared record and where its shortened topic is in topics_.
  struct Buffered {
    std::shared_ptr<const VeskMessage> message;
    std::size_t topic_at;
    std::size_t topic_size;
  };

  // Appends the JSON array of the buffered messages to batch_.
  Status WriteBatchLocked() REQUIRES(mu_);

  const int buffer_max_size_;
  const int64_t buffer_interval_;
  TimeSource& time_;

  // Guards everything down to compressor_, and the whole of a flush. Taken first: the
  // sink queue's own lock is taken under it (a put that waits), never the other way.
  mutable Mutex mu_;
  std::vector<Buffered> buffer_ GUARDED_BY(mu_);
  // The shortened topics of the buffered messages, one after the other.
  std::string topics_ GUARDED_BY(mu_);
  // The JSON text of the batch being flushed.
  std::string batch_ GUARDED_BY(mu_);
  // An object value as it is written into the batch.
  std::string value_text_ GUARDED_BY(mu_);
  // A stream that never held a message writes its empty batch as null, later as [].
  bool held_message_ GUARDED_BY(mu_) = false;
  bool flush_to_file_ GUARDED_BY(mu_) = false;
  const bool compress_before_flush_;
  std::string file_prefix_ GUARDED_BY(mu_);
  std::string file_sink_dir_ GUARDED_BY(mu_);
  bool flush_to_sink_channel_ GUARDED_BY(mu_) = false;
  std::shared_ptr<BatchQueue> sink_channel_ GUARDED_BY(mu_);
  std::unique_ptr<MsgCompressor> compressor_ GUARDED_BY(mu_);

  // Guards sink_to_close_ only; never held with another lock of the stream, so the
  // destructor can close a sink that a flush (holding mu_) waits on.
  Mutex close_mu_;
  std::shared_ptr<BatchQueue> sink_to_close_ GUARDED_BY(close_mu_);

  // Guards stopping_ only; the flush task releases it before it flushes.
  Mutex task_mu_;
  CondVar task_cv_;
  bool stopping_ GUARDED_BY(task_mu_) = false;
  std::thread flush_task_;
};

// The stream of the command handler: `interval` in whole seconds.
std::unique_ptr<BufferedStream> NewBufferedStream(int max_size, int64_t interval, bool compress);

// Topic as stored in a batch: every "pt:j1/mt:evt", then every "pt:j1/mt:cmd" removed.
std::string ShortenTopic(std::string_view topic);

// ShortenTopic appending to `out`.
void AppendShortTopic(std::string& out, std::string_view topic);

}  // namespace vesk::transport
