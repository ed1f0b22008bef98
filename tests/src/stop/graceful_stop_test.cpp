#include "src/stop/graceful_stop.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/log_capture.h"
#include "vesklib/utils/time_source.h"

namespace lumetra::stop {
namespace {

using namespace std::chrono_literals;

// As the service does: the stop signals are blocked before any thread exists (static
// initialisation runs before main), so a signal sent to this process stays pending for
// the signalfd instead of ending the test.
const bool kSignalsBlocked = BlockSignals(ServiceSignalSet()).ok();

// A step that holds the stop up until the test lets it go, as a partner that does not
// answer would.
class HeldStep {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

class GracefulStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kSignalsBlocked);
    auto waiter = SignalWaiter::Open(ServiceSignalSet());
    ASSERT_TRUE(waiter.has_value()) << waiter.error().message();
    signals_.emplace(std::move(*waiter));
    while (signals_->Take()) {
    }
  }
  void TearDown() override {
    // Leaves no signal pending for the next test of this process.
    while (signals_ && signals_->Take()) {
    }
  }
  std::optional<SignalWaiter> signals_;
};

TEST_F(GracefulStopTest, EitherStopSignalRunsTheStepsInOrderAndEndsWithOneLineAndStatusZero) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(SignalName(signo));
    vesk::log::ScopedCapture capture;
    std::vector<std::string> ran;
    StopSequence steps;
    steps.Add("stop receiving", [&](Clock::time_point, StopReport&) { ran.push_back("stop receiving"); });
    steps.Add("router shutdown", [&](Clock::time_point, StopReport& s) {
      ran.push_back("router shutdown");
      s = StopReport{2, 900, 1, 12};
    });
    steps.Add("disconnect", [&](Clock::time_point, StopReport&) { ran.push_back("disconnect"); });

    GracefulStop stop(*signals_, 5s);
    // Sent from another thread while the waiter waits.
    std::thread sender([signo] {
      std::this_thread::sleep_for(20ms);
      ::kill(::getpid(), signo);
    });
    const int got = stop.WaitForSignal();
    sender.join();
    EXPECT_EQ(got, signo);

    const StopOutcome outcome = stop.Stop(got, steps);
    EXPECT_EQ(outcome.end, StopEnd::kCompleted);
    EXPECT_EQ(outcome.exit_status, 0);
    ASSERT_TRUE(outcome.summary.has_value());
    EXPECT_EQ(*outcome.summary, (StopReport{2, 900, 1, 12}));
    EXPECT_EQ(ran, steps.StepNames());
    EXPECT_EQ(capture.sink().Count("<main> Stopping on " + SignalName(signo)), 1) << capture.sink().All();
    EXPECT_EQ(capture.sink().Count("<main> Stopped: "), 1);
    EXPECT_TRUE(capture.sink().Contains(
        "<main> Stopped: 2 batches (900 bytes) saved to the spool, 1 already there, 12 events flushed from the open "
        "batch"));
  }
}

TEST_F(GracefulStopTest, TheStepsGetADeadlineOneBoundAfterTheStopBegan) {
  std::optional<Clock::time_point> given;
  StopSequence steps;
  steps.Add("router shutdown", [&](Clock::time_point d, StopReport&) { given = d; });
  GracefulStop stop(*signals_, 7s);
  const auto before = Clock::now();
  stop.Stop(SIGTERM, steps);
  const auto after = Clock::now();
  ASSERT_TRUE(given.has_value());
  EXPECT_GE(*given, before + 7s);
  EXPECT_LE(*given, after + 7s);
}

TEST_F(GracefulStopTest, ASecondSignalWhileAStepIsHeldUpEndsTheStopAtOnce) {
  vesk::log::ScopedCapture capture;
  HeldStep held;
  StopSequence steps;
  steps.Add("stop receiving", [](Clock::time_point, StopReport&) {});
  steps.Add("router shutdown", [&](Clock::time_point, StopReport&) { held.Enter(); });
  // A bound far longer than the test: only the second signal can end this stop.
  GracefulStop stop(*signals_, 1h);
  std::thread sender([&] {
    held.WaitEntered();
    ::kill(::getpid(), SIGINT);
  });
  const StopOutcome outcome = stop.Stop(SIGTERM, steps);
  sender.join();
  held.Release();

  EXPECT_EQ(outcome.end, StopEnd::kSecondSignal);
  EXPECT_EQ(outcome.exit_status, kStopCutShortExit);
  EXPECT_NE(outcome.exit_status, 0);
  EXPECT_FALSE(outcome.summary.has_value());
  EXPECT_EQ(outcome.held_up_in, "router shutdown");
  EXPECT_TRUE(capture.sink().Contains("<main> Second SIGINT during the stop (held up in router shutdown): exiting at once"))
      << capture.sink().All();
  EXPECT_FALSE(capture.sink().Contains("<main> Stopped: "));
}

TEST_F(GracefulStopTest, TheBoundEndsAStopThatIsHeldUp) {
  vesk::log::ScopedCapture capture;
  HeldStep held;
  StopSequence steps;
  steps.Add("disconnect", [&](Clock::time_point, StopReport&) { held.Enter(); });
  GracefulStop stop(*signals_, 200ms);
  const auto before = Clock::now();
  const StopOutcome outcome = stop.Stop(SIGTERM, steps);
  const auto took = Clock::now() - before;
  held.Release();

  EXPECT_EQ(outcome.end, StopEnd::kBoundReached);
  EXPECT_EQ(outcome.exit_status, kStopCutShortExit);
  EXPECT_EQ(outcome.held_up_in, "disconnect");
  EXPECT_GE(took, 200ms);  // never before the bound
  EXPECT_TRUE(capture.sink().Contains("<main> Stop not finished within 200 ms (held up in disconnect): exiting at once"))
      << capture.sink().All();
  EXPECT_FALSE(capture.sink().Contains("<main> Stopped: "));
}

TEST_F(GracefulStopTest, ASignalSentBeforeTheWaitBeganIsNotLost) {
  ::kill(::getpid(), SIGTERM);
  GracefulStop stop(*signals_);
  EXPECT_EQ(stop.WaitForSignal(), SIGTERM);
}

// The health checks ride on the wait: the tick runs at once, then once per interval,
// and the stop signal still ends the wait at once.
TEST_F(GracefulStopTest, TheWaitTicksEveryIntervalUntilTheStopSignal) {
  GracefulStop stop(*signals_);
  std::atomic<int> ticks{0};
  std::thread sender([&] {
    while (ticks.load() < 4) std::this_thread::sleep_for(1ms);
    ::kill(::getpid(), SIGTERM);
  });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(stop.WaitForSignal(20ms, [&] { ++ticks; }), SIGTERM);
  const auto waited = std::chrono::steady_clock::now() - began;
  sender.join();
  EXPECT_GE(ticks.load(), 4);
  // Four ticks are three intervals apart at least: the tick does not run in a busy loop.
  EXPECT_GE(waited, 60ms);
}

// SIGHUP (logrotate, systemctl reload) runs the reload and never stops the service: the
// wait goes on to the stop signal, and a SIGHUP during the stop neither ends nor cuts it.
TEST_F(GracefulStopTest, SighupRunsTheReloadAndNeverStops) {
  std::atomic<int> reloads{0};
  GracefulStop stop(*signals_, 1h);
  stop.SetReloadHandler([&] { ++reloads; });
  ::kill(::getpid(), SIGHUP);
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(stop.WaitForSignal(), SIGTERM);
  EXPECT_EQ(reloads.load(), 1);

  vesk::log::ScopedCapture capture;
  HeldStep held;
  StopSequence steps;
  steps.Add("router shutdown", [&](Clock::time_point, StopReport&) { held.Enter(); });
  std::thread sender([&] {
    held.WaitEntered();
    ::kill(::getpid(), SIGHUP);
    while (reloads.load() < 2) std::this_thread::sleep_for(1ms);
    held.Release();
  });
  const StopOutcome outcome = stop.Stop(SIGTERM, steps);
  sender.join();
  EXPECT_EQ(outcome.end, StopEnd::kCompleted);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(reloads.load(), 2);
  EXPECT_FALSE(capture.sink().Contains("Second")) << capture.sink().All();
}

// Without a reload handler a SIGHUP is only taken off the queue.
TEST_F(GracefulStopTest, SighupWithoutAReloadHandlerIsIgnored) {
  GracefulStop stop(*signals_);
  ::kill(::getpid(), SIGHUP);
  ::kill(::getpid(), SIGINT);
  EXPECT_EQ(stop.WaitForSignal(), SIGINT);
}

// The bound is measured on the stop's clock: a stop held up with an hour's bound ends
// when that hour has passed on a simulated clock, not a millisecond before, and its steps
// get exactly that deadline.
TEST_F(GracefulStopTest, TheBoundIsMeasuredOnTheInjectedClock) {
  vesk::log::ScopedCapture capture;
  vesk::SimulatedTime time;
  HeldStep held;
  std::optional<Clock::time_point> given;
  StopSequence steps(time);
  steps.Add("router shutdown", [&](Clock::time_point d, StopReport&) {
    given = d;
    held.Enter();
  });
  GracefulStop stop(*signals_, 1h, time);
  const auto began = time.Now();
  std::optional<StopOutcome> outcome;
  std::thread stopper([&] { outcome = stop.Stop(SIGTERM, steps); });
  held.WaitEntered();
  EXPECT_EQ(given, began + 1h);
  time.Advance(1h - 1ms);
  std::this_thread::sleep_for(150ms);  // three poll slices: a stop ended early would show
  EXPECT_FALSE(capture.sink().Contains("<main> Stop not finished"));
  time.Advance(1ms);
  stopper.join();
  held.Release();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->end, StopEnd::kBoundReached);
  EXPECT_EQ(outcome->held_up_in, "router shutdown");
  EXPECT_TRUE(
      capture.sink().Contains("<main> Stop not finished within 3600000 ms (held up in router shutdown): exiting at once"))
      << capture.sink().All();
}

}  // namespace
}  // namespace lumetra::stop
