// WaitUntil: polls a condition until it holds or a deadline passes, for tests that
// wait on other threads (a reconnection, a delivery) without fixed sleeps.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace lumetra::testsupport {

// True as soon as `condition` holds; false when it still does not after `timeout`.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace lumetra::testsupport
