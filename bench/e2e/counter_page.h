// CounterPage: a few 64-bit counters in a file that several processes map MAP_SHARED. A
// measured process adds to them with plain atomic increments (no system call, no wake-up)
// and the benchmark reads them at any moment without signalling it.
//
// Slots are process-wide and lock-free; each slot has one meaning per user (see the
// kSlot* names below). The page is created zero-filled by the benchmark before the
// measured process starts, and the process only maps it.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace lumetra::bench {

inline constexpr std::size_t kCounterSlots = 8;

struct CounterPage {
  std::atomic<uint64_t> slot[kCounterSlots];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the counters are shared between processes");

// Slots of a bare subscriber's page.
inline constexpr std::size_t kSlotMessages = 0;    // messages received
inline constexpr std::size_t kSlotSubscribed = 1;  // subscriptions acknowledged by the broker
// Slots of the allocation counter's page.
inline constexpr std::size_t kSlotAllocations = 0;  // malloc, calloc, realloc and the aligned ones
inline constexpr std::size_t kSlotFrees = 1;        // free with a pointer

// Maps the page file at `path`; with `create` the file is made (or emptied) first. Uses
// only system calls, so the allocation counter may call it before the heap is ready.
// Nothing when the file can't be opened or mapped; the mapping lives until the process ends.
inline CounterPage* MapCounterPage(const char* path, bool create) {
  const int fd = create ? open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (create && ftruncate(fd, sizeof(CounterPage)) != 0) {
    close(fd);
    return nullptr;
  }
  void* p = mmap(nullptr, sizeof(CounterPage), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<CounterPage*>(p);
}

}  // namespace lumetra::bench
