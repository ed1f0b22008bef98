// Random (version 4) UUIDs: the envelope's "uid", and unique names for queues and
// clients. The bytes come from the kernel (getrandom), else /dev/urandom; a machine with
// neither still gets unique ids, made from the clock, the process id and a counter.
//
// Stateless but for a process-wide counter and notice flag (atomics); safe from any
// thread. These helpers sit below the logger and do not log: the clock fallback is
// announced through TakeClockFallbackNotice(), which the envelope constructor checks.
#pragma once

#include <cstddef>
#include <string>

namespace vesk {

enum class RandomSource { kKernel, kDevice, kClock };

// Fills `size` bytes from the best source that answers and says which one did.
RandomSource FillRandomBytes(unsigned char* bytes, std::size_t size);

// "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx", lower-case hex.
std::string NewUUID();

// True exactly once per process, after the first time ids had to be made from the clock
// (the caller logs it); false before that and ever after.
bool TakeClockFallbackNotice();

}  // namespace vesk
