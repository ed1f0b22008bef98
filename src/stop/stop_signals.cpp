/*
 * Builds the signal sets, blocks them and reads the signals back as data from a signalfd. Block a
 * set before opening a waiter on it: an unblocked signal takes its default action.
 */
#include "src/stop/stop_signals.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vesklib/utils/strcat.h"

namespace lumetra::stop {

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

sigset_t ServiceSignalSet() {
  sigset_t set = StopSignalSet();
  sigaddset(&set, SIGHUP);
  return set;
}

vesk::Status BlockSignals(const sigset_t& signals) {
  // pthread_sigmask returns the error number and leaves errno alone, hence strerror(rc).
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr); rc != 0) {
    return vesk::Error(vesk::StrCat("can't block the stop signals: ", std::strerror(rc)));
  }
  return {};
}

std::string SignalName(int signo) {
  switch (signo) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return vesk::StrCat("signal ", signo);
  }
}

vesk::Result<SignalWaiter> SignalWaiter::Open(const sigset_t& signals) {
  // Without SFD_NONBLOCK, Take would hang once nothing is pending, and so would a loop that drains
  // it.
  int fd = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return vesk::Fail(vesk::StrCat("signalfd: ", std::strerror(errno)));
  return SignalWaiter(vesk::UniqueFd(fd));
}

// Standard signals don't queue: two SIGTERMs sent before a read arrive as one.
std::optional<int> SignalWaiter::Take() {
  signalfd_siginfo info;
  for (;;) {
    ssize_t n = ::read(fd_.get(), &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

}  // namespace lumetra::stop
