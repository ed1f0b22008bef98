// ProcWatch: keeps an eye on the service process for the whole soak. Once a second it
// checks that the process is still alive (a process that is gone has crashed: the soak
// never stops it before the end) and reads its resident memory (VmRSS, VmHWM) and thread
// count from /proc/<pid>/status. Once a minute it also keeps a row of the figures that
// tell growth from warm-up over a long run: resident and private memory, threads and
// open files.
//
// Threads: one sampling thread; the figures are read under `mu_` from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace lumetra::soak {

struct ProcSample {
  int64_t rss_kb = 0;
  int64_t peak_kb = 0;  // VmHWM: the highest resident size so far
  int threads = 0;
};

// Reads the figures from the text of /proc/<pid>/status; nothing when a field is missing.
std::optional<ProcSample> ParseProcStatus(std::string_view status);
std::optional<ProcSample> ReadProcSample(pid_t pid);

// Memory only this process uses (Private_Clean + Private_Dirty of /proc/<pid>/smaps_rollup):
// unlike RSS it leaves out the shared libraries' pages, which other processes' use moves.
std::optional<int64_t> ParsePrivateKb(std::string_view smaps_rollup);

// One row of the long-run table.
struct MinuteSample {
  double at_s = 0;  // since the watch started
  int64_t rss_kb = 0;
  int64_t private_kb = 0;
  int threads = 0;
  int open_files = 0;  // entries of /proc/<pid>/fd
};
std::optional<MinuteSample> ReadMinuteSample(pid_t pid);

// How far a figure moved over the rows from `from_s` on: largest minus smallest.
struct Spread {
  int64_t rss_kb = 0, private_kb = 0;
  int threads = 0, open_files = 0;
  int rows = 0;
};
Spread SpreadFrom(const std::vector<MinuteSample>& rows, double from_s);

class ProcWatch {
 public:
  // `alive` is asked once a second from the sampling thread (it may reap the process).
  ProcWatch(pid_t pid, std::function<bool()> alive, std::chrono::seconds row_every = std::chrono::seconds(60))
      : pid_(pid), alive_(std::move(alive)), row_every_(row_every) {}
  ~ProcWatch();
  void Start();
  void Stop();

  bool crashed() const { return crashed_.load(); }
  ProcSample Latest() const;
  int max_threads() const;
  int64_t max_rss_kb() const;
  std::vector<MinuteSample> Rows() const;

 private:
  void Run();
  const pid_t pid_;
  const std::function<bool()> alive_;
  const std::chrono::seconds row_every_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> crashed_{false};
  // Guards the latest sample and the peaks; a leaf lock.
  mutable std::mutex mu_;
  ProcSample latest_;  // guarded by mu_
  int max_threads_ = 0;
  int64_t max_rss_kb_ = 0;
  std::vector<MinuteSample> rows_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace lumetra::soak
