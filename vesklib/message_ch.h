// The records that carry one received MQTT message from the transport to its consumers,
// and the filters that decide which consumer queue gets it.
//
// A Message is made by the transport's network thread for every interested queue; all
// Messages made from one MQTT message share the same parsed Address and VeskMessage,
// which are immutable from then on, so consumers on any thread may read them without a
// lock. A MessageCh (MessageQueue, below) is owned by the consumer that creates it; the
// transport only holds a reference while the queue is registered. The owner closes the
// queue after unregistering.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "vesklib/address.h"
#include "vesklib/message.h"
#include "vesklib/utils/mutex.h"

namespace vesk {

// The topic of a received message. Every Message made from one MQTT message shares the
// one text (kept with the parsed record) instead of copying it; one built from a plain
// text owns a copy. Reads like a read-only string.
class SharedTopic {
 public:
  SharedTopic() = default;
  SharedTopic(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedTopic(const char* text) : SharedTopic(std::string(text)) {}
  SharedTopic(std::string_view text) : SharedTopic(std::string(text)) {}
  // Shares `text`, which may point into a larger record it keeps alive.
  explicit SharedTopic(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}

  const std::string& str() const { return text_ ? *text_ : Empty(); }
  operator std::string_view() const { return str(); }
  const char* c_str() const { return str().c_str(); }
  std::size_t size() const { return str().size(); }
  bool empty() const { return str().empty(); }

  friend bool operator==(const SharedTopic& a, std::string_view b) { return a.str() == b; }
  friend std::ostream& operator<<(std::ostream& out, const SharedTopic& t) { return out << t.str(); }

 private:
  static const std::string& Empty() {
    static const std::string empty;
    return empty;
  }
  std::shared_ptr<const std::string> text_;
};

struct Message {
  // The topic as received, without the global prefix when the transport has one.
  SharedTopic Topic;
  std::shared_ptr<const Address> Addr;
  std::shared_ptr<const VeskMessage> Payload;
};

// The wake-up of a network thread that has left its socket unread for a slow consumer,
// shared by the dispatcher with every queue registered to it: `wanting` counts the
// queues that ask for the pause, and a queue whose consumer has made room calls
// `on_room` while `paused` is set. Set before messages flow; the atomics are safe
// from any thread.
struct ReadGate {
  std::atomic<int> wanting{0};
  std::atomic<bool> paused{false};
  std::function<void()> on_room;
};

// MessageQueue: the one queue of received messages from the transport to one consumer.
//
// The network thread puts messages in (Offer) and never waits; the consumer takes them
// out in arrival order (Receive, ReceiveFor, TryReceive) on its own thread. The first
// `capacity` messages are the consumer's to take whenever it likes. Beyond them waits
// the overflow, at most kOverflowMessages messages and kOverflowBytes bytes of topic and
// payload: the first of it ("first in line") may wait the receive time-out, then the
// dispatcher drops it (ExpireFirstInLine) and the next one's wait begins. Capacity 0
// makes every message wait in line for a consumer to take it.
//
// A full overflow drops a new event ("mt:evt") at once, while a command or a response
// takes the place of the oldest events waiting, so a flood of events never costs a
// command. An overflow that reaches the pause mark (three quarters of either bound) asks
// the network thread, through the ReadGate, to leave its socket unread, so the flood
// waits at the broker; the consumer's next take that brings it down to the resume mark
// (half of both bounds) wakes the network thread. Only a consumer seen reading since it
// was registered or its last pause ran out (SpendPause) asks: one that never reads
// never holds up the link.
//
// Owned by the consumer (MessageCh), held by the dispatcher while registered. The owner
// closes it after unregistering: receivers then drain what is left. Every member is
// safe from any thread; `mu_` guards everything and is taken after the dispatcher's
// registry lock, never the other way round.
class MessageQueue {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kOverflowMessages = 100;
  static constexpr std::size_t kOverflowBytes = 2 * 1024 * 1024;
  // An overflow this full asks the network thread to pause reading; half full ends it.
  // The headroom above the pause mark takes what one read of the socket may still bring.
  static constexpr std::size_t kPauseMarkMessages = kOverflowMessages * 3 / 4;
  static constexpr std::size_t kPauseMarkBytes = kOverflowBytes * 3 / 4;
  static constexpr std::size_t kResumeMarkMessages = kOverflowMessages / 2;
  static constexpr std::size_t kResumeMarkBytes = kOverflowBytes / 2;

  explicit MessageQueue(std::size_t capacity) : capacity_(capacity) {}
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // ---- the consumer ----

  // Waits for the next message; nothing once the queue is closed and drained.
  std::optional<Message> Receive() { return receiveUntil(std::nullopt); }
  // As Receive, but gives up after `timeout`.
  template <class Rep, class Period>
  std::optional<Message> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    return receiveUntil(Clock::now() + std::chrono::ceil<Clock::duration>(timeout));
  }
  // Never waits.
  std::optional<Message> TryReceive();
  // Lets device events ("mt:evt") wait up to `delay` before a waiting receiver is woken
  // for them, while they come closer together than that: the receiver then takes several
  // per wake-up instead of waking once per event. A command or a response, a full part
  // of the consumer's own and the Close still wake it at once, and so does the first
  // event after a quiet spell. 0 (the default) wakes the receiver for every message.
  void GatherEvents(Clock::duration delay);
  // Wakes every receiver; no message is put in after it.
  void Close();
  bool closed() const;
  // Messages held, overflow included.
  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

  // ---- the dispatcher (the network thread, or a registration) ----

  enum class Outcome { kQueued, kFull, kClosed };
  struct Offered {
    Outcome outcome = Outcome::kQueued;
    uint64_t evicted = 0;       // events that made room for a command
    bool line_started = false;  // the message is first in line: its wait has begun
  };
  // Puts `message` (`bytes` of topic and payload) in without waiting.
  Offered Offer(const Message& message, std::size_t bytes, Clock::time_point now);
  // Drops the first in line when it has waited `timeout`, and any next one whose wait
  // (begun at that drop) is over too; returns how many. `next` becomes the end of the
  // wait of the first in line left, if any.
  uint64_t ExpireFirstInLine(Clock::time_point now, Clock::duration timeout,
                             std::optional<Clock::time_point>& next);
  // The queue joins a dispatcher's gate (registration) or leaves it (null; the overflow
  // is then discarded, so nothing more reaches the consumer). Returns how many messages
  // were discarded.
  uint64_t Attach(std::shared_ptr<ReadGate> gate);
  // The read pause asked for has run to its bound: no further pause until the consumer
  // takes a message. True when this queue was asking.
  bool SpendPause();
  // Messages and bytes of the overflow.
  std::size_t OverflowMessages() const;
  std::size_t OverflowBytes() const;

 private:
  struct Held {
    Message message;
    std::size_t bytes = 0;
    bool event = false;
    Clock::time_point line_since{};  // meaningful for the first in line only
  };

  std::optional<Message> receiveUntil(std::optional<Clock::time_point> deadline) EXCLUDES(mu_);
  std::optional<Message> popLocked(Clock::time_point now) REQUIRES(mu_);
  bool overflowFullLocked(std::size_t bytes) const REQUIRES(mu_);
  // Removes the held message at `at` (in the overflow).
  void eraseLocked(std::size_t at, Clock::time_point now) REQUIRES(mu_);
  // After any change of the overflow or of pause_spent_: asks for the read pause or ends it.
  void updatePauseLocked() REQUIRES(mu_);

  const std::size_t capacity_;
  mutable Mutex mu_;
  CondVar not_empty_;
  std::deque<Held> items_ GUARDED_BY(mu_);
  std::size_t overflow_bytes_ GUARDED_BY(mu_) = 0;
  std::size_t waiting_receivers_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::shared_ptr<ReadGate> gate_ GUARDED_BY(mu_);
  // The overflow reached the pause mark and has not come down to the resume mark.
  bool holding_ GUARDED_BY(mu_) = false;
  // A pause for this queue ran to its bound, or it was not yet seen read: no pause until
  // the consumer takes a message (or waits for one).
  bool pause_spent_ GUARDED_BY(mu_) = true;
  // holding_ and not pause_spent_, counted in gate_->wanting.
  bool wants_pause_ GUARDED_BY(mu_) = false;
  // GatherEvents: the delay, when the last event came, whether it came within the delay
  // of the one before, and whether the receiver now waits with events left to gather.
  Clock::duration gather_ GUARDED_BY(mu_){0};
  Clock::time_point last_event_ GUARDED_BY(mu_){};
  bool events_close_ GUARDED_BY(mu_) = false;
  bool gathering_ GUARDED_BY(mu_) = false;
};

// The consumer's end of its queue; the transport holds a reference while registered.
using MessageCh = std::shared_ptr<MessageQueue>;

inline MessageCh NewMessageCh(std::size_t capacity) { return std::make_shared<MessageQueue>(capacity); }

// Filter of a consumer queue. Topic is a subscription pattern with "+" and "#"; Service
// is compared with the envelope's "serv" and Interface with its "type", exactly; "*" as
// the whole field accepts any value.
struct VeskFilter {
  std::string Topic;
  std::string Service;
  std::string Interface;
};

// Whether the filter accepts a message on `topic` carrying `msg`.
bool FilterAccepts(const VeskFilter& filter, std::string_view topic, const VeskMessage& msg);

// A consumer's own decision on a received message; it may throw, which counts as "no".
using FilterFunc = std::function<bool(const std::string& topic, const Address& addr, const VeskMessage& msg)>;

// Optional callback for every parsed message, before the fan-out to the queues.
using MessageHandler = std::function<void(const std::string& topic, const Address& addr,
                                          const VeskMessage& msg, std::string_view payload)>;

}  // namespace vesk
