// PartnerEndpoint: a stand-in for the partner's cloud endpoint that receives the service's
// uploads, on 127.0.0.1 only. It runs in the process that owns it (a test, the demo's
// `partner-endpoint` program, a benchmark) on cpp-httplib's own threads.
//
// Each POST is checked as the partner would check it: Content-Type "application/json",
// Content-Encoding "gzip", an Authorization "Bearer <token>" (the token compared when one is
// configured), Msg_type "events" or "site-structure", a body that gunzips to valid JSON of
// that kind. An accepted upload is answered with the configured status after the
// configured delay; a rejected one with a 4xx status naming the problem. The endpoint
// counts envelopes by "uid" to find lost and duplicated ones, keeps what it received for
// tests, can print one line per upload and write each decompressed body to a directory.
//
// Thread safety: every public member may be called from any thread; the received requests
// and counters are guarded by `mu_`, the answer settings by `settings_mu_`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vesklib/utils/error.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace lumetra::partner {

struct PartnerEndpointOptions {
  // Port on 127.0.0.1; 0 takes a free one (see PartnerEndpoint::port()).
  int port = 0;
  // When set, only the path "/<partner_id>" is accepted; otherwise any path is.
  std::string partner_id;
  // When set, the Authorization header must be exactly "Bearer <token>".
  std::optional<std::string> token;
  // Status code of the answer to an accepted upload.
  int status = 200;
  // Wait before answering each upload.
  std::chrono::milliseconds delay{0};
  // When not empty, sent as the Retry-After header of answers above 300 (seconds or an HTTP date).
  std::string retry_after;
  // When not empty, every decompressed body is written there as <seq>-<msg_type>.json.
  std::string dump_dir;
  // Keep every request for Requests(); a long benchmark turns this off and uses Stats().
  bool keep_requests = true;
  // Largest accepted body, before and after decompression.
  size_t max_body_bytes = 64u << 20;
  // Receives one line per upload (without newline); empty prints nothing.
  std::function<void(const std::string&)> print;
};

// One received POST as the endpoint saw it.
struct ReceivedRequest {
  uint64_t seq = 0;  // 1 for the first request
  std::string method;
  std::string path;
  // Header names as the client wrote them, ordered by name ignoring case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string raw_body;  // as received
  std::string body;      // decompressed (empty when that failed)
  std::string msg_type;
  std::string remote_addr;
  int remote_port = -1;
  int status = 0;       // status of the answer
  std::string problem;  // why it was rejected; empty when accepted
  std::chrono::steady_clock::time_point received_at;  // when its body had arrived
  // What an accepted upload held.
  size_t envelopes = 0;                      // "events": envelopes in the batch
  std::string first_uid, last_uid;           // "events": uids of the first and last envelope
  size_t things = 0, devices = 0, rooms = 0, areas = 0;  // "site-structure"
  std::string meter_id;                                  // "site-structure"

  // First value of a header, its name compared ignoring case; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// An upload counts as taken (batches, documents, envelopes, uids) when it passed the checks
// and was answered with a success (300 or less): a batch answered 503 is not the partner's.
struct PartnerStats {
  uint64_t requests = 0;        // every POST received
  uint64_t rejected = 0;        // failed a check
  uint64_t refused = 0;         // passed the checks but answered with a status above 300
  uint64_t event_batches = 0;   // "events" uploads taken
  uint64_t site_documents = 0;  // "site-structure" uploads taken
  uint64_t envelopes = 0;       // envelopes in the batches taken
  uint64_t unique_uids = 0;     // distinct "uid" values seen
  uint64_t duplicate_uids = 0;  // envelopes whose "uid" was seen before
  uint64_t missing_uids = 0;    // envelopes without a text "uid"
};

class PartnerEndpoint {
 public:
  explicit PartnerEndpoint(PartnerEndpointOptions options = {});
  ~PartnerEndpoint();  // stops the endpoint
  PartnerEndpoint(const PartnerEndpoint&) = delete;
  PartnerEndpoint& operator=(const PartnerEndpoint&) = delete;

  // Binds 127.0.0.1:<port> and starts serving; returns the port bound.
  vesk::Result<int> Start();
  // Ends waits in progress, stops serving and joins the server's threads. Idempotent.
  // Connections to the port are refused from then on; what was received is kept.
  void Stop();
  // After Stop: listens again on the same port, as a partner back from a restart;
  // the counters and received requests go on.
  vesk::Result<int> Restart();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", the data_ex_url that points here.
  std::string BaseUrl() const;

  // Answer settings for the uploads that arrive from now on.
  void SetStatus(int status);
  void SetDelay(std::chrono::milliseconds delay);
  // Wait before answering a "site-structure" upload instead (nullopt: the common delay).
  void SetSiteDelay(std::optional<std::chrono::milliseconds> delay);
  // Retry-After of answers above 300; empty sends none.
  void SetRetryAfter(std::string retry_after);

  // Waits until at least `count` requests (accepted or not), or accepted envelopes, have
  // arrived; false when the time-out passes first.
  bool WaitForRequests(uint64_t count, std::chrono::milliseconds timeout) const;
  bool WaitForEnvelopes(uint64_t count, std::chrono::milliseconds timeout) const;

  std::vector<ReceivedRequest> Requests() const;
  PartnerStats Stats() const;
  // Forgets the uids seen so far; the counts go on. A duplicate is then only one of an
  // envelope taken after this call. A benchmark that posts millions of envelopes calls it
  // between runs, so the set of seen uids, and the cost of each insert, stays small.
  void ForgetUids();
  // One line comparing what arrived with `expected` distinct envelopes:
  // "expected 1000 envelopes: received 1000, lost 0, duplicates 0".
  std::string Summary(uint64_t expected) const;

 private:
  vesk::Result<int> Listen(int port);
  void Handle(const httplib::Request& req, httplib::Response& res);
  // Checks one request and fills in its content summary; returns the status to answer.
  int Check(ReceivedRequest& r, std::vector<std::string>& uids);
  void Record(ReceivedRequest r, const std::vector<std::string>& uids);
  void WriteDump(const ReceivedRequest& r);
  void Print(const std::string& line) const;

  const PartnerEndpointOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  // Guards the answer settings and the stop flag; never held together with mu_.
  mutable std::mutex settings_mu_;
  std::condition_variable stop_cv_;  // wakes answers that are waiting out a delay
  bool stopping_ = false;            // guarded by settings_mu_
  int status_;                       // guarded by settings_mu_
  std::chrono::milliseconds delay_;  // guarded by settings_mu_
  std::optional<std::chrono::milliseconds> site_delay_;  // guarded by settings_mu_
  std::string retry_after_;          // guarded by settings_mu_

  // Guards what was received and the counters; never held together with settings_mu_.
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  uint64_t next_seq_ = 1;                 // guarded by mu_
  std::vector<ReceivedRequest> requests_;  // guarded by mu_
  PartnerStats stats_;                     // guarded by mu_
  std::unordered_set<std::string> uids_;   // guarded by mu_
};

}  // namespace lumetra::partner
