// What /proc tells about another process: its CPU time and its memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace lumetra::bench {

// utime + stime of the process, in microseconds; nothing when it is gone.
std::optional<int64_t> CpuMicros(pid_t pid);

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

}  // namespace lumetra::bench
