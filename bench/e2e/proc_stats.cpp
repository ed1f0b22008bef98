/*
 * Measures other processes and the whole machine by parsing the text files under /proc. The
 * functions keep nothing between calls: each one reads its files afresh. CPU times and switch
 * counts are running totals, so the cost of a phase is the difference between two readings. A
 * process that is gone gives nullopt where the return type allows it, otherwise zero or an empty
 * list.
 */
#include "bench/e2e/proc_stats.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace lumetra::bench {

std::optional<int64_t> CpuMicros(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The command name in parentheses may hold spaces; the fields are counted after it.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips ") " so that the first word read is field 3, the process state.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  int64_t utime = 0, stime = 0;
  // Fields 3..13 come before utime (14) and stime (15).
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  // Multiplies before dividing to keep the fraction of a second: 250 ticks at 100 per second give
  // 2,500,000.
  return (utime + stime) * 1000000 / ticks;
}

int64_t RunNanos(pid_t pid) {
  int64_t total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    int64_t on_cpu = 0;
    // A thread may end between the listing and this read; the extraction then fails and it adds
    // nothing. The total can therefore be lower than in an earlier reading.
    if (in >> on_cpu) total += on_cpu;
  }
  return total;
}

std::optional<MachineCpu> ReadMachineCpu() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  // The first line, "cpu", sums all processors; the lines for single ones start with "cpu0",
  // "cpu1" and so on.
  if (!(in >> cpu) || cpu != "cpu") return std::nullopt;
  MachineCpu m;
  int64_t value = 0;
  // user nice system idle iowait irq softirq steal ...; idle and iowait are not busy.
  for (int i = 0; i < 8 && in >> value; ++i) {
    // The loop stops after steal because the guest times that follow are already part of user and
    // nice.
    m.total += value;
    // Values 10 0 5 80 5 give a total of 100 and 15 busy.
    if (i != 3 && i != 4) m.busy += value;
  }
  return m;
}

int CpuCount() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  // Falls back to 1, so the result can be used as a divisor.
  return n > 0 ? static_cast<int>(n) : 1;
}

std::optional<Memory> ReadMemory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  Memory m;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    int64_t kb = 0;
    words >> key >> kb;
    if (key == "VmRSS:") m.rss_kb = kb;
    if (key == "VmHWM:") m.peak_kb = kb;
  }
  // A process without these lines, such as a zombie, gives zeros, not nullopt.
  return m;
}

namespace {

// "Key:   123 kB" -> key "Key:" and 123; false for other lines.
bool KeyKb(const std::string& line, std::string& key, int64_t& kb) {
  std::istringstream words(line);
  std::string unit;
  // All three words must parse, so "VmFlags: rd ex" and mapping headers are refused. After false,
  // key and kb may hold leftovers.
  return static_cast<bool>(words >> key >> kb >> unit) && unit == "kB" && !key.empty() && key.back() == ':';
}

// The header line of a mapping in smaps: "start-end perms offset dev inode [path]".
bool MappingHeader(const std::string& line, std::string& path) {
  std::istringstream words(line);
  std::string range, perms, offset, dev, inode;
  // The dash in the address range tells a header from other lines with five or more words, such as
  // VmFlags.
  if (!(words >> range >> perms >> offset >> dev >> inode) || range.find('-') == std::string::npos) return false;
  std::getline(words >> std::ws, path);
  if (path.empty()) path = "[anonymous]";
  return true;
}

}  // namespace

std::optional<MemoryRollup> ReadMemoryRollup(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!in) return std::nullopt;
  MemoryRollup m;
  std::string line, key;
  int64_t kb = 0;
  while (std::getline(in, line)) {
    if (!KeyKb(line, key, kb)) continue;
    if (key == "Rss:") m.rss_kb = kb;
    if (key == "Pss:") m.pss_kb = kb;
    if (key == "Anonymous:") m.anonymous_kb = kb;
    // Two lines feed this sum: 100 kB clean and 300 kB dirty give 400.
    if (key == "Private_Clean:" || key == "Private_Dirty:") m.private_kb += kb;
  }
  return m;
}

std::vector<MappedPath> ReadRssByPath(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, MappedPath> by_path;
  // The entry that the key lines after a header belong to. Inserting into a std::map doesn't move
  // its elements, so the pointer stays valid.
  MappedPath* current = nullptr;
  std::string line, key, path;
  int64_t kb = 0;
  while (std::getline(in, line)) {
    if (KeyKb(line, key, kb)) {
      if (current == nullptr) continue;
      if (key == "Rss:") current->rss_kb += kb;
      if (key == "Pss:") current->pss_kb += kb;
      if (key == "Private_Clean:" || key == "Private_Dirty:") current->private_kb += kb;
    } else if (MappingHeader(line, path)) {
      // A file is usually mapped in several pieces; they share one entry, which is why the sizes
      // are added up.
      current = &by_path[path];
      current->path = path;
    }
  }
  std::vector<MappedPath> out;
  for (auto& [p, m] : by_path) out.push_back(std::move(m));
  std::sort(out.begin(), out.end(), [](const MappedPath& a, const MappedPath& b) { return a.rss_kb > b.rss_kb; });
  return out;
}

std::vector<ThreadSwitches> ReadThreadSwitches(pid_t pid) {
  std::vector<ThreadSwitches> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ThreadSwitches t;
    try {
      t.tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    } catch (const std::exception&) {
      // A name that is not a number is no thread and is left out.
      continue;
    }
    std::ifstream comm(entry.path() / "comm");
    std::getline(comm, t.name);
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      std::istringstream words(line);
      std::string key;
      int64_t n = 0;
      words >> key >> n;
      // With 40 voluntary and 2 involuntary switches, switches becomes 42 and voluntary 40.
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") t.switches += n;
      if (key == "voluntary_ctxt_switches:") t.voluntary = n;
    }
    // A thread that ended after the listing may still be added, with an empty name and zero
    // counts.
    out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end(), [](const ThreadSwitches& a, const ThreadSwitches& b) { return a.tid < b.tid; });
  return out;
}

// When a thread ends, its count leaves the sum, so a later reading can be lower than an earlier
// one.
int64_t VoluntarySwitches(pid_t pid) {
  int64_t total = 0;
  for (const auto& t : ReadThreadSwitches(pid)) total += t.voluntary;
  return total;
}

}  // namespace lumetra::bench
