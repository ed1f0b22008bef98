#include "vesklib/utils/mutex.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// Whether another thread finds the lock free (and gives it back at once).
bool FreeElsewhere(Mutex& mu) {
  return std::async(std::launch::async, [&mu] {
           if (!mu.TryLock()) return false;
           mu.Unlock();
           return true;
         })
      .get();
}

// Every wait gives the lock back to its caller, held, whichever way it ends; the holder
// then lets go of it once. A wait that left the lock free, or freed it twice, shows here.
TEST(CondVar, EveryWaitReturnsWithTheLockHeld) {
  struct Case {
    std::string name;
    std::function<bool(Mutex&, CondVar&)> wait;  // with the lock held
    bool expected;
  };
  const std::vector<Case> cases = {
      {"deadline passed",
       [](Mutex& mu, CondVar& cv) REQUIRES(mu) { return cv.WaitUntil(mu, CondVar::Clock::now() - 1s); }, false},
      {"condition never true",
       [](Mutex& mu, CondVar& cv) REQUIRES(mu) { return cv.WaitFor(mu, 5ms, [] { return false; }); }, false},
      {"condition true",
       [](Mutex& mu, CondVar& cv) REQUIRES(mu) {
         return cv.WaitUntil(mu, CondVar::Clock::now() + 1h, [] { return true; });
       },
       true},
      {"untimed, condition true",
       [](Mutex& mu, CondVar& cv) REQUIRES(mu) {
         cv.Wait(mu, [] { return true; });
         return true;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mutex mu;
    CondVar cv;
    {
      MutexLock lock(mu);
      EXPECT_EQ(c.wait(mu, cv), c.expected);
      EXPECT_FALSE(FreeElsewhere(mu));
    }
    EXPECT_TRUE(FreeElsewhere(mu));
  }
}

TEST(CondVar, NotifyEndsAWaitWhoseConditionNowHolds) {
  Mutex mu;
  CondVar cv;
  bool ready = false;  // under mu
  std::thread setter([&] {
    std::this_thread::sleep_for(10ms);
    MutexLock lock(mu);
    ready = true;
    cv.NotifyAll();
  });
  {
    MutexLock lock(mu);
    EXPECT_TRUE(cv.WaitFor(mu, 1h, [&]() REQUIRES(mu) { return ready; }));
    EXPECT_FALSE(FreeElsewhere(mu));
  }
  setter.join();
}

TEST(MutexLock, UnlockLockAndAdoptLeaveTheLockAsTheyState) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(FreeElsewhere(mu));
    lock.Unlock();
    EXPECT_TRUE(FreeElsewhere(mu));
    lock.Lock();
    EXPECT_FALSE(FreeElsewhere(mu));
  }
  EXPECT_TRUE(FreeElsewhere(mu));
  {
    // Let go of in the middle: the end of the scope must not let go of it again.
    MutexLock lock(mu);
    lock.Unlock();
  }
  EXPECT_TRUE(FreeElsewhere(mu));
  if (mu.TryLock()) {
    MutexLock adopted(mu, std::adopt_lock);
    EXPECT_FALSE(FreeElsewhere(mu));
  } else {
    ADD_FAILURE() << "a free lock was not taken";
  }
  EXPECT_TRUE(FreeElsewhere(mu));
}

TEST(SharedMutex, ReadersShareAndAWriterWaitsForThem) {
  SharedMutex mu;
  std::atomic<bool> written{false};
  std::thread writer;
  {
    ReaderMutexLock first(mu);
    // A second reader gets in while the first holds it.
    std::async(std::launch::async, [&] { ReaderMutexLock second(mu); }).get();
    writer = std::thread([&] {
      WriterMutexLock lock(mu);
      written = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(written.load());
  }
  writer.join();
  EXPECT_TRUE(written.load());
}

}  // namespace
}  // namespace vesk
