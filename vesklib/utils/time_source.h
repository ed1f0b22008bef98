// Where code with long timers reads the time and waits for it. The service runs on
// the real steady clock (`RealTime()`); a unit test hands a component a
// `SimulatedTime` that moves only when the test moves it, so a 10-s pause is tested in
// microseconds and never depends on how loaded the machine is.
//
// A component keeps a `TimeSource&` (default `RealTime()`), reads `Now()` wherever it
// would read `steady_clock::now()`, and waits through `WaitUntil`/`SleepUntil` rather
// than on the condition variable's own clock. Thread-safe; no locks of its own. A wait
// releases the caller's Mutex while it waits, as CondVar's do.
#pragma once

#include <atomic>
#include <chrono>

#include "vesklib/utils/mutex.h"

namespace vesk {

class TimeSource {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  virtual ~TimeSource() = default;

  virtual TimePoint Now() const = 0;

  // Waits once on `cv` (with `mu` held) until it is notified or `deadline` on this
  // source has passed. May return early (a spurious wake or the source moving); callers
  // loop, as `WaitUntil` does.
  virtual void WaitOnce(Mutex& mu, CondVar& cv, TimePoint deadline) REQUIRES(mu) = 0;

  // Waits until `pred()` holds or `deadline` has passed; returns `pred()`. `pred` runs
  // with `mu` held (a predicate on guarded data is marked REQUIRES of the caller's lock,
  // which the analysis cannot match to `mu` here: callers are checked, this body is not).
  template <class Pred>
  bool WaitUntil(Mutex& mu, CondVar& cv, TimePoint deadline, Pred pred) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) {
      if (Now() >= deadline) return pred();
      WaitOnce(mu, cv, deadline);
    }
    return true;
  }

  template <class Rep, class Period, class Pred>
  bool WaitFor(Mutex& mu, CondVar& cv, std::chrono::duration<Rep, Period> wait, Pred pred) REQUIRES(mu) {
    return WaitUntil(mu, cv, Now() + std::chrono::duration_cast<Clock::duration>(wait), pred);
  }

  // Sleeps until `deadline` on this source, with nothing to wake it early.
  void SleepUntil(TimePoint deadline) {
    Mutex mu;
    CondVar cv;
    MutexLock lock(mu);
    while (Now() < deadline) WaitOnce(mu, cv, deadline);
  }
};

// The steady clock itself.
class RealTimeSource final : public TimeSource {
 public:
  TimePoint Now() const override { return Clock::now(); }
  void WaitOnce(Mutex& mu, CondVar& cv, TimePoint deadline) override REQUIRES(mu) { cv.WaitUntil(mu, deadline); }
};

// The one real source every component defaults to.
inline TimeSource& RealTime() {
  static RealTimeSource source;
  return source;
}

// A clock that stands still until `Advance` moves it. A waiter looks again at least
// every millisecond of real time, so a notification it missed while the test moved
// the clock costs a millisecond, never a hang.
class SimulatedTime final : public TimeSource {
 public:
  explicit SimulatedTime(TimePoint start = TimePoint(std::chrono::hours(1))) : now_ns_(start.time_since_epoch().count()) {}

  TimePoint Now() const override { return TimePoint(Clock::duration(now_ns_.load())); }

  void Advance(Clock::duration by) { now_ns_.fetch_add(by.count()); }

  void WaitOnce(Mutex& mu, CondVar& cv, TimePoint deadline) override REQUIRES(mu) {
    if (Now() >= deadline) return;
    cv.WaitUntil(mu, std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
  }

 private:
  std::atomic<Clock::rep> now_ns_;
};

}  // namespace vesk
