// IdleFigures: what an idle process costs: how often each of its threads wakes (context
// switches per second over a window in which nothing is sent to it) and what its memory
// is made of at the end of the window.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/e2e/proc_stats.h"

namespace lumetra::bench {

struct ThreadWakeups {
  pid_t tid = 0;
  std::string name;
  double per_second = 0;
};

struct IdleFigures {
  double seconds = 0;
  double wakeups_per_second = 0;       // every thread together
  std::vector<ThreadWakeups> threads;  // the most wakeful first
  MemoryRollup memory;
  std::vector<MappedPath> by_path;  // resident memory per mapped file, the largest first
};

// Watches `pid` for `window` (the calling thread sleeps meanwhile).
IdleFigures MeasureIdle(pid_t pid, std::chrono::seconds window);

}  // namespace lumetra::bench
