/*
 * Builds one Waits value from the LUMETRA_* environment variables. A numeric field is assigned
 * only when its variable holds a usable number; otherwise an optional stays empty and a token
 * option keeps the default of its own struct. The three TLS paths are taken as text, unchecked.
 * Nothing is cached, so each call reads the environment again, and no other thread may change it
 * meanwhile, since getenv returns a pointer into it.
 */
#include "src/service_waits.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace lumetra {

namespace {

// Unset, empty, malformed, negative and too large values all give nothing, and nothing is logged,
// so the caller can't tell a mistyped variable from a missing one.
std::optional<int64_t> ReadWholeNumber(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return std::nullopt;
  std::string_view text(raw);
  int64_t value = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that doesn't fit, so the end pointer is checked too:
  // "250" gives 250, "10s" stops at the s and is dropped. "0" passes.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::string ReadText(const char* name) {
  const char* raw = std::getenv(name);
  return raw == nullptr ? std::string() : std::string(raw);
}

}  // namespace

Waits WaitsFromEnvironment() {
  Waits waits;
  if (auto v = ReadWholeNumber("LUMETRA_START_RETRY_COUNT")) waits.start_retry_count = static_cast<int>(*v);
  if (auto v = ReadWholeNumber("LUMETRA_START_RETRY_UNIT_MS")) waits.start_retry_unit = std::chrono::milliseconds(*v);
  if (auto v = ReadWholeNumber("LUMETRA_RECEIVE_TIMEOUT_MS")) waits.receive_timeout = std::chrono::milliseconds(*v);
  // Zero is accepted here and makes LoadHubTokenFromCB send no request at all.
  if (auto v = ReadWholeNumber("LUMETRA_TOKEN_ATTEMPTS")) waits.token.attempts = static_cast<int>(*v);
  if (auto v = ReadWholeNumber("LUMETRA_TOKEN_WAIT_SEC")) waits.token.answer_wait_sec = *v;
  if (auto v = ReadWholeNumber("LUMETRA_TOKEN_PAUSE_MS")) waits.token.pause_after_failure = std::chrono::milliseconds(*v);
  if (auto v = ReadWholeNumber("LUMETRA_HTTP_TIMEOUT_MS")) waits.http_timeout = std::chrono::milliseconds(*v);
  if (auto v = ReadWholeNumber("LUMETRA_SITE_TIMEOUT_SEC")) waits.site_request_timeout_sec = *v;
  if (auto v = ReadWholeNumber("LUMETRA_INTERNET_WAIT_SEC")) waits.internet_wait = std::chrono::seconds(*v);
  if (auto v = ReadWholeNumber("LUMETRA_INTERNET_PAUSE_MS")) waits.internet_pause = std::chrono::milliseconds(*v);
  if (auto v = ReadWholeNumber("LUMETRA_RETRY_INITIAL_MS")) waits.retry_initial = std::chrono::milliseconds(*v);
  if (auto v = ReadWholeNumber("LUMETRA_RETRY_MAX_MS")) waits.retry_max = std::chrono::milliseconds(*v);
  if (auto v = ReadWholeNumber("LUMETRA_RETRY_AFTER_MAX_SEC")) waits.retry_after_max = std::chrono::seconds(*v);
  if (auto v = ReadWholeNumber("LUMETRA_HEALTH_INTERVAL_SEC")) waits.health_interval = std::chrono::seconds(*v);
  if (auto v = ReadWholeNumber("LUMETRA_SPOOL_MAX_BYTES")) waits.spool_max_bytes = static_cast<uint64_t>(*v);
  if (auto v = ReadWholeNumber("LUMETRA_SPOOL_MAX_BATCHES")) waits.spool_max_batches = static_cast<uint64_t>(*v);
  if (auto v = ReadWholeNumber("LUMETRA_SPOOL_SYNC_SEC")) waits.spool_sync = std::chrono::seconds(*v);
  if (auto v = ReadWholeNumber("LUMETRA_RECONNECT_MAX_MS")) waits.reconnect_max = std::chrono::milliseconds(*v);
  if (auto v = ReadWholeNumber("LUMETRA_MQTT_KEEPALIVE_SEC")) waits.keep_alive = std::chrono::seconds(*v);
  // An unset variable gives an empty path, the same as one set to nothing.
  waits.broker_tls.ca_file = ReadText("LUMETRA_MQTT_CA_FILE");
  waits.broker_tls.cert_file = ReadText("LUMETRA_MQTT_CERT_FILE");
  waits.broker_tls.key_file = ReadText("LUMETRA_MQTT_KEY_FILE");
  if (auto v = ReadWholeNumber("LUMETRA_STOP_BOUND_MS")) waits.stop_bound = std::chrono::milliseconds(*v);
  return waits;
}

}  // namespace lumetra
