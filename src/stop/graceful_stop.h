// GracefulStop: waits for the signal that asks the service to stop, then runs the stop's
// steps under one bound and says how the stop ended.
//
// The waiting thread (the service's main thread) only waits: the steps run on a thread of
// their own, so the wait can still see a second signal or the end of the bound while a
// step is held up (a partner that does not answer, a broker that does not take the
// DISCONNECT). The outcome is logged in one line, and the caller ends the process with the
// exit status returned: 0 after a completed stop, kStopCutShortExit when a second signal
// or the bound ended it first. The start-up task and the main loop are not waited for:
// the process ends under them.
//
// Owned by the waiting thread; `done_` is written by the steps' thread and read by the
// waiting one after the completion event. The bound is measured on the TimeSource given at
// construction (the steady clock by default).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "src/stop/stop_sequence.h"
#include "src/stop/stop_signals.h"
#include "vesklib/utils/file_utils.h"
#include "vesklib/utils/time_source.h"

namespace lumetra::stop {

// The default bound of a stop, well inside the unit's stop time-out (TimeoutStopSec=15s).
inline constexpr std::chrono::milliseconds kDefaultStopBound = std::chrono::seconds(10);
// Exit status of a stop that was cut short (a second signal, or the bound reached).
inline constexpr int kStopCutShortExit = 3;

enum class StopEnd { kCompleted, kSecondSignal, kBoundReached };

struct StopOutcome {
  StopEnd end = StopEnd::kCompleted;
  int exit_status = 0;
  // What the steps saved; set when the stop completed.
  std::optional<StopReport> summary;
  // The step in progress when the stop was cut short.
  std::string held_up_in;
};

class GracefulStop {
 public:
  explicit GracefulStop(SignalWaiter& signals, std::chrono::milliseconds bound = kDefaultStopBound,
                        vesk::TimeSource& time = vesk::RealTime());
  // Waits for the steps' thread, which a cut-short stop left running: the service never
  // gets here (it ends the process first); tests release the held-up step beforehand.
  ~GracefulStop();
  GracefulStop(const GracefulStop&) = delete;
  GracefulStop& operator=(const GracefulStop&) = delete;

  // What a SIGHUP does (reopen the log); called on the waiting thread, before and during
  // the stop. Without one a SIGHUP is ignored: it never stops the service.
  void SetReloadHandler(std::function<void()> reload) { reload_ = std::move(reload); }

  // Blocks until a stop signal arrives; its number. SIGHUPs on the way run the reload.
  // `tick`, when given, runs at once and then every `every` while it waits: the service's
  // health checks, which so need no thread of their own.
  int WaitForSignal(std::chrono::milliseconds every = {}, const std::function<void()>& tick = {});

  // Runs `steps` on their own thread with a deadline `bound` from now and waits until they
  // are done, a further stop signal arrives or the deadline passes. Logs the outcome.
  StopOutcome Stop(int signo, StopSequence& steps);

 private:
  // Takes one pending signal, running the reload for a SIGHUP; a stop signal's number.
  std::optional<int> TakeStopSignal();

  SignalWaiter& signals_;
  std::function<void()> reload_;
  const std::chrono::milliseconds bound_;
  vesk::TimeSource& time_;
  vesk::UniqueFd done_event_;
  StopReport done_;
  std::thread steps_thread_;
};

}  // namespace lumetra::stop
