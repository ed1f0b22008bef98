// The consumer's turn taken by the delivering thread: messages keep their order whether
// they are handled there or queued, the turn is never taken while the consumer is busy
// or anything waits in its queue, and a declined turn leaves the message to the queue.
#include "vesklib/message_ch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"
#include "vesklib/mqtt_dispatcher.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using lumetra::testsupport::WaitUntil;

constexpr const char* kDevTopic = "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1";

Message Numbered(int n) {
  Message m;
  m.Topic = kDevTopic;
  m.Payload = std::make_shared<VeskMessage>(
      NewMessage("evt.meter.report", "meter_elec", "string", std::to_string(n), std::nullopt, std::nullopt, nullptr));
  return m;
}

std::string ValueOf(const Message& m) { return std::get<std::string>(m.Payload->Value); }

// A consumer with its own thread; records what it handled and on which thread.
struct Consumer {
  explicit Consumer(std::size_t capacity) : ch(NewMessageCh(capacity)), turn(ch) {}
  void Start() {
    thread = std::thread([this] {
      while (turn.HandleNext([this](const Message& m) { Handle(m); })) {
      }
    });
  }
  void Stop() {
    ch->Close();
    if (thread.joinable()) thread.join();
  }
  void Handle(const Message& m) {
    if (hold.load()) {
      held = true;
      while (hold.load()) std::this_thread::sleep_for(1ms);
    }
    std::lock_guard lock(mu);
    order.push_back(ValueOf(m));
    on_own_thread.push_back(std::this_thread::get_id() == thread.get_id());
  }
  std::vector<std::string> Order() {
    std::lock_guard lock(mu);
    return order;
  }

  MessageCh ch;
  ConsumerTurn turn;
  std::thread thread;
  std::atomic<bool> hold{false};
  std::atomic<bool> held{false};
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<bool> on_own_thread;
};

TEST(ConsumerTurnTest, IdleConsumerIsServedOnTheDeliveringThreadAndABusyOneThroughItsQueueInOrder) {
  Consumer c(10);
  c.Start();
  auto deliver = [&](int n) {
    const Message m = Numbered(n);
    if (!c.turn.TryHandle(m, [&](const Message& msg) {
          c.Handle(msg);
          return true;
        })) {
      ASSERT_TRUE(c.ch->SendFor(m, 5s));
    }
  };
  // Idle and empty: handled at once, on this thread.
  deliver(0);
  // Busy with a queued message: the next ones queue behind it, even once it is done
  // with the first (the queue is not empty yet).
  c.hold = true;
  ASSERT_TRUE(c.ch->SendFor(Numbered(1), 5s));
  ASSERT_TRUE(WaitUntil([&] { return c.held.load(); }));
  for (int n = 2; n < 5; ++n) deliver(n);
  EXPECT_EQ(c.ch->size(), 3u);
  c.hold = false;
  ASSERT_TRUE(WaitUntil([&] { return c.Order().size() == 5; }));
  // Idle again: back on this thread.
  deliver(5);
  c.Stop();
  EXPECT_EQ(c.order, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
  EXPECT_EQ(c.on_own_thread, (std::vector<bool>{false, true, true, true, true, false}));
}

TEST(ConsumerTurnTest, ManyMessagesKeepTheirOrderAcrossBothPaths) {
  Consumer c(5);
  c.Start();
  constexpr int kCount = 5000;
  int inline_count = 0;
  for (int n = 0; n < kCount; ++n) {
    const Message m = Numbered(n);
    const bool handled = c.turn.TryHandle(m, [&](const Message& msg) {
      c.Handle(msg);
      return true;
    });
    if (handled) {
      ++inline_count;
    } else {
      ASSERT_TRUE(c.ch->SendFor(m, 5s));
    }
  }
  c.Stop();
  ASSERT_EQ(c.order.size(), static_cast<std::size_t>(kCount));
  for (int n = 0; n < kCount; ++n) ASSERT_EQ(c.order[n], std::to_string(n));
  EXPECT_GT(inline_count, 0);
}

TEST(ConsumerTurnTest, DispatcherOffersTheTurnAndQueuesWhatIsDeclinedOrFindsTheConsumerBusy) {
  MqttDispatcher d;
  d.SetReceiveTimeout(30s);
  Consumer c(5);
  c.Start();
  std::atomic<bool> decline{false};
  d.RegisterChannelWithInlineTurn("router", c.ch, [&](const Message& m) {
    return c.turn.TryHandle(m, [&](const Message& msg) {
      if (decline.load()) return false;
      c.Handle(msg);
      return true;
    });
  });
  auto payload = [](const std::string& v) {
    return *NewMessage("evt.meter.report", "meter_elec", "string", v, std::nullopt, std::nullopt, nullptr)
                .SerializeToJson();
  };
  d.Dispatch(kDevTopic, payload("0"));  // idle: on this thread
  decline = true;
  d.Dispatch(kDevTopic, payload("1"));  // declined: through the queue
  ASSERT_TRUE(WaitUntil([&] { return c.Order().size() == 2; }));
  decline = false;
  d.Dispatch(kDevTopic, payload("2"));  // idle again: on this thread
  // A flood behind a busy consumer goes through its queue and backlog, in order.
  c.hold = true;
  ASSERT_TRUE(c.ch->SendFor(Numbered(3), 5s));
  ASSERT_TRUE(WaitUntil([&] { return c.held.load(); }));
  for (int n = 4; n < 30; ++n) d.Dispatch(kDevTopic, payload(std::to_string(n)));
  EXPECT_GT(d.BacklogMessages(), 0u);
  c.hold = false;
  ASSERT_TRUE(WaitUntil([&] { return c.Order().size() == 30; }));
  d.Dispatch(kDevTopic, payload("30"));  // all handed over: the turn is taken again
  ASSERT_TRUE(WaitUntil([&] { return c.Order().size() == 31; }));
  d.UnregisterChannel("router");
  c.Stop();
  for (int n = 0; n < 31; ++n) ASSERT_EQ(c.order[n], std::to_string(n));
  EXPECT_FALSE(c.on_own_thread[0]);
  EXPECT_TRUE(c.on_own_thread[1]);
  EXPECT_FALSE(c.on_own_thread[2]);
  EXPECT_TRUE(c.on_own_thread[3]);
  EXPECT_FALSE(c.on_own_thread[30]);
  EXPECT_TRUE(d.DroppedPerConsumer().empty());
}

TEST(ConsumerTurnTest, UnregisteringWaitsForATurnInProgressAndNothingFollowsIt) {
  MqttDispatcher d;
  Consumer c(5);
  c.Start();
  d.RegisterChannelWithInlineTurn("router", c.ch, [&](const Message& m) {
    return c.turn.TryHandle(m, [&](const Message& msg) {
      c.Handle(msg);
      return true;
    });
  });
  c.hold = true;
  auto dispatched = std::async(std::launch::async, [&] {
    d.Dispatch(kDevTopic, *NewMessage("evt.meter.report", "meter_elec", "string", std::string("0"), std::nullopt, std::nullopt,
                                      nullptr)
                               .SerializeToJson());
  });
  ASSERT_TRUE(WaitUntil([&] { return c.held.load(); }));
  auto unregistered = std::async(std::launch::async, [&] { d.UnregisterChannel("router"); });
  EXPECT_EQ(unregistered.wait_for(300ms), std::future_status::timeout) << "returned during the turn";
  c.hold = false;
  ASSERT_EQ(unregistered.wait_for(5s), std::future_status::ready);
  dispatched.get();
  d.Dispatch(kDevTopic, *NewMessage("evt.meter.report", "meter_elec", "string", std::string("1"), std::nullopt, std::nullopt,
                                    nullptr)
                             .SerializeToJson());
  c.Stop();
  EXPECT_EQ(c.order, std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace vesk
