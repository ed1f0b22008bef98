// The hub core's change notifications: decoding, the cache updates they make, and the
// router task against a private mosquitto with a second transport publishing as the
// hub core (delivery, filters and subscribers, the crash-and-restart path, stopping).
#include "vesklib/vesktype/primevesk/notify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/mosquitto_broker.h"
#include "tests/support/wait.h"
#include "tests/vesklib/vesktype/primevesk/broker_suite.h"
#include "tests/support/log_capture.h"
#include "vesklib/mqtt_transport.h"
#include "vesklib/utils/strcat.h"
#include "vesklib/vesktype/primevesk/api-client.h"

namespace vesk::primevesk {
namespace {

using namespace std::chrono_literals;
using lumetra::testsupport::WaitUntil;

// A failed decode is recorded without ending the test, and the caller then gets whatever the read
// had filled in by that point.
Notify MustNotify(const std::string& json_text) {
  Notify n;
  Status st = json::Unmarshal(json_text, n);
  EXPECT_TRUE(st.ok()) << json_text << ": " << st.message();
  return n;
}

// A received message as the transport hands it to the router.
Message Received(const std::string& topic, const std::string& type, const std::string& value_json) {
  // The message is written to JSON and decoded again, so the payload under test is what the
  // decoder produces rather than what NewMessage built in memory.
  VeskMessage msg = NewMessage(type, "tessaro", "object", RawJson{value_json, ""}, std::nullopt, std::nullopt, nullptr);
  auto bytes = msg.SerializeToJson();
  EXPECT_TRUE(bytes) << bytes.error().message();
  DecodedMessage decoded = NewMessageFromBytes(*bytes);
  EXPECT_TRUE(decoded.message) << decoded.error.message();
  Message m;
  m.Topic = topic;
  m.Payload = decoded.message;
  return m;
}

// Nothing here connects the transport, so the cache tests need no broker. Creation failure gives
// nullptr, which is why callers assert the pointer before dereferencing it. They also declare the
// transport before the client that refers to it, so the client is destroyed first.
std::unique_ptr<MqttTransport> Unconnected() {
  auto t = NewMqttTransport("tcp://127.0.0.1:1", "unconnected", "", "", true, 1, 1);
  EXPECT_TRUE(t) << t.error().message();
  return t ? std::move(*t) : nullptr;
}

// ---------------------------------------------------------------- records

TEST(NotifyTest, VeskToNotifyChecksTheTypeAndDecodesTheValue) {
  auto good = VeskToNotify(Received(kTessaroEventTopic, "evt.pd7.notify",
                                    R"({"errors":null,"cmd":"delete","component":"room","param":null,)"
                                    R"("changes":{"name":"x"},"success":true,"id":3})"));
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->Cmd, "delete");
  EXPECT_EQ(good->Component, "room");
  EXPECT_TRUE(good->Success);
  ASSERT_TRUE(good->Id);
  // The id is kept as a raw JSON number and converted only when it is used, so ids such as 3.0 or
  // 1.9 can reach UpdateSite.
  EXPECT_EQ(good->Id->as_double(), 3);
  // A JSON null param counts as no param at all, whereas the changes object keeps its raw form.
  EXPECT_FALSE(good->ParamRaw);
  EXPECT_EQ(json::ToJson(good->ChangesRaw), R"({"name":"x"})");

  struct Case {
    const char* name;
    std::string type;
    std::string value;
    // A fragment that must occur in the error message, not the whole text.
    std::string error;
  };
  const Case bad[] = {
      {"response on the event topic", "evt.pd7.response", R"({"cmd":"add"})", "wrong vesk msg type"},
      {"value not an object", "evt.pd7.notify", R"([1])", "object"},
      {"cmd not a string", "evt.pd7.notify", R"({"cmd":5})", "cmd"},
  };
  for (const auto& c : bad) {
    auto n = VeskToNotify(Received(kTessaroEventTopic, c.type, c.value));
    // This has to be fatal: error() may be read only when the result holds no value.
    ASSERT_FALSE(n) << c.name;
    EXPECT_NE(n.error().message().find(c.error), std::string::npos) << c.name << ": " << n.error().message();
  }
}

TEST(NotifyTest, GettersGiveTheRecordOnlyForTheirComponent) {
  Notify area = MustNotify(R"({"cmd":"add","component":"area","param":{"id":5,"name":"Garden"}})");
  ASSERT_TRUE(area.GetArea());
  EXPECT_EQ(area.GetArea()->Name, "Garden");
  EXPECT_FALSE(area.GetRoom());
  EXPECT_FALSE(area.GetDevice());

  Notify timer = MustNotify(R"({"cmd":"add","component":"timer","param":{"id":2,"action":{"type":"mode"}}})");
  ASSERT_TRUE(timer.GetTimer());
  EXPECT_EQ(timer.GetTimer()->Action.Type, "mode");

  // The right component is not enough. A getter also gives nothing when the param does not decode
  // (an id that is text), is null, or is absent, as the three checks here show in turn.
  EXPECT_FALSE(MustNotify(R"({"cmd":"add","component":"thing","param":{"id":"x"}})").GetThing());
  EXPECT_FALSE(MustNotify(R"({"cmd":"add","component":"device","param":null})").GetDevice());
  EXPECT_FALSE(MustNotify(R"({"cmd":"add","component":"shortcut"})").GetShortcut());
}

// ---------------------------------------------------------------- cache updates

struct UpdateCase {
  const char* name;
  std::vector<std::string> seed;  // notifications applied first
  std::string notify;
  std::string cache;  // the cache afterwards, as JSON
  std::string log;    // a line that must be logged ("" for none)
  // UpdateSite must return a failed status. The cache is compared in this case as well, which
  // shows that the failed notification left it unchanged.
  bool fault = false;
  // Handed to SetTessaroAppsSyncEnabled before the seeds are applied, which decides whether timers
  // and shortcuts are skipped or stored.
  bool widened = false;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in its
// messages instead of a dump of the struct.
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class UpdateSiteTest : public ::testing::TestWithParam<UpdateCase> {};

// The same text serves as notification input and as expected cache output, so keys, order and
// empty members must match the encoder's output byte for byte. The name is pasted in without
// escaping and must not contain quotes or backslashes.
std::string Area(int id, const std::string& name) {
  return StrCat(R"({"id":)", id, R"(,"name":")", name, R"(","type":"","props":{"hNumber":"","transNr":""}})");
}
// There is no devices or props member because the encoder omits both when they are empty. Adding
// them here would break the comparison with the cache text.
std::string Thing(int id) { return StrCat(R"({"id":)", id, R"(,"addr":"","name":"","room":0})"); }
// The param is pasted in as raw JSON, so a case can pass an object, a quoted string or null.
std::string Edit(const std::string& component, const std::string& param) {
  return StrCat(R"({"cmd":"edit","component":")", component, R"(","param":)", param, "}");
}
std::string Add(const std::string& component, const std::string& param) {
  return StrCat(R"({"cmd":"add","component":")", component, R"(","param":)", param, "}");
}
// A delete carries its id at the top level and has no param. The id is raw JSON too, which lets
// cases send 3.0, 1.9, a quoted "3" or 1e12.
std::string Delete(const std::string& component, const std::string& id) {
  return StrCat(R"({"cmd":"delete","component":")", component, R"(","id":)", id, "}");
}

// The service member is written even for an empty site, so each expected cache text contains it,
// placed by field order: after area, shortcut and the other lists, but before timer.
const std::string kNoService = R"("service":{"fireAlarm":null})";
// Ids are out of order so that position and id differ, and a delete that mistook one for the other
// would show. Editing an unknown id appends, so the stored order is 3, 1, 2.
const std::vector<std::string> kThreeThings = {Edit("thing", Thing(3)), Edit("thing", Thing(1)), Edit("thing", Thing(2))};

// The delete cases start from things 3, 1, 2. Id 3.0 becomes 3, found at index 0; the last
// element, 2, moves there and leaves 2, 1. Id 1.9 is cut to 1 at index 1, and 2 moves there,
// leaving 3, 2. An id of 1e12 does not fit in 32 bits and is a fault, while an unknown id such as
// room 9 is merely logged and the update still succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateSiteTest,
    ::testing::Values(
        UpdateCase{"add_twice_keeps_one", {Add("area", Area(5, "a"))}, Add("area", Area(5, "a")),
                   StrCat(R"({"area":[)", Area(5, "a"), "],", kNoService, "}"), "Command: add & Component:area"},
        UpdateCase{"add_of_a_known_id_changes_nothing", {Add("area", Area(5, "a"))}, Add("area", Area(5, "b")),
                   StrCat(R"({"area":[)", Area(5, "a"), "],", kNoService, "}"), ""},
        UpdateCase{"edit_of_an_unknown_device_appends", {}, Edit("device", R"({"id":9,"model":"m"})"),
                   StrCat(R"({"device":[{"vesk":{"adapter":"","address":"","group":""},"client":{},)",
                          R"("functionality":null,"services":null,"id":9,"lrn":false,"model":"m","modelAlias":"",)",
                          R"("param":null,"problem":false,"room":null,"changes":null,"thing":null,"type":null}],)",
                          kNoService, "}"),
                   ""},
        UpdateCase{"edit_replaces_the_whole_room",
                   {Edit("room", R"({"id":2,"alias":"Old","area":4,"outside":true})")},
                   Edit("room", R"({"id":2,"alias":"New"})"),
                   StrCat(R"({"room":[{"alias":"New","id":2,"param":{"heating":{"desired":0,"target":0,)",
                          R"("thermostat":false,"actuator":false,"power":""},"lighting":null,"security":null,)",
                          R"("sensors":null,"shading":null,"triggers":null},"client":{},"type":null,"area":null,)",
                          R"("outside":false}],)", kNoService, "}"),
                   ""},
        UpdateCase{"delete_moves_the_last_into_the_gap", kThreeThings, Delete("thing", "3.0"),
                   StrCat(R"({"thing":[)", Thing(2), ",", Thing(1), "],", kNoService, "}"), "thing with ID:3 is deleted"},
        UpdateCase{"delete_truncates_the_id", kThreeThings, Delete("thing", "1.9"),
                   StrCat(R"({"thing":[)", Thing(3), ",", Thing(2), "],", kNoService, "}"), "thing with ID:1 is deleted"},
        UpdateCase{"delete_of_an_unknown_id", {Add("area", Area(5, "a"))}, Delete("room", "9"),
                   StrCat(R"({"area":[)", Area(5, "a"), "],", kNoService, "}"), "RemoveWithID: Room ID:9 not found"},
        UpdateCase{"shortcut_is_skipped", {}, Add("shortcut", R"({"id":1})"), StrCat("{", kNoService, "}"),
                   "Component skipped"},
        UpdateCase{"timer_is_skipped", {}, Edit("timer", R"({"id":1})"), StrCat("{", kNoService, "}"),
                   "Component skipped"},
        UpdateCase{"set_of_a_room_changes_nothing", {Add("area", Area(5, "a"))},
                   R"({"cmd":"set","component":"room","param":{"id":1}})",
                   StrCat(R"({"area":[)", Area(5, "a"), "],", kNoService, "}"), ""},
        UpdateCase{"set_of_the_hub_is_skipped", {}, R"({"cmd":"set","component":"hub","param":{"mode":"away"}})",
                   StrCat("{", kNoService, "}"), "Component skipped"},
        UpdateCase{"unknown_cmd_changes_nothing", {}, R"({"cmd":"move","component":"area","param":{"id":1}})",
                   StrCat("{", kNoService, "}"), ""},
        // Faults of the handler: the router logs them and restarts.
        UpdateCase{"param_of_the_wrong_type", {}, Add("area", R"("garden")"), StrCat("{", kNoService, "}"), "", true},
        UpdateCase{"param_with_a_bad_member", {}, Edit("room", R"({"id":"two"})"), StrCat("{", kNoService, "}"), "",
                   true},
        UpdateCase{"null_param", {}, Add("device", "null"), StrCat("{", kNoService, "}"), "", true},
        UpdateCase{"string_id", kThreeThings, Delete("thing", R"("3")"),
                   StrCat(R"({"thing":[)", Thing(3), ",", Thing(1), ",", Thing(2), "],", kNoService, "}"), "", true},
        UpdateCase{"missing_id", {}, R"({"cmd":"delete","component":"area"})", StrCat("{", kNoService, "}"), "", true},
        UpdateCase{"id_beyond_32_bits", {}, Delete("area", "1e12"), StrCat("{", kNoService, "}"), "", true},
        // With the hub core's app sync on, timers and shortcuts are applied too.
        UpdateCase{"widened_add_timer", {}, Add("timer", R"({"id":4,"enabled":true})"),
                   StrCat(R"({)", kNoService, R"(,"timer":[{"Action":{"Type":"","Shortcut":0,"Mode":"",)",
                          R"("Action":{"device":null,"room":null}},"client":{},"enabled":true,"time":null,"id":4}]})"),
                   "", false, true},
        UpdateCase{"widened_edit_shortcut", {}, Edit("shortcut", R"({"id":6})"),
                   StrCat(R"({"shortcut":[{"id":6,"client":{},"action":{"device":null,"room":null}}],)", kNoService,
                          "}"),
                   "", false, true},
        UpdateCase{"widened_add_of_an_unknown_kind", {}, Add("mode", R"({"id":"home"})"),
                   StrCat("{", kNoService, "}"), "Unknown Component:mode cannot be added.", false, true},
        UpdateCase{"widened_edit_of_an_unknown_kind", {}, Edit("hub", R"({"mode":{}})"), StrCat("{", kNoService, "}"),
                   "Unknown component update occured. Report this as issue please", false, true},
        UpdateCase{"widened_delete_of_an_unremovable_kind", {}, Delete("mode", "1"), StrCat("{", kNoService, "}"),
                   "RemoveWithID: mode does not support removal", false, true}),
    [](const ::testing::TestParamInfo<UpdateCase>& info) { return std::string(info.param.name); });

TEST_P(UpdateSiteTest, AppliesTheNotificationToTheCache) {
  const UpdateCase& c = GetParam();
  auto transport = Unconnected();
  ASSERT_TRUE(transport);
  auto client = NewApiClient("lumetra", *transport, false);
  client->SetTessaroAppsSyncEnabled(c.widened);
  // The seeds go through UpdateSite as well, so they follow the same rules as the notification
  // under test and must succeed for the case to mean anything.
  for (const auto& seed : c.seed) ASSERT_TRUE(client->UpdateSite(MustNotify(seed)).ok()) << seed;

  // Capturing starts after the seeds, so a matching line can come only from the notification under
  // test. Trace level lets the most detailed lines through.
  log::ScopedCapture capture(log::Level::kTrace);
  Status st = client->UpdateSite(MustNotify(c.notify));
  EXPECT_EQ(!st.ok(), c.fault) << st.message();
  auto cache = EncodeSite(client->CachedSite());
  ASSERT_TRUE(cache) << cache.error().message();
  // Comparing the full text catches side effects on other lists as well as the intended change.
  EXPECT_EQ(*cache, c.cache);
  if (!c.log.empty()) {
    EXPECT_TRUE(capture.sink().Contains(c.log)) << capture.sink().All();
  }
  // Updates go to the cache even while it is off, and never turn it on.
  EXPECT_FALSE(client->IsCacheEnabled());
}

// ---------------------------------------------------------------- router

class NotifyRouterTest : public BrokerSuite {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can dereference
  // both transports without checking them again.
  void SetUp() override { ASSERT_TRUE(client_transport_ && core_transport_); }

  // Starts the router and waits until the broker acknowledged its subscription.
  std::unique_ptr<ApiClient> Routed() {
    auto client = NewApiClient("lumetra", *client_transport_, false);
    client->StartNotifyRouter();
    // Both conditions matter. The broker forwards a message only to subscriptions it already
    // holds, and the transport needs the channel registered under the client's name to hand it on.
    // Publishing earlier could lose the first message.
    EXPECT_TRUE(WaitUntil([&] {
      auto topics = client_transport_->SubscribedTopics();
      return client_transport_->IsChannelRegistered("lumetra") &&
             std::find(topics.begin(), topics.end(), kTessaroEventTopic) != topics.end();
    }));
    return client;
  }

  // Sending over the second connection makes each message travel through the broker like one from
  // the hub core. The type and topic can be overridden to send messages the router has to reject
  // or never see.
  static void Publish(const std::string& value, const std::string& type = "evt.pd7.notify",
                      const std::string& topic = kTessaroEventTopic) {
    VeskMessage msg = NewMessage(type, "tessaro", "object", RawJson{value, ""}, std::nullopt, std::nullopt, nullptr);
    Status st = core_transport_->PublishToTopic(topic, msg);
    EXPECT_TRUE(st.ok()) << st.message();
  }

  // FindIndex gives -1 for an unknown id, and index 0 is a valid hit, hence the comparison with
  // zero.
  static bool HasArea(const ApiClient& client, int32_t id) { return client.CachedSite().FindIndex("area", id) >= 0; }

};

TEST_F(NotifyRouterTest, AppliesNotificationsAndOffersThemToSubscribers) {
  log::ScopedCapture capture(log::Level::kDebug);
  auto client = Routed();
  // Four notifications reach the router. A queue of 10 holds them all, while the queue of 1 is
  // full after the first, because nothing reads it during the test.
  auto all = NewNotifyCh(10);
  auto area_adds = NewNotifyCh(10);
  auto slow = NewNotifyCh(1);
  client->RegisterNotifySubscriber("all", all);
  client->RegisterNotifySubscriberWithFilter("area-adds", area_adds, NotifyFilter{"add", "area"});
  client->RegisterNotifySubscriber("slow", slow);
  // Not delivered here: the router reads only the hub core's event topic.
  ASSERT_TRUE(client_transport_->Subscribe("pt:j1/mt:evt/rt:app/rn:other/ad:1").ok());

  // This goes out first. If the router did read that topic, area 5 would be in the cache before
  // area 6, so its absence later is meaningful.
  Publish(Add("area", Area(5, "a")), "evt.pd7.notify", "pt:j1/mt:evt/rt:app/rn:other/ad:1");
  // A message of the wrong type is logged and passed over. It is not a fault and does not restart
  // the router.
  Publish(R"({"cmd":"get","param":{}})", "evt.pd7.response");
  Publish(Add("area", Area(4, "garden")));
  Publish(Edit("room", R"({"id":2,"alias":"Kitchen"})"));
  Publish(Delete("area", "4"));
  Publish(Add("area", Area(6, "yard")));
  // Area 6 is published last and acts as a marker: once it is cached, the earlier messages have
  // been handled. The queues below are read without further waiting, so the test counts on a
  // notification being offered to subscribers before it is applied.
  ASSERT_TRUE(WaitUntil([&] { return HasArea(*client, 6); })) << capture.sink().All();

  Site site = client->CachedSite();
  // Area 4 was added and then deleted, which leaves area 6 alone.
  EXPECT_EQ(site.Areas.size(), 1u);
  EXPECT_FALSE(HasArea(*client, 5));
  ASSERT_EQ(site.Rooms.size(), 1u);
  EXPECT_EQ(site.Rooms[0].Alias, "Kitchen");
  EXPECT_TRUE(capture.sink().Contains("<PV-API> Can't cast to Notify. Err:wrong vesk msg type"));
  EXPECT_TRUE(capture.sink().Contains("area with ID:4 is deleted"));

  std::vector<std::string> seen;
  while (auto n = all->TryReceive()) seen.push_back(n->Cmd + " " + n->Component);
  EXPECT_EQ(seen, (std::vector<std::string>{"add area", "edit room", "delete area", "add area"}));
  std::vector<std::string> filtered;
  while (auto n = area_adds->TryReceive()) filtered.push_back(n->GetArea()->Name);
  EXPECT_EQ(filtered, (std::vector<std::string>{"garden", "yard"}));
  // The full queue costs its subscriber the later notifications, nobody else.
  EXPECT_EQ(slow->size(), 1u);
  // Of four notifications the first fills the queue and the other three are refused, with one line
  // logged for each.
  EXPECT_EQ(capture.sink().Count("<PV-API> Send channel slow is blocked "), 3);

  client->Stop();
  // There is no wait here because Stop returns only after the router has ended, having logged this
  // line and removed its channel.
  EXPECT_TRUE(capture.sink().Contains("<PV-API> Notify router stopped "));
  EXPECT_FALSE(client_transport_->IsChannelRegistered("lumetra"));
  // The flag tells that a router was started at some time, not that one is running, so it stays
  // true after Stop.
  EXPECT_TRUE(client->IsNotifyRouterStarted());
}

TEST_F(NotifyRouterTest, FaultRestartsTheRouterWhichHandlesWhatFollows) {
  log::ScopedCapture capture(log::Level::kDebug);
  auto client = Routed();
  Publish(Add("area", Area(1, "a")));
  // The quoted id is valid JSON but not a number. Decoding therefore succeeds and the failure
  // arises in UpdateSite, which is what makes the router restart.
  Publish(Delete("area", R"("1")"));
  Publish(Add("area", Area(2, "b")));
  ASSERT_TRUE(WaitUntil([&] { return HasArea(*client, 2); })) << capture.sink().All();
  EXPECT_TRUE(HasArea(*client, 1));  // the faulty delete was not applied, nor retried
  EXPECT_EQ(capture.sink().Count("<PV-API> notify router CRASHED with error :"), 1);
  EXPECT_TRUE(capture.sink().Contains(
      R"(<PV-API> notify router CRASHED with error :delete of area has an id that is not a number: "1")"))
      << capture.sink().All();
  EXPECT_EQ(capture.sink().Count("<PV-API> Restarting notify router"), 1);

  // The new run has its own queue, registration and subscription.
  EXPECT_TRUE(client_transport_->IsChannelRegistered("lumetra"));
  // The same delete with a numeric id now succeeds, which shows that the restarted router both
  // receives and applies messages.
  Publish(Delete("area", "1"));
  ASSERT_TRUE(WaitUntil([&] { return !HasArea(*client, 1); })) << capture.sink().All();
  EXPECT_TRUE(capture.sink().Contains("area with ID:1 is deleted"));
}

// A log sink that holds the first line containing `marker` until released, so a test
// can keep the router busy with one message while more arrive behind it.
class GateSink : public log::Sink {
 public:
  explicit GateSink(std::string marker) : marker_(std::move(marker)) {}
  void Write(std::string_view line) override {
    std::unique_lock lock(mu_);
    lines_ += line;
    // Only the first matching line is held. The line is stored before this check, so Lines()
    // includes it even while its writer is still waiting.
    if (held_ || line.find(marker_) == std::string_view::npos) return;
    held_ = true;
    cv_.notify_all();
    // Waiting gives up the mutex, so WaitHeld, Lines and Release can run meanwhile. The predicate
    // also covers a Release that came first: the wait then returns at once.
    cv_.wait(lock, [&] { return released_; });
  }
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    // The wait is bounded so that a marker that never appears yields false instead of hanging the
    // test.
    return cv_.wait_for(lock, 10s, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    // This is never reset, so one call opens the gate for good.
    released_ = true;
    cv_.notify_all();
  }
  std::string Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::string marker_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
  std::string lines_;
};

TEST_F(NotifyRouterTest, NotificationsQueuedBehindAFaultAreStillApplied) {
  // The sink and the level are global to the logger, so both are put back at the end for the tests
  // that follow.
  const log::Level level = log::GetLevel();
  auto gate = std::make_shared<GateSink>("<PV-API> Can't cast to Notify.");
  log::SetSink(gate);
  // Debug, not trace: the transport's delivery logs nothing at this level, so holding
  // the logger holds only the router.
  log::SetLevel(log::Level::kDebug);
  auto client = Routed();
  auto probe = NewMessageCh(20);
  // The probe listens on the same topic for all message types. Its queue of 20 is larger than the
  // seven messages sent, so its size can serve as a count of deliveries.
  client_transport_->RegisterChannelWithFilter("probe", probe, VeskFilter{kTessaroEventTopic, "*", "*"});

  Publish(R"({"cmd":"get"})", "evt.pd7.response");  // holds the router in its log line
  ASSERT_TRUE(gate->WaitHeld());
  // An array is not a usable id, so this is the fault, and the five adds are already waiting
  // behind it when it is handled.
  Publish(Delete("area", "[1]"));
  for (int id = 1; id <= 5; ++id) Publish(Add("area", Area(id, "queued")));
  // The transport offers each message to "lumetra" before "probe": once the probe has
  // all seven, the router's queue holds the last six.
  EXPECT_TRUE(WaitUntil([&] { return probe->size() == 7; }));
  gate->Release();

  // The five ids are distinct, so five areas mean that no queued add was lost in the restart. The
  // result is kept and checked after the clean-up.
  const bool all_applied = WaitUntil([&] { return client->CachedSite().Areas.size() == 5; });
  client_transport_->UnregisterChannel("probe");
  // The router stops before the sink is replaced, so its last lines still go to the gate. The
  // test's own shared pointer keeps the gate readable afterwards.
  client->Stop();
  log::SetSink(nullptr);
  log::SetLevel(level);
  EXPECT_TRUE(all_applied) << gate->Lines();
  EXPECT_NE(gate->Lines().find("<PV-API> notify router CRASHED with error :"), std::string::npos);
}

TEST_F(NotifyRouterTest, OnlyTheNewestOfTwoRoutersHandlesANotification) {
  log::ScopedCapture capture(log::Level::kDebug);
  auto client = Routed();
  Publish(Add("area", Area(3, "c")));
  ASSERT_TRUE(WaitUntil([&] { return HasArea(*client, 3); }));

  // A second start, as the service does on every new integration flow: the first router
  // has ended when it returns, and the new one is already registered.
  client->StartNotifyRouter();
  EXPECT_EQ(capture.sink().Count("<PV-API> Notify router stopped "), 1);
  EXPECT_TRUE(client_transport_->IsChannelRegistered("lumetra"));
  Publish(Delete("area", "3"));
  // The marker follows the delete, so once area 9 is cached the delete has been handled too.
  Publish(Add("area", Area(9, "marker")));
  ASSERT_TRUE(WaitUntil([&] { return HasArea(*client, 9); })) << capture.sink().All();
  // With two live routers the delete would be handled twice: one would remove area 3 and the other
  // would log that it was not found. One removal and no such line show that a single router acted.
  EXPECT_EQ(capture.sink().Count("area with ID:3 is deleted"), 1);
  EXPECT_FALSE(capture.sink().Contains("RemoveWithID: Area ID:3 not found"));

  client->Stop();
  EXPECT_EQ(capture.sink().Count("<PV-API> Notify router stopped "), 2);
}

TEST(NotifyRouterOfflineTest, SubscribeFailureIsLoggedAndTheRouterStillStops) {
  log::ScopedCapture capture(log::Level::kDebug);
  auto transport = Unconnected();
  ASSERT_TRUE(transport);
  // Nothing will acknowledge the subscription, so a short wait lets the failure be reported
  // quickly.
  transport->SetSubscribeAckWait(200ms);
  auto client = NewApiClient("lumetra", *transport, false);
  client->StartNotifyRouter();
  EXPECT_TRUE(WaitUntil([&] { return capture.sink().Contains("<PV-API> error subscribing to the tessaro event topic: "); }))
      << capture.sink().All();
  // A failed subscription does not end the router: its channel stays registered, and it still has
  // to be stopped in the normal way.
  EXPECT_TRUE(transport->IsChannelRegistered("lumetra"));
  client.reset();  // the destructor stops and joins the router
  EXPECT_TRUE(capture.sink().Contains("<PV-API> Notify router stopped "));
  EXPECT_FALSE(transport->IsChannelRegistered("lumetra"));
}

}  // namespace
}  // namespace vesk::primevesk
