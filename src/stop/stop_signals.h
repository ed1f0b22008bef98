// The signals that ask the service to stop (SIGTERM from systemd or kill, SIGINT from a
// terminal) or to reopen its log (SIGHUP), received in one place instead of by a handler.
//
// BlockSignals must run in the main thread before any other thread exists: threads
// inherit the mask, so no thread ever takes the signal and its default action (ending the
// process at once) never happens. SignalWaiter then reads the blocked signals from a
// signalfd, which the stop's wait polls beside its other events; nothing runs inside an
// asynchronous signal handler.
//
// A SignalWaiter is owned by the thread that waits for the stop; it holds only its
// descriptor and needs no lock.
#pragma once

#include <signal.h>

#include <optional>
#include <string>

#include "vesklib/utils/error.h"
#include "vesklib/utils/file_utils.h"

namespace lumetra::stop {

// SIGTERM and SIGINT.
sigset_t StopSignalSet();
// The stop signals and SIGHUP, which asks the service to reopen its log file (as
// logrotate and `systemctl reload` do) and never stops it.
sigset_t ServiceSignalSet();

// Blocks `signals` in the calling thread and in every thread it creates afterwards.
vesk::Status BlockSignals(const sigset_t& signals);

// "SIGTERM", "SIGINT", "SIGHUP", or "signal N".
std::string SignalName(int signo);

class SignalWaiter {
 public:
  // A descriptor that becomes readable when one of `signals` (blocked already) is pending.
  static vesk::Result<SignalWaiter> Open(const sigset_t& signals);

  // For poll(2).
  int fd() const { return fd_.get(); }
  // Takes one pending signal: its number, or nothing when none is pending.
  std::optional<int> Take();

 private:
  explicit SignalWaiter(vesk::UniqueFd fd) : fd_(std::move(fd)) {}
  vesk::UniqueFd fd_;
};

}  // namespace lumetra::stop
