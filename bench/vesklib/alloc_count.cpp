/*
 * Puts counting wrappers in front of glibc's allocator for the whole process. Each allocating
 * wrapper adds one to a shared counter, then calls the matching __libc_ function, whose separate
 * name keeps the wrapper from calling itself. Releases pass through uncounted, so the total only
 * grows and says nothing about live memory. One macro switches the wrappers and the increment on
 * or off together; when off, the total stays 0.
 */
#include "bench/vesklib/alloc_count.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESK_BENCH_COUNT_ALLOCATIONS 0
#else
#define VESK_BENCH_COUNT_ALLOCATIONS 1
#endif

namespace vesk::bench {
namespace {
// Constant-initialised, so allocations made by static constructors before main can already be
// counted.
std::atomic<uint64_t> g_allocations{0};
}  // namespace

bool AllocationsCounted() { return VESK_BENCH_COUNT_ALLOCATIONS != 0; }
uint64_t AllocationCount() { return g_allocations.load(std::memory_order_relaxed); }

#if VESK_BENCH_COUNT_ALLOCATIONS
void CountAllocation() { g_allocations.fetch_add(1, std::memory_order_relaxed); }
#endif

}  // namespace vesk::bench

#if VESK_BENCH_COUNT_ALLOCATIONS
// glibc's own entry points, which its public malloc family forwards to.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);

void* malloc(std::size_t size) noexcept {
  vesk::bench::CountAllocation();
  return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size) noexcept {
  vesk::bench::CountAllocation();
  return __libc_calloc(n, size);
}

void* realloc(void* p, std::size_t size) noexcept {
  vesk::bench::CountAllocation();
  return __libc_realloc(p, size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  vesk::bench::CountAllocation();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  vesk::bench::CountAllocation();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  // A refused alignment is not counted. With 8-byte pointers 64 passes, while 24 fails because 24
  // & 23 is 16.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  vesk::bench::CountAllocation();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr && size != 0) return ENOMEM;
  *out = p;
  return 0;
}

void free(void* p) noexcept { __libc_free(p); }
}
#endif
