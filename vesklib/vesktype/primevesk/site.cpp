#include "vesklib/vesktype/primevesk/site.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <utility>

#include "vesklib/json/read.h"
#include "vesklib/log/logger.h"
#include "vesklib/utils/strcat.h"

namespace vesk::primevesk {

using json::JsonObject;
using json::JsonValue;
using json::Writer;

// ---------------------------------------------------------------- time

namespace {

constexpr int64_t kSecondsPerDay = 86400;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly `n` decimal digits at `pos`.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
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
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad();
  }
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    return Fail(StrCat("parsing time \"", s, "\": value out of range"));
  }
  std::size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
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
  t.unix_seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

// ---------------------------------------------------------------- writing

namespace {

void Put(Writer& w, const std::string& v) { w.String(v); }
void Put(Writer& w, bool v) { w.Bool(v); }
void Put(Writer& w, int32_t v) { w.Int(v); }
void Put(Writer& w, double v) { w.Double(v); }
void Put(Writer& w, const JsonValue& v) { json::Write(w, v); }
void Put(Writer& w, const JsonObject& v) {
  w.BeginObject();
  for (const auto& [key, value] : v) {
    w.Key(key);
    json::Write(w, value);
  }
  w.EndObject();
}

template <class R>
  requires requires(Writer& w, const R& r) { WriteJson(w, r); }
void Put(Writer& w, const R& r) {
  WriteJson(w, r);
}

template <class T>
void Put(Writer& w, const std::optional<T>& v);
template <class T>
void Put(Writer& w, const std::vector<T>& v);
template <class T>
void Put(Writer& w, const std::map<std::string, T>& v);
template <class T>
void Put(Writer& w, const std::map<int32_t, T>& v);

template <class T>
void Put(Writer& w, const std::optional<T>& v) {
  if (v) {
    Put(w, *v);
  } else {
    w.Null();
  }
}

template <class T>
void Put(Writer& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const auto& item : v) Put(w, item);
  w.EndArray();
}

template <class T>
void Put(Writer& w, const std::map<std::string, T>& v) {
  w.BeginObject();
  for (const auto& [key, item] : v) {
    w.Key(key);
    Put(w, item);
  }
  w.EndObject();
}

// Ids are keys in decimal, ordered by their text as every object key is ("10" < "9").
template <class T>
void Put(Writer& w, const std::map<int32_t, T>& v) {
  std::vector<std::pair<std::string, const T*>> items;
  items.reserve(v.size());
  for (const auto& [id, item] : v) items.emplace_back(std::to_string(id), &item);
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  w.BeginObject();
  for (const auto& [key, item] : items) {
    w.Key(key);
    Put(w, *item);
  }
  w.EndObject();
}

template <class T>
void Member(Writer& w, std::string_view key, const T& v) {
  w.Key(key);
  Put(w, v);
}

// Members marked omitted-when-empty.
bool IsEmpty(const std::string& v) { return v.empty(); }
bool IsEmpty(bool v) { return !v; }
bool IsEmpty(int32_t v) { return v == 0; }
template <class T>
bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
template <class T>
bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
template <class K, class T>
bool IsEmpty(const std::map<K, T>& v) { return v.empty(); }

template <class T>
void MemberOmitEmpty(Writer& w, std::string_view key, const T& v) {
  if (!IsEmpty(v)) Member(w, key, v);
}

}  // namespace

void WriteJson(Writer& w, const Timestamp& t) {
  auto text = t.Format();
  if (!text) {
    w.Fail(text.error().message());
    w.Null();
    return;
  }
  w.String(*text);
}

void WriteJson(Writer& w, const Vesk& r) {
  w.BeginObject();
  Member(w, "adapter", r.Adapter);
  Member(w, "address", r.Address);
  Member(w, "group", r.Group);
  w.EndObject();
}

void WriteJson(Writer& w, const Client& r) {
  w.BeginObject();
  MemberOmitEmpty(w, "name", r.Name);
  MemberOmitEmpty(w, "openStateType", r.OpenStateType);
  w.EndObject();
}

void WriteJson(Writer& w, const Service& r) {
  w.BeginObject();
  MemberOmitEmpty(w, "addr", r.Addr);
  MemberOmitEmpty(w, "enabled", r.Enabled);
  Member(w, "intf", r.Interfaces);
  Member(w, "props", r.Props);
  w.EndObject();
}

void WriteJson(Writer& w, const Device& r) {
  w.BeginObject();
  Member(w, "vesk", r.Vesk);
  Member(w, "client", r.Client);
  Member(w, "functionality", r.Functionality);
  Member(w, "services", r.Service);
  Member(w, "id", r.ID);
  Member(w, "lrn", r.Lrn);
  Member(w, "model", r.Model);
  Member(w, "modelAlias", r.ModelAlias);
  Member(w, "param", r.Param);
  Member(w, "problem", r.Problem);
  Member(w, "room", r.Room);
  Member(w, "changes", r.Changes);
  Member(w, "thing", r.ThingID);
  Member(w, "type", r.Type);
  w.EndObject();
}

void WriteJson(Writer& w, const Thing& r) {
  w.BeginObject();
  Member(w, "id", r.ID);
  Member(w, "addr", r.Address);
  Member(w, "name", r.Name);
  MemberOmitEmpty(w, "devices", r.Devices);
  MemberOmitEmpty(w, "props", r.Props);
  Member(w, "room", r.RoomID);
  w.EndObject();
}

void WriteJson(Writer& w, const RoomHeating& r) {
  w.BeginObject();
  Member(w, "desired", r.Desired);
  Member(w, "target", r.Target);
  Member(w, "thermostat", r.Thermostat);
  Member(w, "actuator", r.Actuator);
  Member(w, "power", r.Power);
  w.EndObject();
}

void WriteJson(Writer& w, const RoomParams& r) {
  w.BeginObject();
  Member(w, "heating", r.Heating);
  Member(w, "lighting", r.Lighting);
  Member(w, "security", r.Security);
  Member(w, "sensors", r.Sensors);
  Member(w, "shading", r.Shading);
  Member(w, "triggers", r.Triggers);
  w.EndObject();
}

void WriteJson(Writer& w, const Room& r) {
  w.BeginObject();
  Member(w, "alias", r.Alias);
  Member(w, "id", r.ID);
  Member(w, "param", r.Param);
  Member(w, "client", r.Client);
  Member(w, "type", r.Type);
  Member(w, "area", r.Area);
  Member(w, "outside", r.Outside);
  w.EndObject();
}

void WriteJson(Writer& w, const AreaProps& r) {
  w.BeginObject();
  Member(w, "hNumber", r.HNumber);
  Member(w, "transNr", r.TransNr);
  w.EndObject();
}

void WriteJson(Writer& w, const Area& r) {
  w.BeginObject();
  Member(w, "id", r.ID);
  Member(w, "name", r.Name);
  Member(w, "type", r.Type);
  Member(w, "props", r.Props);
  w.EndObject();
}

void WriteJson(Writer& w, const ShortcutAction& r) {
  w.BeginObject();
  Member(w, "device", r.Device);
  Member(w, "room", r.Room);
  w.EndObject();
}

void WriteJson(Writer& w, const Shortcut& r) {
  w.BeginObject();
  Member(w, "id", r.ID);
  Member(w, "client", r.Client);
  Member(w, "action", r.Action);
  w.EndObject();
}

void WriteJson(Writer& w, const ModeAction& r) {
  w.BeginObject();
  Member(w, "device", r.Device);
  Member(w, "room", r.Room);
  w.EndObject();
}

void WriteJson(Writer& w, const Mode& r) {
  w.BeginObject();
  Member(w, "id", r.Id);
  Member(w, "action", r.Action);
  w.EndObject();
}

void WriteJson(Writer& w, const TimerAction& r) {
  w.BeginObject();
  Member(w, "Type", r.Type);
  Member(w, "Shortcut", r.Shortcut);
  Member(w, "Mode", r.Mode);
  Member(w, "Action", r.Action);
  w.EndObject();
}

void WriteJson(Writer& w, const Timer& r) {
  w.BeginObject();
  Member(w, "Action", r.Action);
  Member(w, "client", r.Client);
  Member(w, "enabled", r.Enabled);
  Member(w, "time", r.Time);
  Member(w, "id", r.ID);
  w.EndObject();
}

void WriteJson(Writer& w, const House& r) {
  w.BeginObject();
  Member(w, "learning", r.Learning);
  Member(w, "mode", r.Mode);
  Member(w, "time", r.Time);
  w.EndObject();
}

void WriteJson(Writer& w, const HubMode& r) {
  w.BeginObject();
  Member(w, "current", r.Current);
  Member(w, "prev", r.Previous);
  w.EndObject();
}

void WriteJson(Writer& w, const Hub& r) {
  w.BeginObject();
  Member(w, "mode", r.Mode);
  w.EndObject();
}

void WriteJson(Writer& w, const TessaroServices& r) {
  w.BeginObject();
  Member(w, "fireAlarm", r.FireAlarm);
  w.EndObject();
}

void WriteJson(Writer& w, const Site& r) {
  w.BeginObject();
  MemberOmitEmpty(w, "id", r.ID);
  MemberOmitEmpty(w, "device", r.Devices);
  MemberOmitEmpty(w, "thing", r.Things);
  MemberOmitEmpty(w, "room", r.Rooms);
  MemberOmitEmpty(w, "house", r.House);
  MemberOmitEmpty(w, "hub", r.Hub);
  MemberOmitEmpty(w, "area", r.Areas);
  MemberOmitEmpty(w, "shortcut", r.Shortcuts);
  Member(w, "service", r.Services);
  MemberOmitEmpty(w, "mode", r.Modes);
  MemberOmitEmpty(w, "timer", r.Timers);
  MemberOmitEmpty(w, "problem", r.Problem);
  w.EndObject();
}

// ---------------------------------------------------------------- reading

namespace {

// Free-form values are held with every number as a float, the form they are written
// back in, whatever number mode the text was parsed with.
void FloatNumbers(JsonValue& v) {
  if (v.is_number()) {
    const json::JsonNumber& n = v.as_number();
    if (n.exact) v = JsonValue(json::JsonNumber{n.value, n.text, false});
  } else if (v.is_array()) {
    for (auto& item : v.as_array()) FloatNumbers(item);
  } else if (v.is_object()) {
    for (auto& [key, item] : v.as_object()) FloatNumbers(item);
  }
}

Status Get(const JsonValue& v, std::string& out) { return json::ReadInto(v, out); }
Status Get(const JsonValue& v, bool& out) { return json::ReadInto(v, out); }
Status Get(const JsonValue& v, int32_t& out) { return json::ReadInto(v, out); }
Status Get(const JsonValue& v, double& out) { return json::ReadInto(v, out); }

Status Get(const JsonValue& v, JsonValue& out) {
  out = v;
  FloatNumbers(out);
  return {};
}

Status Get(const JsonValue& v, JsonObject& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return json::TypeError(v, "object", "");
  out = v.as_object();
  for (auto& [key, item] : out) FloatNumbers(item);
  return {};
}

template <class R>
  requires requires(const JsonValue& v, R& r) { { ReadInto(v, r) } -> std::same_as<Status>; }
Status Get(const JsonValue& v, R& out) {
  return ReadInto(v, out);
}

template <class T>
Status Get(const JsonValue& v, std::optional<T>& out);
template <class T>
Status Get(const JsonValue& v, std::vector<T>& out);
template <class T>
Status Get(const JsonValue& v, std::map<std::string, T>& out);
template <class T>
Status Get(const JsonValue& v, std::map<int32_t, T>& out);

template <class T>
Status Get(const JsonValue& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T item{};
  if (Status st = Get(v, item); !st.ok()) return st;
  out = std::move(item);
  return {};
}

template <class T>
Status Get(const JsonValue& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return json::TypeError(v, "array", "");
  std::vector<T> items;
  items.reserve(v.as_array().size());
  for (const auto& element : v.as_array()) {
    T item{};
    if (Status st = Get(element, item); !st.ok()) return st;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

template <class T>
Status Get(const JsonValue& v, std::map<std::string, T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return json::TypeError(v, "object", "");
  std::map<std::string, T> items;
  for (const auto& [key, element] : v.as_object()) {
    T item{};
    if (Status st = Get(element, item); !st.ok()) return st;
    items.emplace(key, std::move(item));
  }
  out = std::move(items);
  return {};
}

template <class T>
Status Get(const JsonValue& v, std::map<int32_t, T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return json::TypeError(v, "object", "");
  std::map<int32_t, T> items;
  for (const auto& [key, element] : v.as_object()) {
    int32_t id = 0;
    auto r = std::from_chars(key.data(), key.data() + key.size(), id);
    if (r.ec != std::errc() || r.ptr != key.data() + key.size()) {
      return Error("json: cannot read object key \"" + key + "\" as a 32-bit id");
    }
    T item{};
    if (Status st = Get(element, item); !st.ok()) return st;
    items.insert_or_assign(id, std::move(item));
  }
  out = std::move(items);
  return {};
}

// Reads the members of one JSON object into fields, keeping the first error. A null
// value leaves the record as it is.
class Fields {
 public:
  Fields(const JsonValue& v, std::string_view record)
      : object_(v.is_object() ? &v.as_object() : nullptr), record_(record) {
    if (!v.is_object() && !v.is_null()) status_ = json::TypeError(v, "object", record_);
  }

  template <class T>
  Fields& operator()(std::string_view key, T& field) {
    if (!status_.ok() || object_ == nullptr) return *this;
    const JsonValue* member = json::FindMember(*object_, key);
    if (member == nullptr) return *this;
    if (Status st = Get(*member, field); !st.ok()) {
      status_ = Error(StrCat(record_, ".", key, ": ", st.message()));
    }
    return *this;
  }

  Status status() const { return status_; }

 private:
  const JsonObject* object_;
  std::string_view record_;
  Status status_;
};

}  // namespace

Status ReadInto(const JsonValue& v, Timestamp& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return json::TypeError(v, "string", "Time");
  auto t = Timestamp::Parse(v.as_string());
  if (!t) return t.error();
  out = *t;
  return {};
}

Status ReadInto(const JsonValue& v, Vesk& out) {
  return Fields(v, "Vesk")("adapter", out.Adapter)("address", out.Address)("group", out.Group).status();
}

Status ReadInto(const JsonValue& v, Client& out) {
  return Fields(v, "Client")("name", out.Name)("openStateType", out.OpenStateType).status();
}

Status ReadInto(const JsonValue& v, Service& out) {
  return Fields(v, "Service")("addr", out.Addr)("enabled", out.Enabled)("intf", out.Interfaces)(
             "props", out.Props)
      .status();
}

Status ReadInto(const JsonValue& v, Device& out) {
  return Fields(v, "Device")("vesk", out.Vesk)("client", out.Client)("functionality", out.Functionality)(
             "services", out.Service)("id", out.ID)("lrn", out.Lrn)("model", out.Model)(
             "modelAlias", out.ModelAlias)("param", out.Param)("problem", out.Problem)("room", out.Room)(
             "changes", out.Changes)("thing", out.ThingID)("type", out.Type)
      .status();
}

Status ReadInto(const JsonValue& v, Thing& out) {
  return Fields(v, "Thing")("id", out.ID)("addr", out.Address)("name", out.Name)("devices", out.Devices)(
             "props", out.Props)("room", out.RoomID)
      .status();
}

Status ReadInto(const JsonValue& v, RoomHeating& out) {
  return Fields(v, "RoomHeating")("desired", out.Desired)("target", out.Target)("thermostat", out.Thermostat)(
             "actuator", out.Actuator)("power", out.Power)
      .status();
}

Status ReadInto(const JsonValue& v, RoomParams& out) {
  return Fields(v, "RoomParams")("heating", out.Heating)("lighting", out.Lighting)("security", out.Security)(
             "sensors", out.Sensors)("shading", out.Shading)("triggers", out.Triggers)
      .status();
}

Status ReadInto(const JsonValue& v, Room& out) {
  return Fields(v, "Room")("alias", out.Alias)("id", out.ID)("param", out.Param)("client", out.Client)(
             "type", out.Type)("area", out.Area)("outside", out.Outside)
      .status();
}

Status ReadInto(const JsonValue& v, AreaProps& out) {
  return Fields(v, "AreaProps")("hNumber", out.HNumber)("transNr", out.TransNr).status();
}

Status ReadInto(const JsonValue& v, Area& out) {
  return Fields(v, "Area")("id", out.ID)("name", out.Name)("type", out.Type)("props", out.Props).status();
}

Status ReadInto(const JsonValue& v, ShortcutAction& out) {
  return Fields(v, "ShortcutAction")("device", out.Device)("room", out.Room).status();
}

Status ReadInto(const JsonValue& v, Shortcut& out) {
  return Fields(v, "Shortcut")("id", out.ID)("client", out.Client)("action", out.Action).status();
}

Status ReadInto(const JsonValue& v, ModeAction& out) {
  return Fields(v, "ModeAction")("device", out.Device)("room", out.Room).status();
}

Status ReadInto(const JsonValue& v, Mode& out) {
  return Fields(v, "Mode")("id", out.Id)("action", out.Action).status();
}

Status ReadInto(const JsonValue& v, TimerAction& out) {
  return Fields(v, "TimerAction")("Type", out.Type)("Shortcut", out.Shortcut)("Mode", out.Mode)(
             "Action", out.Action)
      .status();
}

Status ReadInto(const JsonValue& v, Timer& out) {
  return Fields(v, "Timer")("Action", out.Action)("client", out.Client)("enabled", out.Enabled)(
             "time", out.Time)("id", out.ID)
      .status();
}

Status ReadInto(const JsonValue& v, House& out) {
  return Fields(v, "House")("learning", out.Learning)("mode", out.Mode)("time", out.Time).status();
}

Status ReadInto(const JsonValue& v, HubMode& out) {
  return Fields(v, "HubMode")("current", out.Current)("prev", out.Previous).status();
}

Status ReadInto(const JsonValue& v, Hub& out) { return Fields(v, "Hub")("mode", out.Mode).status(); }

Status ReadInto(const JsonValue& v, TessaroServices& out) {
  return Fields(v, "TessaroServices")("fireAlarm", out.FireAlarm).status();
}

Status ReadInto(const JsonValue& v, Site& out) {
  return Fields(v, "Site")("id", out.ID)("device", out.Devices)("thing", out.Things)("room", out.Rooms)(
             "house", out.House)("hub", out.Hub)("area", out.Areas)("shortcut", out.Shortcuts)(
             "service", out.Services)("mode", out.Modes)("timer", out.Timers)("problem", out.Problem)
      .status();
}

Result<std::string> EncodeSite(const Site& site) {
  std::string out;
  Writer w(out);
  WriteJson(w, site);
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

template <class T>
int IndexOf(const std::vector<T>& list, int32_t id) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

template <class T>
Status RemoveAt(std::vector<T>& list, int32_t id, std::string_view kind) {
  const int index = IndexOf(list, id);
  if (index < 0) return Error(StrCat("RemoveWithID: ", kind, " ID:", id, " not found"));
  // The last element fills the gap: order is not kept, as the hub core does not keep it.
  if (static_cast<std::size_t>(index) != list.size() - 1) list[index] = std::move(list.back());
  list.pop_back();
  return {};
}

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
  return Error(StrCat("RemoveWithID: ", component, " does not support removal"));
}

void Site::UpdateDevice(const Device& device) { Upsert(Devices, device); }
void Site::UpdateArea(const Area& area) { Upsert(Areas, area); }
void Site::UpdateRoom(const Room& room) { Upsert(Rooms, room); }
void Site::UpdateThing(const Thing& thing) { Upsert(Things, thing); }
void Site::UpdateTimer(const Timer& timer) { Upsert(Timers, timer); }
void Site::UpdateShortcut(const Shortcut& shortcut) { Upsert(Shortcuts, shortcut); }

}  // namespace vesk::primevesk
