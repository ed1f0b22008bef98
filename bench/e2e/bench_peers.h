// BenchPeers: what the end-to-end benches run a subject against, started in one go: a work
// directory, a private mosquitto, the partner endpoint, the simulated hub core that answers
// the service's site requests, and the publishers of the load phases. The subjects must be
// gone before the peers are (declare the peers first). Owned by one bench on its main
// thread; no locks.
#pragma once

#include <memory>
#include <string>

#include "bench/e2e/load_phase.h"
#include "tests/support/mosquitto_broker.h"
#include "tools/hubsim/core_controller.h"
#include "tools/partner/partner_endpoint.h"
#include "vesklib/json/value.h"
#include "vesklib/mqtt_transport.h"
#include "vesklib/utils/error.h"

namespace lumetra::bench {

// The partner id and hub token every bench's service runs with.
inline constexpr const char* kBenchPartnerId = "bench";
inline constexpr const char* kBenchToken = "bench-token";

struct BenchPeers {
  std::string work_dir;
  bool keep_dir = false;  // leave the work directory (and say where) instead of removing it
  std::unique_ptr<testsupport::MosquittoBroker> broker;
  std::unique_ptr<partner::PartnerEndpoint> partner;
  std::unique_ptr<vesk::MqttTransport> hub;
  std::unique_ptr<hubsim::CoreController> core;
  std::unique_ptr<LoadPhase> load;

  BenchPeers() = default;
  BenchPeers(const BenchPeers&) = delete;
  BenchPeers& operator=(const BenchPeers&) = delete;
  ~BenchPeers();

  // `work_dir_prefix` names the work directory, `hub_client_prefix` the hub's client ids.
  vesk::Status Start(const std::string& work_dir_prefix, const std::string& hub_client_prefix);

  // The service's settings against these peers (the sample configuration with this
  // broker, partner and token, the batch settings given, log level info); each subject
  // adds its own log file.
  vesk::Result<vesk::json::JsonValue> ServiceConfig(const std::string& client_id_prefix, int batch_size,
                                                int batch_interval_seconds) const;
};

}  // namespace lumetra::bench
