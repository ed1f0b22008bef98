// The dispatcher on its own, fed as the network thread feeds it: a slow or stuck consumer
// keeps its order, is held to its overflow's bounds and loses only its own messages, and
// never holds up another consumer, a registration or the caller.
#include "vesklib/mqtt_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using lumetra::testsupport::WaitUntil;

constexpr const char* kDevTopic = "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1";

std::string Payload(const std::string& value) {
  return *NewMessage("evt.meter.report", "meter_elec", "string", value, std::nullopt, std::nullopt, nullptr)
              .SerializeToJson();
}

std::string ValueOf(const Message& m) { return std::get<std::string>(m.Payload->Value); }

// Every Dispatch call must return at once whatever the consumers do; a call that took
// seconds would mean the network thread waited on a consumer.
void DispatchAll(MqttDispatcher& d, int count, const std::string& value_prefix = "") {
  for (int i = 0; i < count; ++i) {
    auto done = std::async(std::launch::async, [&] { d.Dispatch(kDevTopic, Payload(value_prefix + std::to_string(i))); });
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "Dispatch waited on a consumer at message " << i;
  }
}

TEST(MqttDispatcherTest, SlowConsumerGetsEverythingInOrderAndOthersAreNotHeldUp) {
  MqttDispatcher d;
  d.SetReceiveTimeout(30s);
  auto slow = NewMessageCh(2);
  auto fast = NewMessageCh(100);
  d.RegisterChannel("a-slow", slow);
  d.RegisterChannel("b-fast", fast);
  DispatchAll(d, 50);
  // The fast consumer has everything before the slow one has read anything.
  EXPECT_EQ(fast->size(), 50u);
  EXPECT_EQ(d.OverflowMessages(), 48u);
  for (int i = 0; i < 50; ++i) {
    auto m = slow->ReceiveFor(10s);
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(ValueOf(*m), std::to_string(i));
  }
  EXPECT_TRUE(d.DroppedPerConsumer().empty());
  EXPECT_TRUE(WaitUntil([&] { return d.OverflowMessages() == 0; }));
}

TEST(MqttDispatcherTest, StuckConsumerIsHeldToItsOverflowBoundsInCountAndBytes) {
  struct Case {
    const char* name;
    std::size_t value_bytes;
    int offered;
  };
  // Small messages meet the count bound first, 100-KiB ones the byte bound.
  for (const Case& c : {Case{"small", 10, 400}, Case{"large", 100 * 1024, 60}}) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture(log::Level::kInfo);
    MqttDispatcher d;
    d.SetReceiveTimeout(60s);
    auto stuck = NewMessageCh(1);
    auto other = NewMessageCh(1000);
    d.RegisterChannel("stuck", stuck);
    d.RegisterChannel("other", other);
    DispatchAll(d, c.offered, std::string(c.value_bytes, 'x'));
    EXPECT_LE(d.OverflowMessages(), MessageQueue::kOverflowMessages);
    EXPECT_LE(d.OverflowBytes(), MessageQueue::kOverflowBytes);
    const uint64_t held = 1 + d.OverflowMessages();  // the queue's one place and the overflow
    EXPECT_EQ(d.DroppedPerConsumer()["stuck"], c.offered - held);
    EXPECT_EQ(d.DroppedPerConsumer().count("other"), 0u);
    EXPECT_EQ(other->size(), static_cast<std::size_t>(c.offered));
    EXPECT_TRUE(capture.sink().Contains("<MqttAd> Channel stuck holds "));
    // What was kept is the oldest, in order.
    for (uint64_t i = 0; i < held; ++i) {
      auto m = stuck->ReceiveFor(10s);
      ASSERT_TRUE(m);
      EXPECT_EQ(ValueOf(*m), std::string(c.value_bytes, 'x') + std::to_string(i));
    }
  }
}

TEST(MqttDispatcherTest, CommandToAConsumerFullOfEventsTakesThePlaceOfTheOldestEvent) {
  MqttDispatcher d;
  d.SetReceiveTimeout(60s);
  auto router = NewMessageCh(1);
  d.RegisterChannel("router", router);
  DispatchAll(d, 1 + static_cast<int>(MessageQueue::kOverflowMessages));  // its place and overflow full of events
  const std::string command_topic = "pt:j1/mt:cmd/rt:app/rn:lumetra/ad:1";
  for (int i = 0; i < 3; ++i) {
    d.Dispatch(command_topic, *NewMessage("cmd.app.get_state", "lumetra", "string", "cmd-" + std::to_string(i),
                                          std::nullopt, std::nullopt, nullptr)
                                    .SerializeToJson());
  }
  DispatchAll(d, 5, "late-");  // further events are the ones dropped
  EXPECT_EQ(d.OverflowMessages(), MessageQueue::kOverflowMessages);
  EXPECT_EQ(d.DroppedPerConsumer()["router"], 3u + 5u);
  std::vector<std::string> got;
  while (auto m = router->ReceiveFor(2s)) got.push_back(ValueOf(*m));
  ASSERT_EQ(got.size(), 1 + MessageQueue::kOverflowMessages);
  // Arrival order holds: the events kept come in their order (three of the oldest made
  // room), and the commands last, as they came.
  EXPECT_EQ(got.front(), "0");
  for (std::size_t i = 1; i + 3 < got.size(); ++i) EXPECT_LT(std::stoi(got[i - 1]), std::stoi(got[i])) << i;
  EXPECT_EQ(got[got.size() - 4], std::to_string(MessageQueue::kOverflowMessages));
  EXPECT_EQ(std::vector<std::string>(got.end() - 3, got.end()), (std::vector<std::string>{"cmd-0", "cmd-1", "cmd-2"}));
}

TEST(MqttDispatcherTest, MessageNotTakenWithinTheReceiveTimeoutIsDroppedWithTheLogLine) {
  log::ScopedCapture capture(log::Level::kInfo);
  MqttDispatcher d;
  d.SetReceiveTimeout(200ms);
  auto ch = NewMessageCh(1);
  d.RegisterChannel("slow", ch);
  DispatchAll(d, 3);
  // The first sits in the queue; the other two each wait their time-out and are dropped.
  ASSERT_TRUE(WaitUntil([&] { return d.DroppedPerConsumer()["slow"] == 2; }));
  // One line says so; the second drop is counted, and its line held back for a minute.
  EXPECT_EQ(capture.sink().Count("<MqttAd> Channel is not read for 0.2"), 1) << capture.sink().All();
  auto m = ch->TryReceive();
  ASSERT_TRUE(m);
  EXPECT_EQ(ValueOf(*m), "0");
  DispatchAll(d, 1, "next-");
  auto next = ch->ReceiveFor(5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(ValueOf(*next), "next-0");
}

TEST(MqttDispatcherTest, RegisteringAndUnregisteringNeverWaitForAStuckConsumer) {
  MqttDispatcher d;
  d.SetReceiveTimeout(60s);
  auto stuck = NewMessageCh(0);  // a hand-over nobody takes
  d.RegisterChannel("stuck", stuck);
  DispatchAll(d, 5);  // the first now waits up to a minute in line
  auto request = NewMessageCh(10);
  auto registered = std::async(std::launch::async, [&] { d.RegisterChannel("request", request); });
  ASSERT_EQ(registered.wait_for(5s), std::future_status::ready);
  DispatchAll(d, 1, "answer-");
  auto answer = request->ReceiveFor(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(ValueOf(*answer), "answer-0");
  auto unregistered = std::async(std::launch::async, [&] {
    d.UnregisterChannel("request");
    d.UnregisterChannel("stuck");
  });
  ASSERT_EQ(unregistered.wait_for(5s), std::future_status::ready);
  // Once unregistered nothing more reaches the queue, not even from the overflow.
  EXPECT_FALSE(d.IsChannelRegistered("stuck"));
  EXPECT_EQ(d.OverflowMessages(), 0u);
  std::thread reader([&] { (void)stuck->ReceiveFor(300ms); });
  reader.join();
  EXPECT_EQ(stuck->size(), 0u);
  // What still waited for the stuck queue is its loss, counted; the finished request that
  // lost nothing leaves no name behind.
  EXPECT_EQ(d.DroppedPerConsumer(), (std::map<std::string, uint64_t>{{"stuck", 6}}));
}

// Feeds the dispatcher as the network thread does: before each message it asks whether
// to leave the socket unread, and then waits out the pause (or until room is made).
class PausingFeeder {
 public:
  explicit PausingFeeder(MqttDispatcher& d) : d_(d) {
    d_.SetRoomHandler([this] {
      std::lock_guard lock(mu_);
      woken_ = true;
      cv_.notify_all();
    });
  }
  void Feed(int count, const std::string& value_prefix = "") {
    for (int i = 0; i < count; ++i) {
      for (;;) {
        const auto pause = d_.ReadPause(std::chrono::steady_clock::now());
        if (pause.count() == 0) break;
        longest_pause_ = std::max(longest_pause_, pause);
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, pause, [&] { return woken_; });
        woken_ = false;
      }
      d_.Dispatch(kDevTopic, Payload(value_prefix + std::to_string(i)));
    }
  }
  std::chrono::milliseconds longest_pause() const { return longest_pause_; }

 private:
  MqttDispatcher& d_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  std::chrono::milliseconds longest_pause_{0};
};

TEST(MqttDispatcherTest, ConsumerSlowerThanTheFloodPausesReadingAndLosesNothing) {
  MqttDispatcher d;
  d.SetReceiveTimeout(30s);
  auto slow = NewMessageCh(5);
  d.RegisterChannel("router", slow);
  constexpr int kCount = 1000;  // ten times what the overflow holds
  std::vector<std::string> got;
  std::size_t most_held = 0;
  std::atomic<bool> reading{false};
  std::thread reader([&] {
    reading = true;
    while (got.size() < kCount) {
      auto m = slow->ReceiveFor(10s);
      if (!m) break;
      got.push_back(ValueOf(*m));
      most_held = std::max(most_held, d.OverflowMessages());
      // Slower than the feeder: after its first message the router is held up until the
      // flood has made the feeder pause (however fast this machine runs either side).
      if (got.size() == 1) (void)WaitUntil([&] { return d.ReadPauses() > 0; });
      std::this_thread::sleep_for(200us);
    }
  });
  // The router waits on its queue before the flood comes.
  ASSERT_TRUE(WaitUntil([&] { return reading.load(); }));
  PausingFeeder feeder(d);
  feeder.Feed(kCount);
  reader.join();
  EXPECT_TRUE(d.DroppedPerConsumer().empty());
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], std::to_string(i));
  EXPECT_GT(d.ReadPauses(), 0u);
  EXPECT_LE(most_held, MessageQueue::kOverflowMessages);
  EXPECT_LE(feeder.longest_pause(), MqttDispatcher::kReadPauseBound);
}

TEST(MqttDispatcherTest, ConsumerThatStopsReadingPausesReadingOnceForTheBoundThenLosesOnlyItsOwn) {
  log::ScopedCapture capture(log::Level::kInfo);
  MqttDispatcher d;
  d.SetReceiveTimeout(60s);
  d.SetReadPauseBound(300ms);
  auto stops = NewMessageCh(1);
  auto other = NewMessageCh(1000);
  d.RegisterChannel("stops", stops);
  d.RegisterChannel("other", other);
  // A consumer never seen reading from its queue is given no pause at all.
  DispatchAll(d, 90);
  EXPECT_EQ(d.ReadPause(std::chrono::steady_clock::now()), 0ms);
  // It reads a little, then stops: the next pause is granted once and ends at its bound.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(stops->ReceiveFor(10s));
  ASSERT_TRUE(WaitUntil([&] { return d.OverflowMessages() == 86; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_GT(d.ReadPause(start), 0ms);
  EXPECT_LE(d.ReadPause(start + 100ms), 200ms);
  EXPECT_EQ(d.ReadPause(start + 300ms), 0ms);
  EXPECT_EQ(d.ReadPause(start + 400ms), 0ms) << "paused again for a consumer that did not read";
  EXPECT_EQ(d.ReadPauses(), 1u);
  EXPECT_TRUE(capture.sink().Contains("<MqttAd> Channel stops is read too slowly")) << capture.sink().All();
  // Reading goes on: the other consumer has everything, the stuck one loses beyond its bound.
  DispatchAll(d, 50, "late-");
  EXPECT_EQ(other->size(), 140u);
  EXPECT_GT(d.DroppedPerConsumer()["stops"], 0u);
  EXPECT_EQ(d.DroppedPerConsumer().count("other"), 0u);
}

TEST(MqttDispatcherTest, DrainHandsTheOverflowToAReaderWithinItsBound) {
  MqttDispatcher d;
  d.SetReceiveTimeout(60s);
  auto ch = NewMessageCh(1);
  d.RegisterChannel("router", ch);
  DispatchAll(d, 20);
  // Nobody reads: the bound ends the wait with the overflow still there.
  EXPECT_FALSE(d.Drain(200ms));
  std::vector<std::string> got;
  std::thread reader([&] {
    while (auto m = ch->ReceiveFor(2s)) got.push_back(ValueOf(*m));
  });
  EXPECT_TRUE(d.Drain(30s));
  reader.join();
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], std::to_string(i));
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

std::string Answer(const std::string& corid, const std::string& value) {
  VeskMessage m = NewMessage("evt.pd7.response", "tessaro", "string", value, std::nullopt, std::nullopt, nullptr);
  m.CorrelationID = corid;
  return *m.SerializeToJson();
}

constexpr const char* kAnswerTopic = "pt:j1/mt:rsp/rt:app/rn:lumetra/ad:1";

TEST(MqttDispatcherTest, AnAnswerGoesToItsWaiterAloneAndALaterOneToTheQueues) {
  MqttDispatcher d;
  auto all = NewMessageCh(10);
  d.RegisterChannel("all", all);
  auto pending = d.AwaitAnswer(AnswerRule{"req-1", "", "", ""});
  EXPECT_TRUE(d.AwaitsAnswers());
  // Not ours: a payload that answers nobody is refused by DispatchAnswer, and goes to the
  // queues by Dispatch.
  EXPECT_FALSE(d.DispatchAnswer(kAnswerTopic, Answer("req-2", "other")));
  d.Dispatch(kAnswerTopic, Answer("req-2", "other"));
  d.Dispatch(kAnswerTopic, Answer("req-1", "first"));
  d.Dispatch(kAnswerTopic, Answer("req-1", "second"));
  auto got = pending->WaitUntil(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<std::string>(got->Value), "first");
  EXPECT_FALSE(d.AwaitsAnswers());
  std::vector<std::string> seen;
  while (auto m = all->TryReceive()) seen.push_back(ValueOf(*m));
  EXPECT_EQ(seen, (std::vector<std::string>{"other", "second"}));
}

TEST(MqttDispatcherTest, AWaiterNamedByTypeServiceAndTopicTakesAnUncorrelatedAnswer) {
  MqttDispatcher d;
  auto pending = d.AwaitAnswer(AnswerRule{"req-1", "evt.pd7.response", "tessaro", kAnswerTopic});
  EXPECT_TRUE(d.DispatchAnswer(kAnswerTopic, Answer("", "named")));
  auto got = pending->WaitUntil(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<std::string>(got->Value), "named");
}

TEST(MqttDispatcherTest, AWaiterNobodyAnswersReturnsNothingAtItsDeadlineAndIsForgotten) {
  MqttDispatcher d;
  auto all = NewMessageCh(10);
  d.RegisterChannel("all", all);
  auto pending = d.AwaitAnswer(AnswerRule{"req-1", "", "", ""});
  EXPECT_EQ(pending->WaitUntil(std::chrono::steady_clock::now() + 50ms), nullptr);
  d.ForgetAnswer(pending);
  EXPECT_FALSE(d.AwaitsAnswers());
  d.Dispatch(kAnswerTopic, Answer("req-1", "late"));
  auto late = all->ReceiveFor(5s);
  ASSERT_TRUE(late);
  EXPECT_EQ(ValueOf(*late), "late");
}

TEST(MqttDispatcherTest, DropsNobodySawAreCounted) {
  MqttDispatcher d;
  // An offer to a queue its owner closed before unregistering it.
  auto closed = NewMessageCh(10);
  d.RegisterChannel("closed", closed);
  closed->Close();
  d.Dispatch(kDevTopic, Payload("to-closed"));
  EXPECT_EQ(d.DroppedPerConsumer()["closed"], 1u);
  // A topic that is no address of the protocol.
  d.Dispatch("no/address/at/all", Payload("bad-topic"));
  EXPECT_EQ(d.BadTopicDropped(), 1u);
  // A replaced queue loses what waited in its overflow.
  d.SetReceiveTimeout(60s);
  auto first = NewMessageCh(0);
  d.RegisterChannel("replaced", first);
  DispatchAll(d, 3);
  d.RegisterChannel("replaced", NewMessageCh(10));
  EXPECT_EQ(d.DroppedPerConsumer()["replaced"], 3u);
}

}  // namespace
}  // namespace vesk
