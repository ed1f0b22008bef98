// The transport against a real mosquitto on loopback: subscriptions and their restoration,
// delivery to queues through filters, slow queues, faults, publishing and start-up.
#include "vesklib/mqtt_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mosquitto_broker.h"
#include "tests/support/raw_mqtt_client.h"
#include "tests/support/wait.h"
#include "tests/support/log_capture.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using lumetra::testsupport::MosquittoBroker;
using lumetra::testsupport::MosquittoOptions;
using lumetra::testsupport::RawMqttClient;
using lumetra::testsupport::WaitUntil;

// This topic has seven levels, from pt to the second ad. The filter cases depend on that count,
// because a pattern with seven levels must match it while the same topic without its last level
// must not.
constexpr const char* kDevTopic = "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1";
constexpr const char* kAppTopic = "pt:j1/mt:cmd/rt:app/rn:lumetra/ad:1";
constexpr const char* kDiscoveryTopic = "pt:j1/mt:cmd/rt:discovery";

// Wraps NewMessage for a string value, with no optional parts and no request to answer. Since the
// value is a string, tests read it back with std::get<std::string>, even where it looks like a
// number, such as "42".
VeskMessage Envelope(const std::string& type, const std::string& service, const std::string& value = "v") {
  return NewMessage(type, service, "string", value, std::nullopt, std::nullopt, nullptr);
}

// Dereferences the serialization result without checking it, so it suits just those envelopes that
// can be encoded. Tests of unencodable values build the message themselves and hand it to the
// transport.
std::string EnvelopeJson(const std::string& type, const std::string& service, const std::string& value = "v") {
  return *Envelope(type, service, value).SerializeToJson();
}

// Takes what is queued at this moment without waiting, in queue order. Messages still on their way
// are missed, so a caller that needs the complete set must first wait for the queue to fill.
std::vector<Message> Drain(const MessageCh& ch) {
  std::vector<Message> out;
  while (auto m = ch->TryReceive()) out.push_back(std::move(*m));
  return out;
}

class TransportTest : public ::testing::Test {
 protected:
  // Every fixture test gets its own broker, so client ids, subscriptions and broker stops in one
  // test can't disturb another. A fatal failure in here makes gtest skip the test body.
  void SetUp() override { StartBroker({}); }

  // Returns void because ASSERT_TRUE needs that. A test may call it again to get a broker with
  // other options: the assignment destroys the previous one, so transports must be built
  // afterwards to pick up the new Uri().
  void StartBroker(MosquittoOptions options) {
    auto b = MosquittoBroker::Start(std::move(options));
    ASSERT_TRUE(b) << b.error().message();
    broker_ = std::move(*b);
  }

  // Shortens the waits so that tests of failures finish quickly. A test that needs another value
  // sets it after the transport has been handed out, as the held-up queue test does with 60 s.
  static void ShortenWaits(MqttTransport& t) {
    t.SetReceiveChTimeout(300ms);
    t.SetSubscribeAckWait(2s);
    t.SetStartRetryPauseUnit(10ms);
  }

  // Hands out a transport that is not started, so a test can still set a handler or retry values
  // before Start. It returns a value and so must use EXPECT instead of ASSERT; a failed
  // construction gives nullptr.
  std::unique_ptr<MqttTransport> NewTransport(const std::string& client_id) {
    auto t = NewMqttTransport(broker_->Uri(), client_id, "", "", true, 1, 1);
    EXPECT_TRUE(t) << t.error().message();
    if (!t) return nullptr;
    ShortenWaits(**t);
    return std::move(*t);
  }

  // A failed Start is recorded as a non-fatal failure and the transport is still returned, so the
  // test body goes on with an unconnected one.
  std::unique_ptr<MqttTransport> Connected(const std::string& client_id) {
    auto t = NewTransport(client_id);
    if (t) {
      Status st = t->Start();
      EXPECT_TRUE(st.ok()) << st.message();
    }
    return t;
  }

  // Builds the transport from the settings record, which is how the tests give it a global topic
  // prefix. The shortened waits are set before Start, so they also hold for the connection
  // attempts.
  std::unique_ptr<MqttTransport> FromConfigs(const std::string& client_id, const std::string& prefix) {
    MqttConnectionConfigs c;
    c.ServerURI = broker_->Uri();
    c.ClientID = client_id;
    c.CleanSession = true;
    c.SubQos = 1;
    c.PubQos = 1;
    c.GlobalTopicPrefix = prefix;
    auto t = NewMqttTransportFromConfigs(c, {});
    EXPECT_TRUE(t) << t.error().message();
    if (!t) return nullptr;
    ShortenWaits(**t);
    Status st = (*t)->Start();
    EXPECT_TRUE(st.ok()) << st.message();
    return std::move(*t);
  }

  std::unique_ptr<RawMqttClient> Raw(const std::string& client_id) {
    auto raw = std::make_unique<RawMqttClient>(broker_->Uri(), client_id);
    EXPECT_TRUE(raw->Connect()) << raw->last_error();
    return raw;
  }

  // After a reconnection the re-subscription may still be on its way: publish until
  // one copy arrives.
  static bool PublishUntilReceived(RawMqttClient& raw, const std::string& topic, const MessageCh& ch) {
    // Up to 50 rounds of 200 ms bound the wait to roughly ten seconds. Each round publishes anew
    // because a message sent before the subscription is back would be lost to this client.
    for (int i = 0; i < 50; ++i) {
      raw.Publish(topic, EnvelopeJson("evt.test.probe", "test"));
      if (auto m = ch->ReceiveFor(200ms)) {
        // Throws away further copies from earlier rounds, so that a following call for another
        // topic does not pick up a leftover and fail on the topic comparison.
        Drain(ch);
        return m->Topic == topic;
      }
    }
    return false;
  }

  // A fixture member outlives the locals of the test body, so transports and raw clients are
  // destroyed while the broker object still exists.
  std::unique_ptr<MosquittoBroker> broker_;
};

TEST_F(TransportTest, BlankTopicsAreNeitherSubscribedNorRemembered) {
  auto t = Connected("blank");
  for (const char* topic : {"", "   ", "\t"}) {
    EXPECT_TRUE(t->Subscribe(topic).ok()) << "[" << topic << "]";
  }
  // Unsubscribing a blank topic is a successful no-op too, so callers need no check of their own
  // before either call.
  EXPECT_TRUE(t->Unsubscribe("").ok());
  EXPECT_TRUE(t->SubscribedTopics().empty());
}

TEST_F(TransportTest, BrokerTopicsFollowThePrefixRule) {
  // The prefix is joined with exactly one slash: "site1" with "/pt:j1/..." gives
  // "site1/pt:j1/...", not a double slash. Without a prefix the topic is left alone, so "/x/y"
  // keeps its leading slash.
  struct Case {
    std::string prefix, topic, broker_topic;
  } cases[] = {
      {"", "/x/y", "/x/y"},
      {"", kAppTopic, kAppTopic},
      {"site1", kAppTopic, std::string("site1/") + kAppTopic},
      {"site1", std::string("/") + kAppTopic, std::string("site1/") + kAppTopic},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto t = FromConfigs("prefix-" + std::to_string(n++), c.prefix);
    ASSERT_TRUE(t->Subscribe(c.topic).ok());
    // SubscribedTopics lists the names as the broker sees them, prefix included, while Subscribe
    // and Unsubscribe take the name without it. Unsubscribe must apply the same rule, or the entry
    // would stay in the list.
    EXPECT_EQ(t->SubscribedTopics(), std::vector<std::string>{c.broker_topic}) << c.prefix << " + " << c.topic;
    EXPECT_TRUE(t->Unsubscribe(c.topic).ok());
    EXPECT_TRUE(t->SubscribedTopics().empty());
  }
}

TEST_F(TransportTest, GlobalPrefixIsAddedOnPublishAndTakenOffOnReceive) {
  auto raw = Raw("raw-prefix");
  // The raw client must be subscribed before the transport publishes, since the broker passes a
  // message that isn't retained just to those subscribed at that time. It shows the topic as it is
  // on the wire.
  ASSERT_TRUE(raw->Subscribe("#"));
  auto t = FromConfigs("prefixed", "site1");
  auto ch = NewMessageCh(10);
  t->RegisterChannel("all", ch);
  // The transport subscribes to the topic it publishes to, so its own message comes back and one
  // round trip covers both directions of the prefix.
  ASSERT_TRUE(t->Subscribe("pt:j1/mt:evt/rt:discovery").ok());

  Address addr;
  addr.MsgType = "evt";
  addr.ResourceType = "discovery";
  ASSERT_TRUE(t->Publish(addr, Envelope("evt.discovery.report", "system")).ok());

  auto seen = raw->Next(5s);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->topic, "site1/pt:j1/mt:evt/rt:discovery");
  auto got = ch->ReceiveFor(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Topic, "pt:j1/mt:evt/rt:discovery");
  // The prefix is gone from the parsed address as well as from the topic string, so consumers see
  // the same address whether or not a prefix is configured.
  EXPECT_EQ(got->Addr->GlobalPrefix, "");
  EXPECT_EQ(got->Addr->ResourceType, "discovery");
  EXPECT_EQ(got->Payload->Type, "evt.discovery.report");
}

TEST_F(TransportTest, InterestedQueuesShareOneParsedAddressAndEnvelope) {
  auto t = Connected("share");
  auto a = NewMessageCh(5), b = NewMessageCh(5);
  t->RegisterChannel("a", a);
  t->RegisterChannel("b", b);
  ASSERT_TRUE(t->Subscribe(kDevTopic).ok());
  auto raw = Raw("raw-share");
  ASSERT_TRUE(raw->Publish(kDevTopic, EnvelopeJson("evt.meter.report", "meter_elec", "42")));

  auto ma = a->ReceiveFor(5s), mb = b->ReceiveFor(5s);
  ASSERT_TRUE(ma && mb);
  EXPECT_EQ(ma->Topic, kDevTopic);
  // Comparing the pointers proves that both queues hold the same objects and not equal copies. A
  // consumer must therefore treat address and payload as read-only, or it would change what the
  // others see.
  EXPECT_EQ(ma->Addr.get(), mb->Addr.get());
  EXPECT_EQ(ma->Payload.get(), mb->Payload.get());
  EXPECT_EQ(ma->Addr->ServiceName, "meter_elec");
  EXPECT_EQ(ma->Addr->ServiceAddress, "5_1");
  EXPECT_EQ(ma->Payload->Service, "meter_elec");
  EXPECT_EQ(std::get<std::string>(ma->Payload->Value), "42");
}

TEST_F(TransportTest, FiltersSelectByTopicServiceAndType) {
  log::ScopedCapture capture(log::Level::kError);
  auto t = Connected("filters");
  std::map<std::string, MessageCh> q;
  // Twenty places are more than the nine cases below, so no queue can fill up and every missing
  // message is due to a filter.
  for (const char* name : {"all", "disc", "meter", "noserv", "func", "crash"}) q[name] = NewMessageCh(20);
  t->RegisterChannel("all", q["all"]);
  // The three parts of a filter are topic, service and type, in that order. "*" accepts any
  // service or type, an empty one included, as the second case shows.
  t->RegisterChannelWithFilter("disc", q["disc"], {kDiscoveryTopic, "*", "*"});
  t->RegisterChannelWithFilter("meter", q["meter"],
                               {"pt:j1/+/rt:dev/+/+/sv:meter_elec/+", "meter_elec", "evt.meter.report"});
  // An empty service in a filter is no wildcard: it matches just envelopes whose service is empty.
  // Of the cases below that is the second and the eighth.
  t->RegisterChannelWithFilter("noserv", q["noserv"], {"#", "", "*"});
  t->RegisterChannelWithFilterFunc("func", q["func"],
                                   [](const std::string&, const Address& a, const VeskMessage&) {
                                     return a.ResourceType == "app";
                                   });
  // A filter that throws counts as not matching, and the fault must not reach the other queues.
  // "crash" appears in no case, so it is expected to stay empty.
  t->RegisterChannelWithFilterFunc("crash", q["crash"],
                                   [](const std::string&, const Address&, const VeskMessage&) -> bool {
                                     throw std::runtime_error("filter fault");
                                   });
  ASSERT_TRUE(t->Subscribe("#").ok());

  // The cases that look alike differ in one point: "Meter_elec" shows that services are compared
  // with case, "evt.meter.other" fails on the type, sensor_temp fails on the topic, and the topic
  // without its last level shows that "+" needs a level to stand for.
  struct Case {
    std::string topic, type, service;
    std::set<std::string> queues;  // besides "all"
  } cases[] = {
      {kDiscoveryTopic, "cmd.discovery.request", "anyone", {"disc"}},
      {kDiscoveryTopic, "x", "", {"disc", "noserv"}},
      {kDevTopic, "evt.meter.report", "meter_elec", {"meter"}},
      {kDevTopic, "evt.meter.report", "Meter_elec", {}},
      {kDevTopic, "evt.meter.other", "meter_elec", {}},
      {"pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:sensor_temp/ad:5_1", "evt.meter.report", "meter_elec", {}},
      {"pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec", "evt.meter.report", "meter_elec", {}},
      {kAppTopic, "cmd.app.get_state", "", {"noserv", "func"}},
      {"pt:j1/mt:evt/rt:discovery", "evt.discovery.report", "system", {}},
  };
  auto raw = Raw("raw-filters");
  std::map<std::string, std::vector<std::string>> want;
  int n = 0;
  for (const auto& c : cases) {
    // The case number travels as the envelope's value, so a queue's content can be compared with
    // the expected numbers in order. For example, "noserv" must end up with "1" and "7".
    std::string id = std::to_string(n++);
    ASSERT_TRUE(raw->Publish(c.topic, EnvelopeJson(c.type, c.service, id)));
    want["all"].push_back(id);
    for (const auto& name : c.queues) want[name].push_back(id);
  }
  // Delivery is asynchronous, so the queues are compared once the expected counts are there and
  // the throwing filter has been logged for each message. Draining earlier could find a queue half
  // filled.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& [name, ids] : want) {
      if (q[name]->size() != ids.size()) return false;
    }
    return capture.sink().Count("<MqttAd> Filter CRASHED with error :filter fault") == n;
  }));
  for (const auto& [name, ch] : q) {
    std::vector<std::string> got;
    for (const auto& m : Drain(ch)) got.push_back(std::get<std::string>(m.Payload->Value));
    // For a queue that no case names, want[name] creates an empty list, so "crash" is checked for
    // having received nothing.
    EXPECT_EQ(got, want[name]) << "queue " << name;
  }
}

TEST_F(TransportTest, UnreadQueueLosesEachOfItsMessagesAfterTheReceiveTimeoutAndOthersGetThemAtOnce) {
  log::ScopedCapture capture(log::Level::kInfo);
  MqttConnectionConfigs c;
  c.ServerURI = broker_->Uri();
  c.ClientID = "slow";
  c.CleanSession = true;
  c.SubQos = c.PubQos = 1;
  // Set through the record instead of ShortenWaits, because the conversion of this field is under
  // test too: 1 must become one second.
  c.ReceiveChTimeout = 1;  // seconds, as the settings record counts them
  auto made = NewMqttTransportFromConfigs(c, {});
  ASSERT_TRUE(made);
  auto& t = *made;
  ASSERT_TRUE(t->Start().ok());
  // "a-unread" sorts first: its wait must not hold up "b-read".
  auto unread = NewMessageCh(0), read = NewMessageCh(10);
  t->RegisterChannel("a-unread", unread);
  t->RegisterChannel("b-read", read);
  ASSERT_TRUE(t->Subscribe(kAppTopic).ok());

  auto raw = Raw("raw-slow");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(raw->Publish(kAppTopic, EnvelopeJson("cmd.test", "t", std::to_string(i))));
  for (int i = 0; i < 2; ++i) {
    auto m = read->ReceiveFor(10s);
    ASSERT_TRUE(m) << "message " << i;
    EXPECT_EQ(std::get<std::string>(m->Payload->Value), std::to_string(i));
  }
  // Both reached "b-read" while the first still waited its second for "a-unread".
  EXPECT_EQ(capture.sink().Count("<MqttAd> Channel is not read for 1 "), 0) << capture.sink().All();
  // The text line pads the message with blanks, so "1 " tells the number 1 from 10.
  // Both are dropped and counted; the line is written for the first, the second held back
  // for a minute so a queue nobody reads cannot flood the log.
  ASSERT_TRUE(WaitUntil([&] { return t->DroppedPerConsumer()["a-unread"] == 2; }, 20s)) << capture.sink().All();
  EXPECT_EQ(capture.sink().Count("<MqttAd> Channel is not read for 1 "), 1) << capture.sink().All();
  // Comparing the whole map also shows that "b-read" lost nothing, as a queue without drops has no
  // entry.
  EXPECT_EQ(t->DroppedPerConsumer(), (std::map<std::string, uint64_t>{{"a-unread", 2}}));
  // Dropping messages does not unregister the queue; a consumer that starts reading later still
  // gets new ones.
  EXPECT_TRUE(t->IsChannelRegistered("a-unread"));
}

TEST_F(TransportTest, UnparsableTopicsAndPayloadsAreDroppedAndTheNextMessageIsDelivered) {
  log::ScopedCapture capture(log::Level::kError);
  auto t = Connected("bad-input");
  auto ch = NewMessageCh(10);
  t->RegisterChannel("all", ch);
  ASSERT_TRUE(t->Subscribe("#").ok());
  auto raw = Raw("raw-bad");
  ASSERT_TRUE(raw->Publish("a/b/c", EnvelopeJson("bad.topic", "t")));
  ASSERT_TRUE(raw->Publish(kAppTopic, R"({"type":"no.record","serv":"t","val_t":"int_array"})"));
  ASSERT_TRUE(raw->Publish(kAppTopic, R"({"type":"partly","serv":"t","val_t":"int","val":"x"})"));
  ASSERT_TRUE(raw->Publish(kAppTopic, "not json at all"));
  ASSERT_TRUE(raw->Publish(kAppTopic, EnvelopeJson("good", "t")));

  std::vector<std::string> types;
  for (int i = 0; i < 3; ++i) {
    auto m = ch->ReceiveFor(5s);
    ASSERT_TRUE(m);
    types.push_back(m->Payload->Type);
  }
  // The three broken payloads end differently. The int_array without a value gives no envelope and
  // is dropped, the int with value "x" is delivered with its type kept, and the text that isn't
  // JSON arrives as an envelope with an empty type.
  EXPECT_EQ(types, (std::vector<std::string>{"partly", "", "good"}));
  EXPECT_FALSE(ch->ReceiveFor(200ms));
  EXPECT_TRUE(capture.sink().Contains("<MqttAd> Error processing address :Incorrectly formatted address"));
  EXPECT_EQ(capture.sink().Count("<MqttAd> Error processing payload :"), 1);
  // Only the payload that gave no envelope counts as malformed; a bad topic is no payload's fault.
  EXPECT_EQ(t->MalformedDropped(), 1u);
}

TEST_F(TransportTest, MessageHandlerFaultsAreCaughtAndHandlerModeDropsDecodingErrors) {
  log::ScopedCapture capture(log::Level::kError);
  auto t = NewTransport("handler");
  std::atomic<int> handled{0};
  // The handler is set before Start, so no message can arrive without it. The counter is atomic
  // because it is shared between the callback and the test's own thread.
  t->SetMessageHandler([&](const std::string&, const Address&, const VeskMessage& m, std::string_view) {
    ++handled;
    if (m.Type == "boom") throw std::runtime_error("handler fault");
  });
  ASSERT_TRUE(t->Start().ok());
  auto ch = NewMessageCh(10);
  t->RegisterChannel("all", ch);
  ASSERT_TRUE(t->Subscribe(kAppTopic).ok());
  auto raw = Raw("raw-handler");
  ASSERT_TRUE(raw->Publish(kAppTopic, EnvelopeJson("boom", "t")));
  ASSERT_TRUE(raw->Publish(kAppTopic, R"({"type":"partly","serv":"t","val_t":"int","val":"x"})"));
  ASSERT_TRUE(raw->Publish(kAppTopic, EnvelopeJson("after", "t")));

  auto m = ch->ReceiveFor(5s);
  ASSERT_TRUE(m);
  // "after" comes first because a handler that throws keeps its message from the queues, and
  // because with a handler set the "partly" payload is dropped, although without one it is
  // delivered.
  EXPECT_EQ(m->Payload->Type, "after");
  EXPECT_FALSE(ch->ReceiveFor(200ms));
  // Two calls, for "boom" and "after": the payload with the decoding error is dropped before the
  // handler is called.
  EXPECT_EQ(handled.load(), 2);
  EXPECT_TRUE(capture.sink().Contains("<MqttAd> onMessage CRASHED with error :handler fault"));
  EXPECT_EQ(capture.sink().Count("<MqttAd> Error processing payload :"), 1);
}

TEST_F(TransportTest, RespondToRequestPublishesOnlyToTheResponseTopic) {
  auto t = Connected("responder");
  auto raw = Raw("raw-respond");
  ASSERT_TRUE(raw->Subscribe("#"));
  VeskMessage request = Envelope("cmd.app.get_state", "lumetra");
  // Passing the request ties the answer to it: the request's UID becomes the answer's corid, which
  // the last check looks for. The response topic isn't taken at this point, as it is filled in
  // later and still used.
  VeskMessage response = NewMessage("evt.app.state_report", "lumetra", "string", std::string("RUNNING"),
                                    std::nullopt, std::nullopt, &request);

  Status no_topic = t->RespondToRequest(request, response);
  EXPECT_FALSE(no_topic.ok());
  EXPECT_EQ(no_topic.message(), "empty response topic");

  request.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
  ASSERT_TRUE(t->RespondToRequest(request, response).ok());
  auto seen = raw->Next(5s);
  ASSERT_TRUE(seen);  // the first message on the broker is the answer: nothing went out before
  EXPECT_EQ(seen->topic, "pt:j1/mt:rsp/rt:app/rn:tester/ad:1");
  EXPECT_NE(seen->payload.find("\"corid\":\"" + request.UID + "\""), std::string::npos) << seen->payload;
}

TEST_F(TransportTest, PublishHidesTheClientsRefusalWhichPublishToTopicReports) {
  auto t = NewTransport("never-started");
  Address addr;
  addr.MsgType = "evt";
  addr.ResourceType = "discovery";
  // Publish returns ok although nothing can be sent without a connection, so its success is no
  // proof of sending. A caller that needs to know must use PublishToTopic.
  EXPECT_TRUE(t->Publish(addr, Envelope("evt.x", "s")).ok());
  EXPECT_FALSE(t->PublishToTopic("pt:j1/mt:evt/rt:discovery", Envelope("evt.x", "s")).ok());

  // What can never be sent is reported by both.
  Address no_topic;
  no_topic.ResourceType = "thing";
  EXPECT_EQ(t->Publish(no_topic, Envelope("evt.x", "s")).message(), "empty topic");
  // JSON has no way to write NaN, so serialization fails before the client is involved, and both
  // calls report it.
  VeskMessage unencodable = NewMessage("evt.x", "s", "float", std::numeric_limits<double>::quiet_NaN(),
                                       std::nullopt, std::nullopt, nullptr);
  EXPECT_FALSE(t->Publish(addr, unencodable).ok());
  EXPECT_FALSE(t->PublishToTopic("pt:j1/mt:evt/rt:discovery", unencodable).ok());
}

TEST_F(TransportTest, SubscribeWithoutConnectionFailsAndTheNextConnectionTakesIt) {
  // As when the broker drops right after start-up, before the service has subscribed.
  log::ScopedCapture capture(log::Level::kError);
  auto t = NewTransport("offline");
  EXPECT_FALSE(t->Subscribe(kAppTopic).ok());
  EXPECT_TRUE(capture.sink().Contains("<MqttAd> Can't subscribe. Error :"));
  // The failed Subscribe still remembers the topic. The error tells the caller that it isn't
  // active yet, not that it was given up.
  EXPECT_EQ(t->SubscribedTopics(), std::vector<std::string>{kAppTopic});
  // Forgotten again without a connection: nothing comes back that the owner gave up.
  EXPECT_FALSE(t->Subscribe(kDiscoveryTopic).ok());
  // The error here just says that the broker couldn't be told; the topic is removed from the list
  // all the same.
  EXPECT_FALSE(t->Unsubscribe(kDiscoveryTopic).ok());
  EXPECT_EQ(t->SubscribedTopics(), std::vector<std::string>{kAppTopic});

  auto ch = NewMessageCh(10);
  t->RegisterChannel("all", ch);
  // No Subscribe follows this Start: a message can arrive only if connecting subscribes the
  // remembered topic by itself. The queue is registered first so that nothing delivered early is
  // missed.
  ASSERT_TRUE(t->Start().ok());
  auto raw = Raw("raw-offline");
  EXPECT_TRUE(PublishUntilReceived(*raw, kAppTopic, ch));
}

TEST_F(TransportTest, TopicsThatAreNoValidTopicNameAreRefusedByEveryPublish) {
  auto t = Connected("hostile-topics");
  auto raw = Raw("raw-hostile");
  ASSERT_TRUE(raw->Subscribe("#"));
  using namespace std::string_literals;
  // An MQTT string carries its length in two bytes and so ends at 65535 bytes; 70000 can't be
  // encoded.
  const std::string huge(70000, 'x');
  // Wildcards are allowed in subscriptions but not in topic names. The s suffix keeps the embedded
  // NUL, where a plain literal would end at "a". The last one ends in a UTF-8 lead byte without
  // its continuation.
  const std::string bad[] = {"#", "a/+/b", "pt:j1/#", huge, "a\0b"s, "a/\xC3"};
  for (const std::string& topic : bad) {
    SCOPED_TRACE(topic.size() > 40 ? std::to_string(topic.size()) + " bytes" : topic);
    // A fresh capture for each topic, so the expected error line can't be one left over from the
    // topic before.
    log::ScopedCapture capture(log::Level::kError);
    EXPECT_FALSE(t->PublishToTopic(topic, Envelope("evt.x", "s")).ok());
    VeskMessage request = Envelope("cmd.x", "s");
    request.ResponseToTopic = topic;
    EXPECT_FALSE(t->RespondToRequest(request, Envelope("evt.x", "s")).ok());
    EXPECT_TRUE(capture.sink().Contains("<MqttAd> Can't publish to topic "));
    // The oversized topic must be shortened in the log: not even 300 of its 70000 characters may
    // appear in a row.
    EXPECT_EQ(capture.sink().All().find(std::string(300, 'x')), std::string::npos);
  }
  Address wild;
  wild.MsgType = "evt";
  wild.ResourceType = "dev";
  // A wildcard can also come in through an address field. Publish hides a missing connection but
  // has to report this refusal.
  wild.ResourceName = "+";
  wild.ResourceAddress = "1";
  EXPECT_FALSE(t->Publish(wild, Envelope("evt.x", "s")).ok());

  // Nothing went out and the connection stayed: the next good message is the first seen.
  ASSERT_TRUE(t->PublishToTopic(kDevTopic, Envelope("evt.good", "s")).ok());
  auto seen = raw->Next(5s);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->topic, kDevTopic);
  EXPECT_TRUE(t->IsConnected());
}

TEST_F(TransportTest, PayloadsAboveTheBoundAreRefusedBeforeTheyAreQueued) {
  auto t = Connected("big-payloads");
  // The envelope's creation time drops trailing zeros of its milliseconds, so its length
  // varies by a few bytes: the bound is set to the exact size of the payload that must pass.
  const std::string at_bound = EnvelopeJson("evt.big", "s", std::string(4000, 'b'));
  // The bound is inclusive: a payload of exactly this size passes. The stored string is published
  // below as it is, because an envelope built anew could have another length.
  t->SetMaxPayloadBytes(at_bound.size());
  auto ch = NewMessageCh(10);
  t->RegisterChannel("all", ch);
  ASSERT_TRUE(t->Subscribe(kDevTopic).ok());
  log::ScopedCapture capture(log::Level::kError);
  auto raw = Raw("raw-big");
  // One mebibyte of value is far above the bound of a little over 4000 bytes. The two messages
  // after it show that refusing it harms neither the connection nor later deliveries.
  ASSERT_TRUE(raw->Publish(kDevTopic, EnvelopeJson("evt.huge", "s", std::string(1 << 20, 'h'))));
  ASSERT_TRUE(raw->Publish(kDevTopic, at_bound));
  ASSERT_TRUE(raw->Publish(kDevTopic, EnvelopeJson("evt.small", "s")));
  auto first = ch->ReceiveFor(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Payload->Type, "evt.big");
  auto second = ch->ReceiveFor(10s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Payload->Type, "evt.small");
  EXPECT_TRUE(capture.sink().Contains("<MqttAd> Payload of "));
  EXPECT_TRUE(capture.sink().Contains("bytes refused (more than " + std::to_string(at_bound.size()) +
                                      ") from TOPIC: " + std::string(kDevTopic)));
  EXPECT_EQ(MqttTransport::kMaxPayloadBytes, 512u * 1024u);
}

TEST_F(TransportTest, ConsumerOfAFullQueueCanStillPublishAndSubscribeAndLosesOnlyBeyondItsOverflow) {
  // The router's situation: its queue is full and messages keep coming. Its next reply
  // and subscription must get through at once, and what it can't hold is dropped for it
  // alone, counted, while the link stays up.
  auto t = Connected("held-up");
  // Overrides the 300 ms of the fixture. With a minute to wait, messages are lost for lack of room
  // and not for their age, which makes the number of drops exact.
  t->SetReceiveChTimeout(60s);
  auto ch = NewMessageCh(1);
  t->RegisterChannel("router", ch);
  ASSERT_TRUE(t->Subscribe(kDevTopic).ok());
  auto raw = Raw("raw-held-up");
  ASSERT_TRUE(raw->Subscribe(kAppTopic));
  constexpr int kCount = 300;  // beyond the queue and its overflow
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(raw->Publish(kDevTopic, EnvelopeJson("evt.seq", "t", std::to_string(i))));
  // One message sits in the queue itself and kOverflowMessages wait behind it. The remaining ones
  // of the 300 are dropped, so this sum must stay below kCount for the test to mean anything.
  const uint64_t kept = 1 + MqttTransport::kOverflowMessages;
  ASSERT_TRUE(WaitUntil([&] { return t->DroppedPerConsumer()["router"] == kCount - kept; }, 30s))
      << t->DroppedPerConsumer()["router"];
  EXPECT_EQ(t->Dispatcher().OverflowMessages(), MqttTransport::kOverflowMessages);

  // Runs on another thread so that a blocked call shows up as an expired wait with a message. The
  // same is done for Subscribe below.
  auto published = std::async(std::launch::async, [&] { return t->PublishToTopic(kAppTopic, Envelope("evt.reply", "s")); });
  ASSERT_EQ(published.wait_for(20s), std::future_status::ready) << "publish waits on the held-up receiver";
  EXPECT_TRUE(published.get().ok());
  auto reply = raw->Next(20s);
  ASSERT_TRUE(reply) << "reply not sent while the receiver is held up";
  EXPECT_EQ(reply->topic, kAppTopic);
  auto subscribed = std::async(std::launch::async, [&] { return t->Subscribe(kDiscoveryTopic); });
  ASSERT_EQ(subscribed.wait_for(20s), std::future_status::ready) << "subscribe waits on the held-up receiver";
  EXPECT_TRUE(subscribed.get().ok());
  EXPECT_TRUE(t->IsConnected());
  // IsConnected alone would also be true after a loss and a quick reconnection. A count of one
  // proves that the first connection lasted.
  EXPECT_EQ(t->Connections(), 1u);

  // Once the consumer reads again, what was kept arrives, in order and once.
  for (uint64_t i = 0; i < kept; ++i) {
    auto m = ch->ReceiveFor(20s);
    ASSERT_TRUE(m) << "lost from " << i;
    // Starting at "0" shows that the oldest messages are kept and the newest dropped once the
    // overflow is full.
    ASSERT_EQ(std::get<std::string>(m->Payload->Value), std::to_string(i));
  }
  EXPECT_FALSE(ch->ReceiveFor(300ms));
}

TEST_F(TransportTest, UnsubscribeStopsDeliveryAndUnsubscribeAllForgetsEverything) {
  auto t = Connected("unsub");
  auto ch = NewMessageCh(10);
  t->RegisterChannel("all", ch);
  const std::string other = "pt:j1/mt:evt/rt:app/rn:other/ad:1";
  ASSERT_TRUE(t->Subscribe(kAppTopic).ok());
  ASSERT_TRUE(t->Subscribe(other).ok());
  ASSERT_TRUE(t->Unsubscribe(kAppTopic).ok());
  EXPECT_EQ(t->SubscribedTopics(), std::vector<std::string>{other});

  auto raw = Raw("raw-unsub");
  ASSERT_TRUE(raw->Publish(kAppTopic, EnvelopeJson("gone", "t")));
  ASSERT_TRUE(raw->Publish(other, EnvelopeJson("kept", "t")));
  // The raw client sent "gone" first, so if the old subscription were still active, that message
  // would come out here ahead of "kept".
  auto m = ch->ReceiveFor(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Payload->Type, "kept");

  t->UnsubscribeAll();
  EXPECT_TRUE(t->SubscribedTopics().empty());
  ASSERT_TRUE(raw->Publish(other, EnvelopeJson("gone too", "t")));
  EXPECT_FALSE(ch->ReceiveFor(300ms));
}

TEST_F(TransportTest, ManyMessagesArriveInOrderThroughASmallQueue) {
  auto t = Connected("order");
  auto ch = NewMessageCh(5);
  t->RegisterChannel("all", ch);
  ASSERT_TRUE(t->Subscribe(kAppTopic).ok());
  constexpr int kCount = 400;  // well beyond the delivery queue's 100
  RawMqttClient raw(broker_->Uri(), "raw-order");
  ASSERT_TRUE(raw.Connect()) << raw.last_error();
  std::vector<std::string> got;
  // Only this thread touches the vector until join, so it needs no lock. The 10 s limit ends the
  // loop if a message is lost, and a jthread joins by itself if an assertion leaves the test
  // early.
  std::jthread consumer([&] {
    while (got.size() < kCount) {
      auto m = ch->ReceiveFor(10s);
      if (!m) return;
      got.push_back(std::get<std::string>(m->Payload->Value));
    }
  });
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(raw.Publish(kAppTopic, EnvelopeJson("cmd.seq", "t", std::to_string(i))));
  consumer.join();
  // The size must be checked fatally before the loop below indexes the vector.
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], std::to_string(i));
}

TEST_F(TransportTest, BurstOfPublicationsIsNotLost) {
  // More than the client's 100 unsent messages at once: Publish waits for room.
  auto raw = Raw("raw-burst");
  ASSERT_TRUE(raw->Subscribe(kAppTopic));
  auto t = Connected("burst");
  Address addr;
  addr.MsgType = "cmd";
  addr.ResourceType = "app";
  addr.ResourceName = "lumetra";
  addr.ResourceAddress = "1";
  constexpr int kCount = 300;
  // The address has to encode to kAppTopic, as that is the one topic the raw client listens to.
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(t->Publish(addr, Envelope("cmd.seq", "t", std::to_string(i))).ok());
  for (int i = 0; i < kCount; ++i) {
    auto m = raw->Next(10s);
    ASSERT_TRUE(m) << "lost from " << i;
    // The closing quote is part of the search, so that "1" isn't found in "10" or "100".
    ASSERT_NE(m->payload.find("\"val\":\"" + std::to_string(i) + "\""), std::string::npos) << m->payload;
  }
}

TEST_F(TransportTest, SubscriptionsAreRestoredAfterTheBrokerRestarts) {
  // Capturing starts before the first connection, because the wait below counts two established
  // lines: one from Start and one from the reconnection.
  log::ScopedCapture capture(log::Level::kInfo);
  auto t = Connected("restart");
  auto ch = NewMessageCh(10);
  t->RegisterChannel("all", ch);
  const std::string other = "pt:j1/mt:evt/rt:app/rn:other/ad:1";
  ASSERT_TRUE(t->Subscribe(kAppTopic).ok());
  ASSERT_TRUE(t->Subscribe(other).ok());

  ASSERT_TRUE(broker_->Stop().ok());
  // Waiting for the loss to be noticed keeps the restart from coming so early that the old state
  // is taken for the new connection.
  ASSERT_TRUE(WaitUntil([&] { return !t->IsConnected(); }));
  ASSERT_TRUE(broker_->Restart().ok());
  ASSERT_TRUE(WaitUntil([&] { return capture.sink().Count("<MqttAd> Connection established with MQTT broker .") == 2; },
                        20s));

  auto raw = Raw("raw-restart");
  EXPECT_TRUE(PublishUntilReceived(*raw, kAppTopic, ch));
  EXPECT_TRUE(PublishUntilReceived(*raw, other, ch));
  EXPECT_EQ(t->SubscribedTopics().size(), 2u);
  EXPECT_TRUE(capture.sink().Contains("<MqttAd> Connection lost with MQTT broker . Error : "));
}

TEST_F(TransportTest, BrokerRestartDuringSubscribeNeitherHangsNorLosesEarlierSubscriptions) {
  auto t = Connected("restart-mid-subscribe");
  auto ch = NewMessageCh(10);
  t->RegisterChannel("all", ch);
  ASSERT_TRUE(t->Subscribe(kAppTopic).ok());
  const std::string late = "pt:j1/mt:evt/rt:app/rn:late/ad:1";

  // A frozen broker takes the SUBSCRIBE and never answers; then it dies and comes back.
  broker_->Pause();
  auto pending = std::async(std::launch::async, [&] { return t->Subscribe(late); });
  // Gives the other thread time to send its SUBSCRIBE, so the broker dies while the call waits for
  // the answer and not before it began.
  std::this_thread::sleep_for(300ms);
  broker_->Kill();
  ASSERT_TRUE(broker_->Restart().ok());
  // The fixture sets the wait for the acknowledgement to 2 s, so 15 s leaves ample room and
  // running into it means a real hang.
  ASSERT_EQ(pending.wait_for(15s), std::future_status::ready) << "Subscribe hangs";
  Status interrupted = pending.get();

  ASSERT_TRUE(WaitUntil([&] { return t->IsConnected(); }, 20s));
  auto raw = Raw("raw-mid");
  EXPECT_TRUE(PublishUntilReceived(*raw, kAppTopic, ch));
  // Either result is acceptable, depending on how the call and the reconnection meet. What counts
  // is that it is truthful: after ok the topic must deliver without more ado, and after an error a
  // new Subscribe must work.
  if (interrupted.ok()) {
    EXPECT_TRUE(PublishUntilReceived(*raw, late, ch));
  } else {
    ASSERT_TRUE(t->Subscribe(late).ok());
    EXPECT_TRUE(PublishUntilReceived(*raw, late, ch));
  }
}

TEST_F(TransportTest, BrokerPasswordNeverReachesTheLogOrTheError) {
  MosquittoOptions closed;
  closed.allow_anonymous = false;
  StartBroker(closed);
  const std::string password = "pw-Zq81xTopSecret";
  // Captured from trace level up, so that the password is looked for in the most detailed lines as
  // well.
  log::ScopedCapture capture(log::Level::kTrace);
  auto made = NewMqttTransport(broker_->Uri(), "locked-out", "lumetra", password, true, 1, 1);
  ASSERT_TRUE(made);
  auto& t = *made;
  t->SetStartFailRetryCount(3);
  t->SetStartRetryPauseUnit(1ms);
  Status st = t->Start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().find(password), std::string::npos) << st.message();
  EXPECT_EQ(capture.sink().All().find(password), std::string::npos) << capture.sink().All();
  // A retry count of 3 gives two lines, in keeping with the count of 4 giving three in the test of
  // the pauses.
  EXPECT_EQ(capture.sink().Count("<MqttAd> Connection failed , retrying after "), 2);
}

TEST_F(TransportTest, StartRetriesWithGrowingPausesAndAlwaysTriesOnce) {
  ASSERT_TRUE(broker_->Stop().ok());
  // The pauses are the squares 1, 4 and 9, multiplied by the pause unit. Counts of 1 and 0 give
  // the same result, one logged failure, so a count of zero doesn't skip the attempt.
  struct Case {
    int count;
    std::vector<std::string> pauses;
  } cases[] = {
      {4, {"1", "4", "9"}},
      {1, {"1"}},
      {0, {"1"}},
  };
  for (const auto& c : cases) {
    log::ScopedCapture capture(log::Level::kInfo);
    auto t = NewTransport("retry-" + std::to_string(c.count));
    t->SetStartRetryPauseUnit(1ms);
    t->SetStartFailRetryCount(c.count);
    EXPECT_FALSE(t->Start().ok()) << "count " << c.count;
    EXPECT_EQ(capture.sink().Count("<MqttAd> Connection failed , retrying after "), static_cast<int>(c.pauses.size()));
    for (const auto& p : c.pauses) {
      // The number in the line is the multiplier and the word "sec" is fixed text: with the unit
      // set to 1 ms, "9 sec" stands for a pause of 9 ms.
      EXPECT_TRUE(capture.sink().Contains("retrying after " + p + " sec.... ")) << p;
    }
  }
}

TEST_F(TransportTest, StartConnectsOnceTheBrokerComesUp) {
  ASSERT_TRUE(broker_->Stop().ok());
  log::ScopedCapture capture(log::Level::kInfo);
  auto t = NewTransport("late-broker");
  // Longer than the fixture's 10 ms, so that the attempts aren't used up before the broker is
  // back.
  t->SetStartRetryPauseUnit(300ms);
  auto started = std::async(std::launch::async, [&] { return t->Start(); });
  // Once a failure has been logged, a successful Start must come from a retry and not from a lucky
  // first attempt.
  ASSERT_TRUE(WaitUntil([&] { return capture.sink().Contains("<MqttAd> Connection failed"); }));
  ASSERT_TRUE(broker_->Restart().ok());
  Status st = started.get();
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(t->IsConnected());
}

TEST_F(TransportTest, ConfigsAreCopiedAndOptionsAppliedInOrder) {
  log::ScopedCapture capture(log::Level::kError);
  MqttConnectionConfigs c;
  c.ServerURI = broker_->Uri();
  c.ClientID = "template";
  c.CleanSession = true;
  std::atomic<int> lost{0};
  MqttTransport* lost_on = nullptr;
  // The options change the transport's own copy of the settings, one after another: "first"
  // replaces "template", then "-second" is appended. In reverse order the result would be just
  // "first".
  std::vector<MqttTransportOption> options = {
      [](MqttConnectionConfigs& x) { x.ClientID = "first"; },
      [](MqttConnectionConfigs& x) { x.ClientID += "-second"; },
      [&](MqttConnectionConfigs& x) {
        x.connectionLostHandler = [&](MqttTransport& t, const Error&) {
          // The plain pointer is written before the atomic counter is raised, so the test thread
          // may read it once it has seen the count of 1. Swapping the two lines would make that a
          // data race.
          lost_on = &t;
          ++lost;
        };
      },
  };
  auto made = NewMqttTransportFromConfigs(c, options);
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->ClientId(), "first-second");
  EXPECT_EQ(c.ClientID, "template");
  ASSERT_TRUE((*made)->Start().ok());
  ASSERT_TRUE(broker_->Stop().ok());
  ASSERT_TRUE(WaitUntil([&] { return lost.load() == 1; }));
  EXPECT_EQ(lost_on, made->get());

  // Without options the default handler logs the loss.
  ASSERT_TRUE(broker_->Restart().ok());
  // Uses the unchanged client id "template". The first transport is still alive under
  // "first-second", and a broker closes the older connection when two clients share an id.
  auto plain = NewMqttTransportFromConfigs(c, {});
  ASSERT_TRUE(plain);
  ASSERT_TRUE((*plain)->Start().ok());
  ASSERT_TRUE(broker_->Stop().ok());
  EXPECT_TRUE(WaitUntil([&] { return capture.sink().Contains("connection lost with MQTT broker . Error : "); }));
}

// Needs no broker and so no fixture. The unknown scheme is refused at construction, before any
// attempt to connect, and the caller gets an error in place of a transport.
TEST(TransportConstruction, RefusesAnUnusableBrokerUri) {
  auto t = NewMqttTransport("bogus://nowhere", "x", "", "", true, 1, 1);
  EXPECT_FALSE(t);
}

}  // namespace
}  // namespace vesk
