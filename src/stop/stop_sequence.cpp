/*
 * Runs the registered steps on the calling thread and passes one StopReport through them, while
 * another thread may ask which step is in progress. steps_ has no lock, so every Add must be over
 * before Run starts.
 */
#include "src/stop/stop_sequence.h"

#include <exception>

#include "vesklib/log/logger.h"

namespace lumetra::stop {

namespace log = vesk::log;

void StopSequence::Add(std::string name, StopStepFn step) { steps_.emplace_back(std::move(name), std::move(step)); }

StopReport StopSequence::Run(Clock::time_point deadline) {
  StopReport summary;
  for (auto& [name, step] : steps_) {
    // Checked only between steps: a running step is not interrupted. A skipped one leaves current_
    // unchanged.
    if (time_.Now() >= deadline) {
      log::Error("<main> Stop step skipped, no time left : ", name);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      current_ = name;
    }
    log::Debug("<main> Stop step : ", name);
    try {
      // What a step added before it threw stays in the summary.
      step(deadline, summary);
    } catch (const std::exception& e) {
      log::Error("<main> Stop step ", name, " CRASHED with error :", e.what());
    } catch (...) {
      log::Error("<main> Stop step ", name, " CRASHED with error :unknown fault");
    }
  }
  std::lock_guard lock(mu_);
  current_.clear();
  return summary;
}

std::string StopSequence::CurrentStep() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::vector<std::string> StopSequence::StepNames() const {
  std::vector<std::string> names;
  for (const auto& step : steps_) names.push_back(step.first);
  return names;
}

}  // namespace lumetra::stop
