// RetryPolicy: how the partner export judges the outcome of one batch upload and how
// long it waits before the next attempt after a failure.
//
// A batch is delivered on a success (IsPartnerSuccess, the one place that says what
// success is: a status of 300 or less). It is kept and tried again after a failure to
// send (connection refused or reset, TLS, time-out), after 408, 429 and every 5xx (the
// partner was away or busy), and after 404 and 410 (the endpoint is missing, not the
// batch: a partner deploying its service must not cost the hub an hour of data).
// 401 and 403 say the token may be stale: the batch is kept while a fresh token is
// fetched. Any other status (400, 413, 422, a 3xx the HTTP client did not follow, ...)
// refuses the batch itself, which would be refused again, so it is dropped.
//
// Pauses grow from `initial`, doubling up to `max`, each with random jitter so many hubs
// that lost the same partner do not all come back at the same instant; a Retry-After of
// the partner (seconds or an HTTP date) is honoured instead, never below `initial` (a
// "0" or a date in the past must not make a tight loop) nor above `retry_after_cap`.
//
// A plain value owned by the batch sender's task; not synchronised.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string_view>

namespace lumetra::exporter {

enum class Verdict {
  kDelivered,  // the partner took the batch
  kRetry,      // keep the batch and try again later
  kAuthFailed,  // keep the batch, fetch a fresh token when it came from the hub, try again later
  kReject,     // the partner refuses this batch: drop it
};

// `status_code` is the final HTTP status; nullopt when no answer came (sending failed).
Verdict Judge(std::optional<long> status_code);

// Seconds to wait from a Retry-After value at `now`: delta-seconds ("120") or an HTTP date
// (IMF-fixdate, RFC 850 or asctime form). A date in the past gives 0; nullopt when the text
// is neither.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view text, std::chrono::system_clock::time_point now);

struct RetrySettings {
  std::chrono::milliseconds initial{1000};
  std::chrono::milliseconds max{60000};
  std::chrono::milliseconds retry_after_cap{std::chrono::minutes(10)};
};

class RetryPolicy {
 public:
  explicit RetryPolicy(RetrySettings settings = {}, uint64_t seed = std::random_device{}());

  // The pause after one more failure in a row. `retry_after` is the answer's header text
  // (empty when none); when it parses, it decides the pause, within [initial, cap].
  std::chrono::milliseconds NextPause(std::string_view retry_after = {},
                                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // A success (or a refusal, which also shows the partner is up) starts the growth anew.
  void Reset() { failures_ = 0; }
  int failures() const { return failures_; }
  const RetrySettings& settings() const { return settings_; }

 private:
  const RetrySettings settings_;
  int failures_ = 0;
  std::mt19937_64 rng_;
};

}  // namespace lumetra::exporter
