/*
 * Converts timestamps and whole sites to JSON text and back, and finds, removes and replaces a
 * site's records by id. EncodeSite walks the site with one Writer, which also gathers errors,
 * while DecodeSite first parses the text to a generic value and then reads the records from it. A
 * Timestamp passes through Format on the way out and Parse on the way in. The id operations pick a
 * list by component name and share three list helpers. They take no lock themselves: ApiClient
 * calls them with its cache mutex held.
 */
#include "vesklib/vesktype/primevesk/site.h"

#include <cstdio>
#include <utility>

#include "vesklib/json/read.h"
#include "vesklib/log/logger.h"
#include "vesklib/utils/strcat.h"

namespace vesk::primevesk {

using json::JsonValue;
using json::Writer;

// ---------------------------------------------------------------- time

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Integer division in C++ rounds toward zero, which would put times before 1970 on the wrong day.
// For -1 second, -1 / 86400 is 0 and the correction makes it day -1, leaving second 86399 of that
// day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly `n` decimal digits at `pos`.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // On failure `out` keeps its old value. The callers ask for two or four digits, so `v` cannot
  // overflow.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Result<std::string> Timestamp::Format() const {
  // The date and time are written as local wall-clock time, so the offset is added before
  // splitting: 0 seconds with offset 3600 gives "1970-01-01T01:00:00+01:00".
  const int64_t local = unix_seconds + offset_seconds;
  const int64_t day = FloorDiv(local, kSecondsPerDay);
  const int64_t second_of_day = local - day * kSecondsPerDay;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) return Fail("Time.MarshalJSON: year outside of range [0,9999]");
  if (nanos < 0 || nanos > 999999999) return Fail("Time.MarshalJSON: fraction of second out of range");

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", year,
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(second_of_day / 3600), static_cast<int>(second_of_day / 60 % 60),
                        static_cast<int>(second_of_day % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  // Trailing zeros are cut, so 500000000 becomes ".5". A nonzero value has a nonzero digit, which
  // stops the loop before it reaches the point.
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", nanos);
    std::string_view f(frac);
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    // The sign is written on its own, so hours and minutes come from the magnitude: -5400 gives
    // "-01:30".
    const int abs_offset = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_seconds < 0 ? '-' : '+', abs_offset / 3600,
                  abs_offset / 60 % 60);
    out += buf;
  }
  return out;
}

Result<Timestamp> Timestamp::Parse(std::string_view s) {
  auto bad = [&] { return Fail(StrCat("parsing time \"", s, "\" as RFC 3339: bad format")); };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The shortest accepted text has 20 characters, 19 for date and time plus "Z". The size test
  // must come before the first direct index into `s`.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad();
  }
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // Digits lets through any two-digit number, so ranges are tested here. ok() also refuses days
  // the month lacks, such as 30 February.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    return Fail(StrCat("parsing time \"", s, "\": value out of range"));
  }
  std::size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // The weight of the first fraction digit, in nanoseconds: ".25" adds 2 * 100000000 and 5 *
    // 10000000, giving 250000000. After nine digits it reaches 0.
    int32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past nanoseconds are dropped, not rounded.
      if (scale > 0) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    // The order guards the reads: the size is checked before the colon is indexed, and Digits
    // checks its own bounds.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om)) {
      return bad();
    }
    if (oh > 23 || om > 59) return Fail(StrCat("parsing time \"", s, "\": time zone offset out of range"));
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();

  Timestamp t;
  const int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  // The parsed fields are local time, so the offset is taken off to get UTC: 01:00:00+01:00 on
  // 1970-01-01 gives 3600 - 3600 = 0.
  t.unix_seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

// ---------------------------------------------------------------- JSON

void WriteJson(Writer& w, const Timestamp& t) {
  auto text = t.Format();
  if (!text) {
    // The error is kept in the writer for EncodeSite to find; null only fills the value's place.
    w.Fail(text.error().message());
    w.Null();
    return;
  }
  w.String(*text);
}

Status ReadInto(const JsonValue& v, Timestamp& out) {
  // Null counts as success and leaves `out` as it was.
  if (v.is_null()) return {};
  if (!v.is_string()) return json::TypeError(v, "string", "Time");
  auto t = Timestamp::Parse(v.as_string());
  if (!t) return t.error();
  out = *t;
  return {};
}

Result<std::string> EncodeSite(const Site& site) {
  std::string out;
  Writer w(out);
  WriteJson(w, site);
  // Text written before an error is dropped, so a caller gets a complete site or none.
  if (!w.ok()) return Fail(w.error());
  return out;
}

Result<Site> DecodeSite(std::string_view text) {
  auto parsed = json::Parse(text, json::NumberMode::kFloat);
  if (!parsed) return std::unexpected(parsed.error());
  Site site;
  if (Status st = ReadInto(*parsed, site); !st.ok()) return std::unexpected(st.error());
  return site;
}

// ---------------------------------------------------------------- id operations

namespace {

// Linear search that returns the first match if an id occurs twice. The index holds only until the
// list changes.
template <class T>
int IndexOf(const std::vector<T>& list, int32_t id) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

template <class T>
Status RemoveAt(std::vector<T>& list, int32_t id, std::string_view kind) {
  // Removing id 1 from 1, 2, 3 leaves 3, 2, so indexes found earlier are stale. The test below
  // keeps the last element from being moved onto itself.
  const int index = IndexOf(list, id);
  if (index < 0) return Error(StrCat("RemoveWithID: ", kind, " ID:", id, " not found"));
  // The last element fills the gap: order is not kept, as the hub core does not keep it.
  if (static_cast<std::size_t>(index) != list.size() - 1) list[index] = std::move(list.back());
  list.pop_back();
  return {};
}

// A known id keeps its position and its whole record is replaced, with no merging of fields; an
// unknown id is appended.
template <class T>
void Upsert(std::vector<T>& list, const T& record) {
  const int index = IndexOf(list, record.ID);
  if (index < 0) {
    list.push_back(record);
  } else {
    list[index] = record;
  }
}

}  // namespace

// -1 means either no such id or an unsupported component. AddToSite appends on -1, which works
// because WithComponentType admits only these six names.
int Site::FindIndex(std::string_view component, int32_t id) const {
  if (component == "area") return IndexOf(Areas, id);
  if (component == "room") return IndexOf(Rooms, id);
  if (component == "thing") return IndexOf(Things, id);
  if (component == "timer") return IndexOf(Timers, id);
  if (component == "device") return IndexOf(Devices, id);
  if (component == "shortcut") return IndexOf(Shortcuts, id);
  log::Error("Component does not support find index.");
  return -1;
}

Status Site::RemoveWithID(std::string_view component, int32_t id) {
  if (component == "area") return RemoveAt(Areas, id, "Area");
  if (component == "room") return RemoveAt(Rooms, id, "Room");
  if (component == "thing") return RemoveAt(Things, id, "Thing");
  if (component == "timer") return RemoveAt(Timers, id, "Timer");
  if (component == "device") return RemoveAt(Devices, id, "Device");
  if (component == "shortcut") return RemoveAt(Shortcuts, id, "Shortcut");
  // Unlike FindIndex, an unsupported component is reported to the caller, and deleteFromCache logs
  // it as it does a missing id.
  return Error(StrCat("RemoveWithID: ", component, " does not support removal"));
}

void Site::UpdateDevice(const Device& device) { Upsert(Devices, device); }
void Site::UpdateArea(const Area& area) { Upsert(Areas, area); }
void Site::UpdateRoom(const Room& room) { Upsert(Rooms, room); }
void Site::UpdateThing(const Thing& thing) { Upsert(Things, thing); }
void Site::UpdateTimer(const Timer& timer) { Upsert(Timers, timer); }
void Site::UpdateShortcut(const Shortcut& shortcut) { Upsert(Shortcuts, shortcut); }

}  // namespace vesk::primevesk
