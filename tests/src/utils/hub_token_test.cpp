// The hub-token retrieval against a private broker: the hub simulator's cloud bridge for
// the plain answer and the silent bridge, and a scripted bridge of the test's own for the
// answers a real bridge should never give (wrong type, a token that is not text, an
// answer only to a repeated request). Waits are a second, pauses milliseconds.
#include "src/utils/utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/connected_transport.h"
#include "tests/support/mosquitto_broker.h"
#include "tools/hubsim/cloud_bridge.h"
#include "vesklib/errors.h"
#include "vesklib/log/logger.h"
#include "vesklib/message.h"
#include "vesklib/message_ch.h"
#include "vesklib/mqtt_transport.h"

namespace lumetra {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServiceName = "lumetra-token-test";

TokenRetrievalOptions ShortWaits(int attempts) {
  TokenRetrievalOptions options;
  options.attempts = attempts;
  options.answer_wait_sec = 1;
  options.pause_after_failure = 10ms;
  return options;
}

// A bridge that answers the n-th request (counting from 1) and later ones with a scripted
// envelope, and records the uid of every request it saw.
class ScriptedBridge {
 public:
  struct Script {
    int first_answered = 1;
    std::string type = kTokenReportType;
    vesk::MsgValue value = std::string("scripted-token");
    std::string value_type = "string";
  };

  ScriptedBridge(vesk::MqttTransport& transport, Script script)
      : transport_(transport), script_(std::move(script)), inbound_(vesk::NewMessageCh(10)) {}
  ~ScriptedBridge() {
    transport_.UnregisterChannel(kChannel);
    inbound_->Close();
    if (task_.joinable()) task_.join();
    (void)transport_.Unsubscribe(kCloudBridgeTopic);
  }

  vesk::Status Start() {
    if (auto st = transport_.Subscribe(kCloudBridgeTopic); !st.ok()) return st;
    transport_.RegisterChannelWithFilter(kChannel, inbound_, vesk::VeskFilter{kCloudBridgeTopic, "*", kTokenRequestType});
    task_ = std::thread([this] { Run(); });
    return {};
  }

  std::vector<std::string> RequestUids() const {
    std::lock_guard lock(mu_);
    return uids_;
  }

 private:
  static constexpr const char* kChannel = "scripted-clbridge";

  void Run() {
    while (auto msg = inbound_->Receive()) {
      const vesk::VeskMessage& request = *msg->Payload;
      int seen = 0;
      {
        std::lock_guard lock(mu_);
        uids_.push_back(request.UID);
        seen = static_cast<int>(uids_.size());
      }
      if (seen < script_.first_answered) continue;
      vesk::VeskMessage reply = vesk::NewMessage(script_.type, "clbridge", script_.value_type, script_.value,
                                                 std::nullopt, std::nullopt, &request);
      (void)transport_.RespondToRequest(request, reply);
    }
  }

  vesk::MqttTransport& transport_;
  const Script script_;
  vesk::MessageCh inbound_;
  std::thread task_;
  mutable std::mutex mu_;
  std::vector<std::string> uids_;
};

class HubTokenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto b = testsupport::MosquittoBroker::Start();
    ASSERT_TRUE(b) << b.error().message();
    broker_ = std::move(*b);
  }
  static void TearDownTestSuite() { broker_.reset(); }

  void SetUp() override {
    ASSERT_NE(broker_, nullptr);
    static std::atomic<int> serial{0};
    const std::string n = std::to_string(++serial);
    auto service = testsupport::ConnectTransport(broker_->Uri(), "token-test-service-" + n);
    ASSERT_TRUE(service) << service.error().message();
    service_ = std::move(*service);
    auto bridge = testsupport::ConnectTransport(broker_->Uri(), "token-test-bridge-" + n);
    ASSERT_TRUE(bridge) << bridge.error().message();
    bridge_transport_ = std::move(*bridge);
  }

  void TearDown() override {
    service_.reset();
    bridge_transport_.reset();
  }

  static inline std::unique_ptr<testsupport::MosquittoBroker> broker_;
  std::unique_ptr<vesk::MqttTransport> service_;
  std::unique_ptr<vesk::MqttTransport> bridge_transport_;
};

TEST_F(HubTokenTest, TheSimulatedBridgeHandsOutItsToken) {
  hubsim::CloudBridgeOptions options;
  options.token = "hub-bearer-token";
  hubsim::CloudBridge bridge(*bridge_transport_, options);
  ASSERT_TRUE(bridge.Start().ok());

  auto token = LoadHubTokenFromCB(*service_, kServiceName, ShortWaits(3));
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, "hub-bearer-token");
  EXPECT_EQ(bridge.requests(), 1u);
  // The retrieval borrows the service's connection and leaves it up.
  EXPECT_TRUE(service_->IsConnected());
  bridge.Stop();
}

TEST_F(HubTokenTest, ASilentBridgeIsAskedTheSetNumberOfTimesThenTheTimeOutIsReturned) {
  hubsim::CloudBridgeOptions options;  // no token: the bridge never answers
  hubsim::CloudBridge bridge(*bridge_transport_, options);
  ASSERT_TRUE(bridge.Start().ok());

  auto token = LoadHubTokenFromCB(*service_, kServiceName, ShortWaits(2));
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().Is(vesk::ErrRequestTimedOut)) << token.error().message();
  EXPECT_EQ(bridge.requests(), 2u);
  EXPECT_TRUE(service_->IsConnected());
  bridge.Stop();
}

// Counts the log lines that hold a text.
class CountingSink : public vesk::log::Sink {
 public:
  explicit CountingSink(std::string text) : text_(std::move(text)) {}
  void Write(std::string_view line) override { count += line.find(text_) != std::string_view::npos; }
  int count = 0;  // written under the logger's lock, read after SetSink(nullptr)

 private:
  const std::string text_;
};

TEST_F(HubTokenTest, EachUnansweredAttemptIsLoggedUnlessTheCallerLogsItself) {
  hubsim::CloudBridge bridge(*bridge_transport_, hubsim::CloudBridgeOptions{});  // silent
  ASSERT_TRUE(bridge.Start().ok());
  for (const bool log_unanswered : {true, false}) {
    auto sink = std::make_shared<CountingSink>("CB is not responding.Retrying");
    vesk::log::SetSink(sink);
    TokenRetrievalOptions options = ShortWaits(2);
    options.log_unanswered = log_unanswered;
    EXPECT_FALSE(LoadHubTokenFromCB(*service_, kServiceName, options));
    vesk::log::SetSink(nullptr);
    EXPECT_EQ(sink->count, log_unanswered ? 2 : 0);
  }
  bridge.Stop();
}

// Each attempt is told to the caller (the status line counts them), and an unanswered one
// gets a line beside the known one that says the way out.
TEST_F(HubTokenTest, EachAttemptIsToldAndAnUnansweredOneExplained) {
  hubsim::CloudBridge bridge(*bridge_transport_, hubsim::CloudBridgeOptions{});  // silent
  ASSERT_TRUE(bridge.Start().ok());
  auto sink = std::make_shared<CountingSink>("without a cloud bridge, set dev_hub_token in the settings");
  vesk::log::SetSink(sink);
  TokenRetrievalOptions options = ShortWaits(3);
  std::vector<std::pair<int, int>> told;
  options.on_attempt = [&](int attempt, int attempts) { told.emplace_back(attempt, attempts); };
  EXPECT_FALSE(LoadHubTokenFromCB(*service_, kServiceName, options));
  vesk::log::SetSink(nullptr);
  EXPECT_EQ(sink->count, 3);
  EXPECT_EQ(told, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
  bridge.Stop();
}

TEST_F(HubTokenTest, ScriptedAnswers) {
  struct Case {
    const char* name;
    ScriptedBridge::Script script;
    int attempts;
    std::optional<std::string> token;  // the expected token, or nothing for an error
    std::string error;                  // the expected error text
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"answer to the second request", {2, kTokenReportType, std::string("late-token"), "string"}, 3, "late-token", "",
       2},
      {"wrong reply type", {1, "evt.clbridge.other_report", std::string("t"), "string"}, 3, std::nullopt,
       "wrong response msg type", 1},
      {"token that is not text", {1, kTokenReportType, int64_t{42}, "int"}, 3, std::nullopt,
       "wrong value type. expected string", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBridge bridge(*bridge_transport_, c.script);
    ASSERT_TRUE(bridge.Start().ok());
    auto token = LoadHubTokenFromCB(*service_, kServiceName, ShortWaits(c.attempts));
    if (c.token) {
      ASSERT_TRUE(token) << token.error().message();
      EXPECT_EQ(*token, *c.token);
    } else {
      ASSERT_FALSE(token) << *token;
      EXPECT_EQ(token.error().message().rfind(c.error, 0), 0u) << token.error().message();
    }
    const auto uids = bridge.RequestUids();
    ASSERT_EQ(uids.size(), c.requests);
    // A repeated request is the same request: the bridge may answer any copy of it.
    for (const auto& uid : uids) EXPECT_EQ(uid, uids.front());
  }
}

}  // namespace
}  // namespace lumetra
