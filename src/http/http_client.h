// HttpClient: the service's HTTP client for its uploads to the partner's endpoint, on libcurl.
//
// One client is owned by the export and shared by every task that uploads (the site upload
// and the batch sender). Post() may be called from any number of threads at once: each call
// borrows a transfer slot of its own (a libcurl easy handle in a multi handle, which keeps
// the open connections) from a small pool guarded by `mu_` and gives it back afterwards, so
// no handle is ever used by two threads, while each keeps its connections open for the next
// request (keep-alive). `mu_` also guards the list of slots in flight, which Abort() wakes;
// it is never held while a request runs. The options are fixed at construction.
//
// Every request has one overall deadline that covers name resolution (libcurl's threaded
// resolver, abandoned at the deadline), connecting, TLS, sending and the whole answer;
// follows redirects (301, 302, 307 and 308 with the same method and body, 303 as a GET);
// verifies TLS peers (certificate and host name); speaks only HTTP and HTTPS, also after a
// redirect; and never sends the caller's Authorization or Cookie header to another scheme,
// host or port. What a peer may send back is bounded: the status line, all header lines
// together and the body each have a limit past which the request fails; the body is read
// and discarded, never kept.
//
// Trusted roots: `ca_file` when given; else the file named by the environment variable
// LUMETRA_PARTNER_CA_FILE when set (a partner with a private CA); else the system's store,
// read from OpenSSL's certificate directory (SSL_CERT_DIR when set, else /etc/ssl/certs on
// Debian, which update-ca-certificates fills).
//
// Proxies come from the environment as libcurl reads it: http_proxy (lower case only) for
// http URLs, https_proxy or HTTPS_PROXY for https URLs, all_proxy or ALL_PROXY for both,
// and no_proxy or NO_PROXY for the hosts reached directly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesklib/utils/error.h"
#include "vesklib/utils/mutex.h"

namespace lumetra {

// The environment variable naming a PEM file of trusted roots when the options give none.
inline constexpr const char* kPartnerCaFileEnv = "LUMETRA_PARTNER_CA_FILE";

struct HttpClientOptions {
  // The whole exchange, from resolving the host name to the last byte of the answer.
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
  // File of trusted root certificates in PEM form; empty: LUMETRA_PARTNER_CA_FILE, else the
  // system's roots.
  std::string ca_file;
  // Most redirects followed for one request before it fails.
  long max_redirects = 10;
  // Idle transfer slots (each with its open connections) kept for reuse.
  size_t max_idle_handles = 4;
  // Most bytes of a status line; a longer one fails the request.
  size_t max_status_line_bytes = 4 * 1024;
  // Most bytes of all header lines of all answers of one request (redirects included).
  size_t max_header_bytes = 64 * 1024;
  // Most bytes of the final answer's body (read and discarded). A longer body ends the
  // transfer and the request fails although its status is known: only an answer read
  // whole counts, so a batch is sent again rather than taken as delivered on a broken answer.
  size_t max_body_bytes = 1024 * 1024;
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

  // POSTs `body` unchanged to `url` over HTTP/1.1 with the given headers, in the given order,
  // besides Host, Accept, User-Agent and Content-Length. No "Expect: 100-continue" is sent,
  // and no Content-Type is invented when none is given.
  // Returns the final answer whatever its status code; fails when the request can't be
  // made (a bad URL, a header holding a line break), sending fails (connection, TLS,
  // time-out, too many redirects) or the answer passes a limit, with a description of the
  // failure ("Failed to connect to 127.0.0.1 port 8080 ...", "Operation timed out after
  // 500 milliseconds ...").
  vesk::Result<HttpResponse> Post(std::string_view url, const std::vector<HttpHeader>& headers,
                                  std::string_view body);

  // Ends every request in flight within about 100 ms with the error "request aborted";
  // every later Post() fails the same way at once. For the service's stop.
  void Abort();

  const HttpClientOptions& options() const { return options_; }

 private:
  // A libcurl multi handle with its one easy handle; defined in the .cpp so that users of
  // this header need not see libcurl.
  struct Slot;
  struct SlotDeleter {
    void operator()(Slot* slot) const;
  };
  using SlotPtr = std::unique_ptr<Slot, SlotDeleter>;

  SlotPtr Acquire();
  void Release(SlotPtr slot);

  const HttpClientOptions options_;
  const std::string ca_file_;  // options_.ca_file, or the environment's
  std::atomic<bool> aborted_{false};
  // Guards the idle and in-flight slot lists; a leaf lock, never held while a request runs.
  vesk::Mutex mu_;
  std::vector<SlotPtr> idle_ GUARDED_BY(mu_);     // most recently used last
  std::vector<Slot*> in_flight_ GUARDED_BY(mu_);  // slots running a request, woken by Abort()
};

// The usual reason phrase of a status code ("Not Found"); empty when unknown.
std::string_view StatusReason(long code);

}  // namespace lumetra
