// The site client: the request and response records, and whole exchanges with a fake
// hub core (a second transport on a private mosquitto) that answers "cmd.pd7.request"
// on the request's "resp_to" or stays silent.
#include "vesklib/vesktype/primevesk/api-client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mosquitto_broker.h"
#include "tests/support/wait.h"
#include "tests/vesklib/vesktype/primevesk/broker_suite.h"
#include "vesklib/errors.h"
#include "tests/support/log_capture.h"
#include "vesklib/mqtt_transport.h"
#include "vesklib/utils/strcat.h"

namespace vesk::primevesk {
namespace {

using namespace std::chrono_literals;
using lumetra::testsupport::WaitUntil;

constexpr const char* kRequestTopic = "pt:j1/mt:cmd/rt:app/rn:tessaro/ad:1";
constexpr const char* kAppReplyTopic = "pt:j1/mt:rsp/rt:app/rn:lumetra/ad:1";
constexpr const char* kGetRequest =
    R"({"cmd":"get","component":null,"param":{"components":["thing","device","room","area"]}})";

constexpr const char* kDevices =
    R"([{"id":1,"model":"m1","room":2,"thing":3,"vesk":{"adapter":"zigbee","address":"5","group":"ch_0"},)"
    R"("client":{"name":"Meter"},"services":{"meter_elec":{"addr":"/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1",)"
    R"("enabled":true,"intf":["cmd.meter.get_report"],"props":{"sup_units":["kWh","W"]}}},"param":{},)"
    R"("type":{"type":"meter"}}])";
constexpr const char* kThings = R"([{"id":3,"addr":"5","name":"Plug","devices":[1],"room":2}])";
constexpr const char* kRooms = R"([{"id":2,"alias":"Kitchen","area":4,"param":{"heating":{"desired":21.5}}}])";
constexpr const char* kAreas = R"([{"id":4,"name":"Ground floor","type":"floor","props":{"hNumber":"12","transNr":"7"}}])";

std::string FullParam() {
  return StrCat(R"({"device":)", kDevices, R"(,"thing":)", kThings, R"(,"room":)", kRooms, R"(,"area":)", kAreas, "}");
}

std::string ResponseValue(const std::string& param) {
  return StrCat(R"({"errors":null,"cmd":"get","param":)", param, R"(,"requestId":"r-1","success":true,"id":null})");
}

Site MustDecodeSite(const std::string& text) {
  auto site = DecodeSite(text);
  EXPECT_TRUE(site) << site.error().message();
  return site ? *site : Site{};
}

// An envelope as the transport would hand it over: encoded and decoded again.
VeskMessage Received(const std::string& type, const std::string& value_json) {
  VeskMessage msg = NewMessage(type, "tessaro", "object", RawJson{value_json, ""}, std::nullopt, std::nullopt, nullptr);
  auto bytes = msg.SerializeToJson();
  EXPECT_TRUE(bytes) << bytes.error().message();
  DecodedMessage decoded = NewMessageFromBytes(*bytes);
  EXPECT_TRUE(decoded.message) << decoded.error.message();
  return decoded.message ? *decoded.message : VeskMessage{};
}

// ---------------------------------------------------------------- records

TEST(RequestTest, WritesTheExactFormAndReadsItBack) {
  struct Case {
    const char* name;
    Request request;
    const char* json;
  };
  Request full;
  full.Cmd = "get";
  full.Component = json::JsonValue("room");
  full.Param = RequestParam{9, {}};
  full.RequestID = json::JsonValue("r1");
  full.Id = json::JsonValue(7);
  const Case cases[] = {
      {"get", Request{"get", {}, RequestParam{0, {"thing", "device", "room", "area"}}, {}, {}}, kGetRequest},
      {"empty param", Request{"get", {}, RequestParam{}, {}, {}}, R"({"cmd":"get","component":null,"param":{}})"},
      {"no param", Request{"get", {}, std::nullopt, {}, {}}, R"({"cmd":"get","component":null})"},
      {"every field", full, R"({"cmd":"get","component":"room","param":{"id":9},"requestId":"r1","id":7})"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::Writer w(out);
    WriteJson(w, c.request);
    EXPECT_EQ(out, c.json) << c.name;

    Request back;
    Status st = json::Unmarshal(c.json, back);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.message();
    std::string again;
    json::Writer w2(again);
    WriteJson(w2, back);
    EXPECT_EQ(again, c.json) << c.name;
  }
}

TEST(ResponseTest, VeskToResponseChecksTheTypeAndDecodesTheValue) {
  struct Case {
    const char* name;
    std::string type;
    std::string value;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"lower-case requestId", "evt.pd7.response", ResponseValue(FullParam()), ""},
      {"exact RequestID", "evt.pd7.response", R"({"cmd":"get","RequestID":"r-1","success":true,"param":{}})", ""},
      {"other type", "evt.pd7.notify", ResponseValue(FullParam()), "wrong vesk msg type"},
      {"value not an object", "evt.pd7.response", "[1,2]", "object"},
      {"param not an object", "evt.pd7.response", R"({"param":[1]})", "param"},
      {"success not a boolean", "evt.pd7.response", R"({"success":"yes"})", "success"},
  };
  for (const auto& c : cases) {
    auto response = VeskToResponse(Received(c.type, c.value));
    if (c.error.empty()) {
      ASSERT_TRUE(response) << c.name << ": " << response.error().message();
      EXPECT_EQ(response->Cmd, "get") << c.name;
      EXPECT_TRUE(response->Success) << c.name;
      EXPECT_EQ(response->RequestID, json::JsonValue("r-1")) << c.name;
    } else {
      ASSERT_FALSE(response) << c.name;
      EXPECT_NE(response.error().message().find(c.error), std::string::npos)
          << c.name << ": " << response.error().message();
    }
  }
  // A message without any object value is a decoding error, not a crash.
  VeskMessage plain = NewStringMessage("evt.pd7.response", "tessaro", "text", std::nullopt, std::nullopt, nullptr);
  EXPECT_FALSE(VeskToResponse(plain));
}

TEST(ResponseTest, SiteFromResponseTakesEveryComponentAndSkipsWhatDoesNotDecode) {
  const std::string param = StrCat(
      R"({"device":)", kDevices, R"(,"thing":)", kThings, R"(,"room":"not a list","area":[{"id":"x"}],)",
      R"("house":{"learning":null,"mode":"away","time":"2024-03-05T10:20:30Z"},)",
      R"("shortcut":[{"id":8,"client":{"name":"Night"},"action":{"device":{"1":{"power":"off"}},"room":null}}],)",
      R"("mode":[{"id":"home","action":{"device":null,"room":null}}],)",
      R"("timer":[{"action":{"type":"mode","mode":"away"},"client":{},"enabled":true,"time":null,"id":11}],)",
      R"("service":{"fireAlarm":{"on":false}}})");
  auto response = VeskToResponse(Received("evt.pd7.response", ResponseValue(param)));
  ASSERT_TRUE(response) << response.error().message();

  Site site = SiteFromResponse(*response);
  // The form that lets go of each component as it goes builds the same site.
  EXPECT_EQ(*EncodeSite(SiteFromResponse(Response(*response))), *EncodeSite(site));
  EXPECT_EQ(site.ID, 0);
  EXPECT_FALSE(site.Hub);
  EXPECT_FALSE(site.Problem);
  EXPECT_EQ(site.Devices, MustDecodeSite(StrCat(R"({"device":)", kDevices, "}")).Devices);
  EXPECT_EQ(site.Things, MustDecodeSite(StrCat(R"({"thing":)", kThings, "}")).Things);
  EXPECT_TRUE(site.Rooms.empty());
  EXPECT_TRUE(site.Areas.empty());
  ASSERT_TRUE(site.House);
  EXPECT_EQ(site.House->Mode, "away");
  ASSERT_EQ(site.Shortcuts.size(), 1u);
  EXPECT_EQ(site.Shortcuts[0].ID, 8);
  ASSERT_EQ(site.Modes.size(), 1u);
  ASSERT_EQ(site.Timers.size(), 1u);
  EXPECT_EQ(site.Timers[0].Action.Mode, "away");
  ASSERT_TRUE(site.Services.FireAlarm);
  EXPECT_EQ(json::ToJson(*site.Services.FireAlarm), R"({"on":false})");

  // Missing components leave the site without them.
  auto bare = VeskToResponse(Received("evt.pd7.response", R"({"cmd":"get","param":{"house":null,"service":[]}})"));
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(*EncodeSite(SiteFromResponse(*bare)), R"({"service":{"fireAlarm":null}})");
}

TEST(ResponseAddressTest, AppAddressByDefaultCloudAddressWithTheOption) {
  auto transport = NewMqttTransport("tcp://127.0.0.1:1", "unused", "", "", true, 1, 1);
  ASSERT_TRUE(transport) << transport.error().message();
  auto app = NewApiClient("lumetra", **transport, false);
  EXPECT_EQ(app->responseAddress().Serialize(), kAppReplyTopic);
  auto cloud = NewApiClient("lumetra", **transport, false, {WithCloudService("svc-1")});
  EXPECT_EQ(cloud->responseAddress().Serialize(), "pt:j1/mt:rsp/rt:cloud/rn:backend-service/ad:svc-1");
}

// ---------------------------------------------------------------- exchanges

// The hub core's side of the site request: answers every request with the configured
// reply (type and value) on its "resp_to", or stays silent, and keeps what it received.
class FakeHubCore {
 public:
  explicit FakeHubCore(MqttTransport& transport) : transport_(transport) {
    inbound_ = NewMessageCh(10);
    transport_.RegisterChannelWithFilter("core", inbound_, VeskFilter{kRequestTopic, "*", "*"});
    EXPECT_TRUE(transport_.Subscribe(kRequestTopic).ok());
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeHubCore() {
    transport_.UnregisterChannel("core");
    inbound_->Close();
    thread_.join();
  }

  void Reply(std::string type, std::string value) {
    std::lock_guard lock(mu_);
    reply_type_ = std::move(type);
    reply_value_ = std::move(value);
    silent_ = false;
  }
  void BeSilent() {
    std::lock_guard lock(mu_);
    silent_ = true;
  }
  std::vector<Message> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t RequestCount() const { return Requests().size(); }

 private:
  void Serve() {
    while (auto msg = inbound_->Receive()) {
      std::string type, value;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(*msg);
        if (silent_) continue;
        type = reply_type_;
        value = reply_value_;
      }
      VeskMessage reply =
          NewMessage(type, "tessaro", "object", RawJson{value, ""}, std::nullopt, std::nullopt, msg->Payload.get());
      EXPECT_TRUE(transport_.RespondToRequest(*msg->Payload, reply).ok());
    }
  }

  MqttTransport& transport_;
  MessageCh inbound_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::string reply_type_ = "evt.pd7.response";
  std::string reply_value_ = ResponseValue(FullParam());
  bool silent_ = false;
  std::vector<Message> requests_;
};

// One broker and two connected transports for the whole suite (connecting is the slow
// part); each test gets a fresh fake hub core and fresh clients.
class ApiClientTest : public BrokerSuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(client_transport_ && core_transport_);
    core_ = std::make_unique<FakeHubCore>(*core_transport_);
  }

  void TearDown() override { core_.reset(); }

  std::unique_ptr<ApiClient> Client(bool cache, std::vector<ApiClientOption> extra = {}) {
    std::vector<ApiClientOption> options{WithRequestTimeout(1s), WithReloadPauseUnit(50ms)};
    options.insert(options.end(), extra.begin(), extra.end());
    return NewApiClient("lumetra", *client_transport_, cache, options);
  }

  std::unique_ptr<FakeHubCore> core_;
};

TEST_F(ApiClientTest, GetSiteSendsTheGetRequestAndReturnsTheSite) {
  auto client = Client(false);
  auto site = client->GetSite(false);
  ASSERT_TRUE(site) << site.error().message();
  EXPECT_EQ(*site, MustDecodeSite(FullParam()));

  auto requests = core_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const VeskMessage& req = *requests[0].Payload;
  EXPECT_EQ(requests[0].Topic, kRequestTopic);
  EXPECT_EQ(req.Type, "cmd.pd7.request");
  EXPECT_EQ(req.Service, "tessaro");
  EXPECT_EQ(req.ValueType, "object");
  EXPECT_EQ(req.ValueObj, kGetRequest);
  EXPECT_EQ(req.ResponseToTopic, kAppReplyTopic);
  EXPECT_EQ(req.Source, "lumetra");
  EXPECT_FALSE(req.Properties);
  EXPECT_FALSE(req.Tags);

  // The cache is off: the answer does not go into it.
  EXPECT_FALSE(client->IsCacheEnabled());
  EXPECT_TRUE(client->IsCacheEmpty());
}

TEST_F(ApiClientTest, GetSiteWithEachKindOfReply) {
  struct Case {
    const char* name;
    std::string type;
    std::string value;
    std::string error;  // empty: success
    std::size_t rooms;
    std::size_t areas;
  };
  const Case cases[] = {
      {"only devices and things", "evt.pd7.response",
       ResponseValue(StrCat(R"({"device":)", kDevices, R"(,"thing":)", kThings, "}")), "", 0, 0},
      {"rooms that do not decode", "evt.pd7.response",
       ResponseValue(StrCat(R"({"room":[{"id":"two"}],"area":)", kAreas, "}")), "", 0, 1},
      {"reply of another type", "evt.pd7.notify", ResponseValue(FullParam()), "wrong vesk msg type", 0, 0},
      {"value not a response", "evt.pd7.response", R"(["not","a","response"])", "object", 0, 0},
  };
  auto client = Client(false);
  for (const auto& c : cases) {
    core_->Reply(c.type, c.value);
    auto site = client->GetSite(false);
    if (c.error.empty()) {
      ASSERT_TRUE(site) << c.name << ": " << site.error().message();
      EXPECT_EQ(site->Rooms.size(), c.rooms) << c.name;
      EXPECT_EQ(site->Areas.size(), c.areas) << c.name;
    } else {
      ASSERT_FALSE(site) << c.name;
      EXPECT_NE(site.error().message().find(c.error), std::string::npos) << c.name << ": " << site.error().message();
    }
  }
}

TEST_F(ApiClientTest, SilentHubCoreLeavesTheCacheOffAfterEveryAttempt) {
  core_->BeSilent();
  log::ScopedCapture capture(log::Level::kDebug);
  const auto start = std::chrono::steady_clock::now();
  auto client = Client(true);  // three attempts of 1 s, pauses of 50, 100 and 150 ms
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_GE(took, 3s + 300ms);
  EXPECT_EQ(core_->RequestCount(), 3u);
  EXPECT_FALSE(client->IsCacheEnabled());
  EXPECT_TRUE(client->IsCacheEmpty());
  const auto& log = capture.sink();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_TRUE(log.Contains(StrCat("<PV-API> Reloading site into the cache.Attempt ", attempt))) << attempt;
  }
  EXPECT_EQ(log.Count("<PV-API> site sync error :request timed out"), 3);
  EXPECT_EQ(log.Count("<PV-API>: request timed out"), 1);
  EXPECT_EQ(log.Count("<PV-API> Error reloading cache: request timed out"), 1);

  // Asked for the cache, the client reloads once more and then gives up.
  capture.sink().Clear();
  auto cached = client->GetSite(true);
  ASSERT_FALSE(cached);
  EXPECT_EQ(cached.error().message(), "cache is empty");
  EXPECT_TRUE(log.Contains("<PV-API> Empty site cache.Reloading..."));
  EXPECT_EQ(core_->RequestCount(), 4u);

  // The time-out is the shared sentinel value, so callers can recognise it.
  auto direct = client->GetSite(false);
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().Is(ErrRequestTimedOut));
}

TEST_F(ApiClientTest, CacheTurnsOnWithALoadAndFollowsEveryFetch) {
  log::ScopedCapture capture(log::Level::kDebug);
  auto client = Client(true);
  EXPECT_TRUE(client->IsCacheEnabled());
  EXPECT_EQ(client->CachedSite(), MustDecodeSite(FullParam()));
  EXPECT_TRUE(capture.sink().Contains("<PV-API> Site loaded successfully"));
  EXPECT_TRUE(capture.sink().Contains("<PV-API> Site info successfully loaded to cache"));
  EXPECT_EQ(core_->RequestCount(), 1u);

  // From the cache: no request.
  auto cached = client->GetSite(true);
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_EQ(*cached, MustDecodeSite(FullParam()));
  EXPECT_EQ(core_->RequestCount(), 1u);

  // A fetch from the hub core replaces the cache while it is on.
  const std::string areas_only = StrCat(R"({"area":)", kAreas, "}");
  core_->Reply("evt.pd7.response", ResponseValue(areas_only));
  auto fetched = client->GetSite(false);
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(client->CachedSite(), MustDecodeSite(areas_only));

  // A failed reload turns it off again.
  core_->BeSilent();
  Status st = client->ReloadSiteToCache(1);
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(client->IsCacheEnabled());
}

TEST_F(ApiClientTest, CacheWithOnlyAreasIsReturnedWithoutARequest) {
  auto client = Client(false);
  Notify add;
  add.Cmd = "add";
  add.Component = "area";
  add.ParamRaw = *json::Parse(R"({"id":4,"name":"Ground floor","type":"floor"})");
  ASSERT_TRUE(client->UpdateSite(add).ok());

  auto site = client->GetSite(true);
  ASSERT_TRUE(site) << site.error().message();
  ASSERT_EQ(site->Areas.size(), 1u);
  EXPECT_EQ(site->Areas[0].Name, "Ground floor");
  EXPECT_EQ(core_->RequestCount(), 0u);
}

TEST_F(ApiClientTest, CloudServiceRepliesAfterTheInitialLoadOnTheAppAddress) {
  auto client = Client(true, {WithCloudService("svc-1")});
  ASSERT_TRUE(client->IsCacheEnabled());
  auto site = client->GetSite(false);
  ASSERT_TRUE(site) << site.error().message();

  auto requests = core_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Payload->ResponseToTopic, kAppReplyTopic);
  EXPECT_EQ(requests[1].Payload->ResponseToTopic, "pt:j1/mt:rsp/rt:cloud/rn:backend-service/ad:svc-1");
}

TEST_F(ApiClientTest, ConcurrentRequestsEachGetTheirAnswer) {
  auto client = Client(true);
  ASSERT_TRUE(client->IsCacheEnabled());
  const Site expected = MustDecodeSite(FullParam());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        auto fresh = client->GetSite(false);
        auto cached = client->GetSite(true);
        if (fresh && *fresh == expected && cached && *cached == expected) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 12);
  EXPECT_EQ(core_->RequestCount(), 13u);
}

}  // namespace
}  // namespace vesk::primevesk
