// PartnerWatch: the partner endpoint as the soak drives it, and what it received. It
// starts the in-process endpoint on a fixed port, switches it between answering 200,
// answering an error status and holding answers past the service's HTTP time-out, and
// stops and restarts it on the same port (connections refused in between). A watcher
// thread reads every upload the endpoint recorded and notes each envelope in the
// EventLedger: accepted when it was answered 200, failed when answered with an error,
// timed out when held (a held answer carries `kHeldStatus`, so the watcher can tell it
// apart whatever the timing).
//
// Threads: the public members are for the run's main thread; the watcher runs on its
// own; `mu_` guards the endpoint and the tallies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tools/partner/partner_endpoint.h"
#include "tools/soak/event_ledger.h"
#include "vesklib/utils/error.h"

namespace lumetra::soak {

// The status a held answer carries; the service has given up on it before it comes.
inline constexpr int kHeldStatus = 504;

struct PartnerTally {
  uint64_t requests = 0;
  uint64_t event_batches_ok = 0;                      // "events" uploads answered 200
  uint64_t event_batches_failed = 0;                  // answered with an error status
  uint64_t event_batches_held = 0;                    // held past the time-out
  uint64_t site_documents = 0;                        // "site-structure" uploads answered 200
  uint64_t rejected = 0;                              // failed the endpoint's checks
  std::map<std::string, uint64_t> envelopes_by_path;  // accepted envelopes per path
};

class PartnerWatch {
 public:
  PartnerWatch(std::string token, EventLedger& ledger);
  ~PartnerWatch();
  PartnerWatch(const PartnerWatch&) = delete;
  PartnerWatch& operator=(const PartnerWatch&) = delete;

  // Starts the endpoint on a free port and the watcher.
  vesk::Status Start();
  std::string BaseUrl() const;

  void AnswerOk();
  void AnswerStatus(int status);
  void Hold(std::chrono::milliseconds delay);
  // Stops the endpoint (its last uploads are read first): connections are refused.
  void Refuse();
  // Starts it again on the same port, trying for a few seconds while the port is busy.
  vesk::Status Return();

  PartnerTally Tally() const;
  // Reads what arrived since the last look (the watcher does this every 200 ms).
  void Poll();
  void Stop();

 private:
  void PollLocked();
  vesk::Status StartEndpointLocked();

  const std::string token_;
  EventLedger& ledger_;
  int port_ = 0;

  // Guards the endpoint and the tallies; taken before the endpoint's own locks.
  mutable std::mutex mu_;
  std::unique_ptr<partner::PartnerEndpoint> endpoint_;  // null while refusing
  uint64_t seen_seq_ = 0;                               // uploads of endpoint_ read so far
  PartnerTally tally_;
  int status_ = 200;
  std::chrono::milliseconds delay_{0};

  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

}  // namespace lumetra::soak
