// ProgressBeats: the process's record of which long-lived tasks still make progress, read
// by the systemd watchdog feeder, which feeds the watchdog only while every registered task
// has shown progress within its bound.
//
// A task registers once (Register, with a name for the log and the bound it must keep) and
// keeps the returned Beat for as long as it runs; the registration ends with the Beat. The
// task calls Tick() whenever it has done a piece of work or woken from a wait: a task that
// waits for work waits in slices shorter than its bound and ticks after each one, so a
// task legitimately waiting counts as progress and a stuck one does not. Before a single
// wait that may be longer than the bound (a retry pause, a partner's Retry-After) the task
// says so with TickAndAllow(pause), which moves its next deadline by the pause.
//
//   auto beat = vesk::ProgressBeats::Process().Register("router task", 30s);
//   while (running) { auto m = ch.ReceiveFor(5s); beat->Tick(); ... }
//
// Thread-safe: `mu_` guards the list of registrations (a leaf lock); a Beat's deadline is
// one atomic word written by its task and read by the feeder.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "vesklib/utils/mutex.h"

namespace vesk {

class ProgressBeats {
 public:
  using Clock = std::chrono::steady_clock;

  class Beat {
   public:
    Beat(ProgressBeats& owner, std::string name, std::chrono::milliseconds bound);
    ~Beat();
    Beat(const Beat&) = delete;
    Beat& operator=(const Beat&) = delete;

    // Progress now: the next tick is due within the bound.
    void Tick() { TickAndAllow(std::chrono::milliseconds(0)); }
    // Progress now, and the next tick may come `pause` later than the bound allows.
    void TickAndAllow(std::chrono::milliseconds pause);

    const std::string& name() const { return name_; }
    Clock::time_point deadline() const { return Clock::time_point(Clock::duration(deadline_.load(std::memory_order_relaxed))); }

   private:
    ProgressBeats& owner_;
    const std::string name_;
    const std::chrono::milliseconds bound_;
    std::atomic<Clock::rep> deadline_;
  };

  // The process's one registry.
  static ProgressBeats& Process();

  // Registers a task that must tick at least every `bound`; it counts as having ticked now.
  std::unique_ptr<Beat> Register(std::string name, std::chrono::milliseconds bound);

  struct Late {
    std::string name;
    std::chrono::milliseconds overdue;
  };
  // The registered tasks whose deadline is before `now`; empty when all keep their bound.
  std::vector<Late> Overdue(Clock::time_point now = Clock::now()) const;

 private:
  void Remove(const Beat* beat);

  mutable Mutex mu_;
  std::vector<const Beat*> beats_ GUARDED_BY(mu_);
};

}  // namespace vesk
