#include "vesklib/utils/uuid.h"

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

TEST(Uuid, Version4FormAndUniqueAcrossThreads) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(NewUUID());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  for (const auto& list : ids) {
    for (const auto& id : list) {
      ASSERT_TRUE(std::regex_match(id, form)) << id;
      EXPECT_TRUE(seen.insert(id).second) << "duplicate " << id;
    }
  }
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kPerThread});
}

TEST(Uuid, KernelSourceServesAndNoFallbackIsAnnounced) {
  // Any machine this runs on has getrandom; the bytes must then not be all alike.
  std::array<unsigned char, 64> a{}, b{};
  EXPECT_EQ(FillRandomBytes(a.data(), a.size()), RandomSource::kKernel);
  EXPECT_EQ(FillRandomBytes(b.data(), b.size()), RandomSource::kKernel);
  EXPECT_NE(a, b);
  EXPECT_FALSE(TakeClockFallbackNotice());
}

}  // namespace
}  // namespace vesk
