// LoadPhase: one measured stretch of load on one subject. Publishers send device events
// (about 300 bytes, QoS 1, the five exported services) to the broker at an offered rate
// for a number of seconds; the phase then waits until everything acknowledged by the
// broker reached the subject (or nothing moved for 5 s) and reports what was offered,
// what arrived and what the subject's process spent (utime + stime from /proc).
//
// Not thread-safe: the benchmark's main thread runs one phase at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "bench/e2e/proc_stats.h"
#include "bench/e2e/subject.h"
#include "tools/hubsim/event_publisher.h"

namespace lumetra::testsupport {
class RawMqttClient;
}

namespace lumetra::bench {

// A phase counts as offered when the publishers reached this share of the asked rate.
inline constexpr double kOfferedShare = 0.95;

struct PhaseResult {
  double asked_rate = 0;
  int publishers = 0;
  hubsim::PublishStats published;
  uint64_t delivered = 0;
  uint64_t lost = 0;  // acknowledged by the broker but never delivered
  uint64_t duplicated = 0;
  uint64_t rejected = 0;
  int64_t broker_dropped = 0;  // dropped by the broker (a slow subscriber's full queue)
  double delivery_seconds = 0;  // from the first publish to the last arrival
  double cpu_micros = 0;        // the subject's (utime + stime, in clock ticks)
  double run_nanos = 0;         // the subject's live threads' time on a CPU, exact
  // The subject's utime + stime from the first publish to the end of the phase, past the
  // last arrival: what a reading of the whole phase from /proc counts (the last batch's
  // acknowledgement, the timers of the quiet tail).
  double cpu_micros_whole_phase = 0;
  double phase_seconds = 0;  // from the first publish to the end of the phase
  double harness_cpu_micros = 0;  // this process: publishers, partner endpoint, hub core
  double machine_busy = 0;        // share of all cores busy during the phase
  bool completed = false;         // the publishers connected and the subject survived
  int64_t voluntary_switches = 0;  // the subject's threads' sleeps and wake-ups
  MemoryRollup memory_loaded;      // the subject's memory when the publishers stopped
  // Each thread's voluntary switches over the phase, by thread name (threads of the same
  // name summed): who wakes for a message.
  std::map<std::string, int64_t> wakeups_by_thread;

  double sustained() const { return delivery_seconds > 0 ? static_cast<double>(delivered) / delivery_seconds : 0; }
  double micros_per_message() const { return delivered > 0 ? cpu_micros / static_cast<double>(delivered) : 0; }
  double run_micros_per_message() const {
    return delivered > 0 ? run_nanos / 1000.0 / static_cast<double>(delivered) : 0;
  }
  double whole_phase_micros_per_message() const {
    return delivered > 0 ? cpu_micros_whole_phase / static_cast<double>(delivered) : 0;
  }
  // The subject's share of one core while the messages came and went (exact CPU time
  // over the time from the first publish to the last arrival), in percent.
  double core_percent() const { return delivery_seconds > 0 ? run_nanos / 1e7 / delivery_seconds : 0; }
  double wakeups_per_message() const {
    return delivered > 0 ? static_cast<double>(voluntary_switches) / static_cast<double>(delivered) : 0;
  }
  bool offered() const { return published.offered_rate() >= kOfferedShare * asked_rate; }
};

class LoadPhase {
 public:
  explicit LoadPhase(std::string broker_uri);
  ~LoadPhase();
  LoadPhase(const LoadPhase&) = delete;
  LoadPhase& operator=(const LoadPhase&) = delete;

  // Subscribes the broker's $SYS figures (its count of dropped messages).
  vesk::Status Start();
  // Loads `subject` (running) at `rate` events/s for `seconds`; `seed` makes the events.
  PhaseResult Run(Subject& subject, double rate, int seconds, uint64_t seed);

 private:
  int64_t BrokerDropped();

  const std::string broker_uri_;
  std::unique_ptr<testsupport::RawMqttClient> sys_;
  int64_t dropped_ = 0;
};

}  // namespace lumetra::bench
