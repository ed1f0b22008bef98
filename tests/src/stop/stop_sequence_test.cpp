/*
 * Drives stop sequences built from small lambdas that record their own runs, then compares those
 * records with the returned report and the captured log lines. A run hands each step the same
 * deadline and a report to fill in, and goes through the steps in the order they were added. A
 * step that throws does not keep the later ones from running, while a deadline that has been
 * reached does. The last test puts the sequence on a simulated clock, so the exact edge of the
 * deadline can be checked without waiting for it.
 */
#include "src/stop/stop_sequence.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "vesklib/utils/time_source.h"

namespace lumetra::stop {
namespace {

using namespace std::chrono_literals;

TEST(StopSequenceTest, RunsEveryStepInOrderWithTheOneDeadlineAndAddsUpWhatTheySaved) {
  std::vector<std::string> ran;
  std::vector<Clock::time_point> deadlines;
  StopSequence steps;
  steps.Add("stop receiving", [&](Clock::time_point d, StopReport&) {
    ran.push_back("stop receiving");
    deadlines.push_back(d);
  });
  steps.Add("router shutdown", [&](Clock::time_point d, StopReport& s) {
    ran.push_back("router shutdown");
    deadlines.push_back(d);
    s.batches_saved += 3;
    s.bytes_saved += 4096;
    s.batches_already_spooled += 2;
    s.events_flushed += 17;
  });
  steps.Add("disconnect", [&](Clock::time_point d, StopReport& s) {
    ran.push_back("disconnect");
    deadlines.push_back(d);
    s.batches_saved += 1;
    s.bytes_saved += 100;
  });
  EXPECT_EQ(steps.StepNames(), (std::vector<std::string>{"stop receiving", "router shutdown", "disconnect"}));

  // An hour ahead, so that no step can be skipped for lack of time.
  const auto deadline = Clock::now() + 1h;
  const StopReport summary = steps.Run(deadline);
  EXPECT_EQ(ran, steps.StepNames());
  EXPECT_EQ(deadlines, std::vector<Clock::time_point>(3, deadline));
  // The fields are batches saved, bytes saved, batches already spooled and events flushed: 3 + 1 =
  // 4, 4096 + 100 = 4196, then 2 and 17 from the router step alone.
  EXPECT_EQ(summary, (StopReport{4, 4196, 2, 17}));
}

TEST(StopSequenceTest, AFaultInOneStepIsLoggedAndTheNextStepsStillRun) {
  vesk::log::ScopedCapture capture;
  std::vector<std::string> ran;
  StopSequence steps;
  steps.Add("router shutdown", [&](Clock::time_point, StopReport&) {
    ran.push_back("router shutdown");
    throw std::runtime_error("spool directory vanished");
  });
  steps.Add("odd fault", [&](Clock::time_point, StopReport&) {
    ran.push_back("odd fault");
    // An int is not a std::exception and carries no message, so the log line has to fall back on
    // "unknown fault".
    throw 42;
  });
  steps.Add("disconnect", [&](Clock::time_point, StopReport& s) {
    ran.push_back("disconnect");
    s.batches_saved = 1;
  });
  const StopReport summary = steps.Run(Clock::now() + 1h);
  EXPECT_EQ(ran, (std::vector<std::string>{"router shutdown", "odd fault", "disconnect"}));
  // Only the last step reports a batch, so this also shows that its result survives the two faults
  // before it.
  EXPECT_EQ(summary.batches_saved, 1u);
  EXPECT_TRUE(capture.sink().Contains("<main> Stop step router shutdown CRASHED with error :spool directory vanished"))
      << capture.sink().All();
  EXPECT_TRUE(capture.sink().Contains("<main> Stop step odd fault CRASHED with error :unknown fault"));
}

TEST(StopSequenceTest, StepsReachedAfterTheDeadlineAreSkippedAndSaySo) {
  vesk::log::ScopedCapture capture;
  std::vector<std::string> ran;
  const auto deadline = Clock::now() + 20ms;
  StopSequence steps;
  steps.Add("slow", [&](Clock::time_point d, StopReport&) {
    ran.push_back("slow");
    // Sleeps past the deadline it was given, so that no time is left when the next step's turn
    // comes. The slow step itself began in time and is not cut short.
    std::this_thread::sleep_until(d + 1ms);
  });
  steps.Add("router shutdown", [&](Clock::time_point, StopReport&) { ran.push_back("router shutdown"); });
  steps.Run(deadline);
  EXPECT_EQ(ran, std::vector<std::string>{"slow"});
  EXPECT_TRUE(capture.sink().Contains("<main> Stop step skipped, no time left : router shutdown"));
}

TEST(StopSequenceTest, CurrentStepNamesTheStepInProgressAndIsEmptyOutsideARun) {
  StopSequence steps;
  std::vector<std::string> seen;
  // Asks the sequence for its current step from inside that step, while Run is still in progress.
  steps.Add("stop receiving", [&](Clock::time_point, StopReport&) { seen.push_back(steps.CurrentStep()); });
  steps.Add("disconnect", [&](Clock::time_point, StopReport&) { seen.push_back(steps.CurrentStep()); });
  EXPECT_EQ(steps.CurrentStep(), "");
  steps.Run(Clock::now() + 1h);
  EXPECT_EQ(seen, (std::vector<std::string>{"stop receiving", "disconnect"}));
  EXPECT_EQ(steps.CurrentStep(), "");
}

TEST(StopSequenceTest, TheStoppedLineSaysWhatWasSavedAndWhatWasThereAlready) {
  EXPECT_EQ(StoppedLine(StopReport{3, 5120, 2, 41}),
            "<main> Stopped: 3 batches (5120 bytes) saved to the spool, 2 already there, 41 events flushed from the "
            "open batch");
  EXPECT_EQ(StoppedLine(StopReport{}),
            "<main> Stopped: 0 batches (0 bytes) saved to the spool, 0 already there, 0 events flushed from the open "
            "batch");
}

// The deadline is read on the sequence's clock: a step that uses up the time (here by
// moving a simulated clock past it) leaves the later steps skipped, one that leaves time
// lets the next one run.
TEST(StopSequenceTest, TheDeadlineIsReadOnTheInjectedClock) {
  struct Case {
    std::chrono::seconds first_step_takes;
    std::vector<std::string> ran;
  };
  // The deadline is 10s after the start: 9s leaves one second and the second step runs, while 10s
  // lands exactly on the deadline, which already counts as no time left.
  const Case cases[] = {
      {9s, {"router shutdown", "disconnect"}},
      {10s, {"router shutdown"}},
      {3600s, {"router shutdown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_step_takes.count());
    vesk::log::ScopedCapture capture;
    vesk::SimulatedTime time;
    std::vector<std::string> ran;
    StopSequence steps(time);
    steps.Add("router shutdown", [&](Clock::time_point, StopReport&) {
      ran.push_back("router shutdown");
      time.Advance(c.first_step_takes);
    });
    steps.Add("disconnect", [&](Clock::time_point, StopReport&) { ran.push_back("disconnect"); });
    // The deadline has to come from the same simulated clock the sequence reads, as only that
    // clock is moved by the first step.
    steps.Run(time.Now() + 10s);
    EXPECT_EQ(ran, c.ran);
    // The skip line must appear exactly when only the first step ran, so the 9s case also proves
    // its absence.
    EXPECT_EQ(capture.sink().Contains("<main> Stop step skipped, no time left : disconnect"), c.ran.size() == 1);
  }
}

}  // namespace
}  // namespace lumetra::stop
