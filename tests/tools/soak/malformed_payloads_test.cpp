// The flood's damaged payloads: every kind comes, each is damaged as named.
#include "tools/soak/malformed_payloads.h"

#include <gtest/gtest.h>

#include <map>

#include "vesklib/json/value.h"

namespace lumetra::soak {
namespace {

TEST(SoakMalformedPayloadsTest, EveryKindComesAndNoneIsAValidEnvelope) {
  // The second argument spaces out the big payload: one in 20, so 40 draws hold two of them.
  MalformedPayloads gen(1, 20);
  std::map<std::string, int> kinds;
  for (int i = 0; i < 40; ++i) {
    const MalformedPayload p = gen.Next();
    ++kinds[p.kind];
    EXPECT_TRUE(p.topic.starts_with("pt:j1/mt:evt/rt:dev/")) << p.topic;
    auto parsed = vesk::json::Parse(p.payload);
    // A payload passes by not parsing, by not being an object, or by having a uid that is absent
    // or not a string.
    const bool envelope_with_text_uid = parsed && parsed->is_object() && parsed->as_object().contains("uid") &&
                                        parsed->as_object().at("uid").is_string();
    EXPECT_FALSE(envelope_with_text_uid) << p.kind;
    if (p.kind.starts_with("bad utf-8")) {
      // The byte 0xff occurs nowhere in valid UTF-8.
      EXPECT_NE(p.payload.find('\xff'), std::string::npos);
    }
    if (p.kind == "1 MB truncated") {
      EXPECT_GT(p.payload.size(), 1u << 20);
    }
  }
  // The 1 MB kind comes on top of kKinds. Check the size before using kinds[...], which would
  // insert a missing kind.
  EXPECT_EQ(kinds.size(), static_cast<size_t>(MalformedPayloads::kKinds) + 1);
  EXPECT_EQ(kinds["1 MB truncated"], 2);
}

}  // namespace
}  // namespace lumetra::soak
