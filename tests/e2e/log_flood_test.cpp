// A broken device against the real service: thousands of payloads it cannot read must
// neither flood the log (a line per message would push start-up and TLS errors out of the
// kept log) nor go uncounted. The log keeps a few lines with the count left out; the
// owner's stats keep the exact number.
#include <string>
#include <vector>

#include "tests/e2e/service_fixture.h"
#include "tests/support/wait.h"

namespace lumetra::e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

constexpr int kPayloads = 10000;

struct Garbage {
  const char* name;
  std::string payload;  // what the broken device keeps sending
};

// The lines a dropped payload may cost: the transport's, when no envelope could be read at
// all, or the router's, for an envelope too damaged to forward.
constexpr const char* kDropLines[] = {"<MqttAd> Error processing payload", "<router> Corrupted message dropped"};

class LogFloodTest : public ServiceFixture, public ::testing::WithParamInterface<Garbage> {
 protected:
  uint64_t MalformedDropped() { return std::stoull(Member(ReplyValue(Command("cmd.app.get_stats")), "malformed_dropped")); }
};

TEST_P(LogFloodTest, UnreadablePayloadsAreCountedExactlyAndLoggedAFewTimes) {
  const Garbage& garbage = GetParam();
  Launch();
  ASSERT_TRUE(partner_->WaitForRequests(1, 10s));  // the site upload: the service runs
  // In rounds the broker's queue for the service always holds: a broker drops plain
  // (QoS 0) messages beyond its queue limit (1,000 by default) for a client that reads more
  // slowly than the device sends, and a busy machine's debug build does.
  constexpr int kRound = 500;
  uint64_t dropped = 0;
  for (int sent = 0; sent < kPayloads;) {
    for (int i = 0; i < kRound; ++i, ++sent) PublishRaw(kMeterTopic, garbage.payload);
    ASSERT_TRUE(WaitUntil([&] { return (dropped = MalformedDropped()) >= static_cast<uint64_t>(sent); }, 60s))
        << dropped << " of " << sent << "\n" << broker_->LogText();
  }
  EXPECT_EQ(dropped, static_cast<uint64_t>(kPayloads));
  // The first is written at once, the rest at most once a minute with how many were left out.
  int lines = 0;
  for (const char* line : kDropLines) lines += CountInLog(line);
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 20);
  // A well-formed event after the flood still reaches the partner.
  PublishRaw(kMeterTopic, R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"int","val":1,"uid":"after-flood"})");
  EXPECT_TRUE(WaitUntil([&] { return partner_->Stats().unique_uids >= 1; }, 30s)) << partner_->Summary(1);
}

INSTANTIATE_TEST_SUITE_P(
    BrokenDevice, LogFloodTest,
    ::testing::Values(Garbage{"not_json", "\x01garbage from a broken device"},
                      Garbage{"damaged_envelope", R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"int","val":1,"uid":"x\q"})"}),
    [](const ::testing::TestParamInfo<Garbage>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumetra::e2e
