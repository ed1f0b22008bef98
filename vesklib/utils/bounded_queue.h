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
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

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
    std::unique_lock lock(mu_);
    if (!closed_ && !HasRoomLocked()) {
      ++waiting_senders_;
      not_full_.wait(lock, [&] { return closed_ || HasRoomLocked(); });
      --waiting_senders_;
    }
    return PushLocked(std::move(item));
  }

  // As Send, but gives up after `timeout`; false when it timed out or the queue is closed.
  template <class Rep, class Period>
  bool SendFor(T item, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    if (!closed_ && !HasRoomLocked()) {
      ++waiting_senders_;
      const bool room = not_full_.wait_for(lock, timeout, [&] { return closed_ || HasRoomLocked(); });
      --waiting_senders_;
      if (!room) return false;
    }
    return PushLocked(std::move(item));
  }

  // As SendFor, but also gives up as soon as `cancelled()` is true; it is looked at when
  // the wait starts and whenever WakeSenders (or room) wakes the sender.
  template <class Rep, class Period, class Cancelled>
  bool SendForUnless(T item, std::chrono::duration<Rep, Period> timeout, Cancelled cancelled) {
    std::unique_lock lock(mu_);
    if (!closed_ && !HasRoomLocked()) {
      ++waiting_senders_;
      const bool room =
          not_full_.wait_for(lock, timeout, [&] { return closed_ || cancelled() || HasRoomLocked(); });
      --waiting_senders_;
      if (!room || (!closed_ && !HasRoomLocked())) return false;
    }
    return PushLocked(std::move(item));
  }

  // Wakes every waiting sender so that it looks at its cancel condition again.
  void WakeSenders() {
    std::lock_guard lock(mu_);
    not_full_.notify_all();
  }

  // Never waits: false when full (or no receiver is waiting, for capacity 0) or closed.
  bool TrySend(T item) {
    std::unique_lock lock(mu_);
    if (!HasRoomLocked()) return false;
    return PushLocked(std::move(item));
  }

  // Waits for an item; nothing once the queue is closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    if (closed_ || !items_.empty()) return PopLocked();
    ++waiting_receivers_;
    WakeSenderForHandOverLocked();
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    --waiting_receivers_;
    return PopLocked();
  }

  // As Receive, but gives up after `timeout`.
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    if (closed_ || !items_.empty()) return PopLocked();
    ++waiting_receivers_;
    WakeSenderForHandOverLocked();
    not_empty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    --waiting_receivers_;
    return PopLocked();
  }

  // Waits until an item is there, without taking it; false once the queue is closed and
  // drained. Counts as a waiting receiver (a hand-over queue's sender may then push).
  bool WaitForItem() {
    std::unique_lock lock(mu_);
    if (closed_ || !items_.empty()) return !items_.empty();
    ++waiting_receivers_;
    WakeSenderForHandOverLocked();
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    --waiting_receivers_;
    return !items_.empty();
  }

  // Never waits.
  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    return PopLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // Items taken by receivers since construction: tells a queue that is read from one
  // that is not.
  std::size_t received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

  // Whether the queue is being read: an item was taken since received() was `mark`, or a
  // receiver waits (it is about to take one).
  bool ReadSince(std::size_t mark) const {
    std::lock_guard lock(mu_);
    return received_ != mark || waiting_receivers_ > 0;
  }

 private:
  bool HasRoomLocked() const {
    if (capacity_ == 0) return waiting_receivers_ > items_.size();
    return items_.size() < capacity_;
  }

  bool PushLocked(T item) {
    if (closed_) return false;
    items_.push_back(std::move(item));
    if (waiting_receivers_ > 0) not_empty_.notify_one();
    return true;
  }

  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    ++received_;
    if (waiting_senders_ > 0) not_full_.notify_one();
    return item;
  }

  // With capacity 0 a waiting receiver is the room a sender waits for.
  void WakeSenderForHandOverLocked() {
    if (capacity_ == 0 && waiting_senders_ > 0) not_full_.notify_one();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  std::size_t waiting_receivers_ = 0;
  std::size_t waiting_senders_ = 0;
  std::size_t received_ = 0;
  bool closed_ = false;
};

}  // namespace vesk
