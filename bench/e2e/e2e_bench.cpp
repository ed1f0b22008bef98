// e2e_bench: the whole road of a device event, measured beside the cost of receiving
// alone. Publishers send device events (about 300 bytes, QoS 1, the five exported
// services) through a private mosquitto to one subject at a time:
//   bare libmosquitto  bare_mosquitto_sub: subscribes like the service and only counts
//                      (the reference every ratio is taken to);
//   bare Paho C++      bare_paho_sub: the same on the client the transport uses;
//   lumetra            the real executable, batching (100 per batch, or every second) and
//                      posting to an in-process partner endpoint that counts envelopes by uid;
//   lumetra-vs         optionally a second build of it (E2E_LUMETRA_VS), for before/after,
//   lumetra-vs2        and a third (E2E_LUMETRA_VS2), for a middle column.
//
// In every round each subject runs alone through the same phases: "max" (the highest
// rate the publishers offer), "low" (2,000 events/s) and "quiet" (50 events/s, a busy
// home, where each event arrives alone). Printed per subject, as the median of the
// rounds and as a ratio to the bare libmosquitto subscriber: CPU per delivered message
// (utime + stime from /proc/<pid>/stat, and the exact time on a CPU from each thread's
// schedstat) at max, at 2,000/s and at 50/s, CPU wake-ups
// per message at 50/s (voluntary context switches of all the subject's threads), the
// delivered rate at max and the private memory under the flood; for the service also
// the messages lost and duplicated. With E2E_LUMETRA_VS, every goal figure of the
// earlier build and of this one side by side ("before" and "after"). Then,
// once per subject: idle wake-ups per second (context switches of each thread over a
// quiet window), idle RSS, PSS and private memory and the libraries that hold the RSS,
// the peak RSS after the flood, allocations per message (counted by the preloaded
// alloc_counter.so in a phase of its own) and, when perf works, where the service's CPU
// time goes at the highest rate, at 2,000/s and at 50/s. With E2E_LUMETRA_VS, a budget
// table of after against before: each CPU figure three ways (clock ticks to the last
// arrival, exact CPU time, ticks over the whole phase) and a busy home's share of one
// core. A figure, not an assertion: the exit status is non-zero only when the run could
// not be made.
//
// The publishers, the broker and the partner endpoint share the machine with the subject,
// so on a small machine they compete with it for the cores; the same holds for every
// subject, which is why the figures are ratios.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e/bare_subject.h"
#include "bench/e2e/bench_args.h"
#include "bench/e2e/bench_peers.h"
#include "bench/e2e/counter_page.h"
#include "bench/e2e/idle_figures.h"
#include "bench/e2e/load_phase.h"
#include "bench/e2e/perf_summary.h"
#include "bench/e2e/proc_stats.h"
#include "tools/process/service_process.h"
#include "bench/e2e/service_subject.h"
#include "src/router/from-vesk.h"
#include "tests/support/mosquitto_broker.h"
#include "tools/hubsim/connect.h"
#include "tools/hubsim/core_controller.h"
#include "tools/hubsim/sample_site.h"
#include "tools/partner/partner_endpoint.h"
#include "vesklib/json/value.h"
#include "vesklib/log/logger.h"

namespace lumetra::bench {
namespace {

using namespace std::chrono_literals;

// Printed for --help and again after a bad option or setting. The defaults quoted here are also
// written in Settings and in ReadSettings, so a changed default must be changed in all three.
constexpr const char* kUsage =
    "Usage: e2e_bench\n"
    "\n"
    "Runs device events through mosquitto to the lumetra executable (and on to a partner\n"
    "endpoint) and to bare subscribers that only count, one at a time in rounds, and prints\n"
    "the service's figures as ratios to the bare libmosquitto subscriber's: CPU per message\n"
    "at the highest rate, at 2,000/s and at 50/s (with CPU wake-ups per message), delivered\n"
    "rate, loss and duplicates, memory as a hub counts it (private pages); then idle\n"
    "wake-ups and memory, the libraries holding the RSS, allocations per message and a\n"
    "perf profile. Settings by environment:\n"
    "  E2E_ROUNDS         rounds; every figure is the median of them (default 3)\n"
    "  E2E_RATE           offered events per second of the max phase (default 30000,\n"
    "                     more than any subject takes on a small machine, so that the\n"
    "                     delivered rate is what the subject can take)\n"
    "  E2E_SECONDS        length of the max phase (default 8)\n"
    "  E2E_LOW_RATE       offered events per second of the low phase (default 2000)\n"
    "  E2E_LOW_SECONDS    length of the low phase (default 8)\n"
    "  E2E_QUIET_RATE     offered events per second of the quiet phase (default 50)\n"
    "  E2E_QUIET_SECONDS  length of the quiet phase (default 10)\n"
    "  E2E_IDLE_SECONDS   window of the idle figures, in the first round (default 10)\n"
    "  E2E_ALLOC_SECONDS  length of the allocation-counting phase at the low rate\n"
    "                     (default 8; 0 skips it)\n"
    "  E2E_PERF=0         no perf profile (made at the max, the low and the quiet rate);\n"
    "                     E2E_PERF_SECONDS its length (default 8)\n"
    "  E2E_LUMETRA        the lumetra executable to measure (default: the one built\n"
    "                     beside this benchmark)\n"
    "  E2E_LUMETRA_VS     a second lumetra executable, measured as one more subject\n"
    "                     (\"lumetra-vs\") in the same rounds: before/after in one run\n"
    "  E2E_LUMETRA_VS2    a third one (\"lumetra-vs2\"), shown between before and after\n"
    "  E2E_STEP_RATES     offered rates of a step-up series on lumetra, comma-separated\n"
    "                     (default none; the series stops at the first step with a loss)\n"
    "  E2E_STEP_SECONDS   length of each step (default 10)\n"
    "  E2E_KEEP_DIR=1     keep the work directory (configurations, outputs, perf data)\n"
    "  E2E_PAHO=0         leave the bare Paho C++ subscriber out\n"
    "  E2E_BARE_QOS0=1    one more reference: the bare libmosquitto subscriber subscribed\n"
    "                     at QoS 0 (\"bare mosquitto QoS0\"; no acknowledgement per message)\n"
    "Options starting with --benchmark_ are accepted and ignored.\n";

// Written into the service's configuration by MakeSubjects. At 2,000 events/s a batch of 100 fills
// in about 50 ms, so the size ends the batches there; at 50/s only about 50 events arrive within
// the 1 s interval, so the interval does.
constexpr int kBatchSize = 100;
constexpr int kBatchIntervalSeconds = 1;
// Used only in the text PrintIdle prints; changing it alters no subject's connection.
constexpr int kKeepAliveSeconds = 30;
// Goals of the service, as ratios to the bare libmosquitto subscriber.
constexpr double kGoalCpuAtMax = 1.5;
// A lower limit, unlike the CPU goals: with the reference at 20,000/s, a service delivering
// 18,000/s just meets it.
constexpr double kGoalDeliveredAtMax = 0.9;
// PrintBeforeAfter writes this limit out as the text "<= 2.0x", as it does for the other goals it
// judges, so number and text must change together.
constexpr double kGoalCpuAtLow = 2.0;
// Compared with the after build's own count, not with a ratio to the reference; a realloc counts
// as an allocation too.
constexpr double kGoalAllocationsPerMessage = 10;
// Memory as a hub counts it: the anonymous pages of this process alone (shared library
// pages are shared with the hub's other processes and can be dropped; these cannot).
constexpr double kGoalPrivateIdleMb = 2;
// Judged on the highest anonymous_kb seen over the max phases: 8192 kB is exactly 8 MB and still
// meets it.
constexpr double kGoalPrivateFloodMb = 8;
constexpr double kGoalIdleRssMb = 8;
// Judged on the highest VmHWM of the rounds, which counts resident shared library pages as well as
// private ones.
constexpr double kGoalPeakRssMb = 16;
// Goals of a change to the service, against the earlier build (lumetra-vs) in the same run.
constexpr double kGoalCpuToBefore = 1.10;
// Lower is worse here, so PrintBudget passes lower_is_better as false with this limit.
constexpr double kGoalDeliveredToBefore = 0.95;
// A busy home's events may cost the service this share of one core, in percent.
constexpr double kGoalCorePercentAtQuiet = 0.5;
// A thread that wakes once per batch interval shows up to this many switches a second
// over a short window.
constexpr double kWakeupAllowance = 1.2;
// Handed to PerfRecording::Finish as the number wanted; the heading prints the size of the list
// that comes back, not this number.
constexpr size_t kTopSymbols = 10;
constexpr size_t kTopMappings = 12;
// Start-up settles before the idle window opens.
constexpr auto kIdleSettle = 2s;

// The run's settings, filled by ReadSettings and copied into Bench, which doesn't change them
// afterwards. Rates are events per second and may be fractional; lengths are whole seconds.
struct Settings {
  int rounds = 3;
  double rate = 30000;
  int seconds = 8;
  double low_rate = 2000;
  int low_seconds = 8;
  double quiet_rate = 50;
  int quiet_seconds = 10;
  int idle_seconds = 10;
  // The one length that may be 0, which makes RunAllocationPhases return at once.
  int alloc_seconds = 8;
  bool perf = true;
  int perf_seconds = 8;
  std::string lumetra = std::string(LUMETRA_BINARY_DIR) + "/src/lumetra";
  // Empty means no second build, and the third is then ignored too, because MakeSubjects adds it
  // only beside a second.
  std::string lumetra_vs;
  std::string lumetra_vs2;
  std::vector<double> step_rates;
  int step_seconds = 10;
  bool keep_dir = false;
  bool bare_qos0 = false;
  bool paho = true;
};

// Reads the settings through Env, which turns an unset or empty variable into the given fallback.
// Returns nothing when a number can't be parsed, doesn't fit its type or fails the range check
// further down; main then prints the usage and exits with 2.
std::optional<Settings> ReadSettings() {
  Settings s;
  try {
    s.rounds = std::stoi(Env("E2E_ROUNDS", "3"));
    s.rate = std::stod(Env("E2E_RATE", "30000"));
    s.seconds = std::stoi(Env("E2E_SECONDS", "8"));
    s.low_rate = std::stod(Env("E2E_LOW_RATE", "2000"));
    s.low_seconds = std::stoi(Env("E2E_LOW_SECONDS", "8"));
    s.quiet_rate = std::stod(Env("E2E_QUIET_RATE", "50"));
    s.quiet_seconds = std::stoi(Env("E2E_QUIET_SECONDS", "10"));
    s.idle_seconds = std::stoi(Env("E2E_IDLE_SECONDS", "10"));
    s.alloc_seconds = std::stoi(Env("E2E_ALLOC_SECONDS", "8"));
    // Only the exact text 0 switches this off, as with paho; keep_dir and bare_qos0 work the other
    // way round and need exactly 1.
    s.perf = Env("E2E_PERF", "1") != "0";
    s.perf_seconds = std::stoi(Env("E2E_PERF_SECONDS", "8"));
    s.step_seconds = std::stoi(Env("E2E_STEP_SECONDS", "10"));
    // The word none marks the absence of a series, because Env replaces an empty value with the
    // fallback. A value of "4000,1000,2000" gives three rates.
    const std::string steps = Env("E2E_STEP_RATES", "none");
    if (steps != "none") {
      std::stringstream list(steps);
      for (std::string item; std::getline(list, item, ',');) s.step_rates.push_back(std::stod(item));
    }
  } catch (const std::exception&) {
    // std::stoi and std::stod throw on text that is no number and on values out of range; both
    // exceptions derive from std::exception.
    return std::nullopt;
  }
  if (s.rounds <= 0 || s.rate <= 0 || s.seconds <= 0 || s.low_rate <= 0 || s.low_seconds <= 0 ||
      s.quiet_rate <= 0 || s.quiet_seconds <= 0 ||
      s.idle_seconds <= 0 || s.alloc_seconds < 0 || s.perf_seconds <= 0 || s.step_seconds <= 0) {
    return std::nullopt;
  }
  // RunSteps stops at the first failing step and takes back() for the highest, so the rates must
  // rise.
  std::sort(s.step_rates.begin(), s.step_rates.end());
  s.lumetra = Env("E2E_LUMETRA", s.lumetra);
  s.lumetra_vs = Env("E2E_LUMETRA_VS", "");
  s.lumetra_vs2 = Env("E2E_LUMETRA_VS2", "");
  s.keep_dir = Env("E2E_KEEP_DIR", "0") == "1";
  s.bare_qos0 = Env("E2E_BARE_QOS0", "0") == "1";
  s.paho = Env("E2E_PAHO", "1") != "0";
  return s;
}

// The inputs are in kB of 1024 bytes, so 2048 gives 2.0.
double Mb(int64_t kb) { return static_cast<double>(kb) / 1024.0; }

// Takes the vector by value because it sorts it. {3, 1, 2} gives 2, {4, 1, 2, 3} averages the
// middle two to 2.5, and an empty vector gives 0, a value the goals on ratios don't accept.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// 0 stands for "no ratio" and avoids a division by zero when the reference measured nothing. Goals
// with an upper limit also test for > 0, or this 0 would pass as the best possible figure.
double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

const char* Mark(bool ok) { return ok ? "met" : "MISSED"; }

// kCpu* are utime + stime (clock ticks) from the first publish to the last arrival; kRun*
// the exact time on a CPU over the same window; kWhole* utime + stime over the whole
// phase, past the last arrival.
enum class Figure {
  // The suffix tells which phase's runs are read, the rest which PhaseResult accessor is used;
  // Rounds turns the pair into values. A new enumerator that isn't named there reads the max phase
  // and micros_per_message.
  kCpuAtMax, kDeliveredAtMax, kCpuAtLow, kOfferedAtMax, kCpuAtQuiet, kWakeupsAtQuiet,
  kRunAtMax, kRunAtLow, kRunAtQuiet, kWholeAtMax, kWholeAtLow, kCorePercentAtQuiet
};

// Everything measured of one subject over the run.
struct SubjectFigures {
  // RunRounds appends one entry per round to each list, so index k means the same round for every
  // subject; RatioTo relies on that.
  std::vector<PhaseResult> max_runs;
  std::vector<PhaseResult> low_runs;
  std::vector<PhaseResult> quiet_runs;
  std::vector<int64_t> peak_kb;  // VmHWM after each max phase
  // Set the first time the subject runs and then kept; while it is empty, RunRounds knows it still
  // has to measure.
  std::optional<IdleFigures> idle;
  // Stays empty when the counting phase was skipped, cut short or counted nothing; the tables then
  // leave the figure out.
  std::optional<double> allocations_per_message;
  std::optional<double> frees_per_message;

  // The figure of every round, in round order.
  std::vector<double> Rounds(Figure which) const {
    // These two tests pick the phase; a figure that matches neither, such as kOfferedAtMax, reads
    // max_runs.
    const bool quiet = which == Figure::kCpuAtQuiet || which == Figure::kWakeupsAtQuiet ||
                       which == Figure::kRunAtQuiet || which == Figure::kCorePercentAtQuiet;
    const bool low = which == Figure::kCpuAtLow || which == Figure::kRunAtLow || which == Figure::kWholeAtLow;
    const auto& runs = low ? low_runs : quiet ? quiet_runs : max_runs;
    std::vector<double> v;
    for (const auto& r : runs) {
      switch (which) {
        case Figure::kDeliveredAtMax: v.push_back(r.sustained()); break;
        case Figure::kOfferedAtMax: v.push_back(r.published.offered_rate()); break;
        case Figure::kWakeupsAtQuiet: v.push_back(r.wakeups_per_message()); break;
        case Figure::kRunAtMax:
        case Figure::kRunAtLow:
        case Figure::kRunAtQuiet: v.push_back(r.run_micros_per_message()); break;
        case Figure::kWholeAtMax:
        case Figure::kWholeAtLow: v.push_back(r.whole_phase_micros_per_message()); break;
        case Figure::kCorePercentAtQuiet: v.push_back(r.core_percent()); break;
        // kCpuAtMax, kCpuAtLow and kCpuAtQuiet end here: one accessor serves all three, because
        // the phase was already chosen through runs.
        default: v.push_back(r.micros_per_message()); break;
      }
    }
    return v;
  }
  double Of(Figure which) const { return Median(Rounds(which)); }
  // The median of the ratios taken round by round, so that a round slowed by other load
  // on the machine slows the reference as well.
  double RatioTo(const SubjectFigures& ref, Figure which) const {
    // With 30, 20 and 50 us against a reference of 10, 20 and 25, the ratios are 3, 1 and 2 and
    // their median is 2; dividing the two medians would give 30 / 20 = 1.5.
    const auto mine = Rounds(which), theirs = ref.Rounds(which);
    std::vector<double> ratios;
    // Pairs only the rounds both sides have; with none in common the result is 0.
    for (size_t k = 0; k < mine.size() && k < theirs.size(); ++k) ratios.push_back(Ratio(mine[k], theirs[k]));
    return Median(ratios);
  }
  // Each round runs a new process, whose high-water mark starts afresh, so this is the worst
  // round. 0 means no round was recorded.
  int64_t Peak() const { return peak_kb.empty() ? 0 : *std::max_element(peak_kb.begin(), peak_kb.end()); }
};

// Loss and duplicates of a subject that checks delivery, over all its phases.
struct DeliveryCheck {
  // The sums cover every phase Measure runs on the subject: those of the rounds and also the
  // allocation, profile and step phases.
  int phases = 0;
  uint64_t delivered = 0, lost = 0, duplicated = 0, rejected = 0;
  void Add(const PhaseResult& r) {
    ++phases;
    delivered += r.delivered;
    lost += r.lost;
    duplicated += r.duplicated;
    rejected += r.rejected;
  }
  // Without the two > 0 tests a subject that never received a message would count as free of loss.
  // Rejected uploads don't enter the verdict; PrintRatios shows them beside it.
  bool clean() const { return phases > 0 && delivered > 0 && lost == 0 && duplicated == 0; }
};

// Carries out the whole run. The measuring methods start one subject, load it through Measure and
// stop it before turning to the next, so the subjects don't compete with each other for the cores.
// Results collect in figures_ and checks_, which the const Print methods read at the end.
class Bench {
 public:
  explicit Bench(Settings settings) : settings_(std::move(settings)) {}
  ~Bench();
  int Run();

 private:
  vesk::Status StartPeers();
  vesk::Status MakeSubjects();
  // Starts a subject, or prints why it could not and returns false.
  bool StartSubject(Subject& subject, const std::map<std::string, std::string>& env = {});
  PhaseResult Measure(Subject& subject, const char* phase, double rate, int seconds);
  void RunRounds();
  void RunAllocationPhases();
  void RunProfiles();
  void RunSteps();
  void PrintRatios() const;
  void PrintIdle() const;
  void PrintAllocations() const;
  void PrintBeforeAfter() const;
  void PrintBudget() const;

  Settings settings_;
  // Declared before the subjects, which go first.
  BenchPeers peers_;
  // subjects_[0] is the reference; the service subjects follow the bare ones.
  std::vector<std::unique_ptr<Subject>> subjects_;
  // Keyed by the subject's address, which stays valid because subjects_ holds pointers and keeps
  // its elements from MakeSubjects until the destructor.
  std::map<const Subject*, SubjectFigures> figures_;
  std::map<const Subject*, DeliveryCheck> checks_;
  // Raised by each Measure, so every phase publishes with a seed of its own; RunAllocationPhases
  // also uses it to give each page file a new name.
  uint64_t seed_ = 1;
  // Set by StartSubject and never cleared: RunRounds stops on it, and Run turns it into exit
  // status 1.
  bool failed_ = false;
};

// The body runs before the members are destroyed, so the subjects go while the broker and the
// partner endpoint they were given still exist.
Bench::~Bench() { subjects_.clear(); }

vesk::Status Bench::StartPeers() {
  // Set before Start because the destructor of BenchPeers reads it, also after a Start that failed
  // half-way.
  peers_.keep_dir = settings_.keep_dir;
  return peers_.Start("lumetra-e2e", "e2e-hub");
}

// Needs StartPeers first, which provides the work directory, the broker's URI and the partner. The
// order of insertion matters to other methods: [0] is the reference of the tables, [1] is the Paho
// subscriber when it is enabled, and lumetra comes before the other builds, which makes it the one
// RunSteps picks.
vesk::Status Bench::MakeSubjects() {
  const std::vector<std::string> filters(kDeviceEventTopics.begin(), kDeviceEventTopics.end());
  auto dir_of = [&](const std::string& name) {
    const std::string d = peers_.work_dir + "/" + name;
    std::filesystem::create_directories(d);
    return d;
  };
  subjects_.push_back(std::make_unique<BareSubject>("bare libmosquitto", E2E_BARE_MOSQUITTO_SUB, peers_.broker->Uri(),
                                                    filters, dir_of("bare-mosquitto")));
  if (settings_.paho) {
    subjects_.push_back(std::make_unique<BareSubject>("bare Paho C++", E2E_BARE_PAHO_SUB, peers_.broker->Uri(), filters,
                                                      dir_of("bare-paho")));
  }
  if (settings_.bare_qos0) {
    // The same executable as the reference; the extra environment variable alone makes it
    // subscribe at QoS 0.
    subjects_.push_back(std::make_unique<BareSubject>("bare mosquitto QoS0", E2E_BARE_MOSQUITTO_SUB, peers_.broker->Uri(),
                                                      filters, dir_of("bare-mosquitto-qos0"),
                                                      std::map<std::string, std::string>{{"BARE_SUB_QOS", "0"}}));
  }

  auto config = peers_.ServiceConfig("lumetra-bench", kBatchSize, kBatchIntervalSeconds);
  if (!config) return config.error();
  auto& c = config->as_object();
  // The services share one configuration object. c refers into it, and ToJson writes it out at
  // each call, so each subject gets a text with its own log file although the next call overwrites
  // the entry.
  auto add_service = [&](const std::string& name, const std::string& executable) {
    const std::string dir = dir_of(name);
    c["log_file"] = dir + "/lumetra.log";
    subjects_.push_back(
        std::make_unique<ServiceSubject>(name, executable, vesk::json::ToJson(*config), dir, *peers_.partner));
  };
  add_service("lumetra", settings_.lumetra);
  if (!settings_.lumetra_vs.empty()) add_service("lumetra-vs", settings_.lumetra_vs);
  // E2E_LUMETRA_VS2 without E2E_LUMETRA_VS adds nothing, which fits PrintBeforeAfter: its table
  // begins with lumetra-vs and shows this build in the middle.
  if (!settings_.lumetra_vs.empty() && !settings_.lumetra_vs2.empty()) add_service("lumetra-vs2", settings_.lumetra_vs2);
  return {};
}

// Starts go through here so that a failure is both printed and recorded in failed_. After false
// the caller must not measure the subject or use its pid.
bool Bench::StartSubject(Subject& subject, const std::map<std::string, std::string>& env) {
  if (auto st = subject.Start(env); !st.ok()) {
    std::fprintf(stderr, "e2e_bench: %s: %s\n", subject.name().c_str(), st.message().c_str());
    // Output() belongs to ServiceSubject, not to the Subject interface; for another kind the cast
    // gives null and the message above stands alone.
    if (auto* service = dynamic_cast<ServiceSubject*>(&subject)) {
      std::fprintf(stderr, "--- its output:\n%s\n", service->Output().c_str());
    }
    failed_ = true;
    return false;
  }
  return true;
}

// Runs one load phase on a subject that is already started and prints its line. It neither starts
// nor stops the process, so callers can put several phases on one process, as RunRounds does. The
// delivery sums are kept here, while storing the result in figures_ is left to the caller.
PhaseResult Bench::Measure(Subject& subject, const char* phase, double rate, int seconds) {
  PhaseResult r = peers_.load->Run(subject, rate, seconds, seed_++);
  std::printf("  %-18s %-5s offered %6.0f/s  delivered %6.0f/s  CPU %6.1f us/msg (exact %6.1f, whole phase %6.1f; "
              "%.2f%% of a core)  lost %llu",
              subject.name().c_str(), phase, r.published.offered_rate(), r.sustained(), r.micros_per_message(),
              r.run_micros_per_message(), r.whole_phase_micros_per_message(), r.core_percent(),
              static_cast<unsigned long long>(r.lost));
  // A bare subscriber only counts, so it can't tell a repeated message from a new one; the column
  // appears just for subjects that check delivery.
  if (subject.checks_delivery()) {
    std::printf("  dup %llu", static_cast<unsigned long long>(r.duplicated));
    if (r.rejected > 0) std::printf("  rejected %llu", static_cast<unsigned long long>(r.rejected));
  }
  if (r.broker_dropped > 0) std::printf("  broker dropped %lld", static_cast<long long>(r.broker_dropped));
  std::printf("  wake-ups %.2f/msg  anon %.1f MB", r.wakeups_per_message(), Mb(r.memory_loaded.anonymous_kb));
  // machine_busy is a fraction, so 0.85 prints as 85%. The harness cost is spread over the
  // delivered messages and shown as 0 when none arrived.
  std::printf("  (machine %.0f%% busy; harness %.1f us/msg)", 100 * r.machine_busy,
              r.delivered > 0 ? r.harness_cpu_micros / static_cast<double>(r.delivered) : 0.0);
  if (!r.offered()) std::printf("  [publishers fell short of %.0f/s]", rate);
  if (!r.completed) std::printf("  [the subject did not survive the phase]");
  std::printf("\n");
  // The std::string makes this a comparison of text; == between two const char* would compare
  // addresses.
  if (std::string(phase) == "quiet" && r.delivered > 0) {
    std::printf("    wake-ups per message by thread:");
    for (const auto& [name, n] : r.wakeups_by_thread) {
      if (n > 0) std::printf(" %s %.2f", name.c_str(), static_cast<double>(n) / static_cast<double>(r.delivered));
    }
    std::printf("\n");
  }
  // Flushed after each phase so that progress shows during a long run even when stdout goes to a
  // file.
  std::fflush(stdout);
  // Bare subscribers get no entry, so readers of checks_ look up with find and not with at.
  if (subject.checks_delivery()) checks_[&subject].Add(r);
  return r;
}

// One process lives through the max, low and quiet phases of a round and is then stopped, so the
// low and quiet figures describe a subject that has already been through the flood.
void Bench::RunRounds() {
  const size_t n = subjects_.size();
  for (int round = 0; round < settings_.rounds && !failed_; ++round) {
    std::printf("round %d of %d\n", round + 1, settings_.rounds);
    // Each round starts with another subject, so none always follows the same one.
    for (size_t k = 0; k < n && !failed_; ++k) {
      // With three subjects, round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0, 1.
      Subject& s = *subjects_[(k + static_cast<size_t>(round)) % n];
      if (!StartSubject(s)) return;
      SubjectFigures& f = figures_[&s];
      // Measured before the first load on a fresh process; after a flood the heap may hold on to
      // pages, and the memory would no longer be that of an idle start.
      if (!f.idle) {
        std::this_thread::sleep_for(kIdleSettle);
        f.idle = MeasureIdle(s.pid(), std::chrono::seconds(settings_.idle_seconds));
      }
      f.max_runs.push_back(Measure(s, "max", settings_.rate, settings_.seconds));
      // Read before Stop, because the high-water mark disappears with the process, and before the
      // low phase, so that it covers start-up and the flood only.
      f.peak_kb.push_back(ReadMemory(s.pid()).value_or(Memory{}).peak_kb);
      f.low_runs.push_back(Measure(s, "low", settings_.low_rate, settings_.low_seconds));
      f.quiet_runs.push_back(Measure(s, "quiet", settings_.quiet_rate, settings_.quiet_seconds));
      s.Stop();
    }
  }
}

// Gives the reference and each service an extra start with the counting library preloaded. It is
// kept apart from the rounds because counting costs CPU time of its own, which would enter their
// figures.
void Bench::RunAllocationPhases() {
  if (settings_.alloc_seconds == 0) return;
  std::printf("allocation counting (alloc_counter.so preloaded), %.0f/s for %d s\n", settings_.low_rate,
              settings_.alloc_seconds);
  for (auto& subject : subjects_) {
    // The Paho subscriber is left out: the reference is the libmosquitto one.
    if (subject.get() != subjects_[0].get() && !subject->checks_delivery()) continue;
    const std::string page_path = peers_.work_dir + "/alloc-" + std::to_string(seed_);
    // The file must exist before the child starts: the preloaded library maps it without creating
    // it, and counts nothing when it can't.
    CounterPage* page = MapCounterPage(page_path.c_str(), true);
    if (page == nullptr) {
      std::printf("  can't create %s; allocations not counted\n", page_path.c_str());
      return;
    }
    if (!StartSubject(*subject, {{"LD_PRELOAD", E2E_ALLOC_COUNTER}, {"ALLOC_COUNTER_FILE", page_path}})) return;
    // Read once Start has returned, so allocations made until then stay out of the result. The
    // value also serves as a test below: a working preload has counted something during start-up,
    // so 0 means it isn't active.
    const uint64_t allocs = page->slot[kSlotAllocations].load();
    const uint64_t frees = page->slot[kSlotFrees].load();
    const PhaseResult r = Measure(*subject, "alloc", settings_.low_rate, settings_.alloc_seconds);
    // Read before Stop, which keeps the shutdown's calls out. At 2,000/s for 8 s about 16,000
    // messages arrive; 160,000 allocations in that time make 10 per message.
    const double allocs_delta = static_cast<double>(page->slot[kSlotAllocations].load() - allocs);
    const double frees_delta = static_cast<double>(page->slot[kSlotFrees].load() - frees);
    subject->Stop();
    if (r.delivered == 0 || allocs == 0) {
      std::printf("  %s: nothing delivered or nothing counted (is the preload refused?)\n", subject->name().c_str());
      continue;
    }
    figures_[subject.get()].allocations_per_message = allocs_delta / static_cast<double>(r.delivered);
    figures_[subject.get()].frees_per_message = frees_delta / static_cast<double>(r.delivered);
  }
}

// Profiles each service at the three rates, with a new process for each profile. A perf error
// skips that profile and the loop goes on; a subject that doesn't start ends the method.
void Bench::RunProfiles() {
  if (!settings_.perf) {
    std::printf("profile: skipped (E2E_PERF=0)\n");
    return;
  }
  // Returns the reason as text, or nothing when perf can be used. A machine without perf still
  // gets the other figures, and the exit status isn't touched.
  if (auto why = PerfUnavailable(peers_.work_dir)) {
    std::printf("profile: skipped, %s\n", why->c_str());
    return;
  }
  for (const double rate : {settings_.rate, settings_.low_rate, settings_.quiet_rate}) {
    for (auto& subject : subjects_) {
      if (!subject->checks_delivery()) continue;
      if (!StartSubject(*subject)) return;
      // Subject and rate together name the directory, for instance lumetra-2000 and lumetra-50,
      // which keeps the recordings of one subject apart.
      const std::string dir = peers_.work_dir + "/" + subject->name() + "-" + std::to_string(static_cast<int>(rate));
      std::filesystem::create_directories(dir);
      // Started just before the load and given the same length as the phase, so that the samples
      // fall while messages flow.
      auto recording = PerfRecording::Start(subject->pid(), std::chrono::seconds(settings_.perf_seconds), dir);
      if (!recording) {
        std::printf("profile of %s: %s\n", subject->name().c_str(), recording.error().message().c_str());
        subject->Stop();
        continue;
      }
      Measure(*subject, "perf", rate, settings_.perf_seconds);
      // Comes before Stop, so the profiled process is still there when the recording ends.
      auto summary = (*recording)->Finish(kTopSymbols);
      subject->Stop();
      if (!summary) {
        std::printf("profile of %s: %s\n", subject->name().c_str(), summary.error().message().c_str());
        continue;
      }
      std::printf("profile of %s at %.0f/s (perf cpu-clock, %s samples): top %zu symbols, self time\n",
                  subject->name().c_str(), rate, summary->samples.c_str(), summary->top_symbols.size());
      for (const auto& l : summary->top_symbols) std::printf("  %6.2f%%  %s\n", l.percent, l.what.c_str());
      std::printf("  by shared object:");
      for (const auto& l : summary->by_object) {
        // Objects under half a percent are left out, so the printed shares may add up to less than
        // 100.
        if (l.percent >= 0.5) std::printf("  %s %.1f%%", l.what.c_str(), l.percent);
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }
}

// Raises the offered rate on one process of the service, without a restart between steps, and
// reports the last rate that came through whole. With steps of 1000, 2000 and 4000 and a loss at
// 4000 it reports 2000.
void Bench::RunSteps() {
  if (settings_.step_rates.empty()) return;
  Subject* service = nullptr;
  for (auto& s : subjects_) {
    // The bare subscribers answer false, and lumetra is the first service in the list, so this
    // finds lumetra and not one of the builds it is compared with.
    if (s->checks_delivery()) {
      service = s.get();
      break;
    }
  }
  std::printf("step-up series on %s, %d s per step\n", service->name().c_str(), settings_.step_seconds);
  if (!StartSubject(*service)) return;
  std::optional<double> best;
  for (double rate : settings_.step_rates) {
    char phase[32];
    std::snprintf(phase, sizeof phase, "%.0f", rate);
    const PhaseResult r = Measure(*service, phase, rate, settings_.step_seconds);
    // A step the publishers could not offer in full ends the series as well, since it says nothing
    // about the service at that rate.
    if (r.lost > 0 || r.duplicated > 0 || r.published.failed > 0 || !r.offered()) break;
    best = rate;
  }
  service->Stop();
  if (best) {
    // best was copied from this same vector, so comparing the two doubles for equality is exact.
    std::printf("  highest rate delivered without loss: %.0f/s%s\n", *best,
                *best == settings_.step_rates.back() ? " (the highest step tried)" : "");
  } else {
    std::printf("  highest rate delivered without loss: none of the steps\n");
  }
}

// Prints a row per subject, then each service's verdicts, then the two client libraries compared.
// The lookups with at need an entry for every subject, which holds because Run gets here only
// after RunRounds has finished without a failed start.
void Bench::PrintRatios() const {
  const Subject& ref = *subjects_[0];
  const SubjectFigures& rf = figures_.at(&ref);
  std::printf("figures (median of %d rounds; x = median of the ratios to %s, round by round)\n", settings_.rounds,
              ref.name().c_str());
  std::printf("  %-18s %21s %22s %21s %21s %13s %9s %11s\n", "", "CPU us/msg at max", "delivered msg/s at max",
              "CPU us/msg at low", "CPU us/msg at quiet", "wake-ups/msg", "peak RSS", "offered/s");
  for (const auto& s : subjects_) {
    const SubjectFigures& f = figures_.at(s.get());
    std::printf("  %-18s %10.1f  %6.2fx %11.0f  %6.2fx %10.1f  %6.2fx %10.1f  %6.2fx %13.2f %6.1f MB %11.0f\n",
                s->name().c_str(), f.Of(Figure::kCpuAtMax), f.RatioTo(rf, Figure::kCpuAtMax),
                f.Of(Figure::kDeliveredAtMax), f.RatioTo(rf, Figure::kDeliveredAtMax), f.Of(Figure::kCpuAtLow),
                f.RatioTo(rf, Figure::kCpuAtLow), f.Of(Figure::kCpuAtQuiet), f.RatioTo(rf, Figure::kCpuAtQuiet),
                f.Of(Figure::kWakeupsAtQuiet), Mb(f.Peak()), f.Of(Figure::kOfferedAtMax));
  }
  for (const auto& s : subjects_) {
    if (!s->checks_delivery()) continue;
    const SubjectFigures& f = figures_.at(s.get());
    const double cpu_max = f.RatioTo(rf, Figure::kCpuAtMax);
    const double delivered = f.RatioTo(rf, Figure::kDeliveredAtMax);
    const double cpu_low = f.RatioTo(rf, Figure::kCpuAtLow);
    std::printf("%s against %s\n", s->name().c_str(), ref.name().c_str());
    std::printf("  CPU per message at max      %5.2fx  [goal <= %.1f: %s]\n", cpu_max, kGoalCpuAtMax,
                Mark(cpu_max > 0 && cpu_max <= kGoalCpuAtMax));
    // No > 0 test is needed here: a missing measurement gives 0, which fails a lower limit by
    // itself.
    std::printf("  delivered rate at max       %5.2fx  [goal >= %.1f: %s]\n", delivered, kGoalDeliveredAtMax,
                Mark(delivered >= kGoalDeliveredAtMax));
    std::printf("  CPU per message at %.0f/s %5.2fx  [goal <= %.1f: %s]\n", settings_.low_rate, cpu_low, kGoalCpuAtLow,
                Mark(cpu_low > 0 && cpu_low <= kGoalCpuAtLow));
    std::printf("  CPU per message at %.0f/s   %5.2fx  (%.1f us/msg); CPU wake-ups per message %.2f (%.2fx)\n",
                settings_.quiet_rate, f.RatioTo(rf, Figure::kCpuAtQuiet), f.Of(Figure::kCpuAtQuiet),
                f.Of(Figure::kWakeupsAtQuiet), f.RatioTo(rf, Figure::kWakeupsAtQuiet));
    const auto it = checks_.find(s.get());
    // Falls back to an empty check, whose clean() is false, so a service without any measured
    // phase reads MISSED.
    const DeliveryCheck c = it != checks_.end() ? it->second : DeliveryCheck{};
    std::printf("  over %d phases: %llu delivered, lost %llu, duplicated %llu, uploads rejected %llu  "
                "[no loss, no duplicates: %s]\n",
                c.phases, static_cast<unsigned long long>(c.delivered), static_cast<unsigned long long>(c.lost),
                static_cast<unsigned long long>(c.duplicated), static_cast<unsigned long long>(c.rejected),
                Mark(c.clean()));
  }
  // The client libraries side by side, both only counting.
  if (!settings_.paho) {
    std::fflush(stdout);
    return;
  }
  // subjects_[1] is the Paho subscriber only while that one is enabled, so the return above must
  // come first.
  const SubjectFigures& paho = figures_.at(subjects_[1].get());
  std::printf("%s against %s (the client libraries alone)\n", subjects_[1]->name().c_str(), ref.name().c_str());
  std::printf("  CPU per message at max %.2fx, delivered rate at max %.2fx, CPU per message at %.0f/s %.2fx, "
              "at %.0f/s %.2fx\n",
              paho.RatioTo(rf, Figure::kCpuAtMax), paho.RatioTo(rf, Figure::kDeliveredAtMax), settings_.low_rate,
              paho.RatioTo(rf, Figure::kCpuAtLow), settings_.quiet_rate, paho.RatioTo(rf, Figure::kCpuAtQuiet));
  std::fflush(stdout);
}

// Goes over the subjects twice: once for a table of them all with their threads, once for the
// goals and mappings of the services alone. A subject without idle figures is passed over both
// times.
void Bench::PrintIdle() const {
  std::printf("idle (after start-up, nothing to send, %d s); peak = VmHWM after the max phase, highest of the rounds\n",
              settings_.idle_seconds);
  std::printf("  %-18s %11s %8s %8s %10s %8s %8s\n", "", "wake-ups/s", "RSS MB", "PSS MB", "anon MB", "priv MB",
              "peak MB");
  for (const auto& s : subjects_) {
    const SubjectFigures& f = figures_.at(s.get());
    if (!f.idle) continue;
    const IdleFigures& i = *f.idle;
    std::printf("  %-18s %11.1f %8.1f %8.1f %10.1f %8.1f %8.1f\n", s->name().c_str(), i.wakeups_per_second,
                Mb(i.memory.rss_kb), Mb(i.memory.pss_kb), Mb(i.memory.anonymous_kb), Mb(i.memory.private_kb),
                Mb(f.Peak()));
    std::printf("    threads (wake-ups/s):");
    for (const auto& t : i.threads) std::printf(" %s[%d] %.1f", t.name.c_str(), static_cast<int>(t.tid), t.per_second);
    std::printf("\n");
  }
  for (const auto& s : subjects_) {
    if (!s->checks_delivery()) continue;
    const SubjectFigures& f = figures_.at(s.get());
    if (!f.idle) continue;
    const IdleFigures& i = *f.idle;
    std::string wakeful;
    for (const auto& t : i.threads) {
      // A thread waking once a second shows 10 or 11 switches in a 10 s window, so 1.0 or 1.1, and
      // is not listed; one at 2.0 is. The tid is added because several threads may share a name.
      if (t.per_second > kWakeupAllowance) wakeful += " " + t.name + "[" + std::to_string(t.tid) + "]";
    }
    std::printf("%s idle goals\n", s->name().c_str());
    std::printf("  no thread wakes more often than the batch interval (%d s; keep-alive %d s)  [%s%s%s]\n",
                kBatchIntervalSeconds, kKeepAliveSeconds, Mark(wakeful.empty()), wakeful.empty() ? "" : ":",
                wakeful.c_str());
    std::printf("  idle RSS %.1f MB  [goal <= %.0f MB: %s]\n", Mb(i.memory.rss_kb), kGoalIdleRssMb,
                Mark(i.memory.rss_kb > 0 && Mb(i.memory.rss_kb) <= kGoalIdleRssMb));
    std::printf("  peak RSS %.1f MB  [goal <= %.0f MB: %s]\n", Mb(f.Peak()), kGoalPeakRssMb,
                Mark(f.Peak() > 0 && Mb(f.Peak()) <= kGoalPeakRssMb));
    std::printf("  idle RSS by mapping (the largest %zu; RSS / PSS / private MB):\n", kTopMappings);
    // The heading speaks of the largest mappings, so by_path has to arrive with the largest first;
    // this loop prints it in the order given.
    for (size_t k = 0; k < i.by_path.size() && k < kTopMappings; ++k) {
      const MappedPath& m = i.by_path[k];
      std::printf("    %6.2f %6.2f %6.2f  %s\n", Mb(m.rss_kb), Mb(m.pss_kb), Mb(m.private_kb), m.path.c_str());
    }
    int64_t rest = 0;
    // With 15 mappings, 12 are listed and the RSS of the other 3 is summed here, so the list and
    // this line together account for all of by_path.
    for (size_t k = kTopMappings; k < i.by_path.size(); ++k) rest += i.by_path[k].rss_kb;
    if (rest > 0) {
      std::printf("    %6.2f                the other %zu mappings\n", Mb(rest), i.by_path.size() - kTopMappings);
    }
  }
  std::fflush(stdout);
}

void Bench::PrintAllocations() const {
  const auto& ref = figures_.at(subjects_[0].get());
  // Without a count for the reference there is no ratio to give, so the whole table is dropped; a
  // service without a count loses only its own row.
  if (!ref.allocations_per_message) return;
  std::printf("allocations per delivered message at %.0f/s (x = ratio to %s)\n", settings_.low_rate,
              subjects_[0]->name().c_str());
  for (const auto& s : subjects_) {
    const SubjectFigures& f = figures_.at(s.get());
    if (!f.allocations_per_message) continue;
    std::printf("  %-18s %7.2f allocations (%.2fx), %7.2f frees\n", s->name().c_str(), *f.allocations_per_message,
                Ratio(*f.allocations_per_message, *ref.allocations_per_message), f.frees_per_message.value_or(0));
  }
  std::fflush(stdout);
}

// Sets the builds side by side and judges the after column alone. Does nothing unless both lumetra
// and lumetra-vs took part. The subjects are found by the names MakeSubjects gives them, so a name
// changed there must be changed here and in PrintBudget.
void Bench::PrintBeforeAfter() const {
  const Subject* before = nullptr;
  const Subject* middle = nullptr;
  const Subject* after = nullptr;
  for (const auto& s : subjects_) {
    if (s->name() == "lumetra") after = s.get();
    if (s->name() == "lumetra-vs") before = s.get();
    if (s->name() == "lumetra-vs2") middle = s.get();
  }
  if (before == nullptr || after == nullptr) return;
  const SubjectFigures& rf = figures_.at(subjects_[0].get());
  // The columns, oldest first; the goal is judged on the last.
  std::vector<const Subject*> columns{before};
  if (middle != nullptr) columns.push_back(middle);
  columns.push_back(after);
  const SubjectFigures& a = figures_.at(after);
  if (middle != nullptr) {
    std::printf("before (lumetra-vs: %s), lumetra-vs2 (%s) and after (lumetra: %s), in the same run; x = ratio to %s\n",
                settings_.lumetra_vs.c_str(), settings_.lumetra_vs2.c_str(), settings_.lumetra.c_str(),
                subjects_[0]->name().c_str());
    std::printf("  %-40s %12s %12s %12s  %s\n", "", "before", "vs2", "after", "goal (after)");
  } else {
    std::printf("before (lumetra-vs: %s) and after (lumetra: %s), in the same run; x = ratio to %s\n",
                settings_.lumetra_vs.c_str(), settings_.lumetra.c_str(), subjects_[0]->name().c_str());
    std::printf("  %-40s %12s %12s  %s\n", "", "before", "after", "goal (after)");
  }
  // One row: `value` of every column, then the goal.
  const auto row = [&](const std::string& what, const auto& value, const char* unit, const std::string& goal) {
    std::printf("  %-40s", what.c_str());
    // The cast lets one format serve the ratios and megabytes, which are doubles, and the lost and
    // duplicated counts, which are uint64_t.
    for (const Subject* s : columns) std::printf(" %10.2f%-2s", static_cast<double>(value(s)), unit);
    std::printf("  %s\n", goal.c_str());
  };
  const auto figures = [&](const Subject* s) -> const SubjectFigures& { return figures_.at(s); };
  auto goal = [](const char* text, bool met) { return std::string(text) + ": " + Mark(met); };
  char label[96];
  std::snprintf(label, sizeof label, "CPU per message at %.0f/s", settings_.low_rate);
  const double cpu_low = a.RatioTo(rf, Figure::kCpuAtLow);
  // row takes a std::string, so label is copied for the call and the buffer can be filled again
  // for the next row.
  row(label, [&](const Subject* s) { return figures(s).RatioTo(rf, Figure::kCpuAtLow); }, "x",
      goal("<= 2.0x", cpu_low > 0 && cpu_low <= kGoalCpuAtLow));
  std::snprintf(label, sizeof label, "CPU per message at %.0f/s", settings_.quiet_rate);
  row(label, [&](const Subject* s) { return figures(s).RatioTo(rf, Figure::kCpuAtQuiet); }, "x", "reported");
  std::snprintf(label, sizeof label, "CPU wake-ups per message at %.0f/s", settings_.quiet_rate);
  row(label, [&](const Subject* s) { return figures(s).Of(Figure::kWakeupsAtQuiet); }, "", "reported");
  const double cpu_max = a.RatioTo(rf, Figure::kCpuAtMax);
  row("CPU per message at max", [&](const Subject* s) { return figures(s).RatioTo(rf, Figure::kCpuAtMax); }, "x",
      goal("<= 1.5x", cpu_max > 0 && cpu_max <= kGoalCpuAtMax));
  const double delivered = a.RatioTo(rf, Figure::kDeliveredAtMax);
  row("delivered rate at max", [&](const Subject* s) { return figures(s).RatioTo(rf, Figure::kDeliveredAtMax); }, "x",
      goal(">= 0.9x", delivered >= kGoalDeliveredAtMax));
  // Returns a copy, because a subject without an entry gets a temporary empty check that a
  // reference would not outlive.
  const auto check = [&](const Subject* s) {
    const auto it = checks_.find(s);
    return it != checks_.end() ? it->second : DeliveryCheck{};
  };
  const DeliveryCheck ca = check(after);
  row("lost", [&](const Subject* s) { return check(s).lost; }, "", goal("none", ca.lost == 0));
  row("duplicated", [&](const Subject* s) { return check(s).duplicated; }, "", goal("none", ca.duplicated == 0));
  // The row's lambda dereferences the optional for every column, so a single build without a count
  // drops the row for all of them.
  const bool all_counted = std::all_of(columns.begin(), columns.end(), [&](const Subject* s) {
    return figures(s).allocations_per_message.has_value();
  });
  if (all_counted) {
    row("allocations per message", [&](const Subject* s) { return *figures(s).allocations_per_message; }, "",
        goal("<= 10", *a.allocations_per_message <= kGoalAllocationsPerMessage));
  }
  const bool all_idle = std::all_of(columns.begin(), columns.end(), [&](const Subject* s) {
    return figures(s).idle.has_value();
  });
  if (all_idle) {
    const MemoryRollup& ma = a.idle->memory;
    // Takes the member to read and returns the function that row calls per column. field is
    // captured by value because it is a parameter of this outer lambda and is gone by the time the
    // inner one runs.
    const auto idle = [&](int64_t MemoryRollup::*field) {
      return [&, field](const Subject* s) { return Mb(figures(s).idle->memory.*field); };
    };
    // 2048 kB is 2.00 MB and meets the goal; 0 is taken as not read and misses it.
    row("private anonymous memory idle, MB", idle(&MemoryRollup::anonymous_kb), "",
        goal("<= 2 MB", ma.anonymous_kb > 0 && Mb(ma.anonymous_kb) <= kGoalPrivateIdleMb));
    row("  all private pages idle, MB", idle(&MemoryRollup::private_kb), "", "");
    row("  RSS idle, MB", idle(&MemoryRollup::rss_kb), "", "");
    row("  PSS idle, MB", idle(&MemoryRollup::pss_kb), "", "");
  }
  const auto flood = [&](int64_t MemoryRollup::*field) {
    return [&, field](const Subject* s) {
      // Takes the highest of the max phases and not the median, so one round with a large
      // footprint shows up in the row. It stays 0 when no run gave a value.
      int64_t highest = 0;
      for (const auto& r : figures(s).max_runs) highest = std::max(highest, r.memory_loaded.*field);
      return Mb(highest);
    };
  };
  // flood returns a function; it is called here at once for the after build, to get the number the
  // goal is judged on.
  const double anon_flood = flood(&MemoryRollup::anonymous_kb)(after);
  row("private anonymous memory under a flood, MB", flood(&MemoryRollup::anonymous_kb), "",
      goal("<= 8 MB", anon_flood > 0 && anon_flood <= kGoalPrivateFloodMb));
  row("  all private pages under a flood, MB", flood(&MemoryRollup::private_kb), "", "");
  row("  RSS under a flood, MB", flood(&MemoryRollup::rss_kb), "", "");
  row("  PSS under a flood, MB", flood(&MemoryRollup::pss_kb), "", "");
  std::fflush(stdout);
}

// The change's budget: every CPU figure three ways (clock ticks to the last arrival, exact
// CPU time over the same window, ticks over the whole phase), each subject's own figure
// with its ratio to the bare subscriber, and after against before as the median of the
// ratios taken round by round.
void Bench::PrintBudget() const {
  const Subject* before = nullptr;
  const Subject* after = nullptr;
  for (const auto& s : subjects_) {
    if (s->name() == "lumetra") after = s.get();
    if (s->name() == "lumetra-vs") before = s.get();
  }
  if (before == nullptr || after == nullptr) return;
  const Subject* bare = subjects_[0].get();
  const SubjectFigures& rf = figures_.at(bare);
  const SubjectFigures& bf = figures_.at(before);
  const SubjectFigures& af = figures_.at(after);
  std::printf("budget: after (lumetra) against before (lumetra-vs) and %s; (x) = ratio to %s, after/before = "
              "median of the round ratios\n",
              bare->name().c_str(), bare->name().c_str());
  std::printf("  %-44s %16s %16s %16s %12s  %s\n", "", "bare", "before", "after", "after/before", "goal");
  const auto row = [&](const std::string& what, Figure which, const std::string& goal, bool judged, double limit,
                       bool lower_is_better) {
    // If before takes 40 us and after 43 us in each round, the ratio is 1.075 and within 1.10; at
    // 45 us it is 1.125 and MISSED. The ratios to the bare subscriber in brackets play no part in
    // the verdict.
    const double ratio = af.RatioTo(bf, which);
    std::printf("  %-44s %10.2f       %10.2f (%.2fx) %10.2f (%.2fx) %11.2fx", what.c_str(), rf.Of(which), bf.Of(which),
                bf.RatioTo(rf, which), af.Of(which), af.RatioTo(rf, which), ratio);
    // With judged false the row ends after the ratio, and goal, limit and lower_is_better are
    // ignored.
    if (judged) {
      const bool met = ratio > 0 && (lower_is_better ? ratio <= limit : ratio >= limit);
      std::printf("  %s: %s", goal.c_str(), Mark(met));
    }
    std::printf("\n");
  };
  char label[96];
  const std::string tolerance = "after/before <= 1.10";
  row("CPU us/msg at max (ticks to last arrival)", Figure::kCpuAtMax, tolerance, true, kGoalCpuToBefore, true);
  row("  exact CPU time, same window", Figure::kRunAtMax, tolerance, true, kGoalCpuToBefore, true);
  row("  ticks over the whole phase", Figure::kWholeAtMax, tolerance, true, kGoalCpuToBefore, true);
  std::snprintf(label, sizeof label, "CPU us/msg at %.0f/s (ticks to last arrival)", settings_.low_rate);
  row(label, Figure::kCpuAtLow, tolerance, true, kGoalCpuToBefore, true);
  row("  exact CPU time, same window", Figure::kRunAtLow, tolerance, true, kGoalCpuToBefore, true);
  row("  ticks over the whole phase", Figure::kWholeAtLow, tolerance, true, kGoalCpuToBefore, true);
  row("delivered msg/s at max", Figure::kDeliveredAtMax, "after/before >= 0.95", true, kGoalDeliveredToBefore,
      false);
  // Shown for reading the row above it: the publishers share the cores with the subject, so a
  // lower delivered rate may come with a lower offered one.
  row("offered msg/s at max", Figure::kOfferedAtMax, "", false, 0, true);
  std::snprintf(label, sizeof label, "CPU us/msg at %.0f/s, exact", settings_.quiet_rate);
  row(label, Figure::kRunAtQuiet, "", false, 0, true);
  // The doubled sign leaves a single percent sign in label. row prints label as an argument of %s,
  // so that sign isn't read as a format again.
  std::snprintf(label, sizeof label, "CPU %% of one core at %.0f/s, exact", settings_.quiet_rate);
  row(label, Figure::kCorePercentAtQuiet, "", false, 0, true);
  // An absolute goal on the after build's own median, not a ratio to before. At 50 messages/s, 100
  // us each make 5 ms of CPU per second, which is 0.5 percent and just meets it.
  const double core = af.Of(Figure::kCorePercentAtQuiet);
  std::printf("  %-44s %s\n", "", (std::string("after <= 0.5 % of one core: ") +
                                   Mark(core > 0 && core <= kGoalCorePercentAtQuiet)).c_str());
  std::snprintf(label, sizeof label, "CPU wake-ups per message at %.0f/s", settings_.quiet_rate);
  row(label, Figure::kWakeupsAtQuiet, "", false, 0, true);
  std::fflush(stdout);
}

// Runs the phases in a fixed order and returns the exit status: 1 when the peers, the subjects or
// a start failed, otherwise 0 whatever the goals say. The rounds come first because the tables are
// built on their figures; the allocation phases add to them, and the profiles and steps print
// their own results.
int Bench::Run() {
  std::printf("e2e_bench: publishers -> mosquitto -> one subject at a time; lumetra (batch_size %d, batch_interval "
              "%d s) posts to a partner endpoint\n",
              kBatchSize, kBatchIntervalSeconds);
  std::printf("  device events of 5 services, QoS 1; %d rounds of max %.0f/s for %d s, low %.0f/s for %d s and quiet "
              "%.0f/s for %d s\n",
              settings_.rounds, settings_.rate, settings_.seconds, settings_.low_rate, settings_.low_seconds,
              settings_.quiet_rate, settings_.quiet_seconds);
  std::printf("  lumetra: %s\n", settings_.lumetra.c_str());
  if (!settings_.lumetra_vs.empty()) std::printf("  lumetra-vs: %s\n", settings_.lumetra_vs.c_str());
  if (!settings_.lumetra_vs.empty() && !settings_.lumetra_vs2.empty()) {
    std::printf("  lumetra-vs2: %s\n", settings_.lumetra_vs2.c_str());
  }
  std::printf("  %d cores\n", CpuCount());
  std::fflush(stdout);
  if (auto st = StartPeers(); !st.ok()) {
    std::fprintf(stderr, "e2e_bench: %s\n", st.message().c_str());
    return 1;
  }
  if (auto st = MakeSubjects(); !st.ok()) {
    std::fprintf(stderr, "e2e_bench: %s\n", st.message().c_str());
    return 1;
  }
  RunRounds();
  // Returns before the tables, because after a broken round figures_ may lack subjects and the
  // lookups with at would throw. A start that fails later leaves the round figures whole, so the
  // tables are still printed and the status is 1.
  if (failed_) return 1;
  RunAllocationPhases();
  RunProfiles();
  RunSteps();
  PrintRatios();
  PrintIdle();
  PrintAllocations();
  PrintBeforeAfter();
  PrintBudget();
  return failed_ ? 1 : 0;
}

}  // namespace
}  // namespace lumetra::bench

// The options are checked before the environment, so --help works even with bad settings. The
// status is 0 after the help, 2 for a bad option or setting, and otherwise what Bench::Run
// returns.
int main(int argc, char** argv) {
  if (auto status = lumetra::bench::CheckArgs("e2e_bench", lumetra::bench::kUsage, argc, argv)) return *status;
  auto settings = lumetra::bench::ReadSettings();
  if (!settings) {
    std::fprintf(stderr, "e2e_bench: bad settings in the environment\n%s", lumetra::bench::kUsage);
    return 2;
  }
  // Applies to the vesk code running inside this process, such as the hub's transport; the
  // services take their log level from their own configuration.
  vesk::log::SetLevel(vesk::log::Level::kWarning);
  return lumetra::bench::Bench(*settings).Run();
}
