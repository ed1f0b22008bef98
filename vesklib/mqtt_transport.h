// MqttTransport: the service's one connection to the hub's MQTT broker.
//
// It connects with a fixed set of client settings and a start-up retry schedule, keeps
// the set of subscribed topics and restores it after every (re)connection, hands every
// received MQTT message to its MqttDispatcher (parsing, consumer queues, their backlogs,
// waits and drops), and publishes envelopes.
//
// Ownership: start-up (or the connection pool) owns the transport; every other user
// holds a plain reference for as long as the transport lives. Consumer queues belong to
// their users; the transport never closes them.
//
// Threads: one network thread, started by Start, talks to the broker: it connects (with
// automatic reconnection and growing pauses), reads, writes and keeps the link alive; it
// sleeps in poll until the socket or another thread needs it, or the keep-alive does. It
// always reads, since handing a message to the dispatcher never waits; a link that
// reports an error or hang-up, fails a read or write, or stays silent for a keep-alive
// and the ping time-out is closed at once and re-established. When the start-up
// schedule has failed it goes on trying in the background with the reconnection pauses.
// Each connect or connection-lost event runs on a thread of its own. Payloads above
// kMaxPayloadBytes are refused on the network thread.
//
// Locks (one lock order: sub_mu_ -> prefix_mu_ -> ack_mu_ -> link_mu_ -> tasks_mu_; the
// dispatcher's locks are never held while taking one of these): sub_mu_ guards subs_ and
// serialises Subscribe, Unsubscribe and the re-subscription after a connection (held
// while the broker answers, at most the acknowledgement wait). prefix_mu_ (reader/writer)
// guards the global prefix. ack_mu_ guards the answers awaited from the broker; link_mu_
// the connection state shared with the network thread; tasks_mu_ the callback threads.
// All public members are safe to call from any thread, except the TLS set-up
// (ConfigureTls, ConfigureBrokerTls) and the Set* waits, which must run before Start.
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
#include "vesklib/mqtt_dispatcher.h"
#include "vesklib/mqtt_transport_option.h"
#include "vesklib/utils/error.h"
#include "vesklib/utils/topic_name.h"

struct mosquitto;
struct mosquitto_message;

namespace vesk {

class MqttTransport {
 public:
  static constexpr int kDefaultStartFailRetryCount = 10;
  static constexpr int kDefaultReceiveChTimeoutSec = 10;
  static constexpr std::chrono::seconds kSubscribeAckWait{20};
  static constexpr std::chrono::seconds kStartRetryPauseUnit{1};
  // What one consumer's backlog holds at most (MqttDispatcher).
  static constexpr std::size_t kDeliveryQueueCapacity = MqttDispatcher::kBacklogMessages;
  static constexpr std::size_t kDeliveryQueueBytes = MqttDispatcher::kBacklogBytes;
  static constexpr std::chrono::seconds kKeepAlive{30};
  // How long a ping may go unanswered: a link silent for the keep-alive and this is lost.
  static constexpr std::chrono::seconds kPingTimeout{10};
  static constexpr int kShortestKeepAliveSec = 5;
  static constexpr std::chrono::milliseconds kMinReconnectPause{1000};
  static constexpr std::chrono::milliseconds kMaxReconnectPause{10 * 60 * 1000};
  // How long a QoS 1 publication may wait for the broker's acknowledgement before it is
  // given up with an error line.
  static constexpr std::chrono::seconds kPublishAckWait{30};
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

  // Starts the network thread and connects. Attempt n that fails is followed by a pause
  // of n×n seconds; at most startFailRetryCount-1 attempts (nine by default, but always
  // at least one). The automatic reconnection may connect first, during a pause or an
  // attempt: that counts as connected too. Every wait is bounded. Returns the last client
  // error when no attempt connected; the network thread then keeps trying with the
  // reconnection pauses, and the first connection is handled as any reconnection.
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

  // Also TLS for an ssl:// or mqtts:// broker, from files named directly: the broker's
  // CA (empty: the system's roots), and the client certificate and its key (both or
  // neither). Call before Start.
  Status ConfigureBrokerTls(const std::string& ca_file, const std::string& cert_file, const std::string& key_file);

  // Stops taking messages from the broker (nothing more is read, so nothing more is
  // acknowledged), then waits, at most `bound`, until every message already received has
  // been handed to its consumer queues (each with its usual wait) or dropped. Publishing
  // goes on working. Returns false when the bound ended the wait.
  bool StopReceiving(std::chrono::milliseconds bound);

  // Sends the broker a DISCONNECT, letting in-flight work finish for up to `quiesce_ms`,
  // and ends the network thread. Start connects again. The service itself disconnects
  // only when it stops; the connection pool and tests do too.
  Status Disconnect(int quiesce_ms);
  bool IsConnected() const;
  // Connections made since construction (a test sees a reconnection here).
  uint64_t Connections() const { return connections_.load(); }

  // Called on a thread of its own after every connection (true) and loss (false).
  void SetConnectionStateHandler(std::function<void(bool connected)> handler);

  // Messages dropped per consumer queue name since start.
  std::map<std::string, uint64_t> DroppedPerConsumer() const { return dispatcher_->DroppedPerConsumer(); }
  const MqttDispatcher& Dispatcher() const { return *dispatcher_; }

  // Optional callback for every parsed message; set before Start. It runs on the
  // network thread and must return quickly.
  void SetMessageHandler(MessageHandler handler);
  // Waits of the transport, shortened by tests; the defaults are the constants above.
  void SetReceiveChTimeout(std::chrono::milliseconds timeout);
  void SetStartFailRetryCount(int count);
  void SetStartRetryPauseUnit(std::chrono::milliseconds unit);
  void SetSubscribeAckWait(std::chrono::milliseconds wait);
  void SetMaxPayloadBytes(std::size_t bytes);
  // Keep-alive announced to the broker (whole seconds, at least the client library's
  // shortest, 5) and the ping time-out.
  void SetKeepAlive(std::chrono::seconds keep_alive, std::chrono::milliseconds ping_timeout);
  // Pauses between reconnection attempts: the first, doubled up to the longest.
  void SetReconnectPauses(std::chrono::milliseconds first, std::chrono::milliseconds longest);
  void SetPublishAckWait(std::chrono::milliseconds wait);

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
                uint8_t sub_qos, uint8_t pub_qos, std::string global_prefix);

  Status createClient();
  // The caller's topic with the global prefix applied (subscribe and unsubscribe rule).
  std::string brokerTopic(std::string_view topic) const;
  Status unsubscribeLocked(const std::string& broker_topic);
  Status publishBytes(const std::string& topic, const std::string& payload);
  // One start-up attempt; success also when the network thread connected by itself.
  Status connectOnce();
  // Sleeps `pause` unless the network thread connects first; true when it did.
  bool pauseUnlessConnected(std::chrono::milliseconds pause);
  void startNetworkThread();
  void stopNetworkThread();

  // ---- the network thread (mqtt_network.cpp) ----
  void networkLoop();
  // Reads, writes and keeps a made connection alive; one round of it.
  void serveLink();
  // Starts a connection; false (and the attempt ended with the error) when it can't.
  bool beginConnect();
  // Marks the link down: an attempt that was under way fails with `error`; a connection
  // that was up is lost (its handler runs, and a reconnection is planned).
  void linkDown(const std::string& error);
  // Closes the socket of a link found dead and marks it down.
  void dropLink(const std::string& error);
  // Gives up publications the broker has not acknowledged in time (logged).
  void expirePublications();
  // Wakes the network thread (a publish, a subscription, a request to stop).
  void wake() const;
  static void onConnectCallback(struct mosquitto*, void* self, int rc);
  static void onDisconnectCallback(struct mosquitto*, void* self, int rc);
  static void onMessageCallback(struct mosquitto*, void* self, const struct mosquitto_message* msg);
  static void onSubscribeCallback(struct mosquitto*, void* self, int mid, int count, const int* granted);
  static void onUnsubscribeCallback(struct mosquitto*, void* self, int mid);
  static void onPublishCallback(struct mosquitto*, void* self, int mid);
  static void onLogCallback(struct mosquitto*, void* self, int level, const char* text);

  // The broker's answer to a subscribe or unsubscribe (by message id). kRefused: a topic
  // was refused. kLost: the connection ended first.
  enum class Ack { kPending, kDone, kRefused, kLost };
  // Waits up to `wait` for the answer to `mid`; kPending when none came in time.
  Ack waitForAck(int mid, std::chrono::milliseconds wait, std::vector<int>* granted = nullptr);
  // Registers `mid` as awaited; called with ack_mu_ held, right after the request.
  void expectAckLocked(int mid);
  void forgetAckLocked(int mid);

  void enqueueReceived(std::string topic, std::string_view payload);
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

  ConnectionLostHandler connection_lost_handler_;  // empty: onConnectionLost logs
  std::function<void(bool)> connection_state_handler_;  // set before Start
  const uint8_t sub_qos_;
  const uint8_t pub_qos_;

  mutable std::mutex sub_mu_;
  std::map<std::string, uint8_t> subs_;

  mutable std::shared_mutex prefix_mu_;
  std::string global_topic_prefix_;

  // Channel registry, fan-out, consumer backlogs; the network thread hands it messages.
  std::unique_ptr<MqttDispatcher> dispatcher_;

  std::atomic<int> start_fail_retry_count_{kDefaultStartFailRetryCount};
  std::string cert_dir_;
  // Private directory holding the trusted roots gathered from the three root files, as
  // the one file the client reads them from; removed with the transport.
  std::string tls_dir_;
  std::atomic<int64_t> start_retry_pause_unit_ms_{1000};
  std::atomic<int64_t> subscribe_ack_wait_ms_{20000};
  std::atomic<std::size_t> max_payload_bytes_{kMaxPayloadBytes};
  // Link settings, fixed before Start (read by the network thread).
  int keep_alive_sec_ = static_cast<int>(kKeepAlive.count());
  std::chrono::milliseconds ping_timeout_{kPingTimeout};
  std::chrono::milliseconds min_reconnect_pause_{kMinReconnectPause};
  std::chrono::milliseconds max_reconnect_pause_{kMaxReconnectPause};
  std::chrono::milliseconds publish_ack_wait_{kPublishAckWait};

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
  // Once a connection was made, or the start-up schedule has given up, the network
  // thread reconnects by itself at reconnect_at_.
  bool auto_reconnect_ = false;
  bool user_disconnected_ = false;
  // The network thread should end (Disconnect, destructor).
  bool thread_exit_ = false;
  // The network thread runs (between Start and Disconnect or the destructor).
  bool network_running_ = false;
  // The attempt under way was asked for by Start (it logs its own failures).
  bool attempt_by_start_ = false;
  // StopReceiving: nothing more is read. rounds_ counts the network thread's rounds, so
  // StopReceiving knows when no read is under way any more.
  bool stop_reading_ = false;
  uint64_t rounds_ = 0;
  std::chrono::steady_clock::time_point reconnect_at_{};
  std::chrono::milliseconds reconnect_pause_{0};
  // 3.1.1 until a broker refuses that version; then 3.1.
  bool use_mqtt31_ = false;
  bool ever_connected_ = false;
  // The last error line of the client library (the TLS library's cause of a failed
  // handshake), added to the error of the attempt it belongs to.
  std::string library_error_;
  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> connections_{0};
  // Messages published while disconnected since the last connection.
  std::atomic<int> offline_publishes_{0};
  int wake_fd_ = -1;
  std::thread network_thread_;

  // ---- network thread only ----
  // When the broker was last heard from (bytes read) on the current link.
  std::chrono::steady_clock::time_point last_heard_{};

  // ---- answers awaited from the broker; guarded by ack_mu_ ----
  std::mutex ack_mu_;
  std::condition_variable ack_cv_;
  struct AckState {
    Ack ack = Ack::kPending;
    std::vector<int> granted;
  };
  std::map<int, AckState> acks_;
  // QoS 1 publications not yet acknowledged, with the time each was handed over.
  std::map<int, std::chrono::steady_clock::time_point> unacked_publications_;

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
