/*
 * Brings up the private surroundings of a bench run in dependency order and takes them down again.
 * Start makes the work directory, then the broker, the partner endpoint, the hub core connected
 * through that broker, and last the publishers; the first failure returns at once, and the
 * destructor clears up what had been built. ServiceConfig points a service at these peers, so it
 * needs a Start that got past the broker and the partner.
 */
#include "bench/e2e/bench_peers.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "tools/hubsim/connect.h"
#include "tools/hubsim/sample_site.h"
#include "tools/process/service_process.h"

namespace lumetra::bench {

BenchPeers::~BenchPeers() {
  // The hub core stops answering before its link and the broker go.
  load.reset();
  core.reset();
  // An empty name means Start never got as far as making the directory, so there is nothing to
  // remove.
  if (work_dir.empty()) return;
  if (keep_dir) {
    std::printf("work directory kept: %s\n", work_dir.c_str());
  } else {
    // The error_code overload reports through ec instead of throwing, which must not happen in a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(work_dir, ec);
  }
}

vesk::Status BenchPeers::Start(const std::string& work_dir_prefix, const std::string& hub_client_prefix) {
  auto dir = process::MakeWorkDir(work_dir_prefix);
  if (!dir) return dir.error();
  work_dir = *dir;

  testsupport::MosquittoOptions mo;
  // A generous queue per subscriber, so a burst the subject takes late is not dropped by
  // the broker; what the broker still drops is reported apart.
  mo.config_lines = {"max_queued_messages 1000000", "sys_interval 1"};
  auto started = testsupport::MosquittoBroker::Start(mo);
  if (!started) return started.error();
  broker = std::move(*started);

  partner::PartnerEndpointOptions po;
  po.partner_id = kBenchPartnerId;
  po.token = kBenchToken;
  po.keep_requests = false;
  partner = std::make_unique<partner::PartnerEndpoint>(po);
  if (auto port = partner->Start(); !port) return port.error();

  hubsim::ConnectOptions co;
  co.broker_uri = broker->Uri();
  co.client_id_prefix = hub_client_prefix;
  auto connected = hubsim::ConnectTransport(co);
  if (!connected) return connected.error();
  hub = std::move(*connected);
  core = std::make_unique<hubsim::CoreController>(*hub, hubsim::CoreControllerOptions{hubsim::SampleSite(), false, {}});
  if (auto st = core->Start(); !st.ok()) return st;

  load = std::make_unique<LoadPhase>(broker->Uri());
  return load->Start();
}

vesk::Result<vesk::json::JsonValue> BenchPeers::ServiceConfig(const std::string& client_id_prefix, int batch_size,
                                                          int batch_interval_seconds) const {
  auto config = process::LoadSampleConfig(LUMETRA_SOURCE_DIR);
  if (!config) return config;
  // c refers into config, so the edits below change the value that is returned.
  auto& c = config->as_object();
  c["mqtt_server_uri"] = broker->Uri();
  c["mqtt_client_id_prefix"] = client_id_prefix;
  c["data_ex_url"] = partner->BaseUrl();
  c["partner_id"] = kBenchPartnerId;
  c["dev_hub_token"] = kBenchToken;
  c["batch_size"] = batch_size;
  c["batch_interval"] = batch_interval_seconds;
  c["log_level"] = "info";
  return config;
}

}  // namespace lumetra::bench
