/*
 * Tests parsing into JsonValue, writing it back, and converting a JsonNumber to an integer. Parse
 * gives either a value or an error, and ToJson writes a value in one canonical form, which lets
 * most checks compare plain strings. The number mode chosen at parse time decides whether large
 * integers keep their digits or are rounded to a double.
 */
#include "vesklib/json/value.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace vesk::json {
namespace {

TEST(Parse, WritesBackInCanonicalForm) {
  // Members come out in byte order, so "B" (0x42) precedes "_" (0x5f) and "a" (0x61), and the last
  // of two equal keys wins. 9007199254740993 is 2^53 + 1, which no double holds: kFloat gives
  // ...992, kExactIntegers keeps ...993. A fraction is still normalized in exact mode, so 1.0
  // becomes 1.
  struct Case {
    const char* in;
    NumberMode mode;
    const char* out;
  } cases[] = {
      {R"( { "b" : 1 , "a" : [ true , null , "x" ] } )", NumberMode::kFloat, R"({"a":[true,null,"x"],"b":1})"},
      {R"({"B":1,"a":2,"_":3})", NumberMode::kFloat, R"({"B":1,"_":3,"a":2})"},
      {R"({"k":1,"k":2})", NumberMode::kFloat, R"({"k":2})"},
      {R"([1.0, 1e2, -0.5, 1E-7, 25e20])", NumberMode::kFloat, R"([1,100,-0.5,1e-7,2.5e+21])"},
      {R"([9007199254740993])", NumberMode::kFloat, R"([9007199254740992])"},
      {R"([9007199254740993, 12345678901234567890, 1.0, -7])", NumberMode::kExactIntegers,
       R"([9007199254740993,12345678901234567890,1,-7])"},
      {R"("\u00e9\ud83d\ude00\n\u003c")", NumberMode::kFloat, "\"\u00e9\U0001F600\\n\\u003c\""},
      {"\"\u2028\"", NumberMode::kFloat, R"("\u2028")"},
      {"  42\n", NumberMode::kFloat, "42"},
      {"true", NumberMode::kFloat, "true"},
      {"null", NumberMode::kFloat, "null"},
      {"[]", NumberMode::kFloat, "[]"},
      {"{}", NumberMode::kFloat, "{}"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in, c.mode);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().message();
    EXPECT_EQ(ToJson(*v), c.out) << c.in;
  }
}

TEST(Parse, RejectsInvalidText) {
  for (const char* in : {"", "  ", "[1,]", R"({"a":1,})", "01", "[1 2]", "tru", "nul", "nulll", R"({"a" 1})",
                         R"("\x")", R"({"a":1} x)", "{} {}", "1 2", "-", "1.", ".5", "1e", "[", "]", R"({"a":1}})",
                         "[1]]", R"("abc)", "\"\xff\"", "[1,,2]", "{,}", R"({"a"})", R"(["a":1])", "[+1]", "[0x10]",
                         "[NaN]", "[Infinity]", "1E400", "123abc"}) {
    auto v = Parse(in);
    // Dereferencing v is valid here, since the message is only built when the check fails, which
    // means a value was present.
    EXPECT_FALSE(v.has_value()) << in << " -> " << ToJson(*v);
    EXPECT_FALSE(IsValidJson(in)) << in;
  }
}

// Texts are parsed from a padded copy that a thread keeps for small texts and makes
// anew for large ones: a short text after a long one (and the other way round) must
// not see what the earlier copy held beyond its own end.
TEST(Parse, LongAndShortTextsInTurn) {
  std::string big = "[";
  // Gives 148,891 bytes: 88,890 digits, 40,000 quotes, 19,999 commas and two brackets, well above
  // the 64 KiB asserted below.
  for (int i = 0; i < 20000; ++i) big += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  big += "]";
  ASSERT_GT(big.size(), 64u * 1024);
  // Each valid text is already in canonical form, because the output is compared with the input
  // itself. The truncated {"x": comes right after the long text, so leftover bytes read as its
  // continuation could change the result.
  const std::string texts[] = {R"({"a":[1,2,3],"b":"long text here"})", big, "[1]", "{\"x\":", big, "1", "[1]x"};
  const bool valid[] = {true, true, true, false, true, true, false};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    auto parsed = Parse(texts[i]);
    ASSERT_EQ(parsed.has_value(), valid[i]) << i;
    if (valid[i]) {
      EXPECT_EQ(ToJson(*parsed), texts[i]) << i;
    }
  }
}

TEST(Parse, DeepNestingFailsCleanly) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(Parse(nested(100)).has_value());
  // Depth has to end in an ordinary parse error, not in an exhausted stack.
  EXPECT_FALSE(Parse(nested(5000)).has_value());
}

TEST(JsonValue, KindsAndNames) {
  struct Case {
    JsonValue v;
    const char* name;
  } cases[] = {
      {JsonValue(), "null"},        {JsonValue(true), "bool"},           {JsonValue(1.5), "number"},
      {JsonValue("s"), "string"},   {JsonValue(JsonArray{}), "array"},   {JsonValue(JsonObject{}), "object"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.type_name(), c.name);
  EXPECT_EQ(ToJson(JsonValue(JsonObject{{"z", JsonValue(1)}, {"a", JsonValue("<&>")}})),
            R"({"a":"\u003c\u0026\u003e","z":1})");
}

TEST(JsonNumber, ToInt64) {
  // When text is present it decides alone: "5.0" and "1e3" are refused although their values are
  // whole. With empty text the double is used, and must be whole and in range: -2^63 fits, while
  // 2^63 is one past INT64_MAX.
  struct Case {
    JsonNumber n;
    bool ok;
    int64_t want;
  } cases[] = {
      {{5, "5", false}, true, 5},
      {{-9.2e18, "-9223372036854775808", false}, true, INT64_MIN},
      {{9.2e18, "9223372036854775808", false}, false, 0},
      {{5, "5.0", false}, false, 0},
      {{1000, "1e3", false}, false, 0},
      {{42, "", false}, true, 42},
      {{1.5, "", false}, false, 0},
      {{1e30, "", false}, false, 0},
      {{-9223372036854775808.0, "", false}, true, INT64_MIN},
      {{9223372036854775808.0, "", false}, false, 0},
      {{std::numeric_limits<double>::quiet_NaN(), "", false}, false, 0},
  };
  for (const auto& c : cases) {
    int64_t out = 0;
    EXPECT_EQ(c.n.ToInt64(out), c.ok) << c.n.text << " " << c.n.value;
    // After a refusal the output is not looked at, so the 0 in those rows is only a filler.
    if (c.ok) {
      EXPECT_EQ(out, c.want);
    }
  }
}

}  // namespace
}  // namespace vesk::json
