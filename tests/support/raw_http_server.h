// RawHttpServer: an HTTP server on 127.0.0.1 written on plain sockets, so that a test can
// answer at the level of bytes: a broken status line, endless headers, a trickle, a
// server that reads slowly. Each connection is served by a thread of its own; the handler
// decides what goes back.
//
// The server reads each request itself (header block bounded to 64 KiB, a Content-Length
// body) unless the handler asks to read it (for a partner that reads slowly). The list of
// requests and the handler are guarded by `mu_`; Stop() (also run by the destructor) shuts
// every socket down, which ends every handler's next send or receive, and joins the threads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lumetra::testsupport {

// One request as the server read it.
struct RawHttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int connection = 0;  // numbered from 1 in the order of acceptance

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

// One accepted connection, handed to the handler.
class RawConnection {
 public:
  RawConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  // Sends all of `data`; false when the peer is gone or the server stops.
  bool Send(std::string_view data);
  // Sends `data` one byte per `pause`; false when the peer is gone or the server stops.
  bool Trickle(std::string_view data, std::chrono::milliseconds pause);
  // Sleeps up to `pause`, less when the server stops; false when it stops.
  bool Pause(std::chrono::milliseconds pause) const;
  // Sleeps up to `pause`, less when the peer closes its end or the server stops; false then.
  bool WaitWhileOpen(std::chrono::milliseconds pause) const;
  // Whether the peer has closed its end (or reset the connection).
  bool PeerClosed() const;
  // Reads at most `n` bytes (waits for at least one); empty when the peer closed.
  std::string Receive(size_t n);
  bool stopping() const { return stopping_.load(); }
  int fd() const { return fd_; }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
};

class RawHttpServer {
 public:
  // Answers one request on the connection; returns whether the connection stays open for
  // the next request. The request is the one the server read, or an empty request (method
  // empty) when `reads_itself` was set.
  using Handler = std::function<bool(const RawHttpRequest&, RawConnection&)>;

  RawHttpServer();
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  // Binds a free port on 127.0.0.1 and starts accepting; returns the port (0 on failure).
  int Start();
  void Stop();

  // Replaces the handler for the requests that follow. With `reads_itself`, the handler is
  // given the connection before anything of the request was read.
  void SetHandler(Handler handler, bool reads_itself = false);

  std::vector<RawHttpRequest> Requests() const;
  int port() const { return port_; }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Handlers for common answers.
  static bool AnswerOk(const RawHttpRequest&, RawConnection& connection);

 private:
  void AcceptLoop();
  void Serve(int fd, int number);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  Handler handler_;                    // guarded by mu_
  bool reads_itself_ = false;          // guarded by mu_
  std::vector<RawHttpRequest> requests_;  // guarded by mu_
  std::vector<int> open_fds_;          // guarded by mu_
  std::vector<std::thread> workers_;   // guarded by mu_
  int accepted_ = 0;                   // guarded by mu_
};

// Reads one HTTP request from the connection: false when the peer closed or sent more
// than 64 KiB of header lines.
bool ReadRawHttpRequest(RawConnection& connection, std::string& pending, RawHttpRequest& request);

}  // namespace lumetra::testsupport
