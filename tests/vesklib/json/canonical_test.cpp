#include "vesklib/json/canonical.h"

#include <gtest/gtest.h>

#include <string>

#include "vesklib/json/value.h"

namespace vesk::json {
namespace {

// What the tree gives: the text read into a generic value (integers exact) and written.
std::string ThroughTree(std::string_view text) {
  auto parsed = Parse(text, NumberMode::kExactIntegers);
  return parsed ? ToJson(*parsed) : std::string("<refused>");
}

std::string Canonical(std::string_view text) {
  std::string out = "prefix";
  Status st = AppendCanonicalJson(out, text);
  if (!st.ok()) {
    EXPECT_EQ(out, "prefix") << "a refused text appends nothing";
    return "<refused>";
  }
  return out.substr(6);
}

TEST(AppendCanonicalJson, WritesWhatTheTreeWrites) {
  struct Case {
    std::string text;
    std::string expected;
  };
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "[";
  for (int i = 0; i < 600; ++i) deep += "]";
  const Case cases[] = {
      {R"( { "b" : 1 , "a" : [ 2 , { "d" : true , "c" : null } ] } )", R"({"a":[2,{"c":null,"d":true}],"b":1})"},
      // A name given twice keeps its last value, at its sorted place.
      {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {R"({"a":1,"a":{"z":1,"y":2},"a":[3]})", R"({"a":[3]})"},
      {R"({"x":{"b":{"d":1,"c":2},"a":0},"w":[{"q":1,"p":2},[]]})",
       R"({"w":[{"p":2,"q":1},[]],"x":{"a":0,"b":{"c":2,"d":1}}})"},
      // Byte order of names, escapes decoded first.
      {R"({"b":1,"B":2,"\u00e9":3,"a":4,"\u0041":5})", "{\"A\":5,\"B\":2,\"a\":4,\"b\":1,\"\xc3\xa9\":3}"},
      // Integer literals keep their digits; other numbers take the shortest form.
      {R"({"n":18446744073709551617,"t":1734567890123456789,"m":-9223372036854775808})",
       R"({"m":-9223372036854775808,"n":18446744073709551617,"t":1734567890123456789})"},
      {R"([1.0,2.50,-0.0,1e3,1E-7,3.14159,1e21,123456789012345678901234.5,-0])",
       R"([1,2.5,-0,1000,1e-7,3.14159,1e+21,1.2345678901234569e+23,-0])"},
      {R"(["<a&b>","\u2028","\"\\\/\b\f\n\r\t","\ud83d\ude00","\u0001"])",
       "[\"\\u003ca\\u0026b\\u003e\",\"\\u2028\",\"\\\"\\\\/\\u0008\\u000c\\n\\r\\t\",\"\xf0\x9f\x98\x80\",\"\\u0001\"]"},
      {"\"plain\"", "\"plain\""},
      {"42", "42"},
      {"true", "true"},
      {"null", "null"},
      {"{}", "{}"},
      {"[]", "[]"},
      {"[[],[[]],{}]", "[[],[[]],{}]"},
      // Refused as the reader refuses them.
      {"", "<refused>"},
      {"{", "<refused>"},
      {R"({"a":1,})", "<refused>"},
      {R"({"a":1} x)", "<refused>"},
      {"[1,2", "<refused>"},
      {"01", "<refused>"},
      {"1e400", "<refused>"},
      {"nul", "<refused>"},
      {"{\"a\":\"\xff\"}", "<refused>"},
      {"[\"\xc3\"]", "<refused>"},
      {deep, "<refused>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Canonical(c.text), c.expected) << c.text;
    EXPECT_EQ(ThroughTree(c.text), c.expected) << c.text;
  }
}

// Many members out of order take the general sort; equal names still keep the last.
TEST(AppendCanonicalJson, ManyMembersOutOfOrder) {
  std::string text = "{";
  for (int i = 199; i >= 0; --i) text += (i == 199 ? "\"" : ",\"") + std::to_string(i % 150) + "\":" + std::to_string(i);
  text += "}";
  EXPECT_EQ(Canonical(text), ThroughTree(text));
  EXPECT_NE(Canonical(text).find("\"10\":10,"), std::string::npos);
}

}  // namespace
}  // namespace vesk::json
