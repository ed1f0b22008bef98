/*
 * Builds MQTT packets by hand, writes them to a TCP socket and lets one reader thread take apart
 * what comes back. Calls that expect an answer send their packet and then sleep on cv_ until the
 * reader puts the packet id, or kConnAck, into acks_, or until the connection ends. Incoming
 * messages go from the reader straight to received_. Two locks divide the work: write_mu_ keeps
 * packets whole on the wire and mu_ guards the shared state.
 */
#include "tests/support/raw_mqtt_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace lumetra::testsupport {
namespace {

constexpr auto kAckWait = std::chrono::seconds(5);
// Packet ids are 16-bit, so -1 can share acks_ with them and never collide.
constexpr int kConnAck = -1;

void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void PutString(std::string& out, const std::string& s) {
  PutU16(out, static_cast<uint16_t>(s.size()));
  out.append(s);
}

// Fixed header byte, remaining length (variable-length encoding), body.
std::string Packet(uint8_t first, const std::string& body) {
  std::string out(1, static_cast<char>(first));
  std::size_t len = body.size();
  // Seven bits go into each byte, lowest first, and the top bit says that another follows: a body
  // of 200 bytes gives 0xC8 0x01. The loop runs at least once because an empty body still needs a
  // zero length byte.
  do {
    uint8_t digit = len % 128;
    len /= 128;
    if (len > 0) digit |= 0x80;
    out.push_back(static_cast<char>(digit));
  } while (len > 0);
  return out + body;
}

bool ReadFull(int fd, char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool ReadRemainingLength(int fd, std::size_t& len) {
  len = 0;
  std::size_t mult = 1;
  char digit = 0;
  do {
    if (!ReadFull(fd, &digit, 1)) return false;
    len += static_cast<std::size_t>(digit & 0x7f) * mult;
    mult *= 128;
  } while (digit & 0x80);
  return true;
}

// at + 1 must be inside s. The casts stop a negative char from spreading its sign into the high
// byte.
uint16_t GetU16(const std::string& s, std::size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}

}  // namespace

RawMqttClient::RawMqttClient(std::string uri, std::string client_id)
    : uri_(std::move(uri)),
      client_id_(std::move(client_id)),
      received_(std::make_shared<vesk::BoundedQueue<Received>>(SIZE_MAX)) {}

RawMqttClient::~RawMqttClient() {
  if (fd_ >= 0) {
    Send(Packet(0xE0, ""));  // DISCONNECT
    // Wakes the reader out of its blocking read; without it the join below could wait forever. The
    // descriptor is closed only after the join, so the reader never reads from a number that has
    // been given to something else.
    shutdown(fd_, SHUT_RDWR);
  }
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) close(fd_);
}

std::string RawMqttClient::last_error() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

void RawMqttClient::Fail(std::string text) {
  std::lock_guard lock(mu_);
  last_error_ = std::move(text);
}

bool RawMqttClient::Connect(const std::string& username, const std::string& password) {
  const std::string scheme = "tcp://";
  if (uri_.rfind(scheme, 0) != 0 || uri_.find(':', scheme.size()) == std::string::npos) {
    Fail("only tcp://host:port is supported: " + uri_);
    return false;
  }
  const std::size_t colon = uri_.rfind(':');
  const std::string host = uri_.substr(scheme.size(), colon - scheme.size());
  const std::string port = uri_.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    Fail("can't resolve " + host);
    return false;
  }
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  const bool connected = fd_ >= 0 && connect(fd_, found->ai_addr, found->ai_addrlen) == 0;
  freeaddrinfo(found);
  if (!connected) {
    Fail(std::string("connect: ") + std::strerror(errno));
    return false;
  }
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The socket is connected and stored before the reader starts, as ReadLoop() uses fd_ without a
  // lock.
  reader_ = std::thread([this] { ReadLoop(); });

  std::string body;
  PutString(body, "MQTT");
  body.push_back(4);  // protocol level 3.1.1
  // The flags must agree with the fields appended after the client id, in that order: with both
  // username and password the byte is 0xC2.
  uint8_t flags = 0x02;  // clean session
  if (!username.empty()) flags |= 0x80;
  if (!password.empty()) flags |= 0x40;
  body.push_back(static_cast<char>(flags));
  PutU16(body, 0);  // no keep-alive
  PutString(body, client_id_);
  if (!username.empty()) PutString(body, username);
  if (!password.empty()) PutString(body, password);
  if (!Send(Packet(0x10, body))) return false;
  if (!AwaitAck(kConnAck, kAckWait)) {
    std::lock_guard lock(mu_);
    if (last_error_.empty()) last_error_ = "CONNACK return code " + std::to_string(connack_code_);
    return false;
  }
  return true;
}

bool RawMqttClient::Subscribe(const std::string& topic, int qos) {
  uint16_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
  }
  std::string body;
  PutU16(body, id);
  PutString(body, topic);
  body.push_back(static_cast<char>(qos));
  return Send(Packet(0x82, body)) && AwaitAck(id, kAckWait);
}

bool RawMqttClient::Publish(const std::string& topic, const std::string& payload, int qos) {
  uint16_t id = 0;
  std::string body;
  PutString(body, topic);
  if (qos > 0) {
    std::lock_guard lock(mu_);
    id = next_id_++;
    // 0 is not a legal packet id, so 65535 is followed by 1.
    if (next_id_ == 0) next_id_ = 1;
  }
  if (qos > 0) PutU16(body, id);
  body.append(payload);
  if (!Send(Packet(static_cast<uint8_t>(0x30 | (qos > 0 ? 0x02 : 0)), body))) return false;
  return qos == 0 || AwaitAck(id, kAckWait);
}

// Holds write_mu_ for the whole packet, because the reader's acknowledgements and the callers'
// packets would otherwise mix on the wire. A failure calls Fail(), which locks mu_, so this must
// not be called with mu_ held.
bool RawMqttClient::Send(const std::string& packet) {
  std::lock_guard lock(write_mu_);
  const char* p = packet.data();
  std::size_t n = packet.size();
  while (n > 0) {
    ssize_t w = send(fd_, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      Fail(std::string("send: ") + std::strerror(errno));
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// An acknowledgement that arrives before the wait starts is not lost, since it stays in acks_
// until erased here. Erasing it lets the same id be awaited again after the counter wraps.
bool RawMqttClient::AwaitAck(int key, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const bool got = cv_.wait_for(lock, timeout, [&] { return acks_.count(key) != 0 || closed_; });
  if (!got || acks_.count(key) == 0) {
    if (last_error_.empty()) last_error_ = closed_ ? "connection closed" : "no acknowledgement";
    return false;
  }
  acks_.erase(key);
  return true;
}

void RawMqttClient::ReadLoop() {
  for (;;) {
    char first = 0;
    if (!ReadFull(fd_, &first, 1)) break;
    std::size_t len = 0;
    if (!ReadRemainingLength(fd_, len)) break;
    std::string body(len, '\0');
    // The body is read even for packet types ignored below, so that the next byte read starts a
    // new packet.
    if (len > 0 && !ReadFull(fd_, body.data(), len)) break;

    const uint8_t type = static_cast<uint8_t>(first) >> 4;
    if (type == 2 && body.size() >= 2) {  // CONNACK
      std::lock_guard lock(mu_);
      connack_code_ = static_cast<uint8_t>(body[1]);
      if (connack_code_ == 0) acks_.insert(kConnAck);
      cv_.notify_all();
    } else if ((type == 4 || type == 9) && body.size() >= 2) {  // PUBACK, SUBACK
      std::lock_guard lock(mu_);
      if (type == 9 && body.size() >= 3 && static_cast<uint8_t>(body[2]) >= 0x80) {
        last_error_ = "subscription refused";
      } else {
        acks_.insert(GetU16(body, 0));
      }
      cv_.notify_all();
    } else if (type == 3 && body.size() >= 2) {  // PUBLISH
      const int qos = (first >> 1) & 0x03;
      const uint16_t topic_len = GetU16(body, 0);
      // For topic a/b/c at QoS 1 the topic ends at 7, the id takes bytes 7 and 8, and the payload
      // starts at 9.
      std::size_t at = 2 + topic_len;
      if (at > body.size()) break;
      std::string topic = body.substr(2, topic_len);
      if (qos > 0) {
        if (at + 2 > body.size()) break;
        std::string ack;
        PutU16(ack, GetU16(body, at));
        Send(Packet(qos == 1 ? 0x40 : 0x50, ack));
        at += 2;
      }
      received_->TrySend({std::move(topic), body.substr(at)});
    }
  }
  std::lock_guard lock(mu_);
  // Releases the waiters at once instead of leaving them to their timeouts.
  closed_ = true;
  cv_.notify_all();
}

}  // namespace lumetra::testsupport
