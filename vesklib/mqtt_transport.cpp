#include "vesklib/mqtt_transport.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

#include "vesklib/log/logger.h"
#include "vesklib/log/repeated_lines.h"
#include "vesklib/utils/strcat.h"
#include "vesklib/utils/topic_name.h"

namespace vesk {
namespace {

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


}  // namespace

// ---- construction ----

MqttTransport::MqttTransport(uint8_t sub_qos, uint8_t pub_qos, std::string global_prefix)
    : sub_qos_(sub_qos),
      pub_qos_(pub_qos),
      global_topic_prefix_(global_prefix),
      dispatcher_(std::make_unique<MqttDispatcher>(std::move(global_prefix))) {}

MqttTransport::~MqttTransport() {
  // The link ends first, while every member its callbacks use (the connection itself
  // included) is still there; then the dispatcher, whose consumers may wake the
  // connection until they are detached; then the connection.
  if (connection_) connection_->Shutdown();
  dispatcher_.reset();
  connection_.reset();
  if (!tls_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tls_dir_, ec);
  }
}

Result<std::unique_ptr<MqttTransport>> MqttTransport::make(const std::string& server_uri, const std::string& client_id,
                                                           Credentials credentials, uint8_t sub_qos, uint8_t pub_qos,
                                                           std::string global_prefix) {
  auto broker = ParseBrokerUri(server_uri);
  if (!broker) return std::unexpected(broker.error());
  std::unique_ptr<MqttTransport> t(new MqttTransport(sub_qos, pub_qos, std::move(global_prefix)));
  MqttTransport* self = t.get();
  MqttConnection::Callbacks callbacks;
  callbacks.on_message = [self](std::string_view topic, std::string_view payload) {
    self->onReceived(topic, payload);
  };
  callbacks.on_connected = [self] { self->onConnect(); };
  callbacks.on_lost = [self](const std::string& cause) { self->onConnectionLost(cause); };
  callbacks.read_pause = [self](std::chrono::steady_clock::time_point now) { return self->dispatcher_->ReadPause(now); };
  auto connection = MqttConnection::Create(
      MqttConnection::Settings{server_uri, std::move(*broker), client_id, std::move(credentials.username),
                               std::move(credentials.password), credentials.clean_session},
      std::move(callbacks));
  if (!connection) return std::unexpected(connection.error());
  t->connection_ = std::move(*connection);
  MqttConnection* link = t->connection_.get();
  t->dispatcher_->SetRoomHandler([link] { link->Wake(); });
  return t;
}

Result<std::unique_ptr<MqttTransport>> NewMqttTransport(const std::string& server_uri,
                                                        const std::string& client_id,
                                                        const std::string& username,
                                                        const std::string& password, bool clean_session,
                                                        uint8_t sub_qos, uint8_t pub_qos) {
  return MqttTransport::make(server_uri, client_id, MqttTransport::Credentials{username, password, clean_session},
                             sub_qos, pub_qos, "");
}

Result<std::unique_ptr<MqttTransport>> NewMqttTransportFromConfigs(
    const MqttConnectionConfigs& configs, const std::vector<MqttTransportOption>& options) {
  MqttConnectionConfigs c = configs;
  c.connectionLostHandler = defaultConnectionLastHandler;
  for (const auto& option : options) {
    if (option) option(c);
  }
  auto made = MqttTransport::make(c.ServerURI, c.ClientID,
                                  MqttTransport::Credentials{c.Username, c.Password, c.CleanSession}, c.SubQos, c.PubQos,
                                  c.GlobalTopicPrefix);
  if (!made) return std::unexpected(made.error());
  std::unique_ptr<MqttTransport> t = std::move(*made);
  t->connection_lost_handler_ = c.connectionLostHandler;
  t->cert_dir_ = c.CertDir;
  if (c.StartFailRetryCount != 0) t->SetStartFailRetryCount(c.StartFailRetryCount);
  if (c.ReceiveChTimeout != 0) t->SetReceiveChTimeout(std::chrono::seconds(c.ReceiveChTimeout));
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
  connection_->SetKeepAlive(keep_alive, ping_timeout);
}
void MqttTransport::SetReconnectPauses(std::chrono::milliseconds first, std::chrono::milliseconds longest) {
  connection_->SetReconnectPauses(first, longest);
}
void MqttTransport::SetPublishAckWait(std::chrono::milliseconds wait) { connection_->SetPublishAckWait(wait); }
void MqttTransport::SetConnectionStateHandler(std::function<void(bool)> handler) {
  connection_state_handler_ = std::move(handler);
}
void MqttTransport::SetStartFailRetryCount(int count) { connection_->SetStartFailRetryCount(count); }
void MqttTransport::SetStartRetryPauseUnit(std::chrono::milliseconds unit) { connection_->SetStartRetryPauseUnit(unit); }
void MqttTransport::SetSubscribeAckWait(std::chrono::milliseconds wait) { subscribe_ack_wait_ms_ = wait.count(); }
void MqttTransport::SetMaxPayloadBytes(std::size_t bytes) { max_payload_bytes_ = bytes; }

std::string MqttTransport::getGlobalTopicPrefix() const { return global_topic_prefix_; }

std::vector<std::string> MqttTransport::SubscribedTopics() const {
  MutexLock lock(sub_mu_);
  std::vector<std::string> topics;
  for (const auto& [topic, qos] : subs_) topics.push_back(topic);
  return topics;
}

void MqttTransport::onConnect() {
  {
    MutexLock lock(sub_mu_);
    log::Info("<MqttAd> Connection established with MQTT broker .");
    if (!subs_.empty()) {
      std::vector<std::string> topics;
      for (const auto& [topic, q] : subs_) topics.push_back(topic);
      // Every remembered topic was subscribed with the transport's one subscription QoS.
      Result<int> mid = connection_->Subscribe(topics, sub_qos_);
      if (!mid) {
        log::Error("Can't subscribe. Error :", mid.error().message());
      } else {
        // Bounded like any subscription: a broker that does not answer loses the link
        // to the keep-alive, and the next connection subscribes everything again.
        std::vector<int> granted;
        switch (connection_->WaitForAck(*mid, std::chrono::milliseconds(subscribe_ack_wait_ms_.load()), &granted)) {
          case MqttConnection::Ack::kPending:
            log::Error("Can't subscribe. Error :", "no answer from the broker to the re-subscription");
            break;
          case MqttConnection::Ack::kLost:
            log::Error("Can't subscribe. Error :", "connection lost before the broker answered");
            break;
          case MqttConnection::Ack::kDone:
          case MqttConnection::Ack::kRefused:
            for (std::size_t i = 0; i < granted.size() && i < topics.size(); ++i) {
              if (granted[i] >= 0x80) log::Error("Can't subscribe. Error :", "broker refused topic ", topics[i]);
            }
            break;
        }
      }
    }
  }
  if (connection_state_handler_) connection_state_handler_(true);
}

void MqttTransport::onConnectionLost(const std::string& cause) {
  Error err(cause.empty() ? std::string("connection lost") : cause);
  if (connection_state_handler_) connection_state_handler_(false);
  if (connection_lost_handler_) {
    connection_lost_handler_(*this, err);
    return;
  }
  log::Error("<MqttAd> Connection lost with MQTT broker . Error : ", err.message());
}

// ---- the link ----

Status MqttTransport::Start() { return connection_->Start(); }

Status MqttTransport::Disconnect(int quiesce_ms) { return connection_->Disconnect(quiesce_ms); }

bool MqttTransport::IsConnected() const { return connection_->IsConnected(); }

bool MqttTransport::StopReceiving(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  connection_->StopReading(bound);
  log::Info("<MqttAd> Receiving stopped; handing what was received to its consumers");
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return dispatcher_->Drain(std::max(left, std::chrono::milliseconds(0)));
}

// ---- subscriptions ----

std::string MqttTransport::brokerTopic(std::string_view topic) const {
  return AddGlobalPrefixToTopic(getGlobalTopicPrefix(), topic);
}

Status MqttTransport::Subscribe(std::string_view topic) {
  if (IsBlank(topic)) return {};
  MutexLock lock(sub_mu_);
  const std::string broker_topic = brokerTopic(topic);
  log::Debug("<MqttAd> Subscribing to topic:", broker_topic);
  const uint64_t epoch = connection_->Epoch();
  Result<int> mid = connection_->Subscribe({broker_topic}, sub_qos_);
  std::string failure;
  if (!mid) {
    failure = mid.error().message();
  } else {
    switch (connection_->WaitForAck(*mid, std::chrono::milliseconds(subscribe_ack_wait_ms_.load()))) {
      case MqttConnection::Ack::kDone:
        subs_[broker_topic] = sub_qos_;
        return {};
      case MqttConnection::Ack::kPending:
        log::Error("<MqttAd> Subscribe operation timed out");
        return Error("subscribe timed out");
      case MqttConnection::Ack::kRefused:
        failure = StrCat("the broker refused the subscription to ", broker_topic);
        break;
      case MqttConnection::Ack::kLost:
        failure = "connection lost before the broker answered";
        break;
    }
  }
  log::Error("<MqttAd> Can't subscribe. Error :", failure);
  // Refused for want of a connection (also one lost while waiting, as when the broker
  // drops right after start-up): the next connection's re-subscription takes it, which
  // runs after this under the same lock.
  if (!IsConnected() || connection_->Epoch() != epoch) {
    subs_[broker_topic] = sub_qos_;
    log::Info("<MqttAd> Not connected; subscribing on the next connection to topic:", broker_topic);
  }
  return Error(failure);
}

Status MqttTransport::unsubscribeLocked(const std::string& broker_topic) {
  log::Debug("<MqttAd> Unsubscribing from topic:", broker_topic);
  Result<int> mid = connection_->Unsubscribe(broker_topic);
  if (mid) {
    const MqttConnection::Ack ack =
        connection_->WaitForAck(*mid, std::chrono::milliseconds(subscribe_ack_wait_ms_.load()));
    if (ack == MqttConnection::Ack::kDone) {
      subs_.erase(broker_topic);
      return {};
    }
    if (ack == MqttConnection::Ack::kPending) {
      log::Error("<MqttAd> Unsubscribe operation timed out");
      return Error("unsubscribe timed out");
    }
  }
  // Without a connection there is nothing to unsubscribe from, and the topic must not
  // come back with the next connection.
  if (!IsConnected()) subs_.erase(broker_topic);
  return Error(!mid ? mid.error().message() : std::string("connection lost before the broker answered"));
}

Status MqttTransport::Unsubscribe(std::string_view topic) {
  MutexLock lock(sub_mu_);
  if (topic.empty()) return {};
  return unsubscribeLocked(brokerTopic(topic));
}

void MqttTransport::UnsubscribeAll() {
  std::vector<std::string> topics = SubscribedTopics();
  for (const auto& topic : topics) {
    MutexLock lock(sub_mu_);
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

void MqttTransport::onReceived(std::string_view topic, std::string_view payload) {
  if (const std::size_t size = payload.size(); size > max_payload_bytes_.load()) {
    // Only the answer to a request of ours may be larger (a big home's site): it goes to
    // its waiter alone, and only while a request waits is such a payload even parsed.
    if (size <= kMaxAnswerBytes && dispatcher_->AwaitsAnswers() && dispatcher_->DispatchAnswer(topic, payload)) return;
    oversized_dropped_.fetch_add(1);
    // A device that keeps sending such payloads costs a line a minute, not one each.
    log::ErrorLimited("payload too large", "<MqttAd> Payload of ", size, " bytes refused (more than ",
                      max_payload_bytes_.load(), ") from TOPIC: ", Shortened(topic));
    return;
  }
  // Never waits: a consumer without room gets the message in its queue's overflow.
  dispatcher_->Dispatch(topic, payload);
}

// ---- publishing ----

Status MqttTransport::publishBytes(const std::string& topic, const std::string& payload) {
  // Topics may come from outside input ("resp_to"); a wildcard would make the broker close
  // the connection and an over-long one would be cut in the packet.
  if (Status bad = CheckPublishTopic(topic); !bad.ok()) {
    log::Error("<MqttAd> Can't publish to topic ", Shortened(topic), ": ", bad.message());
    return bad;
  }
  return connection_->Publish(topic, payload, pub_qos_);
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
