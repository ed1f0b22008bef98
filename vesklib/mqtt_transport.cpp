#include "vesklib/mqtt_transport.h"

#include <mosquitto.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

#include "vesklib/log/logger.h"
#include "vesklib/utils/strcat.h"
#include "vesklib/utils/thread_name.h"
#include "vesklib/utils/topic_name.h"

namespace vesk {
namespace {

// Messages the client keeps for a lost connection until it is back; more are refused.
constexpr int kOfflineQueueCapacity = 100;
// The most of a hostile topic a log line shows.
constexpr std::size_t kLoggedTopicBytes = 200;

// The start of a topic that may be hostile, fit for a log line: at most 200 bytes, and
// control and non-ASCII bytes shown as "?".
std::string Shortened(std::string_view topic) {
  std::string out(topic.substr(0, kLoggedTopicBytes));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  }
  if (topic.size() > kLoggedTopicBytes) out += "...";
  return out;
}

bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

// ---- construction ----

MqttTransport::MqttTransport(std::string server_uri, BrokerUri broker, std::string client_id,
                             Credentials credentials, uint8_t sub_qos, uint8_t pub_qos, std::string global_prefix)
    : server_uri_(std::move(server_uri)),
      broker_(std::move(broker)),
      client_id_(std::move(client_id)),
      credentials_(std::move(credentials)),
      sub_qos_(sub_qos),
      pub_qos_(pub_qos),
      global_topic_prefix_(global_prefix),
      dispatcher_(std::make_unique<MqttDispatcher>(std::move(global_prefix))) {}

MqttTransport::~MqttTransport() {
  {
    std::lock_guard lock(tasks_mu_);
    stopping_ = true;
  }
  {
    std::lock_guard lock(link_mu_);
    link_cv_.notify_all();
  }
  {
    std::lock_guard lock(ack_mu_);
    ack_cv_.notify_all();
  }
  // The network thread says goodbye to the broker (bounded) and ends; nothing is
  // received after that.
  stopNetworkThread();
  {
    std::lock_guard lock(tasks_mu_);
    for (auto& t : tasks_) {
      if (t.thread.joinable()) t.thread.join();
    }
    tasks_.clear();
  }
  dispatcher_.reset();
  if (client_ != nullptr) mosquitto_destroy(client_);
  if (wake_fd_ >= 0) close(wake_fd_);
  if (!tls_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tls_dir_, ec);
  }
}

Result<std::unique_ptr<MqttTransport>> NewMqttTransport(const std::string& server_uri,
                                                        const std::string& client_id,
                                                        const std::string& username,
                                                        const std::string& password, bool clean_session,
                                                        uint8_t sub_qos, uint8_t pub_qos) {
  auto broker = ParseBrokerUri(server_uri);
  if (!broker) return std::unexpected(broker.error());
  std::unique_ptr<MqttTransport> t(new MqttTransport(server_uri, std::move(*broker), client_id,
                                                     MqttTransport::Credentials{username, password, clean_session}, sub_qos, pub_qos, ""));
  if (Status st = t->createClient(); !st.ok()) return std::unexpected(st.error());
  return t;
}

Result<std::unique_ptr<MqttTransport>> NewMqttTransportFromConfigs(
    const MqttConnectionConfigs& configs, const std::vector<MqttTransportOption>& options) {
  MqttConnectionConfigs c = configs;
  c.connectionLostHandler = defaultConnectionLastHandler;
  for (const auto& option : options) {
    if (option) option(c);
  }
  auto broker = ParseBrokerUri(c.ServerURI);
  if (!broker) return std::unexpected(broker.error());
  std::unique_ptr<MqttTransport> t(new MqttTransport(c.ServerURI, std::move(*broker), c.ClientID,
                                                     MqttTransport::Credentials{c.Username, c.Password, c.CleanSession}, c.SubQos,
                                                     c.PubQos, c.GlobalTopicPrefix));
  t->connection_lost_handler_ = c.connectionLostHandler;
  t->cert_dir_ = c.CertDir;
  if (c.StartFailRetryCount != 0) t->start_fail_retry_count_ = c.StartFailRetryCount;
  if (c.ReceiveChTimeout != 0) t->SetReceiveChTimeout(std::chrono::seconds(c.ReceiveChTimeout));
  if (Status st = t->createClient(); !st.ok()) return std::unexpected(st.error());
  if (!c.PrivateKeyFileName.empty() && !c.CertFileName.empty()) {
    if (Status st = t->ConfigureTls(c.PrivateKeyFileName, c.CertFileName, c.CertDir, c.IsAws); !st.ok()) {
      log::Error("Certificate loading error :", st.message());
    }
  }
  return t;
}

// ---- settings ----

void MqttTransport::SetMessageHandler(MessageHandler handler) { dispatcher_->SetMessageHandler(std::move(handler)); }
void MqttTransport::SetReceiveChTimeout(std::chrono::milliseconds timeout) { dispatcher_->SetReceiveTimeout(timeout); }
void MqttTransport::SetKeepAlive(std::chrono::seconds keep_alive, std::chrono::milliseconds ping_timeout) {
  keep_alive_sec_ = static_cast<int>(std::max<int64_t>(keep_alive.count(), kShortestKeepAliveSec));
  ping_timeout_ = ping_timeout;
}
void MqttTransport::SetReconnectPauses(std::chrono::milliseconds first, std::chrono::milliseconds longest) {
  std::lock_guard lock(link_mu_);
  min_reconnect_pause_ = std::max<std::chrono::milliseconds>(first, std::chrono::milliseconds(1));
  max_reconnect_pause_ = std::max(longest, min_reconnect_pause_);
}
void MqttTransport::SetPublishAckWait(std::chrono::milliseconds wait) { publish_ack_wait_ = wait; }
void MqttTransport::SetConnectionStateHandler(std::function<void(bool)> handler) {
  connection_state_handler_ = std::move(handler);
}
void MqttTransport::SetStartFailRetryCount(int count) { start_fail_retry_count_ = count; }
void MqttTransport::SetStartRetryPauseUnit(std::chrono::milliseconds unit) {
  start_retry_pause_unit_ms_ = unit.count();
}
void MqttTransport::SetSubscribeAckWait(std::chrono::milliseconds wait) { subscribe_ack_wait_ms_ = wait.count(); }
void MqttTransport::SetMaxPayloadBytes(std::size_t bytes) { max_payload_bytes_ = bytes; }

std::string MqttTransport::getGlobalTopicPrefix() const {
  std::shared_lock lock(prefix_mu_);
  return global_topic_prefix_;
}

std::vector<std::string> MqttTransport::SubscribedTopics() const {
  std::lock_guard lock(sub_mu_);
  std::vector<std::string> topics;
  for (const auto& [topic, qos] : subs_) topics.push_back(topic);
  return topics;
}

void MqttTransport::onConnect() {
  {
    std::lock_guard lock(sub_mu_);
    log::Info("<MqttAd> Connection established with MQTT broker .");
    if (!subs_.empty()) {
      std::vector<std::string> topics;
      std::vector<const char*> names;
      for (const auto& [topic, q] : subs_) topics.push_back(topic);
      for (const auto& topic : topics) names.push_back(topic.c_str());
      // Every remembered topic was subscribed with the transport's one subscription QoS.
      int mid = 0;
      int rc = MOSQ_ERR_SUCCESS;
      {
        std::lock_guard acks(ack_mu_);
        rc = mosquitto_subscribe_multiple(client_, &mid, static_cast<int>(names.size()),
                                          const_cast<char* const*>(names.data()), sub_qos_, 0, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) expectAckLocked(mid);
      }
      if (rc != MOSQ_ERR_SUCCESS) {
        log::Error("Can't subscribe. Error :", mosquitto_strerror(rc));
      } else {
        wake();
        // Bounded like any subscription: a broker that does not answer loses the link
        // to the keep-alive, and the next connection subscribes everything again.
        std::vector<int> granted;
        switch (waitForAck(mid, std::chrono::milliseconds(subscribe_ack_wait_ms_.load()), &granted)) {
          case Ack::kPending:
            log::Error("Can't subscribe. Error :", "no answer from the broker to the re-subscription");
            break;
          case Ack::kLost:
            log::Error("Can't subscribe. Error :", "connection lost before the broker answered");
            break;
          case Ack::kDone:
          case Ack::kRefused:
            for (std::size_t i = 0; i < granted.size() && i < topics.size(); ++i) {
              if (granted[i] >= 0x80) log::Error("Can't subscribe. Error :", "broker refused topic ", topics[i]);
            }
            break;
        }
      }
    }
  }
  if (connection_state_handler_ && !stopping_) connection_state_handler_(true);
}

void MqttTransport::onConnectionLost(const std::string& cause) {
  Error err(cause.empty() ? std::string("connection lost") : cause);
  if (connection_state_handler_ && !stopping_) connection_state_handler_(false);
  if (connection_lost_handler_) {
    connection_lost_handler_(*this, err);
    return;
  }
  log::Error("<MqttAd> Connection lost with MQTT broker . Error : ", err.message());
}

void MqttTransport::spawnCallbackTask(std::function<void()> task) {
  std::lock_guard lock(tasks_mu_);
  // Checked under the lock: once the destructor has joined the tasks, none is added.
  if (stopping_) return;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(CallbackTask{std::thread([task = std::move(task), done] {
                                  task();
                                  done->store(true);
                                }),
                                done});
}

// ---- subscriptions ----

std::string MqttTransport::brokerTopic(std::string_view topic) const {
  return AddGlobalPrefixToTopic(getGlobalTopicPrefix(), topic);
}

Status MqttTransport::Subscribe(std::string_view topic) {
  if (IsBlank(topic)) return {};
  std::lock_guard lock(sub_mu_);
  const std::string broker_topic = brokerTopic(topic);
  log::Debug("<MqttAd> Subscribing to topic:", broker_topic);
  const uint64_t epoch = connection_epoch_.load();
  int mid = 0;
  int rc = MOSQ_ERR_SUCCESS;
  {
    std::lock_guard acks(ack_mu_);
    rc = mosquitto_subscribe(client_, &mid, broker_topic.c_str(), sub_qos_);
    if (rc == MOSQ_ERR_SUCCESS) expectAckLocked(mid);
  }
  std::string failure;
  if (rc != MOSQ_ERR_SUCCESS) {
    failure = StrCat("MQTT error: ", mosquitto_strerror(rc));
  } else {
    wake();
    switch (waitForAck(mid, std::chrono::milliseconds(subscribe_ack_wait_ms_.load()))) {
      case Ack::kDone:
        subs_[broker_topic] = sub_qos_;
        return {};
      case Ack::kPending:
        log::Error("<MqttAd> Subscribe operation timed out");
        return Error("subscribe timed out");
      case Ack::kRefused:
        failure = StrCat("the broker refused the subscription to ", broker_topic);
        break;
      case Ack::kLost:
        failure = "connection lost before the broker answered";
        break;
    }
  }
  log::Error("<MqttAd> Can't subscribe. Error :", failure);
  // Refused for want of a connection (also one lost while waiting, as when the broker
  // drops right after start-up): the next connection's re-subscription takes it, which
  // runs after this under the same lock.
  if (!IsConnected() || connection_epoch_.load() != epoch) {
    subs_[broker_topic] = sub_qos_;
    log::Info("<MqttAd> Not connected; subscribing on the next connection to topic:", broker_topic);
  }
  return Error(failure);
}

Status MqttTransport::unsubscribeLocked(const std::string& broker_topic) {
  log::Debug("<MqttAd> Unsubscribing from topic:", broker_topic);
  int mid = 0;
  int rc = MOSQ_ERR_SUCCESS;
  {
    std::lock_guard acks(ack_mu_);
    rc = mosquitto_unsubscribe(client_, &mid, broker_topic.c_str());
    if (rc == MOSQ_ERR_SUCCESS) expectAckLocked(mid);
  }
  if (rc == MOSQ_ERR_SUCCESS) {
    wake();
    const Ack ack = waitForAck(mid, std::chrono::milliseconds(subscribe_ack_wait_ms_.load()));
    if (ack == Ack::kDone) {
      subs_.erase(broker_topic);
      return {};
    }
    if (ack == Ack::kPending) {
      log::Error("<MqttAd> Unsubscribe operation timed out");
      return Error("unsubscribe timed out");
    }
  }
  // Without a connection there is nothing to unsubscribe from, and the topic must not
  // come back with the next connection.
  if (!IsConnected()) subs_.erase(broker_topic);
  return Error(rc != MOSQ_ERR_SUCCESS ? StrCat("MQTT error: ", mosquitto_strerror(rc))
                                      : std::string("connection lost before the broker answered"));
}

Status MqttTransport::Unsubscribe(std::string_view topic) {
  std::lock_guard lock(sub_mu_);
  if (topic.empty()) return {};
  return unsubscribeLocked(brokerTopic(topic));
}

void MqttTransport::UnsubscribeAll() {
  std::vector<std::string> topics = SubscribedTopics();
  for (const auto& topic : topics) {
    std::lock_guard lock(sub_mu_);
    if (Status st = unsubscribeLocked(topic); !st.ok()) {
      log::Error(st.error().Wrap("unsubscribing from topic").message());
    }
  }
}

// ---- registrations and receiving ----

void MqttTransport::RegisterChannel(const std::string& name, MessageCh ch) {
  dispatcher_->RegisterChannel(name, std::move(ch));
}

void MqttTransport::RegisterChannelWithFilter(const std::string& name, MessageCh ch, VeskFilter filter) {
  dispatcher_->RegisterChannelWithFilter(name, std::move(ch), std::move(filter));
}

void MqttTransport::RegisterChannelWithFilterFunc(const std::string& name, MessageCh ch, FilterFunc filter) {
  dispatcher_->RegisterChannelWithFilterFunc(name, std::move(ch), std::move(filter));
}

void MqttTransport::UnregisterChannel(const std::string& name) { dispatcher_->UnregisterChannel(name); }

bool MqttTransport::IsChannelRegistered(const std::string& name) const {
  return dispatcher_->IsChannelRegistered(name);
}

std::vector<std::string> MqttTransport::ChannelNames() const { return dispatcher_->ChannelNames(); }

void MqttTransport::enqueueReceived(std::string topic, std::string_view payload) {
  if (const std::size_t size = payload.size(); size > max_payload_bytes_.load()) {
    log::Error("<MqttAd> Payload of ", size, " bytes refused (more than ", max_payload_bytes_.load(),
               ") from TOPIC: ", Shortened(topic));
    return;
  }
  // Never waits: a consumer without room gets the message through its own backlog.
  dispatcher_->Dispatch(std::move(topic), payload);
}

// ---- publishing ----

Status MqttTransport::publishBytes(const std::string& topic, const std::string& payload) {
  // Topics may come from outside input ("resp_to"); a wildcard would make the broker close
  // the connection and an over-long one would be cut in the packet.
  if (Status bad = CheckPublishTopic(topic); !bad.ok()) {
    log::Error("<MqttAd> Can't publish to topic ", Shortened(topic), ": ", bad.message());
    return bad;
  }
  // Before the first connection nothing is taken; after it, a lost connection keeps up to
  // 100 messages for the next one and refuses the rest.
  bool ever_connected = false;
  {
    std::lock_guard lock(link_mu_);
    ever_connected = ever_connected_;
  }
  if (!ever_connected) return Error("MQTT error: not connected to the broker");
  int mid = 0;
  const bool offline = !IsConnected();
  if (offline && offline_publishes_.load() >= kOfflineQueueCapacity) {
    return Error("MQTT error: 100 messages already wait for the lost connection");
  }
  int rc = MOSQ_ERR_SUCCESS;
  {
    // Under ack_mu_, so the acknowledgement can't be handled before it is awaited.
    std::lock_guard acks(ack_mu_);
    rc = mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), pub_qos_,
                           false);
    if (rc == MOSQ_ERR_SUCCESS && pub_qos_ > 0) unacked_publications_[mid] = std::chrono::steady_clock::now();
  }
  if (rc != MOSQ_ERR_SUCCESS) return Error(StrCat("MQTT error: ", mosquitto_strerror(rc)));
  if (offline) offline_publishes_.fetch_add(1);
  wake();
  return {};
}

Status MqttTransport::Publish(Address addr, const VeskMessage& msg) {
  Result<std::string> bytes = msg.SerializeToJson();
  std::string topic = addr.Serialize();
  if (std::string prefix = getGlobalTopicPrefix(); !IsBlank(prefix)) topic = AddGlobalPrefixToTopic(prefix, topic);
  if (!bytes) return bytes.error();
  // An address of an unknown resource type has no topic; the client would refuse it
  // and the caller would wrongly be told it was sent.
  if (topic.empty()) return Error("empty topic");
  if (Status bad = CheckPublishTopic(topic); !bad.ok()) {
    log::Error("<MqttAd> Can't publish to topic ", Shortened(topic), ": ", bad.message());
    return bad;
  }
  log::Trace("<MqttAd> Publishing msg to topic:", topic);
  // The client's refusal is deliberately not reported here (PublishToTopic does).
  (void)publishBytes(topic, *bytes);
  return {};
}

Status MqttTransport::PublishToTopic(std::string_view topic_in, const VeskMessage& msg) {
  Result<std::string> bytes = msg.SerializeToJson();
  if (!bytes) return bytes.error();
  std::string topic(topic_in);
  if (std::string prefix = getGlobalTopicPrefix(); !IsBlank(prefix)) topic = AddGlobalPrefixToTopic(prefix, topic);
  if (topic.empty()) return Error("empty topic");
  log::Trace("<MqttAd> Publishing msg to topic:", topic);
  return publishBytes(topic, *bytes);
}

Status MqttTransport::RespondToRequest(const VeskMessage& request, const VeskMessage& response) {
  if (request.ResponseToTopic.empty()) return Error("empty response topic");
  return PublishToTopic(request.ResponseToTopic, response);
}

}  // namespace vesk
