// The discovery responder against a real mosquitto: exact record, one report per
// request on the report topic, and nothing for other topics.
#include "vesklib/discovery/responder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/mosquitto_broker.h"
#include "tests/support/raw_mqtt_client.h"
#include "vesklib/json/value.h"

namespace vesk::discovery {
namespace {

using namespace std::chrono_literals;
using lumetra::testsupport::MosquittoBroker;
using lumetra::testsupport::RawMqttClient;

constexpr const char* kRequestTopic = "pt:j1/mt:cmd/rt:discovery";
constexpr const char* kReportTopic = "pt:j1/mt:evt/rt:discovery";

// The tests compare this record with kAppResourceJson character by character, so a change here
// needs the same change there.
Resource AppResource() {
  Resource r;
  r.ResourceName = "lumetra";
  r.ResourceType = "app";
  r.Author = "support@lumetra.example";
  r.Version = "1";
  r.InstanceId = "1";
  return r;
}

// Fields that AppResource leaves unset are still written: strings as "", and the maps
// hw_dependency, configs and props as null.
constexpr const char* kAppResourceJson =
    R"({"resource_name":"lumetra","resource_type":"app","resource_full_name":"","description":"",)"
    R"("author":"support@lumetra.example","version":"1","package_name":"","state":"","app_info":{},)"
    R"("adapter_info":{"fw_version":"","technology":"","hw_dependency":null,"network_management_type":""},)"
    R"("config_required":false,"configs":null,"props":null,"doc_url":"","is_instance_configurable":false,)"
    R"("instance_id":"1"})";

std::string ToJson(const Resource& r) {
  std::string out;
  json::Writer w(out);
  WriteJson(w, r);
  return out;
}

TEST(ResourceJson, WritesEveryMemberInFieldOrder) {
  EXPECT_EQ(ToJson(AppResource()), kAppResourceJson);

  Resource full = AppResource();
  full.Configs = std::map<std::string, std::string>{{"b", "2"}, {"a", "<&>"}};
  // An empty map is written as {}, which keeps it apart from an unset one, written as null.
  full.Props = std::map<std::string, std::string>{};
  full.AdapterInfo.HwDependency = std::map<std::string, std::string>{{"serial", "/dev/tty"}};
  const std::string text = ToJson(full);
  EXPECT_NE(text.find(R"("hw_dependency":{"serial":"/dev/tty"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("configs":{"a":"\u003c\u0026\u003e","b":"2"},"props":{})"), std::string::npos) << text;

  Resource back;
  // Reading the text back proves that the escapes and the empty map survive the round trip.
  ASSERT_TRUE(json::Unmarshal(text, back).ok());
  EXPECT_EQ(back, full);
}

// Each test gets its own broker. It is a fixture member, so it outlives the transports and clients
// that a test holds as locals.
class ResponderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = MosquittoBroker::Start();
    ASSERT_TRUE(b) << b.error().message();
    broker_ = std::move(*b);
  }

  // Returns a transport that is already started. The checks are EXPECT because ASSERT can only be
  // used in functions returning void.
  std::unique_ptr<MqttTransport> Transport(const std::string& prefix = "") {
    MqttConnectionConfigs c;
    c.ServerURI = broker_->Uri();
    c.ClientID = "lumetra";
    c.CleanSession = true;
    c.SubQos = c.PubQos = 1;
    c.GlobalTopicPrefix = prefix;
    auto t = NewMqttTransportFromConfigs(c, {});
    EXPECT_TRUE(t);
    EXPECT_TRUE((*t)->Start().ok());
    return std::move(*t);
  }

  // Call this before publishing: the broker does not pass earlier, unretained messages on to a new
  // subscriber.
  std::unique_ptr<RawMqttClient> Raw(const std::string& subscribe) {
    auto raw = std::make_unique<RawMqttClient>(broker_->Uri(), "hub");
    EXPECT_TRUE(raw->Connect()) << raw->last_error();
    EXPECT_TRUE(raw->Subscribe(subscribe));
    return raw;
  }

  // The extra text is spliced into the middle of the object, so it must begin with a comma and
  // hold complete members.
  static std::string Request(const std::string& extra = "") {
    return R"({"type":"cmd.discovery.request","serv":"system","val_t":"null","val":null)" + extra +
           R"(,"uid":"11111111-2222-4333-8444-555555555555"})";
  }

  std::unique_ptr<MosquittoBroker> broker_;
};

TEST_F(ResponderTest, AnswersOnTheReportTopicWithTheExactRecord) {
  auto t = Transport();
  // The responder is built on the transport by reference, so the transport is declared first and
  // destroyed last. The resource is registered before Start, so that the first request already
  // finds it.
  auto responder = NewServiceDiscoveryResponder(*t);
  responder->RegisterResource(AppResource());
  responder->Start();
  auto raw = Raw("#");

  // The request's resp_to and uid play no part.
  ASSERT_TRUE(raw->Publish(kRequestTopic, Request(R"(,"resp_to":"pt:j1/mt:rsp/rt:app/rn:asker/ad:1")")));
  std::string report;
  // Subscribed to "#", the client also receives its own request, which is passed over. Any other
  // topic fails the test. If nothing arrives for 5 s the loop ends with an empty report, and the
  // comparison below fails.
  while (auto m = raw->Next(5s)) {
    if (m->topic == kReportTopic) {
      report = m->payload;
      break;
    }
    ASSERT_EQ(m->topic, kRequestTopic) << "report went elsewhere";
  }
  // The exact comparison stops where the value of ctime begins, since that changes from run to
  // run. The empty corid shows that the uid of the request is not copied into the report.
  const std::string head = std::string(R"({"type":"evt.discovery.report","serv":"system","val_t":"object","val":)") +
                           kAppResourceJson + R"(,"tags":null,"props":null,"ver":"1","corid":"","ctime":")";
  ASSERT_EQ(report.substr(0, head.size()), head) << report;
  auto parsed = json::Parse(report, json::NumberMode::kFloat);
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed->as_object()) keys.push_back(k);
  // The parsed object yields its keys sorted, not in the order of the text. Comparing the whole
  // list also catches an extra member after ctime.
  EXPECT_EQ(keys, (std::vector<std::string>{"corid", "ctime", "props", "serv", "tags", "type", "uid", "val", "val_t",
                                            "ver"}));
  // A UUID in text form has 36 characters: 32 hex digits and 4 hyphens.
  EXPECT_EQ(parsed->as_object().at("uid").as_string().size(), 36u);
}

TEST_F(ResponderTest, EveryDeliveredRequestGetsItsOwnReportAndOtherTopicsNone) {
  auto t = Transport();
  auto responder = NewServiceDiscoveryResponder(*t);
  responder->RegisterResource(AppResource());
  responder->Start();
  auto raw = Raw(kReportTopic);

  ASSERT_TRUE(raw->Publish(kReportTopic, Request()));                      // a report is no request
  ASSERT_TRUE(raw->Publish("pt:j1/mt:cmd/rt:app/rn:lumetra/ad:1", Request()));  // nor is another topic
  ASSERT_TRUE(raw->Publish(kRequestTopic, Request()));
  // The value contradicts its declared type, yet this request is answered too: the topic alone
  // decides, not the payload.
  ASSERT_TRUE(raw->Publish(kRequestTopic, R"({"type":"x","serv":"y","val_t":"int","val":"not a number"})"));

  std::vector<json::JsonValue> reports;
  // Reading goes on until a full second passes without a message, so that a surplus report would
  // be counted as well.
  while (auto m = raw->Next(1s)) {
    auto parsed = json::Parse(m->payload, json::NumberMode::kFloat);
    ASSERT_TRUE(parsed);
    // The request published on the report topic comes back to this subscriber, and its type keeps
    // it out of the count.
    if (parsed->as_object().at("type").as_string() == "evt.discovery.report") reports.push_back(*parsed);
  }
  // Four messages were published but only two on the request topic, hence two reports.
  ASSERT_EQ(reports.size(), 2u);
  // Each report has a uid of its own, while the record inside stays the same.
  EXPECT_NE(reports[0].as_object().at("uid"), reports[1].as_object().at("uid"));
  EXPECT_EQ(reports[0].as_object().at("val"), reports[1].as_object().at("val"));
}

TEST_F(ResponderTest, WithAGlobalPrefixTheReportGoesToThePrefixedTopic) {
  auto t = Transport("site1");
  auto responder = NewServiceDiscoveryResponder(*t);
  responder->RegisterResource(AppResource());
  responder->Start();
  // Only prefixed topics are subscribed, so a report sent without the prefix would never arrive
  // here and reported would stay false.
  auto raw = Raw("site1/#");
  ASSERT_TRUE(raw->Publish(std::string("site1/") + kRequestTopic, Request()));
  bool reported = false;
  while (auto m = raw->Next(5s)) {
    if (m->topic == std::string("site1/") + kReportTopic) {
      reported = true;
      break;
    }
  }
  EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace vesk::discovery
