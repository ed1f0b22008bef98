/*
 * Sorts the outcome of an upload into a verdict and works out the wait before the next attempt.
 * Judge and ParseRetryAfter keep no state; RetryPolicy holds the count of failures in a row and
 * the random generator. NextPause counts the failure, lets a Retry-After text that parses decide
 * the pause, and otherwise falls back to doubling with jitter. The count grows until Reset() is
 * called.
 */
#include "src/export/retry_policy.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "src/http/partner_post.h"

namespace lumetra::exporter {

Verdict Judge(std::optional<long> status_code) {
  if (!status_code) return Verdict::kRetry;
  const long code = *status_code;
  if (IsPartnerSuccess(code)) return Verdict::kDelivered;
  if (code == 408 || code == 429 || (code >= 500 && code <= 599)) return Verdict::kRetry;
  if (code == 404 || code == 410) return Verdict::kRetry;
  if (code == 401 || code == 403) return Verdict::kAuthFailed;
  return Verdict::kReject;
}

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view text, std::chrono::system_clock::time_point now) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  // Signs and fractions are kept out here: "-5" or "1.5" goes on to the date forms, fits none and
  // gives nullopt.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t seconds = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // A number too long for 64 bits is still "a very long time": the caller caps it.
    if (ec == std::errc::result_out_of_range) return std::chrono::seconds(INT64_MAX / 1000);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    // A thousandth of the limit leaves room for NextPause to turn the seconds into milliseconds
    // without overflow.
    return std::chrono::seconds(std::min<int64_t>(seconds, INT64_MAX / 1000));
  }
  // HTTP dates are always GMT; the three forms a recipient must accept.
  const std::string date(text);
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = strptime(date.c_str(), format, &tm);
    if (end == nullptr || *end != '\0') continue;
    const time_t at = timegm(&tm);
    if (at == static_cast<time_t>(-1)) continue;
    const auto wait = std::chrono::system_clock::from_time_t(at) - now;
    if (wait <= std::chrono::seconds(0)) return std::chrono::seconds(0);
    // Rounded up, so 1.2 s becomes 2 s and the wait does not end before the date.
    return std::chrono::ceil<std::chrono::seconds>(wait);
  }
  return std::nullopt;
}

RetryPolicy::RetryPolicy(RetrySettings settings, uint64_t seed) : settings_(settings), rng_(seed) {}

std::chrono::milliseconds RetryPolicy::NextPause(std::string_view retry_after, std::chrono::system_clock::time_point now) {
  const int step = failures_++;
  if (auto asked = ParseRetryAfter(retry_after, now)) {
    // std::clamp needs floor <= cap, so the cap is raised to the floor. With the defaults "0"
    // gives 1000 ms, "120" gives 120000 and "3600" gives 600000.
    const std::chrono::milliseconds floor = std::max<std::chrono::milliseconds>(settings_.initial, std::chrono::milliseconds(1));
    const std::chrono::milliseconds cap = std::max(floor, settings_.retry_after_cap);
    return std::clamp(std::chrono::milliseconds(*asked), floor, cap);
  }
  // initial × 2^step, without overflowing the shift, capped.
  const int64_t initial = std::max<int64_t>(settings_.initial.count(), 1);
  const int64_t max = std::max<int64_t>(settings_.max.count(), initial);
  int64_t base = initial;
  // With the defaults step 2 gives 4000 ms, jittered within 3000 to 5000; step 6 reaches 64000,
  // cut to 60000. Doubling ends at max, however many failures came before.
  for (int i = 0; i < step && base < max; ++i) base *= 2;
  base = std::min(base, max);
  // Jitter: a random point between three quarters and five quarters of the pause, never
  // above the largest pause.
  std::uniform_int_distribution<int64_t> jitter(base * 3 / 4, base * 5 / 4);
  return std::chrono::milliseconds(std::min(jitter(rng_), max));
}

}  // namespace lumetra::exporter
