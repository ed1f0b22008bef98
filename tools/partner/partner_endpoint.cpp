#include "tools/partner/partner_endpoint.h"

#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "tools/partner/gzip.h"
#include "vesklib/json/value.h"
#include "vesklib/utils/file_utils.h"
#include "vesklib/utils/strcat.h"

namespace lumetra::partner {

namespace {

constexpr std::string_view kEvents = "events";
constexpr std::string_view kSiteStructure = "site-structure";

// cpp-httplib inflates a request body itself when it is marked gzip, which would hide what
// the client really sent and accept zlib streams as gzip. The header is moved under this
// name before the body is read, and restored when the request is recorded.
constexpr const char* kParkedEncoding = "X-Partner-Endpoint-Parked-Encoding";

// Entries cpp-httplib adds to the header list that no client sent.
bool IsServerPseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

size_t HeaderCount(const ReceivedRequest& r, std::string_view name) {
  return static_cast<size_t>(std::count_if(r.headers.begin(), r.headers.end(), [&](const auto& h) {
    return h.first.size() == name.size() && strncasecmp(h.first.data(), name.data(), name.size()) == 0;
  }));
}

// Shuts down (without closing: the server's worker still owns the descriptor) every socket
// of this process whose local end is 127.0.0.1:<port>, which are exactly the connections
// the endpoint accepted, since a client socket never has the listening port as its own.
void ShutdownAcceptedConnections(int port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    int fd = -1;
    auto [ptr, ec] = std::from_chars(entry->d_name, entry->d_name + std::strlen(entry->d_name), fd);
    if (ec != std::errc() || *ptr != '\0' || fd == dirfd(dir)) continue;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) == port && local.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) shutdown(fd, SHUT_RDWR);
  }
  closedir(dir);
}

size_t ArraySize(const vesk::json::JsonObject& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->second.is_array() ? it->second.as_array().size() : 0;
}

}  // namespace

std::string ReceivedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return {};
}

bool ReceivedRequest::HasHeader(std::string_view name) const { return HeaderCount(*this, name) > 0; }

PartnerEndpoint::PartnerEndpoint(PartnerEndpointOptions options)
    : options_(std::move(options)), status_(options_.status), delay_(options_.delay), retry_after_(options_.retry_after) {}

PartnerEndpoint::~PartnerEndpoint() { Stop(); }

vesk::Result<int> PartnerEndpoint::Start() {
  if (server_) return vesk::Fail("partner endpoint already started");
  return Listen(options_.port);
}

vesk::Result<int> PartnerEndpoint::Restart() {
  if (server_) return vesk::Fail("partner endpoint is running");
  if (port_ <= 0) return vesk::Fail("partner endpoint was never started");
  {
    std::lock_guard lock(settings_mu_);
    stopping_ = false;
  }
  return Listen(port_);
}

vesk::Result<int> PartnerEndpoint::Listen(int port) {
  server_ = std::make_unique<httplib::Server>();
  // A real endpoint keeps a client's connection for many uploads; the library's default
  // closes it after five, which would hide whether the client reuses connections.
  server_->set_keep_alive_max_count(1000000);
  server_->set_keep_alive_timeout(30);
  // An answer goes out as two small writes; without this each would wait for the client's
  // delayed acknowledgement (some 40 ms), capping one connection at a few dozen uploads/s.
  server_->set_tcp_nodelay(true);
  // The library's default also sets SO_REUSEPORT, which would let a second endpoint share
  // the port and silently take half of the uploads; a port in use must be an error.
  server_->set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_->set_payload_max_length(options_.max_body_bytes);
  server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // The request object is the library's own mutable one, handed over as const.
    auto& headers = const_cast<httplib::Request&>(req).headers;
    std::vector<std::pair<std::string, std::string>> parked;
    auto [begin, end] = headers.equal_range("Content-Encoding");
    for (auto it = begin; it != end; ++it) parked.emplace_back(it->first, it->second);
    headers.erase(begin, end);
    for (const auto& [name, value] : parked) headers.emplace(kParkedEncoding, name + ":" + value);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); });

  int bound;
  if (port == 0) {
    bound = server_->bind_to_any_port("127.0.0.1");
  } else {
    bound = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (bound <= 0) {
    server_.reset();
    return vesk::Fail(vesk::StrCat("partner endpoint: can't listen on 127.0.0.1:", port));
  }
  port_ = bound;
  // The socket already listens, so clients may connect before the accept loop runs. The
  // loop must be running before Start returns, though: a stop() that comes earlier is
  // ignored by the server, and its loop would then never end.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

void PartnerEndpoint::Stop() {
  {
    std::lock_guard lock(settings_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (server_) server_->stop();
  // The server's workers wait out the keep-alive time-out on idle connections before they
  // notice the stop; ending those connections lets the stop finish at once.
  if (thread_.joinable()) {
    ShutdownAcceptedConnections(port_);
    thread_.join();
  }
  server_.reset();
}

std::string PartnerEndpoint::BaseUrl() const { return vesk::StrCat("http://127.0.0.1:", port_); }

void PartnerEndpoint::SetStatus(int status) {
  std::lock_guard lock(settings_mu_);
  status_ = status;
}

void PartnerEndpoint::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(settings_mu_);
  delay_ = delay;
}

void PartnerEndpoint::SetSiteDelay(std::optional<std::chrono::milliseconds> delay) {
  std::lock_guard lock(settings_mu_);
  site_delay_ = delay;
}

void PartnerEndpoint::SetRetryAfter(std::string retry_after) {
  std::lock_guard lock(settings_mu_);
  retry_after_ = std::move(retry_after);
}

void PartnerEndpoint::Handle(const httplib::Request& req, httplib::Response& res) {
  int answer_status;
  std::chrono::milliseconds delay;
  std::optional<std::chrono::milliseconds> site_delay;
  std::string retry_after;
  {
    std::lock_guard lock(settings_mu_);
    answer_status = status_;
    delay = delay_;
    site_delay = site_delay_;
    retry_after = retry_after_;
  }

  ReceivedRequest r;
  r.received_at = std::chrono::steady_clock::now();
  r.method = req.method;
  r.path = req.path;
  r.remote_addr = req.remote_addr;
  r.remote_port = req.remote_port;
  for (const auto& [name, value] : req.headers) {
    if (IsServerPseudoHeader(name)) continue;
    if (name == kParkedEncoding) {
      const size_t colon = value.find(':');
      r.headers.emplace_back(value.substr(0, colon), value.substr(colon + 1));
    } else {
      r.headers.emplace_back(name, value);
    }
  }
  std::stable_sort(r.headers.begin(), r.headers.end(), [](const auto& a, const auto& b) {
    return strcasecmp(a.first.c_str(), b.first.c_str()) < 0;
  });
  r.raw_body = req.body;
  r.msg_type = r.Header("Msg_type");

  std::vector<std::string> uids;
  const int check_status = Check(r, uids);
  r.status = r.problem.empty() ? answer_status : check_status;
  {
    std::lock_guard lock(mu_);
    r.seq = next_seq_++;
  }
  if (!options_.dump_dir.empty()) WriteDump(r);

  if (r.problem.empty() && r.msg_type == kEvents) {
    Print(vesk::StrCat("#", r.seq, " ", r.method, " ", r.path, " events: ", r.envelopes, " envelopes",
                       r.envelopes > 0 ? vesk::StrCat(", first uid ", r.first_uid, ", last uid ", r.last_uid) : "",
                       " -> ", r.status));
  } else if (r.problem.empty()) {
    Print(vesk::StrCat("#", r.seq, " ", r.method, " ", r.path, " site-structure: ", r.things, " things, ", r.devices,
                       " devices, ", r.rooms, " rooms, ", r.areas, " areas, meter id \"", r.meter_id, "\" -> ",
                       r.status));
  } else {
    Print(vesk::StrCat("#", r.seq, " ", r.method, " ", r.path, " rejected: ", r.problem, " -> ", r.status));
  }

  const int status = r.status;
  const std::string problem = r.problem;
  if (site_delay && r.msg_type == kSiteStructure) delay = *site_delay;
  Record(std::move(r), uids);

  if (delay.count() > 0) {
    std::unique_lock lock(settings_mu_);
    stop_cv_.wait_for(lock, delay, [this] { return stopping_; });
  }
  res.status = status;
  if (status > 300 && !retry_after.empty()) res.set_header("Retry-After", retry_after);
  if (!problem.empty()) res.set_content(problem + "\n", "text/plain");
}

int PartnerEndpoint::Check(ReceivedRequest& r, std::vector<std::string>& uids) {
  if (!options_.partner_id.empty() && r.path != "/" + options_.partner_id) {
    r.problem = vesk::StrCat("path is not /", options_.partner_id);
    return 404;
  }
  for (std::string_view name : {"Content-Type", "Content-Encoding", "Authorization", "Msg_type"}) {
    if (HeaderCount(r, name) != 1) {
      r.problem = vesk::StrCat("expected exactly one ", name, " header, got ", HeaderCount(r, name));
      return 400;
    }
  }
  if (r.Header("Content-Type") != "application/json") {
    r.problem = "Content-Type is not application/json";
    return 415;
  }
  if (r.Header("Content-Encoding") != "gzip") {
    r.problem = "Content-Encoding is not gzip";
    return 415;
  }
  const std::string authorization = r.Header("Authorization");
  if (!authorization.starts_with("Bearer ")) {
    r.problem = "Authorization is not a bearer token";
    return 401;
  }
  // The token itself is never printed: the endpoint's output may end up in logs.
  if (options_.token && authorization != "Bearer " + *options_.token) {
    r.problem = "Authorization carries the wrong bearer token";
    return 401;
  }
  if (r.msg_type != kEvents && r.msg_type != kSiteStructure) {
    r.problem = "Msg_type is not events or site-structure";
    return 400;
  }
  auto body = Gunzip(r.raw_body, options_.max_body_bytes);
  if (!body) {
    r.problem = "body is not a gzip stream (" + body.error().message() + ")";
    return 400;
  }
  r.body = std::move(*body);
  auto json = vesk::json::Parse(r.body);
  if (!json) {
    r.problem = "body is not valid JSON (" + json.error().message() + ")";
    return 400;
  }

  if (r.msg_type == kEvents) {
    // A stream that never held a message sends null as its (empty) batch.
    if (json->is_null()) return 0;
    if (!json->is_array()) {
      r.problem = vesk::StrCat("events body is a JSON ", json->type_name(), ", not an array");
      return 400;
    }
    const auto& batch = json->as_array();
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!batch[i].is_object()) {
        r.problem = vesk::StrCat("events element ", i, " is a JSON ", batch[i].type_name(), ", not an envelope");
        uids.clear();
        return 400;
      }
      auto uid = batch[i].as_object().find("uid");
      uids.push_back(uid != batch[i].as_object().end() && uid->second.is_string() ? uid->second.as_string() : "");
    }
    r.envelopes = batch.size();
    if (!uids.empty()) {
      r.first_uid = uids.front();
      r.last_uid = uids.back();
    }
    return 0;
  }

  if (!json->is_object()) {
    r.problem = vesk::StrCat("site-structure body is a JSON ", json->type_name(), ", not an object");
    return 400;
  }
  const auto& doc = json->as_object();
  auto structure = doc.find("structure");
  auto metadata = doc.find("metadata");
  if (doc.size() != 2 || structure == doc.end() || metadata == doc.end()) {
    r.problem = "site-structure body does not have exactly the keys structure and metadata";
    return 400;
  }
  if (!structure->second.is_object() && !structure->second.is_null()) {
    r.problem = "site-structure \"structure\" is not an object";
    return 400;
  }
  if (!metadata->second.is_object()) {
    r.problem = "site-structure \"metadata\" is not an object";
    return 400;
  }
  auto meter = metadata->second.as_object().find("meter_id");
  if (meter == metadata->second.as_object().end() || !meter->second.is_string()) {
    r.problem = "site-structure metadata has no text meter_id";
    return 400;
  }
  r.meter_id = meter->second.as_string();
  if (structure->second.is_object()) {
    const auto& site = structure->second.as_object();
    r.things = ArraySize(site, "thing");
    r.devices = ArraySize(site, "device");
    r.rooms = ArraySize(site, "room");
    r.areas = ArraySize(site, "area");
  }
  return 0;
}

void PartnerEndpoint::Record(ReceivedRequest r, const std::vector<std::string>& uids) {
  {
    std::lock_guard lock(mu_);
    ++stats_.requests;
    if (!r.problem.empty()) {
      ++stats_.rejected;
    } else if (r.status > 300) {
      ++stats_.refused;
    } else if (r.msg_type == kEvents) {
      ++stats_.event_batches;
      stats_.envelopes += r.envelopes;
      for (const auto& uid : uids) {
        if (uid.empty()) {
          ++stats_.missing_uids;
        } else if (uids_.insert(uid).second) {
          ++stats_.unique_uids;
        } else {
          ++stats_.duplicate_uids;
        }
      }
    } else {
      ++stats_.site_documents;
    }
    if (options_.keep_requests) requests_.push_back(std::move(r));
  }
  changed_.notify_all();
}

void PartnerEndpoint::WriteDump(const ReceivedRequest& r) {
  if (r.body.empty()) return;
  // Only the two known kinds name a file; anything else the client sent stays out of paths.
  const std::string_view kind =
      r.msg_type == kEvents || r.msg_type == kSiteStructure ? std::string_view(r.msg_type) : std::string_view("unknown");
  char seq[32];
  std::snprintf(seq, sizeof seq, "%06llu", static_cast<unsigned long long>(r.seq));
  const std::string path = vesk::JoinPath({options_.dump_dir, vesk::StrCat(seq, "-", kind, ".json")});
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(r.body.data(), static_cast<std::streamsize>(r.body.size()));
  out.close();
  if (!out) Print(vesk::StrCat("#", r.seq, " can't write ", path));
}

void PartnerEndpoint::Print(const std::string& line) const {
  if (options_.print) options_.print(line);
}

bool PartnerEndpoint::WaitForRequests(uint64_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return stats_.requests >= count; });
}

bool PartnerEndpoint::WaitForEnvelopes(uint64_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return stats_.envelopes >= count; });
}

std::vector<ReceivedRequest> PartnerEndpoint::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void PartnerEndpoint::ForgetUids() {
  std::lock_guard lock(mu_);
  std::unordered_set<std::string>().swap(uids_);
}

PartnerStats PartnerEndpoint::Stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

std::string PartnerEndpoint::Summary(uint64_t expected) const {
  const PartnerStats s = Stats();
  const uint64_t lost = expected > s.unique_uids ? expected - s.unique_uids : 0;
  return vesk::StrCat("expected ", expected, " envelopes: received ", s.unique_uids, ", lost ", lost,
                      ", duplicates ", s.duplicate_uids);
}

}  // namespace lumetra::partner
