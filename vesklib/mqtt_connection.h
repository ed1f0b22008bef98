// MqttConnection: the link to the MQTT broker under the transport.
//
// It owns the MQTT client (libmosquitto) and its network thread: it connects (the
// start-up schedule of Start, then automatic reconnection with pauses of 1 s doubling to
// 10 minutes, for ever once a connection was made or the schedule has given up), reads,
// writes and keeps the link alive. When each attempt comes, how long it may take and when
// a silent link is lost are LinkSchedule's and SilenceWatch's (mqtt_link_schedule.h);
// the network thread's poll loop is in mqtt_network_loop.cpp, the requests and the
// broker's answers to them in mqtt_link_requests.cpp; the TLS files, read again at every
// attempt, and the words for a failed TLS attempt are mqtt_tls.h's.
//
// The network thread sleeps in poll until the socket or another thread needs it, or a
// keep-alive duty is due. It reads unless StopReading was called or the read_pause
// callback asks for a pause (bounded by the callback: a flood then waits at the broker
// while a consumer catches up); during a pause it still writes and sends its pings, and
// the time paused is not counted as the broker's silence. The received-message callback
// never waits. A link that reports an error or a hang-up, fails a read or a write, or
// stays silent for the keep-alive and the ping time-out is closed at once and
// re-established. A broker that keeps closing links it has just accepted gets a hint in
// the loss's cause (another client may use the same client id). It also tracks the
// broker's answers to subscribe and unsubscribe requests (WaitForAck) and to QoS 1
// publications (given up with an error line after kPublishAckWait).
//
// Ownership: the transport owns its connection and receives its callbacks; the client's
// TLS and link settings are made before Start, so the network thread never runs while
// they change.
//
// Threads: the network thread runs the client library and calls on_message for every
// received message, in arrival order; it alone uses the SilenceWatch. on_connected and
// on_lost run each on a thread of its own (joined by the destructor). Requests (Subscribe, Unsubscribe, Publish) and
// the getters are safe from any thread.
//
// Locks, in the order they may be taken: ack_mu_ (answers awaited from the broker, and the
// unacknowledged publications; held while a request is handed to the client, so its
// answer can't be handled before it is awaited), then link_mu_ (the link state shared
// with the network thread, and its LinkSchedule), then tasks_mu_ (the callback threads). No lock is held while
// a callback runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <optional>

#include "vesklib/mqtt_broker_uri.h"
#include "vesklib/mqtt_link_schedule.h"
#include "vesklib/mqtt_tls.h"
#include "vesklib/utils/error.h"
#include "vesklib/utils/mutex.h"

struct mosquitto;
struct mosquitto_message;

namespace vesk {

class MqttConnection {
 public:
  static constexpr std::chrono::seconds kKeepAlive{30};
  // How long a ping may go unanswered: a link silent for the keep-alive and this is lost.
  static constexpr std::chrono::seconds kPingTimeout{10};
  static constexpr int kShortestKeepAliveSec = 5;
  static constexpr std::chrono::milliseconds kMinReconnectPause = LinkSchedule::kMinReconnectPause;
  static constexpr std::chrono::milliseconds kMaxReconnectPause = LinkSchedule::kMaxReconnectPause;
  static constexpr std::chrono::seconds kPublishAckWait{30};
  // How long one start-up attempt waits for the broker's answer: the connect time-out
  // and a margin.
  static constexpr std::chrono::seconds kConnectAnswerWait{35};

  struct Settings {
    std::string server_uri;
    BrokerUri broker;
    std::string client_id;
    std::string username;
    std::string password;
    bool clean_session = true;
  };
  struct Callbacks {
    // Network thread; must not wait.
    std::function<void(std::string_view topic, std::string_view payload)> on_message;
    // A thread of its own, after every connection.
    std::function<void()> on_connected;
    // A thread of its own, after every loss of a made connection (not after Disconnect).
    std::function<void(const std::string& cause)> on_lost;
    // Network thread, before each read: how long to leave the socket unread (zero: read).
    // Must not wait, and must keep each pause well under the keep-alive.
    std::function<std::chrono::milliseconds(std::chrono::steady_clock::time_point now)> read_pause;
  };

  // The broker's answer to a subscribe or unsubscribe. kRefused: a topic was refused.
  // kLost: the connection ended first. kPending: no answer within the wait.
  enum class Ack { kPending, kDone, kRefused, kLost };

  // Makes the client; does not connect and starts no thread.
  static Result<std::unique_ptr<MqttConnection>> Create(Settings settings, Callbacks callbacks);
  ~MqttConnection();
  MqttConnection(const MqttConnection&) = delete;
  // Says goodbye to the broker, ends the network thread and waits for the callback
  // threads; no callback runs after it returns. Idempotent; the destructor calls it.
  void Shutdown();
  MqttConnection& operator=(const MqttConnection&) = delete;

  // ---- settings, before Start ----
  // TLS of an ssl:// broker (without it: the system's roots). The files are only recorded
  // here: every connection attempt reads them again, and one that fails ends that attempt
  // with an error naming it. Fails only when the ALPN name can't be set.
  Status UseTls(LinkTls tls);
  void SetKeepAlive(std::chrono::seconds keep_alive, std::chrono::milliseconds ping_timeout);
  void SetReconnectPauses(std::chrono::milliseconds first, std::chrono::milliseconds longest);
  void SetPublishAckWait(std::chrono::milliseconds wait);
  void SetStartFailRetryCount(int count);
  void SetStartRetryPauseUnit(std::chrono::milliseconds unit);
  const BrokerUri& broker() const { return settings_.broker; }
  const std::string& ClientId() const { return settings_.client_id; }

  // Starts the network thread and connects: attempt n that fails is followed by a pause
  // of n×n pause units; at most startFailRetryCount-1 attempts (always at least one).
  // Returns the last error when none connected; the network thread then keeps trying.
  Status Start();
  // Sends DISCONNECT (waiting up to `quiesce_ms` for it to go out) and ends the network
  // thread. Start connects again.
  Status Disconnect(int quiesce_ms);
  // Reads nothing more from the broker; returns once no read is under way (at most
  // `bound`). Writing goes on.
  void StopReading(std::chrono::milliseconds bound);

  bool IsConnected() const { return connected_.load(); }
  // Why the last connection attempt failed (empty before the first failure), and whether
  // the broker answered it by refusing the login (CONNACK "bad user name or password" or
  // "not authorised"), as opposed to not being reached at all. Both stay until the next
  // attempt fails; a connection clears neither, so read them only while not connected.
  struct AttemptFailure {
    std::string error;
    bool login_refused = false;
  };
  AttemptFailure LastAttemptFailure() const;
  uint64_t Connections() const { return connections_.load(); }
  // Changes with every lost connection.
  uint64_t Epoch() const { return epoch_.load(); }
  // Makes the network thread look at its duties (a paused read among them) at once.
  // From any thread; never waits.
  void Wake() const { wake(); }

  // ---- requests, from any thread ----
  // Asks the broker to subscribe `topics` with `qos`; the message id to wait for.
  Result<int> Subscribe(const std::vector<std::string>& topics, int qos);
  Result<int> Unsubscribe(const std::string& topic);
  Ack WaitForAck(int mid, std::chrono::milliseconds wait, std::vector<int>* granted = nullptr);
  // Hands a publication to the client. Refused before the first connection, and while
  // disconnected once 100 publications wait for the next connection.
  Status Publish(const std::string& topic, const std::string& payload, int qos);

 private:
  // How long the broker is given to read the goodbye of a Disconnect or a Shutdown.
  static constexpr std::chrono::seconds kGoodbyeWait{2};

  MqttConnection(Settings settings, Callbacks callbacks);

  static std::string ClientErrorText(int rc, int saved_errno);

  // These take the locks they name themselves: a caller holding one would wait on itself.
  void startNetworkThread() EXCLUDES(link_mu_);
  void stopNetworkThread() EXCLUDES(link_mu_);
  Status connectOnce() EXCLUDES(link_mu_);
  bool pauseUnlessConnected(std::chrono::milliseconds pause) EXCLUDES(link_mu_);
  void spawnCallbackTask(std::function<void()> task) EXCLUDES(tasks_mu_);
  // After reading stopped: drops what the broker sent since, unacknowledged, so that
  // closing the socket cannot reset the connection ahead of the goodbye.
  void discardUnreadBytes() EXCLUDES(link_mu_);

  // ---- the network thread (mqtt_network_loop.cpp) ----
  void networkLoop();
  void serveLink();
  // Reads the TLS files and asks the client to connect; false when the attempt is over.
  bool beginConnect() EXCLUDES(link_mu_, ack_mu_);
  void dropLink(const std::string& error) EXCLUDES(link_mu_, ack_mu_);
  void wake() const;

  // The link is down: records why, schedules the next attempt and tells whoever waits.
  void linkDown(const std::string& error) EXCLUDES(link_mu_, ack_mu_, tasks_mu_);
  // The cause of a failed attempt: the error, the TLS library's words and what they mean.
  std::string failedAttemptCause(const std::string& error) const REQUIRES(link_mu_);
  void expirePublications() EXCLUDES(ack_mu_);
  static void onConnectCallback(struct mosquitto*, void* self, int rc);
  static void onDisconnectCallback(struct mosquitto*, void* self, int rc);
  static void onMessageCallback(struct mosquitto*, void* self, const struct mosquitto_message* msg);
  static void onSubscribeCallback(struct mosquitto*, void* self, int mid, int count, const int* granted);
  static void onUnsubscribeCallback(struct mosquitto*, void* self, int mid);
  static void onPublishCallback(struct mosquitto*, void* self, int mid);
  static void onLogCallback(struct mosquitto*, void* self, int level, const char* text);

  const Settings settings_;
  const Callbacks callbacks_;
  // The client; used by the network thread and, for requests, by any thread: the
  // library locks its own state.
  struct mosquitto* client_ = nullptr;
  int wake_fd_ = -1;
  std::thread network_thread_;

  // Link settings, fixed before Start (read by the network thread).
  int keep_alive_sec_ = static_cast<int>(kKeepAlive.count());
  std::chrono::milliseconds publish_ack_wait_{kPublishAckWait};
  // The TLS of an ssl:// broker; none for tcp://.
  std::optional<LinkTls> tls_;

  // ---- guarded by link_mu_ ----
  enum class Link { kDown, kConnecting, kUp };
  mutable Mutex link_mu_;
  CondVar link_cv_;
  Link link_ GUARDED_BY(link_mu_) = Link::kDown;
  // When attempts come and how long each may take.
  LinkSchedule schedule_ GUARDED_BY(link_mu_);
  // Start-up attempts: requested by connectOnce, counted when they end.
  bool attempt_requested_ GUARDED_BY(link_mu_) = false;
  // The attempt under way was asked for by Start (which logs its failure itself).
  bool attempt_by_start_ GUARDED_BY(link_mu_) = false;
  uint64_t attempts_ended_ GUARDED_BY(link_mu_) = 0;
  std::string attempt_error_ GUARDED_BY(link_mu_);
  bool attempt_login_refused_ GUARDED_BY(link_mu_) = false;
  // The attempt under way ended with the broker refusing the login (set by the CONNACK
  // callback just before the link goes down).
  bool refused_login_ GUARDED_BY(link_mu_) = false;
  // Once a connection was made, or the start-up schedule has given up, the network
  // thread reconnects by itself when the schedule says.
  bool auto_reconnect_ GUARDED_BY(link_mu_) = false;
  bool user_disconnected_ GUARDED_BY(link_mu_) = false;
  bool ever_connected_ GUARDED_BY(link_mu_) = false;
  // The network thread runs / should end.
  bool network_running_ GUARDED_BY(link_mu_) = false;
  bool thread_exit_ GUARDED_BY(link_mu_) = false;
  // StopReading: nothing more is read. rounds_ counts the network thread's rounds.
  bool stop_reading_ GUARDED_BY(link_mu_) = false;
  uint64_t rounds_ GUARDED_BY(link_mu_) = 0;
  // 3.1.1 until a broker refuses that version; then 3.1.
  bool use_mqtt31_ GUARDED_BY(link_mu_) = false;
  // The first error line of the client library during an attempt (the TLS library's
  // cause of a failed handshake).
  std::string library_error_ GUARDED_BY(link_mu_);

  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> connections_{0};
  std::atomic<uint64_t> epoch_{0};
  // Publications handed over while disconnected since the last connection.
  std::atomic<int> offline_publishes_{0};

  // ---- network thread only (set before Start) ----
  // When the broker was last heard from on the current link, and how long it may be silent.
  SilenceWatch silence_;

  // ---- guarded by ack_mu_ ----
  struct AckState {
    Ack ack = Ack::kPending;
    std::vector<int> granted;
  };
  Mutex ack_mu_;
  CondVar ack_cv_;
  std::map<int, AckState> acks_ GUARDED_BY(ack_mu_);
  // QoS 1 publications not yet acknowledged, with the time each was handed over.
  std::map<int, std::chrono::steady_clock::time_point> unacked_publications_ GUARDED_BY(ack_mu_);

  // ---- guarded by tasks_mu_ ----
  struct CallbackTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Mutex tasks_mu_;
  std::list<CallbackTask> tasks_ GUARDED_BY(tasks_mu_);
  std::atomic<bool> stopping_{false};
};

}  // namespace vesk
