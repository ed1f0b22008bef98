/*
 * Turns publish and subscribe messaging into a blocking request and answer. A request picks a
 * transport, the client's own or one borrowed from the pool, registers a waiter under the
 * request's UID, publishes, then blocks until the answer or the deadline. Failures to subscribe or
 * publish are only logged, so the caller sees them as a time-out.
 */
#include "vesklib/sync_client.h"

#include <chrono>
#include <utility>

#include "vesklib/log/logger.h"
#include "vesklib/mqtt_conn_pool.h"
#include "vesklib/mqtt_transport.h"

namespace vesk {
namespace {

// Undoes what a request set up, in this order, on every way out of the request.
struct RequestCleanup {
  // Not owned; stays null until a usable transport is known, which makes the destructor skip the
  // transport steps after a failed borrow.
  MqttTransport* transport = nullptr;
  MqttConnectionPool* pool = nullptr;
  int conn_id = 0;
  bool pooled = false;
  bool unsubscribe = false;
  std::string response_topic;
  std::shared_ptr<PendingAnswer> pending;

  // The connection goes back last, so its next borrower does not meet this request's subscription
  // or waiter.
  ~RequestCleanup() {
    if (transport != nullptr && unsubscribe) {
      if (Status st = transport->Unsubscribe(response_topic); !st.ok()) {
        log::Error("<SyncClient> error unsubscribing from topic:", st.message());
      }
    }
    if (transport != nullptr && pending) transport->ForgetAnswer(pending);
    if (pooled && pool != nullptr) pool->ReturnConnection(conn_id);
  }
};

}  // namespace

// Acts on the client's own transport, even when requests go through a pool.
void SyncClient::AddSubscription(std::string_view topic) {
  if (Status st = transport_->Subscribe(topic); !st.ok()) {
    log::Error("<SyncClient> error subscribing to topic:", st.message());
  }
}

Result<std::shared_ptr<const VeskMessage>> SyncClient::SendVesk(const std::string& topic, const VeskMessage& request,
                                                                int64_t timeout_sec) {
  // With auto_subscribe false, the answer must arrive on a topic the transport already subscribes.
  return sendVeskWithTopicResponse(topic, request, "", "", "", timeout_sec, false);
}

Result<std::shared_ptr<const VeskMessage>> SyncClient::sendVeskWithTopicResponse(
    const std::string& topic, const VeskMessage& request, const std::string& response_topic,
    const std::string& response_service, const std::string& response_msg_type, int64_t timeout_sec,
    bool auto_subscribe) {
  RequestCleanup cleanup;
  cleanup.response_topic = response_topic;

  MqttTransport* transport = transport_;
  if (conn_pool_ != nullptr) {
    cleanup.pool = conn_pool_;
    // Set before the borrow's status is checked, so the error returns below also hand the id back.
    cleanup.pooled = true;
    MqttConnectionPool::Borrowed borrowed = conn_pool_->BorrowConnection();
    cleanup.conn_id = borrowed.id;
    if (!borrowed.status.ok()) return std::unexpected(borrowed.status.error());
    transport = borrowed.transport;
    if (transport == nullptr) return std::unexpected(Error("no pooled connection"));
  }
  cleanup.transport = transport;

  // Registered before anything is published, so even an answer at once finds its waiter.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_sec);
  cleanup.pending = transport->AwaitAnswer(AnswerRule{request.UID, response_msg_type, response_service, response_topic});
  if (auto_subscribe && !response_topic.empty()) {
    // Set before the attempt because a Subscribe that fails on a lost link still leaves the topic
    // remembered for the next connection.
    cleanup.unsubscribe = true;
    if (Status st = transport->Subscribe(response_topic); !st.ok()) {
      log::Error("<SyncClient> error subscribing to topic:", st.message());
    }
  }
  if (Status st = transport->PublishToTopic(topic, request); !st.ok()) {
    log::Error("<SyncClient> error publishing to topic:", st.message());
  }
  if (auto response = cleanup.pending->WaitUntil(deadline)) return response;
  log::Info("<SyncClient> No response from queue for ", timeout_sec);
  return std::unexpected(ErrRequestTimedOut);
}

}  // namespace vesk
