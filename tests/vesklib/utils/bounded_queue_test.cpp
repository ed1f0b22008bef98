/*
 * Exercises a blocking queue shared between threads, first from one thread and then with senders
 * and receivers that have to wait for each other. Sends report success as a bool and receives give
 * an optional, so refusal, time-out and closing show up as false or nullopt. Capacity 0 is tested
 * as a direct hand-over. Short sleeps give a helper thread time to block before the main thread
 * acts, and threads are joined before the queue they refer to goes out of scope.
 */
#include "vesklib/utils/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, BufferedInOrderUpToCapacity) {
  BoundedQueue<int> q(3);
  EXPECT_EQ(q.capacity(), 3u);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.Send(2));
  EXPECT_TRUE(q.SendFor(3, 10ms));
  EXPECT_EQ(q.size(), 3u);
  EXPECT_FALSE(q.TrySend(4));
  EXPECT_FALSE(q.SendFor(4, 20ms));  // full: the time-out passes
  EXPECT_EQ(q.TryReceive(), 1);
  EXPECT_TRUE(q.TrySend(4));
  EXPECT_EQ(q.Receive(), 2);
  EXPECT_EQ(q.ReceiveFor(10ms), 3);
  EXPECT_EQ(q.TryReceive(), 4);
  EXPECT_EQ(q.TryReceive(), std::nullopt);
  EXPECT_EQ(q.ReceiveFor(20ms), std::nullopt);
}

TEST(BoundedQueue, MoveOnlyItems) {
  BoundedQueue<std::unique_ptr<int>> q(1);
  ASSERT_TRUE(q.Send(std::make_unique<int>(7)));
  auto item = q.Receive();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(**item, 7);
}

// Capacity 0 hands each item straight to a waiting receiver and holds nothing.
TEST(BoundedQueue, HandOverNeedsAWaitingReceiver) {
  BoundedQueue<int> q(0);
  EXPECT_FALSE(q.TrySend(1));
  EXPECT_FALSE(q.SendFor(1, 20ms));
  EXPECT_EQ(q.size(), 0u);

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    sent = q.Send(5);
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent.load());  // no receiver yet: the sender waits
  EXPECT_EQ(q.ReceiveFor(2s), 5);
  sender.join();
  EXPECT_TRUE(sent.load());

  // A receiver already waiting takes a TrySend.
  std::thread receiver([&] { EXPECT_EQ(q.ReceiveFor(2s), 9); });
  bool delivered = false;
  // The receiver thread may not be waiting yet, so a refused TrySend is repeated. The 200 tries
  // sleep about 1 s in total, which stays inside the receiver's 2 s wait.
  for (int i = 0; i < 200 && !delivered; ++i) {
    delivered = q.TrySend(9);
    if (!delivered) std::this_thread::sleep_for(5ms);
  }
  receiver.join();
  EXPECT_TRUE(delivered);
}

// A receiver that gave up must not leave a slot behind for the next sender.
TEST(BoundedQueue, HandOverAfterReceiverTimedOut) {
  BoundedQueue<int> q(0);
  EXPECT_EQ(q.ReceiveFor(10ms), std::nullopt);
  EXPECT_FALSE(q.TrySend(1));
  EXPECT_EQ(q.size(), 0u);
}

TEST(BoundedQueue, CloseWakesEveryoneAndDrains) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Send(1));
  // The start value -1 differs from both outcomes: 0 means Send was refused, 1 means it was
  // accepted.
  std::atomic<int> blocked_send_result{-1};
  std::thread sender([&] { blocked_send_result = q.Send(2) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  q.Close();
  sender.join();
  EXPECT_EQ(blocked_send_result.load(), 0);
  EXPECT_TRUE(q.closed());
  EXPECT_FALSE(q.TrySend(3));
  EXPECT_EQ(q.Receive(), 1);  // what was queued is still delivered
  EXPECT_EQ(q.Receive(), std::nullopt);

  BoundedQueue<int> empty(0);
  std::thread receiver([&] { EXPECT_EQ(empty.Receive(), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  empty.Close();
  receiver.join();
}

// Many senders and receivers: every item arrives exactly once.
TEST(BoundedQueue, ConcurrentProducersAndConsumers) {
  for (std::size_t capacity : {0u, 1u, 8u}) {
    BoundedQueue<int> q(capacity);
    constexpr int kPerSender = 2000;
    constexpr int kSenders = 3;
    std::vector<std::atomic<int>> seen(kPerSender * kSenders);
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s) {
      threads.emplace_back([&, s] {
        // Each sender owns its own range of values, so an item is also its index in `seen`: sender
        // 2 with i = 5 sends 4005, and the largest value is 5999.
        for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(q.Send(s * kPerSender + i));
      });
    }
    std::atomic<int> received{0};
    for (int r = 0; r < 2; ++r) {
      threads.emplace_back([&] {
        while (auto item = q.Receive()) {
          ++seen[static_cast<std::size_t>(*item)];
          ++received;
        }
      });
    }
    // The order matters: senders finish, the count reaches 6000, and then Close ends the
    // receivers' loops, which stop only on nullopt. Joining the receivers before Close would hang.
    for (int s = 0; s < kSenders; ++s) threads[static_cast<std::size_t>(s)].join();
    while (received.load() < kPerSender * kSenders) std::this_thread::sleep_for(1ms);
    q.Close();
    for (std::size_t t = kSenders; t < threads.size(); ++t) threads[t].join();
    // A count of 0 would be a lost item, 2 a duplicate.
    for (const auto& count : seen) ASSERT_EQ(count.load(), 1) << "capacity " << capacity;
  }
}

}  // namespace
}  // namespace vesk
