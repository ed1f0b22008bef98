#include "vesklib/mqtt_transport.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <utility>

#include "vesklib/log/logger.h"
#include "vesklib/utils/strcat.h"
#include "vesklib/utils/topic_name.h"

namespace vesk {
namespace {

// Client settings shared by both constructors.
constexpr std::chrono::seconds kKeepAlive{30};
constexpr std::chrono::seconds kConnectTimeout{30};
constexpr std::chrono::seconds kMinReconnectInterval{1};
constexpr std::chrono::minutes kMaxReconnectInterval{10};
constexpr int kClientQueueCapacity = 100;
// How often a wait without a time limit looks whether the transport is going away.
constexpr std::chrono::milliseconds kShutdownPoll{200};
constexpr std::chrono::seconds kWriteTimeout{30};
constexpr std::chrono::milliseconds kPublishRoomPoll{2};
// How often start-up looks whether the client has connected by itself.
constexpr std::chrono::milliseconds kStartPoll{50};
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

using GiveWay = MqttDeliveryQueue::GiveWay;

bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Seconds as the log lines show them: whole numbers without a fraction.
std::string SecondsText(int64_t ms) {
  if (ms % 1000 == 0) return StrCat(ms / 1000);
  return StrCat(static_cast<double>(ms) / 1000.0);
}

std::string FaultText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(std::move(fault));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

// The settings table of the transport. Where the client has no equivalent of a setting,
// the comment says so.
mqtt::connect_options BaseConnectOptions(const std::string& username, const std::string& password,
                                         bool clean_session) {
  mqtt::connect_options o;
  // Empty credentials are left out of CONNECT: MQTT 3.1.1 forbids a password without
  // a user name, and an empty user name is not the same as none to every broker.
  if (!username.empty()) o.set_user_name(username);
  if (!password.empty()) o.set_password(password);
  o.set_clean_session(clean_session);
  o.set_keep_alive_interval(kKeepAlive);
  // Ping time-out (10 s): the client has no separate setting; it treats a ping that is
  // not answered within the keep-alive interval as a lost connection.
  o.set_connect_timeout(kConnectTimeout);
  // Write time-out (30 s): the client has no equivalent; its socket writes are
  // non-blocking and a stalled connection is caught by the keep-alive.
  o.set_automatic_reconnect(kMinReconnectInterval, kMaxReconnectInterval);
  // 3.1.1 first, 3.1 when the broker refuses it.
  o.set_mqtt_version(MQTTVERSION_DEFAULT);
  // No last will: none is set. No TLS unless ConfigureTls adds it.
  // Resumed subscriptions: the client never re-subscribes by itself; onConnect does.
  return o;
}

mqtt::create_options BaseCreateOptions() {
  mqtt::create_options c(MQTTVERSION_DEFAULT, kClientQueueCapacity);
  // Messages published while a lost connection is being re-established wait in the
  // client's queue (at most 100, then publishing is refused) instead of being lost.
  c.set_send_while_disconnected(true, false);
  c.set_delete_oldest_messages(false);
  c.set_restore_messages(false);
  return c;
}

}  // namespace

// ---- construction ----

MqttTransport::MqttTransport(std::string server_uri, std::string client_id, mqtt::connect_options options,
                             uint8_t sub_qos, uint8_t pub_qos)
    : server_uri_(std::move(server_uri)),
      client_id_(std::move(client_id)),
      mqtt_options_(std::move(options)),
      create_options_(BaseCreateOptions()),
      sub_qos_(sub_qos),
      pub_qos_(pub_qos) {
  delivery_thread_ = std::thread([this] { deliveryLoop(); });
}

MqttTransport::~MqttTransport() {
  {
    std::lock_guard lock(tasks_mu_);
    stopping_ = true;
  }
  // Frees the client's thread if it waits for room in the delivery queue.
  delivery_queue_.Close();
  if (client_) {
    try {
      client_->disable_callbacks();
    } catch (const std::exception&) {
      // The client refuses while it is connecting; the stopping flag covers that case.
    }
    try {
      if (client_->is_connected()) client_->disconnect(0)->wait_for(std::chrono::seconds(2));
    } catch (const std::exception&) {
    }
  }
  if (delivery_thread_.joinable()) delivery_thread_.join();
  {
    std::lock_guard lock(tasks_mu_);
    for (auto& t : tasks_) {
      if (t.thread.joinable()) t.thread.join();
    }
    tasks_.clear();
  }
  client_.reset();
  if (!tls_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tls_dir_, ec);
  }
}

Status MqttTransport::createClient() {
  std::unique_ptr<mqtt::async_client> client;
  try {
    // No persistence object: the client keeps its in-flight messages in memory.
    client = std::make_unique<mqtt::async_client>(server_uri_, client_id_, create_options_, nullptr);
  } catch (const std::exception& e) {
    return Error(StrCat("can't create MQTT client for ", server_uri_, ": ", e.what()));
  }
  client->set_message_callback([this](mqtt::const_message_ptr msg) { enqueueReceived(std::move(msg)); });
  client->set_connected_handler([this](const std::string&) {
    spawnCallbackTask([this] { onConnect(); });
  });
  client->set_connection_lost_handler([this](const std::string& cause) {
    connection_epoch_.fetch_add(1);
    spawnCallbackTask([this, cause] { onConnectionLost(cause); });
  });
  client_ = std::move(client);
  return {};
}

Result<std::unique_ptr<MqttTransport>> NewMqttTransport(const std::string& server_uri,
                                                        const std::string& client_id,
                                                        const std::string& username,
                                                        const std::string& password, bool clean_session,
                                                        uint8_t sub_qos, uint8_t pub_qos) {
  std::unique_ptr<MqttTransport> t(new MqttTransport(
      server_uri, client_id, BaseConnectOptions(username, password, clean_session), sub_qos, pub_qos));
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
  std::unique_ptr<MqttTransport> t(new MqttTransport(
      c.ServerURI, c.ClientID, BaseConnectOptions(c.Username, c.Password, c.CleanSession), c.SubQos, c.PubQos));
  t->connection_lost_handler_ = c.connectionLostHandler;
  t->cert_dir_ = c.CertDir;
  t->global_topic_prefix_ = c.GlobalTopicPrefix;
  t->has_topic_prefix_ = !c.GlobalTopicPrefix.empty();
  if (c.StartFailRetryCount != 0) t->start_fail_retry_count_ = c.StartFailRetryCount;
  if (c.ReceiveChTimeout != 0) t->receive_ch_timeout_ms_ = int64_t{c.ReceiveChTimeout} * 1000;
  if (Status st = t->createClient(); !st.ok()) return std::unexpected(st.error());
  if (!c.PrivateKeyFileName.empty() && !c.CertFileName.empty()) {
    if (Status st = t->ConfigureTls(c.PrivateKeyFileName, c.CertFileName, c.CertDir, c.IsAws); !st.ok()) {
      log::Error("Certificate loading error :", st.message());
    }
  }
  return t;
}

// ---- settings ----

void MqttTransport::SetMessageHandler(MessageHandler handler) {
  std::lock_guard lock(channel_reg_mux_);
  has_msg_handler_ = static_cast<bool>(handler);
  msg_handler_ = std::move(handler);
}
void MqttTransport::SetReceiveChTimeout(std::chrono::milliseconds timeout) {
  receive_ch_timeout_ms_ = timeout.count();
}
void MqttTransport::SetStartFailRetryCount(int count) { start_fail_retry_count_ = count; }
void MqttTransport::SetStartRetryPauseUnit(std::chrono::milliseconds unit) {
  start_retry_pause_unit_ms_ = unit.count();
}
void MqttTransport::SetSubscribeAckWait(std::chrono::milliseconds wait) { subscribe_ack_wait_ms_ = wait.count(); }
void MqttTransport::SetMaxPayloadBytes(std::size_t bytes) { max_payload_bytes_ = bytes; }

std::string MqttTransport::getGlobalTopicPrefix() const {
  std::shared_lock lock(prefix_mux_);
  return global_topic_prefix_;
}

std::vector<std::string> MqttTransport::SubscribedTopics() const {
  std::lock_guard lock(sub_mutex_);
  std::vector<std::string> topics;
  for (const auto& [topic, qos] : subs_) topics.push_back(topic);
  return topics;
}

bool MqttTransport::IsConnected() const {
  if (!client_) return false;
  GiveWay give_way(delivery_queue_);
  return client_->is_connected();
}

// ---- connection ----

Status MqttTransport::Start() {
  log::Info("<MqttAd> Connecting to MQTT broker ");
  // A count of 1 or less would make no attempt at all and report success for a
  // connection that was never made; one attempt is always made instead.
  const int attempts = std::max(start_fail_retry_count_.load() - 1, 1);
  Error last;
  for (int n = 1; n <= attempts; ++n) {
    // The client's automatic reconnection may have won during the last pause; asking it
    // to connect again then would wait for an answer that never comes.
    if (IsConnected()) return {};
    Status attempt = connectOnce();
    if (attempt.ok()) return {};
    last = attempt.error();
    log::Info("<MqttAd> Connection failed , retrying after ", n * n, " sec.... ");
    if (pauseUnlessConnected(std::chrono::milliseconds(int64_t{n} * n * start_retry_pause_unit_ms_.load()))) {
      return {};
    }
  }
  return last;
}

Status MqttTransport::connectOnce() {
  try {
    mqtt::token_ptr tok;
    {
      GiveWay give_way(delivery_queue_);
      tok = client_->connect(mqtt_options_);
    }
    const auto deadline = std::chrono::steady_clock::now() + kConnectAnswerWait;
    for (;;) {
      {
        GiveWay give_way(delivery_queue_);
        if (tok->wait_for(kStartPoll)) return {};
      }
      if (IsConnected()) return {};
      if (stopping_) return Error("transport is stopping");
      if (std::chrono::steady_clock::now() >= deadline) return Error("no answer from the broker to the connection request");
    }
  } catch (const std::exception& e) {
    // The attempt failed, but the client's own reconnection may have connected meanwhile.
    if (IsConnected()) return {};
    return Error(e.what());
  }
}

bool MqttTransport::pauseUnlessConnected(std::chrono::milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  for (;;) {
    if (IsConnected()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kStartPoll, until - now));
  }
}

Status MqttTransport::Disconnect(int quiesce_ms) {
  try {
    GiveWay give_way(delivery_queue_);
    client_->disconnect(quiesce_ms)->wait();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return {};
}

void MqttTransport::onConnect() {
  std::lock_guard lock(sub_mutex_);
  log::Info("<MqttAd> Connection established with MQTT broker .");
  if (subs_.empty()) return;
  const uint64_t epoch = connection_epoch_.load();
  auto topics = mqtt::string_collection::create(std::vector<std::string>{});
  mqtt::iasync_client::qos_collection qos;
  for (const auto& [topic, q] : subs_) {
    topics->push_back(topic);
    qos.push_back(q);
  }
  try {
    GiveWay give_way(delivery_queue_);
    mqtt::token_ptr tok = client_->subscribe(topics, qos);
    // No time limit while the connection holds; once it is lost again the answer can
    // no longer come, and the next connection re-subscribes everything anyway.
    while (!tok->wait_for(kShutdownPoll)) {
      if (stopping_) return;
      if (connection_epoch_.load() != epoch) {
        log::Error("Can't subscribe. Error :", "connection lost before the broker answered");
        return;
      }
    }
    for (std::size_t i = 0; i < tok->get_subscribe_response().get_reason_codes().size(); ++i) {
      const int code = tok->get_subscribe_response().get_reason_codes()[i];
      if (code >= 0x80 && i < topics->size()) {
        log::Error("Can't subscribe. Error :", "broker refused topic ", (*topics)[i]);
      }
    }
  } catch (const std::exception& e) {
    log::Error("Can't subscribe. Error :", e.what());
  }
}

void MqttTransport::onConnectionLost(const std::string& cause) {
  Error err(cause.empty() ? std::string("connection lost") : cause);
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
  std::lock_guard lock(sub_mutex_);
  const std::string broker_topic = brokerTopic(topic);
  log::Debug("<MqttAd> Subscribing to topic:", broker_topic);
  const uint64_t epoch = connection_epoch_.load();
  try {
    GiveWay give_way(delivery_queue_);
    mqtt::token_ptr tok = client_->subscribe(broker_topic, sub_qos_);
    if (!tok->wait_for(std::chrono::milliseconds(subscribe_ack_wait_ms_.load()))) {
      log::Error("<MqttAd> Subscribe operation timed out");
      return Error("subscribe timed out");
    }
  } catch (const std::exception& e) {
    log::Error("<MqttAd> Can't subscribe. Error :", e.what());
    // Refused for want of a connection (also one lost while waiting, as when the broker
    // drops right after start-up): the next connection's re-subscription takes it, which
    // runs after this under the same lock.
    if (!IsConnected() || connection_epoch_.load() != epoch) {
      subs_[broker_topic] = sub_qos_;
      log::Info("<MqttAd> Not connected; subscribing on the next connection to topic:", broker_topic);
    }
    return Error(e.what());
  }
  subs_[broker_topic] = sub_qos_;
  return {};
}

Status MqttTransport::unsubscribeLocked(const std::string& broker_topic) {
  log::Debug("<MqttAd> Unsubscribing from topic:", broker_topic);
  try {
    GiveWay give_way(delivery_queue_);
    mqtt::token_ptr tok = client_->unsubscribe(broker_topic);
    if (tok->wait_for(std::chrono::milliseconds(subscribe_ack_wait_ms_.load()))) {
      subs_.erase(broker_topic);
      return {};
    }
  } catch (const std::exception& e) {
    // Without a connection there is nothing to unsubscribe from, and the topic must not
    // come back with the next connection.
    if (!IsConnected()) subs_.erase(broker_topic);
    return Error(e.what());
  }
  log::Error("<MqttAd> Unsubscribe operation timed out");
  return Error("unsubscribe timed out");
}

Status MqttTransport::Unsubscribe(std::string_view topic) {
  std::lock_guard lock(sub_mutex_);
  if (topic.empty()) return {};
  return unsubscribeLocked(brokerTopic(topic));
}

void MqttTransport::UnsubscribeAll() {
  std::vector<std::string> topics = SubscribedTopics();
  for (const auto& topic : topics) {
    std::lock_guard lock(sub_mutex_);
    if (Status st = unsubscribeLocked(topic); !st.ok()) {
      log::Error(st.error().Wrap("unsubscribing from topic").message());
    }
  }
}

// ---- registrations ----

void MqttTransport::RegisterChannel(const std::string& name, MessageCh ch) {
  std::lock_guard lock(channel_reg_mux_);
  sub_channels_[name] = std::move(ch);
}

void MqttTransport::RegisterChannelWithFilter(const std::string& name, MessageCh ch, VeskFilter filter) {
  std::lock_guard lock(channel_reg_mux_);
  sub_channels_[name] = std::move(ch);
  sub_filters_[name] = std::move(filter);
}

void MqttTransport::RegisterChannelWithFilterFunc(const std::string& name, MessageCh ch, FilterFunc filter) {
  std::lock_guard lock(channel_reg_mux_);
  sub_channels_[name] = std::move(ch);
  sub_filter_funcs_[name] = std::move(filter);
}

void MqttTransport::UnregisterChannel(const std::string& name) {
  std::lock_guard lock(channel_reg_mux_);
  sub_channels_.erase(name);
  sub_filters_.erase(name);
  sub_filter_funcs_.erase(name);
}

bool MqttTransport::IsChannelRegistered(const std::string& name) const {
  std::lock_guard lock(channel_reg_mux_);
  return sub_channels_.count(name) != 0;
}

std::vector<std::string> MqttTransport::ChannelNames() const {
  std::lock_guard lock(channel_reg_mux_);
  std::vector<std::string> names;
  for (const auto& [name, ch] : sub_channels_) names.push_back(name);
  return names;
}

// ---- receiving ----

void MqttTransport::enqueueReceived(mqtt::const_message_ptr msg) {
  if (const std::size_t size = msg->get_payload().size(); size > max_payload_bytes_.load()) {
    log::Error("<MqttAd> Payload of ", size, " bytes refused (more than ", max_payload_bytes_.load(),
               ") from TOPIC: ", Shortened(msg->get_topic()));
    return;
  }
  // Nothing ahead of this message: it is delivered here, without waking the delivery
  // thread, unless a message handler is set (a handler may call into the client, which
  // must not happen on this thread).
  if (!has_msg_handler_.load() && delivery_queue_.Idle()) {
    if (auto rest = onMessage(msg->get_topic(), msg->get_payload_str(), FanOut::kWithoutWaiting)) {
      delivery_queue_.Push(Received{std::move(msg), std::move(rest)});
    }
    return;
  }
  // Waits only when the delivery queue is full and no other thread needs the client:
  // that is the back-pressure of a slow consumer; nothing is dropped here.
  delivery_queue_.Push(Received{std::move(msg), nullptr});
}

void MqttTransport::deliveryLoop() {
  while (auto msg = delivery_queue_.Pop()) {
    if (msg->rest) {
      finishFanOut(*msg->rest);
    } else {
      (void)onMessage(msg->raw->get_topic(), msg->raw->get_payload_str(), FanOut::kWaiting);
    }
  }
}

std::shared_ptr<PendingFanOut> MqttTransport::onMessage(const std::string& received_topic, std::string_view payload,
                                                        FanOut mode) {
  try {
    log::Trace("<MqttAd> New msg from TOPIC: ", received_topic);
    std::string topic;
    if (has_topic_prefix_.load() && !IsBlank(getGlobalTopicPrefix())) {
      topic = DetachGlobalPrefixFromTopic(received_topic).second;
    } else {
      topic = received_topic;
    }
    Result<Address> addr = NewAddressFromString(topic);
    if (!addr) {
      log::Error("<MqttAd> Error processing address :", addr.error().message());
      return nullptr;
    }
    DecodedMessage decoded = NewMessageFromBytes(payload);

    std::lock_guard lock(channel_reg_mux_);
    const bool drop = msg_handler_ ? (!decoded.error.ok() || !decoded.message) : !decoded.message;
    if (drop) {
      log::Debug(payload);
      log::Error("<MqttAd> Error processing payload :", decoded.error.message());
      return nullptr;
    }
    if (msg_handler_) msg_handler_(topic, *addr, *decoded.message, payload);

    Message message{std::move(topic), std::make_shared<const Address>(std::move(*addr)), std::move(decoded.message)};
    std::shared_ptr<PendingFanOut> rest;
    for (const auto& [name, ch] : sub_channels_) {
      if (!isChannelInterested(name, message.Topic, *message.Addr, *message.Payload)) continue;
      if (mode == FanOut::kWaiting) {
        sendWaiting(name, *ch, message);
        continue;
      }
      if (ch->TrySend(message)) continue;
      // Full (or no reader waits at a hand-over queue): the delivery thread waits for it,
      // after this message's other queues and before any later message.
      if (!rest) rest = std::make_shared<PendingFanOut>(PendingFanOut{message, {}});
      rest->channels.push_back(name);
    }
    return rest;
  } catch (...) {
    log::Error("<MqttAd> onMessage CRASHED with error :", FaultText(std::current_exception()));
    return nullptr;
  }
}

void MqttTransport::finishFanOut(const PendingFanOut& rest) {
  try {
    std::lock_guard lock(channel_reg_mux_);
    for (const auto& name : rest.channels) {
      // A queue unregistered meanwhile gets nothing more.
      if (auto ch = sub_channels_.find(name); ch != sub_channels_.end()) sendWaiting(name, *ch->second, rest.message);
    }
  } catch (...) {
    log::Error("<MqttAd> onMessage CRASHED with error :", FaultText(std::current_exception()));
  }
}

void MqttTransport::sendWaiting(const std::string& name, BoundedQueue<Message>& ch, const Message& message) {
  const int64_t timeout_ms = receive_ch_timeout_ms_.load();
  if (ch.SendFor(message, std::chrono::milliseconds(timeout_ms))) return;
  if (ch.closed()) {
    // The owner closed it without unregistering first; nothing can be delivered.
    log::Debug("<MqttAd> Channel is closed: ", name);
    return;
  }
  log::Info("<MqttAd> Channel is not read for ", SecondsText(timeout_ms));
}

bool MqttTransport::isChannelInterested(const std::string& name, const std::string& topic, const Address& addr,
                                        const VeskMessage& msg) {
  try {
    if (auto f = sub_filter_funcs_.find(name); f != sub_filter_funcs_.end() && f->second) {
      return f->second(topic, addr, msg);
    }
    if (auto f = sub_filters_.find(name); f != sub_filters_.end()) return FilterAccepts(f->second, topic, msg);
    return true;
  } catch (...) {
    log::Error("<MqttAd> Filter CRASHED with error :", FaultText(std::current_exception()));
    return false;
  }
}

// ---- publishing ----

Status MqttTransport::publishBytes(const std::string& topic, const std::string& payload) {
  // Topics may come from outside input ("resp_to"); a wildcard would make the broker close
  // the connection and an over-long one would be cut in the packet.
  if (Status bad = CheckPublishTopic(topic); !bad.ok()) {
    log::Error("<MqttAd> Can't publish to topic ", Shortened(topic), ": ", bad.message());
    return bad;
  }
  // The client refuses a message while 100 are still waiting to be written. While it is
  // connected they drain quickly, so a burst waits for room (up to the 30-second write
  // time-out, which the client has no setting for) instead of losing messages. While it
  // is disconnected the refusal is returned at once.
  const auto deadline = std::chrono::steady_clock::now() + kWriteTimeout;
  for (;;) {
    try {
      GiveWay give_way(delivery_queue_);
      mqtt::delivery_token_ptr tok = client_->publish(topic, payload.data(), payload.size(), pub_qos_, false);
      // The client writes from another thread of its own, which needs the lock that a
      // receiving thread held up by a full delivery queue keeps. Then the message would
      // wait until a consumer makes room; instead the give-way stays raised until the
      // broker has it (at most the synchronous publish time-out).
      if (delivery_queue_.Full()) waitForDelivery(*tok);
      return {};
    } catch (const mqtt::exception& e) {
      if (e.get_return_code() != MQTTASYNC_MAX_BUFFERED_MESSAGES || !IsConnected() || stopping_ ||
          std::chrono::steady_clock::now() >= deadline) {
        return Error(e.what());
      }
    } catch (const std::exception& e) {
      return Error(e.what());
    }
    std::this_thread::sleep_for(kPublishRoomPoll);
  }
}

void MqttTransport::waitForDelivery(mqtt::delivery_token& tok) {
  try {
    (void)tok.wait_for(kSyncPublishTimeout);
  } catch (const std::exception&) {
    // Publication failures after hand-over are not reported.
  }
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
