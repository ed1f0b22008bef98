#include "src/export/retry_policy.h"

#include <gtest/gtest.h>

namespace lumetra::exporter {
namespace {

using namespace std::chrono_literals;

TEST(RetryPolicyTest, JudgesEveryKindOfAnswer) {
  struct Case {
    std::optional<long> status;
    Verdict verdict;
  };
  const Case cases[] = {
      {200, Verdict::kDelivered}, {204, Verdict::kDelivered}, {300, Verdict::kDelivered},
      {std::nullopt, Verdict::kRetry},  // connection refused, time-out
      {408, Verdict::kRetry},     {429, Verdict::kRetry},     {500, Verdict::kRetry},
      {503, Verdict::kRetry},     {599, Verdict::kRetry},
      {404, Verdict::kRetry},     {410, Verdict::kRetry},  // the endpoint is missing, not the batch
      {401, Verdict::kAuthFailed}, {403, Verdict::kAuthFailed},
      // A redirect the HTTP client did not follow, and refusals of the batch itself.
      {301, Verdict::kReject},    {304, Verdict::kReject},    {399, Verdict::kReject},
      {400, Verdict::kReject},    {413, Verdict::kReject},    {415, Verdict::kReject},
      {422, Verdict::kReject},    {409, Verdict::kReject},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Judge(c.status), c.verdict) << (c.status ? std::to_string(*c.status) : "no answer");
  }
}

TEST(RetryPolicyTest, ReadsRetryAfterInSecondsAndAsHttpDate) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  struct Case {
    std::string text;
    std::optional<std::chrono::seconds> wait;
  };
  const Case cases[] = {
      {"2", 2s},
      {" 120 ", 120s},
      {"0", 0s},
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30s},
      {"Sunday, 06-Nov-94 08:50:37 GMT", 60s},
      {"Sun Nov  6 08:49:47 1994", 10s},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0s},  // already past
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Nov 1994 08:50:07 CET", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRetryAfter(c.text, now), c.wait) << '"' << c.text << '"';
  }
  EXPECT_GE(*ParseRetryAfter("99999999999999999999999", now), std::chrono::seconds(1000000));
}

TEST(RetryPolicyTest, PausesDoubleWithJitterUpToTheLargest) {
  RetryPolicy policy(RetrySettings{1000ms, 60000ms, 600s}, 42);
  const int64_t bases[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
  std::set<int64_t> seen;
  for (int64_t base : bases) {
    const auto pause = policy.NextPause().count();
    EXPECT_GE(pause, base * 3 / 4) << base;
    EXPECT_LE(pause, std::min<int64_t>(base * 5 / 4, 60000)) << base;
    seen.insert(pause);
  }
  EXPECT_GT(seen.size(), 5u);  // jittered, not a fixed schedule
  policy.Reset();
  EXPECT_LE(policy.NextPause().count(), 1250);

  // Two policies with different seeds do not wait in step.
  RetryPolicy a(RetrySettings{}, 1), b(RetrySettings{}, 2);
  bool differ = false;
  for (int i = 0; i < 5; ++i) differ |= a.NextPause() != b.NextPause();
  EXPECT_TRUE(differ);
}

TEST(RetryPolicyTest, RetryAfterDecidesThePauseWithinItsCap) {
  RetryPolicy policy(RetrySettings{50ms, 200ms, 600s}, 7);
  EXPECT_EQ(policy.NextPause("2"), 2000ms);
  EXPECT_EQ(policy.NextPause("86400"), 600000ms);  // a day is capped at ten minutes
  EXPECT_LE(policy.NextPause("not a number").count(), 200);  // ignored: the usual growth
  EXPECT_EQ(policy.failures(), 3);
}

TEST(RetryPolicyTest, RetryAfterNeverAsksForLessThanTheInitialPause) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* retry_after;
    std::chrono::milliseconds pause;
  };
  const Case cases[] = {
      {"0", 1000ms},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 1000ms},  // a date in the past
      {"Sun, 06 Nov 1994 08:49:37 GMT", 1000ms},  // now
      {"1", 1000ms},
      {"3", 3000ms},
  };
  for (const auto& c : cases) {
    RetryPolicy policy(RetrySettings{1000ms, 60000ms, 600s}, 3);
    EXPECT_EQ(policy.NextPause(c.retry_after, now), c.pause) << c.retry_after;
  }
  // A cap below the initial pause can't undercut it either.
  RetryPolicy odd(RetrySettings{2000ms, 60000ms, 1s}, 3);
  EXPECT_EQ(odd.NextPause("30", now), 2000ms);
}

}  // namespace
}  // namespace lumetra::exporter
