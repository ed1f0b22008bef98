// The real service under the hub's transport faults: a broker that comes up late during
// start-up (and drops again), a broker TLS key that is put in place only after start, a
// router held up by a slow partner while commands and events keep arriving, and reply
// topics no broker accepts.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "tests/e2e/service_fixture.h"
#include "tools/hubsim/connect.h"
#include "tests/support/wait.h"

namespace lumetra::e2e {
namespace {

using namespace std::chrono_literals;

// A command reply, or nothing when none came within `timeout`.
bool PartnerGot(const partner::PartnerEndpoint& partner, const std::string& uid) {
  for (const auto& r : partner.Requests()) {
    if (r.body.find("\"" + uid + "\"") != std::string::npos) return true;
  }
  return false;
}

// ---- broker coming up during start-up ----

// Start-up pauses with LUMETRA_START_RETRY_UNIT_MS=400: 0.4, 1.6, 3.6, 6.4 and 10 s after
// attempts 1 to 5; the client's own reconnection tries 1, 2, 4... s after the first failure.
constexpr int kRetryUnitMs = 400;

struct BootCase {
  const char* name;
  int pause;          // the broker starts in the pause after this failed attempt
  double fraction;    // this far into that pause
  bool drops_again;   // and stops again right after the service's first connection
};

class BootDelayTest : public ServiceFixture, public ::testing::WithParamInterface<BootCase> {};

TEST_P(BootDelayTest, ServiceEndsConnectedSubscribedAndRunning) {
  const BootCase& c = GetParam();
  ServiceSettings settings;
  settings.env = {"LUMETRA_START_RETRY_COUNT=7", "LUMETRA_START_RETRY_UNIT_MS=" + std::to_string(kRetryUnitMs)};
  settings.before_start = [&] { ASSERT_TRUE(broker_->Stop().ok()); };
  settings.after_start = [&] {
    ASSERT_TRUE(WaitForLog("<MqttAd> Connection failed , retrying after", c.pause, 30s)) << Log();
    const auto pause_ms = static_cast<double>(c.pause * c.pause * kRetryUnitMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(pause_ms * c.fraction)));
    ASSERT_TRUE(broker_->Restart().ok());
    if (c.drops_again) {
      ASSERT_TRUE(WaitForLog("<MqttAd> Connection established with MQTT broker .", 1, 30s)) << Log();
      ASSERT_TRUE(broker_->Restart().ok());
    }
  };
  Launch(settings);
  if (HasFatalFailure()) return;

  // Commands are answered, with the connection state set as after a first-attempt start.
  const std::optional<vesk::json::JsonValue> states = WaitForStates(40s);
  ASSERT_TRUE(states) << Log();
  EXPECT_EQ(Member(*states, "connection"), "CONNECTED");
  EXPECT_EQ(Member(*states, "app"), "RUNNING");

  // The device subscriptions hold: an event reaches the partner.
  raw_ = std::make_unique<testsupport::RawMqttClient>(broker_->Uri(), "e2e-raw-boot");
  ASSERT_TRUE(raw_->Connect()) << raw_->last_error();
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        PublishRaw(kMeterTopic, DeviceEvent("after-boot"));
        return partner_->WaitForEnvelopes(1, 2s) && PartnerGot(*partner_, "after-boot");
      },
      30s))
      << Log();
}

INSTANTIATE_TEST_SUITE_P(
    LateBroker, BootDelayTest,
    ::testing::Values(BootCase{"EarlyInFirstPause", 1, 0.3, false}, BootCase{"EarlyInSecondPause", 2, 0.3, false},
                      BootCase{"LateInSecondPause", 2, 0.9, false}, BootCase{"AtThirdAttempt", 2, 1.0, false},
                      BootCase{"MidThirdPause", 3, 0.5, false}, BootCase{"EarlyInFourthPause", 4, 0.15, false},
                      BootCase{"FirstPauseThenDrops", 1, 0.5, true},
                      BootCase{"SecondPauseThenDrops", 2, 0.6, true}),
    [](const ::testing::TestParamInfo<BootCase>& info) { return std::string(info.param.name); });

// ---- a broker TLS file put in place after start ----

// A CA, a broker certificate for 127.0.0.1 and a client certificate from it, made by
// openssl in a private directory for one test.
class TestCertificates {
 public:
  TestCertificates() {
    char pattern[] = "/tmp/lumetra-e2e-certs-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    ok_ = Openssl("req -x509 " + key + "-keyout ca.key -out ca.pem -days 2 -subj /CN=lumetra-e2e-ca") &&
          Sign("server", key) && Sign("client", key);
  }
  ~TestCertificates() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  std::string operator/(const std::string& name) const { return (dir_ / name).string(); }

 private:
  bool Openssl(const std::string& args) const {
    const std::string cmd = "cd '" + dir_.string() + "' && openssl " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  bool Sign(const std::string& name, const std::string& key) const {
    return Openssl("req " + key + "-keyout " + name + ".key -out " + name + ".csr -subj /CN=" + name) &&
           Openssl("x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " + name +
                   ".pem -extfile ext.cnf");
  }

  std::filesystem::path dir_;
  bool ok_ = false;
};

// The service reaches the broker over TLS with a client certificate; the simulated hub
// and the devices use a plain listener of the same broker.
class BrokerTlsTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(certs_.ok()) << "openssl could not make the test certificates";
    raw_.reset();
    hub_.reset();
    broker_.reset();
    plain_port_ = testsupport::FreeLoopbackPort();
    testsupport::MosquittoOptions options;
    options.scheme = "ssl";
    options.config_lines = {"cafile " + certs_ / "ca.pem", "certfile " + certs_ / "server.pem",
                            "keyfile " + certs_ / "server.key", "require_certificate true",
                            "listener " + std::to_string(plain_port_) + " 127.0.0.1"};
    auto broker = testsupport::MosquittoBroker::Start(options);
    ASSERT_TRUE(broker.has_value()) << broker.error().message();
    broker_ = std::move(*broker);
    const std::string plain_uri = "tcp://127.0.0.1:" + std::to_string(plain_port_);
    hubsim::ConnectOptions connect;
    connect.broker_uri = plain_uri;
    auto hub = hubsim::ConnectTransport(connect);
    ASSERT_TRUE(hub.has_value()) << hub.error().message();
    hub_ = std::move(*hub);
    raw_ = std::make_unique<testsupport::RawMqttClient>(plain_uri, "e2e-raw-tls");
    ASSERT_TRUE(raw_->Connect()) << raw_->last_error();
  }

  TestCertificates certs_;
  int plain_port_ = 0;
};

TEST_F(BrokerTlsTest, KeyPutInPlaceAfterStartIsUsedAtTheNextAttempt) {
  // The key's place is named, but the file comes only after the first attempt failed.
  const std::string key_path = certs_ / "late-client.key";
  ServiceSettings settings;
  settings.env = {"LUMETRA_START_RETRY_COUNT=7", "LUMETRA_START_RETRY_UNIT_MS=400",
                  "LUMETRA_MQTT_CA_FILE=" + certs_ / "ca.pem", "LUMETRA_MQTT_CERT_FILE=" + certs_ / "client.pem",
                  "LUMETRA_MQTT_KEY_FILE=" + key_path};
  settings.after_start = [&] {
    ASSERT_TRUE(WaitForLog("<MqttAd> Connection attempt 1 failed: LUMETRA_MQTT_KEY_FILE: ", 1, 30s)) << Log();
    std::filesystem::copy_file(certs_ / "client.key", key_path + ".tmp");
    std::filesystem::rename(key_path + ".tmp", key_path);
  };
  Launch(settings);
  if (HasFatalFailure()) return;

  // Connected at the next attempt, with the CA it was given: commands are answered and
  // the states are those of a first-attempt start.
  const std::optional<vesk::json::JsonValue> states = WaitForStates(30s);
  ASSERT_TRUE(states) << Log();
  EXPECT_EQ(Member(*states, "connection"), "CONNECTED");
  EXPECT_EQ(Member(*states, "app"), "RUNNING");
  EXPECT_EQ(CountInLog("<MqttAd> Connection established with MQTT broker ."), 1);
  EXPECT_EQ(CountInLog("Broker client certificate not used"), 0);
  EXPECT_NE(Log().find("LUMETRA_MQTT_KEY_FILE: open " + key_path + ": No such file or directory"), std::string::npos)
      << Log();

  // Device events reach the partner through the TLS link.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        PublishRaw(kMeterTopic, DeviceEvent("over-tls"));
        return partner_->WaitForEnvelopes(1, 2s) && PartnerGot(*partner_, "over-tls");
      },
      30s))
      << Log();
}

// ---- a router held up by the partner ----

using HeldUpRouterTest = ServiceFixture;

TEST_F(HeldUpRouterTest, CommandsAndEventsFlowAgainOnceThePartnerTimesOut) {
  ServiceSettings settings;
  // The consumer queue's wait as in production, so a transport that waits on itself
  // would pass one message every 10 s.
  settings.env = {"LUMETRA_HTTP_TIMEOUT_MS=4000", "LUMETRA_RECEIVE_TIMEOUT_MS=10000"};
  Launch(settings);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return partner_->Stats().site_documents >= 1; }, 15s)) << Log();
  const uint64_t sites_before = partner_->Stats().site_documents;

  // The partner holds the site upload of "cmd.app.partner_sync" past the HTTP time-out.
  partner_->SetDelay(8s);
  auto sync = std::async(std::launch::async, [&] { return TryCommand(*hub_, "cmd.app.partner_sync", 30s); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return partner_->Stats().site_documents > sites_before; }, 15s)) << Log();
  partner_->SetDelay(0ms);

  // While the router waits for the partner, device events arrive at about 200/s (until
  // the end of the test) and commands keep coming.
  struct Flood {
    std::atomic<bool> stop{false};
    std::thread thread;
    ~Flood() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } flood;
  flood.thread = std::thread([&, uri = broker_->Uri()] {
    testsupport::RawMqttClient publisher(uri, "e2e-flood");
    if (!publisher.Connect()) return;
    for (int i = 0; !flood.stop; ++i) {
      publisher.Publish(kMeterTopic, DeviceEvent("flood-" + std::to_string(i)), 1);
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::future<std::optional<hubsim::AppReply>>> during;
  for (int i = 0; i < 3; ++i) {
    during.push_back(std::async(std::launch::async, [&] { return TryCommand(*hub_, "cmd.app.get_state", 30s); }));
    std::this_thread::sleep_for(500ms);
  }

  // The router is free once the upload timed out and it answered the sync command.
  ASSERT_TRUE(sync.get().has_value()) << Log();
  for (auto& f : during) EXPECT_TRUE(f.get().has_value());
  // From then on commands are answered within seconds.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(TryCommand(*hub_, "cmd.app.get_state", 5s).has_value()) << i;

  flood.stop = true;
  flood.thread.join();
  PublishRaw(kMeterTopic, DeviceEvent("after-stall"));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return PartnerGot(*partner_, "after-stall"); }, 30s)) << Log();
  EXPECT_EQ(CountInLog("<MqttAd> Connection lost"), 0);
}

// ---- reply topics no broker accepts ----

using HostileReplyTopicTest = ServiceFixture;

TEST_F(HostileReplyTopicTest, ReplyGoesToTheFallbackTopicAndTheConnectionStays) {
  Launch();
  ASSERT_TRUE(hub_->Subscribe(hubsim::kAppFallbackTopic).ok());
  auto replies = vesk::NewMessageCh(10);
  hub_->RegisterChannelWithFilter("hostile-replies", replies, vesk::VeskFilter{hubsim::kAppFallbackTopic, "*", "*"});

  using namespace std::string_literals;
  // Invalid UTF-8 cannot arrive this way: the hub's JSON writer replaces it (the unit
  // tests of the check and the transport cover it).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hash", "#"},
      {"plus", "a/+/b"},
      {"huge", std::string(70000, 't')},
      {"nul", "pt:j1/mt:rsp\0/x"s},
  };
  for (const auto& [name, topic] : cases) {
    SCOPED_TRACE(name);
    hubsim::AppCommand command;
    command.type = "cmd.app.get_state";
    auto msg = hubsim::NewAppCommandMessage(command);
    ASSERT_TRUE(msg.has_value());
    msg->ResponseToTopic = topic;
    ASSERT_TRUE(hub_->PublishToTopic(hubsim::kAppCommandTopic, *msg).ok());
    std::optional<vesk::Message> got;
    while ((got = replies->ReceiveFor(10s))) {
      if (got->Payload->CorrelationID == msg->UID) break;
    }
    ASSERT_TRUE(got.has_value()) << "no reply on the fallback topic";
    EXPECT_EQ(got->Payload->Type, "evt.app.manifest_report");
  }
  hub_->UnregisterChannel("hostile-replies");

  EXPECT_EQ(CountInLog("<router> Reply topic refused, replying on the fallback topic: "), 4);
  // No log line carries the huge topic.
  EXPECT_EQ(Log().find(std::string(1000, 't')), std::string::npos);
  // The connection stayed up: no loss, one connection, and ordinary replies still come.
  EXPECT_EQ(CountInLog("<MqttAd> Connection lost"), 0);
  EXPECT_EQ(CountInLog("<MqttAd> Connection established with MQTT broker ."), 1);
  EXPECT_TRUE(TryCommand(*hub_, "cmd.app.get_state", 10s).has_value());
}

}  // namespace
}  // namespace lumetra::e2e
