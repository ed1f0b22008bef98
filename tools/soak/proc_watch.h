// ProcWatch: keeps an eye on the service process for the whole soak. Once a second it
// checks that the process is still alive (a process that is gone has crashed: the soak
// never stops it before the end) and reads its resident memory (VmRSS, VmHWM) and thread
// count from /proc/<pid>/status.
//
// Threads: one sampling thread; the figures are read under `mu_` from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace lumetra::soak {

struct ProcSample {
  int64_t rss_kb = 0;
  int64_t peak_kb = 0;  // VmHWM: the highest resident size so far
  int threads = 0;
};

// Reads the figures from the text of /proc/<pid>/status; nothing when a field is missing.
std::optional<ProcSample> ParseProcStatus(std::string_view status);
std::optional<ProcSample> ReadProcSample(pid_t pid);

class ProcWatch {
 public:
  // `alive` is asked once a second from the sampling thread (it may reap the process).
  ProcWatch(pid_t pid, std::function<bool()> alive) : pid_(pid), alive_(std::move(alive)) {}
  ~ProcWatch();
  void Start();
  void Stop();

  bool crashed() const { return crashed_.load(); }
  ProcSample Latest() const;
  int max_threads() const;
  int64_t max_rss_kb() const;

 private:
  void Run();
  const pid_t pid_;
  const std::function<bool()> alive_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> crashed_{false};
  // Guards the latest sample and the peaks; a leaf lock.
  mutable std::mutex mu_;
  ProcSample latest_;  // guarded by mu_
  int max_threads_ = 0;
  int64_t max_rss_kb_ = 0;
  std::thread thread_;
};

}  // namespace lumetra::soak
