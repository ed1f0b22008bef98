#include "vesklib/utils/uuid.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "vesklib/utils/file_utils.h"

namespace vesk {

namespace {

// 0: no fallback yet; 1: fell back, not yet announced; 2: announced.
std::atomic<int> g_clock_fallback{0};

bool FillFromKernel(unsigned char* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::getrandom(bytes + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool FillFromDevice(unsigned char* bytes, std::size_t size) {
  UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd.get(), bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done == size;
}

uint64_t SplitMix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Without any random source the ids only need to stay unique: a process-wide counter
// mixed with the clock and the process id keeps messages apart.
void FillFromClock(unsigned char* bytes, std::size_t size) {
  static std::atomic<uint64_t> counter{0};
  int expected = 0;
  g_clock_fallback.compare_exchange_strong(expected, 1);
  uint64_t state = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                   (static_cast<uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1) * 0xd1342543de82ef95ULL;
  for (std::size_t i = 0; i < size; i += 8) {
    uint64_t word = SplitMix64(state);
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) bytes[i + k] = static_cast<unsigned char>(word >> (8 * k));
  }
}

}  // namespace

RandomSource FillRandomBytes(unsigned char* bytes, std::size_t size) {
  if (FillFromKernel(bytes, size)) return RandomSource::kKernel;
  if (FillFromDevice(bytes, size)) return RandomSource::kDevice;
  FillFromClock(bytes, size);
  return RandomSource::kClock;
}

bool TakeClockFallbackNotice() {
  int expected = 1;
  return g_clock_fallback.compare_exchange_strong(expected, 2);
}

std::string NewUUID() {
  unsigned char b[16];
  FillRandomBytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 10
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace vesk
