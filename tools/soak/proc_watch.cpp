/*
 * Samples the service process from /proc and keeps its latest figures, peaks and a table of rows
 * for the report. Run() does the sampling on its own thread, with ProcText() reading the text and
 * Field() taking the numbers out, and stores the results under mu_; the accessors return copies
 * taken under the same lock. A figure that can't be read gives no sample rather than a zero, so
 * the previous one stays. Stop() ends the thread, and the destructor calls it too.
 */
#include "tools/soak/proc_watch.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace lumetra::soak {

namespace {

// Returns the number after name where name starts a line; a match inside a line is passed over.
// Blanks before the number are skipped and from_chars stops at the first character that can't
// belong to it, so "VmRSS:   20480 kB" gives 20480. Nothing comes back when the name or the number
// is missing.
std::optional<int64_t> Field(std::string_view status, std::string_view name) {
  size_t at = 0;
  while ((at = status.find(name, at)) != std::string_view::npos) {
    if (at == 0 || status[at - 1] == '\n') break;
    at += name.size();
  }
  if (at == std::string_view::npos) return std::nullopt;
  size_t p = at + name.size();
  while (p < status.size() && (status[p] == ' ' || status[p] == '\t')) ++p;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(status.data() + p, status.data() + status.size(), v);
  if (ec != std::errc() || end == status.data() + p) return std::nullopt;
  return v;
}

}  // namespace

std::optional<ProcSample> ParseProcStatus(std::string_view status) {
  auto rss = Field(status, "VmRSS:");
  auto hwm = Field(status, "VmHWM:");
  auto threads = Field(status, "Threads:");
  if (!rss || !hwm || !threads) return std::nullopt;
  return ProcSample{*rss, *hwm, static_cast<int>(*threads)};
}

namespace {

std::optional<std::string> ProcText(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<ProcSample> ReadProcSample(pid_t pid) {
  std::optional<std::string> status = ProcText(pid, "status");
  if (!status) return std::nullopt;
  return ParseProcStatus(*status);
}

std::optional<int64_t> ParsePrivateKb(std::string_view smaps_rollup) {
  auto clean = Field(smaps_rollup, "Private_Clean:");
  auto dirty = Field(smaps_rollup, "Private_Dirty:");
  if (!clean || !dirty) return std::nullopt;
  return *clean + *dirty;
}

std::optional<MinuteSample> ReadMinuteSample(pid_t pid) {
  std::optional<ProcSample> status = ReadProcSample(pid);
  std::optional<std::string> rollup = ProcText(pid, "smaps_rollup");
  std::optional<int64_t> private_kb = rollup ? ParsePrivateKb(*rollup) : std::nullopt;
  if (!status || !private_kb) return std::nullopt;
  std::error_code ec;
  int files = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++files;
  }
  // An error part-way leaves a count that is too low, so the whole row is dropped.
  if (ec) return std::nullopt;
  return MinuteSample{0, status->rss_kb, *private_kb, status->threads, files};
}

// Takes largest minus smallest, not last minus first: resident sizes of 100, 130 and 120 kB give
// 30. With no row at or after from_s, all figures stay 0, the row count included.
Spread SpreadFrom(const std::vector<MinuteSample>& rows, double from_s) {
  Spread s;
  const MinuteSample* first = nullptr;
  MinuteSample lo, hi;
  for (const MinuteSample& r : rows) {
    if (r.at_s < from_s) continue;
    if (!first) {
      first = &r;
      lo = hi = r;
    }
    lo.rss_kb = std::min(lo.rss_kb, r.rss_kb);
    hi.rss_kb = std::max(hi.rss_kb, r.rss_kb);
    lo.private_kb = std::min(lo.private_kb, r.private_kb);
    hi.private_kb = std::max(hi.private_kb, r.private_kb);
    lo.threads = std::min(lo.threads, r.threads);
    hi.threads = std::max(hi.threads, r.threads);
    lo.open_files = std::min(lo.open_files, r.open_files);
    hi.open_files = std::max(hi.open_files, r.open_files);
    ++s.rows;
  }
  if (!first) return s;
  s.rss_kb = hi.rss_kb - lo.rss_kb;
  s.private_kb = hi.private_kb - lo.private_kb;
  s.threads = hi.threads - lo.threads;
  s.open_files = hi.open_files - lo.open_files;
  return s;
}

ProcWatch::~ProcWatch() { Stop(); }

void ProcWatch::Start() {
  thread_ = std::thread([this] { Run(); });
}

void ProcWatch::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

ProcSample ProcWatch::Latest() const {
  std::lock_guard lock(mu_);
  return latest_;
}

int ProcWatch::max_threads() const {
  std::lock_guard lock(mu_);
  return max_threads_;
}

int64_t ProcWatch::max_rss_kb() const {
  std::lock_guard lock(mu_);
  return max_rss_kb_;
}

std::vector<MinuteSample> ProcWatch::Rows() const {
  std::lock_guard lock(mu_);
  return rows_;
}

void ProcWatch::Run() {
  const auto started = std::chrono::steady_clock::now();
  auto next_row = started;
  while (!stop_.load()) {
    if (!crashed_.load()) {
      auto s = ReadProcSample(pid_);
      if (s) {
        std::lock_guard lock(mu_);
        latest_ = *s;
        if (s->threads > max_threads_) max_threads_ = s->threads;
        if (s->rss_kb > max_rss_kb_) max_rss_kb_ = s->rss_kb;
      }
      if (const auto now = std::chrono::steady_clock::now(); now >= next_row) {
        if (auto row = ReadMinuteSample(pid_)) {
          row->at_s = std::chrono::duration<double>(now - started).count();
          std::lock_guard lock(mu_);
          rows_.push_back(*row);
        }
        // Steps on from the planned time, not from now, so a slow pass does not shift the later
        // rows. A row that could not be read is skipped, not retried.
        next_row += row_every_;
      }
      // Once set, crashed_ ends the sampling, so the last good figures stay readable and alive_ is
      // not asked again.
      if (!alive_()) crashed_ = true;
    }
    // The one-second pause is cut into tenths so that Stop() need not wait for all of it.
    for (int i = 0; i < 10 && !stop_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace lumetra::soak
