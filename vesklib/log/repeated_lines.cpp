/*
 * Decides for each log line whether it goes out now or is only counted. Write looks up the kind,
 * then the cause by its text, and lets Take choose between a line to print and a raised count;
 * Flush later turns leftover counts into summary lines. Both work on the shared map under the
 * mutex and call the logger only after releasing it.
 */
#include "vesklib/log/repeated_lines.h"

#include <algorithm>
#include <vector>

namespace vesk::log {

namespace {

// Kinds are fixed texts of the call sites; this bound only keeps a mistaken caller (a
// kind built from varying text) from growing the map without end.
constexpr std::size_t kMostKinds = 256;

std::string WithThousands(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  const std::size_t lead = digits.size() % 3;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (i - lead) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace

RepeatedLines::RepeatedLines(NowFn now, std::chrono::seconds window) : now_(std::move(now)), window_(window) {}

std::string RepeatedLines::Suffix(uint64_t left_out, std::chrono::seconds window) {
  return StrCat(" \xE2\x80\xA6 and ", WithThousands(left_out), " more like this in the last ", window.count(), " s");
}

// A fresh entry was just stamped with the current time, so without the flag its first line would
// look like a repeat and be held back. With a 60 s window, a line at 0 s is written, those at 10 s
// and 20 s are counted, and one at 60 s is written with a count of 2.
std::optional<std::string> RepeatedLines::Take(Cause& cause, bool fresh, Level level, std::string_view message,
                                                Clock::time_point now) {
  if (!fresh && now - cause.last_written < window_) {
    ++cause.left_out;
    cause.level = level;
    cause.last_message = std::string(message);
    return std::nullopt;
  }
  std::string line(message);
  if (cause.left_out > 0) line += Suffix(cause.left_out, window_);
  cause.last_written = now;
  cause.left_out = 0;
  cause.last_message.clear();
  return line;
}

bool RepeatedLines::Write(std::string_view kind, Level level, std::string_view message) {
  std::optional<std::string> line;
  {
    MutexLock lock(mu_);
    const Clock::time_point now = now_();
    auto it = kinds_.find(kind);
    if (it == kinds_.end()) {
      if (kinds_.size() >= kMostKinds) {
        std::erase_if(kinds_, [](const auto& entry) {
          // A kind with an unreported count stays, so the limit is soft: when no kind can go, the
          // new one is still added.
          return std::ranges::all_of(entry.second, [](const auto& c) { return c.second.left_out == 0; });
        });
      }
      it = kinds_.emplace(std::string(kind), Kind{}).first;
    }
    Kind& causes = it->second;
    auto cause = causes.find(message);
    bool fresh = false;
    if (cause == causes.end()) {
      // Causes quiet for a whole window with nothing left out make room for new ones.
      std::erase_if(causes, [&](const auto& c) {
        return !c.first.empty() && c.second.left_out == 0 && now - c.second.last_written >= window_;
      });
      // The overflow slot is left out of the count, so it takes none of the four places.
      const std::size_t named = causes.size() - (causes.contains(std::string_view()) ? 1 : 0);
      if (named < kCausesPerKind) {
        cause = causes.emplace(std::string(message), Cause{now, 0, level, {}}).first;
        fresh = true;
      } else {
        // An overflow slot already there keeps its time and count; only the text that creates it
        // is written at once as fresh.
        auto [overflow, made] = causes.try_emplace(std::string(), Cause{now, 0, level, {}});
        cause = overflow;
        fresh = made;
      }
    }
    line = Take(cause->second, fresh, level, message, now);
  }
  if (!line) return false;
  log::Write(level, *line);
  return true;
}

int RepeatedLines::Flush() {
  std::vector<std::pair<Level, std::string>> lines;
  {
    MutexLock lock(mu_);
    const Clock::time_point now = now_();
    for (auto& [name, causes] : kinds_) {
      for (auto& [text, c] : causes) {
        if (c.left_out == 0 || now - c.last_written < window_) continue;
        lines.emplace_back(c.level, c.last_message + Suffix(c.left_out, window_));
        // Restarts the window, so a repeat just after the summary is counted again.
        c.last_written = now;
        c.left_out = 0;
        c.last_message.clear();
      }
    }
  }
  for (const auto& [level, line] : lines) {
    if (Enabled(level)) log::Write(level, line);
  }
  return static_cast<int>(lines.size());
}

void RepeatedLines::Forget() {
  MutexLock lock(mu_);
  kinds_.clear();
}

RepeatedLines& RepeatedLines::Process() {
  static RepeatedLines lines;
  return lines;
}

}  // namespace vesk::log
