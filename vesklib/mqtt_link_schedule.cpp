/*
 * Turns link events into stored time points and answers how long is left until them. Each event
 * method sets the pause and the next attempt's time together, and the queries compare those times
 * with the current clock.
 */
#include "vesklib/mqtt_link_schedule.h"

#include <algorithm>

namespace vesk {
namespace {

// Waits are handed to poll as whole milliseconds; a day is far beyond any pause here.
constexpr LinkSchedule::Duration kLongestWait{24 * 3600 * 1000};

// Rounds up, so 0.4 ms left gives 1 and a poll doesn't wake just before the deadline; a passed
// deadline gives 0.
LinkSchedule::Duration CeilToWait(TimeSource::Clock::duration left) {
  const auto ms = std::chrono::ceil<LinkSchedule::Duration>(left);
  return std::clamp(ms, LinkSchedule::Duration{0}, kLongestWait);
}

}  // namespace

int LinkSchedule::StartAttempts() const { return std::max(start_fail_retry_count_ - 1, 1); }

LinkSchedule::Duration LinkSchedule::StartPauseAfter(int n) const {
  return start_pause_unit_ * (int64_t{n} * n);
}

void LinkSchedule::SetReconnectPauses(Duration first, Duration longest) {
  min_reconnect_pause_ = std::max(first, Duration{1});
  // Keeps first <= longest, which the std::clamp in AttemptFailed requires.
  max_reconnect_pause_ = std::max(longest, min_reconnect_pause_);
}

void LinkSchedule::ReconnectFromNow() {
  reconnect_pause_ = min_reconnect_pause_;
  reconnect_at_ = Now() + reconnect_pause_;
}

void LinkSchedule::AttemptFailed() {
  // The lower bound matters while the pause is still its initial 0, which doubling would leave at
  // 0. With the defaults, 512 s doubles to 1024 s and is cut to 600 s.
  reconnect_pause_ = std::clamp(reconnect_pause_ * 2, min_reconnect_pause_, max_reconnect_pause_);
  reconnect_at_ = Now() + reconnect_pause_;
}

void LinkSchedule::LinkMade() {
  reconnect_pause_ = min_reconnect_pause_;
  made_at_ = Now();
}

int LinkSchedule::LinkLost() {
  const TimePoint now = Now();
  // Links living 4 s, 9 s and 10 s give 1, 2, 0.
  fresh_closes_ = now - made_at_ < kFreshLinkLife ? fresh_closes_ + 1 : 0;
  reconnect_pause_ = min_reconnect_pause_;
  reconnect_at_ = now + reconnect_pause_;
  return fresh_closes_;
}

LinkSchedule::Duration LinkSchedule::Until(TimePoint at) const { return CeilToWait(at - Now()); }

SilenceWatch::Duration SilenceWatch::UntilSilent() const { return CeilToWait(last_heard_ + limit_ - time_.Now()); }

}  // namespace vesk
