// per_message_counts_bench: two figures of the receive road that the machine's load
// cannot move, for every subject of the end-to-end benchmark side by side (the bare
// libmosquitto subscriber, lumetra, and lumetra-vs when E2E_LUMETRA_VS names an earlier
// build):
//   user-space instructions per message: the subject runs under valgrind's callgrind;
//     its counters are zeroed before a window of device events and dumped after it
//     (callgrind_control), so start-up and shutdown are not counted;
//   system calls per message: `strace -c -f` is attached to the running subject (all of
//     its threads) for a window and detached after it.
// Each figure is read from two windows in the same process, a short and a long one at the
// same offered rate, and taken as the difference of the counts divided by the difference
// of the delivered messages: what a window costs whatever its length (the wait for the
// last batch, the attach) falls out. Events are the end-to-end benchmark's (about 300
// bytes, QoS 1, the five exported services), sent through a private mosquitto; the
// service batches 100 per batch or every second and posts to an in-process partner.
//
// A figure, not an assertion: the exit status is non-zero only when the run could not be
// made; a missing valgrind or strace skips its figure.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e/bare_subject.h"
#include "bench/e2e/bench_args.h"
#include "bench/e2e/bench_peers.h"
#include "bench/e2e/load_phase.h"
#include "bench/e2e/service_subject.h"
#include "src/router/from-vesk.h"
#include "tests/support/mosquitto_broker.h"
#include "tools/hubsim/connect.h"
#include "tools/hubsim/core_controller.h"
#include "tools/hubsim/sample_site.h"
#include "tools/partner/partner_endpoint.h"
#include "tools/process/child_process.h"
#include "tools/process/service_process.h"
#include "vesklib/json/value.h"
#include "vesklib/log/logger.h"

namespace lumetra::bench {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUsage =
    "Usage: per_message_counts_bench\n"
    "\n"
    "Counts user-space instructions (valgrind --tool=callgrind) and system calls (strace -c -f)\n"
    "per delivered device event for the bare libmosquitto subscriber and the lumetra\n"
    "executable(s), over a short and a long window of events at the same rate in the same\n"
    "process (the difference divided by the difference of messages). Settings by environment:\n"
    "  COUNT_RATE       offered events per second (default 100: a subject under valgrind keeps up)\n"
    "  COUNT_SECONDS    length of the short window; the long one is three times as long (default 5)\n"
    "  COUNT_TOOLS      callgrind, strace or both, comma-separated (default callgrind,strace)\n"
    "  E2E_LUMETRA      the lumetra executable (default: the one built beside this benchmark)\n"
    "  E2E_LUMETRA_VS   an earlier lumetra executable, measured beside it (\"lumetra-vs\")\n"
    "  E2E_KEEP_DIR=1   keep the work directory (callgrind dumps, strace summaries)\n"
    "Options starting with --benchmark_ are accepted and ignored.\n";

constexpr int kBatchSize = 100;
constexpr int kBatchIntervalSeconds = 1;
// Events before the first window, so that what the first messages cost once (the first
// upload's connection, lazily built tables) is not counted.
constexpr int kWarmUpSeconds = 2;
// The system calls printed one by one: the most frequent per message.
constexpr size_t kTopSyscalls = 8;

bool OnPath(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A shell script that runs `executable` with its arguments under `prefix` (exec, so the
// subject's process id stays the one the benchmark watches).
std::string WriteWrapper(const std::string& path, const std::string& prefix, const std::string& executable) {
  std::ofstream out(path);
  out << "#!/bin/sh\nexec " << prefix << " '" << executable << "' \"$@\"\n";
  out.close();
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// One window's counts: a total and, for system calls, the calls by name.
struct Counts {
  double total = 0;
  std::map<std::string, double> by_name;
  uint64_t delivered = 0;
};

// The instruction total of a callgrind dump ("totals:" or "summary:" line).
std::optional<double> CallgrindTotal(const std::string& path) {
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    for (const char* key : {"totals:", "summary:"}) {
      if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::string(key).size()));
    }
  }
  return std::nullopt;
}

// The newest file in `dir` whose name starts with `stem`, other than those in `seen`.
std::optional<std::string> NewDump(const std::string& dir, const std::string& stem, std::vector<std::string>& seen) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(stem, 0) != 0) continue;
    if (std::find(seen.begin(), seen.end(), e.path().string()) != seen.end()) continue;
    seen.push_back(e.path().string());
    return e.path().string();
  }
  return std::nullopt;
}

// `strace -c` summary: "% time seconds usecs/call calls [errors] syscall" rows, then
// "total".
Counts ParseStraceSummary(const std::string& text) {
  Counts c;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream row(line);
    std::vector<std::string> cols;
    for (std::string w; row >> w;) cols.push_back(w);
    if (cols.size() < 5 || cols[0].find_first_not_of("0123456789.") != std::string::npos) continue;
    double calls = 0;
    try {
      calls = std::stod(cols[3]);
    } catch (const std::exception&) {
      continue;
    }
    if (cols.back() == "total") {
      c.total = calls;
    } else {
      c.by_name[cols.back()] = calls;
    }
  }
  return c;
}

class CountsBench {
 public:
  ~CountsBench();
  int Run();

 private:
  vesk::Status StartPeers();
  // The subject named `name` on `executable`, run under `prefix`.
  std::unique_ptr<Subject> MakeSubject(const std::string& name, const std::string& executable,
                                       const std::string& prefix, const std::string& dir);
  // The two windows' counts of one subject with one tool; nothing when it failed (said why).
  std::optional<std::pair<Counts, Counts>> Measure(const std::string& tool, const std::string& name,
                                                   const std::string& executable);
  std::optional<Counts> CallgrindWindow(Subject& subject, const std::string& dir, int seconds,
                                        std::vector<std::string>& seen);
  std::optional<Counts> StraceWindow(Subject& subject, const std::string& dir, int seconds, int index);

  double rate_ = 100;
  int seconds_ = 5;
  std::vector<std::string> tools_;
  bool keep_dir_ = false;
  BenchPeers peers_;
  std::string config_;
  uint64_t seed_ = 1;
};

CountsBench::~CountsBench() = default;

vesk::Status CountsBench::StartPeers() {
  peers_.keep_dir = keep_dir_;
  if (auto st = peers_.Start("lumetra-counts", "counts-hub"); !st.ok()) return st;

  auto config = peers_.ServiceConfig("lumetra-counts", kBatchSize, kBatchIntervalSeconds);
  if (!config) return config.error();
  config_ = vesk::json::ToJson(*config);
  return {};
}

std::unique_ptr<Subject> CountsBench::MakeSubject(const std::string& name, const std::string& executable,
                                                  const std::string& prefix, const std::string& dir) {
  const std::string wrapper = WriteWrapper(dir + "/run", prefix, executable);
  if (name == "bare libmosquitto") {
    const std::vector<std::string> filters(kDeviceEventTopics.begin(), kDeviceEventTopics.end());
    return std::make_unique<BareSubject>(name, wrapper, peers_.broker->Uri(), filters, dir);
  }
  auto config = vesk::json::Parse(config_);
  if (!config) return nullptr;
  config->as_object()["log_file"] = dir + "/lumetra.log";
  return std::make_unique<ServiceSubject>(name, wrapper, vesk::json::ToJson(*config), dir, *peers_.partner);
}

std::optional<Counts> CountsBench::CallgrindWindow(Subject& subject, const std::string& dir, int seconds,
                                                   std::vector<std::string>& seen) {
  const std::string pid = std::to_string(subject.pid());
  if (std::system(("callgrind_control -z " + pid + " >>'" + dir + "/control.out' 2>&1").c_str()) != 0) {
    std::printf("  callgrind_control -z %s failed (see %s/control.out)\n", pid.c_str(), dir.c_str());
    return std::nullopt;
  }
  const PhaseResult r = peers_.load->Run(subject, rate_, seconds, seed_++);
  if (std::system(("callgrind_control -d " + pid + " >>'" + dir + "/control.out' 2>&1").c_str()) != 0) {
    std::printf("  callgrind_control -d %s failed (see %s/control.out)\n", pid.c_str(), dir.c_str());
    return std::nullopt;
  }
  std::optional<std::string> dump;
  for (int i = 0; i < 100 && !dump; ++i) {
    dump = NewDump(dir, "callgrind.out.", seen);
    if (!dump) std::this_thread::sleep_for(100ms);
  }
  if (!dump) return std::nullopt;
  std::this_thread::sleep_for(500ms);  // the dump is written by the subject: let it finish
  const auto total = CallgrindTotal(*dump);
  if (!total) return std::nullopt;
  return Counts{*total, {}, r.delivered};
}

std::optional<Counts> CountsBench::StraceWindow(Subject& subject, const std::string& dir, int seconds, int index) {
  const std::string summary = dir + "/strace-" + std::to_string(index) + ".txt";
  const std::string out = dir + "/strace-" + std::to_string(index) + ".out";
  auto strace = process::ChildProcess::Start(
      {"/usr/bin/env", "strace", "-c", "-f", "-o", summary, "-p", std::to_string(subject.pid())}, {}, out);
  if (!strace) {
    std::printf("  strace: %s\n", strace.error().message().c_str());
    return std::nullopt;
  }
  // Attached when strace has said so for the process (it names every thread it attaches).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ReadFile(out).find("attached") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(200ms);
  const PhaseResult r = peers_.load->Run(subject, rate_, seconds, seed_++);
  (*strace)->Stop();  // SIGTERM: strace detaches and writes its summary
  Counts c = ParseStraceSummary(ReadFile(summary));
  if (c.total == 0) {
    std::printf("  strace wrote no summary (see %s)\n", out.c_str());
    return std::nullopt;
  }
  c.delivered = r.delivered;
  return c;
}

std::optional<std::pair<Counts, Counts>> CountsBench::Measure(const std::string& tool, const std::string& name,
                                                              const std::string& executable) {
  std::string label = name;
  std::replace(label.begin(), label.end(), ' ', '-');
  const std::string dir = peers_.work_dir + "/" + tool + "-" + label;
  std::filesystem::create_directories(dir);
  const std::string prefix =
      tool == "callgrind" ? "valgrind --tool=callgrind --callgrind-out-file='" + dir + "/callgrind.out' -q" : "";
  auto subject = MakeSubject(name, executable, prefix, dir);
  if (subject == nullptr) return std::nullopt;
  if (auto st = subject->Start({}); !st.ok()) {
    std::printf("  %s under %s: %s\n", name.c_str(), tool.c_str(), st.message().c_str());
    return std::nullopt;
  }
  peers_.load->Run(*subject, rate_, kWarmUpSeconds, seed_++);
  std::vector<std::string> seen;
  std::optional<Counts> shorter, longer;
  if (tool == "callgrind") {
    shorter = CallgrindWindow(*subject, dir, seconds_, seen);
    if (shorter) longer = CallgrindWindow(*subject, dir, 3 * seconds_, seen);
  } else {
    shorter = StraceWindow(*subject, dir, seconds_, 1);
    if (shorter) longer = StraceWindow(*subject, dir, 3 * seconds_, 2);
  }
  subject->Stop();
  if (!shorter || !longer) return std::nullopt;
  return std::make_pair(*shorter, *longer);
}

int CountsBench::Run() {
  try {
    rate_ = std::stod(Env("COUNT_RATE", "100"));
    seconds_ = std::stoi(Env("COUNT_SECONDS", "5"));
  } catch (const std::exception&) {
    std::fprintf(stderr, "per_message_counts_bench: bad settings in the environment\n%s", kUsage);
    return 2;
  }
  keep_dir_ = Env("E2E_KEEP_DIR", "0") == "1";
  std::stringstream list(Env("COUNT_TOOLS", "callgrind,strace"));
  for (std::string t; std::getline(list, t, ',');) {
    if (t == "callgrind" && !(OnPath("valgrind") && OnPath("callgrind_control"))) {
      std::printf("instructions per message: skipped, valgrind or callgrind_control is not installed\n");
    } else if (t == "strace" && !OnPath("strace")) {
      std::printf("system calls per message: skipped, strace is not installed\n");
    } else if (t == "callgrind" || t == "strace") {
      tools_.push_back(t);
    }
  }
  std::vector<std::pair<std::string, std::string>> subjects = {
      {"bare libmosquitto", E2E_BARE_MOSQUITTO_SUB},
      {"lumetra", Env("E2E_LUMETRA", std::string(LUMETRA_BINARY_DIR) + "/src/lumetra")}};
  if (const std::string vs = Env("E2E_LUMETRA_VS", ""); !vs.empty()) subjects.emplace_back("lumetra-vs", vs);

  std::printf("per_message_counts_bench: %.0f events/s, windows of %d s and %d s after %d s of warm-up; "
              "lumetra batch_size %d, batch_interval %d s\n",
              rate_, seconds_, 3 * seconds_, kWarmUpSeconds, kBatchSize, kBatchIntervalSeconds);
  for (const auto& [name, exe] : subjects) std::printf("  %-18s %s\n", name.c_str(), exe.c_str());
  std::fflush(stdout);
  if (auto st = StartPeers(); !st.ok()) {
    std::fprintf(stderr, "per_message_counts_bench: %s\n", st.message().c_str());
    return 1;
  }
  bool failed = false;
  for (const std::string& tool : tools_) {
    const bool callgrind = tool == "callgrind";
    std::printf("%s per delivered message (long window minus short window)\n",
                callgrind ? "user-space instructions (valgrind --tool=callgrind)" : "system calls (strace -c -f)");
    std::optional<double> reference;
    for (const auto& [name, exe] : subjects) {
      const auto windows = Measure(tool, name, exe);
      if (!windows) {
        std::printf("  %-18s not measured\n", name.c_str());
        failed = true;
        continue;
      }
      const auto& [a, b] = *windows;
      const double messages = static_cast<double>(b.delivered) - static_cast<double>(a.delivered);
      if (messages <= 0) {
        std::printf("  %-18s the long window delivered no more than the short one\n", name.c_str());
        failed = true;
        continue;
      }
      const double per_message = (b.total - a.total) / messages;
      if (!reference) reference = per_message;
      std::printf("  %-18s %12.1f  (%.2fx)   windows: %.0f over %llu messages, %.0f over %llu messages\n",
                  name.c_str(), per_message, *reference > 0 ? per_message / *reference : 0.0, a.total,
                  static_cast<unsigned long long>(a.delivered), b.total, static_cast<unsigned long long>(b.delivered));
      if (!callgrind) {
        std::vector<std::pair<double, std::string>> rows;
        for (const auto& [call, n] : b.by_name) {
          const auto it = a.by_name.find(call);
          rows.emplace_back((n - (it != a.by_name.end() ? it->second : 0)) / messages, call);
        }
        std::sort(rows.rbegin(), rows.rend());
        std::printf("    ");
        for (size_t k = 0; k < rows.size() && k < kTopSyscalls; ++k) {
          std::printf(" %s %.2f", rows[k].second.c_str(), rows[k].first);
        }
        std::printf("\n");
      }
      std::fflush(stdout);
    }
  }
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace lumetra::bench

int main(int argc, char** argv) {
  if (auto status = lumetra::bench::CheckArgs("per_message_counts_bench", lumetra::bench::kUsage, argc, argv)) return *status;
  vesk::log::SetLevel(vesk::log::Level::kWarning);
  return lumetra::bench::CountsBench().Run();
}
