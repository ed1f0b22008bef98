// The consumer queue on its own, on explicit time points: the consumer's part is never
// timed, the first in line waits its time-out and then the next one starts its wait, a
// command takes the place of the oldest waiting event, a queue that is read asks for the
// read pause and wakes the network thread when it has made room, and one that leaves
// its dispatcher keeps only what is already the consumer's.
#include "vesklib/message_ch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = MessageQueue::Clock;
using lumetra::testsupport::WaitUntil;

constexpr const char* kDevTopic = "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1";
constexpr const char* kCmdTopic = "pt:j1/mt:cmd/rt:app/rn:lumetra/ad:1";

Message On(const char* topic, const std::string& value) {
  Message m;
  m.Topic = topic;
  m.Addr = std::make_shared<Address>(*NewAddressFromString(topic));
  m.Payload = std::make_shared<VeskMessage>(
      NewMessage("evt.meter.report", "meter_elec", "string", value, std::nullopt, std::nullopt, nullptr));
  return m;
}

std::string ValueOf(const Message& m) { return std::get<std::string>(m.Payload->Value); }

std::vector<std::string> TakeAll(MessageQueue& q) {
  std::vector<std::string> got;
  while (auto m = q.TryReceive()) got.push_back(ValueOf(*m));
  return got;
}

TEST(MessageQueueTest, OnlyTheFirstInLineIsTimedAndTheNextOneWaitsFromItsDrop) {
  struct Case {
    std::size_t capacity;
    int offered;
    std::vector<std::string> kept;  // after the first in line was dropped once
  };
  for (const Case& c : {Case{0, 3, {"1", "2"}}, Case{2, 4, {"0", "1", "3"}}}) {
    SCOPED_TRACE(c.capacity);
    MessageQueue q(c.capacity);
    const Clock::time_point t0 = Clock::now();
    std::optional<Clock::time_point> next;
    for (int i = 0; i < c.offered; ++i) (void)q.Offer(On(kDevTopic, std::to_string(i)), 100, t0);
    EXPECT_EQ(q.OverflowMessages(), c.offered - c.capacity);
    // Within the time-out nothing goes; the end of the wait is reported.
    EXPECT_EQ(q.ExpireFirstInLine(t0 + 9s, 10s, next), 0u);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, t0 + 10s);
    // At the time-out only the first in line goes: the next one's wait begins there.
    next.reset();
    EXPECT_EQ(q.ExpireFirstInLine(t0 + 10s, 10s, next), 1u);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, t0 + 20s);
    EXPECT_EQ(q.ExpireFirstInLine(t0 + 19s, 10s, next), 0u);
    EXPECT_EQ(q.OverflowBytes(), (q.size() - c.capacity) * 100);
    EXPECT_EQ(TakeAll(q), c.kept);
    EXPECT_EQ(q.OverflowBytes(), 0u);
  }
}

TEST(MessageQueueTest, ATakeStartsTheWaitOfTheNextInLine) {
  MessageQueue q(1);
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 3; ++i) (void)q.Offer(On(kDevTopic, std::to_string(i)), 10, t0);
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(q.TryReceive());
  const Clock::time_point taken = Clock::now();
  std::optional<Clock::time_point> next;
  // "1" moved into the consumer's part; "2" has waited only since the take.
  EXPECT_EQ(q.ExpireFirstInLine(t0 + 15ms, 10ms, next), 0u);
  ASSERT_TRUE(next);
  EXPECT_GE(*next, taken - 5ms + 10ms);
  EXPECT_EQ(q.OverflowBytes(), 10u);
}

TEST(MessageQueueTest, FullOverflowDropsANewEventButACommandTakesTheOldestWaitingEventsPlace) {
  MessageQueue q(1);
  const Clock::time_point now = Clock::now();
  for (std::size_t i = 0; i <= MessageQueue::kOverflowMessages; ++i) {
    EXPECT_EQ(q.Offer(On(kDevTopic, std::to_string(i)), 10, now).outcome, MessageQueue::Outcome::kQueued);
  }
  EXPECT_EQ(q.Offer(On(kDevTopic, "late"), 10, now).outcome, MessageQueue::Outcome::kFull);
  const MessageQueue::Offered command = q.Offer(On(kCmdTopic, "cmd"), 10, now);
  EXPECT_EQ(command.outcome, MessageQueue::Outcome::kQueued);
  EXPECT_EQ(command.evicted, 1u);
  std::vector<std::string> got = TakeAll(q);
  ASSERT_EQ(got.size(), 1 + MessageQueue::kOverflowMessages);
  // The consumer's own "0" stays; "1", the oldest waiting, made room.
  EXPECT_EQ(got[0], "0");
  EXPECT_EQ(got[1], "2");
  EXPECT_EQ(got.back(), "cmd");
  // The byte bound counts the overflow only.
  MessageQueue big(0);
  EXPECT_EQ(big.Offer(On(kDevTopic, "a"), MessageQueue::kOverflowBytes, now).outcome, MessageQueue::Outcome::kQueued);
  EXPECT_EQ(big.Offer(On(kDevTopic, "b"), 1, now).outcome, MessageQueue::Outcome::kFull);
  q.Close();
  EXPECT_EQ(q.Offer(On(kCmdTopic, "after"), 1, now).outcome, MessageQueue::Outcome::kClosed);
}

TEST(MessageQueueTest, AQueueThatIsReadAsksForTheReadPauseAndWakesTheReaderOnceItHasRoom) {
  auto gate = std::make_shared<ReadGate>();
  int woken = 0;
  gate->on_room = [&] { ++woken; };
  const Clock::time_point now = Clock::now();
  auto fill = [&](MessageQueue& q, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) (void)q.Offer(On(kDevTopic, std::to_string(i)), 10, now);
  };

  // Never read: no pause, however full.
  MessageQueue unread(1);
  unread.Attach(gate);
  fill(unread, 1 + MessageQueue::kOverflowMessages);
  EXPECT_EQ(gate->wanting.load(), 0);

  // Read once: it asks at the pause mark, and a take down to the resume mark ends it.
  MessageQueue read(1);
  read.Attach(gate);
  fill(read, 2);
  ASSERT_TRUE(read.TryReceive());
  fill(read, MessageQueue::kPauseMarkMessages - 1);
  EXPECT_EQ(gate->wanting.load(), 0);
  fill(read, 1);
  EXPECT_EQ(gate->wanting.load(), 1);
  gate->paused = true;
  while (read.OverflowMessages() > MessageQueue::kResumeMarkMessages) ASSERT_TRUE(read.TryReceive());
  EXPECT_EQ(gate->wanting.load(), 0);
  EXPECT_EQ(woken, 1);

  // A spent pause is not asked for again until the consumer takes a message.
  fill(read, MessageQueue::kPauseMarkMessages);
  EXPECT_EQ(gate->wanting.load(), 1);
  EXPECT_TRUE(read.SpendPause());
  EXPECT_EQ(gate->wanting.load(), 0);
  fill(read, 1);
  EXPECT_EQ(gate->wanting.load(), 0);
  ASSERT_TRUE(read.TryReceive());
  EXPECT_EQ(gate->wanting.load(), 1);
  // Leaving the dispatcher takes its ask along and discards the overflow.
  read.Attach(nullptr);
  EXPECT_EQ(gate->wanting.load(), 0);
  EXPECT_EQ(read.size(), 1u);
  EXPECT_EQ(read.OverflowMessages(), 0u);
}

TEST(MessageQueueTest, AWaitingConsumerGetsEachMessageInOrderAndACloseEndsIt) {
  auto q = NewMessageCh(0);
  std::vector<std::string> got;
  std::thread consumer([&] {
    while (auto m = q->Receive()) got.push_back(ValueOf(*m));
  });
  for (int i = 0; i < 200; ++i) {
    (void)q->Offer(On(kDevTopic, std::to_string(i)), 10, Clock::now());
    if (i % 50 == 0) {
      ASSERT_TRUE(WaitUntil([&] { return q->size() == 0; }));
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return q->size() == 0; }));
  q->Close();
  consumer.join();
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(got[i], std::to_string(i));
  EXPECT_FALSE(q->ReceiveFor(10ms));
}

// Events that keep coming are taken together: the receiver sleeps through them, and is
// woken at once by a command, by its own part filling up and by the Close. The gather is
// longer than any wait of the test, so an event that woke the receiver shows at once.
TEST(MessageQueueTest, GatheredEventsWaitForACommandAFullPartOrTheClose) {
  auto q = NewMessageCh(5);
  q->GatherEvents(60s);
  Mutex got_mu;
  std::vector<std::string> got;
  auto taken = [&] {
    MutexLock lock(got_mu);
    return got.size();
  };
  std::thread consumer([&] {
    while (auto m = q->Receive()) {
      MutexLock lock(got_mu);
      got.push_back(ValueOf(*m));
    }
  });
  // The first event, and the next while the receiver does not gather yet, wake it.
  (void)q->Offer(On(kDevTopic, "a"), 10, Clock::now());
  ASSERT_TRUE(WaitUntil([&] { return taken() == 1; }));
  (void)q->Offer(On(kDevTopic, "b"), 10, Clock::now());
  ASSERT_TRUE(WaitUntil([&] { return taken() == 2; }));
  // Now events come close together: the receiver gathers them. (It is given time to be
  // back in its wait: one that is not waiting takes what it finds at once.)
  std::this_thread::sleep_for(200ms);
  (void)q->Offer(On(kDevTopic, "c"), 10, Clock::now());
  (void)q->Offer(On(kDevTopic, "d"), 10, Clock::now());
  std::this_thread::sleep_for(300ms);
  EXPECT_GE(q->size(), 1u) << "events close together woke the receiver one by one";
  // A command takes them all along, in order.
  (void)q->Offer(On(kCmdTopic, "cmd"), 10, Clock::now());
  ASSERT_TRUE(WaitUntil([&] { return taken() == 5; }));
  // A full part wakes it too.
  std::this_thread::sleep_for(50ms);
  for (const char* v : {"e", "f", "g", "h", "i"}) (void)q->Offer(On(kDevTopic, v), 10, Clock::now());
  ASSERT_TRUE(WaitUntil([&] { return taken() == 10; }));
  // And the Close ends a gathering wait with what it holds.
  std::this_thread::sleep_for(50ms);
  (void)q->Offer(On(kDevTopic, "j"), 10, Clock::now());
  q->Close();
  consumer.join();
  const std::vector<std::string> all = {"a", "b", "c", "d", "cmd", "e", "f", "g", "h", "i", "j"};
  EXPECT_EQ(got, all);
}

}  // namespace
}  // namespace vesk
