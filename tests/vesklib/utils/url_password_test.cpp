#include "vesklib/utils/url_password.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(UrlWithoutPasswordTest, OnlyThePasswordIsHidden) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://user:secret@partner.example/in", "https://user:***@partner.example/in"},
      {"https://user:se@cret@partner.example:8443/in?x=1", "https://user:***@partner.example:8443/in?x=1"},
      {"https://user:secret@partner.example", "https://user:***@partner.example"},
      {"https://user@partner.example/in", "https://user@partner.example/in"},  // no password
      {"https://partner.example/in/a@b:c", "https://partner.example/in/a@b:c"},  // "@" in the path only
      {"https://partner.example:8443/in", "https://partner.example:8443/in"},
      {"not a url: user:secret@host", "not a url: user:secret@host"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlWithoutPassword(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace vesk
