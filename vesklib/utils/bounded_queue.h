// BoundedQueue<T>: a queue between tasks with a fixed capacity.
//
// A capacity of 0 means hand-over: a sender waits until a receiver takes the item.
// Sends can wait for ever, for a time-out, or not at all; receives likewise. Close()
// wakes every waiter: receivers drain what is left and then get nothing, senders fail.
// A side is woken only when a thread of it waits (counted under the lock), so a queue
// that neither runs full nor empty hands items over without a wake-up.
// All members are safe to call from any number of threads at once; mu_ guards everything.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "vesklib/utils/mutex.h"

namespace vesk {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Waits until there is room (or, with capacity 0, a receiver). False when closed.
  bool Send(T item) {
    MutexLock lock(mu_);
    if (!closed_ && !HasRoomLocked()) {
      ++waiting_senders_;
      not_full_.Wait(mu_, [&]() REQUIRES(mu_) { return closed_ || HasRoomLocked(); });
      --waiting_senders_;
    }
    return PushLocked(std::move(item));
  }

  // As Send, but gives up after `timeout`; false when it timed out or the queue is closed.
  template <class Rep, class Period>
  bool SendFor(T item, std::chrono::duration<Rep, Period> timeout) {
    MutexLock lock(mu_);
    if (!closed_ && !HasRoomLocked()) {
      ++waiting_senders_;
      const bool room = not_full_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return closed_ || HasRoomLocked(); });
      --waiting_senders_;
      if (!room) return false;
    }
    return PushLocked(std::move(item));
  }

  // As SendFor, but also gives up as soon as `cancelled()` is true; it is looked at when
  // the wait starts and whenever WakeSenders (or room) wakes the sender.
  template <class Rep, class Period, class Cancelled>
  bool SendForUnless(T item, std::chrono::duration<Rep, Period> timeout, Cancelled cancelled) {
    MutexLock lock(mu_);
    if (!closed_ && !HasRoomLocked()) {
      ++waiting_senders_;
      const bool room =
          not_full_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return closed_ || cancelled() || HasRoomLocked(); });
      --waiting_senders_;
      if (!room || (!closed_ && !HasRoomLocked())) return false;
    }
    return PushLocked(std::move(item));
  }

  // Wakes every waiting sender so that it looks at its cancel condition again.
  void WakeSenders() {
    MutexLock lock(mu_);
    not_full_.NotifyAll();
  }

  // Never waits: false when full (or no receiver is waiting, for capacity 0) or closed.
  bool TrySend(T item) {
    MutexLock lock(mu_);
    if (!HasRoomLocked()) return false;
    return PushLocked(std::move(item));
  }

  // Waits for an item; nothing once the queue is closed and drained.
  std::optional<T> Receive() {
    MutexLock lock(mu_);
    if (closed_ || !items_.empty()) return PopLocked();
    ++waiting_receivers_;
    WakeSenderForHandOverLocked();
    not_empty_.Wait(mu_, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
    --waiting_receivers_;
    return PopLocked();
  }

  // As Receive, but gives up after `timeout`.
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    MutexLock lock(mu_);
    if (closed_ || !items_.empty()) return PopLocked();
    ++waiting_receivers_;
    WakeSenderForHandOverLocked();
    not_empty_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
    --waiting_receivers_;
    return PopLocked();
  }

  // Waits until an item is there, without taking it; false once the queue is closed and
  // drained. Counts as a waiting receiver (a hand-over queue's sender may then push).
  bool WaitForItem() {
    MutexLock lock(mu_);
    if (closed_ || !items_.empty()) return !items_.empty();
    ++waiting_receivers_;
    WakeSenderForHandOverLocked();
    not_empty_.Wait(mu_, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
    --waiting_receivers_;
    return !items_.empty();
  }

  // Never waits.
  std::optional<T> TryReceive() {
    MutexLock lock(mu_);
    return PopLocked();
  }

  void Close() {
    MutexLock lock(mu_);
    closed_ = true;
    not_full_.NotifyAll();
    not_empty_.NotifyAll();
  }

  bool closed() const {
    MutexLock lock(mu_);
    return closed_;
  }

  std::size_t size() const {
    MutexLock lock(mu_);
    return items_.size();
  }

  // Items taken by receivers since construction: tells a queue that is read from one
  // that is not.
  std::size_t received() const {
    MutexLock lock(mu_);
    return received_;
  }

  // Whether the queue is being read: an item was taken since received() was `mark`, or a
  // receiver waits (it is about to take one).
  bool ReadSince(std::size_t mark) const {
    MutexLock lock(mu_);
    return received_ != mark || waiting_receivers_ > 0;
  }

 private:
  bool HasRoomLocked() const REQUIRES(mu_) {
    if (capacity_ == 0) return waiting_receivers_ > items_.size();
    return items_.size() < capacity_;
  }

  bool PushLocked(T item) REQUIRES(mu_) {
    if (closed_) return false;
    items_.push_back(std::move(item));
    if (waiting_receivers_ > 0) not_empty_.NotifyOne();
    return true;
  }

  std::optional<T> PopLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    ++received_;
    if (waiting_senders_ > 0) not_full_.NotifyOne();
    return item;
  }

  // With capacity 0 a waiting receiver is the room a sender waits for.
  void WakeSenderForHandOverLocked() REQUIRES(mu_) {
    if (capacity_ == 0 && waiting_senders_ > 0) not_full_.NotifyOne();
  }

  const std::size_t capacity_;
  mutable Mutex mu_;
  CondVar not_full_;
  CondVar not_empty_;
  std::deque<T> items_ GUARDED_BY(mu_);
  std::size_t waiting_receivers_ GUARDED_BY(mu_) = 0;
  std::size_t waiting_senders_ GUARDED_BY(mu_) = 0;
  std::size_t received_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace vesk
