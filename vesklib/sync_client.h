// SyncClient: request and response over the MQTT transport. A request envelope is
// published to a topic and the envelope that answers it is awaited for a number of
// seconds; the answer is recognised by its "corid" (equal to the request's "uid"), or by
// an exact match of message type, service and topic when the caller names them.
//
// Every request gets its own consumer queue on the transport (capacity 10, named by a
// fresh UUID, no filter) and its own matching thread; requests share nothing but the
// transport, so any number may run at once from any threads. The matching thread keeps
// draining its queue until the request has cleaned up, and may outlive the request by up
// to its time-out while it offers a late match that nobody takes; it holds only its own
// queues, never the client or the transport.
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
#include "vesklib/message_ch.h"
#include "vesklib/utils/bounded_queue.h"
#include "vesklib/utils/error.h"

namespace vesk {

class MqttTransport;
class MqttConnectionPool;

using ResponseCh = std::shared_ptr<BoundedQueue<std::shared_ptr<const VeskMessage>>>;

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

  static ResponseCh startResponseListener(const VeskMessage& request, const std::string& response_msg_type,
                                          const std::string& response_service, const std::string& response_topic,
                                          MessageCh inbound, int64_t timeout_sec);
};

inline SyncClient NewSyncClient(MqttTransport& transport) { return SyncClient(transport); }

}  // namespace vesk
