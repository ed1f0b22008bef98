// MqttDeliveryQueue: the hand-over of received messages from the transport's network
// thread to its delivery thread.
//
// It holds at most `max_messages` messages and, beyond the first, at most `max_bytes`
// of topic and payload. The network thread never waits here: while the queue is Full it
// stops reading from the broker's socket (the broker holds the rest back), but it goes on
// writing, so publishes, subscriptions and keep-alives of every other thread get through
// while a slow consumer holds the delivery thread. A message already read when the queue
// fills is still taken, so the bound is exceeded by at most that one message.
//
// A side is woken only when it sleeps: the delivery thread marks when it waits for
// messages, and the network thread is told (the `on_room` callback) only when it paused
// reading because the queue was full.
//
// Most messages need no hand-over at all: when nothing is queued and the delivery thread
// is between messages (Idle), the network thread delivers the message itself as long as
// every interested consumer queue has room, which costs no thread wake-up. What it cannot
// place without waiting it queues here as the rest of that message (Received::rest), so
// arrival order holds for every consumer.
//
// Owned by the transport. mu_ guards everything. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vesk {

// The part of a message's fan-out that the network thread left to the delivery thread;
// the transport defines it.
struct PendingFanOut;

// One received message waiting for the delivery thread.
struct Received {
  std::string topic;
  std::string payload;
  // Set when the network thread has already parsed the message and given it to some of
  // the consumer queues: only these remain.
  std::shared_ptr<PendingFanOut> rest;
};

class MqttDeliveryQueue {
 public:
  // `on_room` is called (without the lock) when a Pop makes room in a queue that was
  // full while the network thread waited for room (PauseReading).
  MqttDeliveryQueue(std::size_t max_messages, std::size_t max_bytes, std::function<void()> on_room)
      : max_messages_(max_messages), max_bytes_(max_bytes), on_room_(std::move(on_room)) {}
  MqttDeliveryQueue(const MqttDeliveryQueue&) = delete;
  MqttDeliveryQueue& operator=(const MqttDeliveryQueue&) = delete;

  // From the network thread: never waits. False once closed (the message is dropped).
  bool Push(Received msg) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    bytes_ += SizeOf(msg);
    items_.push_back(std::move(msg));
    if (receiver_waiting_) not_empty_.notify_one();
    return true;
  }

  // From the delivery thread: the oldest message; nothing once closed and drained. The
  // delivery thread counts as busy from the return of one call to the next.
  std::optional<Received> Pop() {
    bool wake_reader = false;
    std::optional<Received> msg;
    {
      std::unique_lock lock(mu_);
      delivering_ = false;
      if (items_.empty() && !closed_) {
        receiver_waiting_ = true;
        not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
        receiver_waiting_ = false;
      }
      if (items_.empty()) return std::nullopt;
      msg = std::move(items_.front());
      items_.pop_front();
      bytes_ -= SizeOf(*msg);
      delivering_ = true;
      if (reader_paused_ && !FullLocked()) {
        reader_paused_ = false;
        wake_reader = true;
      }
    }
    if (wake_reader && on_room_) on_room_();
    return msg;
  }

  // From the network thread: whether nothing is queued and the delivery thread is not
  // delivering, so a message delivered right now by the network thread keeps its place
  // in the arrival order (only the network thread adds messages).
  bool Idle() const {
    std::lock_guard lock(mu_);
    return items_.empty() && !delivering_ && !closed_;
  }

  // From the network thread before it reads: true when the queue is full, and then the
  // next Pop that makes room calls `on_room`.
  bool PauseReading() {
    std::lock_guard lock(mu_);
    reader_paused_ = FullLocked() && !closed_;
    return reader_paused_;
  }

  // Ends every wait: Push refuses from now on, Pop drains what is left.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  static std::size_t SizeOf(const Received& m) { return m.topic.size() + m.payload.size(); }

  bool FullLocked() const {
    return !items_.empty() && (items_.size() >= max_messages_ || bytes_ >= max_bytes_);
  }

  const std::size_t max_messages_;
  const std::size_t max_bytes_;
  const std::function<void()> on_room_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::deque<Received> items_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  bool delivering_ = false;
  bool receiver_waiting_ = false;
  bool reader_paused_ = false;
};

}  // namespace vesk
