// What /proc tells about another process: its CPU time and its memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace lumetra::bench {

// utime + stime of the process, in microseconds; nothing when it is gone.
std::optional<int64_t> CpuMicros(pid_t pid);

struct Memory {
  int64_t rss_kb = 0;   // VmRSS: resident now
  int64_t peak_kb = 0;  // VmHWM: highest resident so far
};
std::optional<Memory> ReadMemory(pid_t pid);

}  // namespace lumetra::bench
