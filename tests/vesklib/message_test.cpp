/*
 * Pins down the JSON envelope in both directions: VeskMessage to text through SerializeToJson and
 * AppendJson, and text to VeskMessage through NewMessageFromBytes. Decoding returns a record
 * pointer and an error that have to be checked separately, since many payloads give a usable
 * record together with an error and only some leave the pointer null. Most tests are tables of
 * payload and expected result; where whole records are compared, both are written out again with
 * Serialize and the texts compared. The time zone is process state, so the tests of the creation
 * time share a fixture that handles it.
 */
#include "vesklib/message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <ctime>
#include <regex>
#include <set>
#include <thread>

#include "tests/support/time_zone.h"

namespace vesk {
namespace {

using IntMap = std::map<std::string, int64_t>;
using StrMap = std::map<std::string, std::string>;
using BoolMap = std::map<std::string, bool>;
using FloatMap = std::map<std::string, double>;

// A report record with its own JSON form, as the discovery responder sends one.
struct Resource {
  std::string name;
  double version = 0;
  std::vector<std::string> services;
};

// Chosen by the argument type when RecordValue is given a Resource. The order of the calls is the
// order in the text: unlike the map values, a record's members are not sorted.
void WriteJson(json::Writer& w, const Resource& r) {
  w.BeginObject();
  w.Member("resource_name", r.name);
  w.Member("version", r.version);
  w.Key("services").BeginArray();
  for (const auto& s : r.services) w.String(s);
  w.EndArray();
  w.EndObject();
}

struct Login {
  std::string Username;
  std::string Password;
  int64_t Attempts = 0;
};

// Binds keys to fields one after the other and returns one status for the whole chain. The keys
// match in whatever letter case they arrive: GetObjectValue below feeds "Username" and "PASSWORD"
// and both are found.
Status ReadInto(const json::JsonValue& v, Login& out) {
  return json::FieldReader(v, "Login")("username", out.Username)("password", out.Password)("attempts", out.Attempts)
      .status();
}

// A failure is recorded without ending the test and gives an empty text, so a comparison after it
// fails as well. Tests that expect a failure call SerializeToJson themselves.
std::string Serialize(const VeskMessage& m) {
  auto out = m.SerializeToJson();
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  return out ? *out : "";
}

// The members after "val" of a decoded message (no ver, empty corid unless given).
std::string DecodedTail() { return R"("tags":null,"props":null,"ver":"","corid":"","ctime":"","uid":"")"; }

// ---------------------------------------------------------------------------------
// Encoding
// ---------------------------------------------------------------------------------

TEST(SerializeToJson, ReportMembersInWireOrder) {
  Resource res{"lumetra", 1.5, {"lumetra"}};
  VeskMessage m = NewMessage("evt.discovery.report", "system", "object", RecordValue(res), std::nullopt,
                             std::nullopt, nullptr);
  const std::string text = Serialize(m);
  const std::string head =
      R"({"type":"evt.discovery.report","serv":"system","val_t":"object",)"
      R"("val":{"resource_name":"lumetra","version":1.5,"services":["lumetra"]},)"
      R"("tags":null,"props":null,"ver":"1","corid":"","ctime":")";
  // The creation time and the UID differ from run to run, so the text is checked in three parts: a
  // fixed head up to the opening quote of the time, a tail built from the message's own UID, and
  // the time between them.
  ASSERT_EQ(text.substr(0, head.size()), head) << text;
  const std::string tail = "\",\"uid\":\"" + m.UID + "\"}";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  EXPECT_EQ(text.substr(head.size(), m.CreationTime.size()), m.CreationTime);
  // These three members are left out when their fields are empty. That differs from tags and
  // props, which are written as null when absent, and from corid, which is written as an empty
  // text.
  for (const char* absent : {"\"resp_to\"", "\"src\"", "\"topic\""}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
  EXPECT_TRUE(json::IsValidJson(text));
}

TEST(SerializeToJson, OptionalMembersAndEscapes) {
  VeskMessage m;
  m.Type = "cmd.x";
  m.Service = "a<b>&c";
  m.ValueType = "string";
  m.Value = std::string("line\u2028sep\"q\"");
  m.Tags = Tags{"t1", "t2"};
  // The keys are given out of order and leave in byte order, where capitals come before small
  // letters: B, a, z.
  m.Properties = Props{{"z", "1"}, {"a", "2"}, {"B", "3"}};
  m.Version = "1";
  m.CorrelationID = "c";
  m.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:lumetra/ad:1";
  m.Source = "src-1";
  m.CreationTime = "2020-12-11T19:00:24.123Z";
  m.UID = "u";
  m.Topic = "rt:dev/rn:zigbee";
  EXPECT_EQ(Serialize(m),
            R"({"type":"cmd.x","serv":"a\u003cb\u003e\u0026c","val_t":"string","val":"line\u2028sep\"q\"",)"
            R"("tags":["t1","t2"],"props":{"B":"3","a":"2","z":"1"},"ver":"1","corid":"c",)"
            R"("resp_to":"pt:j1/mt:rsp/rt:app/rn:lumetra/ad:1","src":"src-1",)"
            R"("ctime":"2020-12-11T19:00:24.123Z","uid":"u","topic":"rt:dev/rn:zigbee"})");
}

// Fixes the written form of each alternative a value can hold. A whole float loses its fraction
// (2.0 gives 2), very small and very large ones take an exponent (1e-7, 1e+21), map keys are
// sorted, and an empty list is written as null, not as []. The smallest integer is spelt as a
// subtraction because its digits without the sign do not fit a signed 64-bit literal.
TEST(SerializeToJson, EveryValueKind) {
  json::JsonValue generic = json::JsonObject{{"b", json::JsonValue(2.5)}, {"a", json::JsonArray{1, "x", nullptr}}};
  struct Case {
    const char* name;
    MsgValue value;
    const char* val;
  } cases[] = {
      {"absent", std::monostate{}, "null"},
      {"text", std::string("hi"), R"("hi")"},
      {"int", int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
      {"whole float", 2.0, "2"},
      {"small float", 1e-7, "1e-7"},
      {"large float", 1e21, "1e+21"},
      {"float", 21.5, "21.5"},
      {"bool", true, "true"},
      {"int map", IntMap{{"b", 2}, {"a", 1}}, R"({"a":1,"b":2})"},
      {"str map", StrMap{{"k", "<v>"}}, R"({"k":"\u003cv\u003e"})"},
      {"bool map", BoolMap{{"x", false}}, R"({"x":false})"},
      {"float map", FloatMap{{"x", 0.5}}, R"({"x":0.5})"},
      {"int list", std::vector<int64_t>{1, 2, 3}, "[1,2,3]"},
      {"str list", std::vector<std::string>{"a", "b"}, R"(["a","b"])"},
      {"bool list", std::vector<bool>{true, false}, "[true,false]"},
      {"float list", std::vector<double>{1.25, 3}, "[1.25,3]"},
      {"empty list", std::vector<int64_t>{}, "null"},
      {"generic", generic, R"({"a":[1,"x",null],"b":2.5})"},
      {"record", RawJson{R"({"k":1})", ""}, R"({"k":1})"},
  };
  for (const auto& c : cases) {
    VeskMessage m;
    m.ValueType = "x";
    m.Value = c.value;
    // A default message has empty type, service, version, time and UID, so the members after "val"
    // are the same as those of a decoded message without them, and DecodedTail serves here too.
    EXPECT_EQ(Serialize(m), std::string(R"({"type":"","serv":"","val_t":"x","val":)") + c.val + "," + DecodedTail() +
                                "}")
        << c.name;
  }
}

// JSON has no form for NaN or the infinities, so one such number fails the whole message, also
// deep in a map or list. In the list case the 1 comes first, so the failure is met when part of
// the value has already been gone through; still no text is returned.
TEST(SerializeToJson, ValuesWithoutJsonFormFailWithoutBytes) {
  struct Case {
    const char* name;
    MsgValue value;
  } cases[] = {
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"inf in map", FloatMap{{"a", std::numeric_limits<double>::infinity()}}},
      {"inf in list", std::vector<double>{1, -std::numeric_limits<double>::infinity()}},
  };
  for (const auto& c : cases) {
    VeskMessage m = NewMessage("evt.x", "lumetra", "float", c.value, std::nullopt, std::nullopt, nullptr);
    auto out = m.SerializeToJson();
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_NE(out.error().message().find("unsupported value"), std::string::npos) << out.error().message();
  }
}

// A record whose encoder hits a number JSON cannot hold is reported, not sent half-made.
struct Reading {
  double value;
};
void WriteJson(json::Writer& w, const Reading& r) { w.BeginObject().Member("value", r.value).EndObject(); }

TEST(SerializeToJson, RecordWriterFailureIsReported) {
  // Building the message raises no error; the writer's failure comes out when the message is
  // serialised, and its text names the number it could not write.
  VeskMessage m = NewMessage("evt.x", "lumetra", "object", RecordValue(Reading{std::numeric_limits<double>::quiet_NaN()}), std::nullopt, std::nullopt,
                             nullptr);
  auto out = m.SerializeToJson();
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().message().find("NaN"), std::string::npos) << out.error().message();
}

// ---------------------------------------------------------------------------------
// Constructors
// ---------------------------------------------------------------------------------

TEST(NewMessage, FillsFieldsAndAnswersRequest) {
  VeskMessage request = NewMessage("cmd.app.get_state", "lumetra", "null", std::monostate{}, std::nullopt,
                                   std::nullopt, nullptr);
  EXPECT_EQ(request.CorrelationID, "");
  // The request is passed by address and supplies the correlation ID: the reply's CorrelationID is
  // the request's UID, while its own UID is new. Without a request, as in the call above, the
  // field stays empty. Properties come before tags in the argument list.
  VeskMessage reply = NewStringMessage("evt.app.state_report", "lumetra", "RUNNING", Props{{"a", "b"}}, Tags{"t"},
                                       &request);
  EXPECT_EQ(reply.Type, "evt.app.state_report");
  EXPECT_EQ(reply.Service, "lumetra");
  EXPECT_EQ(reply.ValueType, "string");
  EXPECT_EQ(std::get<std::string>(reply.Value), "RUNNING");
  EXPECT_EQ(reply.Properties, (Props{{"a", "b"}}));
  EXPECT_EQ(reply.Tags, (Tags{"t"}));
  EXPECT_EQ(reply.Version, "1");
  EXPECT_EQ(reply.CorrelationID, request.UID);
  // The constructor leaves these empty for the caller to fill; ResponseToTopic in particular has
  // to be set by hand, as the round-trip test does.
  EXPECT_TRUE(reply.ValueObj.empty() && reply.ResponseToTopic.empty() && reply.Source.empty() && reply.Topic.empty());
  EXPECT_NE(reply.UID, request.UID);
}

// The 36 characters are 32 hex digits and 4 dashes. Position 14 holds the 4 of a random UUID, and
// the digit after the third dash is one of 8, 9, a or b, because its top two bits are fixed to 10.
// The set catches a repeat among the 2000.
TEST(NewUUID, Version4FormAndUnique) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = NewUUID();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_TRUE(seen.insert(id).second) << "duplicate " << id;
  }
}

// Runs the creation-time format under a fixed zone; the zone is restored afterwards.
class CreationTimeTest : public lumetra::testsupport::TimeZoneTest {};

TEST_F(CreationTimeTest, FractionCutAndZone) {
  // 2020-12-11T19:00:24 UTC.
  const int64_t base = int64_t{1607713224} * 1000000;
  // POSIX zone texts count hours west of Greenwich, so their sign is the reverse of the written
  // offset: CET-1 gives +01:00 and NST3:30 gives -03:30. The half-hour zones check that minutes
  // are kept, and IST also moves the date to the next day. The last case lies one microsecond
  // before 1970 and has to round down to second 59 with .999; dividing towards zero would land in
  // 1970.
  struct Case {
    const char* tz;
    int64_t micros;
    const char* want;
  } cases[] = {
      {"UTC0", base + 120400, "2020-12-11T19:00:24.12Z"},
      {"UTC0", base + 400, "2020-12-11T19:00:24Z"},
      {"UTC0", base + 123999, "2020-12-11T19:00:24.123Z"},
      {"UTC0", base + 500000, "2020-12-11T19:00:24.5Z"},
      {"UTC0", base + 999999, "2020-12-11T19:00:24.999Z"},
      {"CET-1", base + 500000, "2020-12-11T20:00:24.5+01:00"},
      {"CET-1", base, "2020-12-11T20:00:24+01:00"},
      {"IST-5:30", base, "2020-12-12T00:30:24+05:30"},
      {"NST3:30", base, "2020-12-11T15:30:24-03:30"},
      {"UTC0", -1, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    SetZone(c.tz);
    EXPECT_EQ(FormatCreationTime(c.micros), c.want) << c.tz << " " << c.micros;
  }
}

TEST_F(CreationTimeTest, NewMessageUsesLocalNow) {
  SetZone("UTC0");
  VeskMessage m = NewMessage("evt.x", "lumetra", "null", {}, std::nullopt, std::nullopt, nullptr);
  // The time is the current one, so only its form can be checked. The last digit of a fraction has
  // to be 1 to 9, which refuses .120 and a bare point; Z stands for the zero offset of UTC0.
  EXPECT_TRUE(std::regex_match(m.CreationTime, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,2}[1-9])?Z)")))
      << m.CreationTime;
}

// ---------------------------------------------------------------------------------
// Decoding
// ---------------------------------------------------------------------------------

std::string Envelope(std::string_view val_t, std::string_view val_member) {
  // Puts val_member into the text as it is. It may therefore be broken JSON, may bring further
  // members such as props or uid after the value, and when empty leaves "val" out altogether.
  std::string s = R"({"type":"evt.meter.report","serv":"meter_elec","val_t":")";
  s.append(val_t).append("\"");
  if (!val_member.empty()) s.append(",").append(val_member);
  s.append("}");
  return s;
}

TEST(NewMessageFromBytes, TypicalDeviceEvent) {
  const std::string payload =
      R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":1234.5,"tags":["x"],)"
      R"("props":{"unit":"W","n":3,"ok":true},"ver":"1","corid":"c-1","resp_to":"pt:j1/mt:rsp",)"
      R"("src":"zigbee","ctime":"2020-12-11T20:00:24.5+01:00","uid":"a4a4","topic":"t"})";
  DecodedMessage d = NewMessageFromBytes(payload);
  ASSERT_TRUE(d.message);
  EXPECT_TRUE(d.error.ok()) << d.error.message();
  const VeskMessage& m = *d.message;
  EXPECT_EQ(m.Type, "evt.meter.report");
  EXPECT_EQ(m.Service, "meter_elec");
  EXPECT_EQ(m.ValueType, "float");
  EXPECT_EQ(std::get<double>(m.Value), 1234.5);
  // Property values that are not texts are kept as their JSON text, so 3 becomes "3" and true
  // becomes "true", and they go back out in quotes.
  EXPECT_EQ(m.Properties, (Props{{"unit", "W"}, {"n", "3"}, {"ok", "true"}}));
  EXPECT_EQ(m.CorrelationID, "c-1");
  EXPECT_EQ(m.ResponseToTopic, "pt:j1/mt:rsp");
  EXPECT_EQ(m.Source, "zigbee");
  EXPECT_EQ(m.CreationTime, "2020-12-11T20:00:24.5+01:00");
  EXPECT_EQ(m.UID, "a4a4");
  // "ver", "tags" and "topic" are never taken from a payload.
  EXPECT_EQ(m.Version, "");
  EXPECT_FALSE(m.Tags.has_value());
  EXPECT_EQ(m.Topic, "");
  // Writing the record again shows what decoding dropped: tags are null, ver is empty and topic is
  // gone. The creation time keeps its +01:00 because it is carried as text and not converted.
  EXPECT_EQ(Serialize(m),
            R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":1234.5,"tags":null,)"
            R"("props":{"n":"3","ok":"true","unit":"W"},"ver":"","corid":"c-1","resp_to":"pt:j1/mt:rsp",)"
            R"("src":"zigbee","ctime":"2020-12-11T20:00:24.5+01:00","uid":"a4a4"})");
}

// Props are kept in byte order of their keys, a key given twice keeping its last
// value, for a handful of members and for many (which take another sorting path).
TEST(NewMessageFromBytes, PropsSortedWithTheLastOfEqualKeys) {
  struct Case {
    std::string props;
    std::string written;
  };
  // Two digits for each number, so that byte order of the keys equals number order: without the
  // zero, k5 would sort after k10.
  auto member = [](int i, const std::string& value) {
    return std::string("\"k") + char('0' + i / 10) + char('0' + i % 10) + "\":\"" + value + "\"";
  };
  // The keys k99 down to k00 arrive in reverse order, and k50 comes once more at the end: 101
  // members, 100 keys. The expected text has them ascending, with "again" as the value of k50.
  std::string many = "{", many_written = "{";
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "text" + a string.
  for (int i = 99; i >= 0; --i) many.append(i == 99 ? "" : ",").append(member(i, std::to_string(i)));
  many.append(",").append(member(50, "again")).append("}");
  for (int i = 0; i < 100; ++i) {
    many_written.append(i == 0 ? "" : ",").append(member(i, i == 50 ? "again" : std::to_string(i)));
  }
  many_written += "}";
  // In the first case B (0x42) comes before a and b (0x61, 0x62), and é comes last because its
  // UTF-8 form starts with 0xc3. Its key arrives as an escape and is decoded before the sorting.
  // The second case has one key three times and keeps "w", the last.
  const Case cases[] = {
      {R"({"b":"1","a":"2","b":"3","\u00e9":"4","B":"5"})", "{\"B\":\"5\",\"a\":\"2\",\"b\":\"3\",\"\xc3\xa9\":\"4\"}"},
      {R"({"z":"x","z":"y","z":"w"})", R"({"z":"w"})"},
      {"{}", "{}"},
      {many, many_written},
  };
  for (const auto& c : cases) {
    DecodedMessage d = NewMessageFromBytes(Envelope("string", R"("val":"x","props":)" + c.props));
    ASSERT_TRUE(d.message) << c.props;
    const std::string json = Serialize(*d.message);
    EXPECT_NE(json.find(R"("props":)" + c.written), std::string::npos) << c.props << "\n" << json;
  }
  Props built{{"b", "1"}, {"a", "2"}, {"b", "3"}};  // a list keeps the first of equal keys, as a map's does
  // operator[] on a missing key adds it, while find leaves the list as it is and returns end().
  built["c"] = "4";
  EXPECT_EQ(built, (Props{{"a", "2"}, {"b", "1"}, {"c", "4"}}));
  EXPECT_EQ(built.find("b")->second, "1");
  EXPECT_EQ(built.find("x"), built.end());
}

TEST(NewMessageFromBytes, RoundTripOfOwnMessages) {
  Props props{{"k", "v"}};
  VeskMessage request = NewMessage("cmd.x", "lumetra", "null", {}, std::nullopt, std::nullopt, nullptr);
  // Quote, backslash, angle brackets, é and U+2028 have to be escaped on the way out and read back
  // to the same characters, in a key as well as in values.
  VeskMessage m = NewMessage("evt.x", "lumetra", "str_map", StrMap{{"a", "x\"<y>\\"}, {"\u00e9", "\u2028"}}, props,
                             std::nullopt, &request);
  m.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:lumetra/ad:1";
  m.Source = "me";
  DecodedMessage d = NewMessageFromBytes(Serialize(m));
  ASSERT_TRUE(d.message);
  EXPECT_TRUE(d.error.ok()) << d.error.message();
  VeskMessage expected = m;
  // "ver" is not taken from a payload, so the one difference to expect is cleared before
  // comparing.
  expected.Version.clear();
  EXPECT_EQ(d.message->Value, expected.Value);
  EXPECT_EQ(d.message->Properties, expected.Properties);
  EXPECT_EQ(d.message->CorrelationID, request.UID);
  EXPECT_EQ(d.message->ResponseToTopic, m.ResponseToTopic);
  EXPECT_EQ(d.message->Source, "me");
  EXPECT_EQ(d.message->UID, m.UID);
  EXPECT_EQ(d.message->CreationTime, m.CreationTime);
}

// Scalar value types: the record always comes back; a bad "val" gives the zero value
// and the error.
TEST(NewMessageFromBytes, ScalarValues) {
  // An int takes nothing but an integer literal in range. 5.0 and 1e3 are refused although they
  // are whole numbers, and 9223372036854775808, one past the maximum, gives 0 and an error rather
  // than the nearest value. A float takes integers too, but 1e400 overflows and gives 0. Quoted
  // numbers are refused here, while maps and lists below convert them. "bin" keeps its text
  // undecoded. For "null", an empty type and "Int" the value is not read and there is no error, so
  // type names are matched with their case.
  struct Case {
    const char* val_t;
    const char* member;  // "" for no "val"
    MsgValue want;
    bool error;
  } cases[] = {
      {"string", R"("val":"a\"b\u00e9")", std::string("a\"b\u00e9"), false},
      {"bin", R"("val":"AAEC")", std::string("AAEC"), false},
      {"string", R"("val":5)", std::string(), true},
      {"string", "", std::string(), true},
      {"int", R"("val":42)", int64_t{42}, false},
      {"int", R"("val":-9223372036854775808)", int64_t{INT64_MIN}, false},
      {"int", R"("val":9223372036854775807)", int64_t{INT64_MAX}, false},
      {"int", R"("val":9223372036854775808)", int64_t{0}, true},
      {"int", R"("val":5.0)", int64_t{0}, true},
      {"int", R"("val":1e3)", int64_t{0}, true},
      {"int", R"("val":"5")", int64_t{0}, true},
      {"int", R"("val":true)", int64_t{0}, true},
      {"int", "", int64_t{0}, true},
      {"float", R"("val":21.5)", 21.5, false},
      {"float", R"("val":-3)", -3.0, false},
      {"float", R"("val":1e-7)", 1e-7, false},
      {"float", R"("val":"21.5")", 0.0, true},
      {"float", R"("val":1e400)", 0.0, true},
      {"float", "", 0.0, true},
      {"bool", R"("val":true)", true, false},
      {"bool", R"("val":false)", false, false},
      {"bool", R"("val":"true")", false, true},
      {"bool", R"("val":1)", false, true},
      {"bool", "", false, true},
      {"null", R"("val":{"x":1})", std::monostate{}, false},
      {"", R"("val":1)", std::monostate{}, false},
      {"Int", R"("val":1)", std::monostate{}, false},
  };
  for (const auto& c : cases) {
    const std::string payload = Envelope(c.val_t, c.member);
    DecodedMessage d = NewMessageFromBytes(payload);
    ASSERT_TRUE(d.message) << payload;
    EXPECT_EQ(d.message->Value, c.want) << payload;
    EXPECT_EQ(!d.error.ok(), c.error) << payload << " -> " << d.error.message();
    EXPECT_EQ(d.message->Type, "evt.meter.report");
  }
}

TEST(NewMessageFromBytes, MapValues) {
  // Each member is converted by itself: quoted numbers and booleans are accepted, so "7" gives 7
  // and "2e3" gives 2000, and what does not convert is kept with the zero value, as 1.5 is in an
  // int_map. A str_map takes the raw text of other kinds, including the blank in [1, 2]. In the
  // final case both keys are escaped forms of aA; they are the same key once decoded, and the
  // later value wins.
  struct Case {
    const char* val_t;
    const char* val;
    MsgValue want;
    bool error;
  } cases[] = {
      {"str_map", R"({"a":1,"b":"x","c":true,"d":null,"e":[1, 2],"f":"q\"\u00e9"})",
       StrMap{{"a", "1"}, {"b", "x"}, {"c", "true"}, {"d", "null"}, {"e", "[1, 2]"}, {"f", "q\"\u00e9"}}, false},
      // The last member's conversion decides the error.
      {"int_map", R"({"a":"x","b":2})", IntMap{{"a", 0}, {"b", 2}}, false},
      {"int_map", R"({"b":2,"a":"x"})", IntMap{{"a", 0}, {"b", 2}}, true},
      {"int_map", R"({"a":"7","b":-1,"c":1.5})", IntMap{{"a", 7}, {"b", -1}, {"c", 0}}, true},
      {"int_map", R"({})", IntMap{}, false},
      {"bool_map", R"({"a":true,"b":"false","c":1})", BoolMap{{"a", true}, {"b", false}, {"c", false}}, true},
      {"bool_map", R"({"c":1,"a":"true"})", BoolMap{{"a", true}, {"c", false}}, false},
      {"float_map", R"({"a":1.5,"b":"2e3","c":"nan"})", FloatMap{{"a", 1.5}, {"b", 2000}, {"c", 0}}, true},
      {"str_map", R"({"a\u0041":"x","a\u0041":"y"})", StrMap{{"aA", "y"}}, false},
  };
  for (const auto& c : cases) {
    const std::string payload = Envelope(c.val_t, std::string(R"("val":)") + c.val);
    DecodedMessage d = NewMessageFromBytes(payload);
    ASSERT_TRUE(d.message) << payload << " -> " << d.error.message();
    EXPECT_EQ(d.message->Value, c.want) << payload;
    // The error reflects the last conversion only: {"a":"x","b":2} reports none although "a"
    // became 0, and the same members the other way round report one. A caller cannot take a clean
    // error for proof that no member was replaced by zero.
    EXPECT_EQ(!d.error.ok(), c.error) << payload << " -> " << d.error.message();
  }
}

TEST(NewMessageFromBytes, ListValues) {
  // An element that does not convert becomes the zero value in its place, so the list keeps its
  // length and positions, and unlike in a map the last one failing is no error:
  // [1,"2",-3,4.5,"x",{"a":1}] gives 1, 2, -3, 0, 0, 0. In a bool list, 1 and null count as false.
  struct Case {
    const char* val_t;
    const char* val;
    MsgValue want;
  } cases[] = {
      {"bool_array", R"([true, 1, "true", false, null])", std::vector<bool>{true, false, true, false, false}},
      {"int_array", R"([1,"2",-3,4.5,"x",{"a":1}])", std::vector<int64_t>{1, 2, -3, 0, 0, 0}},
      {"str_array", R"(["a",1,true,"\u003c"])", std::vector<std::string>{"a", "1", "true", "<"}},
      {"float_array", R"([1.5,"2",1e400,"x"])", std::vector<double>{1.5, 2, 0, 0}},
      {"int_array", "[]", std::vector<int64_t>{}},
  };
  for (const auto& c : cases) {
    const std::string payload = Envelope(c.val_t, std::string(R"("val":)") + c.val);
    DecodedMessage d = NewMessageFromBytes(payload);
    ASSERT_TRUE(d.message) << payload << " -> " << d.error.message();
    EXPECT_EQ(d.message->Value, c.want) << payload;
    EXPECT_TRUE(d.error.ok()) << payload << " -> " << d.error.message();
  }
  // An empty list goes back out as null.
  DecodedMessage d = NewMessageFromBytes(Envelope("int_array", R"("val":[])"));
  ASSERT_TRUE(d.message);
  EXPECT_NE(Serialize(*d.message).find(R"("val":null)"), std::string::npos);
}

// The three cases that leave no record, and their neighbours that do leave one.
TEST(NewMessageFromBytes, NoRecordCases) {
  // Map and list types need a "val" of their own kind that can be read to its end; without it the
  // pointer is null. "props" follows the same rule when present, except that null counts as
  // absent. Scalars and "object" report the missing value but keep the record. In the last case
  // the type is unknown, so the broken list is not looked at.
  struct Case {
    std::string payload;
    bool record;
    bool error;
  } cases[] = {
      {Envelope("int_array", ""), false, true},
      {Envelope("int_array", R"("val":{})"), false, true},
      {Envelope("str_array", R"("val":"a,b")"), false, true},
      {Envelope("int_map", ""), false, true},
      {Envelope("str_map", R"("val":[1])"), false, true},
      {Envelope("bool_map", R"("val":null)"), false, true},
      {Envelope("int_map", R"("val":{"a":1,"b":})"), false, true},
      {Envelope("int_array", R"("val":[1,,2])"), false, true},
      {Envelope("string", R"("val":"x","props":"a=b")"), false, true},
      {Envelope("string", R"("val":"x","props":[1])"), false, true},
      {Envelope("string", R"("val":"x","props":{"a":})"), false, true},
      {Envelope("int", ""), true, true},
      {Envelope("object", ""), true, true},
      {Envelope("string", R"("val":"x","props":null)"), true, false},
      {Envelope("unknown", R"("val":[1,,2])"), true, false},
  };
  for (const auto& c : cases) {
    DecodedMessage d = NewMessageFromBytes(c.payload);
    EXPECT_EQ(d.message != nullptr, c.record) << c.payload;
    EXPECT_EQ(!d.error.ok(), c.error) << c.payload << " -> " << d.error.message();
  }
}

// A top level that cannot be read (brackets that do not pair, a string not closed, a
// member without its colon, content after the object) refuses the whole payload, also
// when the members read come before the fault: there is no telling where they end.
TEST(NewMessageFromBytes, TopLevelThatCannotBeReadIsRefused) {
  // In the first payload "val_t" and "val" are intact and stand before the fault, yet the error
  // says that "val_t" was not found. The first closing brace there meets an open square bracket,
  // so the end of the object is not reached.
  for (const char* payload : {
           R"({"val_t":"int","val":1,"x":[1,})",
           R"({"type":"evt.a.report","serv":"s","uid":"u-1","ctime":"t","val_t":"int","val":1,"x":[1,})",
           R"({"val_t":"int_map","val":{"a":1})",
           R"({"val_t":"string","val":"x"]})",
           R"({"val_t":"string","val":"x","props":{"a":"b"},"x" 1})",
           R"({"x":[1,2}],"val_t":"int","val":1})",
           R"({"val_t":"int","val":1,"x":"open})",
           R"({"val_t":"int","val":1} {"x":2})",
           R"({"val_t":"int","val":1,})",
           R"({"val_t":"int","val":1,"x":})",
       }) {
    DecodedMessage d = NewMessageFromBytes(payload);
    ASSERT_TRUE(d.message) << payload;
    // Refused does not mean a null pointer: the record exists and equals a default one. Damage is
    // what tells it apart from a record that was merely sent empty.
    EXPECT_EQ(Serialize(*d.message), Serialize(VeskMessage{})) << payload;
    EXPECT_NE(d.error.message().find("\"val_t\" not found: payload is malformed"), std::string::npos)
        << payload << " -> " << d.error.message();
    EXPECT_NE(d.message->Damage, "") << payload;
  }
  // Brackets that pair and strings that close are all the top level needs: what stands
  // inside an unread member is never looked at.
  DecodedMessage d = NewMessageFromBytes(R"({"x":[tru, 1.2.3, "\q", {"a" "b"}],"val_t":"int","val":1})");
  ASSERT_TRUE(d.message);
  EXPECT_TRUE(d.error.ok()) << d.error.message();
  EXPECT_EQ(d.message->Value, MsgValue(int64_t{1}));
  EXPECT_EQ(d.message->Damage, "");
}

// Every truncation and every single-byte corruption of real envelopes decodes to a
// record or an error, never to a crash (run under the sanitizers).
TEST(NewMessageFromBytes, SurvivesCorruptedPayloads) {
  const std::string payloads[] = {
      R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":12.5,"tags":null,)"
      R"("props":{"unit":"kWh"},"ver":"1","corid":"","ctime":"2020-12-11T20:00:24.5+01:00","uid":"u1"})",
      R"({"type":"cmd.x","serv":"lumetra","val_t":"object","val":{"a":[1,{"b":"c"}],"d":null},"props":{}})",
      R"({"type":"evt.x","serv":"s","val_t":"str_map","val":{"a":"\u00e9","b":[true]},"uid":"u"})",
      R"({"val_t":"bool_array","val":[true,false,"x",{"y":[]}],"props":{"k":1}})",
  };
  // Structural characters shift where members begin and end, the backslash turns the next quote
  // into an escaped one, and the NUL and 0xff check that the length decides the end of the text
  // and that high bytes are handled.
  const char replacements[] = {'{', '}', '[', ']', ',', ':', '"', '\\', ' ', 'x', '0', '\0', '\xff'};
  int decoded = 0;
  for (const auto& payload : payloads) {
    // Runs from the empty text to the whole payload. The view is cut out of a longer string, so
    // the byte after its end is not a NUL but the rest of the payload.
    for (std::size_t n = 0; n <= payload.size(); ++n) {
      DecodedMessage d = NewMessageFromBytes(std::string_view(payload).substr(0, n));
      if (d.message) ++decoded;
    }
    for (std::size_t i = 0; i < payload.size(); ++i) {
      for (char r : replacements) {
        std::string bad = payload;
        bad[i] = r;
        DecodedMessage d = NewMessageFromBytes(bad);
        if (d.message) {
          ++decoded;
          (void)d.message->SerializeToJson();
        } else {
          // The one promise checked for a null pointer is that an error explains it; a caller may
          // rely on having one or the other.
          EXPECT_FALSE(d.error.ok()) << bad;
        }
      }
    }
  }
  // Keeps the loops honest: if every payload were refused, the serialisation above would not have
  // run once.
  EXPECT_GT(decoded, 0);
}

TEST(NewMessageFromBytes, NotAnObjectGivesEmptyRecordAndValTypeError) {
  // None of these is a readable object, and the result is the same for all: an empty record that
  // is not null, and an error about "val_t". The list covers the empty text, other JSON kinds,
  // plain text, a cut object and raw bytes.
  for (std::string_view payload : {"", "[1,2]", "\"text\"", "42", "not json", "{\"type\":", "\xff\xfe"}) {
    DecodedMessage d = NewMessageFromBytes(payload);
    ASSERT_TRUE(d.message) << payload;
    EXPECT_FALSE(d.error.ok()) << payload;
    EXPECT_NE(d.error.message().find("val_t"), std::string::npos) << d.error.message();
    EXPECT_EQ(d.message->Type, "");
    EXPECT_EQ(d.message->ValueType, "");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(d.message->Value));
  }
}

// ---------------------------------------------------------------------------------
// Bytes that are not UTF-8
// ---------------------------------------------------------------------------------

// A device event with `part` in place of the marker @; the pieces are joined so that
// no hex escape runs into the letters after it.
std::string EventWith(std::string_view before, std::string_view part, std::string_view after) {
  std::string s(before);
  s.append(part).append(after);
  return s;
}

// Ends in a comma, and kTail starts with a member, so a part placed between them has to be a whole
// member followed by its own comma.
const char* const kHead = R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"str_map","val":{"a":"1"},)";
const char* const kTail = R"("corid":"c-1","ctime":"2020-12-11T20:00:24.5+01:00","uid":"u-1"})";

// Damage in members the decoder does not read leaves the record exactly as for the same
// payload without the damage.
TEST(NewMessageFromBytes, DamageOutsideTheMembersReadIsIgnored) {
  // The "repeated member" case damages a second "type": the first of equal members counts, so the
  // second is not read. In the last case the type is "null", which makes "val" itself a member
  // that is not read.
  struct Case {
    const char* where;
    std::string damaged;
  } cases[] = {
      {"tags", EventWith(kHead, "\"tags\":[\"a\xff\",\"\xc3\"],", kTail)},
      {"ver", EventWith(kHead, "\"ver\":\"1\xff\",", kTail)},
      {"unknown member", EventWith(kHead, "\"note\":\"\xfe\xff\",", kTail)},
      {"unknown nested member", EventWith(kHead, "\"extra\":{\"k\xc3\":[\"\xe2\x82\"]},", kTail)},
      {"key of an unknown member", EventWith(kHead, "\"no\xfft\":1,", kTail)},
      {"overlong form and surrogate", EventWith(kHead, "\"tags\":[\"\xc0\xaf\",\"\xed\xa0\x80\"],", kTail)},
      {"repeated member", EventWith(kHead, "\"type\":\"evt\xff\",", kTail)},
      {"topic", EventWith(kHead, "\"topic\":\"pt:j1/\xf5\",", kTail)},
      {"val of an unread type",
       EventWith(R"({"type":"t","serv":"s","val_t":"null","val":")", "\xff", R"(","uid":"u-1"})")},
  };
  for (const auto& c : cases) {
    std::string clean = c.damaged;
    for (char& ch : clean) {
      // The cast is needed where char is signed: 0xff would be -1 there and the comparison would
      // not hold. One x for one byte keeps the clean payload at the same length.
      if (static_cast<unsigned char>(ch) >= 0x80) ch = 'x';
    }
    DecodedMessage want = NewMessageFromBytes(clean);
    DecodedMessage got = NewMessageFromBytes(c.damaged);
    ASSERT_TRUE(want.message && got.message) << c.where;
    EXPECT_TRUE(got.error.ok()) << c.where << ": " << got.error.message();
    EXPECT_EQ(Serialize(*got.message), Serialize(*want.message)) << c.where;
    // Two empty records would also compare equal, so this makes sure that the members after the
    // damage were really read.
    EXPECT_NE(got.message->UID, "") << c.where;
  }
}

// The payload with every byte from 0x80 up read as U+FFFD (the damaged payloads below
// hold no valid multi-byte character).
std::string WithReplacementCharacters(std::string_view payload) {
  std::string out;
  for (char ch : payload) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      // These three bytes are U+FFFD in UTF-8. One is written for each bad byte, not for each
      // broken sequence, so \xe2\x82 becomes two of them.
      out.append("\xEF\xBF\xBD");
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Bytes that are not UTF-8 in a member the decoder reads are each read as U+FFFD: the
// record is the one of the payload with U+FFFD in their place, and the error names the
// member. Nothing of the message is lost, and it is not marked as damaged.
TEST(NewMessageFromBytes, InvalidUtf8InAMemberReadIsReadAsReplacementCharacters) {
  // The "uid" case places a damaged uid before the clean one in kTail, and the first counts. In
  // the "val_t" case the type becomes int with two replacement characters, an unknown type, so
  // "val" is not read in either payload. In the last case "val" comes before "val_t", and its
  // damage has to be reported all the same.
  struct Case {
    const char* member;
    std::string payload;
  } cases[] = {
      {"type", EventWith(R"({"type":"evt.)", "\xff", R"(","serv":"s","val_t":"int","val":1,"uid":"u"})")},
      {"serv", EventWith(R"({"type":"t","serv":"meter)", "\xc3", R"(","val_t":"int","val":1,"uid":"u"})")},
      {"val_t", EventWith(R"({"type":"t","serv":"s","val_t":"int)", "\xe2\x82", R"(","val":1,"uid":"u"})")},
      {"uid", EventWith(kHead, "\"uid\":\"u\xff\",", kTail)},
      {"corid", EventWith(R"({"corid":")", "\xff", R"(","type":"t","serv":"s","val_t":"int","val":1})")},
      {"ctime", EventWith(R"({"type":"t","serv":"s","val_t":"int","val":1,"ctime":")", "\xf8", R"("})")},
      {"resp_to", EventWith(R"({"type":"t","serv":"lumetra","val_t":"int","val":1,"resp_to":"pt:)", "\xff", R"("})")},
      {"src", EventWith(R"({"type":"t","serv":"s","val_t":"int","val":1,"src":")", "\xc0\x80", R"("})")},
      {"val", EventWith(R"({"type":"t","serv":"s","val_t":"string","val":"on)", "\xff", R"(","uid":"u"})")},
      {"val", EventWith(R"({"type":"t","serv":"s","val_t":"str_map","val":{"a":")", "\xff", R"("},"uid":"u"})")},
      {"val", EventWith(R"({"type":"t","serv":"s","val_t":"int_map","val":{"k)", "\xff", R"(":1},"uid":"u"})")},
      {"val", EventWith(R"({"type":"t","serv":"s","val_t":"object","val":{"x":[")", "\xff", R"("]},"uid":"u"})")},
      {"val", EventWith(R"({"val":[")", "\xff", R"("],"type":"t","serv":"s","val_t":"str_array","uid":"u"})")},
  };
  for (const auto& c : cases) {
    DecodedMessage got = NewMessageFromBytes(c.payload);
    DecodedMessage want = NewMessageFromBytes(WithReplacementCharacters(c.payload));
    ASSERT_TRUE(got.message && want.message) << c.member;
    // The comparison payload holds U+FFFD as proper UTF-8, so it has to decode without an error;
    // the error of the damaged one then comes from its bytes alone.
    EXPECT_TRUE(want.error.ok()) << c.member << ": " << want.error.message();
    EXPECT_EQ(got.error.message(),
              "json: member \"" + std::string(c.member) + "\" is not valid UTF-8: each bad byte reads as U+FFFD")
        << c.member;
    EXPECT_EQ(Serialize(*got.message), Serialize(*want.message)) << c.member;
    EXPECT_EQ(got.message->ValueObj, want.message->ValueObj) << c.member;
    EXPECT_EQ(got.message->Damage, "") << c.member;
  }
  // A text "val" keeps every character around the bad byte.
  DecodedMessage d = NewMessageFromBytes(R"({"type":"t","serv":"s","val_t":"string","val":"on )" "\xff" R"( off"})");
  ASSERT_TRUE(d.message);
  EXPECT_EQ(d.message->Value, MsgValue(std::string("on \xEF\xBF\xBD off")));
}

// "props" reads a damaged key or value with U+FFFD for each bad byte, like every other
// member read, so the envelope travels on with the rest of its members.
TEST(NewMessageFromBytes, DamagedPropsTextsReadWithReplacementCharacters) {
  // Covers a value, a key and a text with escapes on both sides of the bad byte. The \xc3 would
  // start a two-byte character, but the m after it does not continue one, so just the \xc3 is
  // replaced and the m stays.
  const std::string payload = EventWith(kHead, "\"props\":{\"unit\":\"k\xffh\",\"r\xc3m\":\"hall\",\"e\":\"\\n\xfe\\u00e9\"},",
                                        kTail);
  DecodedMessage d = NewMessageFromBytes(payload);
  ASSERT_TRUE(d.message);
  EXPECT_EQ(d.error.message(), "json: member \"props\" is not valid UTF-8: each bad byte reads as U+FFFD");
  EXPECT_EQ(d.message->Properties,
            (Props{{"unit", "k\xEF\xBF\xBDh"}, {"r\xEF\xBF\xBDm", "hall"}, {"e", "\n\xEF\xBF\xBD\xc3\xa9"}}));
  EXPECT_EQ(d.message->UID, "u-1");
  EXPECT_EQ(d.message->Damage, "");
}

// The kinds of damage a member's value can carry, as the text standing for one value.
struct DamageKind {
  const char* name;
  const char* value;
  bool utf8;  // read as U+FFFD where the decoder reads it, not refused
};
// The texts are split after their hex escapes because b is itself a hex digit: "\x01b" would be
// read as one escape. Only the invalid UTF-8 can be read on with replacement characters; the other
// three break the JSON form of the value.
const DamageKind kDamageKinds[] = {
    {"raw control byte", "\"a\x01" "b\"", false},
    {"invalid escape", R"("a\xb")", false},
    {"invalid UTF-8", "\"a\xff" "b\"", true},
    {"malformed number", "1.2.3", false},
};

// A device event whose member `place` holds `value`; the other members are clean.
std::string DeviceEvent(std::string_view place, std::string_view value) {
  // The value takes the place of the complete JSON value, quotes included, which is how 1.2.3 gets
  // in as a bare number. A place that matches none of the names gives the clean event.
  const auto at = [&](std::string_view p, std::string_view clean) { return std::string(p == place ? value : clean); };
  return R"({"type":)" + at("type", R"("evt.meter.report")") + R"(,"serv":)" + at("serv", R"("meter_elec")") +
         R"(,"val_t":"string","val":)" + at("val", R"("on")") + R"(,"tags":["x",)" + at("tags", R"("ab")") +
         R"(],"ver":)" + at("ver", R"("1")") + R"(,"note":)" + at("unknown member", R"("ab")") +
         R"(,"extra":{"inner":{"deep":)" + at("nested object", R"("ab")") + R"(}},"props":{"unit":"W"},"uid":)" +
         at("uid", R"("u-7")") + "}";
}

// Damage of any kind inside a member the decoder does not read changes nothing of what
// it reads.
TEST(NewMessageFromBytes, DamageInMembersNotReadIsIgnored) {
  // An empty place matches no member, so this is the undamaged event that the damaged ones are
  // compared with below.
  const DecodedMessage clean = NewMessageFromBytes(DeviceEvent("", ""));
  ASSERT_TRUE(clean.message);
  ASSERT_TRUE(clean.error.ok()) << clean.error.message();
  for (const char* place : {"tags", "ver", "unknown member", "nested object"}) {
    // Four places times four kinds of damage. The error has to stay clear as well as the record,
    // since a report about a member nobody reads would look like a fault in the data.
    for (const DamageKind& kind : kDamageKinds) {
      const std::string payload = DeviceEvent(place, kind.value);
      DecodedMessage d = NewMessageFromBytes(payload);
      ASSERT_TRUE(d.message) << place << " / " << kind.name;
      EXPECT_TRUE(d.error.ok()) << place << " / " << kind.name << ": " << d.error.message();
      EXPECT_EQ(d.message->Type, "evt.meter.report") << place << " / " << kind.name;
      EXPECT_EQ(d.message->Service, "meter_elec") << place << " / " << kind.name;
      EXPECT_EQ(d.message->UID, "u-7") << place << " / " << kind.name;
      EXPECT_EQ(d.message->Value, MsgValue(std::string("on"))) << place << " / " << kind.name;
      EXPECT_EQ(d.message->Damage, "") << place << " / " << kind.name;
      EXPECT_EQ(Serialize(*d.message), Serialize(*clean.message)) << place << " / " << kind.name;
    }
  }
}

// Damage inside a member the decoder reads is reported naming the member. Bad UTF-8 is
// read as U+FFFD and the record stays whole; any other damage leaves the member's field
// empty and marks the record as damaged, the members around it still read.
TEST(NewMessageFromBytes, DamageInMembersReadIsReportedNamingThem) {
  for (const char* member : {"type", "serv", "val", "uid"}) {
    for (const DamageKind& kind : kDamageKinds) {
      const std::string payload = DeviceEvent(member, kind.value);
      const std::string where = std::string(member) + " / " + kind.name;
      DecodedMessage d = NewMessageFromBytes(payload);
      ASSERT_TRUE(d.message) << where;
      const std::string named = "json: member \"" + std::string(member) + "\" ";
      // rfind from position 0 succeeds only if the message starts with the member's name, so an
      // error that merely mentions it later does not pass.
      EXPECT_EQ(d.error.message().rfind(named, 0), 0u) << where << ": " << d.error.message();
      const VeskMessage& m = *d.message;
      // A view into the decoded record, valid as long as d lives. For "val" the std::get also
      // checks the kind: a damaged text value has to remain a string, if an empty one, or the call
      // throws.
      const std::string_view field = member == std::string_view("type")   ? std::string_view(m.Type)
                                     : member == std::string_view("serv") ? std::string_view(m.Service)
                                     : member == std::string_view("uid")  ? std::string_view(m.UID)
                                                                          : std::get<std::string>(m.Value);
      // An error does not imply damage: bad UTF-8 sets the error but leaves Damage empty, and the
      // text around the bad byte is kept. For the other kinds Damage repeats the error text, so
      // the record still tells of it once it is passed on without the error.
      if (kind.utf8) {
        EXPECT_EQ(field, "a\xEF\xBF\xBD" "b") << where;
        EXPECT_EQ(m.Damage, "") << where;
      } else {
        EXPECT_EQ(d.error.message().rfind(named + "is malformed: ", 0), 0u) << where << ": " << d.error.message();
        EXPECT_EQ(field, "") << where;
        EXPECT_EQ(m.Damage, d.error.message()) << where;
      }
      // The damaged member is skipped here, as its own field was checked above; the others must
      // have come through, before the damage as well as after it.
      if (member != std::string_view("type")) {
        EXPECT_EQ(m.Type, "evt.meter.report") << where;
      }
      if (member != std::string_view("uid")) {
        EXPECT_EQ(m.UID, "u-7") << where;
      }
      EXPECT_EQ(m.Properties, (Props{{"unit", "W"}})) << where;
    }
  }
}

// A payload cut short, through a character or after a member, is not a JSON object:
// an empty record with the error of "val_t", which no consumer takes for an event.
TEST(NewMessageFromBytes, TruncatedPayloadsWithDamage) {
  const std::string whole = "{\"type\":\"t\",\"serv\":\"s\",\"val_t\":\"int\",\"val\":1,\"ver\":\"\xe2\x82\xac\"}";
  // The text ends in the three bytes of the euro sign, a quote and a brace. Cutting 1 byte removes
  // the brace, cutting 3 leaves two bytes of the character, and cutting 4 leaves one.
  for (std::size_t cut : {whole.size() - 1, whole.size() - 3, whole.size() - 4}) {
    DecodedMessage d = NewMessageFromBytes(std::string_view(whole).substr(0, cut));
    ASSERT_TRUE(d.message) << cut;
    EXPECT_EQ(Serialize(*d.message), Serialize(VeskMessage{})) << cut;
    EXPECT_NE(d.error.message().find("\"val_t\" not found"), std::string::npos) << d.error.message();
  }
  // The uncut text passes, so the failures above come from the cut and not from the multi-byte
  // character in "ver".
  EXPECT_TRUE(NewMessageFromBytes(whole).error.ok());
}

TEST(NewMessageFromBytes, MemberLookupRules) {
  // Missing type/serv are no error; missing val_t is.
  DecodedMessage d = NewMessageFromBytes(R"({"val_t":"string","val":"x"})");
  ASSERT_TRUE(d.message);
  EXPECT_TRUE(d.error.ok()) << d.error.message();
  // Without "val_t" the value cannot be interpreted, so it stays absent and an error is given, but
  // the members that do not depend on it are still filled in.
  d = NewMessageFromBytes(R"({"type":"evt.x","serv":"s","val":"x"})");
  ASSERT_TRUE(d.message);
  EXPECT_FALSE(d.error.ok());
  EXPECT_EQ(d.message->Type, "evt.x");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(d.message->Value));
  // Non-string members leave their fields empty; keys are matched exactly.
  d = NewMessageFromBytes(R"({"type":5,"Serv":"s","val_t":"bool","val":true,"uid":7,"corid":null,"props":{}})");
  // A well-formed member of the wrong kind, such as a number for "type", is passed over without an
  // error, unlike a malformed one. "Serv" is not taken for "serv": the envelope keys are matched
  // with their case, although the fields of a record read through GetObjectValue are not.
  ASSERT_TRUE(d.message);
  EXPECT_TRUE(d.error.ok()) << d.error.message();
  EXPECT_EQ(d.message->Type, "");
  EXPECT_EQ(d.message->Service, "");
  EXPECT_EQ(d.message->UID, "");
  // An empty "props" object is present with nothing in it and goes back out as {}, while an absent
  // one is written as null.
  EXPECT_EQ(d.message->Properties, Props{});
  EXPECT_NE(Serialize(*d.message).find(R"("props":{})"), std::string::npos);
  // A non-string "val_t" is reported like a missing one.
  d = NewMessageFromBytes(R"({"val_t":1,"val":"x"})");
  ASSERT_TRUE(d.message);
  EXPECT_FALSE(d.error.ok());
  // Members come in any order and with white space.
  d = NewMessageFromBytes(" {\n \"uid\" : \"u\", \"val\" : 3 ,\"val_t\":\"int\" , \"type\":\"t\"}\n");
  ASSERT_TRUE(d.message);
  EXPECT_TRUE(d.error.ok()) << d.error.message();
  EXPECT_EQ(d.message->Value, MsgValue(int64_t{3}));
  EXPECT_EQ(d.message->UID, "u");
}

// "val" may come before "val_t"; the first of two equal members counts.
TEST(NewMessageFromBytes, MemberOrderAndRepeats) {
  // A "val" that comes first can be judged only once "val_t" is known, so it has to be remembered
  // along with its faults: the list is refused as a map, and the map with a missing value leaves
  // no record. The last case has both members twice and takes int and 1 from the first pair, not
  // string and 2.
  struct Case {
    const char* payload;
    MsgValue want;
    bool record;
    bool error;
  } cases[] = {
      {R"({"val":{"a":1,"b":"x"},"val_t":"int_map"})", IntMap{{"a", 1}, {"b", 0}}, true, true},
      {R"({"val":[1,"2"],"props":{"p":"q"},"val_t":"int_array"})", std::vector<int64_t>{1, 2}, true, false},
      {R"({"val":[1,2],"val_t":"int_map"})", std::monostate{}, false, true},
      {R"({"val":{"a":1,"b":},"val_t":"int_map"})", std::monostate{}, false, true},
      {R"({"val":"7","val_t":"string"})", std::string("7"), true, false},
      {R"({"val":7,"val_t":"int"})", int64_t{7}, true, false},
      {R"({"val_t":"int","val":1,"val":2,"val_t":"string"})", int64_t{1}, true, false},
  };
  for (const auto& c : cases) {
    DecodedMessage d = NewMessageFromBytes(c.payload);
    ASSERT_EQ(d.message != nullptr, c.record) << c.payload << " -> " << d.error.message();
    EXPECT_EQ(!d.error.ok(), c.error) << c.payload << " -> " << d.error.message();
    if (d.message) {
      EXPECT_EQ(d.message->Value, c.want) << c.payload;
    }
  }
  DecodedMessage d = NewMessageFromBytes(R"({"val":{"x" : 1},"val_t":"object"})");
  ASSERT_TRUE(d.message);
  // The blanks around the colon show that the original text is kept and not a rewritten form.
  EXPECT_EQ(d.message->ValueObj, R"({"x" : 1})");
}

TEST(NewMessageFromBytes, ObjectValueKeptRaw) {
  // White space inside the value stays and white space after it goes, and 12.50 keeps its zero. A
  // text loses its outer quotes but keeps its escapes, so "a\"b" is held as a\"b, which is neither
  // the decoded text nor JSON.
  struct Case {
    const char* val;
    const char* raw;
  } cases[] = {
      {"{\"b\" : 1,\n  \"a\":[1, 2]}", "{\"b\" : 1,\n  \"a\":[1, 2]}"},
      {"{\"b\" : 1,\n  \"a\":[1, 2]}  \n", "{\"b\" : 1,\n  \"a\":[1, 2]}"},
      {"[1, {\"x\":null}]", "[1, {\"x\":null}]"},
      {"12.50", "12.50"},
      {"null", "null"},
      {R"("a\"b")", R"(a\"b)"},
  };
  for (const auto& c : cases) {
    const std::string payload = Envelope("object", std::string(R"("val":)") + c.val + R"(,"uid":"u")");
    DecodedMessage d = NewMessageFromBytes(payload);
    ASSERT_TRUE(d.message) << payload;
    EXPECT_TRUE(d.error.ok()) << d.error.message();
    EXPECT_EQ(d.message->ValueObj, c.raw) << payload;
    // For the "object" type the content is held in ValueObj alone; code that looks only at Value
    // sees nothing there.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(d.message->Value));
  }
}

// Written back byte for byte when the kept text is one JSON value; refused otherwise,
// so a broken envelope never reaches the broker or a batch.
TEST(SerializeToJson, DecodedObjectValueSplicedOnlyWhenValid) {
  // A text is kept without its quotes, and that decides its way back out: "5" returns as the
  // number 5, plain text is no JSON and fails, and the quoted object fails because its inner
  // quotes still carry backslashes.
  struct Case {
    const char* val;
    const char* written;  // nullptr: serialization fails
  } cases[] = {
      {"{\"b\" : 1,\n  \"a\":2}", "{\"b\" : 1,\n  \"a\":2}"},
      {"[1, 2]", "[1, 2]"},
      {"\"5\"", "5"},
      {"\"plain text\"", nullptr},
      {R"("{\"a\":1}")", nullptr},
      {R"("")", "null"},  // nothing kept: the value stays absent
      // Well-formed, but a zero with so long an exponent is more than the envelope
      // reader takes: never published where the service could not read it back.
      {"0e400922311111232111111", nullptr},
      {R"("0e400922311111232111111")", nullptr},
      {"1e-400", "1e-400"},
  };
  for (const auto& c : cases) {
    const std::string payload = Envelope("object", std::string(R"("val":)") + c.val);
    DecodedMessage d = NewMessageFromBytes(payload);
    ASSERT_TRUE(d.message) << payload;
    auto out = d.message->SerializeToJson();
    if (c.written == nullptr) {
      EXPECT_FALSE(out.has_value()) << payload << " -> " << (out ? *out : "");
      continue;
    }
    ASSERT_TRUE(out.has_value()) << payload << " -> " << out.error().message();
    // The search text runs on to the next member, so extra characters after the expected value
    // would not go unnoticed.
    EXPECT_NE(out->find(std::string(R"("val":)") + c.written + R"(,"tags")"), std::string::npos) << *out;
    EXPECT_TRUE(json::IsValidJson(*out)) << *out;
  }
  // A hand-set broken text is refused the same way.
  VeskMessage m;
  m.ValueType = "object";
  m.ValueObj = "{\"a\":1";
  EXPECT_FALSE(m.SerializeToJson().has_value());
  // A value set by a consumer wins over the kept text.
  m.Value = json::JsonValue(json::JsonObject{{"a", json::JsonValue(1)}});
  auto out = m.SerializeToJson();
  ASSERT_TRUE(out.has_value());
  EXPECT_NE(out->find(R"("val":{"a":1})"), std::string::npos);
}

// Writers of many records append to one text: what was there stays, a failed record
// leaves nothing behind, and the form with a topic and value of the caller's is the one
// of a record holding them.
TEST(AppendJson, AppendsOrLeavesTheTextAsItWas) {
  VeskMessage m = NewMessage("evt.x", "lumetra", "float", 2.5, Props{{"u", "W"}}, Tags{"t"}, nullptr);
  m.Topic = "pt:j1/mt:evt/rt:dev";
  // Stands for the earlier part of a batch. The appended text has to follow it unchanged, without
  // a separator, which is left to the caller.
  std::string out = "[";
  ASSERT_TRUE(m.AppendJson(out).ok());
  EXPECT_EQ(out, "[" + Serialize(m));

  VeskMessage bad = m;
  bad.Value = std::numeric_limits<double>::quiet_NaN();
  // The members before "val" come earlier in the text, so a failure at the value must not leave
  // them behind: the string has to be as it was, which lets a caller skip one bad record and carry
  // on with the batch.
  const std::string before = out;
  Status st = bad.AppendJson(out);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("unsupported value"), std::string::npos) << st.message();
  EXPECT_EQ(out, before);
  // The form with a topic and a value has to undo its work too, although the record it is called
  // on is a good one.
  EXPECT_FALSE(m.AppendJson(out, "/t", bad.Value).ok());
  EXPECT_EQ(out, before);

  // A decoded "object" record: the caller's value replaces the kept text, whatever it is.
  DecodedMessage d = NewMessageFromBytes(Envelope("object", R"("val":{"b" : 1, "a":2})"));
  ASSERT_TRUE(d.message);
  const struct {
    MsgValue value;
    std::string topic;
  } cases[] = {
      {json::JsonValue(json::JsonObject{{"a", json::JsonValue(1)}}), "/rt:dev"},
      {std::monostate{}, ""},
      {RawJson{"[1]", ""}, "x"},
  };
  for (const auto& c : cases) {
    VeskMessage expected = *d.message;
    expected.Value = c.value;
    // The kept text has to be cleared for the comparison record; otherwise the absent value in the
    // second case would let it through, where the caller's value has to give null.
    expected.ValueObj.clear();
    expected.Topic = c.topic;
    std::string text = "x";
    ASSERT_TRUE(d.message->AppendJson(text, c.topic, c.value).ok());
    EXPECT_EQ(text, "x" + Serialize(expected));
  }
}

TEST(NewMessageFromBytes, ReceivedTagsAndVersionAreDropped) {
  DecodedMessage d =
      NewMessageFromBytes(R"({"type":"t","serv":"s","val_t":"string","val":"x","tags":["a"],"ver":"1","props":null})");
  ASSERT_TRUE(d.message);
  // Tags and version were sent but come out like those of a payload without them: null and an
  // empty text.
  EXPECT_EQ(Serialize(*d.message), std::string(R"({"type":"t","serv":"s","val_t":"string","val":"x",)") +
                                       DecodedTail() + "}");
}

// The decoder's per-thread buffers must not leak one payload into the next.
TEST(NewMessageFromBytes, ShortPayloadAfterLongOne) {
  // The value starts 77 bytes into the payload, so the 100 bytes taken below end among the x
  // characters, with string and braces open. If old bytes were read past that point, the text
  // would close properly and no error would be given.
  const std::string long_payload = Envelope("str_map", R"("val":{"a":")" + std::string(5000, 'x') + R"("}})");
  ASSERT_TRUE(NewMessageFromBytes(long_payload).message);
  // A prefix of the long payload must not see the bytes that followed it last time.
  DecodedMessage d = NewMessageFromBytes(std::string_view(long_payload).substr(0, 100));
  EXPECT_FALSE(d.error.ok());
  d = NewMessageFromBytes(R"({"val_t":"int","val":12})");
  ASSERT_TRUE(d.message);
  EXPECT_EQ(d.message->Value, MsgValue(int64_t{12}));
}

TEST(NewMessageFromBytes, ConcurrentDecoding) {
  const std::string payload = Envelope("int_map", R"("val":{"a":1,"b":2},"props":{"p":"q"})");
  std::vector<std::thread> threads;
  // Atomic because the four threads add to it. A decoding counts only if pointer, error and value
  // are right, so 4 times 500 has to give 2000, and a buffer shared between threads would show as
  // a lower number.
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        DecodedMessage d = NewMessageFromBytes(payload);
        if (d.message && d.error.ok() && d.message->Value == MsgValue(IntMap{{"a", 1}, {"b", 2}})) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 2000);
}

// ---------------------------------------------------------------------------------
// Accessors
// ---------------------------------------------------------------------------------

TEST(GetStringValue, TextOrPrintedValueInError) {
  // The error prints the value in its own notation, not as JSON: 1e6 is 1e+06, an absent value is
  // <nil>, lists are separated by blanks, and maps read map[a:1 b:2] in key order. Code that
  // parses JSON cannot be given this text.
  struct Case {
    MsgValue value;
    const char* printed;
  } cases[] = {
      {int64_t{5}, "5"},
      {true, "true"},
      {2.5, "2.5"},
      {1e6, "1e+06"},
      {std::monostate{}, "<nil>"},
      {std::vector<int64_t>{1, 2, 3}, "[1 2 3]"},
      {std::vector<std::string>{"a", "b"}, "[a b]"},
      {IntMap{{"b", 2}, {"a", 1}}, "map[a:1 b:2]"},
      {json::JsonValue(json::JsonObject{{"k", json::JsonValue("v")}}), "map[k:v]"},
  };
  for (const auto& c : cases) {
    VeskMessage m;
    m.Value = c.value;
    auto got = m.GetStringValue();
    ASSERT_FALSE(got.has_value()) << c.printed;
    EXPECT_EQ(got.error().message(), std::string("wrong value type. expected string, got ") + c.printed);
  }
  VeskMessage m;
  m.Value = std::string("token");
  ASSERT_TRUE(m.GetStringValue().has_value());
  EXPECT_EQ(*m.GetStringValue(), "token");
}

TEST(GetObjectValue, ReadsRecordOrGenericValue) {
  DecodedMessage d = NewMessageFromBytes(
      Envelope("object", R"("val":{"Username":"bob","PASSWORD":"pw","attempts":9007199254740993,"x":1})"));
  ASSERT_TRUE(d.message);
  Login login;
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. Getting it back
  // exactly shows that integers are not read by way of a double. The key "x" has no field in Login
  // and is passed over.
  ASSERT_TRUE(d.message->GetObjectValue(login).ok());
  EXPECT_EQ(login.Username, "bob");
  EXPECT_EQ(login.Password, "pw");
  EXPECT_EQ(login.Attempts, 9007199254740993);

  json::JsonValue generic;
  ASSERT_TRUE(d.message->GetObjectValue(generic).ok());
  // The same kept text is read a second time, into a generic value, so the first reading did not
  // use it up. The keys come out in byte order with their spelling unchanged, capitals first.
  EXPECT_EQ(json::ToJson(generic), R"({"PASSWORD":"pw","Username":"bob","attempts":9007199254740993,"x":1})");

  // Errors change nothing in the record.
  struct Case {
    const char* member;
  } bad[] = {{""}, {R"("val":{"username":5})"}, {R"("val":"not json")"}, {R"("val":[1])"}};
  // In turn: no value at all, a field of the wrong kind, a text that is not JSON, and a list where
  // an object is needed. The record is compared with its state before the call, so a caller can
  // still try another type on it.
  for (const auto& c : bad) {
    DecodedMessage b = NewMessageFromBytes(Envelope("object", c.member));
    ASSERT_TRUE(b.message);
    const std::string before = b.message->ValueObj;
    Login l;
    EXPECT_FALSE(b.message->GetObjectValue(l).ok()) << c.member;
    EXPECT_EQ(b.message->ValueObj, before);
  }
}

}  // namespace
}  // namespace vesk
