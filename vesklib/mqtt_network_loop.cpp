// The network thread of MqttConnection: one loop that connects when the schedule says,
// completes an attempt within its deadline, and then serves the made link (reads,
// writes, keep-alive, silence) from a single poll, woken early by other threads through
// the wake descriptor.
#include <mosquitto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "vesklib/log/logger.h"
#include "vesklib/log/progress_beats.h"
#include "vesklib/mqtt_connection.h"
#include "vesklib/utils/strcat.h"
#include "vesklib/utils/thread_name.h"

namespace vesk {
namespace {

// The longest single wait of the loop: it wakes at least this often even with nothing to
// do, so the watchdog can tell an idle link from a stuck thread.
constexpr std::chrono::milliseconds kLoopWaitSlice{5000};
// How long the loop may go without a turn before the watchdog counts it stuck: a connect
// attempt (its own deadline 30 s) plus room.
constexpr std::chrono::milliseconds kLoopBeatBound{60000};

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

int PollMillis(std::chrono::milliseconds wait) { return static_cast<int>(wait.count()); }

}  // namespace

void MqttConnection::wake() const {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  // A full counter already means "wake up"; nothing else can fail here.
  (void)!write(wake_fd_, &one, sizeof one);
}

bool MqttConnection::beginConnect() {
  bool mqtt31 = false;
  {
    MutexLock lock(link_mu_);
    link_ = Link::kConnecting;
    schedule_.AttemptBegun();
    mqtt31 = use_mqtt31_;
    library_error_.clear();
  }
  if (tls_) {
    // Read at every attempt: a file put in place or mended since the last one is used
    // now, and one that is missing or does not load is reported with its setting.
    if (Status files = CheckLinkTlsFiles(*tls_); !files.ok()) {
      linkDown(files.message());
      return false;
    }
    auto text = [](const std::string& v) { return v.empty() ? nullptr : v.c_str(); };
    const char* ca_file = text(tls_->ca.path);
    const char* ca_dir = ca_file == nullptr ? text(tls_->ca_dir) : nullptr;
    // The client reads the files again when it connects; the broker's certificate is
    // verified against the roots and must name the host of the broker URI.
    if (int rc = mosquitto_tls_set(client_, ca_file, ca_dir, text(tls_->cert.path), text(tls_->key.path), nullptr);
        rc != MOSQ_ERR_SUCCESS) {
      // A file gone since the check above: this attempt fails, the next reads it again.
      linkDown(StrCat("tls: the client could not take the TLS files: ", mosquitto_strerror(rc)));
      return false;
    }
  }
  // The library's log lines are read only for the cause of a failed attempt. With a log
  // callback set it formats two lines for every message received (PUBLISH and PUBACK),
  // so the callback is set for an attempt and taken off once the broker has accepted.
  mosquitto_log_callback_set(client_, &MqttConnection::onLogCallback);
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, mqtt31 ? MQTT_PROTOCOL_V31 : MQTT_PROTOCOL_V311);
  const int rc = mosquitto_connect_async(client_, settings_.broker.host.c_str(), settings_.broker.port, keep_alive_sec_);
  if (rc != MOSQ_ERR_SUCCESS) {
    linkDown(ClientErrorText(rc, errno));
    return false;
  }
  return true;
}

void MqttConnection::networkLoop() {
  NameThisThread("mqtt-network");
  // The watchdog's view of this thread: every turn of the loop is progress, and no wait of
  // it lasts longer than kLoopWaitSlice, so a turn missing for kLoopBeatBound means stuck.
  const auto beat = ProgressBeats::Process().Register("network loop", kLoopBeatBound);
  bool goodbye_sent = false;
  TimeSource::TimePoint goodbye_deadline{};
  for (;;) {
    beat->Tick();
    Link link;
    bool exiting = false;
    int wait_ms = -1;  // until woken
    bool start = false;
    {
      MutexLock lock(link_mu_);
      ++rounds_;
      link_cv_.NotifyAll();
      const auto now = schedule_.Now();
      exiting = thread_exit_;
      if (exiting) {
        if (link_ != Link::kUp) break;
        if (!goodbye_sent) {
          goodbye_deadline = now + kGoodbyeWait;
        } else if (now >= goodbye_deadline) {
          break;
        }
      }
      if (link_ == Link::kDown && !exiting) {
        if (attempt_requested_) {
          attempt_requested_ = false;
          start = true;
          attempt_by_start_ = true;
        } else if (auto_reconnect_ && !user_disconnected_) {
          if (schedule_.ReconnectDue()) {
            start = true;
            attempt_by_start_ = false;
          } else {
            wait_ms = PollMillis(schedule_.UntilReconnect());
          }
        }
      }
      link = start ? Link::kConnecting : link_;
    }
    if (exiting && link == Link::kUp && !goodbye_sent) {
      goodbye_sent = true;
      (void)mosquitto_disconnect(client_);
    }
    if (start && !beginConnect()) continue;

    if (link == Link::kDown) {
      pollfd wake_only{wake_fd_, POLLIN, 0};
      const int slice_ms = static_cast<int>(kLoopWaitSlice.count());
      (void)poll(&wake_only, 1, wait_ms < 0 ? slice_ms : std::min(wait_ms, slice_ms));
      uint64_t drained = 0;
      (void)!read(wake_fd_, &drained, sizeof drained);
      continue;
    }
    if (link == Link::kUp) {
      serveLink();
      continue;
    }

    // Connecting: the library's own loop completes the TCP connection, the TLS handshake
    // and the CONNECT exchange; a request from another thread interrupts its wait.
    int timeout_ms = 0;
    {
      MutexLock lock(link_mu_);
      timeout_ms = std::min(keep_alive_sec_ * 1000 / 4, PollMillis(schedule_.UntilConnectDeadline()));
    }
    const int rc = mosquitto_loop(client_, timeout_ms, 1);
    const int saved_errno = errno;
    if (rc != MOSQ_ERR_SUCCESS) {
      // The library has closed the socket; its disconnect callback may not have run.
      linkDown(ClientErrorText(rc, saved_errno));
      continue;
    }
    bool connecting = false;
    bool timed_out = false;
    {
      MutexLock lock(link_mu_);
      connecting = link_ == Link::kConnecting;
      timed_out = connecting && schedule_.ConnectTimedOut();
    }
    if (!connecting) continue;
    // A refused TCP connection under a TLS handshake is not reported by the library's
    // loop (it would spin until the time-out): the socket itself says so.
    if (std::string refused = FailedConnectText(mosquitto_socket(client_)); !refused.empty()) {
      (void)mosquitto_disconnect(client_);
      linkDown(refused);
      continue;
    }
    if (timed_out) {
      (void)mosquitto_disconnect(client_);
      linkDown("MQTT error: no answer from the broker within the connect time-out");
    }
  }
  // Whatever is left of the link ends with the thread; nobody is told of a loss.
  linkDown("disconnected");
  MutexLock lock(link_mu_);
  network_running_ = false;
  link_cv_.NotifyAll();
}

void MqttConnection::serveLink() {
  bool stop_reading = false;
  {
    MutexLock lock(link_mu_);
    stop_reading = stop_reading_;
  }
  const auto now = silence_.Now();
  // While nothing is read the broker can't be heard; its silence is not held against it.
  if (stop_reading) silence_.Heard();
  std::chrono::milliseconds pause{0};
  if (!stop_reading && callbacks_.read_pause) pause = callbacks_.read_pause(now);
  const bool reading = !stop_reading && pause.count() == 0;
  if (silence_.Silent()) {
    dropLink(StrCat("MQTT error: no answer from the broker for ",
                    std::chrono::duration_cast<std::chrono::seconds>(silence_.Limit()).count(),
                    " s (keep-alive and ping time-out)"));
    return;
  }
  const int sock = mosquitto_socket(client_);
  if (sock < 0) {
    linkDown("MQTT error: the connection was closed");
    return;
  }
  // Sleep until the socket or another thread needs us, the next keep-alive duty (a
  // quarter of the interval, so a ping leaves in time), or the silence limit.
  int64_t timeout = std::min<int64_t>(keep_alive_sec_ * 1000 / 4, silence_.UntilSilent().count());
  if (!stop_reading && !reading) timeout = std::min<int64_t>(timeout, pause.count());
  const int timeout_ms = static_cast<int>(std::clamp<int64_t>(timeout, 1, kLoopWaitSlice.count()));
  short events = POLLRDHUP;
  if (reading) events |= POLLIN;
  if (mosquitto_want_write(client_)) events |= POLLOUT;
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {sock, events, 0}};
  const int polled = poll(fds, 2, timeout_ms);
  if (polled < 0 && errno != EINTR) {
    dropLink(StrCat("MQTT error: poll: ", std::strerror(errno)));
    return;
  }
  // A pause is the consumer's, not the broker's silence.
  if (!reading) silence_.NotListeningSince(now);
  if (fds[0].revents & POLLIN) {
    uint64_t drained = 0;
    (void)!read(wake_fd_, &drained, sizeof drained);
  }
  const short got = fds[1].revents;
  if (got & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) {
    if (!reading) {
      dropLink("MQTT error: the broker closed the connection");
      return;
    }
    // Read what the broker sent before it went; the read that finds the end closes the
    // link (the library reports the loss).
    for (int i = 0; i < 1000; ++i) {
      const int rc = mosquitto_loop_read(client_, 1);
      if (rc != MOSQ_ERR_SUCCESS) {
        linkDown(ClientErrorText(rc, errno));
        return;
      }
    }
    dropLink("MQTT error: the broker closed the connection");
    return;
  }
  int rc = MOSQ_ERR_SUCCESS;
  if (got & POLLIN) {
    silence_.Heard();
    rc = mosquitto_loop_read(client_, 1);
  }
  if (rc == MOSQ_ERR_SUCCESS && (got & POLLOUT)) rc = mosquitto_loop_write(client_, 1);
  const int saved_errno = errno;
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(client_);
  if (rc != MOSQ_ERR_SUCCESS) {
    linkDown(ClientErrorText(rc, rc == MOSQ_ERR_ERRNO ? saved_errno : errno));
    return;
  }
  expirePublications();
}

void MqttConnection::dropLink(const std::string& error) {
  linkDown(error);
  // The goodbye closes the socket once written; one that can't be written now is shut
  // so that neither side waits on it.
  (void)mosquitto_disconnect(client_);
  (void)mosquitto_loop_write(client_, 1);
  if (const int sock = mosquitto_socket(client_); sock >= 0) shutdown(sock, SHUT_RDWR);
}

}  // namespace vesk
