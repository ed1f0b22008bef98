// Counts the heap allocations of the benchmark process: every malloc, calloc, realloc
// and aligned allocation, whoever makes it (operator new, zlib, the JSON parser). The
// benchmark reads the count before and after its timed loop and reports the difference
// per message.
//
// The counting functions replace the C allocator's entry points and pass each call on
// to glibc; a sanitiser build keeps the sanitiser's allocator, and there the count is
// not available. Safe from any thread (one relaxed atomic counter).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

namespace vesk::bench {

// Whether allocations are counted in this build.
bool AllocationsCounted();

// Allocations made so far by every thread of the process.
uint64_t AllocationCount();

// Sets the counter "allocs/msg" of `state` to the allocations made since `before`,
// divided by `messages`; nothing in a build that does not count.
inline void ReportAllocations(benchmark::State& state, uint64_t before, int64_t messages) {
  if (!AllocationsCounted() || messages <= 0) return;
  state.counters["allocs/msg"] =
      static_cast<double>(AllocationCount() - before) / static_cast<double>(messages);
}

}  // namespace vesk::bench
