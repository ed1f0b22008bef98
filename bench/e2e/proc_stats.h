// What /proc tells about another process: its CPU time, how often its threads wake and
// what its memory is made of.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumetra::bench {

// utime + stime of the process, in microseconds; nothing when it is gone. Counted in
// clock ticks (10 ms): coarse over a short or quiet phase.
std::optional<int64_t> CpuMicros(pid_t pid);

// Time on a CPU of the process's live threads, in nanoseconds (the first field of
// /proc/<pid>/task/<tid>/schedstat): exact where CpuMicros counts ticks, but threads
// that ended are not counted.
int64_t RunNanos(pid_t pid);

// Jiffies of the whole machine since boot: all of them, and those not idle.
struct MachineCpu {
  int64_t total = 0;
  int64_t busy = 0;
};
std::optional<MachineCpu> ReadMachineCpu();
// Number of processors online.
int CpuCount();

struct Memory {
  int64_t rss_kb = 0;   // VmRSS: resident now
  int64_t peak_kb = 0;  // VmHWM: highest resident so far
};
std::optional<Memory> ReadMemory(pid_t pid);

// From /proc/<pid>/smaps_rollup: what is resident, its proportional share (shared pages
// divided among the processes that map them) and what belongs to this process alone.
struct MemoryRollup {
  int64_t rss_kb = 0;
  int64_t pss_kb = 0;
  int64_t anonymous_kb = 0;
  int64_t private_kb = 0;  // Private_Clean + Private_Dirty
};
std::optional<MemoryRollup> ReadMemoryRollup(pid_t pid);

// The resident memory of each mapped file (or "[heap]", "[stack]", "[anonymous]"...),
// from /proc/<pid>/smaps, the largest first.
struct MappedPath {
  std::string path;
  int64_t rss_kb = 0;
  int64_t pss_kb = 0;
  int64_t private_kb = 0;
};
std::vector<MappedPath> ReadRssByPath(pid_t pid);

// The context switches of every thread so far (voluntary + involuntary, from
// /proc/<pid>/task/<tid>/status): a thread that sleeps and wakes once adds one.
struct ThreadSwitches {
  pid_t tid = 0;
  std::string name;  // /proc/<pid>/task/<tid>/comm
  int64_t switches = 0;
  int64_t voluntary = 0;  // those where the thread went to sleep (a wait, a read)
};
std::vector<ThreadSwitches> ReadThreadSwitches(pid_t pid);

// The voluntary context switches of all the threads of `pid` so far: each time one of
// them slept and was woken. Threads that ended are not counted.
int64_t VoluntarySwitches(pid_t pid);

}  // namespace lumetra::bench
