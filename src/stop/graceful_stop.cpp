#include "src/stop/graceful_stop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "vesklib/log/logger.h"
#include "vesklib/utils/thread_name.h"

namespace lumetra::stop {

namespace log = vesk::log;

namespace {
// Longest single wait for a signal or the steps' end. The bound is checked on the time
// source after each wait, so a source that is not the wall's (a test's) is seen to pass it
// within this slice; a stop lasts seconds, so the extra wake-ups cost nothing.
constexpr std::chrono::milliseconds kPollSlice{50};
}  // namespace

GracefulStop::GracefulStop(SignalWaiter& signals, std::chrono::milliseconds bound, vesk::TimeSource& time)
    : signals_(signals), bound_(bound), time_(time), done_event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

GracefulStop::~GracefulStop() {
  if (steps_thread_.joinable()) steps_thread_.join();
}

std::optional<int> GracefulStop::TakeStopSignal() {
  while (auto signo = signals_.Take()) {
    if (*signo != SIGHUP) return signo;
    if (reload_) reload_();
  }
  return std::nullopt;
}

int GracefulStop::WaitForSignal(std::chrono::milliseconds every, const std::function<void()>& tick) {
  using Steady = std::chrono::steady_clock;
  Steady::time_point next_tick = Steady::now();
  for (;;) {
    if (auto signo = TakeStopSignal()) return *signo;
    int timeout_ms = -1;
    if (tick) {
      const Steady::time_point now = Steady::now();
      if (now >= next_tick) {
        tick();
        next_tick = now + every;
      }
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next_tick - now).count());
    }
    pollfd p{signals_.fd(), POLLIN, 0};
    (void)::poll(&p, 1, timeout_ms);
  }
}

StopOutcome GracefulStop::Stop(int signo, StopSequence& steps) {
  const auto deadline = time_.Now() + bound_;
  log::Info("<main> Stopping on ", SignalName(signo), " : saving what is held, at most ", bound_.count(), " ms");

  steps_thread_ = std::thread([this, &steps, deadline] {
    vesk::NameThisThread("stop");
    done_ = steps.Run(deadline);
    const uint64_t one = 1;
    // An eventfd write of 8 bytes only fails on a counter overflow, which one write can't cause.
    (void)!::write(done_event_.get(), &one, sizeof one);
  });

  StopOutcome outcome;
  for (;;) {
    if (auto again = TakeStopSignal()) {
      outcome.end = StopEnd::kSecondSignal;
      outcome.held_up_in = steps.CurrentStep();
      log::Error("<main> Second ", SignalName(*again), " during the stop (held up in ", outcome.held_up_in,
                 "): exiting at once, what was not saved yet is lost");
      break;
    }
    uint64_t count = 0;
    if (::read(done_event_.get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
      steps_thread_.join();
      outcome.summary = done_;
      log::Info(StoppedLine(done_));
      return outcome;
    }
    const auto now = time_.Now();
    if (now >= deadline) {
      outcome.end = StopEnd::kBoundReached;
      outcome.held_up_in = steps.CurrentStep();
      log::Error("<main> Stop not finished within ", bound_.count(), " ms (held up in ", outcome.held_up_in,
                 "): exiting at once, what was not saved yet is lost");
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    pollfd fds[2] = {{signals_.fd(), POLLIN, 0}, {done_event_.get(), POLLIN, 0}};
    (void)::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), kPollSlice.count())));
  }
  outcome.exit_status = kStopCutShortExit;
  return outcome;
}

}  // namespace lumetra::stop
