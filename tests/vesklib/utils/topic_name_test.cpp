#include "vesklib/utils/topic_name.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

using namespace std::string_literals;

TEST(CheckPublishTopic, AcceptsAndRefusesTable) {
  struct Case {
    std::string topic;
    bool ok;
    const char* problem;  // a part of the error text when refused
  } cases[] = {
      {"pt:j1/mt:rsp/rt:app/rn:hubsim/ad:1", true, ""},
      {"/", true, ""},
      {"a//b", true, ""},
      {"caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80", true, ""},  // é, €, an emoji
      {std::string(65535, 'a'), true, ""},
      {"", false, "empty topic"},
      {"#", false, "wildcard '#' at byte 0"},
      {"a/+/b", false, "wildcard '+' at byte 2"},
      {"a/b#", false, "wildcard '#'"},
      {std::string(65536, 'a'), false, "65536 bytes long"},
      {std::string(70000, 'a'), false, "70000 bytes long"},
      {"a\0b"s, false, "NUL character at byte 1"},
      {"\0"s, false, "NUL"},
      {"a/\xFF", false, "not valid UTF-8 at byte 2"},
      {"\xC3", false, "UTF-8"},                 // cut-off sequence
      {"\xC3(", false, "UTF-8"},                // bad continuation byte
      {"\xC0\xAF", false, "UTF-8"},             // overlong "/"
      {"\xE0\x80\xAF", false, "UTF-8"},         // overlong, three bytes
      {"\xED\xA0\x80", false, "UTF-8"},         // a UTF-16 surrogate
      {"\xF4\x90\x80\x80", false, "UTF-8"},     // above U+10FFFF
      {"\x80", false, "UTF-8"},                 // a lone continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic.size() > 40 ? std::to_string(c.topic.size()) + " bytes" : c.topic);
    Status st = CheckPublishTopic(c.topic);
    EXPECT_EQ(st.ok(), c.ok) << st.message();
    if (!c.ok) {
      EXPECT_NE(st.message().find(c.problem), std::string::npos) << st.message();
    }
  }
}

TEST(CheckPublishTopic, ErrorNeverQuotesAHugeTopic) {
  const std::string hostile = std::string(70000, 'x') + "#";
  Status st = CheckPublishTopic(hostile);
  ASSERT_FALSE(st.ok());
  EXPECT_LT(st.message().size(), 200u);
}

}  // namespace
}  // namespace vesk
