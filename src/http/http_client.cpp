#include "src/http/http_client.h"

#include <curl/curl.h>
#include <openssl/x509.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "vesklib/utils/strcat.h"

// The protocol restriction below needs the string forms of the protocol options, and the
// abandoned resolution at the deadline needs CURLOPT_QUICK_EXIT.
#if LIBCURL_VERSION_NUM < 0x075700
#error "libcurl 7.87 or newer is required"
#endif

namespace lumetra {

namespace {

// The longest pause between two looks at the abort flag while a request waits on its socket.
constexpr int kAbortCheckMs = 100;

void GlobalInitOnce() {
  // curl_global_init is not safe to race with itself or with handle creation; doing it
  // once for the process, before the first handle, avoids both.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

vesk::Result<SlistPtr> BuildHeaderList(const std::vector<HttpHeader>& headers) {
  SlistPtr list;
  auto append = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    list.release();
    list.reset(next);
    return true;
  };
  bool has_content_type = false;
  for (const auto& [name, value] : headers) {
    if (!ValidHeaderName(name)) return vesk::Fail(vesk::StrCat("invalid header field name \"", name, "\""));
    if (!ValidHeaderValue(value)) return vesk::Fail(vesk::StrCat("invalid header field value for \"", name, "\""));
    if (strcasecmp(name.c_str(), "Content-Type") == 0) has_content_type = true;
    // libcurl reads "Name:" as "remove this header"; "Name;" sends it with no value.
    const std::string line = value.empty() ? vesk::StrCat(name, ";") : vesk::StrCat(name, ": ", value);
    if (!append(line)) return vesk::Fail("out of memory building the request headers");
  }
  // A POST would otherwise announce a form, and wait for "100 Continue" before a large body.
  if (!has_content_type && !append("Content-Type:")) return vesk::Fail("out of memory building the request headers");
  if (!append("Expect:")) return vesk::Fail("out of memory building the request headers");
  return list;
}

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// What one request keeps of its answers (one per redirect hop), and the limits they must
// stay within. The header callback leaves the final answer's status line and Retry-After.
struct AnswerState {
  const HttpClientOptions* options = nullptr;
  std::string status_line;
  std::string retry_after;
  size_t header_bytes = 0;
  size_t body_bytes = 0;
  // Set when an answer passed a limit; the failure's text then says which.
  std::string limit_error;
};

// Returning anything but the line's length makes libcurl end the transfer.
size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  auto* answer = static_cast<AnswerState*>(user);
  answer->header_bytes += n;
  if (answer->header_bytes > answer->options->max_header_bytes) {
    answer->limit_error = vesk::StrCat("answer headers longer than ", answer->options->max_header_bytes, " bytes");
    return 0;
  }
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    if (n > answer->options->max_status_line_bytes) {
      answer->limit_error =
          vesk::StrCat("answer status line longer than ", answer->options->max_status_line_bytes, " bytes");
      return 0;
    }
    const size_t space = line.find(' ');
    answer->status_line.assign(TrimSpaces(space == std::string_view::npos ? std::string_view() : line.substr(space + 1)));
    answer->retry_after.clear();
  } else if (constexpr std::string_view kRetryAfter = "retry-after:";
             line.size() >= kRetryAfter.size() && strncasecmp(line.data(), kRetryAfter.data(), kRetryAfter.size()) == 0) {
    answer->retry_after.assign(TrimSpaces(line.substr(kRetryAfter.size())));
  }
  return n;
}

// The answer's body is of no use to the service; reading it keeps the connection reusable.
// A body past the limit ends the transfer (and closes the connection).
size_t OnBody(char*, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  auto* answer = static_cast<AnswerState*>(user);
  answer->body_bytes += n;
  if (answer->body_bytes > answer->options->max_body_bytes) {
    answer->limit_error = vesk::StrCat("answer body longer than ", answer->options->max_body_bytes, " bytes");
    return 0;
  }
  return n;
}

std::string CaFileFromEnvironment(const std::string& given) {
  if (!given.empty()) return given;
  const char* file = std::getenv(kPartnerCaFileEnv);
  return file != nullptr ? std::string(file) : std::string();
}

// OpenSSL's certificate directory: its hashed names let a handshake read only the roots a
// peer's chain needs instead of keeping the whole bundle in memory.
std::string SystemCertificateDirectory() {
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string(X509_get_default_cert_dir());
}

std::string UserAgent() { return vesk::StrCat("libcurl/", curl_version_info(CURLVERSION_NOW)->version); }

}  // namespace

// A multi handle holds the connection cache; its one easy handle runs the requests. The
// multi interface lets a request wait on its socket in short steps, so Abort() is seen.
struct HttpClient::Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Slot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

void HttpClient::SlotDeleter::operator()(Slot* slot) const { delete slot; }

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), ca_file_(CaFileFromEnvironment(options_.ca_file)) {
  GlobalInitOnce();
}

HttpClient::~HttpClient() = default;

HttpClient::SlotPtr HttpClient::Acquire() {
  {
    vesk::MutexLock lock(mu_);
    if (!idle_.empty()) {
      SlotPtr slot = std::move(idle_.back());
      idle_.pop_back();
      in_flight_.push_back(slot.get());
      return slot;
    }
  }
  SlotPtr slot(new Slot);
  slot->multi = curl_multi_init();
  slot->easy = curl_easy_init();
  if (slot->multi == nullptr || slot->easy == nullptr) return nullptr;
  vesk::MutexLock lock(mu_);
  in_flight_.push_back(slot.get());
  return slot;
}

void HttpClient::Release(SlotPtr slot) {
  {
    vesk::MutexLock lock(mu_);
    std::erase(in_flight_, slot.get());
    if (idle_.size() < options_.max_idle_handles && !aborted_.load()) {
      idle_.push_back(std::move(slot));
      return;
    }
  }
  // A surplus slot closes its connections here, outside the lock.
}

void HttpClient::Abort() {
  aborted_.store(true);
  std::vector<SlotPtr> idle;
  {
    vesk::MutexLock lock(mu_);
    for (Slot* slot : in_flight_) curl_multi_wakeup(slot->multi);
    idle.swap(idle_);
  }
}

vesk::Result<HttpResponse> HttpClient::Post(std::string_view url, const std::vector<HttpHeader>& headers,
                                            std::string_view body) {
  if (aborted_.load()) return vesk::Fail("request aborted");
  auto header_list = BuildHeaderList(headers);
  if (!header_list) return std::unexpected(header_list.error());

  SlotPtr slot = Acquire();
  if (!slot) return vesk::Fail("failed to create an HTTP request handle");
  CURL* curl = slot->easy;
  // Clears every option of the previous request; the connections stay in the multi handle.
  curl_easy_reset(curl);

  const std::string url_text(url);
  AnswerState answer;
  answer.options = &options_;
  char error_text[CURL_ERROR_SIZE] = {};
  static const char kEmptyBody[] = "";
  static const std::string user_agent = UserAgent();
  const std::string cert_dir = ca_file_.empty() ? SystemCertificateDirectory() : std::string();

  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
  // Only HTTP and HTTPS, for the first request and after every redirect, so a redirect
  // can never take the request (and its bearer token) to another kind of service.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options_.max_redirects);
  // 301 and 302 repeat the POST with its body (a moved endpoint still gets the batch); a
  // 303 says the POST was taken and its Location is fetched with a GET.
  curl_easy_setopt(curl, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
  // CURLOPT_UNRESTRICTED_AUTH stays off: the Authorization and Cookie headers are not sent
  // to another scheme, host or port that a redirect points to.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file_.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  } else {
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, cert_dir.c_str());
  }
  // One deadline for everything, name resolution included: the threaded resolver is left to
  // finish on its own (it then frees what it holds) instead of being waited for, so a
  // resolver that never answers cannot hold the request past its time-out.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Never a null pointer: libcurl would then read the body from standard input.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.empty() ? kEmptyBody : body.data());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list->get());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);

  CURLcode rc = CURLE_OK;
  bool aborted = false;
  if (CURLMcode mc = curl_multi_add_handle(slot->multi, curl); mc != CURLM_OK) {
    Release(std::move(slot));
    return vesk::Fail(vesk::StrCat("HTTP request failed: ", curl_multi_strerror(mc)));
  }
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(slot->multi, &running);
    if (mc == CURLM_OK && running == 0) {
      int left = 0;
      rc = CURLE_RECV_ERROR;
      while (CURLMsg* msg = curl_multi_info_read(slot->multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) rc = msg->data.result;
      }
      break;
    }
    if (mc == CURLM_OK) mc = curl_multi_poll(slot->multi, nullptr, 0, kAbortCheckMs, nullptr);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(slot->multi, curl);
      Release(std::move(slot));
      return vesk::Fail(vesk::StrCat("HTTP request failed: ", curl_multi_strerror(mc)));
    }
    if (aborted_.load()) {
      aborted = true;
      break;
    }
  }
  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(slot->multi, curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  // Nothing of this request may outlive it in the handle that goes back to the pool.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  Release(std::move(slot));

  if (aborted) return vesk::Fail("request aborted");
  if (rc != CURLE_OK) {
    if (!answer.limit_error.empty()) return vesk::Fail(std::move(answer.limit_error));
    // libcurl refuses a header line above its own cap this way, before any callback sees it.
    if (rc == CURLE_OUT_OF_MEMORY) {
      return vesk::Fail(vesk::StrCat("Out of memory, or an answer header line longer than ", CURL_MAX_HTTP_HEADER,
                                     " bytes"));
    }
    return vesk::Fail(error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc)));
  }
  HttpResponse response;
  response.status_code = code;
  response.status = answer.status_line.empty() ? vesk::StrCat(code) : answer.status_line;
  response.retry_after = std::move(answer.retry_after);
  // A status line without a reason phrase gets the usual one so logs read the same.
  if (response.status.size() == 3 && !StatusReason(code).empty()) {
    response.status = vesk::StrCat(response.status, " ", StatusReason(code));
  }
  return response;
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
