#include "vesklib/sync_client.h"

#include <chrono>
#include <thread>
#include <utility>

#include "vesklib/log/logger.h"
#include "vesklib/mqtt_conn_pool.h"
#include "vesklib/mqtt_transport.h"

namespace vesk {
namespace {

constexpr std::size_t kInboundCapacity = 10;

// Undoes what a request set up, in this order, on every way out of the request.
struct RequestCleanup {
  MqttTransport* transport = nullptr;
  MqttConnectionPool* pool = nullptr;
  int conn_id = 0;
  bool pooled = false;
  bool unsubscribe = false;
  std::string response_topic;
  std::string name;
  MessageCh inbound;

  ~RequestCleanup() {
    if (transport != nullptr && unsubscribe) {
      if (Status st = transport->Unsubscribe(response_topic); !st.ok()) {
        log::Error("<SyncClient> error unsubscribing from topic:", st.message());
      }
    }
    if (transport != nullptr) {
      transport->UnregisterChannel(name);
      inbound->Close();
    }
    if (pooled && pool != nullptr) pool->ReturnConnection(conn_id);
  }
};

}  // namespace

void SyncClient::AddSubscription(std::string_view topic) {
  if (Status st = transport_->Subscribe(topic); !st.ok()) {
    log::Error("<SyncClient> error subscribing to topic:", st.message());
  }
}

Result<std::shared_ptr<const VeskMessage>> SyncClient::SendVesk(const std::string& topic, const VeskMessage& request,
                                                                int64_t timeout_sec) {
  return sendVeskWithTopicResponse(topic, request, "", "", "", timeout_sec, false);
}

Result<std::shared_ptr<const VeskMessage>> SyncClient::sendVeskWithTopicResponse(
    const std::string& topic, const VeskMessage& request, const std::string& response_topic,
    const std::string& response_service, const std::string& response_msg_type, int64_t timeout_sec,
    bool auto_subscribe) {
  RequestCleanup cleanup;
  cleanup.inbound = NewMessageCh(kInboundCapacity);
  cleanup.name = NewUUID();
  cleanup.response_topic = response_topic;

  MqttTransport* transport = transport_;
  if (conn_pool_ != nullptr) {
    cleanup.pool = conn_pool_;
    cleanup.pooled = true;
    MqttConnectionPool::Borrowed borrowed = conn_pool_->BorrowConnection();
    cleanup.conn_id = borrowed.id;
    if (!borrowed.status.ok()) return std::unexpected(borrowed.status.error());
    transport = borrowed.transport;
    if (transport == nullptr) return std::unexpected(Error("no pooled connection"));
  }
  cleanup.transport = transport;

  transport->RegisterChannel(cleanup.name, cleanup.inbound);
  ResponseCh responses = startResponseListener(request, response_msg_type, response_service, response_topic,
                                               cleanup.inbound, timeout_sec);
  if (auto_subscribe && !response_topic.empty()) {
    cleanup.unsubscribe = true;
    if (Status st = transport->Subscribe(response_topic); !st.ok()) {
      log::Error("<SyncClient> error subscribing to topic:", st.message());
    }
  }
  if (Status st = transport->PublishToTopic(topic, request); !st.ok()) {
    log::Error("<SyncClient> error publishing to topic:", st.message());
  }
  if (auto response = responses->ReceiveFor(std::chrono::seconds(timeout_sec))) return *response;
  log::Info("<SyncClient> No response from queue for ", timeout_sec);
  return std::unexpected(ErrRequestTimedOut);
}

ResponseCh SyncClient::startResponseListener(const VeskMessage& request, const std::string& response_msg_type,
                                             const std::string& response_service,
                                             const std::string& response_topic, MessageCh inbound,
                                             int64_t timeout_sec) {
  log::Debug("<SyncClient> Msg listener is started");
  auto responses = std::make_shared<BoundedQueue<std::shared_ptr<const VeskMessage>>>(0);
  std::thread([inbound = std::move(inbound), responses, uid = request.UID, type = response_msg_type,
               service = response_service, topic = response_topic, timeout_sec] {
    while (std::optional<Message> msg = inbound->Receive()) {
      const VeskMessage& env = *msg->Payload;
      const bool named = env.Type == type && env.Service == service && msg->Topic == topic;
      if (!named && env.CorrelationID != uid) continue;
      // Keeps draining after a match: a second answer is offered for the time-out and
      // then dropped, so the transport is never held up by this request's queue.
      responses->SendFor(msg->Payload, std::chrono::seconds(timeout_sec));
    }
  }).detach();
  return responses;
}

}  // namespace vesk
