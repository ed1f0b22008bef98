/*
 * Tracks live tasks by a steady-clock deadline that each Beat pushes forward, and reports those
 * whose deadline has passed. The registry holds plain pointers while the caller of Register owns
 * the Beat. The Beat's destructor removes its pointer under the mutex that Overdue holds while
 * scanning, so a scan does not meet a destroyed Beat.
 */
#include "vesklib/log/progress_beats.h"

#include <algorithm>

namespace vesk {

ProgressBeats::Beat::Beat(ProgressBeats& owner, std::string name, std::chrono::milliseconds bound)
    : owner_(owner), name_(std::move(name)), bound_(bound), deadline_((Clock::now() + bound).time_since_epoch().count()) {}

ProgressBeats::Beat::~Beat() { owner_.Remove(this); }

void ProgressBeats::Beat::TickAndAllow(std::chrono::milliseconds pause) {
  // A wait with no end (a time point of "never") still leaves the deadline representable.
  constexpr std::chrono::milliseconds kLongestPause = std::chrono::hours(24 * 365);
  // With a bound of 30s and a pause of 10s the deadline is 40s away; a negative pause counts as
  // zero.
  const auto due = Clock::now() + bound_ + std::clamp(pause, std::chrono::milliseconds(0), kLongestPause);
  deadline_.store(due.time_since_epoch().count(), std::memory_order_relaxed);
}

ProgressBeats& ProgressBeats::Process() {
  static ProgressBeats beats;
  return beats;
}

std::unique_ptr<ProgressBeats::Beat> ProgressBeats::Register(std::string name, std::chrono::milliseconds bound) {
  auto beat = std::make_unique<Beat>(*this, std::move(name), bound);
  MutexLock lock(mu_);
  beats_.push_back(beat.get());
  return beat;
}

void ProgressBeats::Remove(const Beat* beat) {
  MutexLock lock(mu_);
  beats_.erase(std::remove(beats_.begin(), beats_.end(), beat), beats_.end());
}

std::vector<ProgressBeats::Late> ProgressBeats::Overdue(Clock::time_point now) const {
  std::vector<Late> late;
  MutexLock lock(mu_);
  for (const Beat* beat : beats_) {
    const auto deadline = beat->deadline();
    if (deadline < now) {
      late.push_back({beat->name(), std::chrono::duration_cast<std::chrono::milliseconds>(now - deadline)});
    }
  }
  return late;
}

}  // namespace vesk
