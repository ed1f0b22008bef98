// CaptureSink and ScopedCapture: what the process-wide logger wrote, kept in memory for
// tests that check a log line (or its absence, for secrets).
//
//   vesk::log::ScopedCapture capture(vesk::log::Level::kDebug);
//   ... code that logs ...
//   EXPECT_TRUE(capture.sink().Contains("Config file doesn't exist"));
//
// They keep the logger's namespace, so a test names them as it names the logger. The
// sink's lines are guarded by its own mutex (the logger calls Write with its lock held,
// from any thread). One ScopedCapture at a time: it owns the logger's sink and level
// for its life.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vesklib/log/logger.h"
#include "vesklib/log/repeated_lines.h"

namespace vesk::log {

// A sink that keeps every line in memory.
class CaptureSink : public Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Number of lines containing `text`.
  int Count(std::string_view text) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  bool Contains(std::string_view text) const { return Count(text) > 0; }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Installs a CaptureSink (at the given level) for the life of the object and restores
// standard error and the previous level afterwards.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level level = Level::kTrace)
      : sink_(std::make_shared<CaptureSink>()), previous_level_(GetLevel()) {
    SetSink(sink_);
    SetLevel(level);
    // Lines that repeat are written once a minute per kind: a capture starts as the
    // process does, so the first line of each kind is seen whatever ran before.
    RepeatedLines::Process().Forget();
  }
  ~ScopedCapture() {
    SetSink(nullptr);
    SetLevel(previous_level_);
  }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  const CaptureSink& sink() const { return *sink_; }
  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  Level previous_level_;
};

}  // namespace vesk::log
