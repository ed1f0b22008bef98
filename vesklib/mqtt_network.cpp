// The transport's connection to the broker: the client library's settings, start-up
// attempts, the network thread with its automatic reconnection, and the library's
// callbacks, which all run on the network thread.
#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "vesklib/log/logger.h"
#include "vesklib/mqtt_transport.h"
#include "vesklib/utils/strcat.h"
#include "vesklib/utils/thread_name.h"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;

// Client settings of the service.
constexpr int kKeepAliveSeconds = 30;
constexpr std::chrono::seconds kConnectTimeout{30};
constexpr std::chrono::milliseconds kMinReconnectPause{1000};
constexpr std::chrono::milliseconds kMaxReconnectPause{10 * 60 * 1000};
// With nothing to do, the network thread looks at the keep-alive this often: a third of
// the interval, so a ping leaves well before the broker's limit of one and a half.
constexpr std::chrono::milliseconds kKeepAliveCheck{kKeepAliveSeconds * 1000 / 3};
// How long the destructor lets the network thread say goodbye to the broker.
constexpr std::chrono::seconds kGoodbyeWait{2};
// Where the system keeps its trusted roots, for an ssl:// broker without ConfigureTls.
constexpr const char* kSystemCaPath = "/etc/ssl/certs";

std::string ClientErrorText(int rc, int saved_errno) {
  if (rc == MOSQ_ERR_ERRNO) return StrCat("MQTT error: ", std::strerror(saved_errno));
  return StrCat("MQTT error: ", mosquitto_strerror(rc));
}

// The error of a connection that failed before it was made (a refused or unreachable
// broker); empty while it is still being made or once it is made.
std::string FailedConnectText(int sock) {
  if (sock < 0) return {};
  pollfd p{sock, POLLOUT, 0};
  if (poll(&p, 1, 0) != 1 || (p.revents & (POLLERR | POLLHUP)) == 0) return {};
  int error = 0;
  socklen_t len = sizeof error;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error == 0) error = ECONNREFUSED;
  return StrCat("MQTT error: ", std::strerror(error));
}

int MillisUntil(Clock::time_point at) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 24 * 3600 * 1000));
}

}  // namespace

Status MqttTransport::createClient() {
  static std::once_flag library_ready;
  std::call_once(library_ready, [] { mosquitto_lib_init(); });

  client_ = mosquitto_new(client_id_.empty() ? nullptr : client_id_.c_str(), credentials_.clean_session, this);
  if (client_ == nullptr) {
    return Error(StrCat("can't create MQTT client for ", server_uri_, ": ", std::strerror(errno)));
  }
  // Requests (publish, subscribe) come from any thread while the network thread runs.
  mosquitto_threaded_set(client_, true);
  // Empty credentials are left out of CONNECT: MQTT 3.1.1 forbids a password without a
  // user name, and an empty user name is not the same as none to every broker.
  if (!credentials_.username.empty()) {
    const char* password = credentials_.password.empty() ? nullptr : credentials_.password.c_str();
    if (int rc = mosquitto_username_pw_set(client_, credentials_.username.c_str(), password); rc != MOSQ_ERR_SUCCESS) {
      return Error(ClientErrorText(rc, errno));
    }
  }
  // An ssl:// broker without ConfigureTls is checked against the system's roots.
  if (broker_.tls) {
    if (int rc = mosquitto_tls_set(client_, nullptr, kSystemCaPath, nullptr, nullptr, nullptr); rc != MOSQ_ERR_SUCCESS) {
      return Error(ClientErrorText(rc, errno));
    }
  }
  // No last will, no persistence: in-flight messages are kept in memory, and those
  // published while a lost connection is being re-established are sent after it.
  mosquitto_connect_callback_set(client_, &MqttTransport::onConnectCallback);
  mosquitto_disconnect_callback_set(client_, &MqttTransport::onDisconnectCallback);
  mosquitto_message_callback_set(client_, &MqttTransport::onMessageCallback);
  mosquitto_subscribe_callback_set(client_, &MqttTransport::onSubscribeCallback);
  mosquitto_unsubscribe_callback_set(client_, &MqttTransport::onUnsubscribeCallback);

  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return Error(StrCat("can't create MQTT client for ", server_uri_, ": ", std::strerror(errno)));
  network_thread_ = std::thread([this] { networkLoop(); });
  return {};
}

void MqttTransport::wake() const {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  // A full counter already means "wake up"; nothing else can fail here.
  (void)!write(wake_fd_, &one, sizeof one);
}

bool MqttTransport::IsConnected() const { return connected_.load(); }

// ---- start-up ----

Status MqttTransport::Start() {
  log::Info("<MqttAd> Connecting to MQTT broker ");
  // A count of 1 or less would make no attempt at all and report success for a
  // connection that was never made; one attempt is always made instead.
  const int attempts = std::max(start_fail_retry_count_.load() - 1, 1);
  Error last;
  for (int n = 1; n <= attempts; ++n) {
    // The automatic reconnection may have won during the last pause.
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
  std::unique_lock lock(link_mu_);
  if (link_ == Link::kUp) return {};
  const uint64_t ended_before = attempts_ended_;
  // A connection under way (the automatic reconnection) counts as this attempt.
  if (link_ == Link::kDown) {
    attempt_requested_ = true;
    user_disconnected_ = false;
  }
  wake();
  const bool answered = link_cv_.wait_for(lock, kConnectAnswerWait, [&] {
    return attempts_ended_ != ended_before || link_ == Link::kUp || stopping_.load();
  });
  if (link_ == Link::kUp) return {};
  if (stopping_) return Error("transport is stopping");
  if (!answered) return Error("no answer from the broker to the connection request");
  return Error(attempt_error_);
}

bool MqttTransport::pauseUnlessConnected(std::chrono::milliseconds pause) {
  std::unique_lock lock(link_mu_);
  return link_cv_.wait_for(lock, pause, [&] { return link_ == Link::kUp || stopping_.load(); }) &&
         link_ == Link::kUp;
}

Status MqttTransport::Disconnect(int quiesce_ms) {
  {
    std::lock_guard lock(link_mu_);
    user_disconnected_ = true;
  }
  const int rc = mosquitto_disconnect(client_);
  if (rc != MOSQ_ERR_SUCCESS) return Error(ClientErrorText(rc, errno));
  wake();
  // The goodbye is written by the network thread; in-flight work has until then.
  std::unique_lock lock(link_mu_);
  const auto wait = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(quiesce_ms), kGoodbyeWait);
  if (!link_cv_.wait_for(lock, wait, [&] { return link_ == Link::kDown; })) {
    return Error("the broker connection did not close in time");
  }
  return {};
}

// ---- the network thread ----

bool MqttTransport::beginConnect() {
  bool mqtt31 = false;
  {
    std::lock_guard lock(link_mu_);
    link_ = Link::kConnecting;
    connect_deadline_ = Clock::now() + kConnectTimeout;
    mqtt31 = use_mqtt31_;
  }
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, mqtt31 ? MQTT_PROTOCOL_V31 : MQTT_PROTOCOL_V311);
  const int rc = mosquitto_connect_async(client_, broker_.host.c_str(), broker_.port, kKeepAliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) {
    linkDown(ClientErrorText(rc, errno));
    return false;
  }
  return true;
}

void MqttTransport::networkLoop() {
  NameThisThread("mqtt-network");
  bool goodbye_sent = false;
  Clock::time_point goodbye_deadline{};
  for (;;) {
    Link link;
    int wait_ms = -1;  // until woken
    {
      std::lock_guard lock(link_mu_);
      const auto now = Clock::now();
      if (stopping_) {
        if (link_ != Link::kUp) break;
        if (!goodbye_sent) {
          goodbye_deadline = now + kGoodbyeWait;
        } else if (now >= goodbye_deadline) {
          break;
        }
      }
      bool start = false;
      if (link_ == Link::kDown && !stopping_) {
        if (attempt_requested_) {
          attempt_requested_ = false;
          start = true;
        } else if (ever_connected_ && !user_disconnected_) {
          if (now >= reconnect_at_) {
            start = true;
          } else {
            wait_ms = MillisUntil(reconnect_at_);
          }
        }
      }
      link = link_;
      if (start) link = Link::kConnecting;
    }
    if (stopping_ && link == Link::kUp && !goodbye_sent) {
      goodbye_sent = true;
      (void)mosquitto_disconnect(client_);
    }
    if (link == Link::kConnecting) {
      std::unique_lock lock(link_mu_);
      if (link_ == Link::kDown) {
        lock.unlock();
        if (!beginConnect()) continue;
      }
    }

    if (link == Link::kDown) {
      pollfd wake_only{wake_fd_, POLLIN, 0};
      (void)poll(&wake_only, 1, wait_ms);
      uint64_t drained = 0;
      (void)!read(wake_fd_, &drained, sizeof drained);
      continue;
    }

    // Connected or connecting. While the delivery queue is full nothing is read (the
    // broker holds the rest back); writing and keep-alives go on.
    int rc = MOSQ_ERR_SUCCESS;
    int saved_errno = 0;
    // A request waiting for the broker's answer keeps the reading on (the queue then
    // takes what arrives meanwhile beyond its bounds), or the answer could not arrive.
    if (link == Link::kUp && answers_awaited_.load() == 0 && delivery_queue_.PauseReading()) {
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {mosquitto_socket(client_), 0, 0}};
      if (mosquitto_want_write(client_)) fds[1].events = POLLOUT;
      (void)poll(fds, fds[1].fd >= 0 ? 2 : 1, static_cast<int>(kKeepAliveCheck.count()));
      uint64_t drained = 0;
      (void)!read(wake_fd_, &drained, sizeof drained);
      if (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) {
        rc = mosquitto_loop_write(client_, 1);
        saved_errno = errno;
      }
      if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_loop_misc(client_);
        saved_errno = errno;
      }
    } else {
      // The library's own loop: it reads, writes, completes a TLS handshake and keeps the
      // connection alive; a request from another thread interrupts its wait.
      int timeout_ms = static_cast<int>(kKeepAliveCheck.count());
      if (link == Link::kConnecting) {
        std::lock_guard lock(link_mu_);
        timeout_ms = std::min(timeout_ms, MillisUntil(connect_deadline_));
      }
      rc = mosquitto_loop(client_, timeout_ms, 1);
      saved_errno = errno;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      // The library has closed the socket; its disconnect callback may not have run.
      linkDown(ClientErrorText(rc, saved_errno));
      continue;
    }
    bool connecting = false;
    bool timed_out = false;
    {
      std::lock_guard lock(link_mu_);
      connecting = link_ == Link::kConnecting;
      timed_out = connecting && Clock::now() >= connect_deadline_;
    }
    if (connecting) {
      // A refused TCP connection under a TLS handshake is not reported by the library's
      // loop (it would spin until the time-out): the socket itself says so.
      if (std::string refused = FailedConnectText(mosquitto_socket(client_)); !refused.empty()) {
        (void)mosquitto_disconnect(client_);
        linkDown(refused);
        continue;
      }
    }
    if (timed_out) {
      (void)mosquitto_disconnect(client_);
      linkDown("MQTT error: no answer from the broker within the connect time-out");
    }
  }
}

void MqttTransport::linkDown(const std::string& error) {
  std::unique_lock lock(link_mu_);
  if (link_ == Link::kDown) return;
  const bool was_up = link_ == Link::kUp;
  link_ = Link::kDown;
  connected_ = false;
  if (!was_up) {
    attempt_error_ = error;
    ++attempts_ended_;
  }
  if (ever_connected_ && !user_disconnected_) {
    reconnect_pause_ = was_up ? kMinReconnectPause : std::min(reconnect_pause_ * 2, kMaxReconnectPause);
    reconnect_at_ = Clock::now() + reconnect_pause_;
  }
  const bool report_loss = was_up && !user_disconnected_;
  link_cv_.notify_all();
  lock.unlock();
  if (!was_up) return;
  connection_epoch_.fetch_add(1);
  {
    std::lock_guard acks(ack_mu_);
    for (auto& [mid, state] : acks_) {
      if (state.ack == Ack::kPending) state.ack = Ack::kLost;
    }
    ack_cv_.notify_all();
  }
  if (report_loss) spawnCallbackTask([this, error] { onConnectionLost(error); });
}

// ---- callbacks of the client library (network thread) ----

void MqttTransport::onConnectCallback(struct mosquitto*, void* self, int rc) {
  auto* t = static_cast<MqttTransport*>(self);
  if (rc != 0) {
    {
      std::lock_guard lock(t->link_mu_);
      // 3.1.1 first, 3.1 when the broker refuses that version.
      if (rc == 1) t->use_mqtt31_ = true;
    }
    t->linkDown(StrCat("MQTT error: ", mosquitto_connack_string(rc)));
    return;
  }
  {
    std::lock_guard lock(t->link_mu_);
    t->link_ = Link::kUp;
    t->connected_ = true;
    t->ever_connected_ = true;
    t->user_disconnected_ = false;
    t->reconnect_pause_ = kMinReconnectPause / 2;
    t->offline_publishes_ = 0;
    ++t->attempts_ended_;
    t->link_cv_.notify_all();
  }
  t->spawnCallbackTask([t] { t->onConnect(); });
}

void MqttTransport::onDisconnectCallback(struct mosquitto*, void* self, int rc) {
  auto* t = static_cast<MqttTransport*>(self);
  t->linkDown(rc == 0 ? std::string("disconnected") : ClientErrorText(rc, errno));
}

void MqttTransport::onMessageCallback(struct mosquitto*, void* self, const struct mosquitto_message* msg) {
  auto* t = static_cast<MqttTransport*>(self);
  if (msg == nullptr || msg->topic == nullptr) return;
  const std::size_t size = msg->payloadlen > 0 ? static_cast<std::size_t>(msg->payloadlen) : 0;
  t->enqueueReceived(msg->topic, std::string_view(static_cast<const char*>(msg->payload), size));
}

void MqttTransport::onSubscribeCallback(struct mosquitto*, void* self, int mid, int count, const int* granted) {
  auto* t = static_cast<MqttTransport*>(self);
  std::lock_guard lock(t->ack_mu_);
  auto it = t->acks_.find(mid);
  if (it == t->acks_.end()) return;
  it->second.granted.assign(granted, granted + std::max(count, 0));
  const bool refused = std::any_of(granted, granted + std::max(count, 0), [](int q) { return q >= 0x80; });
  it->second.ack = refused ? Ack::kRefused : Ack::kDone;
  t->ack_cv_.notify_all();
}

void MqttTransport::onUnsubscribeCallback(struct mosquitto*, void* self, int mid) {
  auto* t = static_cast<MqttTransport*>(self);
  std::lock_guard lock(t->ack_mu_);
  auto it = t->acks_.find(mid);
  if (it == t->acks_.end()) return;
  it->second.ack = Ack::kDone;
  t->ack_cv_.notify_all();
}

void MqttTransport::expectAckLocked(int mid) {
  acks_[mid] = AckState{};
  answers_awaited_.fetch_add(1);
}

void MqttTransport::forgetAckLocked(int mid) {
  if (acks_.erase(mid) != 0) answers_awaited_.fetch_sub(1);
}

MqttTransport::Ack MqttTransport::waitForAck(int mid, std::chrono::milliseconds wait, std::vector<int>* granted) {
  std::unique_lock lock(ack_mu_);
  ack_cv_.wait_for(lock, wait, [&] { return acks_[mid].ack != Ack::kPending || stopping_.load(); });
  AckState state = std::move(acks_[mid]);
  forgetAckLocked(mid);
  if (granted != nullptr) *granted = std::move(state.granted);
  return state.ack;
}

}  // namespace vesk
