/*
 * Tests the scanning functions that work on JSON text without building a value tree. They report
 * faults as a C string, with nullptr meaning success, while the number helpers return a bool.
 * ScanObject and ScanArray only split a container and pass raw pieces to a callback, so malformed
 * content inside a piece goes through; CheckValue applies the full grammar, and ReadString decodes
 * one quoted string. The tests keep these levels of strictness apart, since a text one function
 * accepts may be refused by another.
 */
#include "vesklib/json/scan.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vesk::json {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// The members ScanObject sees, or the reason it stops.
std::pair<Members, std::string> Scan(std::string_view text) {
  Members seen;
  // Returning true lets the scan go on to the next member. The views are copied into strings so
  // that the result doesn't depend on the scanned text.
  const char* why = ScanObject(text, [&](std::string_view key, std::string_view value) {
    seen.emplace_back(std::string(key), std::string(value));
    return true;
  });
  // A null reason becomes "", because a std::string must not be built from a null pointer.
  return {seen, why ? why : ""};
}

// Only brackets and quotes decide where a member ends: what lies inside is not read.
TEST(ScanObject, FindsMembersByBracketsAndQuotesOnly) {
  struct Case {
    const char* text;
    Members want;
  } cases[] = {
      {R"({})", {}},
      {" {\n\"a\" : 1 ,\"b\":\"x\"}\t", {{"a", "1"}, {"b", "\"x\""}}},
      {R"({"a":[1,{"b":"]}"}],"c":{"d":[]}})", {{"a", R"([1,{"b":"]}"}])"}, {"c", R"({"d":[]})"}}},
      {R"({"a":"q\"uote,}","b":2})", {{"a", R"("q\"uote,}")"}, {"b", "2"}}},
      {"{\"a\":[tru, 1.2.3, \"\\x\x01\xff\"],\"b\":-}", {{"a", "[tru, 1.2.3, \"\\x\x01\xff\"]"}, {"b", "-"}}},
      {R"({"k\u0041":1 2 3})", {{R"(k\u0041)", "1 2 3"}}},
  };
  for (const auto& c : cases) {
    auto [seen, why] = Scan(c.text);
    EXPECT_EQ(why, "") << c.text;
    EXPECT_EQ(seen, c.want) << c.text;
  }
}

TEST(ScanObject, RefusesATopLevelThatCannotBeRead) {
  // The reason depends on what the scan was waiting for: after the comma in {"a":1,} it expects
  // another name, so the closing brace is reported as a name that is not a string.
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "not a JSON object"},
      {"[1]", "not a JSON object"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {R"({"a":[1})", "unbalanced brackets"},
      {R"({"a":{"b":1]})", "unbalanced brackets"},
      {R"({"a":"open})", "string not closed"},
      {R"({"a" 1})", "no ':' after a member name"},
      {R"({a:1})", "member name is not a string"},
      {R"({"a":})", "member without a value"},
      {R"({"a":1,})", "member name is not a string"},
      {R"({"a":1}x)", "content after the value"},
      {R"({"a":1]})", "unbalanced brackets"},
  };
  for (const auto& c : cases) EXPECT_EQ(Scan(c.text).second, c.why) << c.text;
  // Nesting beyond the bound is refused instead of followed.
  const std::string deep = "{\"a\":" + std::string(kMaxScanDepth + 1, '[') + std::string(kMaxScanDepth + 1, ']') + "}";
  EXPECT_EQ(Scan(deep).second, "nesting too deep");
  const std::string fits = "{\"a\":" + std::string(kMaxScanDepth, '[') + std::string(kMaxScanDepth, ']') + "}";
  // Exactly kMaxScanDepth arrays still pass inside the object, so the bound applies to the nesting
  // of the member's value and the surrounding object does not use up a level.
  EXPECT_EQ(Scan(fits).second, "");
}

TEST(ScanArray, ElementsAndFaults) {
  std::vector<std::string> seen;
  EXPECT_EQ(ScanArray(R"([1, "a,b" ,{"c":[2]}])",
                      [&](std::string_view v) {
                        seen.emplace_back(v);
                        return true;
                      }),
            nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"1", R"("a,b")", R"({"c":[2]})"}));
  // Accepts every element, so that a reason returned below can only come from the scan itself.
  const auto ok = [](std::string_view) { return true; };
  EXPECT_EQ(ScanArray("[]", ok), nullptr);
  EXPECT_STREQ(ScanArray("[1,,2]", ok), "element without a value");
  EXPECT_STREQ(ScanArray("[1}", ok), "unbalanced brackets");
  EXPECT_STREQ(ScanArray("{}", ok), "not a JSON array");
}

TEST(ReadString, DecodesEscapesAndRefusesBrokenStrings) {
  struct Case {
    std::string quoted;
    // Compared as a C string, so a wanted text can't contain a NUL byte in this table.
    const char* want;  // nullptr: refused
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC\ud83d\ude00")", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\"\xff kept\"", "\xff kept"},
      {R"("")", ""},
      {"\"a\x01\"", nullptr},
      {R"("\x41")", nullptr},
      {R"("\u12")", nullptr},
      {R"("\ud83d")", nullptr},
      {R"("\ude00")", nullptr},
      {R"("open)", nullptr},
      {R"("a"b)", nullptr},
      {R"(5)", nullptr},
  };
  for (const auto& c : cases) {
    std::string out;
    const char* why = ReadString(c.quoted, out);
    if (c.want == nullptr) {
      EXPECT_NE(why, nullptr) << c.quoted;
    } else {
      // The message is only evaluated when the check fails, and then why is not null, so streaming
      // it is valid.
      EXPECT_EQ(why, nullptr) << c.quoted << ": " << why;
      EXPECT_EQ(out, c.want) << c.quoted;
    }
  }
}

// Long runs are read eight bytes at a time: a quote, a backslash or a control byte is
// found at every place of a word, and the bytes next to them in value (0x20, 0x21, 0x5b,
// 0x7f, 0x80 and above) stay plain.
TEST(ReadString, FindsTheSpecialByteAtEveryPlaceOfALongRun) {
  const std::string plain = "a !\x7f\x80\xff[\xc3\xa9z";
  // Lengths 0 to 23 put the special byte at each of the eight places in three successive words,
  // including directly after the opening quote.
  for (std::size_t at = 0; at < 24; ++at) {
    std::string run;
    while (run.size() < at) run += plain[run.size() % plain.size()];
    const std::string tail = run + "-" + run;
    std::string out;
    // The closing quote itself, an escape, and a raw control byte.
    EXPECT_EQ(ReadString("\"" + run + "\"", out), nullptr) << at;
    EXPECT_EQ(out, run) << at;
    // Emptied between reads, so that the next comparison sees the result of one call alone.
    out.clear();
    EXPECT_EQ(ReadString("\"" + run + "\\n" + run + "\"", out), nullptr) << at;
    EXPECT_EQ(out, run + "\n" + run) << at;
    out.clear();
    EXPECT_NE(ReadString("\"" + run + "\x1f" + tail + "\"", out), nullptr) << at;
    // The NUL is built as a std::string because a "\0" literal would count as empty when
    // concatenated.
    EXPECT_NE(ReadString("\"" + run + std::string(1, '\0') + tail + "\"", out), nullptr) << at;
    // The quote after the first run ends the string early, and the tail left behind it makes the
    // whole text invalid.
    EXPECT_NE(ReadString("\"" + run + "\"" + tail + "\"", out), nullptr) << at;
  }
}

TEST(CheckValue, AcceptsWellFormedJsonOnly) {
  for (const char* good : {"1", "-0.5e+3", "\"s\"", "true", "null", " [1, {\"a\":[]}, \"x\"] ", "{}", "[]"}) {
    EXPECT_EQ(CheckValue(good), nullptr) << good;
  }
  // Several of these, such as tru or a bad escape, would pass inside a member given to ScanObject;
  // here the content itself has to be valid.
  for (const char* bad : {"", "01", "1.", "-", "1e", "tru", "nul", "[1,]", "{\"a\"}", "{\"a\":1,}", "[1 2]", "\"\\x\"",
                          "\"a\x01\"", "{1:2}", "1 2", "[", "x"}) {
    EXPECT_NE(CheckValue(bad), nullptr) << bad;
  }
  EXPECT_NE(CheckValue(std::string(kMaxScanDepth + 1, '[') + std::string(kMaxScanDepth + 1, ']')), nullptr);
}

TEST(Numbers, GrammarAndConversions) {
  for (const char* good : {"0", "-0", "12", "1.5", "1e9", "1E-9", "-2.5e+10"}) EXPECT_TRUE(IsJsonNumber(good)) << good;
  for (const char* bad : {"", "+1", "01", ".5", "1.", "1e", "0x10", "1.2.3", "--1", "Infinity"}) {
    EXPECT_FALSE(IsJsonNumber(bad)) << bad;
  }
  int64_t n = 0;
  EXPECT_TRUE(ParseInt64("-9223372036854775808", n));
  EXPECT_EQ(n, INT64_MIN);
  // One above INT64_MAX, refused rather than wrapped or clamped. The next line refuses 5.0
  // although its value is whole, because the text is not written as an integer.
  EXPECT_FALSE(ParseInt64("9223372036854775808", n));
  EXPECT_FALSE(ParseInt64("5.0", n));
  EXPECT_FALSE(ParseInt64("", n));
  double d = 0;
  EXPECT_TRUE(ParseFiniteDouble("2e3", d));
  EXPECT_EQ(d, 2000);
  // Valid by the number grammar, but beyond the range of a double, so the conversion must fail
  // instead of giving infinity.
  EXPECT_FALSE(ParseFiniteDouble("1e400", d));
  EXPECT_FALSE(ParseFiniteDouble("nan", d));
  EXPECT_FALSE(ParseFiniteDouble("1.5x", d));
}

}  // namespace
}  // namespace vesk::json
