/*
 * Profiles a running process by driving the external perf tool and turns the text of its reports
 * into a PerfSummary. PerfUnavailable makes a short trial recording, so a caller can learn
 * beforehand whether a real one is likely to work. PerfRecording::Start launches perf as a child
 * that writes into the work directory. Finish waits for that child, then has two reports made from
 * the same data file, by symbol and by shared object, and puts both through one line parser. The
 * work directory links the two calls, so it must stay in place until Finish returns.
 */
#include "bench/e2e/perf_summary.h"

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "vesklib/utils/strcat.h"

namespace lumetra::bench {

namespace {

// Text, not a number, because it goes straight into perf's arguments; the trial and the real
// recording share it.
constexpr const char* kSampleRate = "999";

std::optional<std::string> FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    // An empty element, as in "/bin::/usr/bin", is skipped, not taken as the current directory.
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Runs a shell command (its arguments are paths the benchmark made) and returns its
// standard output and whether it exited with 0.
std::pair<std::string, bool> Capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {out, false};
  std::array<char, 4096> buf;
  // Reads until end of file, so the command can't block on a full pipe while pclose waits for it.
  for (size_t n; (n = fread(buf.data(), 1, buf.size(), pipe)) > 0;) out.append(buf.data(), n);
  const int status = pclose(pipe);
  // A command killed by a signal counts as failed, as does a pclose that could not get the status.
  return {out, status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// Skips lines of blanks only; text without any other line gives an empty string.
std::string LastLine(const std::string& text) {
  std::istringstream lines(text);
  std::string last;
  for (std::string line; std::getline(lines, line);) {
    if (line.find_first_not_of(" \t") != std::string::npos) last = line;
  }
  return last;
}

// The entries of `perf report --stdio`: "  12.34%  libz.so.1  [.] deflate_slow",
// with the runs of blanks squeezed.
std::vector<PerfLine> ReportLines(const std::string& text, size_t limit) {
  std::vector<PerfLine> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line) && out.size() < limit;) {
    std::istringstream words(line);
    std::string percent;
    // Drops the "#" header lines (one character) and blank lines, while "12.34%" passes.
    if (!(words >> percent) || percent.size() < 2 || percent.back() != '%') continue;
    PerfLine entry;
    try {
      entry.percent = std::stod(percent.substr(0, percent.size() - 1));
    } catch (const std::exception&) {
      // A word such as "abc%" ends in the right sign but makes stod throw.
      continue;
    }
    for (std::string word; words >> word;) entry.what += (entry.what.empty() ? "" : " ") + word;
    // The IPC columns, empty ("-") for a software event.
    while (entry.what.size() >= 2 && entry.what.ends_with(" -")) entry.what.resize(entry.what.size() - 2);
    out.push_back(std::move(entry));
  }
  return out;
}

// "9K" of the header line "# Samples: 9K of event 'cpu-clock'".
std::string SampleCount(const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("# Samples: ");
    if (at == std::string::npos) continue;
    // 11 is the length of "# Samples: ", so the first word left is the count.
    std::istringstream words(line.substr(at + 11));
    std::string count;
    words >> count;
    return count;
  }
  return "?";
}

}  // namespace

std::optional<std::string> PerfUnavailable(const std::string& work_dir) {
  const auto perf = FindOnPath("perf");
  if (!perf) return "perf is not on PATH";
  const std::string data = work_dir + "/perf-trial.data";
  // popen captures standard output only; 2>&1 brings perf's error text along for LastLine to
  // quote.
  auto [out, ok] = Capture(vesk::StrCat("'", *perf, "' record -e cpu-clock -F ", kSampleRate, " -g -o '", data,
                                        "' -- sleep 0.1 2>&1"));
  std::remove(data.c_str());
  if (!ok) return vesk::StrCat("perf record failed: ", LastLine(out));
  return std::nullopt;
}

vesk::Result<std::unique_ptr<PerfRecording>> PerfRecording::Start(pid_t pid, std::chrono::seconds duration,
                                                                  const std::string& work_dir) {
  const auto perf = FindOnPath("perf");
  if (!perf) return vesk::Fail("perf is not on PATH");
  // perf records until the sleep it started ends, which is what bounds the recording to
  // `duration`.
  auto child = process::ChildProcess::Start({*perf, "record", "-e", "cpu-clock", "-F", kSampleRate, "-g", "-p",
                                    std::to_string(pid), "-o", work_dir + "/perf.data", "--", "sleep",
                                    std::to_string(duration.count())},
                                   {}, work_dir + "/perf.out");
  if (!child) return std::unexpected(child.error());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<PerfRecording>(new PerfRecording(std::move(*child), work_dir));
}

vesk::Result<PerfSummary> PerfRecording::Finish(std::size_t top) {
  while (perf_->Running()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto perf = FindOnPath("perf");
  if (!perf) return vesk::Fail("perf is not on PATH");
  // Ends in "--sort " so that each call below appends its own keys. Standard error is dropped to
  // keep warnings out of the parsed text.
  const std::string report = vesk::StrCat("'", *perf, "' report -i '", work_dir_, "/perf.data' --stdio --no-children -g none ",
                                          "--percent-limit 0 2>/dev/null --sort ");
  auto [symbols, ok_symbols] = Capture(report + "dso,symbol");
  auto [objects, ok_objects] = Capture(report + "dso");
  if (!ok_symbols || !ok_objects) return vesk::Fail("perf report failed (see perf.out in the work directory)");
  PerfSummary s;
  s.samples = SampleCount(symbols);
  s.top_symbols = ReportLines(symbols, top);
  s.by_object = ReportLines(objects, 1000);
  // `top` must be at least 1, since 0 also leaves this list empty.
  if (s.top_symbols.empty()) return vesk::Fail("perf recorded no samples");
  return s;
}

}  // namespace lumetra::bench
