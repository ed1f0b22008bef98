// SyncClient: request and response over the MQTT transport. A request envelope is
// published to a topic and the envelope that answers it is awaited for a number of
// seconds; the answer is recognised by its "corid" (equal to the request's "uid"), or by
// an exact match of message type, service and topic when the caller names them.
//
// Every request registers its waiter with the transport's dispatcher before it publishes
// (a correlation map: the request's uid and its naming rule → the waiter); the network
// thread hands the matching envelope straight to the waiter, and the requesting thread
// waits on it. No queue and no thread per request; the waiter is removed on every way
// out of the request, so a late answer goes to the consumer queues as any message does.
// Requests share nothing but the transport, so any number may run at once from any
// threads.
//
// The client holds plain references to the transport (and to the pool in pooled mode),
// which must outlive it. Its fields are set before use and not changed afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vesklib/errors.h"
#include "vesklib/message.h"
#include "vesklib/utils/error.h"

namespace vesk {

class MqttTransport;
class MqttConnectionPool;

class SyncClient {
 public:
  explicit SyncClient(MqttTransport& transport) : transport_(&transport) {}

  // Subscribes `topic` on the transport (for the answers); a failure is logged.
  void AddSubscription(std::string_view topic);

  // Publishes `request` to `topic` and waits up to `timeout_sec` seconds for the
  // envelope whose "corid" is the request's "uid". ErrRequestTimedOut when none came.
  Result<std::shared_ptr<const VeskMessage>> SendVesk(const std::string& topic, const VeskMessage& request,
                                                      int64_t timeout_sec);

  // As SendVesk; in addition an envelope whose type, service and topic equal the named
  // ones is an answer too, and with `auto_subscribe` the response topic is subscribed
  // for the request and unsubscribed afterwards.
  Result<std::shared_ptr<const VeskMessage>> sendVeskWithTopicResponse(
      const std::string& topic, const VeskMessage& request, const std::string& response_topic,
      const std::string& response_service, const std::string& response_msg_type, int64_t timeout_sec,
      bool auto_subscribe);

  // Pooled mode: every request borrows its own connection from `pool` (nullptr: off).
  void SetConnectionPool(MqttConnectionPool* pool) { conn_pool_ = pool; }
  // The transport requests go through when no pool is set.
  MqttTransport& transport() const { return *transport_; }
  MqttConnectionPool* connection_pool() const { return conn_pool_; }

 private:
  MqttTransport* transport_;
  MqttConnectionPool* conn_pool_ = nullptr;
};

inline SyncClient NewSyncClient(MqttTransport& transport) { return SyncClient(transport); }

}  // namespace vesk
