// e2e_bench: the whole road of a device event, measured. A publisher sends device events
// (about 300 bytes, QoS 1, the five exported services) through a private mosquitto to the
// real `lumetra` executable, which batches them (100 per batch, or every second) and posts
// them to an in-process partner endpoint that counts envelopes by uid.
//
// Printed: sustained messages per second delivered at an offered rate (default 10,000/s
// for 30 s) with the messages lost and duplicated; the highest offered rate of a series
// of steps that arrives without loss; the service's CPU time per delivered message (utime
// + stime from /proc/<pid>/stat); its resident memory when idle (VmRSS) and its peak
// (VmHWM). A figure, not an assertion: the exit status is non-zero only when the run
// could not be made.
//
// The publisher, the broker and the partner endpoint share the machine with the service,
// so on a small machine they compete with it for the cores.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e/proc_stats.h"
#include "bench/e2e/service_process.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/raw_mqtt_client.h"
#include "tools/hubsim/connect.h"
#include "tools/hubsim/core_controller.h"
#include "tools/hubsim/event_publisher.h"
#include "tools/hubsim/sample_site.h"
#include "tools/partner/partner_endpoint.h"
#include "vesklib/json/value.h"
#include "vesklib/log/logger.h"

namespace lumetra::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kUsage =
    "Usage: e2e_bench\n"
    "\n"
    "Runs device events through mosquitto and the lumetra executable to a partner endpoint\n"
    "and prints throughput, loss, CPU per message and memory. Settings by environment:\n"
    "  E2E_RATE          offered events per second of the main run (default 10000)\n"
    "  E2E_SECONDS       length of the main run (default 30)\n"
    "  E2E_STEP_RATES    offered rates of the step-up series, comma-separated\n"
    "                    (default 2000,5000,10000,15000,20000,30000; \"none\" skips it;\n"
    "                    the series stops at the first step with a loss)\n"
    "  E2E_STEP_SECONDS  length of each step (default 10)\n"
    "  E2E_KEEP_DIR=1    keep the work directory (configuration, service log)\n"
    "Options starting with --benchmark_ are accepted and ignored.\n";

constexpr const char* kPartnerId = "bench";
constexpr const char* kToken = "bench-token";
constexpr double kTargetMicrosPerMessage = 30;
constexpr double kTargetIdleRssMb = 8;
constexpr double kTargetPeakRssMb = 16;
// A step counts as offered when the publisher reached this share of its rate.
constexpr double kOfferedShare = 0.95;
// Delivery has ended when nothing more arrived for this long (batches leave every second).
constexpr auto kQuietEnd = 5s;
constexpr double kRatePerPublisher = 25000;
constexpr int kInFlightPerPublisher = 5000;

struct Settings {
  double rate = 10000;
  int seconds = 30;
  std::vector<double> step_rates = {2000, 5000, 10000, 15000, 20000, 30000};
  int step_seconds = 10;
  bool keep_dir = false;
};

std::string Env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

std::optional<Settings> ReadSettings() {
  Settings s;
  try {
    s.rate = std::stod(Env("E2E_RATE", "10000"));
    s.seconds = std::stoi(Env("E2E_SECONDS", "30"));
    s.step_seconds = std::stoi(Env("E2E_STEP_SECONDS", "10"));
    const std::string steps = Env("E2E_STEP_RATES", "2000,5000,10000,15000,20000,30000");
    s.step_rates.clear();
    if (steps != "none") {
      std::stringstream list(steps);
      for (std::string item; std::getline(list, item, ',');) s.step_rates.push_back(std::stod(item));
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (s.rate <= 0 || s.seconds <= 0 || s.step_seconds <= 0) return std::nullopt;
  std::sort(s.step_rates.begin(), s.step_rates.end());
  s.keep_dir = Env("E2E_KEEP_DIR", "0") == "1";
  return s;
}

double Mb(int64_t kb) { return static_cast<double>(kb) / 1024.0; }

// The broker's count of messages it dropped (a full queue of a slow subscriber), from its
// $SYS topic; a loss there is the service not keeping up with the broker.
class BrokerDrops {
 public:
  explicit BrokerDrops(const std::string& uri) : client_(uri, "e2e-bench-sys") {}
  bool Start() { return client_.Connect() && client_.Subscribe("$SYS/broker/publish/messages/dropped", 0); }
  int64_t Latest() {
    while (auto m = client_.Next(0ms)) {
      try {
        latest_ = std::stoll(m->payload);
      } catch (const std::exception&) {
      }
    }
    return latest_;
  }

 private:
  testsupport::RawMqttClient client_;
  int64_t latest_ = 0;
};

struct PhaseResult {
  double asked_rate = 0;
  int publishers = 0;
  hubsim::PublishStats published;
  uint64_t delivered = 0;
  uint64_t lost = 0;
  uint64_t duplicated = 0;
  uint64_t rejected = 0;
  int64_t broker_dropped = 0;
  double delivery_seconds = 0;  // from the first publish to the last arrival
  double cpu_micros = 0;
  double harness_cpu_micros = 0;  // this process: publishers, partner endpoint, hub core
  double machine_busy = 0;        // share of all cores busy during the phase
  double sustained() const { return delivery_seconds > 0 ? static_cast<double>(delivered) / delivery_seconds : 0; }
  double micros_per_message() const { return delivered > 0 ? cpu_micros / static_cast<double>(delivered) : 0; }
  bool lossless() const {
    return lost == 0 && duplicated == 0 && published.failed == 0 &&
           published.offered_rate() >= kOfferedShare * asked_rate;
  }
};

class Bench {
 public:
  Bench(Settings settings) : settings_(std::move(settings)) {}
  int Run();

 private:
  vesk::Status StartPeers();
  vesk::Status StartService();
  PhaseResult Phase(double rate, int seconds, uint64_t seed);
  void PrintPhase(const std::string& title, const PhaseResult& r) const;

  Settings settings_;
  std::unique_ptr<testsupport::MosquittoBroker> broker_;
  std::unique_ptr<partner::PartnerEndpoint> partner_;
  std::unique_ptr<vesk::MqttTransport> hub_;
  std::unique_ptr<hubsim::CoreController> core_;
  std::unique_ptr<BrokerDrops> drops_;
  std::unique_ptr<ServiceProcess> service_;
  std::string work_dir_;
};

vesk::Status Bench::StartPeers() {
  testsupport::MosquittoOptions mo;
  // A generous queue per subscriber, so a burst the service takes late is not dropped by
  // the broker; what the broker still drops is reported apart.
  mo.config_lines = {"max_queued_messages 1000000", "sys_interval 1"};
  auto broker = testsupport::MosquittoBroker::Start(mo);
  if (!broker) return broker.error();
  broker_ = std::move(*broker);

  partner::PartnerEndpointOptions po;
  po.partner_id = kPartnerId;
  po.token = kToken;
  po.keep_requests = false;
  partner_ = std::make_unique<partner::PartnerEndpoint>(po);
  if (auto port = partner_->Start(); !port) return port.error();

  hubsim::ConnectOptions co;
  co.broker_uri = broker_->Uri();
  co.client_id_prefix = "e2e-hub";
  auto hub = hubsim::ConnectTransport(co);
  if (!hub) return hub.error();
  hub_ = std::move(*hub);
  core_ = std::make_unique<hubsim::CoreController>(*hub_, hubsim::CoreControllerOptions{hubsim::SampleSite(), false, {}});
  if (auto st = core_->Start(); !st.ok()) return st;

  drops_ = std::make_unique<BrokerDrops>(broker_->Uri());
  if (!drops_->Start()) return vesk::Error("can't subscribe the broker's $SYS topics");
  return {};
}

vesk::Status Bench::StartService() {
  auto dir = MakeWorkDir("lumetra-e2e");
  if (!dir) return dir.error();
  work_dir_ = *dir;
  auto config = LoadSampleConfig(LUMETRA_SOURCE_DIR);
  if (!config) return config.error();
  auto& c = config->as_object();
  c["mqtt_server_uri"] = broker_->Uri();
  c["mqtt_client_id_prefix"] = "lumetra-bench";
  c["data_ex_url"] = partner_->BaseUrl();
  c["partner_id"] = kPartnerId;
  c["dev_hub_token"] = kToken;
  c["batch_size"] = 100;
  c["batch_interval"] = 1;
  c["log_level"] = "info";
  c["log_file"] = work_dir_ + "/lumetra.log";

  auto service = ServiceProcess::Start(std::string(LUMETRA_BINARY_DIR) + "/src/lumetra", work_dir_,
                                       vesk::json::ToJson(*config),
                                       std::string(LUMETRA_SOURCE_DIR) + "/defaults/app-manifest.json",
                                       {{"LUMETRA_INTERNET_CHECK_HOST", "localhost"}});
  if (!service) return service.error();
  service_ = std::move(*service);

  // The export subscribes the device topics before it uploads the site structure, so the
  // first site document says the service is ready for events.
  const auto deadline = Clock::now() + 60s;
  while (partner_->Stats().site_documents == 0) {
    if (!service_->Running()) return vesk::Error("the service exited during start-up");
    if (Clock::now() > deadline) return vesk::Error("the service did not upload the site structure within 60 s");
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

PhaseResult Bench::Phase(double rate, int seconds, uint64_t seed) {
  PhaseResult r;
  r.asked_rate = rate;
  const partner::PartnerStats before = partner_->Stats();
  const int64_t dropped_before = drops_->Latest();
  const int64_t cpu_before = CpuMicros(service_->pid()).value_or(0);
  const int64_t harness_before = CpuMicros(getpid()).value_or(0);
  const MachineCpu machine_before = ReadMachineCpu().value_or(MachineCpu{});

  // Rates beyond what one publishing connection sustains are shared by several.
  const int publishers = std::max(1, static_cast<int>(std::ceil(rate / kRatePerPublisher)));
  std::vector<std::unique_ptr<hubsim::EventPublisher>> clients;
  for (int i = 0; i < publishers; ++i) {
    hubsim::EventPublisherOptions po;
    po.broker_uri = broker_->Uri();
    po.rate = rate / publishers;
    po.duration = std::chrono::seconds(seconds);
    po.seed = seed * 100 + static_cast<uint64_t>(i);
    po.max_in_flight = kInFlightPerPublisher;
    clients.push_back(std::make_unique<hubsim::EventPublisher>(po));
    if (auto st = clients.back()->Connect(); !st.ok()) {
      std::fprintf(stderr, "e2e_bench: publisher: %s\n", st.message().c_str());
      return r;
    }
  }
  const auto start = Clock::now();
  std::vector<hubsim::PublishStats> parts(clients.size());
  {
    std::vector<std::thread> runs;
    for (size_t i = 0; i < clients.size(); ++i) runs.emplace_back([&, i] { parts[i] = clients[i]->Run(); });
    for (auto& t : runs) t.join();
  }
  for (const auto& p : parts) {
    r.published.published += p.published;
    r.published.acknowledged += p.acknowledged;
    r.published.failed += p.failed;
    r.published.bytes += p.bytes;
    r.published.seconds = std::max(r.published.seconds, p.seconds);
  }
  r.publishers = publishers;

  // Wait for the rest to arrive, until all did or nothing moved for a while.
  uint64_t seen = partner_->Stats().unique_uids;
  auto last_arrival = Clock::now();
  while (seen - before.unique_uids < r.published.acknowledged && Clock::now() - last_arrival < kQuietEnd) {
    std::this_thread::sleep_for(50ms);
    const uint64_t now_seen = partner_->Stats().unique_uids;
    if (now_seen != seen) {
      seen = now_seen;
      last_arrival = Clock::now();
    }
  }
  const int64_t cpu_after = CpuMicros(service_->pid()).value_or(cpu_before);
  const int64_t harness_after = CpuMicros(getpid()).value_or(harness_before);
  const MachineCpu machine_after = ReadMachineCpu().value_or(machine_before);
  std::this_thread::sleep_for(1500ms);  // the broker's $SYS figures come once a second
  const partner::PartnerStats after = partner_->Stats();

  r.delivered = after.unique_uids - before.unique_uids;
  r.duplicated = after.duplicate_uids - before.duplicate_uids;
  r.rejected = after.rejected - before.rejected;
  r.lost = r.published.acknowledged > r.delivered ? r.published.acknowledged - r.delivered : 0;
  r.broker_dropped = drops_->Latest() - dropped_before;
  r.delivery_seconds = std::chrono::duration<double>(last_arrival - start).count();
  r.cpu_micros = static_cast<double>(cpu_after - cpu_before);
  r.harness_cpu_micros = static_cast<double>(harness_after - harness_before);
  if (machine_after.total > machine_before.total) {
    r.machine_busy = static_cast<double>(machine_after.busy - machine_before.busy) /
                     static_cast<double>(machine_after.total - machine_before.total);
  }
  return r;
}

void Bench::PrintPhase(const std::string& title, const PhaseResult& r) const {
  std::printf("%s\n", title.c_str());
  std::printf("  offered    %.0f/s by %d publishers: %llu events published in %.1f s (%llu acknowledged by the "
              "broker, %llu refused, mean %.0f bytes)\n",
              r.published.offered_rate(), r.publishers, static_cast<unsigned long long>(r.published.published), r.published.seconds,
              static_cast<unsigned long long>(r.published.acknowledged),
              static_cast<unsigned long long>(r.published.failed), r.published.mean_size());
  std::printf("  delivered  %llu, lost %llu, duplicated %llu, uploads rejected %llu, dropped by the broker %lld\n",
              static_cast<unsigned long long>(r.delivered), static_cast<unsigned long long>(r.lost),
              static_cast<unsigned long long>(r.duplicated), static_cast<unsigned long long>(r.rejected),
              static_cast<long long>(r.broker_dropped));
  std::printf("  sustained  %.0f msgs/s delivered (first publish to last arrival); service CPU %.1f us/msg\n",
              r.sustained(), r.micros_per_message());
  std::printf("  machine    %.0f%% of %d cores busy; publishers + partner endpoint used %.1f us/msg\n",
              100 * r.machine_busy, CpuCount(),
              r.delivered > 0 ? r.harness_cpu_micros / static_cast<double>(r.delivered) : 0.0);
  if (r.published.offered_rate() < kOfferedShare * r.asked_rate) {
    std::printf("  (the publishers fell short of the asked %.0f/s on this machine)\n", r.asked_rate);
  }
  std::fflush(stdout);
}

int Bench::Run() {
  std::printf("e2e_bench: publisher -> mosquitto -> lumetra (batch_size 100, batch_interval 1 s) -> partner endpoint\n");
  std::printf("  device events of 5 services, QoS 1; main run %.0f/s for %d s; steps of %d s\n", settings_.rate,
              settings_.seconds, settings_.step_seconds);
  std::fflush(stdout);
  if (auto st = StartPeers(); !st.ok()) {
    std::fprintf(stderr, "e2e_bench: %s\n", st.message().c_str());
    return 1;
  }
  if (auto st = StartService(); !st.ok()) {
    std::fprintf(stderr, "e2e_bench: %s\n", st.message().c_str());
    std::ifstream out(work_dir_ + "/service.out");
    std::fprintf(stderr, "--- service output:\n%s\n", std::string(std::istreambuf_iterator<char>(out), {}).c_str());
    return 1;
  }
  std::this_thread::sleep_for(2s);
  const Memory idle = ReadMemory(service_->pid()).value_or(Memory{});
  std::printf("idle: RSS %.1f MB (target <= %.0f MB)\n", Mb(idle.rss_kb), kTargetIdleRssMb);
  std::fflush(stdout);

  const PhaseResult main_run = Phase(settings_.rate, settings_.seconds, 1);
  PrintPhase("main run", main_run);
  const Memory after_main = ReadMemory(service_->pid()).value_or(Memory{});

  std::optional<double> best;
  std::string steps_note = settings_.step_rates.empty() ? "skipped" : "";
  uint64_t seed = 2;
  for (double rate : settings_.step_rates) {
    std::this_thread::sleep_for(2s);
    const PhaseResult step = Phase(rate, settings_.step_seconds, seed++);
    char title[64];
    std::snprintf(title, sizeof title, "step %.0f/s", rate);
    PrintPhase(title, step);
    if (!step.lossless()) break;
    best = rate;
  }
  const Memory end = ReadMemory(service_->pid()).value_or(after_main);
  const bool alive = service_->Running();

  const bool all_delivered = main_run.lost == 0 && main_run.duplicated == 0 && main_run.published.published > 0;
  auto mark = [](bool ok) { return ok ? "met" : "MISSED"; };
  std::printf("summary\n");
  std::printf("  sustained at %.0f/s offered: %.0f msgs/s, lost %llu, duplicated %llu  [all delivered: %s]\n",
              main_run.published.offered_rate(), main_run.sustained(), static_cast<unsigned long long>(main_run.lost),
              static_cast<unsigned long long>(main_run.duplicated), mark(all_delivered));
  if (best) {
    std::printf("  highest rate delivered without loss: %.0f/s%s\n", *best,
                *best == settings_.step_rates.back() ? " (the highest step tried)" : "");
  } else {
    std::printf("  highest rate delivered without loss: %s\n",
                steps_note.empty() ? "none of the steps" : steps_note.c_str());
  }
  std::printf("  service CPU: %.1f us/msg  [<= %.0f: %s]\n", main_run.micros_per_message(), kTargetMicrosPerMessage,
              mark(main_run.delivered > 0 && main_run.micros_per_message() <= kTargetMicrosPerMessage));
  std::printf("  idle RSS: %.1f MB  [<= %.0f MB: %s]\n", Mb(idle.rss_kb), kTargetIdleRssMb,
              mark(idle.rss_kb > 0 && Mb(idle.rss_kb) <= kTargetIdleRssMb));
  std::printf("  peak RSS: %.1f MB after the main run, %.1f MB at the end  [<= %.0f MB: %s]\n", Mb(after_main.peak_kb),
              Mb(end.peak_kb), kTargetPeakRssMb, mark(end.peak_kb > 0 && Mb(end.peak_kb) <= kTargetPeakRssMb));
  if (!alive) std::printf("  the service was no longer running at the end\n");
  std::fflush(stdout);

  service_.reset();
  core_.reset();
  if (settings_.keep_dir) {
    std::printf("work directory kept: %s\n", work_dir_.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(work_dir_, ec);
  }
  return 0;
}

}  // namespace
}  // namespace lumetra::bench

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(lumetra::bench::kUsage, stdout);
      return 0;
    }
    if (arg.rfind("--benchmark_", 0) != 0) {
      std::fprintf(stderr, "e2e_bench: unknown option %s\n%s", arg.c_str(), lumetra::bench::kUsage);
      return 2;
    }
  }
  auto settings = lumetra::bench::ReadSettings();
  if (!settings) {
    std::fprintf(stderr, "e2e_bench: bad settings in the environment\n%s", lumetra::bench::kUsage);
    return 2;
  }
  vesk::log::SetLevel(vesk::log::Level::kWarning);
  return lumetra::bench::Bench(*settings).Run();
}
