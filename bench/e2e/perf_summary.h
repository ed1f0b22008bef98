// PerfRecording: a CPU profile of a running process taken with `perf record` (software
// cpu-clock, 999 samples per second, call graphs) while the benchmark loads it, and its
// summary: the symbols that took the most samples and the share of each shared object.
//
// perf may be missing or not allowed to watch other processes (perf_event_paranoid);
// PerfUnavailable says why, and the benchmark prints that instead of a profile.
//
// Not thread-safe: one thread owns a recording.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/process/child_process.h"
#include "vesklib/utils/error.h"

namespace lumetra::bench {

struct PerfLine {
  double percent = 0;
  std::string what;  // "<shared object>  [k|.] <symbol>" or "<shared object>"
};

struct PerfSummary {
  std::string samples;  // as perf rounds it ("9K")
  std::vector<PerfLine> top_symbols;  // the first entries by samples, no children
  std::vector<PerfLine> by_object;    // every shared object, the largest first
};

// Why perf can't profile here (not on PATH, recording refused), with its own words;
// nothing when a short trial recording worked. `work_dir` takes the trial's files.
std::optional<std::string> PerfUnavailable(const std::string& work_dir);

class PerfRecording {
 public:
  // Starts `perf record -p <pid>` for `duration`, writing <work_dir>/perf.data.
  static vesk::Result<std::unique_ptr<PerfRecording>> Start(pid_t pid, std::chrono::seconds duration,
                                                            const std::string& work_dir);
  // Waits for the recording to end and summarises it (`top` symbols).
  vesk::Result<PerfSummary> Finish(std::size_t top);

 private:
  PerfRecording(std::unique_ptr<process::ChildProcess> perf, std::string work_dir)
      : perf_(std::move(perf)), work_dir_(std::move(work_dir)) {}
  std::unique_ptr<process::ChildProcess> perf_;
  std::string work_dir_;
};

}  // namespace lumetra::bench
