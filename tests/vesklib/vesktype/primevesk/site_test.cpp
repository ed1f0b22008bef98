/*
 * Checks the cached site model: how its records are read from and written to JSON, how timestamps
 * are parsed and formatted, and how records are found, replaced and removed by id. The JSON tests
 * run text through DecodeSite and EncodeSite, or through the Encode and Reencode helpers for a
 * single record type, and compare the result byte for byte, so key order, null members and omitted
 * members all count. The id tests build small sites in memory and check the order of the lists as
 * well as their content, because a removal moves elements. The tests share no mutable state and
 * can run in any order.
 */
#include "vesklib/vesktype/primevesk/site.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vesklib/json/read.h"
#include "tests/support/log_capture.h"

namespace vesk::primevesk {
namespace {

// A site in the exact form the partner receives: keys in field order, free-form
// members sorted, every rule of absent, empty and omitted values exercised once.
constexpr char kSite[] =
    R"({"id":1,"device":[)"
    R"({"vesk":{"adapter":"zigbee","address":"5","group":"ch_0"},"client":{"name":"Meter \u003cmain\u003e \u0026 more"},)"
    R"("functionality":"power","services":{"meter_elec":{"addr":"/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_0",)"
    R"("enabled":true,"intf":["cmd.meter.get_report","evt.meter.report"],"props":{"max":3500.5,"sup_units":["W","kWh"]}},)"
    R"("out_bin_switch":{"intf":[],"props":{}}},"id":5,"lrn":true,"model":"zb - ABB - DIN","modelAlias":"DIN meter",)"
    R"("param":{"ch":1,"nested":{"a":"x","b":[true,null]}},"problem":false,"room":2,"changes":{},"thing":3,)"
    R"("type":{"subtype":"main_elec","type":"meter"}},)"
    R"({"vesk":{"adapter":"","address":"","group":""},"client":{},"functionality":null,"services":null,"id":6,)"
    R"("lrn":false,"model":"","modelAlias":"","param":null,"problem":false,"room":null,"changes":null,"thing":null,)"
    R"("type":null}],)"
    R"("thing":[{"id":3,"addr":"5","name":"Meter","devices":[5,6],"props":{"a":"1"},"room":2},)"
    R"({"id":4,"addr":"","name":"","room":0}],)"
    R"("room":[{"alias":"Living","id":2,"param":{"heating":{"desired":21.5,"target":20,"thermostat":true,)"
    R"("actuator":false,"power":"comfort"},"lighting":null,"security":{"alarm":false},"sensors":["temp"],)"
    R"("shading":[],"triggers":null},"client":{"name":"Stue","openStateType":"window"},"type":"livingroom",)"
    R"("area":1,"outside":false}],)"
    R"("house":{"learning":null,"mode":"home","time":"2024-03-05T10:20:30.123456789+01:00"},)"
    R"("hub":{"mode":{"current":"home","prev":"away"}},)"
    R"("area":[{"id":1,"name":"Home","type":"home","props":{"hNumber":"12","transNr":"A"}}],)"
    R"("shortcut":[{"id":8,"client":{"name":"Good night"},)"
    R"("action":{"device":{"10":{"power":"off"},"9":null},"room":{"2":{"light":0}}}}],)"
    R"("service":{"fireAlarm":{"on":false}},)"
    R"("mode":[{"id":"home","action":{"device":{"5":{"power":"on"}},"room":null}}],)"
    R"("timer":[{"Action":{"Type":"shortcut","Shortcut":8,"Mode":"","Action":{"device":null,"room":null}},)"
    R"("client":{"name":"Evening"},"enabled":true,"time":{"cron":"0 22 * * *"},"id":11}],)"
    R"("problem":true})";

// The writer collects errors instead of throwing, so they are checked after the record is written.
// The check is not fatal, and the text is returned even then.
template <class R>
std::string Encode(const R& record) {
  std::string out;
  json::Writer w(out);
  WriteJson(w, record);
  EXPECT_TRUE(w.ok()) << w.error();
  return out;
}

// Reads `text` into R and writes it again.
template <class R>
Result<std::string> Reencode(std::string_view text, json::NumberMode mode = json::NumberMode::kFloat) {
  // The mode decides how the parser holds whole numbers. It is a parameter so that a case can show
  // that free-form values come out the same in both modes.
  auto parsed = json::Parse(text, mode);
  if (!parsed) return std::unexpected(parsed.error());
  // The record starts with its defaults, so members that are absent from the text appear in the
  // output as default, null or omitted values.
  R record;
  if (Status st = ReadInto(*parsed, record); !st.ok()) return std::unexpected(st.error());
  return Encode(record);
}

TEST(SiteTest, FullSiteRoundTripsExactly) {
  auto site = DecodeSite(kSite);
  ASSERT_TRUE(site.has_value()) << site.error().message();
  ASSERT_EQ(site->Devices.size(), 2u);
  EXPECT_EQ(site->Devices[0].Client.Name, "Meter <main> & more");
  EXPECT_EQ(site->Devices[0].Room, 2);
  EXPECT_EQ(site->Devices[1].Room, std::nullopt);
  // Device ids are JSON keys, hence text, and become integers in the map. The key is present even
  // when its value is null, as it is for device 9.
  EXPECT_EQ(site->Shortcuts[0].Action.Device->count(10), 1u);
  EXPECT_EQ(site->House->Time.nanos, 123456789);
  EXPECT_EQ(site->Timers[0].Action.Shortcut, 8);

  auto text = EncodeSite(*site);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kSite);
  // Decoding the encoded text again compares the records field by field, in addition to comparing
  // the text.
  auto again = DecodeSite(*text);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *site);
}

TEST(SiteTest, EmptyRecordsEncodeWithTheirNullAndOmitRules) {
  // Empty lists and unset members vanish from a site, but service is always written. The records
  // below differ in this: some members are written as null, others are left out.
  EXPECT_EQ(*EncodeSite(Site{}), R"({"service":{"fireAlarm":null}})");
  EXPECT_EQ(Encode(Device{}),
            R"({"vesk":{"adapter":"","address":"","group":""},"client":{},"functionality":null,"services":null,)"
            R"("id":0,"lrn":false,"model":"","modelAlias":"","param":null,"problem":false,"room":null,)"
            R"("changes":null,"thing":null,"type":null})");
  EXPECT_EQ(Encode(Client{}), "{}");
  EXPECT_EQ(Encode(Service{}), R"({"intf":null,"props":null})");
  // Compare this with the device above: a thing omits its empty devices and props, where a device
  // writes null for its unset members.
  EXPECT_EQ(Encode(Thing{}), R"({"id":0,"addr":"","name":"","room":0})");
  EXPECT_EQ(Encode(Room{}),
            R"({"alias":"","id":0,"param":{"heating":{"desired":0,"target":0,"thermostat":false,"actuator":false,)"
            R"("power":""},"lighting":null,"security":null,"sensors":null,"shading":null,"triggers":null},)"
            R"("client":{},"type":null,"area":null,"outside":false})");
  EXPECT_EQ(Encode(Timer{}),
            R"({"Action":{"Type":"","Shortcut":0,"Mode":"","Action":{"device":null,"room":null}},"client":{},)"
            R"("enabled":false,"time":null,"id":0})");
  // An unset time is written as the first instant of year 1, not as 1970 and not as null.
  EXPECT_EQ(Encode(House{}), R"({"learning":null,"mode":"","time":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(Encode(Mode{}), R"({"id":"","action":{"device":null,"room":null}})");
}

// Worked results: ids used as keys sort as text, so 10 and 100 come before 9. Free-form numbers
// become doubles, so 1734567890123456789 is written as 1734567890123456800 and 1.0 as 1. A null
// member leaves the default in place, but a null inside the services map still creates an entry
// with an empty service.
TEST(SiteTest, ReadingFollowsTheHubCoreRules) {
  const struct {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each one fixes the
    // record type, which lets cases for different types share one table.
    std::string (*reencode)(std::string_view);
    const char* in;
    const char* out;
  } cases[] = {
      {"timer keys read ignoring case, written capitalised",
       [](std::string_view t) { return *Reencode<Timer>(t); },
       R"({"action":{"type":"mode","mode":"away","shortcut":2},"ID":3,"Enabled":true})",
       R"({"Action":{"Type":"mode","Shortcut":2,"Mode":"away","Action":{"device":null,"room":null}},"client":{},)"
       R"("enabled":true,"time":null,"id":3})"},
      {"exact key wins over a case-insensitive one",
       [](std::string_view t) { return *Reencode<Area>(t); },
       R"({"NAME":"upper","name":"exact","ID":4,"extra":{"ignored":1}})",
       R"({"id":4,"name":"exact","type":"","props":{"hNumber":"","transNr":""}})"},
      {"free-form numbers held as floats",
       [](std::string_view t) { return *Reencode<TessaroServices>(t); },
       R"({"fireAlarm":{"f":1.0,"e":1.5e2,"big":1734567890123456789,"neg":-0.25,"list":[2.50,1e-7]}})",
       R"({"fireAlarm":{"big":1734567890123456800,"e":150,"f":1,"list":[2.5,1e-7],"neg":-0.25}})"},
      {"free-form numbers as floats also from exact-integer parsing",
       [](std::string_view t) { return *Reencode<TessaroServices>(t, json::NumberMode::kExactIntegers); },
       R"({"fireAlarm":{"big":1734567890123456789,"n":[-9223372036854775809]}})",
       R"({"fireAlarm":{"big":1734567890123456800,"n":[-9223372036854776000]}})"},
      {"ids as keys written in order of their text",
       [](std::string_view t) { return *Reencode<ShortcutAction>(t); },
       R"({"device":{"9":{},"100":{"a":1},"10":null},"room":{}})",
       R"({"device":{"10":null,"100":{"a":1},"9":{}},"room":{}})"},
      {"null members leave fields as they are",
       [](std::string_view t) { return *Reencode<Device>(t); },
       R"({"id":null,"room":null,"client":null,"param":null,"services":{"s":null}})",
       R"({"vesk":{"adapter":"","address":"","group":""},"client":{},"functionality":null,)"
       R"("services":{"s":{"intf":null,"props":null}},"id":0,"lrn":false,"model":"","modelAlias":"","param":null,)"
       R"("problem":false,"room":null,"changes":null,"thing":null,"type":null})"},
      {"house time: fraction trimmed, unset when missing",
       [](std::string_view t) { return *Reencode<Site>(t); },
       R"({"house":{"time":"2024-01-01T00:00:00.500Z"},"hub":{},"area":[]})",
       R"({"house":{"learning":null,"mode":"","time":"2024-01-01T00:00:00.5Z"},)"
       R"("hub":{"mode":{"current":"","prev":""}},"service":{"fireAlarm":null}})"},
      {"empty lists and maps omitted from a thing",
       [](std::string_view t) { return *Reencode<Thing>(t); },
       R"({"id":1,"devices":[],"props":{},"room":4})", R"({"id":1,"addr":"","name":"","room":4})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reencode(c.in), c.out);
  }
}

// The ids cover three kinds of refusal: text instead of a number, a fraction (1.5), and
// 4294967296, which is 2 to the power of 32 and too large for the field. The last case is cut off
// in the middle of the object and fails in the parser, before a record is read.
TEST(SiteTest, WrongTypesFailTheRead) {
  const struct {
    const char* in;
    // Mostly the record and field at fault, so the error must say where the value was found. A
    // timer's field is named by its capitalised key even though the input uses lower case.
    const char* error_part;
  } cases[] = {
      {R"({"device":[{"id":"5"}]})", "Device.id"},
      {R"({"device":[{"room":"2"}]})", "Device.room"},
      {R"({"device":[{"id":1.5}]})", "Device.id"},
      {R"({"device":[{"id":4294967296}]})", "32-bit"},
      {R"({"device":[{"param":[1]}]})", "Device.param"},
      {R"({"device":{}})", "Site.device"},
      {R"({"thing":[{"devices":[1,"x"]}]})", "Thing.devices"},
      {R"({"house":{"time":"yesterday"}})", "House.time"},
      {R"({"house":{"time":12}})", "House.time"},
      {R"({"shortcut":[{"action":{"device":{"abc":{}}}}]})", "abc"},
      {R"({"timer":[{"action":{"shortcut":"x"}}]})", "TimerAction.Shortcut"},
      {R"([1])", "Site"},
      {R"({"id":1,)", "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto site = DecodeSite(c.in);
    ASSERT_FALSE(site.has_value());
    EXPECT_NE(site.error().message().find(c.error_part), std::string::npos) << site.error().message();
  }
}

TEST(SiteTest, UnwritableValuesFailTheEncoding) {
  Site nan_site;
  Room room;
  // JSON has no form for NaN, so encoding has to report an error instead of writing text that
  // could not be read back.
  room.Param.Heating.Desired = std::numeric_limits<double>::quiet_NaN();
  nan_site.Rooms.push_back(room);
  EXPECT_FALSE(EncodeSite(nan_site).has_value());

  // The year counts in the time's own offset: 9999 there is still writable.
  Site last_year;
  last_year.House.emplace();
  // In UTC this is 01:00 on 1 January 10000, an hour past the instant that is refused below. A
  // check on unix_seconds alone would reject it wrongly.
  last_year.House->Time = *Timestamp::Parse("9999-12-31T23:00:00-02:00");
  EXPECT_TRUE(EncodeSite(last_year).has_value());

  Site far_future;
  far_future.House.emplace();
  far_future.House->Time.unix_seconds = 253402300800;  // 10000-01-01T00:00:00Z
  auto err = EncodeSite(far_future);
  ASSERT_FALSE(err.has_value());
  EXPECT_NE(err.error().message().find("year outside of range"), std::string::npos);
}

// The offset is kept for output but does not alter the instant: 19:30 at -04:30 is midnight UTC,
// so unix_seconds is 0, and the fraction .1 is held apart from it. An offset of +00:00 is written
// as Z, and a tenth fraction digit is cut off, not rounded.
TEST(TimestampTest, ParsesAndFormatsRfc3339) {
  const struct {
    const char* in;
    const char* out;
    int64_t unix_seconds;
  } cases[] = {
      {"2024-03-05T10:20:30.123456789+01:00", "2024-03-05T10:20:30.123456789+01:00", 1709630430},
      {"2024-03-05T09:20:30Z", "2024-03-05T09:20:30Z", 1709630430},
      {"1970-01-01T01:00:00+01:00", "1970-01-01T01:00:00+01:00", 0},
      {"1969-12-31T19:30:00.1-04:30", "1969-12-31T19:30:00.1-04:30", 0},
      {"2020-02-29T23:59:59.000000001+00:00", "2020-02-29T23:59:59.000000001Z", 1583020799},
      {"2020-01-01T00:00:00.1234567891Z", "2020-01-01T00:00:00.123456789Z", 1577836800},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", Timestamp::kZeroUnixSeconds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = Timestamp::Parse(c.in);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->unix_seconds, c.unix_seconds);
    EXPECT_EQ(*t->Format(), c.out);
  }
  // A default timestamp is the zero time of year 1. It must not be confused with unix_seconds 0,
  // which is a real instant in 1970.
  EXPECT_TRUE(Timestamp{}.IsZero());
  EXPECT_EQ(*Timestamp{}.Format(), "0001-01-01T00:00:00Z");

  // Each text breaks one rule: a day that does not exist, a space for the T, hour 24, second 60,
  // no offset, an offset of 24 hours, a point without digits, an offset without a colon, a short
  // year, trailing text, and nothing at all.
  for (const char* bad : {"2024-02-30T00:00:00Z", "2024-01-01 10:00:00Z", "2024-01-01T24:00:00Z",
                          "2024-01-01T10:00:60Z", "2024-01-01T10:00:00", "2024-01-01T10:00:00+24:00",
                          "2024-01-01T10:00:00.Z", "2024-01-01T10:00:00+0100", "24-01-01T10:00:00Z",
                          "2024-01-01T10:00:00Zjunk", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Timestamp::Parse(bad).has_value());
  }
}

// A record of kind R with only its id set.
template <class R>
R WithId(int32_t id) {
  R r;
  r.ID = id;
  return r;
}

Room NamedRoom(int32_t id, std::string alias) {
  Room r = WithId<Room>(id);
  r.Alias = std::move(alias);
  return r;
}

// Ids are returned in stored order, so the removal test can see which element moved.
std::vector<int32_t> AreaIds(const Site& site) {
  std::vector<int32_t> ids;
  for (const auto& a : site.Areas) ids.push_back(a.ID);
  return ids;
}

Site SiteWithAreas(std::vector<int32_t> ids) {
  Site site;
  for (int32_t id : ids) site.Areas.push_back(WithId<Area>(id));
  return site;
}

// Removing 1 from 1, 2, 3 puts 3 in its place and gives 3, 2. Removing 3, the last element, moves
// nothing. Callers must therefore not rely on list order, or on an index found before a removal.
TEST(SiteTest, RemoveWithIdFillsTheGapWithTheLastElement) {
  const struct {
    int32_t id;
    std::vector<int32_t> left;
    // A successful status has an empty message, so comparing messages covers both outcomes.
    const char* error;
  } cases[] = {
      {1, {3, 2}, ""},
      {2, {1, 3}, ""},
      {3, {1, 2}, ""},
      {7, {1, 2, 3}, "RemoveWithID: Area ID:7 not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Built anew for each case, so one removal does not affect the next.
    Site site = SiteWithAreas({1, 2, 3});
    Status st = site.RemoveWithID("area", c.id);
    EXPECT_EQ(st.message(), c.error);
    EXPECT_EQ(AreaIds(site), c.left);
  }
}

TEST(SiteTest, IdOperationsKnowEveryListedKind) {
  Site site;
  // Two devices, with the second one removed below, so that a lookup has to go past index 0 and
  // one record is left over at the end.
  site.Devices = {WithId<Device>(10), WithId<Device>(11)};
  site.Things = {WithId<Thing>(20)};
  site.Rooms = {NamedRoom(30, "r")};
  site.Areas = {WithId<Area>(40)};
  site.Shortcuts = {WithId<Shortcut>(50)};
  site.Timers = {WithId<Timer>(60)};
  const struct {
    const char* kind;
    const char* title;
    int32_t present;
  } kinds[] = {{"device", "Device", 11}, {"thing", "Thing", 20}, {"room", "Room", 30},
               {"area", "Area", 40},     {"shortcut", "Shortcut", 50}, {"timer", "Timer", 60}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    // The unknown id is tried first, while the list still has content, so the miss comes from the
    // id and not from an empty list.
    EXPECT_EQ(site.FindIndex(k.kind, 999), -1);
    EXPECT_EQ(site.RemoveWithID(k.kind, 999).message(),
              std::string("RemoveWithID: ") + k.title + " ID:999 not found");
    EXPECT_GE(site.FindIndex(k.kind, k.present), 0);
    EXPECT_TRUE(site.RemoveWithID(k.kind, k.present).ok());
    EXPECT_EQ(site.FindIndex(k.kind, k.present), -1);
  }
  EXPECT_EQ(site.Devices.size(), 1u);
  EXPECT_TRUE(site.Things.empty() && site.Rooms.empty() && site.Areas.empty() && site.Shortcuts.empty() &&
              site.Timers.empty());
}

TEST(SiteTest, UnsupportedKindsChangeNothing) {
  log::ScopedCapture capture(log::Level::kDebug);
  Site site = SiteWithAreas({1});
  const Site before = site;
  EXPECT_EQ(site.FindIndex("mode", 1), -1);
  // The two calls report an unsupported kind differently: FindIndex returns -1 and logs, whereas
  // RemoveWithID puts the reason in its status and logs nothing. Clearing the capture in between
  // keeps the two apart.
  EXPECT_TRUE(capture.sink().Contains("Component does not support find index."));
  capture.sink().Clear();
  EXPECT_EQ(site.RemoveWithID("mode", 1).message(), "RemoveWithID: mode does not support removal");
  EXPECT_EQ(capture.sink().Lines().size(), 0u);
  // The copy taken before the calls shows that neither of them changed the site.
  EXPECT_EQ(site, before);
}

TEST(SiteTest, UpdatesAppendNewIdsAndReplaceWholeRecords) {
  Site site;
  Room first;
  first.ID = 1;
  first.Alias = "Kitchen";
  first.Area = 4;
  first.Client.Name = "K";
  site.UpdateRoom(first);
  site.UpdateRoom(NamedRoom(2, "Bath"));
  ASSERT_EQ(site.Rooms.size(), 2u);

  // The replacement has no area and no name: the stored room loses them too.
  site.UpdateRoom(NamedRoom(1, "Kitchen 2"));
  ASSERT_EQ(site.Rooms.size(), 2u);
  // Comparing with a fresh record reveals a leftover from the old room, such as area 4 or the
  // client name K. The room also keeps index 0, since a replacement happens in place.
  EXPECT_EQ(site.Rooms[0], NamedRoom(1, "Kitchen 2"));
  EXPECT_EQ(site.Rooms[1].Alias, "Bath");

  Device device = WithId<Device>(5);
  device.Model = "a";
  site.UpdateDevice(device);
  // Same id, different model: the second update must overwrite the first instead of adding another
  // device.
  device.Model = "b";
  site.UpdateDevice(device);
  site.UpdateArea(WithId<Area>(6));
  site.UpdateThing(WithId<Thing>(7));
  site.UpdateTimer(WithId<Timer>(8));
  site.UpdateShortcut(WithId<Shortcut>(9));
  site.UpdateShortcut(WithId<Shortcut>(10));
  EXPECT_EQ(site.Devices.size(), 1u);
  EXPECT_EQ(site.Devices[0].Model, "b");
  // Each of these lists was empty before its update, so the new record is at index 0. The second
  // shortcut comes after the first, at index 1.
  EXPECT_EQ(site.FindIndex("area", 6), 0);
  EXPECT_EQ(site.FindIndex("thing", 7), 0);
  EXPECT_EQ(site.FindIndex("timer", 8), 0);
  EXPECT_EQ(site.FindIndex("shortcut", 10), 1);
}

}  // namespace
}  // namespace vesk::primevesk
