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
#include <string>
#include <string_view>

#include "vesklib/address.h"
#include "vesklib/message.h"
#include "vesklib/utils/bounded_queue.h"

namespace vesk {

struct Message {
  // The topic as received, without the global prefix when the transport has one.
  std::string Topic;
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

// Optional callback for every parsed message, before the fan-out to the queues.
using MessageHandler = std::function<void(const std::string& topic, const Address& addr,
                                          const VeskMessage& msg, std::string_view payload)>;

}  // namespace vesk
