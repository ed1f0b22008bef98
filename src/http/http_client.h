// HttpClient: the service's HTTP client for its uploads to the partner's endpoint.
//
// One client is owned by the router and shared by every task that uploads (the router
// task for site documents, the batch sender for event batches). Post() may be called from
// any number of threads at once: each call borrows a connection of its own (an HTTP/1.1
// client for one scheme, host and port) from a small pool guarded by `mu_` and gives it
// back afterwards, so no connection is ever used by two threads, while each keeps its
// socket open for the next request to the same place (keep-alive). The pool is the only
// shared state; the options are fixed at construction.
//
// Every request has one overall time-out, follows redirects, verifies TLS peers against the
// system's trusted roots and speaks only HTTP and HTTPS, also after a redirect. The
// caller's Authorization (and Cookie) header is not sent on to another scheme, host or port
// when a redirect leads there; the caller's other headers and the body are.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesklib/utils/error.h"

namespace lumetra {

struct HttpClientOptions {
  // The whole exchange, from connecting to the last byte of the answer.
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
  // File of trusted root certificates in PEM form; empty uses the system's roots.
  std::string ca_file;
  // Most redirects followed for one request before it fails.
  long max_redirects = 10;
  // Idle connections (each with its open socket) kept for reuse.
  size_t max_idle_handles = 4;
};

using HttpHeader = std::pair<std::string, std::string>;

// What the service learns from an answer; the body is read and discarded.
struct HttpResponse {
  // The final status code after redirects, for example 200.
  long status_code = 0;
  // Code and reason of the final status line, for example "200 OK".
  std::string status;
  // The final answer's Retry-After header as sent (seconds or an HTTP date); empty when absent.
  std::string retry_after;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `body` unchanged to `url` over HTTP/1.1 with the given headers (written in the
  // order of their names, as the HTTP library keeps them) besides Host, Accept, User-Agent
  // and Content-Length. No "Expect: 100-continue" is sent, and no Content-Type is invented
  // when none is given.
  // Returns the final answer whatever its status code; fails when the request can't be
  // made (a bad URL, a header holding a line break) or sending fails (connection, TLS,
  // time-out, too many redirects), with a description of the failure ("Failed to connect
  // to 127.0.0.1 port 8080 ...", "Operation timed out after 500 milliseconds ...").
  vesk::Result<HttpResponse> Post(std::string_view url, const std::vector<HttpHeader>& headers,
                                  std::string_view body);

  const HttpClientOptions& options() const { return options_; }

 private:
  // One keep-alive connection to one origin; defined in the .cpp so that users of this
  // header need not see the HTTP library.
  struct Connection;
  struct ConnectionDeleter {
    void operator()(Connection* connection) const;
  };
  using ConnectionPtr = std::unique_ptr<Connection, ConnectionDeleter>;

  // An idle connection to the origin, or a new one (null when no TLS context can be made).
  ConnectionPtr Acquire(bool https, const std::string& host, int port);
  void Release(ConnectionPtr connection);

  const HttpClientOptions options_;
  std::mutex mu_;
  std::vector<ConnectionPtr> idle_;  // guarded by mu_; most recently used last
};

// The usual reason phrase of a status code ("Not Found"); empty when unknown.
std::string_view StatusReason(long code);

}  // namespace lumetra
