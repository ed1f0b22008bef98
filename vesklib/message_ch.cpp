#include "vesklib/message_ch.h"

#include <utility>

#include "vesklib/utils/topic_match.h"

namespace vesk {

bool FilterAccepts(const VeskFilter& filter, std::string_view topic, const VeskMessage& msg) {
  if (!RouteIncludesTopic(filter.Topic, topic)) return false;
  if (filter.Service != "*" && filter.Service != msg.Service) return false;
  if (filter.Interface != "*" && filter.Interface != msg.Type) return false;
  return true;
}

namespace {

// Message type of device and service events, the level "mt:evt" of their topics.
constexpr std::string_view kEventMsgType = "evt";

}  // namespace

// ---- the consumer ----

std::optional<Message> MessageQueue::receiveUntil(std::optional<Clock::time_point> deadline) {
  MutexLock lock(mu_);
  if (items_.empty() && !closed_) {
    ++waiting_receivers_;
    // A consumer waiting for its next message reads: a pause may be asked for it again.
    if (pause_spent_) {
      pause_spent_ = false;
      updatePauseLocked();
    }
    auto ready = [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); };
    // Events keep coming: sleep through the next ones and take them together.
    if (gather_ > Clock::duration::zero() && events_close_) {
      Clock::time_point until = Clock::now() + gather_;
      if (deadline && *deadline < until) until = *deadline;
      gathering_ = true;
      not_empty_.WaitUntil(mu_, until, ready);
      gathering_ = false;
    }
    if (!ready()) {
      if (deadline) {
        not_empty_.WaitUntil(mu_, *deadline, ready);
      } else {
        not_empty_.Wait(mu_, ready);
      }
    }
    --waiting_receivers_;
  }
  return popLocked(Clock::now());
}

void MessageQueue::GatherEvents(Clock::duration delay) {
  MutexLock lock(mu_);
  gather_ = delay;
}

std::optional<Message> MessageQueue::TryReceive() {
  MutexLock lock(mu_);
  return popLocked(Clock::now());
}

std::optional<Message> MessageQueue::popLocked(Clock::time_point now) {
  if (items_.empty()) return std::nullopt;
  Held taken = std::move(items_.front());
  items_.pop_front();
  // Without a part of its own the consumer takes from the overflow; else the first of
  // the overflow moves into the consumer's part. The next one is first in line.
  if (capacity_ == 0) {
    overflow_bytes_ -= taken.bytes;
  } else if (items_.size() >= capacity_) {
    overflow_bytes_ -= items_[capacity_ - 1].bytes;
  }
  if (items_.size() > capacity_) items_[capacity_].line_since = now;
  pause_spent_ = false;
  updatePauseLocked();
  return std::move(taken.message);
}

void MessageQueue::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  not_empty_.NotifyAll();
}

bool MessageQueue::closed() const {
  MutexLock lock(mu_);
  return closed_;
}

std::size_t MessageQueue::size() const {
  MutexLock lock(mu_);
  return items_.size();
}

// ---- the dispatcher ----

bool MessageQueue::overflowFullLocked(std::size_t bytes) const {
  if (items_.size() < capacity_) return false;
  return items_.size() - capacity_ >= kOverflowMessages || overflow_bytes_ + bytes > kOverflowBytes;
}

MessageQueue::Offered MessageQueue::Offer(const Message& message, std::size_t bytes, Clock::time_point now) {
  Offered offered;
  MutexLock lock(mu_);
  if (closed_) {
    offered.outcome = Outcome::kClosed;
    return offered;
  }
  const bool event = message.Addr && message.Addr->MsgType == kEventMsgType;
  // A command or a response must not be lost to a flood of events ahead of it: the
  // oldest events waiting make room for it.
  if (!event && overflowFullLocked(bytes)) {
    for (std::size_t at = capacity_; overflowFullLocked(bytes) && at < items_.size();) {
      if (items_[at].event) {
        eraseLocked(at, now);
        ++offered.evicted;
      } else {
        ++at;
      }
    }
  }
  if (overflowFullLocked(bytes)) {
    if (offered.evicted > 0) updatePauseLocked();
    offered.outcome = Outcome::kFull;
    return offered;
  }
  const bool in_overflow = items_.size() >= capacity_;
  offered.line_started = items_.size() == capacity_;
  items_.push_back(Held{message, bytes, event, now});
  if (in_overflow) overflow_bytes_ += bytes;
  updatePauseLocked();
  if (event && gather_ > Clock::duration::zero()) {
    events_close_ = now - last_event_ < gather_;
    last_event_ = now;
  }
  // A gathering receiver sleeps on through events while its own part has room.
  const bool gathered = gathering_ && event && items_.size() < capacity_;
  const bool wake = waiting_receivers_ > 0 && !gathered;
  // Woken after the lock is let go: a receiver woken under it would at once wait again
  // for the lock, which costs two more system calls and a second wake-up per message.
  lock.Unlock();
  if (wake) not_empty_.NotifyOne();
  return offered;
}

void MessageQueue::eraseLocked(std::size_t at, Clock::time_point now) {
  overflow_bytes_ -= items_[at].bytes;
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(at));
  if (at == capacity_ && items_.size() > capacity_) items_[capacity_].line_since = now;
}

uint64_t MessageQueue::ExpireFirstInLine(Clock::time_point now, Clock::duration timeout,
                                         std::optional<Clock::time_point>& next) {
  MutexLock lock(mu_);
  uint64_t dropped = 0;
  while (items_.size() > capacity_ && now - items_[capacity_].line_since >= timeout) {
    // The next one's wait begins now, with the drop, as it would had the consumer taken one.
    eraseLocked(capacity_, now);
    ++dropped;
  }
  if (dropped > 0) updatePauseLocked();
  if (items_.size() > capacity_) {
    const Clock::time_point end = items_[capacity_].line_since + timeout;
    if (!next || end < *next) next = end;
  }
  return dropped;
}

uint64_t MessageQueue::Attach(std::shared_ptr<ReadGate> gate) {
  MutexLock lock(mu_);
  uint64_t discarded = 0;
  if (!gate) {
    while (items_.size() > capacity_) {
      items_.pop_back();
      ++discarded;
    }
    overflow_bytes_ = 0;
  }
  // Leaving the gate it asked on: its ask goes with it.
  if (wants_pause_ && gate_) {
    wants_pause_ = false;
    gate_->wanting.fetch_sub(1);
    if (gate_->paused.load() && gate_->on_room) gate_->on_room();
  }
  gate_ = std::move(gate);
  // Seen reading only from now on.
  pause_spent_ = waiting_receivers_ == 0;
  updatePauseLocked();
  return discarded;
}

bool MessageQueue::SpendPause() {
  MutexLock lock(mu_);
  if (!wants_pause_) return false;
  pause_spent_ = true;
  updatePauseLocked();
  return true;
}

std::size_t MessageQueue::OverflowMessages() const {
  MutexLock lock(mu_);
  return items_.size() > capacity_ ? items_.size() - capacity_ : 0;
}

std::size_t MessageQueue::OverflowBytes() const {
  MutexLock lock(mu_);
  return overflow_bytes_;
}

void MessageQueue::updatePauseLocked() {
  const std::size_t n = items_.size() > capacity_ ? items_.size() - capacity_ : 0;
  const std::size_t b = overflow_bytes_;
  if (!holding_ && (n >= kPauseMarkMessages || b >= kPauseMarkBytes)) {
    holding_ = true;
  } else if (holding_ && n <= kResumeMarkMessages && b <= kResumeMarkBytes) {
    holding_ = false;
  }
  const bool wants = holding_ && !pause_spent_ && gate_ != nullptr;
  if (wants == wants_pause_) return;
  wants_pause_ = wants;
  if (wants) {
    gate_->wanting.fetch_add(1);
    return;
  }
  gate_->wanting.fetch_sub(1);
  // Room made while the socket is left unread: the network thread reads again at once.
  if (gate_->paused.load() && gate_->on_room) gate_->on_room();
}

}  // namespace vesk
