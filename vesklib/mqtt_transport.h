// MqttTransport: the service's one connection to the hub's MQTT broker.
//
// It connects with a fixed set of client settings and a start-up retry schedule, keeps
// the set of subscribed topics and restores it after every (re)connection, turns every
// received MQTT message into a Message (topic, parsed Address, parsed VeskMessage) and
// offers it to every registered consumer queue whose filter accepts it, and publishes
// envelopes.
//
// Ownership: start-up (or the connection pool) owns the transport; every other user
// holds a plain reference for as long as the transport lives. Consumer queues belong to
// their users; the transport never closes them.
//
// Threads: one network thread of the transport talks to the broker: it connects (with
// automatic reconnection and growing pauses once a connection was made), reads and
// writes, and sends keep-alives; it sleeps until the socket or another thread needs it,
// or the keep-alive does. Received messages go to the delivery queue (100 messages,
// 2 MiB), from which one delivery thread parses and fans them out one at a time in
// arrival order; when nothing is queued or being delivered, the network thread parses and
// fans out the message itself, giving it only to queues with room at once (never
// waiting), and leaves the queues it could not serve to the delivery thread before any
// later message, so a steady stream costs no thread hand-over. While the delivery queue
// is full the network thread stops reading (the broker holds the rest back) but goes on
// writing: a consumer whose own queue is full can still publish and subscribe. Each
// connect or connection-lost event runs on a thread of its own. Payloads above
// kMaxPayloadBytes are refused on the network thread before they are queued.
//
// Locks: sub_mutex_ guards subs_ and serialises Subscribe, Unsubscribe and the
// re-subscription after a connection (held while the broker answers). channel_reg_mux_
// guards the three registration maps and is held for the whole fan-out of one message.
// prefix_mux_ (reader/writer) guards the global prefix; it and ack_mu_ are the only locks
// taken while holding sub_mutex_. link_mu_ guards the connection state shared with the
// network thread; ack_mu_ the answers awaited from the broker. All public members are safe to call from any thread, except
// ConfigureTls, which sets up the client's TLS and must run before Start.
#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>


#include "vesklib/address.h"
#include "vesklib/message.h"
#include "vesklib/message_ch.h"
#include "vesklib/mqtt_broker_uri.h"
#include "vesklib/mqtt_delivery_queue.h"
#include "vesklib/mqtt_transport_option.h"
#include "vesklib/utils/error.h"
#include "vesklib/utils/topic_name.h"

struct mosquitto;
struct mosquitto_message;

namespace vesk {

// The queues a received message still has to reach, with the message itself.
struct PendingFanOut {
  Message message;
  std::vector<std::string> channels;
};

class MqttTransport {
 public:
  static constexpr int kDefaultStartFailRetryCount = 10;
  static constexpr int kDefaultReceiveChTimeoutSec = 10;
  static constexpr std::chrono::seconds kSubscribeAckWait{20};
  static constexpr std::chrono::seconds kStartRetryPauseUnit{1};
  static constexpr std::size_t kDeliveryQueueCapacity = 100;
  // Bytes (topic and payload) the delivery queue holds beyond its first message.
  static constexpr std::size_t kDeliveryQueueBytes = 2 * 1024 * 1024;
  // The largest payload taken from the broker. The largest hub message is the site
  // document, about 150 KB for a home of 200 devices; anything above this bound is no
  // hub message and is refused before it is queued, so a flood cannot fill memory.
  static constexpr std::size_t kMaxPayloadBytes = 512 * 1024;
  // How long one start-up attempt waits for the broker's answer: the client's connect
  // time-out and a margin.
  static constexpr std::chrono::seconds kConnectAnswerWait{35};

  ~MqttTransport();
  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;

  // Connects. Attempt n that fails is followed by a pause of n×n seconds; at most
  // startFailRetryCount-1 attempts (nine by default, but always at least one). The
  // client's own automatic reconnection may connect first, during a pause or an attempt:
  // that counts as connected too. Every wait is bounded. Returns the last client error
  // when no attempt connected.
  Status Start();

  // Subscribes `topic` (global prefix applied) with the subscription QoS and waits up to
  // 20 s for the broker's acknowledgement. Blank topics succeed without doing anything.
  // Acknowledged topics are remembered and restored after a reconnection; so is a topic
  // that failed only because the connection was down (the next connection subscribes
  // it), though the error is still returned.
  Status Subscribe(std::string_view topic);
  // Unsubscribes and forgets `topic`; after a time-out the topic stays remembered.
  Status Unsubscribe(std::string_view topic);
  // Unsubscribes every remembered topic; errors are logged and the loop goes on.
  void UnsubscribeAll();

  // Registers a consumer queue under `name`; a later registration replaces it. Without
  // a filter the queue receives every message.
  void RegisterChannel(const std::string& name, MessageCh ch);
  void RegisterChannelWithFilter(const std::string& name, MessageCh ch, VeskFilter filter);
  void RegisterChannelWithFilterFunc(const std::string& name, MessageCh ch, FilterFunc filter);
  // After this returns nothing more is sent to the queue, so its owner may close it.
  void UnregisterChannel(const std::string& name);
  bool IsChannelRegistered(const std::string& name) const;
  // Names of the registered queues, in byte order.
  std::vector<std::string> ChannelNames() const;

  // Publishes to the topic of `addr`. Returns once the client has the message (or has
  // refused it, which is not reported); an encoding error or a topic that is no valid
  // MQTT topic name (CheckPublishTopic) is logged and returned, and nothing is sent.
  Status Publish(Address addr, const VeskMessage& msg);
  // As Publish, but returns the client's refusal (for example when not connected).
  // The topic may come from outside input; it is checked as in Publish.
  Status PublishToTopic(std::string_view topic, const VeskMessage& msg);
  // Publishes `response` to the request's "resp_to"; "empty response topic" without one.
  Status RespondToRequest(const VeskMessage& request, const VeskMessage& response);

  // Gives the connection TLS from the PEM files in `cert_dir` (root-ca-1.pem, and
  // root-ca-2.pem / root-ca-3.pem when readable), with the client certificate and key
  // when named, and the ALPN name "x-amzn-mqtt-ca" when `is_aws`; used only when the
  // broker URI asks for TLS (ssl://, mqtts://). Call before Start. On error the transport keeps its earlier settings.
  Status ConfigureTls(const std::string& private_key_file_name, const std::string& cert_file_name,
                      const std::string& cert_dir, bool is_aws);

  // Disconnects, letting in-flight work finish for up to `quiesce_ms`. The service
  // itself never disconnects; the connection pool and tests do.
  Status Disconnect(int quiesce_ms);
  bool IsConnected() const;

  // Optional callback for every parsed message; set before Start.
  void SetMessageHandler(MessageHandler handler);
  // Waits of the transport, shortened by tests; the defaults are the constants above.
  void SetReceiveChTimeout(std::chrono::milliseconds timeout);
  void SetStartFailRetryCount(int count);
  void SetStartRetryPauseUnit(std::chrono::milliseconds unit);
  void SetSubscribeAckWait(std::chrono::milliseconds wait);
  void SetMaxPayloadBytes(std::size_t bytes);

  std::string ClientId() const { return client_id_; }
  std::string getGlobalTopicPrefix() const;
  // The remembered broker topics (global prefix applied), in byte order.
  std::vector<std::string> SubscribedTopics() const;

 private:
  friend Result<std::unique_ptr<MqttTransport>> NewMqttTransport(
      const std::string&, const std::string&, const std::string&, const std::string&, bool, uint8_t, uint8_t);
  friend Result<std::unique_ptr<MqttTransport>> NewMqttTransportFromConfigs(
      const MqttConnectionConfigs&, const std::vector<MqttTransportOption>&);

  // What CONNECT carries besides the client id.
  struct Credentials {
    std::string username;
    std::string password;
    bool clean_session = true;
  };

  MqttTransport(std::string server_uri, BrokerUri broker, std::string client_id, Credentials credentials,
                uint8_t sub_qos, uint8_t pub_qos);

  Status createClient();
  // The caller's topic with the global prefix applied (subscribe and unsubscribe rule).
  std::string brokerTopic(std::string_view topic) const;
  Status unsubscribeLocked(const std::string& broker_topic);
  Status publishBytes(const std::string& topic, const std::string& payload);
  // One start-up attempt; success also when the network thread connected by itself.
  Status connectOnce();
  // Sleeps `pause` unless the network thread connects first; true when it did.
  bool pauseUnlessConnected(std::chrono::milliseconds pause);

  // ---- the network thread (mqtt_network.cpp) ----
  void networkLoop();
  // Starts a connection; false (and the attempt ended with the error) when it can't.
  bool beginConnect();
  // Marks the link down: an attempt that was under way fails with `error`; a connection
  // that was up is lost (its handler runs, and a reconnection is planned).
  void linkDown(const std::string& error);
  // Wakes the network thread (a publish, a subscription, a request to stop).
  void wake() const;
  static void onConnectCallback(struct mosquitto*, void* self, int rc);
  static void onDisconnectCallback(struct mosquitto*, void* self, int rc);
  static void onMessageCallback(struct mosquitto*, void* self, const struct mosquitto_message* msg);
  static void onSubscribeCallback(struct mosquitto*, void* self, int mid, int count, const int* granted);
  static void onUnsubscribeCallback(struct mosquitto*, void* self, int mid);

  // The broker's answer to a subscribe or unsubscribe (by message id). kRefused: a topic
  // was refused. kLost: the connection ended first.
  enum class Ack { kPending, kDone, kRefused, kLost };
  // Waits up to `wait` for the answer to `mid`; kPending when none came in time.
  Ack waitForAck(int mid, std::chrono::milliseconds wait, std::vector<int>* granted = nullptr);
  // Registers `mid` as awaited; called with ack_mu_ held, right after the request.
  void expectAckLocked(int mid);
  void forgetAckLocked(int mid);

  // Callbacks of the client and the tasks they start.
  void enqueueReceived(std::string topic, std::string_view payload);
  void deliveryLoop();
  // kWaiting: every interested queue gets the message, each waiting up to the receive
  // time-out (the delivery thread). kWithoutWaiting: only queues with room now get it;
  // the others are returned (the network thread).
  enum class FanOut { kWaiting, kWithoutWaiting };
  std::shared_ptr<PendingFanOut> onMessage(std::string topic, std::string_view payload, FanOut mode);
  void finishFanOut(const PendingFanOut& rest);
  void sendWaiting(const std::string& name, BoundedQueue<Message>& ch, const Message& message);
  bool isChannelInterested(const std::string& name, const std::string& topic, const Address& addr,
                           const VeskMessage& msg);
  void onConnect();
  void onConnectionLost(const std::string& cause);
  void spawnCallbackTask(std::function<void()> task);

  const std::string server_uri_;
  const BrokerUri broker_;
  const std::string client_id_;
  const Credentials credentials_;
  // The client; made by createClient, used by the network thread and, for requests
  // (publish, subscribe), by any thread: the library locks its own state.
  struct mosquitto* client_ = nullptr;

  MessageHandler msg_handler_;
  // Whether msg_handler_ is set, read by the network thread without the lock.
  std::atomic<bool> has_msg_handler_{false};
  ConnectionLostHandler connection_lost_handler_;  // empty: onConnectionLost logs
  const uint8_t sub_qos_;
  const uint8_t pub_qos_;

  mutable std::mutex sub_mutex_;
  std::map<std::string, uint8_t> subs_;

  mutable std::mutex channel_reg_mux_;
  std::map<std::string, MessageCh> sub_channels_;
  std::map<std::string, VeskFilter> sub_filters_;
  std::map<std::string, FilterFunc> sub_filter_funcs_;

  mutable std::shared_mutex prefix_mux_;
  std::string global_topic_prefix_;
  // Whether a prefix was configured; spares every received message the prefix lock.
  std::atomic<bool> has_topic_prefix_{false};

  std::atomic<int> start_fail_retry_count_{kDefaultStartFailRetryCount};
  std::string cert_dir_;
  // Private directory holding the trusted roots gathered from the three root files, as
  // the one file the client reads them from; removed with the transport.
  std::string tls_dir_;
  std::atomic<int64_t> receive_ch_timeout_ms_{kDefaultReceiveChTimeoutSec * 1000};
  std::atomic<int64_t> start_retry_pause_unit_ms_{1000};
  std::atomic<int64_t> subscribe_ack_wait_ms_{20000};
  std::atomic<std::size_t> max_payload_bytes_{kMaxPayloadBytes};

  // ---- connection state, shared with the network thread; guarded by link_mu_ ----
  enum class Link { kDown, kConnecting, kUp };
  mutable std::mutex link_mu_;
  std::condition_variable link_cv_;
  Link link_ = Link::kDown;
  // Start-up attempts: requested by connectOnce, counted when they end.
  bool attempt_requested_ = false;
  uint64_t attempts_ended_ = 0;
  std::string attempt_error_;
  std::chrono::steady_clock::time_point connect_deadline_{};
  // Once a connection was made, the network thread reconnects by itself at reconnect_at_.
  bool ever_connected_ = false;
  bool user_disconnected_ = false;
  std::chrono::steady_clock::time_point reconnect_at_{};
  std::chrono::milliseconds reconnect_pause_{0};
  // 3.1.1 until a broker refuses that version; then 3.1.
  bool use_mqtt31_ = false;
  std::atomic<bool> connected_{false};
  // Messages published while disconnected since the last connection.
  std::atomic<int> offline_publishes_{0};
  int wake_fd_ = -1;
  std::thread network_thread_;

  // ---- answers awaited from the broker; guarded by ack_mu_ ----
  std::mutex ack_mu_;
  std::condition_variable ack_cv_;
  struct AckState {
    Ack ack = Ack::kPending;
    std::vector<int> granted;
  };
  std::map<int, AckState> acks_;
  // Entries of acks_, readable by the network thread without the lock.
  std::atomic<int> answers_awaited_{0};

  // Received messages in arrival order, from the network thread to delivery_thread_.
  MqttDeliveryQueue delivery_queue_{kDeliveryQueueCapacity, kDeliveryQueueBytes, [this] { wake(); }};
  std::thread delivery_thread_;

  struct CallbackTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu_;
  std::list<CallbackTask> tasks_;
  std::atomic<bool> stopping_{false};
  // Counts lost connections, so a wait for an answer on a connection that is gone ends.
  std::atomic<uint64_t> connection_epoch_{0};
};

// A transport with the service's client settings (no TLS, no prefix). Does not connect.
// Fails only when the URI names no usable broker (ParseBrokerUri) or the client can't be made.
Result<std::unique_ptr<MqttTransport>> NewMqttTransport(const std::string& server_uri,
                                                        const std::string& client_id,
                                                        const std::string& username,
                                                        const std::string& password, bool clean_session,
                                                        uint8_t sub_qos, uint8_t pub_qos);

// A transport from a settings record; the options adjust a copy first. When both a key
// and a certificate file are named, TLS is configured; a TLS error is logged and the
// transport is returned without TLS.
Result<std::unique_ptr<MqttTransport>> NewMqttTransportFromConfigs(
    const MqttConnectionConfigs& configs, const std::vector<MqttTransportOption>& options);

}  // namespace vesk
