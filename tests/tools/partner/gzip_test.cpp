// Tests of the simulator's gzip helpers: round trips, concatenated members, and the
// limits that keep a hostile upload from exhausting memory.
#include "tools/partner/gzip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

namespace lumetra::partner {
namespace {

TEST(PartnerGzipTest, RoundTripsAnyBytes) {
  std::mt19937 rng(3);
  std::string random(1 << 20, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  const std::string inputs[] = {"", "null", std::string("a\0b", 3), std::string(100000, 'x'), random};
  for (const auto& input : inputs) {
    auto gz = Gzip(input);
    ASSERT_TRUE(gz);
    EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);  // gzip magic, not a zlib header
    EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
    auto back = Gunzip(*gz);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == input);
  }
}

TEST(PartnerGzipTest, ReadsConcatenatedMembers) {
  auto back = Gunzip(*Gzip("[1,") + *Gzip("2]"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "[1,2]");
}

TEST(PartnerGzipTest, RefusesWhatIsNotACompleteGzipStream) {
  const std::string gz = *Gzip("payload");
  const std::pair<std::string, std::string> cases[] = {
      {"", "gunzip: empty body"},
      {"payload", "gunzip: incorrect header check"},
      {gz.substr(0, gz.size() - 1), "gunzip: unexpected end of stream"},
      {gz + "garbage!", "gunzip: incorrect header check"},
  };
  for (const auto& [input, error] : cases) {
    auto out = Gunzip(input);
    ASSERT_FALSE(out) << error;
    EXPECT_EQ(out.error().message(), error);
  }
}

TEST(PartnerGzipTest, StopsAtTheSizeLimit) {
  const std::string gz = *Gzip(std::string(10 << 20, '0'));  // 10 MB of zeros in a few kB
  auto out = Gunzip(gz, 1 << 20);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "gunzip: decompressed body exceeds 1048576 bytes");
  EXPECT_TRUE(Gunzip(gz, 10 << 20));
}

}  // namespace
}  // namespace lumetra::partner
