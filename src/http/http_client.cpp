#include "src/http/http_client.h"

#include <httplib.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "src/http/url.h"
#include "vesklib/utils/strcat.h"

namespace lumetra {

namespace {

using Clock = std::chrono::steady_clock;

// A header name is a token: no separators, spaces or control characters.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return true;
}

// A line break or NUL in a value would end the header early and let the rest of the
// value become further headers or a body of its own.
bool ValidHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}




// The codes whose Location is followed; 304 answers a conditional request and is final.
bool IsRedirect(int status) { return status >= 300 && status < 400 && status != 304; }

// Holds back SIGPIPE in the calling thread while it sends: a peer that closes its end makes
// a write raise it, and the HTTP library's writes (the TLS ones above all) don't suppress
// it. One raised meanwhile is taken off again before the old mask comes back.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &old_);
  }
  ~ScopedSigpipeBlock() {
    if (sigismember(&old_, SIGPIPE)) return;
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      const timespec zero{};
      sigtimedwait(&sigpipe_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

 private:
  sigset_t sigpipe_;
  sigset_t old_;
};

template <class Duration>
long long Milliseconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

struct HttpClient::Connection {
  std::string origin;  // scheme://host:port, the host in lower case
  std::unique_ptr<httplib::ClientImpl> client;
  httplib::SSLClient* tls = nullptr;  // the same client when it speaks TLS
};

void HttpClient::ConnectionDeleter::operator()(Connection* connection) const { delete connection; }

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

HttpClient::~HttpClient() = default;

HttpClient::ConnectionPtr HttpClient::Acquire(bool https, const std::string& host, int port) {
  std::string origin = vesk::StrCat(https ? "https://" : "http://", Lower(host), ":", port);
  {
    std::lock_guard lock(mu_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->origin == origin) {
        ConnectionPtr connection = std::move(*it);
        idle_.erase(std::next(it).base());
        return connection;
      }
    }
  }
  ConnectionPtr connection(new Connection{std::move(origin), nullptr, nullptr});
  if (https) {
    auto tls = std::make_unique<httplib::SSLClient>(host, port);
    if (!tls->is_valid()) return nullptr;
    tls->enable_server_certificate_verification(true);
    if (!options_.ca_file.empty()) {
      tls->set_ca_cert_path(options_.ca_file);
    } else {
      // The system's roots: OpenSSL's certificate directory (SSL_CERT_DIR when set), whose
      // hashed names let it read only the roots a peer's chain needs instead of keeping the
      // whole bundle in memory. Debian's update-ca-certificates fills it with the roots of
      // its bundle file.
      const char* dir = std::getenv(X509_get_default_cert_dir_env());
      tls->set_ca_cert_path("", dir != nullptr && *dir != '\0' ? dir : X509_get_default_cert_dir());
    }
    connection->tls = tls.get();
    connection->client = std::move(tls);
  } else {
    connection->client = std::make_unique<httplib::ClientImpl>(host, port);
  }
  httplib::ClientImpl& client = *connection->client;
  client.set_keep_alive(true);
  client.set_follow_location(false);  // redirects are followed by Post() under its own rules
  client.set_url_encode(false);       // the target goes out as the caller wrote it
  client.set_decompress(false);       // nothing asks for an encoded answer; the body is discarded
  client.set_compress(false);
  client.set_tcp_nodelay(true);       // the body follows the headers without waiting for an ACK
  return connection;
}

void HttpClient::Release(ConnectionPtr connection) {
  ConnectionPtr surplus;
  {
    std::lock_guard lock(mu_);
    if (options_.max_idle_handles == 0) {
      surplus = std::move(connection);
    } else {
      if (idle_.size() >= options_.max_idle_handles) {
        surplus = std::move(idle_.front());
        idle_.erase(idle_.begin());
      }
      idle_.push_back(std::move(connection));
    }
  }
  // A surplus connection (the least recently used) closes its socket here, outside the lock.
}

vesk::Result<HttpResponse> HttpClient::Post(std::string_view url, const std::vector<HttpHeader>& headers,
                                            std::string_view body) {
  for (const auto& [name, value] : headers) {
    if (!ValidHeaderName(name)) return vesk::Fail(vesk::StrCat("invalid header field name \"", name, "\""));
    if (!ValidHeaderValue(value)) return vesk::Fail(vesk::StrCat("invalid header field value for \"", name, "\""));
  }
  auto first = ParseUrl(url);
  if (!first) return std::unexpected(first.error());

  // The overall time-out: every wait of the HTTP library (connecting, the TLS handshake,
  // each write and each read) is given at most the time left when its hop starts, the
  // answer's headers and each piece of its body are checked against the deadline as they
  // arrive, and no hop or retry starts after it. So only a server that keeps trickling the
  // header lines of one answer can hold a request past the deadline, by less than one
  // time-out per line.
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + options_.timeout;
  const ScopedSigpipeBlock no_sigpipe;
  uint64_t received = 0;  // body bytes, for the time-out's text
  auto timed_out = [&] {
    return vesk::Fail(vesk::StrCat("Operation timed out after ", Milliseconds(Clock::now() - start),
                                   " milliseconds with ", received, " bytes received"));
  };

  Url current = *first;
  bool post = true;
  long redirects = 0;
  for (;;) {
    ConnectionPtr connection = Acquire(current.https(), current.host, current.port);
    if (!connection) return vesk::Fail("failed to set up a TLS context");
    httplib::ClientImpl& client = *connection->client;
    const bool same_origin = SameOrigin(*first, current);

    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    bool ok = false;
    // A kept-alive connection the server closed meanwhile fails before any answer; the
    // request then goes once more on a new connection.
    for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline) return timed_out();
      const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - now);
      client.set_connection_timeout(left);
      client.set_read_timeout(left);
      client.set_write_timeout(left);
      const bool reused = client.is_socket_open() != 0;

      httplib::Request req;
      req.method = post ? "POST" : "GET";
      req.path = current.target;
      bool caller_host = false;
      for (const auto& [name, value] : headers) {
        // The caller's credentials stay with the scheme, host and port they were given for.
        if (!same_origin && (EqualsNoCase(name, "Authorization") || EqualsNoCase(name, "Cookie"))) continue;
        if (EqualsNoCase(name, "Host")) caller_host = true;
        req.headers.emplace(name, value);
      }
      if (!caller_host) req.headers.emplace("Host", current.HostHeader());
      if (post && !body.empty()) {
        // A body given by a provider with its length goes out as it is, with no invented
        // Content-Type (the library adds one to a body given as a string).
        req.content_length_ = body.size();
        // Refusing to go on stops the request as cancelled, which is kept for the deadline;
        // a failed write is seen by the library itself.
        req.content_provider_ = [body, deadline](size_t offset, size_t length, httplib::DataSink& sink) {
          if (Clock::now() >= deadline) return false;
          sink.write(body.data() + offset, std::min(length, body.size() - offset));
          return true;
        };
      }
      bool answered = false;
      req.response_handler = [&](const httplib::Response&) {
        answered = true;
        return Clock::now() < deadline;
      };
      req.content_receiver = [&](const char*, size_t n, uint64_t, uint64_t) {
        received += n;
        return Clock::now() < deadline;
      };
      res = httplib::Response();
      error = httplib::Error::Success;
      ok = client.send(req, res, error);
      if (!ok && !(reused && !answered && (error == httplib::Error::Read || error == httplib::Error::Write))) break;
    }

    if (!ok) {
      std::string text;
      if (error == httplib::Error::Canceled || error == httplib::Error::ConnectionTimeout ||
          Clock::now() + std::chrono::milliseconds(2) >= deadline) {
        return timed_out();
      }
      switch (error) {
        case httplib::Error::Connection: {
          addrinfo hints{};
          hints.ai_socktype = SOCK_STREAM;
          addrinfo* found = nullptr;
          if (getaddrinfo(current.host.c_str(), nullptr, &hints, &found) != 0) {
            text = vesk::StrCat("Could not resolve host: ", current.host);
          } else {
            freeaddrinfo(found);
            text = vesk::StrCat("Failed to connect to ", current.host, " port ", current.port, " after ",
                                Milliseconds(Clock::now() - start), " ms: Couldn't connect to server");
          }
          break;
        }
        case httplib::Error::Read: text = "Failure when receiving data from the peer"; break;
        case httplib::Error::Write: text = "Failure when sending data to the peer"; break;
        case httplib::Error::SSLLoadingCerts:
          text = vesk::StrCat("error setting certificate file: ", options_.ca_file);
          break;
        case httplib::Error::SSLServerVerification: {
          const long verify = connection->tls != nullptr ? connection->tls->get_openssl_verify_result() : X509_V_OK;
          text = verify != X509_V_OK
                     ? vesk::StrCat("SSL certificate problem: ", X509_verify_cert_error_string(verify))
                     : vesk::StrCat("SSL: no alternative certificate subject name matches target host name '",
                                    current.host, "'");
          break;
        }
        case httplib::Error::SSLConnection: {
          text = "SSL connect error";
          if (const unsigned long code = ERR_get_error(); code != 0) {
            char detail[256] = {};
            ERR_error_string_n(code, detail, sizeof detail);
            text = vesk::StrCat(text, ": ", detail);
          }
          ERR_clear_error();
          break;
        }
        default: text = vesk::StrCat("HTTP request failed: ", httplib::to_string(error)); break;
      }
      Release(std::move(connection));
      return vesk::Fail(std::move(text));
    }
    Release(std::move(connection));

    const std::string location = res.get_header_value("Location");
    if (IsRedirect(res.status) && !location.empty()) {
      if (options_.max_redirects >= 0 && redirects >= options_.max_redirects) {
        return vesk::Fail(vesk::StrCat("Maximum (", options_.max_redirects, ") redirects followed"));
      }
      ++redirects;
      auto next = ParseUrl(ResolveLocation(current, location));
      if (!next) return std::unexpected(next.error());
      // A POST answered by 301, 302 or 303 goes on as a GET without its body, as browsers
      // do; 307 and 308 keep the method and the body.
      if (res.status == 301 || res.status == 302 || res.status == 303) post = false;
      current = std::move(*next);
      continue;
    }

    HttpResponse response;
    response.status_code = res.status;
    const std::string_view reason = TrimSpaces(res.reason);
    response.status = reason.empty() ? vesk::StrCat(res.status) : vesk::StrCat(res.status, " ", reason);
    const size_t retry_afters = res.get_header_value_count("Retry-After");
    if (retry_afters > 0) {
      response.retry_after = std::string(TrimSpaces(res.get_header_value("Retry-After", retry_afters - 1)));
    }
    // A status line without a reason phrase gets the usual one so logs read the same.
    if (reason.empty() && !StatusReason(res.status).empty()) {
      response.status = vesk::StrCat(response.status, " ", StatusReason(res.status));
    }
    return response;
  }
}

std::string_view StatusReason(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

}  // namespace lumetra
