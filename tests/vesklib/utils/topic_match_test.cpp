#include "vesklib/utils/topic_match.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(RouteIncludesTopic, WildcardTable) {
  const char* meter = "pt:j1/+/rt:dev/+/+/sv:meter_elec/+";
  struct Case {
    const char* route;
    const char* topic;
    bool match;
  } cases[] = {
      {meter, "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1", true},
      {meter, "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:sensor_temp/ad:5_1", false},
      {meter, "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1/x", false},
      {meter, "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec", false},
      {"a/#", "a", true},
      {"a/#", "a/b", true},
      {"a/#", "a/b/c", true},
      {"a/#", "b/c", false},
      {"#", "", true},
      {"#", "a/b/c", true},
      {"#", "/", true},
      {"a/+", "a", false},
      {"a/+", "a/", true},
      {"a/+", "a/b/c", false},
      {"a/#/c", "a/x", true},
      {"+", "", true},
      {"+/+", "/", true},
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      {"a/b", "a/b", true},
      {"a/b", "a/B", false},
      {"a+/b", "ax/b", false},
      {"a+/b", "a+/b", true},
      {"x#", "x/y", false},
      {"pt:j1/+/rt:app/rn:lumetra/ad:1", "pt:j1/mt:cmd/rt:app/rn:lumetra/ad:1", true},
      {"pt:j1/mt:cmd/rt:discovery", "pt:j1/mt:cmd/rt:discovery", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RouteIncludesTopic(c.route, c.topic), c.match) << "route [" << c.route << "] topic [" << c.topic << "]";
  }
}

TEST(SplitTopic, EveryLevelKept) {
  EXPECT_EQ(SplitTopic(""), (std::vector<std::string_view>{""}));
  EXPECT_EQ(SplitTopic("a//b/"), (std::vector<std::string_view>{"a", "", "b", ""}));
  EXPECT_EQ(SplitTopic("/x"), (std::vector<std::string_view>{"", "x"}));
}

}  // namespace
}  // namespace vesk
