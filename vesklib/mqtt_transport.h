// MqttTransport: the service's one connection to the hub's MQTT broker.
//
// It keeps the set of subscribed topics and restores it after every (re)connection,
// applies the global topic prefix, publishes envelopes, and joins two parts it owns:
// the MqttConnection (the client, its network thread, link state, keep-alive,
// reconnection, the broker's acknowledgements, TLS) and the MqttDispatcher (the consumer
// queues, parsing, fan-out, each queue's overflow with its wait and drops). Received
// messages go from the connection's network thread straight to the dispatcher, which
// never waits, so a consumer that does not read costs neither the link nor any other
// consumer.
//
// Ownership: start-up (or the connection pool) owns the transport; every other user
// holds a plain reference for as long as the transport lives. Consumer queues belong to
// their users; the transport never closes them.
//
// Threads: callers' threads; the connection's network thread (received messages, via
// onReceived); a thread per connect and loss event (onConnect, onConnectionLost); the
// dispatcher's time-keeper (the receive time-out of every queue). Payloads above
// kMaxPayloadBytes are refused on the network thread. A consumer that reads more slowly
// than messages come pauses the reading of the socket for a bounded time
// (MqttDispatcher::ReadPause), so a flood waits at the broker instead of being dropped here.
//
// Locks: sub_mu_ guards subs_ and serialises Subscribe, Unsubscribe and the
// re-subscription after a connection (held while the broker answers, at most the
// acknowledgement wait); the global prefix is fixed at construction and needs none.
// Order: sub_mu_, then the connection's locks (MqttConnection); the
// dispatcher's locks are never held while taking one of these, nor the other way round.
// All public members are safe to call from any thread, except the TLS set-up
// (ConfigureTls, ConfigureBrokerTls) and the link settings (SetKeepAlive,
// SetReconnectPauses, SetConnectionStateHandler), which must run before Start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>


#include "vesklib/address.h"
#include "vesklib/message.h"
#include "vesklib/message_ch.h"
#include "vesklib/mqtt_broker_uri.h"
#include "vesklib/mqtt_connection.h"
#include "vesklib/mqtt_dispatcher.h"
#include "vesklib/mqtt_transport_option.h"
#include "vesklib/utils/error.h"
#include "vesklib/utils/mutex.h"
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
  // What one consumer queue holds at most beyond the consumer's own capacity (MessageQueue).
  static constexpr std::size_t kOverflowMessages = MessageQueue::kOverflowMessages;
  static constexpr std::size_t kOverflowBytes = MessageQueue::kOverflowBytes;
  // Link settings (MqttConnection): keep-alive and ping time-out, reconnection pauses,
  // the wait for a publication's acknowledgement.
  static constexpr std::chrono::seconds kKeepAlive = MqttConnection::kKeepAlive;
  static constexpr std::chrono::seconds kPingTimeout = MqttConnection::kPingTimeout;
  static constexpr std::chrono::milliseconds kMinReconnectPause = MqttConnection::kMinReconnectPause;
  static constexpr std::chrono::milliseconds kMaxReconnectPause = MqttConnection::kMaxReconnectPause;
  static constexpr std::chrono::seconds kPublishAckWait = MqttConnection::kPublishAckWait;
  // The largest payload taken from the broker. The largest hub message is the site
  // document, about 150 KB for a home of 200 devices; anything above this bound is no
  // hub message and is refused before it is queued, so a flood cannot fill memory.
  static constexpr std::size_t kMaxPayloadBytes = 512 * 1024;
  // The largest answer to a request of this process (matched by its pending request):
  // the hub core's site document of a big home (a 5,000-device home is about 2.3 MB).
  static constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;
  // How long one start-up attempt waits for the broker's answer: the client's connect
  // time-out and a margin.
  static constexpr std::chrono::seconds kConnectAnswerWait = MqttConnection::kConnectAnswerWait;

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
  // neither). The files are only recorded here: every connection attempt reads them
  // again, so a file put in place or mended later is used by the next attempt, and each
  // one that is missing or does not load is named with its setting (kBroker*Setting in
  // mqtt_tls.h) and path in that attempt's error line. Fails only for a certificate
  // without its key or the reverse (the CA is still used, without a client
  // certificate), and, for a tcp:// broker (which uses none of them), for a file that
  // does not load. Call before Start.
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
  uint64_t Connections() const { return connection_->Connections(); }
  // Why the last connection attempt failed, and whether the broker refused the login
  // (see MqttConnection::LastAttemptFailure); meaningful while not connected.
  MqttConnection::AttemptFailure LastAttemptFailure() const { return connection_->LastAttemptFailure(); }

  // Called on a thread of its own after every connection (true) and loss (false).
  void SetConnectionStateHandler(std::function<void(bool connected)> handler);

  // Messages dropped per consumer queue name since start.
  std::map<std::string, uint64_t> DroppedPerConsumer() const { return dispatcher_->DroppedPerConsumer(); }
  // Received messages dropped since start because their payload gave no envelope.
  uint64_t MalformedDropped() const { return dispatcher_->MalformedDropped(); }
  const MqttDispatcher& Dispatcher() const { return *dispatcher_; }
  // Received messages dropped since start because their topic is no address.
  uint64_t BadTopicDropped() const { return dispatcher_->BadTopicDropped(); }
  // Received payloads refused for their size since start (not an answer we wait for).
  uint64_t OversizedDropped() const { return oversized_dropped_.load(); }
  // The waiter of a request (see MqttDispatcher::AwaitAnswer); register it before the
  // request is published, forget it afterwards.
  std::shared_ptr<PendingAnswer> AwaitAnswer(AnswerRule rule) { return dispatcher_->AwaitAnswer(std::move(rule)); }
  void ForgetAnswer(const std::shared_ptr<PendingAnswer>& pending) { dispatcher_->ForgetAnswer(pending); }
  // The longest one pause of reading for a slow consumer (MqttDispatcher::kReadPauseBound).
  void SetReadPauseBound(std::chrono::milliseconds bound) { dispatcher_->SetReadPauseBound(bound); }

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

  std::string ClientId() const { return connection_->ClientId(); }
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

  MqttTransport(uint8_t sub_qos, uint8_t pub_qos, std::string global_prefix);
  static Result<std::unique_ptr<MqttTransport>> make(const std::string& server_uri, const std::string& client_id,
                                                     Credentials credentials, uint8_t sub_qos, uint8_t pub_qos,
                                                     std::string global_prefix);

  // The caller's topic with the global prefix applied (subscribe and unsubscribe rule).
  std::string brokerTopic(std::string_view topic) const;
  Status unsubscribeLocked(const std::string& broker_topic) REQUIRES(sub_mu_);
  Status publishBytes(const std::string& topic, const std::string& payload);
  // Callbacks of the connection.
  void onReceived(std::string_view topic, std::string_view payload);
  void onConnect();
  void onConnectionLost(const std::string& cause);

  ConnectionLostHandler connection_lost_handler_;       // empty: onConnectionLost logs; set before Start
  std::function<void(bool)> connection_state_handler_;  // set before Start
  const uint8_t sub_qos_;
  const uint8_t pub_qos_;

  mutable Mutex sub_mu_;
  std::map<std::string, uint8_t> subs_ GUARDED_BY(sub_mu_);

  const std::string global_topic_prefix_;

  std::string cert_dir_;
  // Private directory holding the trusted roots gathered from the three root files, as
  // the one file the client reads them from; removed with the transport.
  std::string tls_dir_;
  std::atomic<int64_t> subscribe_ack_wait_ms_{20000};
  std::atomic<std::size_t> max_payload_bytes_{kMaxPayloadBytes};
  std::atomic<uint64_t> oversized_dropped_{0};

  // Channel registry, fan-out, consumer backlogs; the connection hands it messages.
  std::unique_ptr<MqttDispatcher> dispatcher_;
  // The link; made last and ended first, as its callbacks use the members above.
  std::unique_ptr<MqttConnection> connection_;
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
