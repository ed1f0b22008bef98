// StopSequence: the steps of an orderly stop, run one after the other under one deadline.
// Start-up registers the steps (stop reading from the broker, hand what is held to the
// spool, disconnect); the stop runs them on one thread, in the order they were added.
//
// Each step is given the deadline of the whole stop and adds what it saved to a
// StopReport, which the stop logs in one line at its end. A step that throws is logged
// and the next one runs: a fault in one part must not keep the others from saving what
// they hold. A step reached after the deadline is skipped.
//
// Owned by the service's main thread; Run is called once, on the stop's thread. `mu_`
// guards only the name of the step in progress, which the main thread reads when a stop
// is cut short. The deadline is a point on the TimeSource given at construction (the
// steady clock by default).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/stop/stop_report.h"
#include "vesklib/utils/time_source.h"

namespace lumetra::stop {

// The clock of a stop's deadline: the time source's (the steady clock's time points).
using Clock = vesk::TimeSource::Clock;

// One step: gets the deadline of the whole stop and adds what it saved to the report.
using StopStepFn = std::function<void(Clock::time_point deadline, StopReport& report)>;

class StopSequence {
 public:
  // `time`: the clock Run compares the deadline with before each step.
  explicit StopSequence(vesk::TimeSource& time = vesk::RealTime()) : time_(time) {}

  // Appends a step; `name` is what the log says when the stop is held up in it.
  void Add(std::string name, StopStepFn step);

  // Runs every step in order and returns what they saved.
  StopReport Run(Clock::time_point deadline);

  // The step that is running now; empty before the first and after the last.
  std::string CurrentStep() const;
  // The names of the steps, in order.
  std::vector<std::string> StepNames() const;

 private:
  vesk::TimeSource& time_;
  std::vector<std::pair<std::string, StopStepFn>> steps_;
  // Guards current_ alone; a leaf lock, never held while a step runs.
  mutable std::mutex mu_;
  std::string current_;  // guarded by mu_
};

}  // namespace lumetra::stop
