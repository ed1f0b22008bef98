// MqttDeliveryQueue: the hand-over of received messages from the MQTT client's receiving
// thread to the transport's delivery thread.
//
// It holds at most `max_messages` messages and, beyond the first, at most `max_bytes`
// of topic and payload, so a slow consumer holds back the broker (the client stops
// reading) instead of filling memory. The client's receiving thread holds the client
// library's own lock while it waits here, and every publish, subscribe or connection
// check needs that lock. So a thread about to use the client first raises a give-way
// (GiveWay below): while one is raised the receiving thread never waits here — it adds the
// message beyond the bounds and returns, the library's lock is released and the user gets
// through. Without this, a consumer that publishes (the router's reply) while the
// delivery thread waits for that same consumer's queue would wait on itself for ever.
// The overflow is at most the messages that arrive while a user is inside the library.
//
// A side is woken only when it sleeps: the receiver marks when it waits for messages and
// the sender when it waits for room, so a steady stream hands over without a wake-up per
// message.
//
// Most messages need no hand-over at all: when nothing is queued and the delivery thread
// is between messages (Idle), the receiving thread delivers the message itself as long as
// every interested consumer queue has room, which costs no thread wake-up. What it cannot
// place without waiting it queues here as the rest of that message (Received::rest), so
// arrival order holds for every consumer.
//
// Owned by the transport. mu_ guards the items and both sleeping marks; give_way_ and
// sender_waiting_ are atomics read without the lock (see GiveWay for why no wake-up is
// lost). Safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <mqtt/message.h>

namespace vesk {

// The part of a message's fan-out that the receiving thread left to the delivery thread;
// the transport defines it.
struct PendingFanOut;

// One received message waiting for the delivery thread.
struct Received {
  mqtt::const_message_ptr raw;
  // Set when the receiving thread has already parsed the message and given it to some
  // of the consumer queues: only these remain.
  std::shared_ptr<PendingFanOut> rest;
};

class MqttDeliveryQueue {
 public:
  MqttDeliveryQueue(std::size_t max_messages, std::size_t max_bytes)
      : max_messages_(max_messages), max_bytes_(max_bytes) {}
  MqttDeliveryQueue(const MqttDeliveryQueue&) = delete;
  MqttDeliveryQueue& operator=(const MqttDeliveryQueue&) = delete;

  // From the client's receiving thread: waits for room unless a give-way is raised.
  // False once closed (the message is dropped).
  bool Push(Received msg) {
    const std::size_t size = SizeOf(*msg.raw);
    std::unique_lock lock(mu_);
    if (!closed_ && !HasRoomLocked(size) && give_way_.load() == 0) {
      sender_waiting_.store(true);
      not_full_.wait(lock, [&] { return closed_ || HasRoomLocked(size) || give_way_.load() != 0; });
      sender_waiting_.store(false);
    }
    if (closed_) return false;
    bytes_ += size;
    items_.push_back(std::move(msg));
    if (receiver_waiting_) not_empty_.notify_one();
    return true;
  }

  // From the delivery thread: the oldest message; nothing once closed and drained. The
  // delivery thread counts as busy from the return of one call to the next.
  std::optional<Received> Pop() {
    std::unique_lock lock(mu_);
    delivering_ = false;
    if (items_.empty() && !closed_) {
      receiver_waiting_ = true;
      not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
      receiver_waiting_ = false;
    }
    if (items_.empty()) return std::nullopt;
    Received msg = std::move(items_.front());
    items_.pop_front();
    bytes_ -= SizeOf(*msg.raw);
    delivering_ = true;
    if (sender_waiting_.load()) not_full_.notify_one();
    return msg;
  }

  // From the receiving thread: whether nothing is queued and the delivery thread is not
  // delivering, so a message delivered right now by the receiving thread keeps its place
  // in the arrival order (only the receiving thread adds messages).
  bool Idle() const {
    std::lock_guard lock(mu_);
    return items_.empty() && !delivering_ && !closed_;
  }

  // Ends every wait: Push refuses from now on, Pop drains what is left.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // Whether the next message would find no room: the receiving thread is (or soon will
  // be) held here, so the client writes nothing while no give-way is raised.
  bool Full() const {
    std::lock_guard lock(mu_);
    return !items_.empty() && (items_.size() >= max_messages_ || bytes_ >= max_bytes_);
  }

  // Scope of one use of the client library by any thread but its receiving one.
  //
  // No wake-up is lost: Push marks sender_waiting_ and then reads give_way_ (in its wait
  // predicate, under mu_); the constructor raises give_way_ and then reads
  // sender_waiting_. Both are sequentially consistent, so at least one side sees the
  // other's write: either Push does not wait, or the user takes mu_ and wakes it.
  class GiveWay {
   public:
    explicit GiveWay(MqttDeliveryQueue& q) : q_(q) {
      q_.give_way_.fetch_add(1);
      if (q_.sender_waiting_.load()) {
        std::lock_guard lock(q_.mu_);
        q_.not_full_.notify_all();
      }
    }
    ~GiveWay() { q_.give_way_.fetch_sub(1); }
    GiveWay(const GiveWay&) = delete;
    GiveWay& operator=(const GiveWay&) = delete;

   private:
    MqttDeliveryQueue& q_;
  };

 private:
  static std::size_t SizeOf(const mqtt::message& m) { return m.get_topic().size() + m.get_payload().size(); }

  // An empty queue always takes one message, whatever its size.
  bool HasRoomLocked(std::size_t size) const {
    if (items_.empty()) return true;
    return items_.size() < max_messages_ && bytes_ + size <= max_bytes_;
  }

  const std::size_t max_messages_;
  const std::size_t max_bytes_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<Received> items_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  bool delivering_ = false;
  bool receiver_waiting_ = false;
  std::atomic<bool> sender_waiting_{false};
  std::atomic<int> give_way_{0};
};

}  // namespace vesk
