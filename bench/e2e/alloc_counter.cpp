// alloc_counter.so: counts the heap allocations of the process it is preloaded into
// (LD_PRELOAD), for the benchmark's allocations-per-message figure. Every malloc,
// calloc, realloc, aligned_alloc, memalign, posix_memalign, valloc and pvalloc adds one
// to slot kSlotAllocations, every free of a pointer one to kSlotFrees, of the counter
// page named by ALLOC_COUNTER_FILE (created by the benchmark). operator new ends in malloc,
// so C++ allocations are counted too.
//
// The calls are forwarded to glibc's own entry points (__libc_malloc and friends) rather
// than found with dlsym, which itself allocates. Allocations before the page is mapped
// (the dynamic loader's, the constructors' of libraries loaded earlier) are not counted.
#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "bench/e2e/counter_page.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
void __libc_free(void* p);
}

namespace {

lumetra::bench::CounterPage* page = nullptr;

__attribute__((constructor)) void MapPage() {
  // getenv and the mapping allocate nothing.
  if (const char* path = std::getenv("ALLOC_COUNTER_FILE"); path != nullptr) {
    page = lumetra::bench::MapCounterPage(path, false);
  }
}

inline void Count(std::size_t slot) {
  if (page != nullptr) page->slot[slot].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* malloc(size_t size) {
  Count(lumetra::bench::kSlotAllocations);
  return __libc_malloc(size);
}

__attribute__((visibility("default"))) void* calloc(size_t count, size_t size) {
  Count(lumetra::bench::kSlotAllocations);
  return __libc_calloc(count, size);
}

__attribute__((visibility("default"))) void* realloc(void* p, size_t size) {
  Count(lumetra::bench::kSlotAllocations);
  return __libc_realloc(p, size);
}

__attribute__((visibility("default"))) void free(void* p) {
  if (p != nullptr) Count(lumetra::bench::kSlotFrees);
  __libc_free(p);
}

__attribute__((visibility("default"))) void* memalign(size_t alignment, size_t size) {
  Count(lumetra::bench::kSlotAllocations);
  return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) void* aligned_alloc(size_t alignment, size_t size) {
  Count(lumetra::bench::kSlotAllocations);
  return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) int posix_memalign(void** out, size_t alignment, size_t size) {
  // A power of two and a multiple of sizeof(void*), as glibc checks.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) return EINVAL;
  Count(lumetra::bench::kSlotAllocations);
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

__attribute__((visibility("default"))) void* valloc(size_t size) {
  Count(lumetra::bench::kSlotAllocations);
  return __libc_valloc(size);
}

__attribute__((visibility("default"))) void* pvalloc(size_t size) {
  Count(lumetra::bench::kSlotAllocations);
  return __libc_pvalloc(size);
}

}  // extern "C"
