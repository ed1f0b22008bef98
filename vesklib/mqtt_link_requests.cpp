// The requests MqttConnection hands the client from any thread (subscribe, unsubscribe,
// publish) and the broker's answers to them: acknowledgements awaited under ack_mu_, and
// QoS 1 publications given up when unanswered for the acknowledgement wait.
#include <mosquitto.h>

#include <algorithm>
#include <mutex>

#include "vesklib/log/logger.h"
#include "vesklib/mqtt_connection.h"
#include "vesklib/utils/strcat.h"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;

// Messages the client keeps for a lost connection until it is back; more are refused.
constexpr int kOfflineQueueCapacity = 100;

}  // namespace

MqttConnection::Ack MqttConnection::WaitForAck(int mid, std::chrono::milliseconds wait, std::vector<int>* granted) {
  MutexLock lock(ack_mu_);
  // The entry is looked up by mid at each check, since other requests change acks_ while this one
  // sleeps. stopping_ ends the wait without an answer.
  ack_cv_.WaitFor(ack_mu_, wait,
                  [&]() REQUIRES(ack_mu_) { return acks_[mid].ack != Ack::kPending || stopping_.load(); });
  AckState state = std::move(acks_[mid]);
  // Erased on a time-out as well: an acknowledgement that comes later finds no entry and is
  // ignored. A mid can therefore be waited for only once.
  acks_.erase(mid);
  if (granted != nullptr) *granted = std::move(state.granted);
  return state.ack;
}

// ---- requests ----

Result<int> MqttConnection::Subscribe(const std::vector<std::string>& topics, int qos) {
  // Holds pointers into the strings of `topics`, which stay valid for the length of the call.
  std::vector<const char*> names;
  for (const auto& topic : topics) names.push_back(topic.c_str());
  int mid = 0;
  {
    // Held from the request until its entry exists. The callback needs the same lock, so a fast
    // answer can't arrive before there is an entry to record it in.
    MutexLock lock(ack_mu_);
    const int rc = mosquitto_subscribe_multiple(client_, &mid, static_cast<int>(names.size()),
                                                const_cast<char* const*>(names.data()), qos, 0, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(Error(StrCat("MQTT error: ", mosquitto_strerror(rc))));
    acks_[mid] = AckState{};
  }
  wake();
  return mid;
}

Result<int> MqttConnection::Unsubscribe(const std::string& topic) {
  int mid = 0;
  {
    MutexLock lock(ack_mu_);
    const int rc = mosquitto_unsubscribe(client_, &mid, topic.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(Error(StrCat("MQTT error: ", mosquitto_strerror(rc))));
    acks_[mid] = AckState{};
  }
  wake();
  return mid;
}

Status MqttConnection::Publish(const std::string& topic, const std::string& payload, int qos) {
  // Before the first connection nothing is taken; after it, a lost connection keeps up to
  // 100 messages for the next one and refuses the rest.
  {
    MutexLock lock(link_mu_);
    if (!ever_connected_) return Error("MQTT error: not connected to the broker");
  }
  const bool offline = !IsConnected();
  // With 99 waiting, one more is taken; with 100, the next is refused before the client sees it.
  if (offline && offline_publishes_.load() >= kOfflineQueueCapacity) {
    return Error("MQTT error: 100 messages already wait for the lost connection");
  }
  int rc = MOSQ_ERR_SUCCESS;
  {
    MutexLock lock(ack_mu_);
    int mid = 0;
    rc = mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, false);
    // QoS 0 gets no acknowledgement from the broker, so tracking it would end in a false "given
    // up". The entry is made under the lock that onPublishCallback takes, or an early
    // acknowledgement would miss it.
    if (rc == MOSQ_ERR_SUCCESS && qos > 0) unacked_publications_[mid] = Clock::now();
  }
  if (rc != MOSQ_ERR_SUCCESS) return Error(StrCat("MQTT error: ", mosquitto_strerror(rc)));
  // Counted only after the client took the message, so a failed publish uses up no place.
  if (offline) offline_publishes_.fetch_add(1);
  wake();
  return {};
}

// ---- the broker's answers (network thread) ----

void MqttConnection::onSubscribeCallback(struct mosquitto*, void* self, int mid, int count, const int* granted) {
  auto* t = static_cast<MqttConnection*>(self);
  MutexLock lock(t->ack_mu_);
  auto it = t->acks_.find(mid);
  if (it == t->acks_.end()) return;
  it->second.granted.assign(granted, granted + std::max(count, 0));
  // In MQTT a code from 0x80 up means the topic was refused. One is enough to refuse the whole
  // request: {1, 0x80} gives kRefused, {0, 1} gives kDone. A negative count is treated as an empty
  // list.
  const bool refused = std::any_of(granted, granted + std::max(count, 0), [](int q) { return q >= 0x80; });
  it->second.ack = refused ? Ack::kRefused : Ack::kDone;
  t->ack_cv_.NotifyAll();
}

void MqttConnection::onUnsubscribeCallback(struct mosquitto*, void* self, int mid) {
  auto* t = static_cast<MqttConnection*>(self);
  MutexLock lock(t->ack_mu_);
  auto it = t->acks_.find(mid);
  if (it == t->acks_.end()) return;
  it->second.ack = Ack::kDone;
  t->ack_cv_.NotifyAll();
}

void MqttConnection::onPublishCallback(struct mosquitto*, void* self, int mid) {
  auto* t = static_cast<MqttConnection*>(self);
  MutexLock lock(t->ack_mu_);
  // The client also reports QoS 0 messages here once they are sent; they have no entry, and
  // erasing an absent mid does nothing.
  t->unacked_publications_.erase(mid);
}

void MqttConnection::expirePublications() {
  MutexLock lock(ack_mu_);
  if (unacked_publications_.empty()) return;
  // If the wait were 30 s, a publication made at second 100 would be given up by the first sweep
  // at or after second 130.
  const auto oldest_allowed = Clock::now() - publish_ack_wait_;
  for (auto it = unacked_publications_.begin(); it != unacked_publications_.end();) {
    if (it->second <= oldest_allowed) {
      log::Error("<MqttAd> No acknowledgement from the broker for publication ", it->first, " within ",
                 std::chrono::duration_cast<std::chrono::seconds>(publish_ack_wait_).count(), " s; given up");
      // erase returns the next entry, so the loop steps forward only in the other branch.
      it = unacked_publications_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vesk
