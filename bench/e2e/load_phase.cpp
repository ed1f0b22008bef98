/*
 * Measures a phase as differences between readings taken before the publishers connect and after
 * deliveries end, since the counters keep running from one phase to the next. Start opens the $SYS
 * subscription that BrokerDropped reads, so it has to succeed before Run. Run connects all
 * publishers, runs them in parallel and waits for the subject to catch up. It reads the CPU
 * figures before a settling pause, and the duplicate and drop counts after it.
 */
#include "bench/e2e/load_phase.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/e2e/proc_stats.h"
#include "tests/support/raw_mqtt_client.h"

namespace lumetra::bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Delivery has ended when nothing more arrived for this long (batches leave every second).
constexpr auto kQuietEnd = 5s;
constexpr double kRatePerPublisher = 25000;
constexpr int kInFlightPerPublisher = 5000;

}  // namespace

LoadPhase::LoadPhase(std::string broker_uri) : broker_uri_(std::move(broker_uri)) {}
// Defined here because the header only forward-declares RawMqttClient, and unique_ptr needs the
// complete type to delete it.
LoadPhase::~LoadPhase() = default;

vesk::Status LoadPhase::Start() {
  sys_ = std::make_unique<testsupport::RawMqttClient>(broker_uri_, "e2e-bench-sys");
  if (!sys_->Connect() || !sys_->Subscribe("$SYS/broker/publish/messages/dropped", 0)) {
    return vesk::Error("can't subscribe the broker's $SYS topics");
  }
  return {};
}

int64_t LoadPhase::BrokerDropped() {
  // Drains what has queued up since the last call, so the newest count wins; a payload that isn't
  // a number leaves the previous one in place.
  while (auto m = sys_->Next(0ms)) {
    try {
      dropped_ = std::stoll(m->payload);
    } catch (const std::exception&) {
    }
  }
  return dropped_;
}

PhaseResult LoadPhase::Run(Subject& subject, double rate, int seconds, uint64_t seed) {
  PhaseResult r;
  r.asked_rate = rate;
  const pid_t pid = subject.pid();
  const Delivery before = subject.Delivered();
  const int64_t dropped_before = BrokerDropped();
  const int64_t cpu_before = CpuMicros(pid).value_or(0);
  const int64_t run_before = RunNanos(pid);
  const int64_t switches_before = VoluntarySwitches(pid);
  const std::vector<ThreadSwitches> threads_before = ReadThreadSwitches(pid);
  const int64_t harness_before = CpuMicros(getpid()).value_or(0);
  const MachineCpu machine_before = ReadMachineCpu().value_or(MachineCpu{});

  // Rates beyond what one publishing connection sustains are shared by several.
  const int publishers = std::max(1, static_cast<int>(std::ceil(rate / kRatePerPublisher)));
  std::vector<std::unique_ptr<hubsim::EventPublisher>> clients;
  for (int i = 0; i < publishers; ++i) {
    hubsim::EventPublisherOptions po;
    po.broker_uri = broker_uri_;
    // At 60000 events/s, three publishers send 20000 each.
    po.rate = rate / publishers;
    po.duration = std::chrono::seconds(seconds);
    // Seed 3 gives 300, 301 and so on, so phases with successive seeds don't overlap below 100
    // publishers.
    po.seed = seed * 100 + static_cast<uint64_t>(i);
    po.max_in_flight = kInFlightPerPublisher;
    clients.push_back(std::make_unique<hubsim::EventPublisher>(po));
    if (auto st = clients.back()->Connect(); !st.ok()) {
      std::fprintf(stderr, "e2e_bench: publisher: %s\n", st.message().c_str());
      // `completed` is still false here, which marks the phase as not made.
      return r;
    }
  }
  const auto start = Clock::now();
  std::vector<hubsim::PublishStats> parts(clients.size());
  {
    std::vector<std::thread> runs;
    // `i` is captured by value because the loop moves on; each thread writes only its own element
    // of the presized vector, so no lock is needed.
    for (size_t i = 0; i < clients.size(); ++i) runs.emplace_back([&, i] { parts[i] = clients[i]->Run(); });
    for (auto& t : runs) t.join();
  }
  for (const auto& p : parts) {
    r.published.published += p.published;
    r.published.acknowledged += p.acknowledged;
    r.published.failed += p.failed;
    r.published.bytes += p.bytes;
    // The publishers overlap in time, so the longest run counts, not the sum.
    r.published.seconds = std::max(r.published.seconds, p.seconds);
  }
  r.publishers = publishers;
  // The backlog is largest when the publishers stop: that is the memory under a flood.
  r.memory_loaded = ReadMemoryRollup(pid).value_or(MemoryRollup{});

  // Wait for the rest to arrive, until all did or nothing moved for a while.
  uint64_t seen = subject.Delivered().delivered;
  auto last_arrival = Clock::now();
  // Each arrival restarts the quiet period, so a slow but moving backlog is waited out however
  // long it takes.
  while (seen - before.delivered < r.published.acknowledged && Clock::now() - last_arrival < kQuietEnd) {
    std::this_thread::sleep_for(20ms);
    const uint64_t now_seen = subject.Delivered().delivered;
    if (now_seen != seen) {
      seen = now_seen;
      last_arrival = Clock::now();
    }
  }
  // Read before the pause below, so that the pause isn't charged to the messages.
  const int64_t cpu_after = CpuMicros(pid).value_or(cpu_before);
  const int64_t run_after = RunNanos(pid);
  r.voluntary_switches = VoluntarySwitches(pid) - switches_before;
  for (const auto& t : ReadThreadSwitches(pid)) {
    int64_t before_t = 0;
    for (const auto& b : threads_before) {
      if (b.tid == t.tid) before_t = b.voluntary;
    }
    r.wakeups_by_thread[t.name] += t.voluntary - before_t;
  }
  const int64_t harness_after = CpuMicros(getpid()).value_or(harness_before);
  const MachineCpu machine_after = ReadMachineCpu().value_or(machine_before);
  // The broker's $SYS figures come once a second; duplicates may still be on their way.
  std::this_thread::sleep_for(1500ms);
  const Delivery after = subject.Delivered();
  r.cpu_micros_whole_phase = static_cast<double>(CpuMicros(pid).value_or(cpu_after) - cpu_before);
  r.phase_seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // Uses the wait loop's last count, which belongs to `last_arrival`, so the sustained rate
  // divides matching figures.
  r.delivered = seen - before.delivered;
  r.duplicated = after.duplicated - before.duplicated;
  r.rejected = after.rejected - before.rejected;
  // The counts are unsigned: more deliveries than acknowledgements must give 0, not wrap around.
  r.lost = r.published.acknowledged > r.delivered ? r.published.acknowledged - r.delivered : 0;
  r.broker_dropped = BrokerDropped() - dropped_before;
  r.delivery_seconds = std::chrono::duration<double>(last_arrival - start).count();
  r.cpu_micros = static_cast<double>(cpu_after - cpu_before);
  r.run_nanos = static_cast<double>(run_after - run_before);
  r.harness_cpu_micros = static_cast<double>(harness_after - harness_before);
  // If the second reading fails it equals the first, and the share stays 0 instead of dividing by
  // zero.
  if (machine_after.total > machine_before.total) {
    r.machine_busy = static_cast<double>(machine_after.busy - machine_before.busy) /
                     static_cast<double>(machine_after.total - machine_before.total);
  }
  r.completed = subject.Running();
  return r;
}

}  // namespace lumetra::bench
