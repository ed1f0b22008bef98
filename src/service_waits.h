// The service's long waits, shortened from the environment for tests, the demo and the
// benchmarks. Unset variables keep the defaults of each component (connect retries with
// pauses of n×n seconds, 15 token attempts of 5 s with 15-s pauses, 20-s HTTP requests,
// 5-s site requests, 10-s delivery time-out, 2-hour internet wait).
//
//   LUMETRA_START_RETRY_COUNT     bound of the broker connect loop (attempts + 1)
//   LUMETRA_START_RETRY_UNIT_MS   pause unit of the connect loop (pause n×n units)
//   LUMETRA_RECEIVE_TIMEOUT_MS    how long one message waits for one consumer queue
//   LUMETRA_TOKEN_ATTEMPTS        token requests before start-up gives up
//   LUMETRA_TOKEN_WAIT_SEC        wait for the cloud bridge's answer per attempt
//   LUMETRA_TOKEN_PAUSE_MS        pause after a failed attempt
//   LUMETRA_HTTP_TIMEOUT_MS       overall time-out of one request to the partner
//   LUMETRA_SITE_TIMEOUT_SEC      wait for the hub core's site answer
//   LUMETRA_INTERNET_WAIT_SEC     bound of the wait for internet access
//   LUMETRA_INTERNET_PAUSE_MS     pause between two internet checks
//   LUMETRA_RETRY_INITIAL_MS      first pause after a failed batch upload (1 s)
//   LUMETRA_RETRY_MAX_MS          longest pause between two upload attempts (60 s)
//   LUMETRA_RETRY_AFTER_MAX_SEC   longest wait a partner's Retry-After can ask for (600 s)
//   LUMETRA_HEALTH_INTERVAL_SEC   interval of the export's health line (300 s)
//   LUMETRA_RECONNECT_MAX_MS      longest pause between two broker connection attempts
//                                 (10 min; the first pause is 1 s, doubled each time)
//   LUMETRA_MQTT_KEEPALIVE_SEC    keep-alive of the broker connection (30 s; at least 5)
//
// TLS files for an ssl:// or mqtts:// broker (paths; the configuration file keeps its
// keys). Without a CA file the broker is checked against the system's roots; the client
// certificate and its key go together:
//
//   LUMETRA_MQTT_CA_FILE          PEM file of the CA that signed the broker's certificate
//   LUMETRA_MQTT_CERT_FILE        PEM client certificate (chain) for a broker that asks
//   LUMETRA_MQTT_KEY_FILE         PEM private key of that certificate (not encrypted)
//   LUMETRA_STOP_BOUND_MS         how long an orderly stop may take before the process ends
//                                 at once (10 s; the unit's TimeoutStopSec= leaves 5 s more)
//
// The spool of batches the partner has not taken is bounded by two limits, also read here
// (they are not settings of the configuration file, whose keys stay as they are):
//
//   LUMETRA_SPOOL_MAX_BYTES       most bytes of spool files (64 MiB)
//   LUMETRA_SPOOL_MAX_BATCHES     most spool files, a safety net (100,000)
//   LUMETRA_SPOOL_SYNC_SEC        longest time a spooled batch waits for its flush to the
//                                 disk (30 s; 0 flushes every write): what a power cut may cost
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "src/utils/utils.h"

namespace lumetra {

struct BrokerTlsFiles {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  bool empty() const { return ca_file.empty() && cert_file.empty() && key_file.empty(); }
};

struct Waits {
  std::optional<int> start_retry_count;
  std::optional<std::chrono::milliseconds> start_retry_unit;
  std::optional<std::chrono::milliseconds> receive_timeout;
  TokenRetrievalOptions token;
  std::optional<std::chrono::milliseconds> http_timeout;
  std::optional<int64_t> site_request_timeout_sec;
  std::optional<std::chrono::seconds> internet_wait;
  std::optional<std::chrono::milliseconds> internet_pause;
  std::optional<std::chrono::milliseconds> retry_initial;
  std::optional<std::chrono::milliseconds> retry_max;
  std::optional<std::chrono::seconds> retry_after_max;
  std::optional<std::chrono::seconds> health_interval;
  std::optional<uint64_t> spool_max_bytes;
  std::optional<uint64_t> spool_max_batches;
  std::optional<std::chrono::seconds> spool_sync;
  std::optional<std::chrono::milliseconds> reconnect_max;
  std::optional<std::chrono::seconds> keep_alive;
  BrokerTlsFiles broker_tls;
  std::optional<std::chrono::milliseconds> stop_bound;
};

// Reads the variables above; a value that is not a non-negative whole number is ignored.
Waits WaitsFromEnvironment();

}  // namespace lumetra
