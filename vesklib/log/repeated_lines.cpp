#include "vesklib/log/repeated_lines.h"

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

bool RepeatedLines::Write(std::string_view kind, Level level, std::string_view message) {
  std::string line;
  {
    MutexLock lock(mu_);
    const Clock::time_point now = now_();
    auto it = kinds_.find(kind);
    if (it == kinds_.end()) {
      if (kinds_.size() >= kMostKinds) {
        std::erase_if(kinds_, [](const auto& entry) { return entry.second.left_out == 0; });
      }
      kinds_.emplace(std::string(kind), Kind{now, 0, level, {}});
      line = std::string(message);
    } else if (now - it->second.last_written < window_) {
      Kind& k = it->second;
      ++k.left_out;
      k.level = level;
      k.last_message = std::string(message);
      return false;
    } else {
      Kind& k = it->second;
      line = std::string(message);
      if (k.left_out > 0) line += Suffix(k.left_out, window_);
      k.last_written = now;
      k.left_out = 0;
      k.last_message.clear();
    }
  }
  log::Write(level, line);
  return true;
}

int RepeatedLines::Flush() {
  std::vector<std::pair<Level, std::string>> lines;
  {
    MutexLock lock(mu_);
    const Clock::time_point now = now_();
    for (auto& [name, k] : kinds_) {
      if (k.left_out == 0 || now - k.last_written < window_) continue;
      lines.emplace_back(k.level, k.last_message + Suffix(k.left_out, window_));
      k.last_written = now;
      k.left_out = 0;
      k.last_message.clear();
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
