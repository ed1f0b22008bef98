// EventLedger: what became of every device event the soak offered. The publisher notes
// each event (its uid, when it was published, whether the broker acknowledged it); the
// partner watch notes each envelope the partner received and how the upload carrying it
// was answered. At the end the ledger tells which acknowledged events never arrived and
// puts each in the fault window it was published in, so every loss has a cause.
//
// A fault window runs from `lead` seconds before the fault began (events published just
// before it may travel during it: a batch collected before a partner fault is posted in
// it, a message in flight when the broker stops dies with it) to the publish time of the
// first event published after the fault ended that the partner received (from then on
// the service was back). The window of a broker restart thus holds exactly the events
// published while the broker was away and before the service re-subscribed.
//
// Times are seconds from the start of the run. Thread safety: every member takes `mu_`;
// the publisher, the partner watch and the report may use it from different threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/soak/schedule.h"

namespace lumetra::soak {

// How the partner answered the upload that carried an envelope.
enum class Upload {
  kAccepted,  // answered 2xx in time: delivered
  kFailed,    // answered with an error status (the service drops the batch today)
  kTimedOut,  // held past the service's HTTP time-out (the service gave up on it)
};

struct FaultWindow {
  FaultKind kind{};
  int number = 0;    // 1 for the first window of its kind
  double start = 0;  // when the fault began
  double end = 0;    // when the fault ended (broker back, partner healthy, last command sent)
  double lead = 0;   // events published this long before `start` belong to the window
  // Filled by EventLedger::Report: publish time of the first event published after `end`
  // that was delivered; nothing when none was.
  std::optional<double> recovered;
  // Counted by the run while the window was open: the service's "HTTP publish error"
  // and connection-lost log lines.
  int http_errors = 0;
  int connection_losses = 0;
};

struct WindowLoss {
  size_t window = 0;                // index in LossReport::windows
  uint64_t lost = 0;                // acknowledged, never delivered
  uint64_t in_failed_posts = 0;     // of those, seen by the partner in an upload answered with an error
  uint64_t in_timed_out_posts = 0;  // of those, seen in an upload held past the time-out
};

struct LossReport {
  uint64_t offered = 0;                   // events the publisher tried to send
  uint64_t acknowledged = 0;              // of those, acknowledged by the broker
  uint64_t delivered = 0;                 // distinct acknowledged events the partner accepted
  uint64_t lost = 0;                      // acknowledged, never accepted
  uint64_t duplicated = 0;                // accepted envelopes beyond the first of their uid
  uint64_t delivered_after_failure = 0;   // accepted after an upload of them had failed
  uint64_t unacknowledged_delivered = 0;  // delivered although the broker's ack never came
  uint64_t empty_envelopes = 0;           // accepted envelopes without a uid (damaged payloads)
  uint64_t foreign_envelopes = 0;         // accepted envelopes whose uid the publisher never sent
  std::vector<FaultWindow> windows;
  std::vector<WindowLoss> by_window;  // only windows with a loss, in window order
  uint64_t unexplained = 0;           // lost outside every window
  // The unexplained losses as runs of time (losses less than `kRangeGap` apart join),
  // each with the uid of its first event; the first `max_ranges` runs.
  struct Range {
    double first = 0, last = 0;
    uint64_t count = 0;
    std::string first_uid;
  };
  static constexpr double kRangeGap = 2.0;
  std::vector<Range> unexplained_ranges;
};

class EventLedger {
 public:
  // A new event; `published` is when it was handed to the broker (or would have been).
  void Offered(const std::string& uid, double published, bool acknowledged);
  // One envelope the partner received (an empty uid for an envelope without one).
  void Seen(const std::string& uid, Upload how);

  // Publish time of the first event published after `t` (strictly) that was delivered.
  std::optional<double> FirstDeliveredAfter(double t) const;
  uint64_t offered() const;
  uint64_t delivered() const;

  // Attributes every loss to the window its event was published in (the first that
  // holds it), filling each window's `recovered`.
  LossReport Report(std::vector<FaultWindow> windows, size_t max_ranges = 10) const;

 private:
  struct Record {
    std::string uid;
    double published = 0;
    bool acknowledged = false;
    uint32_t accepted = 0;
    uint32_t failed = 0;
    uint32_t timed_out = 0;
  };
  std::optional<double> FirstDeliveredAfterLocked(double t) const;

  // Guards the records and their index; a leaf lock.
  mutable std::mutex mu_;
  std::vector<Record> events_;                     // in publish order (times never decrease)
  std::unordered_map<std::string, size_t> index_;  // uid -> position in events_
  uint64_t delivered_ = 0;                         // events with accepted > 0
  uint64_t empty_ = 0;
  uint64_t foreign_ = 0;
};

}  // namespace lumetra::soak
