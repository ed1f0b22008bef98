/*
 * Speaks just enough MQTT over a TCP socket to publish in bulk and count the answers. Connect
 * completes the CONNECT/CONNACK exchange on the calling thread and only then starts the reader
 * thread. Add encodes packets into pending_, Flush sends them together, and ReadLoop counts the
 * PUBACKs that come back. The two threads share the socket, the atomic counters and connected_,
 * while pending_ and its counts belong to the writer alone. Disconnect stops and joins the reader
 * before it closes the socket.
 */
#include "tools/hubsim/publish_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vesklib/utils/strcat.h"

namespace lumetra::hubsim {

namespace {

constexpr uint8_t kConnect = 0x10;
constexpr uint8_t kConnack = 0x20;
constexpr uint8_t kPublish = 0x30;
constexpr uint8_t kPuback = 0x40;
constexpr uint8_t kDisconnect = 0xE0;
constexpr auto kReadPause = std::chrono::microseconds(1000);

// Appends n as an MQTT remaining length: seven bits per byte, lowest first, the high bit set while
// more follow. 300 gives 300 % 128 = 44 with the high bit, 0xAC, then 300 / 128 = 2, 0x02. The do
// loop makes 0 still produce one byte.
void PutLength(std::string& out, size_t n) {
  do {
    uint8_t byte = n % 128;
    n /= 128;
    if (n > 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (n > 0);
}

void PutU16(std::string& out, size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

void PutString(std::string& out, std::string_view s) {
  PutU16(out, s.size());
  out.append(s);
}

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would by
    // default end the process. send may take only part of the data, hence the loop.
    const ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t r = recv(fd, data, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Splits "tcp://host:port".
bool ParseUri(const std::string& uri, std::string& host, std::string& port) {
  constexpr std::string_view kScheme = "tcp://";
  if (uri.rfind(kScheme, 0) != 0) return false;
  const std::string rest = uri.substr(kScheme.size());
  const auto colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) return false;
  host = rest.substr(0, colon);
  port = rest.substr(colon + 1);
  return true;
}

}  // namespace

PublishClient::~PublishClient() { Disconnect(); }

vesk::Status PublishClient::Connect(const std::string& uri, const std::string& client_id,
                                    std::chrono::milliseconds timeout) {
  std::string host, port;
  if (!ParseUri(uri, host, port)) return vesk::Error(vesk::StrCat("not a tcp://host:port broker URI: ", uri));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return vesk::Error(vesk::StrCat("can't resolve ", host, ": ", gai_strerror(rc)));
  }
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) return vesk::Error(vesk::StrCat("can't connect to ", uri, ": ", std::strerror(errno)));
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // CONNECT: protocol "MQTT" level 4, clean session, keep-alive 0 (off).
  std::string body;
  PutString(body, "MQTT");
  body.push_back(4);
  body.push_back(0x02);
  PutU16(body, 0);
  PutString(body, client_id);
  std::string packet(1, static_cast<char>(kConnect));
  PutLength(packet, body.size());
  packet += body;
  uint8_t connack[4] = {};
  pollfd p{fd, POLLIN, 0};
  // An accepting CONNACK ends in a zero return code. poll gives 0 on timeout and -1 on error, so
  // only 1 lets the read go ahead.
  if (!WriteAll(fd, packet.data(), packet.size()) || poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
      !ReadAll(fd, connack, sizeof connack) || connack[0] != kConnack || connack[3] != 0) {
    close(fd);
    return vesk::Error(vesk::StrCat("the broker at ", uri, " refused the connection"));
  }
  fd_ = fd;
  // Set before the reader starts, because the reader clears it when the connection ends and a
  // later store could overwrite that.
  connected_ = true;
  reader_ = std::thread([this] { ReadLoop(); });
  return {};
}

void PublishClient::Add(std::string_view topic, std::string_view payload, int qos) {
  const bool acked = qos > 0;
  pending_.push_back(static_cast<char>(kPublish | (acked ? 0x02 : 0x00)));
  // Must equal the number of bytes appended below, or the broker would lose the packet boundaries.
  // A 10-byte topic with a 100-byte payload at QoS 1 gives 2 + 10 + 2 + 100 = 114.
  PutLength(pending_, 2 + topic.size() + (acked ? 2 : 0) + payload.size());
  PutString(pending_, topic);
  if (acked) {
    PutU16(pending_, next_packet_id_);
    // Id 0 is not allowed; ids are reused after 65535, far beyond any window in flight.
    if (++next_packet_id_ == 0) next_packet_id_ = 1;
  } else {
    ++pending_qos0_;
  }
  pending_.append(payload);
  ++pending_count_;
}

vesk::Status PublishClient::Flush() {
  if (pending_.empty()) return {};
  const bool ok = connected_.load() && WriteAll(fd_, pending_.data(), pending_.size());
  const uint64_t count = pending_count_, qos0 = pending_qos0_;
  // Emptied whether or not the write worked: messages of a failed flush are dropped, not retried,
  // and are not counted as written.
  pending_.clear();
  pending_count_ = pending_qos0_ = 0;
  if (!ok) return vesk::Error("connection to the broker lost");
  written_.fetch_add(count);
  if (qos0 > 0) {
    {
      // QoS 0 gets no PUBACK, so these count as acknowledged once written. Updating under mu_
      // keeps a WaitFor caller from missing the wake-up between testing its predicate and going to
      // sleep.
      std::lock_guard lock(mu_);
      acknowledged_.fetch_add(qos0);
    }
    changed_.notify_all();
  }
  return {};
}

void PublishClient::Notify() {
  { std::lock_guard lock(mu_); }
  changed_.notify_all();
}

void PublishClient::ReadLoop() {
  // Reads what arrived in large chunks and parses the packets out of it: one system call
  // covers many PUBACKs. Only PUBACKs matter; any other packet is skipped over.
  std::string buf;
  char chunk[64 * 1024];
  while (true) {
    const ssize_t r = recv(fd_, chunk, sizeof chunk, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    buf.append(chunk, static_cast<size_t>(r));
    size_t pos = 0, acks = 0;
    bool bad = false;
    while (true) {
      // Fixed header: type byte, then the remaining length in 1 to 4 bytes.
      if (buf.size() - pos < 2) break;
      size_t length = 0, used = 1;
      bool complete = false;
      // Reverses PutLength: 0xAC 0x02 gives 44 + (2 << 7) = 300. `used` ends as the header size,
      // type byte included. A fourth length byte (shift 21) that still announces another is
      // malformed and ends the loop.
      for (int shift = 0; used < buf.size() - pos; shift += 7) {
        const auto byte = static_cast<uint8_t>(buf[pos + used++]);
        length |= static_cast<size_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) {
          complete = true;
          break;
        }
        if (shift >= 21) {
          bad = true;
          break;
        }
      }
      if (bad || !complete || buf.size() - pos - used < length) break;
      if ((static_cast<uint8_t>(buf[pos]) & 0xF0) == kPuback) ++acks;
      pos += used + length;
    }
    if (bad) break;
    // Drops only whole packets; a partial one stays at the front of buf until the next recv
    // completes it.
    buf.erase(0, pos);
    if (acks > 0) {
      {
        std::lock_guard lock(mu_);
        acknowledged_.fetch_add(acks);
      }
      changed_.notify_all();
    }
    // The broker answers every PUBLISH on its own; a short pause lets a millisecond of
    // answers gather for the next read instead of waking this thread for each one.
    std::this_thread::sleep_for(kReadPause);
  }
  connected_ = false;
  Notify();
}

void PublishClient::Disconnect() {
  if (fd_ < 0) return;
  if (connected_.load()) {
    const char packet[2] = {static_cast<char>(kDisconnect), 0};
    (void)WriteAll(fd_, packet, sizeof packet);
  }
  // Makes the reader's blocked recv return so that the join can finish. Closing comes after the
  // join, so the reader never uses a descriptor number that has been reused.
  shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  close(fd_);
  fd_ = -1;
  connected_ = false;
}

}  // namespace lumetra::hubsim
