// LinkSchedule and SilenceWatch: the clock side of the broker link, kept apart from the
// socket so that every pause and deadline of the link is tested on simulated time.
//
// LinkSchedule answers when the link is tried: the start-up attempts (attempt n that fails
// is followed by a pause of n×n units), the automatic reconnection (a first pause after a
// made link is lost, doubled after every further failed attempt up to the longest), the
// deadline of one attempt (the connect time-out), and whether the broker keeps closing
// links it has just accepted (the mark of two clients sharing one client id: the broker
// closes the older link each time the other one connects).
// SilenceWatch answers when a made link has been silent for too long: the keep-alive and
// the ping time-out, not counting the time the link chose not to read.
//
// Ownership: MqttConnection owns one of each. Neither type locks: the connection guards
// its LinkSchedule with its link_mu_, and only its network thread touches the
// SilenceWatch. Both read the time from the TimeSource they are given (the real steady
// clock in the service).
#pragma once

#include <chrono>
#include <cstdint>

#include "vesklib/utils/time_source.h"

namespace vesk {

class LinkSchedule {
 public:
  using Duration = std::chrono::milliseconds;
  using TimePoint = TimeSource::TimePoint;

  static constexpr int kDefaultStartFailRetryCount = 10;
  static constexpr Duration kDefaultStartPauseUnit{1000};
  static constexpr Duration kMinReconnectPause{1000};
  static constexpr Duration kMaxReconnectPause{10 * 60 * 1000};
  // How long one attempt (TCP connection, TLS handshake, the broker's CONNACK) may take.
  static constexpr std::chrono::seconds kConnectTimeout{30};
  // A made link the broker closes sooner than this counts as closed fresh.
  static constexpr std::chrono::seconds kFreshLinkLife{10};
  // Links closed fresh in a row before the loss is worth a hint.
  static constexpr int kFreshClosesForHint = 3;

  explicit LinkSchedule(TimeSource& time = RealTime()) : time_(time) {}

  TimeSource& time() const { return time_; }
  TimePoint Now() const { return time_.Now(); }

  // ---- the start-up schedule ----
  void SetStartFailRetryCount(int count) { start_fail_retry_count_ = count; }
  void SetStartPauseUnit(Duration unit) { start_pause_unit_ = unit; }
  // How many start-up attempts are made: one less than the retry count, and at least one
  // (a count of 1 or less would otherwise make none and report a link never made).
  int StartAttempts() const;
  // The pause after failed start-up attempt `n` (1-based): n×n pause units.
  Duration StartPauseAfter(int n) const;

  // ---- the automatic reconnection ----
  // The first pause and the longest; the first is at least 1 ms, the longest at least the first.
  void SetReconnectPauses(Duration first, Duration longest);
  // The start-up schedule has given up: the next attempt comes after the first pause.
  void ReconnectFromNow();
  // An attempt failed: the next one comes after twice the last pause, at most the longest.
  void AttemptFailed();
  bool ReconnectDue() const { return Now() >= reconnect_at_; }
  Duration UntilReconnect() const { return Until(reconnect_at_); }
  Duration ReconnectPause() const { return reconnect_pause_; }

  // ---- one attempt ----
  // An attempt begins now; it has the connect time-out.
  void AttemptBegun() { connect_deadline_ = Now() + kConnectTimeout; }
  bool ConnectTimedOut() const { return Now() >= connect_deadline_; }
  Duration UntilConnectDeadline() const { return Until(connect_deadline_); }

  // ---- made and lost links ----
  // The broker accepted the link: the pauses start again from the first.
  void LinkMade();
  // The made link was lost: the next attempt comes after the first pause. Returns how
  // many links in a row have now been lost fresh (0 when this one lived kFreshLinkLife
  // or longer).
  int LinkLost();

 private:
  Duration Until(TimePoint at) const;

  TimeSource& time_;
  int start_fail_retry_count_ = kDefaultStartFailRetryCount;
  Duration start_pause_unit_ = kDefaultStartPauseUnit;
  Duration min_reconnect_pause_ = kMinReconnectPause;
  Duration max_reconnect_pause_ = kMaxReconnectPause;
  Duration reconnect_pause_{0};
  TimePoint reconnect_at_{};
  TimePoint connect_deadline_{};
  TimePoint made_at_{};
  int fresh_closes_ = 0;
};

class SilenceWatch {
 public:
  using Duration = std::chrono::milliseconds;

  explicit SilenceWatch(TimeSource& time = RealTime()) : time_(time) {}

  // A link silent for `keep_alive` and `ping_timeout` is lost.
  void SetLimit(std::chrono::seconds keep_alive, Duration ping_timeout) {
    limit_ = std::chrono::duration_cast<Duration>(keep_alive) + ping_timeout;
  }
  Duration Limit() const { return limit_; }
  TimeSource::TimePoint Now() const { return time_.Now(); }

  // Bytes came from the broker (also: a link was just made).
  void Heard() { last_heard_ = time_.Now(); }
  // The link read nothing since `since` by its own choice (a paused or stopped read): the
  // broker could not be heard, so that time is not held against it.
  void NotListeningSince(TimeSource::TimePoint since) { last_heard_ += time_.Now() - since; }
  bool Silent() const { return time_.Now() - last_heard_ >= limit_; }
  // Time left before the link counts as silent (zero once it does).
  Duration UntilSilent() const;

 private:
  TimeSource& time_;
  Duration limit_{0};
  TimeSource::TimePoint last_heard_{};
};

}  // namespace vesk
