/*
 * Samples the per-thread switch counters on both sides of a sleep and turns the differences into
 * rates, then reads the memory figures once the window is over. A thread that ends during the
 * window is missing from the second sample and adds nothing.
 */
#include "bench/e2e/idle_figures.h"

#include <algorithm>
#include <map>
#include <thread>

namespace lumetra::bench {

IdleFigures MeasureIdle(pid_t pid, std::chrono::seconds window) {
  std::map<pid_t, int64_t> before;
  for (const auto& t : ReadThreadSwitches(pid)) before[t.tid] = t.switches;
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const auto after = ReadThreadSwitches(pid);
  IdleFigures f;
  // Divides by the measured time because the sleep can overrun `window`.
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const auto& t : after) {
    // A thread started within the window counts all its switches.
    const auto was = before.find(t.tid);
    // Going from 600 to 660 switches in 30 s gives 2 per second.
    const int64_t delta = t.switches - (was != before.end() ? was->second : 0);
    f.threads.push_back(ThreadWakeups{t.tid, t.name, static_cast<double>(delta) / f.seconds});
    f.wakeups_per_second += f.threads.back().per_second;
  }
  std::stable_sort(f.threads.begin(), f.threads.end(),
                   [](const ThreadWakeups& a, const ThreadWakeups& b) { return a.per_second > b.per_second; });
  f.memory = ReadMemoryRollup(pid).value_or(MemoryRollup{});
  f.by_path = ReadRssByPath(pid);
  return f;
}

}  // namespace lumetra::bench
