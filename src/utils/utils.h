// Retrieval of the hub's bearer token from the hub's cloud-bridge service over the
// message protocol. Runs on the start-up task and blocks it; holds no state between calls.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "vesklib/utils/error.h"
#include "vesklib/utils/time_source.h"

namespace vesk {
class MqttTransport;
}

namespace lumetra {

inline constexpr const char* kTokenRequestType = "cmd.clbridge.get_auth_token";
inline constexpr const char* kTokenReportType = "evt.clbridge.auth_token_report";
inline constexpr const char* kCloudBridgeService = "clbridge";
inline constexpr const char* kCloudBridgeTopic = "pt:j1/mt:cmd/rt:app/rn:clbridge/ad:1";

// The waits of the token request. The defaults give a silent cloud bridge about
// 15 × (5 s + 15 s) = 300 s before start-up gives up; tests shorten them.
struct TokenRetrievalOptions {
  static constexpr int kTokenAttempts = 15;
  static constexpr int64_t kAnswerWaitSec = 5;
  static constexpr std::chrono::seconds kPauseAfterFailure{15};

  int attempts = kTokenAttempts;
  int64_t answer_wait_sec = kAnswerWaitSec;
  std::chrono::milliseconds pause_after_failure = kPauseAfterFailure;
  // Logs "CB is not responding.Retrying" after each unanswered attempt. A caller that
  // makes one attempt of its own and logs the outcome itself turns it off.
  bool log_unanswered = true;
  // Told before each attempt (1-based) with the number of attempts; the service shows it
  // in its status line. Must not wait.
  std::function<void(int attempt, int attempts)> on_attempt;
};

// Asks the cloud bridge for the token on `transport`, expecting the answer on
// "pt:j1/mt:rsp/rt:app/rn:<service_name>/ad:1". Repeats the same request (same uid) up to
// `attempts` times, pausing `pause_after_failure` on `time` after each unanswered one.
// Returns the token, or the request time-out error, "wrong response msg type", or the
// value-type error of a non-string token.
vesk::Result<std::string> LoadHubTokenFromCB(vesk::MqttTransport& transport, const std::string& service_name,
                                            const TokenRetrievalOptions& options = {},
                                            vesk::TimeSource& time = vesk::RealTime());

}  // namespace lumetra
