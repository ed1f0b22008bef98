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
// Threads: the MQTT client calls back on its own network thread. Nothing blocks there
// longer than handing a received message to the transport's delivery queue (100
// messages, 2 MiB): one delivery thread of the transport parses and fans out the
// messages one at a time in arrival order, and each connect or connection-lost event
// runs on a thread of its own. When nothing is queued or being delivered, the network
// thread parses and fans out the message itself, giving it only to queues with room at
// once (never waiting); the queues it could not serve are left to the delivery thread
// before any later message, so a steady stream costs no thread hand-over. The network thread waits for room in the delivery queue
// only while no other thread needs the client: every call into the client (publish,
// subscribe, connection checks, the waits for their answers) gives way first (see
// MqttDeliveryQueue), so a consumer that publishes while its own queue is full never
// waits on itself through the client's lock. The client writes from a thread of its own
// that needs the same lock, so a publish made while the delivery queue is full keeps its
// give-way until the broker has the message (at most kSyncPublishTimeout); otherwise a
// publish never waits. Payloads above kMaxPayloadBytes are refused on the network thread
// before they are queued.
//
// Locks: sub_mutex_ guards subs_ and serialises Subscribe, Unsubscribe and the
// re-subscription after a connection (held while the broker answers). channel_reg_mux_
// guards the three registration maps and is held for the whole fan-out of one message.
// prefix_mux_ (reader/writer) guards the global prefix; it is the only lock taken while
// holding sub_mutex_. All public members are safe to call from any thread, except
// ConfigureTls, which replaces the client and must run before Start.
#pragma once

#include <atomic>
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

#include <mqtt/async_client.h>

#include "vesklib/address.h"
#include "vesklib/message.h"
#include "vesklib/message_ch.h"
#include "vesklib/mqtt_delivery_queue.h"
#include "vesklib/mqtt_transport_option.h"
#include "vesklib/utils/error.h"
#include "vesklib/utils/topic_name.h"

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
  static constexpr std::chrono::seconds kSyncPublishTimeout{5};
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
  // when named, and the ALPN name "x-amzn-mqtt-ca" when `is_aws`. Replaces the client;
  // call before Start. On error the transport keeps its earlier settings.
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

  MqttTransport(std::string server_uri, std::string client_id, mqtt::connect_options options,
                uint8_t sub_qos, uint8_t pub_qos);

  Status createClient();
  // The caller's topic with the global prefix applied (subscribe and unsubscribe rule).
  std::string brokerTopic(std::string_view topic) const;
  Status unsubscribeLocked(const std::string& broker_topic);
  Status publishBytes(const std::string& topic, const std::string& payload);
  // Waits (bounded) until the broker has the message; outcome ignored.
  void waitForDelivery(mqtt::delivery_token& tok);
  // One start-up attempt; success also when the client connected by itself meanwhile.
  Status connectOnce();
  // Sleeps `pause` unless the client connects by itself first; true when it did.
  bool pauseUnlessConnected(std::chrono::milliseconds pause);

  // Callbacks of the client and the tasks they start.
  void enqueueReceived(mqtt::const_message_ptr msg);
  void deliveryLoop();
  // kWaiting: every interested queue gets the message, each waiting up to the receive
  // time-out (the delivery thread). kWithoutWaiting: only queues with room now get it;
  // the others are returned (the network thread).
  enum class FanOut { kWaiting, kWithoutWaiting };
  std::shared_ptr<PendingFanOut> onMessage(const std::string& topic, std::string_view payload, FanOut mode);
  void finishFanOut(const PendingFanOut& rest);
  void sendWaiting(const std::string& name, BoundedQueue<Message>& ch, const Message& message);
  bool isChannelInterested(const std::string& name, const std::string& topic, const Address& addr,
                           const VeskMessage& msg);
  void onConnect();
  void onConnectionLost(const std::string& cause);
  void spawnCallbackTask(std::function<void()> task);

  const std::string server_uri_;
  const std::string client_id_;
  // The client settings; ConfigureTls adds TLS to them before the client is re-created.
  mqtt::connect_options mqtt_options_;
  mqtt::create_options create_options_;
  std::unique_ptr<mqtt::async_client> client_;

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

  // Received messages in arrival order, from the client's thread to delivery_thread_.
  // Mutable: const members that ask the client (IsConnected) give way on it.
  mutable MqttDeliveryQueue delivery_queue_{kDeliveryQueueCapacity, kDeliveryQueueBytes};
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
// Fails only when the client refuses the URI or client id.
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
