/*
 * Checks the conversion between an address and its topic text in both directions, and the handling
 * of a prefix in front of that text. Serialize picks the levels to write from the resource type,
 * and NewAddressFromString reads them back by their keys. The two are not full mirrors: wildcards
 * can be written but not parsed. The prefix functions work on plain strings and accept prefixes of
 * several levels, which the parser refuses. Most tests are tables, where each row is one rule and
 * the failure message names the row.
 */
#include "vesklib/address.h"

#include <gtest/gtest.h>

#include "vesklib/utils/topic_match.h"

namespace vesk {
namespace {

Address Make(std::string prefix, std::string mt, std::string rt, std::string rn, std::string ad, std::string sv = "",
             std::string sad = "") {
  Address a;
  a.GlobalPrefix = std::move(prefix);
  a.MsgType = std::move(mt);
  a.ResourceType = std::move(rt);
  a.ResourceName = std::move(rn);
  a.ResourceAddress = std::move(ad);
  a.ServiceName = std::move(sv);
  a.ServiceAddress = std::move(sad);
  return a;
}

TEST(AddressSerialize, TopicByResourceType) {
  // The resource type decides which fields reach the topic. A device writes its service levels
  // even when they are empty, app, adapter and cloud stop after the resource address, and
  // discovery stops after its type. A field holding + or # is written bare, without its key. An
  // unknown type gives no levels, but a prefix and its slash still come out, as in "site1/".
  struct Case {
    const char* name;
    Address addr;
    const char* topic;
  } cases[] = {
      {"device", Make("", "evt", "dev", "zigbee", "1", "meter_elec", "5_1"),
       "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1"},
      {"device without service", Make("", "cmd", "dev", "zigbee", "1"), "pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:/ad:"},
      {"app", Make("", "cmd", "app", "lumetra", "1"), "pt:j1/mt:cmd/rt:app/rn:lumetra/ad:1"},
      {"adapter", Make("", "evt", "ad", "lumetra", "1"), "pt:j1/mt:evt/rt:ad/rn:lumetra/ad:1"},
      {"cloud", Make("", "rsp", "cloud", "clbridge", "1", "ignored"), "pt:j1/mt:rsp/rt:cloud/rn:clbridge/ad:1"},
      {"discovery", Make("", "evt", "discovery", "ignored", "9"), "pt:j1/mt:evt/rt:discovery"},
      {"wildcard message type", Make("", "+", "app", "lumetra", "1"), "pt:j1/+/rt:app/rn:lumetra/ad:1"},
      {"wildcard tail", Make("", "evt", "dev", "+", "+", "meter_elec", "#"), "pt:j1/mt:evt/rt:dev/+/+/sv:meter_elec/#"},
      {"prefixed", Make("site1", "cmd", "app", "lumetra", "1"), "site1/pt:j1/mt:cmd/rt:app/rn:lumetra/ad:1"},
      {"unknown type", Make("", "evt", "thing", "x", "1"), ""},
      {"empty type", Make("", "evt", "", "x", "1"), ""},
      {"unknown type, prefixed", Make("site1", "evt", "thing", "x", "1"), "site1/"},
      {"type case matters", Make("", "evt", "App", "x", "1"), ""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.addr.Serialize(), c.topic) << c.name;
    // Make never sets PayloadType, yet it must read j1 after Serialize, even in rows whose topic
    // came out empty.
    EXPECT_EQ(c.addr.PayloadType, "j1") << c.name;
  }
  Address keep = Make("", "evt", "discovery", "", "");
  // A payload type set beforehand is kept and not replaced by j1.
  keep.PayloadType = "j2";
  EXPECT_EQ(keep.Serialize(), "pt:j2/mt:evt/rt:discovery");
  EXPECT_EQ(keep.PayloadType, "j2");
}

TEST(NewAddressFromString, Parses) {
  // Levels are read by key: an unknown key is skipped and a repeated one overwrites, so mt:evt
  // followed by mt:rsp gives rsp. A first level without a colon becomes the prefix. Empty values
  // and an empty topic are accepted.
  struct Case {
    const char* topic;
    Address want;
  } cases[] = {
      {"pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1",
       Make("", "evt", "dev", "zigbee", "1", "meter_elec", "5_1")},
      {"site1/pt:j1/mt:cmd/rt:app/rn:lumetra/ad:1", Make("site1", "cmd", "app", "lumetra", "1")},
      // The only "ad", coming after "sv", is the service's.
      {"pt:j1/mt:evt/rt:dev/rn:zigbee/sv:meter_elec/ad:5_1", Make("", "evt", "dev", "zigbee", "", "meter_elec", "5_1")},
      {"pt:j1/mt:evt/rt:discovery", Make("", "evt", "discovery", "", "")},
      {"pt:j1/mt:evt/xx:ignored/mt:rsp", Make("", "rsp", "", "", "")},
      {"pt:/mt:", Make("", "", "", "", "")},
      {"", Make("", "", "", "", "")},
  };
  for (const auto& c : cases) {
    auto got = NewAddressFromString(c.topic);
    ASSERT_TRUE(got.has_value()) << c.topic << ": " << got.error().message();
    Address want = c.want;
    // The expected payload type comes from the topic itself, because "pt:/mt:" and the empty topic
    // must leave it empty.
    want.PayloadType = std::string(c.topic).find("pt:j1") != std::string::npos ? "j1" : "";
    EXPECT_EQ(*got, want) << c.topic;
  }
}

TEST(NewAddressFromString, RejectsMalformedLevels) {
  // Refused are a second level without a colon (a/b), bare wildcards, a level with two colons, and
  // the empty level made by a trailing or doubled slash.
  for (const char* topic : {"a/b/pt:j1/mt:cmd/rt:app/rn:lumetra/ad:1", "pt:j1/+/rt:app/rn:lumetra/ad:1",
                            "pt:j1/mt:evt/#", "pt:j1/mt:a:b", "a:b:c", "pt:j1/mt:evt/", "pt:j1//mt:evt"}) {
    auto got = NewAddressFromString(topic);
    ASSERT_FALSE(got.has_value()) << topic;
    EXPECT_EQ(got.error().message(), "Incorrectly formatted address") << topic;
  }
}

TEST(AddressSerialize, RoundTrip) {
  // A device is used because it is the type that writes every field; an app would lose its service
  // fields on the way.
  Address a = Make("hub7", "evt", "dev", "zwave", "12", "sensor_temp", "3");
  const std::string topic = a.Serialize();
  auto back = NewAddressFromString(topic);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, a);
}

TEST(GlobalPrefix, Add) {
  // The joining slash is added only if the topic does not begin with one. A prefix of blanks is
  // dropped before a plain topic but stays before "/x", and blanks around a real prefix are not
  // trimmed.
  struct Case {
    const char* prefix;
    const char* topic;
    const char* want;
  } cases[] = {
      {"site1", "pt:j1/mt:evt/rt:discovery", "site1/pt:j1/mt:evt/rt:discovery"},
      {"site1", "/x", "site1/x"},
      {"", "pt:j1/mt:evt/rt:discovery", "pt:j1/mt:evt/rt:discovery"},
      {"", "/x", "/x"},
      {"  ", "pt:j1/mt:evt", "pt:j1/mt:evt"},
      {"  ", "/x", "  /x"},
      {" a ", "t", " a /t"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddGlobalPrefixToTopic(c.prefix, c.topic), c.want) << "[" << c.prefix << "] " << c.topic;
  }
}

TEST(GlobalPrefix, Detach) {
  // The cut is made at the slash before the first level that contains "pt:", not only one that
  // starts with it, so "a/zpt:/pt:j1" splits after "a". Without any "pt:" both parts come back
  // empty and the topic text is not returned.
  struct Case {
    const char* topic;
    const char* prefix;
    const char* rest;
  } cases[] = {
      {"a/b/pt:j1/mt:evt/rt:discovery", "a/b", "pt:j1/mt:evt/rt:discovery"},
      {"site1/pt:j1/mt:evt", "site1", "pt:j1/mt:evt"},
      {"pt:j1/mt:evt/rt:discovery", "", "pt:j1/mt:evt/rt:discovery"},
      {"a/b/c", "", ""},
      {"", "", ""},
      {"xpt:1/mt:evt", "", "xpt:1/mt:evt"},
      {"/pt:j1/mt:evt", "", "pt:j1/mt:evt"},
      {"a/zpt:/pt:j1", "a", "zpt:/pt:j1"},
  };
  for (const auto& c : cases) {
    auto [prefix, rest] = DetachGlobalPrefixFromTopic(c.topic);
    EXPECT_EQ(prefix, c.prefix) << c.topic;
    EXPECT_EQ(rest, c.rest) << c.topic;
  }
  // Adding and detaching are inverse for a protocol topic.
  auto [prefix, rest] = DetachGlobalPrefixFromTopic(AddGlobalPrefixToTopic("x/y", "pt:j1/mt:cmd/rt:app"));
  EXPECT_EQ(prefix, "x/y");
  EXPECT_EQ(rest, "pt:j1/mt:cmd/rt:app");
}

}  // namespace
}  // namespace vesk
