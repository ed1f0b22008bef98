// The records that carry one received MQTT message from the transport to its consumers,
// and the filters that decide which consumer queue gets it.
//
// A Message is made by the transport's delivery thread for every interested queue; all
// Messages made from one MQTT message share the same parsed Address and VeskMessage,
// which are immutable from then on, so consumers on any thread may read them without a
// lock. A MessageCh is owned by the consumer that creates it; the transport only holds a
// reference while the queue is registered. The owner closes the queue after unregistering.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "vesklib/address.h"
#include "vesklib/message.h"
#include "vesklib/utils/bounded_queue.h"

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

// Queue of received messages from the transport to one consumer. Capacity 0 makes every
// delivery a hand-over that waits for the consumer.
using MessageCh = std::shared_ptr<BoundedQueue<Message>>;

inline MessageCh NewMessageCh(std::size_t capacity) {
  return std::make_shared<BoundedQueue<Message>>(capacity);
}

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

// A consumer's own handling of a message, offered to the thread that delivers it (see
// ConsumerTurn): true when the message was handled, false to have it queued as usual.
using InlineTurn = std::function<bool(const Message& msg)>;

// The turn of a consumer that handles its messages one at a time, in arrival order, on
// its own thread. The thread that delivers a message may take the turn instead of
// queueing it, when the consumer is idle and nothing waits in its queue: the message is
// then handled at once, under the same lock, and no thread is woken for it. A message
// handled that way can never overtake one in the queue, since a queued message is taken
// and handled within one hold of the turn.
//
// Owned by the consumer; safe from any thread. `mu_` is the turn: held while one message
// is handled (so the handler must not take a lock that is held while the queue is fed).
class ConsumerTurn {
 public:
  explicit ConsumerTurn(MessageCh ch) : ch_(std::move(ch)) {}
  ConsumerTurn(const ConsumerTurn&) = delete;
  ConsumerTurn& operator=(const ConsumerTurn&) = delete;

  const MessageCh& ch() const { return ch_; }

  // The consumer's thread: waits for the next queued message and hands it to
  // `handle(msg)` in the turn. False once the queue is closed and drained.
  template <class Handle>
  bool HandleNext(Handle&& handle) {
    if (!ch_->WaitForItem()) return false;
    std::lock_guard turn(mu_);
    if (auto msg = ch_->TryReceive()) handle(*msg);
    return true;
  }

  // The delivering thread: when the consumer is idle and its queue empty, runs
  // `handle(msg)` in the turn; it returns false to decline. False when the turn was busy,
  // the queue not empty or `handle` declined: the caller then queues the message.
  template <class Handle>
  bool TryHandle(const Message& msg, Handle&& handle) {
    std::unique_lock turn(mu_, std::try_to_lock);
    if (!turn.owns_lock() || ch_->size() != 0) return false;
    return handle(msg);
  }

 private:
  const MessageCh ch_;
  std::mutex mu_;
};

// Optional callback for every parsed message, before the fan-out to the queues.
using MessageHandler = std::function<void(const std::string& topic, const Address& addr,
                                          const VeskMessage& msg, std::string_view payload)>;

}  // namespace vesk
