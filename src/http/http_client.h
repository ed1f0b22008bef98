// HttpClient: the service's HTTP client for its uploads to the partner's endpoint.
//
// One client is owned by the router and shared by every task that uploads (the router
// task for site documents, the batch sender for event batches). Post() may be called from
// any number of threads at once: each call borrows a libcurl easy handle of its own from a
// small pool guarded by `mu_` and gives it back afterwards, so no handle is ever used by
// two threads, while each handle keeps its open connection for the next request
// (keep-alive). The pool is the only shared state; the options are fixed at construction.
//
// Every request has one overall time-out, follows redirects, verifies TLS peers against the
// system's trusted roots and speaks only HTTP and HTTPS, also after a redirect. Headers that
// the caller sets (an Authorization header above all) are not sent on to another host or
// port when a redirect leads there.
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
  // Idle easy handles (each with its open connections) kept for reuse.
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

  // POSTs `body` unchanged to `url` with the given headers (in the given order). No
  // "Expect: 100-continue" is sent, and no Content-Type is invented when none is given.
  // Returns the final answer whatever its status code; fails when the request can't be
  // made (a bad URL, a header holding a line break) or sending fails (connection, TLS,
  // time-out, too many redirects), with libcurl's description of the failure.
  vesk::Result<HttpResponse> Post(std::string_view url, const std::vector<HttpHeader>& headers,
                                  std::string_view body);

  const HttpClientOptions& options() const { return options_; }

 private:
  struct HandleDeleter {
    void operator()(void* curl) const;
  };
  using HandlePtr = std::unique_ptr<void, HandleDeleter>;

  HandlePtr Acquire();
  void Release(HandlePtr handle);

  const HttpClientOptions options_;
  std::mutex mu_;
  std::vector<HandlePtr> idle_;  // guarded by mu_; most recently used last
};

// The usual reason phrase of a status code ("Not Found"); empty when unknown.
std::string_view StatusReason(long code);

}  // namespace lumetra
