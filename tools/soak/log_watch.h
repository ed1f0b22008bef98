// LogWatch: counts the lines of the service's log that tell of a fault, reading only
// what was appended since the last look: "HTTP publish error" (an upload that failed and
// was dropped) and the transport's "Connection lost with MQTT broker" (the broker closed
// the service's connection).
//
// Not synchronised: one thread (the run's main thread) uses it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumetra::soak {

struct LogCounts {
  int http_errors = 0;
  int connection_losses = 0;
  int error_lines = 0;  // every line at error level ("ERRO")
};

// Counts the fault lines in a block of complete log lines.
LogCounts CountLogLines(std::string_view text);

class LogWatch {
 public:
  explicit LogWatch(std::string path) : path_(std::move(path)) {}
  // Reads what was appended since the last call and returns the running totals.
  LogCounts Totals();

 private:
  std::string path_;
  uint64_t offset_ = 0;
  std::string partial_;  // an unfinished last line
  LogCounts totals_;
};

}  // namespace lumetra::soak
