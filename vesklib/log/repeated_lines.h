// RepeatedLines: keeps a line that may repeat once per received message (a corrupted
// message dropped, a queue not read, a spool write or an upload that failed) from flooding
// the log. Lines of a kind are grouped by their cause, the text of the line: the first
// line of each cause is written at once, so a new cause (another HTTP status, another
// error) never hides behind an old one; after it, at most one line of that cause per
// window (a minute), carrying how many were left out since the last one written:
// "… and 9,999 more like this in the last 60 s". A kind holds a few causes at a time; a
// kind whose texts keep changing (a size, an id in the text) shares one further slot, so
// it still costs at most a few lines a minute. Lines left out when the flood ends are
// summed up by Flush, which the service calls now and then, so no count is lost. The exact
// numbers belong to the counters of the parts that drop or fail; this only spares the log.
//
//   log::ErrorLimited("corrupted message", "<MqttAd> Message dropped: ", why);
//
// A kind is a short fixed text chosen at the call site (never built from received
// bytes), so the set of kinds stays small. Thread-safe: `mu_` guards the kinds and is taken
// before the logger's own lock, never inside it. The clock is injected for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vesklib/log/logger.h"
#include "vesklib/utils/mutex.h"

namespace vesk::log {

class RepeatedLines {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  static constexpr std::chrono::seconds kWindow{60};
  // Causes of one kind followed apart; further ones share the kind's overflow slot.
  static constexpr std::size_t kCausesPerKind = 4;

  explicit RepeatedLines(NowFn now = [] { return Clock::now(); }, std::chrono::seconds window = kWindow);

  // Writes `message` at `level` under `kind` when its turn has come (the suffix added when
  // lines were left out); otherwise counts it. True when a line was written.
  bool Write(std::string_view kind, Level level, std::string_view message);

  // Forgets every kind and what was left out, as at the start of the process (for tests
  // that look for the first line of a kind).
  void Forget();

  // Writes, for each kind whose window has passed with lines left out, the last of them
  // with the count; returns how many summary lines were written.
  int Flush();

  // The text appended to a line after `left_out` lines were left out:
  // " … and 9,999 more like this in the last 60 s".
  static std::string Suffix(uint64_t left_out, std::chrono::seconds window);

  // The process's one instance (real clock), used by the helpers below.
  static RepeatedLines& Process();

 private:
  struct Cause {
    Clock::time_point last_written;
    uint64_t left_out = 0;
    Level level = Level::kError;
    std::string last_message;  // of the last line left out
  };
  // Causes by their text; the empty key is the overflow slot.
  using Kind = std::map<std::string, Cause, std::less<>>;

  // The line to write for `message` under `cause` now, or nothing (it was counted).
  std::optional<std::string> Take(Cause& cause, bool fresh, Level level, std::string_view message, Clock::time_point now)
      REQUIRES(mu_);

  const NowFn now_;
  const std::chrono::seconds window_;
  Mutex mu_;
  std::map<std::string, Kind, std::less<>> kinds_ GUARDED_BY(mu_);
};

template <class... P>
void ErrorLimited(std::string_view kind, const P&... p) {
  if (Enabled(Level::kError)) RepeatedLines::Process().Write(kind, Level::kError, StrCat(p...));
}
template <class... P>
void WarnLimited(std::string_view kind, const P&... p) {
  if (Enabled(Level::kWarning)) RepeatedLines::Process().Write(kind, Level::kWarning, StrCat(p...));
}

}  // namespace vesk::log
