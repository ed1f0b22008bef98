#include "src/http/http_client.h"

#include <curl/curl.h>

#include <strings.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "vesklib/utils/strcat.h"

// The protocol restriction below needs the string forms of the protocol options.
#if LIBCURL_VERSION_NUM < 0x075500
#error "libcurl 7.85 or newer is required"
#endif

namespace lumetra {

namespace {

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

// What the header callback keeps of the answers.
struct AnswerHeaders {
  std::string status_line;
  std::string retry_after;
};

// Receives the header lines of every answer (one per redirect hop) and keeps the status
// line and Retry-After of the latest, so the final answer's are what remain.
size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  std::string_view line(data, n);
  auto* answer = static_cast<AnswerHeaders*>(user);
  if (line.starts_with("HTTP/")) {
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
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

void HttpClient::HandleDeleter::operator()(void* curl) const { curl_easy_cleanup(static_cast<CURL*>(curl)); }

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) { GlobalInitOnce(); }

HttpClient::~HttpClient() = default;

HttpClient::HandlePtr HttpClient::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      HandlePtr handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  return HandlePtr(curl_easy_init());
}

void HttpClient::Release(HandlePtr handle) {
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < options_.max_idle_handles) {
      idle_.push_back(std::move(handle));
      return;
    }
  }
  // A surplus handle closes its connections here, outside the lock.
}

vesk::Result<HttpResponse> HttpClient::Post(std::string_view url, const std::vector<HttpHeader>& headers,
                                            std::string_view body) {
  auto header_list = BuildHeaderList(headers);
  if (!header_list) return std::unexpected(header_list.error());

  HandlePtr handle = Acquire();
  if (!handle) return vesk::Fail("failed to create an HTTP request handle");
  CURL* curl = static_cast<CURL*>(handle.get());
  // Clears every option of the previous request but keeps its open connections.
  curl_easy_reset(curl);

  const std::string url_text(url);
  AnswerHeaders answer;
  char error_text[CURL_ERROR_SIZE] = {};
  static const char kEmptyBody[] = "";

  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, url_text.c_str());
  // Only HTTP and HTTPS, for the first request and after every redirect, so a redirect
  // can never take the request (and its bearer token) to another kind of service.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options_.max_redirects);
  // CURLOPT_UNRESTRICTED_AUTH stays off: the Authorization header is not sent to another
  // host or port that a redirect points to.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Never a null pointer: libcurl would then read the body from standard input.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.empty() ? kEmptyBody : body.data());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list->get());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);

  const CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  // Nothing of this request may outlive it in the handle that goes back to the pool.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  Release(std::move(handle));

  if (rc != CURLE_OK) {
    return vesk::Fail(error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc)));
  }
  HttpResponse response;
  response.status_code = code;
  response.status = answer.status_line.empty() ? vesk::StrCat(code) : answer.status_line;
  response.retry_after = std::move(answer.retry_after);
  // HTTP/2 status lines carry no reason phrase; add the usual one so logs read the same.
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
