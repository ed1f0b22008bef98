// outage_bench: what a partner outage costs the export. Device events go at a steady rate
// (default 2,000/s for 60 s) through mosquitto to the real `lumetra` executable and on to
// an in-process partner endpoint, twice: once with the partner up throughout, once with the
// partner refusing connections from second 10 to second 40 (stopped, then restarted on
// its port). The service runs with its production retry pauses and spool limits.
//
// Printed for both runs: events delivered, lost (acknowledged by the broker but never
// taken by the partner) and duplicated (taken more than once); for the outage run the
// largest spool seen and the time from the partner's return until the spool was empty and
// every event had arrived; and the service's peak resident memory (VmHWM) in each run, to
// compare. Figures, not assertions: the exit status is non-zero only when a run could not
// be made.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench/e2e/bench_args.h"
#include "bench/e2e/proc_stats.h"
#include "tools/process/service_process.h"
#include "tests/support/mosquitto_broker.h"
#include "tools/hubsim/connect.h"
#include "tools/hubsim/core_controller.h"
#include "tools/hubsim/event_publisher.h"
#include "tools/hubsim/sample_site.h"
#include "tools/partner/partner_endpoint.h"
#include "vesklib/json/value.h"

namespace lumetra::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kPartnerId = "bench";
constexpr const char* kToken = "bench-token";
// Delivery has ended when nothing more arrived for this long after the spool emptied.
constexpr auto kQuietEnd = 5s;
// The longest the run waits for the backlog after publishing ends: the service's largest
// pause between attempts is 60 s.
constexpr auto kDrainLimit = 180s;

struct Settings {
  double rate = 2000;
  int seconds = 60;
  int down_from = 10;
  int down_to = 40;
  bool keep_dir = false;
};

double Mb(int64_t kb) { return static_cast<double>(kb) / 1024.0; }

struct RunResult {
  bool ok = false;
  std::string error;
  hubsim::PublishStats published;
  uint64_t delivered = 0, lost = 0, duplicated = 0;
  uint64_t max_spool_files = 0, max_spool_bytes = 0;
  double drain_seconds = 0;  // partner back -> spool empty and every event arrived
  int64_t peak_rss_kb = 0;
  std::string work_dir;
};

// Files and bytes of the spool directory.
std::pair<uint64_t, uint64_t> SpoolSize(const std::string& dir) {
  uint64_t files = 0, bytes = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".batch") continue;
    ++files;
    bytes += it->file_size(ec);
  }
  return {files, bytes};
}

RunResult Run(const Settings& s, bool outage) {
  RunResult r;
  auto broker = testsupport::MosquittoBroker::Start(testsupport::MosquittoOptions{{"max_queued_messages 1000000"}});
  if (!broker) return r.error = broker.error().message(), r;

  partner::PartnerEndpointOptions po;
  po.partner_id = kPartnerId;
  po.token = kToken;
  po.keep_requests = false;
  partner::PartnerEndpoint partner(po);
  if (auto port = partner.Start(); !port) return r.error = port.error().message(), r;

  hubsim::ConnectOptions co;
  co.broker_uri = (*broker)->Uri();
  co.client_id_prefix = "outage-hub";
  auto hub = hubsim::ConnectTransport(co);
  if (!hub) return r.error = hub.error().message(), r;
  hubsim::CoreController core(**hub, hubsim::CoreControllerOptions{hubsim::SampleSite(), false, {}});
  if (auto st = core.Start(); !st.ok()) return r.error = st.message(), r;

  auto dir = process::MakeWorkDir("lumetra-outage");
  if (!dir) return r.error = dir.error().message(), r;
  r.work_dir = *dir;
  auto config = process::LoadSampleConfig(LUMETRA_SOURCE_DIR);
  if (!config) return r.error = config.error().message(), r;
  auto& c = config->as_object();
  c["mqtt_server_uri"] = (*broker)->Uri();
  c["mqtt_client_id_prefix"] = "lumetra-outage";
  c["data_ex_url"] = partner.BaseUrl();
  c["partner_id"] = kPartnerId;
  c["dev_hub_token"] = kToken;
  c["batch_size"] = 100;
  c["batch_interval"] = 1;
  c["log_level"] = "info";
  c["log_file"] = r.work_dir + "/lumetra.log";
  auto service = process::ServiceProcess::Start(Env("OUTAGE_LUMETRA", std::string(LUMETRA_BINARY_DIR) + "/src/lumetra"), r.work_dir,
                                       vesk::json::ToJson(*config),
                                       std::string(LUMETRA_SOURCE_DIR) + "/defaults/app-manifest.json",
                                       {{"LUMETRA_INTERNET_CHECK_HOST", "localhost"}});
  if (!service) return r.error = service.error().message(), r;
  const auto ready_by = Clock::now() + 60s;
  while (partner.Stats().site_documents == 0) {
    if (Clock::now() > ready_by) return r.error = "no site upload within 60 s", r;
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(2s);

  hubsim::EventPublisherOptions eo;
  eo.broker_uri = (*broker)->Uri();
  eo.rate = s.rate;
  eo.duration = std::chrono::seconds(s.seconds);
  eo.max_in_flight = 5000;
  hubsim::EventPublisher publisher(eo);
  if (auto st = publisher.Connect(); !st.ok()) return r.error = st.message(), r;

  const std::string spool_dir = r.work_dir + "/data/spool";
  const auto start = Clock::now();
  std::optional<Clock::time_point> back_at;
  std::thread publishing([&] { r.published = publisher.Run(); });
  bool down = false;
  // Watches the spool and runs the outage while the publisher runs.
  while (Clock::now() - start < std::chrono::seconds(s.seconds) || !back_at) {
    const auto t = Clock::now() - start;
    if (outage && !down && !back_at && t >= std::chrono::seconds(s.down_from)) {
      partner.Stop();
      down = true;
    }
    if (outage && down && t >= std::chrono::seconds(s.down_to)) {
      if (auto port = partner.Restart(); !port) {
        publisher.Stop();
        publishing.join();
        return r.error = port.error().message(), r;
      }
      down = false;
      back_at = Clock::now();
    }
    if (!outage && t >= std::chrono::seconds(s.seconds)) back_at = Clock::now();
    const auto [files, bytes] = SpoolSize(spool_dir);
    r.max_spool_files = std::max(r.max_spool_files, files);
    r.max_spool_bytes = std::max(r.max_spool_bytes, bytes);
    std::this_thread::sleep_for(100ms);
  }
  publishing.join();

  // The backlog drains: until every acknowledged event arrived and the spool is empty, or
  // nothing moved for a while with the spool empty, or the limit.
  uint64_t seen = partner.Stats().unique_uids;
  auto last_change = Clock::now();
  Clock::time_point drained = Clock::now();
  while (Clock::now() - *back_at < kDrainLimit) {
    const auto [files, bytes] = SpoolSize(spool_dir);
    r.max_spool_files = std::max(r.max_spool_files, files);
    r.max_spool_bytes = std::max(r.max_spool_bytes, bytes);
    const uint64_t now_seen = partner.Stats().unique_uids;
    if (now_seen != seen) {
      seen = now_seen;
      last_change = Clock::now();
    }
    if (files == 0 && now_seen >= r.published.acknowledged) {
      drained = Clock::now();
      break;
    }
    if (files == 0 && Clock::now() - last_change > kQuietEnd) {
      drained = last_change;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  r.drain_seconds = outage ? std::chrono::duration<double>(drained - *back_at).count() : 0;
  r.peak_rss_kb = ReadMemory((*service)->pid()).value_or(Memory{}).peak_kb;
  const auto stats = partner.Stats();
  r.delivered = stats.unique_uids;
  r.duplicated = stats.duplicate_uids;
  r.lost = r.published.acknowledged > r.delivered ? r.published.acknowledged - r.delivered : 0;
  (*service)->Stop();
  core.Stop();
  r.ok = true;
  return r;
}

void Print(const char* title, const RunResult& r) {
  std::printf("%s\n", title);
  std::printf("  published  %llu events in %.1f s (%llu acknowledged by the broker)\n",
              static_cast<unsigned long long>(r.published.published), r.published.seconds,
              static_cast<unsigned long long>(r.published.acknowledged));
  std::printf("  delivered  %llu, lost %llu, duplicated %llu\n", static_cast<unsigned long long>(r.delivered),
              static_cast<unsigned long long>(r.lost), static_cast<unsigned long long>(r.duplicated));
  std::printf("  spool      largest %llu files, %.2f MB\n", static_cast<unsigned long long>(r.max_spool_files),
              static_cast<double>(r.max_spool_bytes) / (1024.0 * 1024.0));
  std::printf("  peak RSS   %.1f MB\n", Mb(r.peak_rss_kb));
  std::fflush(stdout);
}

}  // namespace
}  // namespace lumetra::bench

int main(int argc, char** argv) {
  using namespace lumetra::bench;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--benchmark_")) continue;
    std::printf(
        "Usage: outage_bench\n"
        "Device events through mosquitto and lumetra to a partner endpoint, without and with a\n"
        "partner outage; prints delivered, lost, duplicated, drain time and peak RSS.\n"
        "  OUTAGE_RATE (2000/s), OUTAGE_SECONDS (60), OUTAGE_DOWN_FROM (10), OUTAGE_DOWN_TO (40),\n"
        "  OUTAGE_KEEP_DIR=1 keeps the work directories; OUTAGE_LUMETRA names another lumetra executable.\n");
    return arg == "--help" || arg == "-h" ? 0 : 2;
  }
  Settings s;
  try {
    s.rate = std::stod(Env("OUTAGE_RATE", "2000"));
    s.seconds = std::stoi(Env("OUTAGE_SECONDS", "60"));
    s.down_from = std::stoi(Env("OUTAGE_DOWN_FROM", "10"));
    s.down_to = std::stoi(Env("OUTAGE_DOWN_TO", "40"));
  } catch (const std::exception&) {
    std::fprintf(stderr, "outage_bench: bad OUTAGE_* setting\n");
    return 2;
  }
  s.keep_dir = Env("OUTAGE_KEEP_DIR", "0") == "1";
  std::printf("outage_bench: %.0f events/s for %d s, batch_size 100, batch_interval 1 s, production retry pauses\n",
              s.rate, s.seconds);
  std::fflush(stdout);

  const RunResult calm = Run(s, false);
  if (!calm.ok) {
    std::fprintf(stderr, "outage_bench: %s\n", calm.error.c_str());
    return 1;
  }
  Print("no outage", calm);
  const RunResult outage = Run(s, true);
  if (!outage.ok) {
    std::fprintf(stderr, "outage_bench: %s\n", outage.error.c_str());
    return 1;
  }
  char title[96];
  std::snprintf(title, sizeof title, "partner down from second %d to %d", s.down_from, s.down_to);
  Print(title, outage);
  std::printf("  drained    %.1f s after the partner came back\n", outage.drain_seconds);
  std::printf("summary: lost %llu (target 0), duplicated %llu, drain %.1f s, peak RSS %.1f MB vs %.1f MB "
              "without outage (%+.1f MB, target within 2 MB)\n",
              static_cast<unsigned long long>(outage.lost), static_cast<unsigned long long>(outage.duplicated),
              outage.drain_seconds, Mb(outage.peak_rss_kb), Mb(calm.peak_rss_kb),
              Mb(outage.peak_rss_kb - calm.peak_rss_kb));
  for (const auto* r : {&calm, &outage}) {
    std::error_code ec;
    if (s.keep_dir) {
      std::printf("work directory kept: %s\n", r->work_dir.c_str());
    } else {
      std::filesystem::remove_all(r->work_dir, ec);
    }
  }
  return 0;
}
