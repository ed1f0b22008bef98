// The real service with a broker that comes only after the start-up's whole connect
// schedule: once the link is up the service goes on as after a first-time connection
// (token installed, app RUNNING, the integration flow with its site request, events
// delivered), with the development token and with the hub's token.
#include "tests/e2e/service_fixture.h"
#include "tests/support/wait.h"

namespace lumetra::e2e {
namespace {

using namespace std::chrono_literals;

struct TokenCase {
  const char* name;
  bool dev_token;
};

class LateBrokerTest : public ServiceFixture, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(LateBrokerTest, ServiceGoesOnOnceTheBrokerComes) {
  const TokenCase& c = GetParam();
  ServiceSettings settings;
  if (!c.dev_token) settings.dev_hub_token = "";
  // Three attempts 0.1 s and 0.4 s apart, then background pauses of at most 1 s.
  settings.env = {"LUMETRA_START_RETRY_COUNT=3", "LUMETRA_START_RETRY_UNIT_MS=100", "LUMETRA_RECONNECT_MAX_MS=1000"};
  settings.before_start = [&] {
    hub_->SetReconnectPauses(100ms, 1s);
    ASSERT_TRUE(broker_->Stop().ok());
  };
  settings.after_start = [&] {
    // The schedule and the token step are over, the link still down.
    ASSERT_TRUE(WaitForLog("<main> No connection to the MQTT broker yet; start-up goes on once the link is up", 1,
                           30s))
        << Log();
    EXPECT_EQ(CountInLog("<main> Hub token is set."), 0);
    ASSERT_TRUE(broker_->Restart().ok());
  };
  Launch(settings);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(WaitForLog("<main> Connected to the MQTT broker; going on with the start-up")) << Log();
  EXPECT_TRUE(WaitForLog("<main> Hub token is set.")) << Log();

  const std::optional<vesk::json::JsonValue> states = WaitForStates(20s);
  ASSERT_TRUE(states) << Log();
  EXPECT_EQ(Member(*states, "app"), "RUNNING");
  EXPECT_EQ(Member(*states, "connection"), "CONNECTED");
  EXPECT_EQ(Member(*states, "config"), "CONFIGURED");

  // The site request of the integration flow, with the token of the source in use.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return partner_->Stats().site_documents >= 1; }, 15s)) << Log();
  const std::string bearer = std::string("Bearer ") + (c.dev_token ? kDevToken : kBridgeToken);
  for (const auto& r : partner_->Requests()) EXPECT_EQ(r.Header("Authorization"), bearer);
  EXPECT_EQ(bridge_->answered(), c.dev_token ? 0u : 1u);

  // Device events reach the partner.
  raw_ = std::make_unique<testsupport::RawMqttClient>(broker_->Uri(), "e2e-raw-late");
  ASSERT_TRUE(raw_->Connect()) << raw_->last_error();
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        PublishRaw(kMeterTopic, DeviceEvent("after-late-broker"));
        if (!partner_->WaitForEnvelopes(1, 2s)) return false;
        for (const auto& r : partner_->Requests()) {
          if (r.body.find("\"after-late-broker\"") != std::string::npos) return true;
        }
        return false;
      },
      30s))
      << Log();
}

INSTANTIATE_TEST_SUITE_P(TokenSources, LateBrokerTest,
                         ::testing::Values(TokenCase{"DevelopmentToken", true}, TokenCase{"HubToken", false}),
                         [](const ::testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumetra::e2e
