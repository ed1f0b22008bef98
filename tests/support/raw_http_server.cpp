/*
 * One thread accepts connections and gives each its own worker, which loops over reading a
 * request, recording it and running the handler until one of these steps ends the connection.
 * Workers, acceptor and Stop() meet in `stopping_`, which the waits poll, and in the lists under
 * `mu_`. Stop() relies on order: flag, listener, acceptor, then the open connections and their
 * workers.
 */
#include "tests/support/raw_http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace lumetra::testsupport {

namespace {

constexpr size_t kMaxRequestHeaderBytes = 64 * 1024;

std::string Lower(std::string text) {
  // The cast keeps bytes above 127 from reaching tolower as negative values, which is undefined.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

bool RawConnection::Send(std::string_view data) {
  while (!data.empty()) {
    if (stopping()) return false;
    // send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a vanished peer into
    // an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawConnection::Trickle(std::string_view data, std::chrono::milliseconds pause) {
  for (char c : data) {
    // The pause follows the last byte too, so three bytes at 10 ms take about 30 ms.
    if (!Send(std::string_view(&c, 1)) || !WaitWhileOpen(pause)) return false;
  }
  return true;
}

bool RawConnection::Pause(std::chrono::milliseconds pause) const {
  const auto end = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < end) {
    if (stopping()) return false;
    // Slices of at most 10 ms keep a stop quickly noticed: a 25 ms pause sleeps about 10, 10 and
    // 5.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(10), end - std::chrono::steady_clock::now()));
  }
  return !stopping();
}

bool RawConnection::PeerClosed() const {
  // A zero timeout makes this a peek that consumes no data; POLLRDHUP also reports a peer that
  // closed only its sending side.
  pollfd p{fd_, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool RawConnection::WaitWhileOpen(std::chrono::milliseconds pause) const {
  const auto end = std::chrono::steady_clock::now() + pause;
  for (;;) {
    if (stopping() || PeerClosed()) return false;
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(10), left));
  }
}

std::string RawConnection::Receive(size_t n) {
  std::string out(n, '\0');
  for (;;) {
    if (stopping()) return {};
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms timeout brings the loop back to the stop check while the peer is silent.
    const int ready = ::poll(&p, 1, 50);
    if (ready < 0) return {};
    if (ready == 0) continue;
    const ssize_t got = ::recv(fd_, out.data(), n, 0);
    if (got <= 0) return {};
    out.resize(static_cast<size_t>(got));
    return out;
  }
}

bool ReadRawHttpRequest(RawConnection& connection, std::string& pending, RawHttpRequest& request) {
  size_t end;
  // `pending` outlives the call: bytes past this request stay in it and start the next one.
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (pending.size() > kMaxRequestHeaderBytes) return false;
    std::string more = connection.Receive(16 * 1024);
    if (more.empty()) return false;
    pending += more;
  }
  const std::string head = pending.substr(0, end);
  pending.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = request_line.find(' ', sp1 + 1);
  request.method = request_line.substr(0, sp1);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving "/a"; without a second space the count
  // is huge and substr takes the rest.
  request.target = sp1 == std::string::npos ? "" : request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (line_end != std::string::npos) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // A repeated header keeps its last value.
    request.headers[Lower(line.substr(0, colon))] = Trim(std::string_view(line).substr(colon + 1));
  }
  // A missing or non-numeric length gives 0, so the body is empty.
  const size_t length = std::strtoull(request.Header("content-length").c_str(), nullptr, 10);
  while (pending.size() < length) {
    std::string more = connection.Receive(std::min<size_t>(64 * 1024, length - pending.size()));
    if (more.empty()) return false;
    pending += more;
  }
  request.body = pending.substr(0, length);
  pending.erase(0, length);
  return true;
}

RawHttpServer::RawHttpServer() : handler_(&RawHttpServer::AnswerOk) {}

RawHttpServer::~RawHttpServer() { Stop(); }

int RawHttpServer::Start() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in `addr` lets the kernel choose; getsockname then tells which it took.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
    return 0;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return port_;
}

void RawHttpServer::Stop() {
  if (stopping_.exchange(true)) return;
  // Shutting the listener down wakes the blocked accept4. It is closed only after the join, so its
  // number can't be reused under the acceptor.
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are joined outside the lock because each worker needs `mu_` to finish; with the
    // acceptor gone, no new ones can appear.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

void RawHttpServer::SetHandler(Handler handler, bool reads_itself) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
  reads_itself_ = reads_itself;
}

std::vector<RawHttpRequest> RawHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool RawHttpServer::AnswerOk(const RawHttpRequest&, RawConnection& connection) {
  return connection.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

void RawHttpServer::AcceptLoop() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 || stopping_.load()) {
      if (fd >= 0) ::close(fd);
      return;
    }
    // Without Nagle's delay, small writes such as trickled bytes go out as they are sent.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Registering the descriptor and starting its worker under one lock means Stop() sees both or
    // neither.
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    const int number = ++accepted_;
    workers_.emplace_back([this, fd, number] { Serve(fd, number); });
  }
}

void RawHttpServer::Serve(int fd, int number) {
  RawConnection connection(fd, stopping_);
  std::string pending;
  for (;;) {
    Handler handler;
    bool reads_itself;
    {
      std::lock_guard lock(mu_);
      // The handler is copied so it can run unlocked, however long it blocks.
      handler = handler_;
      reads_itself = reads_itself_;
    }
    RawHttpRequest request;
    request.connection = number;
    if (!reads_itself) {
      if (!ReadRawHttpRequest(connection, pending, request)) break;
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so a client that has its answer finds the request in
      // Requests().
      requests_.push_back(request);
    }
    if (!handler(request, connection)) break;
  }
  // Removal and close share the lock, so Stop() can't shut down a number that was already closed
  // and reused.
  std::lock_guard lock(mu_);
  std::erase(open_fds_, fd);
  ::close(fd);
}

}  // namespace lumetra::testsupport
