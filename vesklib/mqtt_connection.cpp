#include "vesklib/mqtt_connection.h"

#include <mosquitto.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "vesklib/log/logger.h"
#include "vesklib/utils/strcat.h"

namespace vesk {
std::string MqttConnection::ClientErrorText(int rc, int saved_errno) {
  if (rc == MOSQ_ERR_ERRNO) return StrCat("MQTT error: ", std::strerror(saved_errno));
  return StrCat("MQTT error: ", mosquitto_strerror(rc));
}

MqttConnection::MqttConnection(Settings settings, Callbacks callbacks)
    : settings_(std::move(settings)), callbacks_(std::move(callbacks)) {
  silence_.SetLimit(kKeepAlive, kPingTimeout);
}

MqttConnection::~MqttConnection() {
  Shutdown();
  if (client_ != nullptr) mosquitto_destroy(client_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void MqttConnection::Shutdown() {
  {
    MutexLock lock(tasks_mu_);
    stopping_ = true;
  }
  {
    MutexLock lock(link_mu_);
    link_cv_.NotifyAll();
  }
  {
    MutexLock lock(ack_mu_);
    ack_cv_.NotifyAll();
  }
  // The network thread says goodbye to the broker (bounded) and ends; nothing is
  // received after that.
  stopNetworkThread();
  {
    MutexLock lock(tasks_mu_);
    for (auto& t : tasks_) {
      if (t.thread.joinable()) t.thread.join();
    }
    tasks_.clear();
  }
}

Result<std::unique_ptr<MqttConnection>> MqttConnection::Create(Settings settings, Callbacks callbacks) {
  static std::once_flag library_ready;
  std::call_once(library_ready, [] { mosquitto_lib_init(); });

  std::unique_ptr<MqttConnection> c(new MqttConnection(std::move(settings), std::move(callbacks)));
  const Settings& s = c->settings_;
  struct mosquitto* client = mosquitto_new(s.client_id.empty() ? nullptr : s.client_id.c_str(), s.clean_session, c.get());
  if (client == nullptr) {
    return std::unexpected(Error(StrCat("can't create MQTT client for ", s.server_uri, ": ", std::strerror(errno))));
  }
  c->client_ = client;
  // Requests (publish, subscribe) come from any thread while the network thread runs.
  mosquitto_threaded_set(client, true);
  // Empty credentials are left out of CONNECT: MQTT 3.1.1 forbids a password without a
  // user name, and an empty user name is not the same as none to every broker.
  if (!s.username.empty()) {
    const char* password = s.password.empty() ? nullptr : s.password.c_str();
    if (int rc = mosquitto_username_pw_set(client, s.username.c_str(), password); rc != MOSQ_ERR_SUCCESS) {
      return std::unexpected(Error(ClientErrorText(rc, errno)));
    }
  }
  // An ssl:// broker without TLS files of its own is checked against the system's roots.
  if (s.broker.tls) {
    LinkTls system_roots;
    system_roots.ca_dir = kSystemCaDir;
    c->tls_ = std::move(system_roots);
  }
  // No last will, no persistence: in-flight messages are kept in memory, and those
  // published while a lost connection is being re-established are sent after it.
  mosquitto_connect_callback_set(client, &MqttConnection::onConnectCallback);
  mosquitto_disconnect_callback_set(client, &MqttConnection::onDisconnectCallback);
  mosquitto_message_callback_set(client, &MqttConnection::onMessageCallback);
  mosquitto_subscribe_callback_set(client, &MqttConnection::onSubscribeCallback);
  mosquitto_unsubscribe_callback_set(client, &MqttConnection::onUnsubscribeCallback);
  mosquitto_publish_callback_set(client, &MqttConnection::onPublishCallback);

  c->wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (c->wake_fd_ < 0) {
    return std::unexpected(Error(StrCat("can't create MQTT client for ", s.server_uri, ": ", std::strerror(errno))));
  }
  // The network thread starts with Start, after every setting (TLS included) is made.
  return c;
}

Status MqttConnection::UseTls(LinkTls tls) {
  // The client verifies the broker's certificate by default (and mosquitto_tls_opts_set,
  // which would say so again, keeps a copy it never frees when called twice); the host
  // name check is switched on explicitly.
  (void)mosquitto_tls_insecure_set(client_, false);
  if (!tls.alpn.empty()) {
    if (int rc = mosquitto_string_option(client_, MOSQ_OPT_TLS_ALPN, tls.alpn.c_str()); rc != MOSQ_ERR_SUCCESS) {
      return Error(StrCat("tls: ", mosquitto_strerror(rc)));
    }
  }
  tls_ = std::move(tls);
  return {};
}

void MqttConnection::SetKeepAlive(std::chrono::seconds keep_alive, std::chrono::milliseconds ping_timeout) {
  keep_alive_sec_ = static_cast<int>(std::max<int64_t>(keep_alive.count(), kShortestKeepAliveSec));
  silence_.SetLimit(std::chrono::seconds(keep_alive_sec_), ping_timeout);
}

void MqttConnection::SetReconnectPauses(std::chrono::milliseconds first, std::chrono::milliseconds longest) {
  MutexLock lock(link_mu_);
  schedule_.SetReconnectPauses(first, longest);
}

void MqttConnection::SetStartFailRetryCount(int count) {
  MutexLock lock(link_mu_);
  schedule_.SetStartFailRetryCount(count);
}

void MqttConnection::SetStartRetryPauseUnit(std::chrono::milliseconds unit) {
  MutexLock lock(link_mu_);
  schedule_.SetStartPauseUnit(unit);
}

void MqttConnection::SetPublishAckWait(std::chrono::milliseconds wait) { publish_ack_wait_ = wait; }

void MqttConnection::spawnCallbackTask(std::function<void()> task) {
  MutexLock lock(tasks_mu_);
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

void MqttConnection::startNetworkThread() {
  MutexLock lock(link_mu_);
  if (network_running_) return;
  if (network_thread_.joinable()) network_thread_.join();  // ended by an earlier Disconnect
  thread_exit_ = false;
  network_running_ = true;
  network_thread_ = std::thread([this] { networkLoop(); });
}

void MqttConnection::stopNetworkThread() {
  {
    MutexLock lock(link_mu_);
    thread_exit_ = true;
  }
  wake();
  if (network_thread_.joinable() && network_thread_.get_id() != std::this_thread::get_id()) network_thread_.join();
}

// ---- start-up ----

MqttConnection::AttemptFailure MqttConnection::LastAttemptFailure() const {
  MutexLock lock(link_mu_);
  return AttemptFailure{attempt_error_, attempt_login_refused_};
}

Status MqttConnection::Start() {
  log::Info("<MqttAd> Connecting to MQTT broker ");
  // The line above is the one every hub's tooling knows; this one says where to.
  log::Info("<MqttAd> Broker: ", settings_.server_uri, " as client \"", settings_.client_id, "\"",
            settings_.username.empty() ? std::string(" without a user name")
                                       : StrCat(" with user name \"", settings_.username, "\""));
  startNetworkThread();
  int attempts = 0;
  {
    MutexLock lock(link_mu_);
    attempts = schedule_.StartAttempts();
  }
  Error last;
  for (int n = 1; n <= attempts; ++n) {
    // The automatic reconnection may have won during the last pause.
    if (IsConnected()) return {};
    Status attempt = connectOnce();
    if (attempt.ok()) return {};
    last = attempt.error();
    log::Info("<MqttAd> Connection failed , retrying after ", n * n, " sec.... ");
    log::Error("<MqttAd> Connection attempt ", n, " failed: ", last.message(), " (broker at ", settings_.server_uri, ")");
    std::chrono::milliseconds pause{0};
    {
      MutexLock lock(link_mu_);
      pause = schedule_.StartPauseAfter(n);
    }
    if (pauseUnlessConnected(pause)) return {};
  }
  // The broker may come later (slow to start, a setting fixed later): the network thread
  // goes on trying with the reconnection pauses until it connects.
  {
    MutexLock lock(link_mu_);
    if (link_ == Link::kUp) return {};
    auto_reconnect_ = true;
    user_disconnected_ = false;
    schedule_.ReconnectFromNow();
  }
  wake();
  log::Error("<MqttAd> Not connected to the MQTT broker; trying again in the background");
  return last;
}

Status MqttConnection::connectOnce() {
  MutexLock lock(link_mu_);
  if (link_ == Link::kUp) return {};
  if (!network_running_) return Error("transport is disconnected");
  const uint64_t ended_before = attempts_ended_;
  // A connection under way (the automatic reconnection) counts as this attempt.
  if (link_ == Link::kDown) {
    attempt_requested_ = true;
    user_disconnected_ = false;
  }
  wake();
  const bool answered = schedule_.time().WaitFor(link_mu_, link_cv_, kConnectAnswerWait, [&]() REQUIRES(link_mu_) {
    return attempts_ended_ != ended_before || link_ == Link::kUp || stopping_.load();
  });
  if (link_ == Link::kUp) return {};
  if (stopping_) return Error("transport is stopping");
  if (!answered) return Error("no answer from the broker to the connection request");
  return Error(attempt_error_);
}

bool MqttConnection::pauseUnlessConnected(std::chrono::milliseconds pause) {
  MutexLock lock(link_mu_);
  const auto up_or_stopping = [&]() REQUIRES(link_mu_) { return link_ == Link::kUp || stopping_.load(); };
  return schedule_.time().WaitFor(link_mu_, link_cv_, pause, up_or_stopping) && link_ == Link::kUp;
}

Status MqttConnection::Disconnect(int quiesce_ms) {
  bool was_up = false;
  {
    MutexLock lock(link_mu_);
    user_disconnected_ = true;
    auto_reconnect_ = false;
    was_up = link_ == Link::kUp;
  }
  Status result;
  if (was_up) {
    discardUnreadBytes();
    // The goodbye is written by the network thread; in-flight work has until then.
    const int rc = mosquitto_disconnect(client_);
    if (rc != MOSQ_ERR_SUCCESS) result = Error(ClientErrorText(rc, errno));
    wake();
    MutexLock lock(link_mu_);
    const auto wait = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(quiesce_ms), kGoodbyeWait);
    if (result.ok() && !link_cv_.WaitFor(link_mu_, wait, [&]() REQUIRES(link_mu_) { return link_ == Link::kDown; })) {
      result = Error("the broker connection did not close in time");
    }
  } else {
    result = Error("MQTT error: not connected to the broker");
  }
  stopNetworkThread();
  return result;
}

void MqttConnection::discardUnreadBytes() {
  {
    MutexLock lock(link_mu_);
    if (!stop_reading_) return;
  }
  // Messages the broker sent after reading stopped were never acknowledged, so they may
  // go unread. Closing a socket that still holds received bytes makes the kernel reset
  // the connection, and a reset can overtake the goodbye, which the broker then never
  // reads: the bytes are taken off the socket first, unparsed, so nothing is acknowledged.
  const int sock = mosquitto_socket(client_);
  if (sock < 0) return;
  // Bounded, so a broker that keeps sending cannot hold the stop here.
  constexpr int kMostReads = 256;  // 1 MiB
  char sink[4096];
  for (int i = 0; i < kMostReads && recv(sock, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
}

void MqttConnection::StopReading(std::chrono::milliseconds bound) {
  MutexLock lock(link_mu_);
  stop_reading_ = true;
  const uint64_t round = rounds_;
  wake();
  // Once the network thread has begun a new round it has seen the flag, and the read of
  // the round before (the last one) is over.
  link_cv_.WaitFor(link_mu_, bound, [&]() REQUIRES(link_mu_) { return !network_running_ || rounds_ > round; });
}

void MqttConnection::linkDown(const std::string& error) {
  MutexLock lock(link_mu_);
  if (link_ == Link::kDown) return;
  const bool was_up = link_ == Link::kUp;
  link_ = Link::kDown;
  connected_ = false;
  const bool retry = auto_reconnect_ && !user_disconnected_ && !thread_exit_;
  std::string cause = error;
  if (!was_up) {
    cause = failedAttemptCause(error);
    attempt_error_ = cause;
    attempt_login_refused_ = refused_login_;
    refused_login_ = false;
    ++attempts_ended_;
    if (retry) schedule_.AttemptFailed();
  } else if (const int fresh = schedule_.LinkLost(); fresh >= LinkSchedule::kFreshClosesForHint && retry) {
    // Two clients with one client id take turns: the broker closes the older link each
    // time the other connects, and both come back within seconds.
    cause = StrCat(error, "; the broker has closed the last ", fresh, " connections within ",
                   LinkSchedule::kFreshLinkLife.count(), " s of accepting each: another client may be using the same",
                   " client id \"", settings_.client_id, "\" (each client needs its own)");
  }
  if (!was_up && retry && !attempt_by_start_) {
    log::Error("<MqttAd> Reconnection failed: ", cause, " (broker at ", settings_.server_uri, "); next attempt in ",
               schedule_.ReconnectPause().count(), " ms");
  }
  const bool report_loss = was_up && !user_disconnected_;
  link_cv_.NotifyAll();
  lock.Unlock();
  if (!was_up) return;
  epoch_.fetch_add(1);
  {
    MutexLock acks(ack_mu_);
    for (auto& [mid, state] : acks_) {
      if (state.ack == Ack::kPending) state.ack = Ack::kLost;
    }
    ack_cv_.NotifyAll();
  }
  if (report_loss && callbacks_.on_lost) spawnCallbackTask([this, cause] { callbacks_.on_lost(cause); });
}

std::string MqttConnection::failedAttemptCause(const std::string& error) const {
  // The TLS library's own words say why a handshake failed ("certificate verify failed").
  std::string cause = library_error_.empty() ? error : StrCat(error, " (", library_error_, ")");
  if (!tls_) return cause;
  // What they mean for the owner, at every attempt that fails so.
  std::string hint = TlsFailureHint(*tls_, error, library_error_);
  return hint.empty() ? cause : StrCat(cause, ": ", hint);
}

// ---- callbacks of the client library (network thread) ----

void MqttConnection::onConnectCallback(struct mosquitto*, void* self, int rc) {
  auto* t = static_cast<MqttConnection*>(self);
  if (rc != 0) {
    {
      MutexLock lock(t->link_mu_);
      // 3.1.1 first, 3.1 when the broker refuses that version.
      if (rc == 1) t->use_mqtt31_ = true;
      // 4: bad user name or password; 5: not authorised. The broker was reached.
      t->refused_login_ = rc == 4 || rc == 5;
    }
    t->linkDown(StrCat("MQTT error: ", mosquitto_connack_string(rc)));
    return;
  }
  {
    MutexLock lock(t->link_mu_);
    t->link_ = Link::kUp;
    t->connected_ = true;
    t->ever_connected_ = true;
    t->auto_reconnect_ = true;
    t->user_disconnected_ = false;
    t->schedule_.LinkMade();
    t->offline_publishes_ = 0;
    t->silence_.Heard();
    t->connections_.fetch_add(1);
    ++t->attempts_ended_;
    t->link_cv_.NotifyAll();
  }
  mosquitto_log_callback_set(t->client_, nullptr);
  if (t->callbacks_.on_connected) t->spawnCallbackTask([t] { t->callbacks_.on_connected(); });
}

void MqttConnection::onDisconnectCallback(struct mosquitto*, void* self, int rc) {
  auto* t = static_cast<MqttConnection*>(self);
  t->linkDown(rc == 0 ? std::string("disconnected") : ClientErrorText(rc, errno));
}

void MqttConnection::onMessageCallback(struct mosquitto*, void* self, const struct mosquitto_message* msg) {
  auto* t = static_cast<MqttConnection*>(self);
  if (msg == nullptr || msg->topic == nullptr) return;
  const std::size_t size = msg->payloadlen > 0 ? static_cast<std::size_t>(msg->payloadlen) : 0;
  t->callbacks_.on_message(std::string_view(msg->topic), std::string_view(static_cast<const char*>(msg->payload), size));
}

void MqttConnection::onLogCallback(struct mosquitto*, void* self, int level, const char* text) {
  if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
  auto* t = static_cast<MqttConnection*>(self);
  MutexLock lock(t->link_mu_);
  // The first error of an attempt is its cause; later ones follow from it.
  if (t->library_error_.empty()) t->library_error_ = text;
}

}  // namespace vesk
