#include "vesklib/message.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "vesklib/json/padded_copy.h"
#include "vesklib/log/logger.h"
#include "vesklib/utils/local_time.h"
#include "vesklib/utils/strcat.h"
#include "vesklib/utils/uuid.h"

namespace vesk {

namespace od = simdjson::ondemand;

// ---------------------------------------------------------------------------------
// Encoder
// ---------------------------------------------------------------------------------

namespace {

template <class T>
void WriteScalar(json::Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    w.Int(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.Double(v);
  } else {
    static_assert(std::is_same_v<T, bool>);
    w.Bool(v);
  }
}

struct ValueWriter {
  json::Writer& w;

  void operator()(std::monostate) const { w.Null(); }
  void operator()(const std::string& s) const { w.String(s); }
  void operator()(int64_t v) const { w.Int(v); }
  void operator()(double v) const { w.Double(v); }
  void operator()(bool v) const { w.Bool(v); }

  template <class T>
  void operator()(const std::map<std::string, T>& m) const {
    w.BeginObject();
    for (const auto& [key, item] : m) {
      w.Key(key);
      WriteScalar(w, item);
    }
    w.EndObject();
  }

  template <class T>
  void operator()(const std::vector<T>& list) const {
    // The decoder turns [] into an empty list and peers expect it back as null.
    if (list.empty()) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& item : list) WriteScalar(w, static_cast<T>(item));
    w.EndArray();
  }

  void operator()(const json::JsonValue& v) const { json::Write(w, v); }

  void operator()(const RawJson& raw) const {
    if (!raw.error.empty()) {
      w.Null();
      w.Fail(raw.error);
    } else if (raw.text.empty()) {
      w.Null();
    } else {
      w.Raw(raw.text);
    }
  }
};

// A received "object" value is spliced in byte for byte, so it must be one complete
// JSON value: a "val" that arrived as a JSON string keeps only the characters between
// its quotes, and those would break the envelope (and every batch holding it).
Status CheckSpliceable(std::string_view text) {
  // One parser and one padded copy per thread; a large text gets a copy of its own,
  // which is not kept.
  constexpr std::size_t kKeptCopy = 64 * 1024;
  thread_local simdjson::dom::parser parser;
  thread_local std::string kept;
  std::string large;
  std::string& padded = text.size() <= kKeptCopy ? kept : large;
  json::CopyPadded(padded, text);
  simdjson::dom::element element;
  if (auto err = parser.parse(padded.data(), text.size(), false).get(element)) {
    return Error(StrCat("json: object value is not valid JSON: ", simdjson::error_message(err)));
  }
  return {};
}

// The envelope's members in their wire order; `write_value` writes "val".
template <class WriteValue>
Status AppendEnvelope(std::string& out, const VeskMessage& m, std::string_view topic, const WriteValue& write_value) {
  const std::size_t start = out.size();
  out.reserve(start + 224 + m.Type.size() + m.Service.size() + m.ResponseToTopic.size() + m.Source.size() +
              topic.size() + m.ValueObj.size());
  json::Writer w(out);
  w.BeginObject();
  w.Member("type", m.Type);
  w.Member("serv", m.Service);
  w.Member("val_t", m.ValueType);
  w.Key("val");
  write_value(w);
  w.Key("tags");
  if (m.Tags) {
    w.BeginArray();
    for (const auto& tag : *m.Tags) w.String(tag);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("props");
  if (m.Properties) {
    ValueWriter{w}(*m.Properties);
  } else {
    w.Null();
  }
  w.Member("ver", m.Version);
  w.Member("corid", m.CorrelationID);
  if (!m.ResponseToTopic.empty()) w.Member("resp_to", m.ResponseToTopic);
  if (!m.Source.empty()) w.Member("src", m.Source);
  w.Member("ctime", m.CreationTime);
  w.Member("uid", m.UID);
  if (!topic.empty()) w.Member("topic", topic);
  w.EndObject();
  if (!w.ok()) {
    out.resize(start);
    return Error(w.error());
  }
  return {};
}

}  // namespace

Status VeskMessage::AppendJson(std::string& out) const {
  const bool splice = ValueType == "object" && std::holds_alternative<std::monostate>(Value) && !ValueObj.empty();
  if (splice) {
    if (Status st = CheckSpliceable(ValueObj); !st.ok()) return st;
    return AppendEnvelope(out, *this, Topic, [&](json::Writer& w) { w.Raw(ValueObj); });
  }
  return AppendEnvelope(out, *this, Topic, [&](json::Writer& w) { std::visit(ValueWriter{w}, Value); });
}

Status VeskMessage::AppendJson(std::string& out, std::string_view topic, const MsgValue& value) const {
  return AppendEnvelope(out, *this, topic, [&](json::Writer& w) { std::visit(ValueWriter{w}, value); });
}

Result<std::string> VeskMessage::SerializeToJson() const {
  std::string out;
  if (Status st = AppendJson(out); !st.ok()) return std::unexpected(st.error());
  return out;
}

// ---------------------------------------------------------------------------------
// Printed form of a held value, for the accessors' errors
// ---------------------------------------------------------------------------------

namespace {

// A float the way the hub's own tools print one: shortest digits, exponent form below
// 1e-4 and from 1e6 ("1e+06", "1.5e-05").
void AppendPrintedFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    out.append(sci.substr(0, e));
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int mag = exp < 0 ? -exp : exp;
    if (mag < 10) out.push_back('0');
    out.append(std::to_string(mag));
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void AppendPrinted(std::string& out, const std::string& s) { out.append(s); }
void AppendPrinted(std::string& out, int64_t v) { out.append(std::to_string(v)); }
void AppendPrinted(std::string& out, double v) { AppendPrintedFloat(out, v); }
void AppendPrinted(std::string& out, bool v) { out.append(v ? "true" : "false"); }

void AppendPrintedJson(std::string& out, const json::JsonValue& v) {
  if (v.is_null()) {
    out.append("<nil>");
  } else if (v.is_bool()) {
    AppendPrinted(out, v.as_bool());
  } else if (v.is_number()) {
    const auto& n = v.as_number();
    if (n.exact && !n.text.empty()) {
      out.append(n.text);
    } else {
      AppendPrintedFloat(out, n.value);
    }
  } else if (v.is_string()) {
    out.append(v.as_string());
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v.as_array()) {
      if (!first) out.push_back(' ');
      first = false;
      AppendPrintedJson(out, item);
    }
    out.push_back(']');
  } else {
    out.append("map[");
    bool first = true;
    for (const auto& [key, item] : v.as_object()) {
      if (!first) out.push_back(' ');
      first = false;
      out.append(key).push_back(':');
      AppendPrintedJson(out, item);
    }
    out.push_back(']');
  }
}

struct ValuePrinter {
  std::string& out;

  void operator()(std::monostate) const { out.append("<nil>"); }
  void operator()(const std::string& s) const { AppendPrinted(out, s); }
  void operator()(int64_t v) const { AppendPrinted(out, v); }
  void operator()(double v) const { AppendPrinted(out, v); }
  void operator()(bool v) const { AppendPrinted(out, v); }

  template <class T>
  void operator()(const std::map<std::string, T>& m) const {
    out.append("map[");
    bool first = true;
    for (const auto& [key, item] : m) {
      if (!first) out.push_back(' ');
      first = false;
      out.append(key).push_back(':');
      AppendPrinted(out, item);
    }
    out.push_back(']');
  }

  template <class T>
  void operator()(const std::vector<T>& list) const {
    out.push_back('[');
    bool first = true;
    for (const auto& item : list) {
      if (!first) out.push_back(' ');
      first = false;
      AppendPrinted(out, static_cast<T>(item));
    }
    out.push_back(']');
  }

  void operator()(const json::JsonValue& v) const { AppendPrintedJson(out, v); }
  void operator()(const RawJson& raw) const { out.append(raw.text); }
};

}  // namespace

Result<std::string> VeskMessage::GetStringValue() const {
  if (const auto* s = std::get_if<std::string>(&Value)) return *s;
  std::string text = "wrong value type. expected string, got ";
  std::visit(ValuePrinter{text}, Value);
  return Fail(std::move(text));
}

// ---------------------------------------------------------------------------------
// Constructors, creation time and ids
// ---------------------------------------------------------------------------------

std::string FormatCreationTime(int64_t unix_micros) { return LocalTimeText(unix_micros, kLocalTimeToMilli); }

VeskMessage NewMessage(std::string type, std::string service, std::string value_type, MsgValue value,
                       std::optional<Props> props, std::optional<vesk::Tags> tags, const VeskMessage* request) {
  VeskMessage msg;
  msg.Type = std::move(type);
  msg.Service = std::move(service);
  msg.ValueType = std::move(value_type);
  msg.Value = std::move(value);
  msg.Tags = std::move(tags);
  msg.Properties = std::move(props);
  msg.Version = "1";
  if (request != nullptr) msg.CorrelationID = request->UID;
  msg.CreationTime = FormatCreationTime(NowUnixMicros());
  msg.UID = NewUUID();
  if (TakeClockFallbackNotice()) log::Warn("no random source available; message ids are made from the clock");
  return msg;
}

VeskMessage NewStringMessage(std::string type, std::string service, std::string value, std::optional<Props> props,
                             std::optional<vesk::Tags> tags, const VeskMessage* request) {
  return NewMessage(std::move(type), std::move(service), "string", MsgValue(std::move(value)), std::move(props),
                    std::move(tags), request);
}

// ---------------------------------------------------------------------------------
// Decoder
// ---------------------------------------------------------------------------------

namespace {

std::string_view TrimJsonSpace(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

Error MemberError(std::string_view key, std::string_view what) {
  return Error(StrCat("json: member \"", key, "\" ", what));
}

Error MemberError(std::string_view key, simdjson::error_code code) {
  if (code == simdjson::NO_SUCH_FIELD) return MemberError(key, "not found");
  return MemberError(key, StrCat("is malformed: ", simdjson::error_message(code)));
}

// Text of an element for the conversions: the characters between the quotes of a
// string (escapes kept), else the element's own JSON text.
simdjson::error_code ElementText(od::value& v, od::json_type type, std::string_view& text) {
  switch (type) {
    case od::json_type::object: {
      od::object o;
      if (auto err = v.get_object().get(o)) return err;
      if (auto err = o.raw_json().get(text)) return err;
      text = TrimJsonSpace(text);
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      od::array a;
      if (auto err = v.get_array().get(a)) return err;
      if (auto err = a.raw_json().get(text)) return err;
      text = TrimJsonSpace(text);
      return simdjson::SUCCESS;
    }
    case od::json_type::string:
      text = TrimJsonSpace(v.raw_json_token());
      if (text.size() < 2) return simdjson::STRING_ERROR;
      text = text.substr(1, text.size() - 2);
      return simdjson::SUCCESS;
    default:
      text = TrimJsonSpace(v.raw_json_token());
      return simdjson::SUCCESS;
  }
}

bool ParseInt(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool ParseFloat(std::string_view text, double& out) {
  if (text.empty()) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), out, std::chars_format::general);
  // Only decimal numbers: "inf" and "nan" have no JSON form and could not travel on.
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && std::isfinite(out);
}

// Outcome of converting one map member or list element: the conversion's error, and
// `structural` when the JSON itself is broken there (the caller stops).
struct Converted {
  Status status;
  simdjson::error_code structural = simdjson::SUCCESS;
};

bool ParseBool(std::string_view text, bool& out) {
  if (text != "true" && text != "false") return false;
  out = text == "true";
  return true;
}

// Integer, float and boolean elements are read from their text, so a JSON string
// holding "5" converts like the number 5 does.
template <class T>
Converted ConvertFromText(od::value& v, T& out, bool (*parse)(std::string_view, T&), std::string_view what) {
  out = T{};
  od::json_type type;
  if (auto err = v.type().get(type)) return {{}, err};
  std::string_view text;
  if (auto err = ElementText(v, type, text)) return {{}, err};
  if (!parse(text, out)) {
    out = T{};
    return {Error(StrCat("json: cannot convert \"", text, "\" to ", what)), simdjson::SUCCESS};
  }
  return {};
}

Converted ConvertText(od::value& v, std::string& out) {
  out.clear();
  od::json_type type;
  if (auto err = v.type().get(type)) return {{}, err};
  if (type == od::json_type::string) {
    std::string_view s;
    if (auto err = v.get_string().get(s)) {
      return {Error(StrCat("json: cannot decode string: ", simdjson::error_message(err))), simdjson::SUCCESS};
    }
    out.assign(s);
    return {};
  }
  std::string_view text;
  if (auto err = ElementText(v, type, text)) return {{}, err};
  out.assign(text);
  return {};
}

Converted Convert(od::value& v, int64_t& out) { return ConvertFromText(v, out, ParseInt, "a 64-bit integer"); }
Converted Convert(od::value& v, double& out) { return ConvertFromText(v, out, ParseFloat, "a floating-point number"); }
Converted Convert(od::value& v, bool& out) { return ConvertFromText(v, out, ParseBool, "a boolean"); }
Converted Convert(od::value& v, std::string& out) { return ConvertText(v, out); }

// A map value: every member converted in document order; each conversion's outcome
// replaces the pending error, so the last member decides it.
template <class T>
Status DecodeMap(od::object& obj, std::map<std::string, T>& out, Status& pending) {
  for (auto field : obj) {
    std::string_view key;
    if (auto err = field.unescaped_key().get(key)) return MemberError("val", err);
    std::string name(key);
    od::value element;
    if (auto err = field.value().get(element)) return MemberError("val", err);
    T item{};
    Converted c = Convert(element, item);
    if (c.structural != simdjson::SUCCESS) return MemberError("val", c.structural);
    pending = std::move(c.status);
    out.insert_or_assign(std::move(name), std::move(item));
  }
  return {};
}

// A list value: every element converted and appended; conversion failures count for
// nothing but the element's zero value.
template <class T>
Status DecodeList(od::array& arr, std::vector<T>& out) {
  for (auto entry : arr) {
    od::value element;
    if (auto err = entry.get(element)) return MemberError("val", err);
    T item{};
    Converted c = Convert(element, item);
    if (c.structural != simdjson::SUCCESS) return MemberError("val", c.structural);
    out.push_back(std::move(item));
  }
  return {};
}

enum class Kind { kNone, kString, kInt, kFloat, kBool, kObject, kIntMap, kStrMap, kBoolMap, kFloatMap,
                  kIntList, kStrList, kBoolList, kFloatList };

Kind KindOf(std::string_view code) {
  static const std::pair<std::string_view, Kind> kKinds[] = {
      {"string", Kind::kString},       {"bin", Kind::kString},          {"int", Kind::kInt},
      {"float", Kind::kFloat},         {"bool", Kind::kBool},           {"object", Kind::kObject},
      {"int_map", Kind::kIntMap},      {"str_map", Kind::kStrMap},      {"bool_map", Kind::kBoolMap},
      {"float_map", Kind::kFloatMap},  {"int_array", Kind::kIntList},   {"str_array", Kind::kStrList},
      {"bool_array", Kind::kBoolList}, {"float_array", Kind::kFloatList},
  };
  for (const auto& [name, kind] : kKinds) {
    if (name == code) return kind;
  }
  return Kind::kNone;
}

// Errors that concern one value only; the walk over the payload can go on after them.
bool IsValueError(simdjson::error_code err) {
  switch (err) {
    case simdjson::INCORRECT_TYPE:
    case simdjson::NUMBER_ERROR:
    case simdjson::NUMBER_OUT_OF_RANGE:
    case simdjson::STRING_ERROR:
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
      return true;
    default:
      return false;
  }
}

bool IsMapKind(Kind k) { return k == Kind::kIntMap || k == Kind::kStrMap || k == Kind::kBoolMap || k == Kind::kFloatMap; }
bool IsListKind(Kind k) {
  return k == Kind::kIntList || k == Kind::kStrList || k == Kind::kBoolList || k == Kind::kFloatList;
}

// A map or list "val"; any failure leaves no record.
Status DecodeContainer(od::value& val, Kind kind, VeskMessage& msg, Status& pending) {
  if (IsMapKind(kind)) {
    od::object obj;
    if (auto err = val.get_object().get(obj)) {
      return err == simdjson::INCORRECT_TYPE ? MemberError("val", "is not an object") : MemberError("val", err);
    }
    switch (kind) {
      case Kind::kIntMap: return DecodeMap(obj, msg.Value.emplace<std::map<std::string, int64_t>>(), pending);
      case Kind::kStrMap: return DecodeMap(obj, msg.Value.emplace<std::map<std::string, std::string>>(), pending);
      case Kind::kBoolMap: return DecodeMap(obj, msg.Value.emplace<std::map<std::string, bool>>(), pending);
      default: return DecodeMap(obj, msg.Value.emplace<std::map<std::string, double>>(), pending);
    }
  }
  od::array arr;
  if (auto err = val.get_array().get(arr)) {
    return err == simdjson::INCORRECT_TYPE ? MemberError("val", "is not an array") : MemberError("val", err);
  }
  switch (kind) {
    case Kind::kIntList: return DecodeList(arr, msg.Value.emplace<std::vector<int64_t>>());
    case Kind::kStrList: return DecodeList(arr, msg.Value.emplace<std::vector<std::string>>());
    case Kind::kBoolList: return DecodeList(arr, msg.Value.emplace<std::vector<bool>>());
    default: return DecodeList(arr, msg.Value.emplace<std::vector<double>>());
  }
}

// What the walk saw of a scalar or raw "val" before its value type was known (or for
// a scalar type): enough to decode it afterwards without going back to the parser.
struct SeenValue {
  bool present = false;
  od::json_type type = od::json_type::null;
  std::string_view raw;  // the token, or the whole text of an object or array
  std::string text;      // a string's characters, escapes decoded
  simdjson::error_code error = simdjson::SUCCESS;  // reading the string, number or literal
  double number = 0;
  bool boolean = false;
};

// Records one value. Objects and arrays are taken as raw text (and skipped); a broken
// one ends the walk, which the returned error says.
simdjson::error_code See(od::value& v, SeenValue& seen) {
  seen.present = true;
  if (auto err = v.type().get(seen.type)) return err;
  switch (seen.type) {
    case od::json_type::object:
    case od::json_type::array:
      return ElementText(v, seen.type, seen.raw);
    case od::json_type::string: {
      seen.raw = TrimJsonSpace(v.raw_json_token());
      std::string_view s;
      seen.error = v.get_string().get(s);
      if (!seen.error) seen.text.assign(s);
      return simdjson::SUCCESS;
    }
    case od::json_type::number:
      seen.raw = TrimJsonSpace(v.raw_json_token());
      seen.error = v.get_double().get(seen.number);
      return simdjson::SUCCESS;
    case od::json_type::boolean:
      seen.raw = TrimJsonSpace(v.raw_json_token());
      seen.error = v.get_bool().get(seen.boolean);
      return simdjson::SUCCESS;
    case od::json_type::null:
      seen.raw = TrimJsonSpace(v.raw_json_token());
      return simdjson::SUCCESS;
  }
  return simdjson::SUCCESS;
}

// "val" of the scalar types and of "object", from what the walk saw. `missing` makes
// the lookup error when "val" was not there.
template <class MissingError>
void DecodeScalar(SeenValue& val, Kind kind, const MissingError& missing, VeskMessage& msg, Status& pending) {
  switch (kind) {
    case Kind::kString:
      msg.Value = std::string();
      if (!val.present) {
        pending = missing("val");
      } else if (val.type != od::json_type::string) {
        pending = MemberError("val", "is not a string");
      } else if (val.error) {
        pending = MemberError("val", val.error);
      } else {
        msg.Value = std::move(val.text);
      }
      return;
    case Kind::kInt: {
      msg.Value = int64_t{0};
      int64_t n = 0;
      // Only a plain integer literal: 5.0 and 1e3 are not integers on the wire.
      if (!val.present) {
        pending = missing("val");
      } else if (val.type != od::json_type::number || !ParseInt(val.raw, n)) {
        pending = MemberError("val", StrCat("is not a 64-bit integer: ", val.raw));
      } else {
        msg.Value = n;
      }
      return;
    }
    case Kind::kFloat:
      msg.Value = 0.0;
      if (!val.present) {
        pending = missing("val");
      } else if (val.type != od::json_type::number) {
        pending = MemberError("val", "is not a number");
      } else if (val.error) {
        pending = MemberError("val", StrCat("is not a 64-bit number: ", val.raw));
      } else {
        msg.Value = val.number;
      }
      return;
    case Kind::kBool:
      msg.Value = false;
      if (!val.present) {
        pending = missing("val");
      } else if (val.type != od::json_type::boolean || val.error) {
        pending = MemberError("val", "is not a boolean");
      } else {
        msg.Value = val.boolean;
      }
      return;
    case Kind::kObject:
      if (!val.present) {
        pending = missing("val");
      } else if (val.type == od::json_type::string) {
        // The characters between the quotes, escapes as received.
        if (val.raw.size() >= 2) msg.ValueObj.assign(val.raw.substr(1, val.raw.size() - 2));
      } else {
        msg.ValueObj.assign(val.raw);
      }
      return;
    default:
      return;
  }
}

// Where a payload holds bytes that are not UTF-8. The decoder parses a copy in which each
// such byte is replaced by a placeholder, so damage in members it does not read cannot
// stop it; the offsets say which members it read carry damage, and the original bytes
// let "props" keep its texts as received (the writer shows them as U+FFFD).
struct Damage {
  std::string_view original;           // the payload as received
  const char* copy = nullptr;          // start of the patched copy; offsets are the same
  std::vector<std::size_t> offsets;    // ascending
  // Top-level members in walk order: offset of the key's quote, and the member it fills
  // (kMemberCount for one that is not read).
  std::vector<std::pair<std::size_t, unsigned>> fields;

  bool Within(const char* begin, std::size_t size) const {
    const std::size_t from = static_cast<std::size_t>(begin - copy);
    auto it = std::lower_bound(offsets.begin(), offsets.end(), from);
    return it != offsets.end() && *it < from + size;
  }
  std::string_view Original(const char* begin, std::size_t size) const {
    return original.substr(static_cast<std::size_t>(begin - copy), size);
  }
};

constexpr char kPlaceholder = '?';

// Offsets of the bytes that are not part of a valid UTF-8 sequence (overlong forms,
// surrogates and code points above U+10FFFF included).
void FindInvalidUtf8(std::string_view s, std::vector<std::size_t>& out) {
  const auto cont = [&](std::size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = cont(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      const unsigned char c1 = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
      const bool ok1 = c == 0xE0 ? (c1 >= 0xA0 && c1 <= 0xBF) : c == 0xED ? (c1 >= 0x80 && c1 <= 0x9F) : cont(i + 1);
      len = ok1 && cont(i + 2) ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      const unsigned char c1 = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
      const bool ok1 = c == 0xF0 ? (c1 >= 0x90 && c1 <= 0xBF) : c == 0xF4 ? (c1 >= 0x80 && c1 <= 0x8F) : cont(i + 1);
      len = ok1 && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    if (len == 0) {
      out.push_back(i);
      ++i;
    } else {
      i += len;
    }
  }
}

void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

bool ReadHex4(std::string_view s, std::size_t i, uint32_t& out) {
  if (i + 4 > s.size()) return false;
  out = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    out = out * 16 + static_cast<uint32_t>(d);
  }
  return true;
}

// The characters of a JSON string (`raw` is what stands between the quotes) with its
// escapes decoded and every other byte kept as it is, invalid UTF-8 included; false for
// a broken escape.
bool UnescapeKeepingBytes(std::string_view raw, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out.push_back(raw[i]);
      continue;
    }
    if (++i == raw.size()) return false;
    switch (raw[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t code = 0;
        if (!ReadHex4(raw, i + 1, code)) return false;
        i += 4;
        if (code >= 0xD800 && code <= 0xDBFF) {
          uint32_t low = 0;
          if (i + 2 >= raw.size() || raw[i + 1] != '\\' || raw[i + 2] != 'u' || !ReadHex4(raw, i + 3, low) ||
              low < 0xDC00 || low > 0xDFFF) {
            return false;
          }
          i += 6;
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
          return false;
        }
        AppendUtf8(out, code);
        break;
      }
      default: return false;
    }
  }
  return true;
}

// The text of a "props" key or value that holds damage, from the received bytes: a
// string's characters with escapes decoded, or any other value's JSON text.
void DamagedText(const Damage& damage, std::string_view token, std::string& out) {
  const std::string_view raw = damage.Original(token.data(), token.size());
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    if (!UnescapeKeepingBytes(raw.substr(1, raw.size() - 2), out)) out.clear();  // a failed conversion
  } else {
    out.assign(raw);
  }
}

// The quoted key at `key` (its first character after the opening quote), quotes included.
std::string_view QuotedKey(od::raw_json_string key) {
  const char* p = key.raw();
  std::size_t n = 0;
  while (p[n] != '"') n += p[n] == '\\' ? 2 : 1;  // the string is closed, so this stays inside
  return std::string_view(p - 1, n + 2);
}

// A "props" value's text when the payload holds damage somewhere: as ConvertText makes
// it, except that a value holding damage is taken from the received bytes.
Status DamagedPropText(od::value& element, const Damage& damage, std::string& text) {
  od::json_type type;
  if (auto err = element.type().get(type)) return MemberError("props", err);
  std::string_view token;
  if (type == od::json_type::object || type == od::json_type::array) {
    if (auto err = ElementText(element, type, token)) return MemberError("props", err);
  } else {
    token = TrimJsonSpace(element.raw_json_token());
  }
  if (damage.Within(token.data(), token.size())) {
    DamagedText(damage, token, text);
    return {};
  }
  if (type == od::json_type::object || type == od::json_type::array) {
    text.assign(token);
    return {};
  }
  Converted c = ConvertText(element, text);
  if (c.structural != simdjson::SUCCESS) return MemberError("props", c.structural);
  return {};
}

// "props": each member's text; a present value that is not an object (or is
// broken) leaves no record. Null leaves Properties absent. With `damage`, a key or a
// value holding bytes that are not UTF-8 is taken from the received bytes as they are.
Status DecodeProps(od::value& props, VeskMessage& msg, const Damage* damage) {
  od::json_type type;
  if (auto err = props.type().get(type)) return MemberError("props", err);
  if (type == od::json_type::null) {
    bool is_null = false;
    if (auto err = props.is_null().get(is_null); err || !is_null) return MemberError("props", "is malformed");
    return {};
  }
  od::object obj;
  if (auto err = props.get_object().get(obj)) {
    return err == simdjson::INCORRECT_TYPE ? MemberError("props", "is not an object") : MemberError("props", err);
  }
  auto& out = msg.Properties.emplace();
  for (auto field : obj) {
    std::string name;
    bool named = false;
    if (damage != nullptr) {
      od::raw_json_string raw_key;
      if (auto err = field.key().get(raw_key)) return MemberError("props", err);
      const std::string_view quoted = QuotedKey(raw_key);
      if (damage->Within(quoted.data(), quoted.size())) {
        DamagedText(*damage, quoted, name);
        named = true;
      }
    }
    if (!named) {
      std::string_view key;
      if (auto err = field.unescaped_key().get(key)) return MemberError("props", err);
      name.assign(key);
    }
    od::value element;
    if (auto err = field.value().get(element)) return MemberError("props", err);
    std::string text;
    if (damage == nullptr) {
      Converted c = ConvertText(element, text);
      if (c.structural != simdjson::SUCCESS) return MemberError("props", c.structural);
    } else if (Status st = DamagedPropText(element, *damage, text); !st.ok()) {
      return st;
    }
    out.insert_or_assign(std::move(name), std::move(text));
  }
  return {};
}

// The top-level members the decoder reads; each is taken from its first occurrence.
enum Member : unsigned {
  kType, kServ, kValT, kVal, kProps, kCorid, kRespTo, kSrc, kCtime, kUid, kMemberCount
};

constexpr std::string_view kMemberNames[kMemberCount] = {"type",  "serv",    "val_t", "val",   "props",
                                                         "corid", "resp_to", "src",   "ctime", "uid"};

// Which member a raw key names; keys with escapes never match (the names hold none).
// Called for every top-level key, so it looks at the length first.
Member MemberOf(od::raw_json_string key) {
  const char* p = key.raw();
  std::size_t n = 0;
  while (n < 8 && p[n] != '"' && p[n] != '\\') ++n;  // the string is closed, so this stays inside
  if (p[n] != '"') return kMemberCount;
  const std::string_view name(p, n);
  for (unsigned m = 0; m < kMemberCount; ++m) {
    if (kMemberNames[m].size() == n && kMemberNames[m] == name) return static_cast<Member>(m);
  }
  return kMemberCount;
}

std::string* TextField(VeskMessage& msg, Member m) {
  switch (m) {
    case kType: return &msg.Type;
    case kServ: return &msg.Service;
    case kValT: return &msg.ValueType;
    case kCorid: return &msg.CorrelationID;
    case kRespTo: return &msg.ResponseToTopic;
    case kSrc: return &msg.Source;
    case kCtime: return &msg.CreationTime;
    case kUid: return &msg.UID;
    default: return nullptr;
  }
}

}  // namespace

namespace {

// The forward walk over the top-level members of the payload held in `buf` (padded),
// and the decoding of "val" once its type is known. With `damage`, it also notes which
// member each top-level key starts, for the check of damaged members afterwards.
template <bool kDamaged>
DecodedMessage Walk(od::parser& parser, od::object& top, const char* buf, std::size_t capacity, Damage* damage) {
  auto msg = std::make_shared<VeskMessage>();
  Status pending;

  // One forward walk over the top-level members. The members are read as they come,
  // so no member costs a scan of its own; damage in the payload ends the walk, and
  // what came before it stands. (Searching back and forth for each member is not an
  // option: the parser's search does not survive a broken payload.)
  bool seen[kMemberCount] = {};
  bool val_t_is_string = false;
  Kind kind = Kind::kNone;
  bool val_done = false;  // "val" already decoded during the walk
  SeenValue val;
  simdjson::error_code walk_error = simdjson::SUCCESS;
  for (auto field : top) {
    od::raw_json_string key;
    if ((walk_error = field.key().get(key))) break;
    const Member m = MemberOf(key);
    const bool read = m != kMemberCount && !seen[m];
    if constexpr (kDamaged) damage->fields.emplace_back(static_cast<std::size_t>(key.raw() - 1 - buf), read ? m : kMemberCount);
    if (!read) continue;  // the rest is skipped by the walk
    seen[m] = true;
    od::value v;
    if ((walk_error = field.value().get(v))) break;

    if (std::string* text = TextField(*msg, m)) {
      std::string_view s;
      // A member that is not a string leaves its field empty.
      const simdjson::error_code string_error = v.get_string().get(s);
      if (!string_error) {
        text->assign(s);
        if (m == kValT) {
          val_t_is_string = true;
          kind = KindOf(s);
        }
      } else if (!IsValueError(string_error)) {
        walk_error = string_error;
        break;
      }
      continue;
    }
    if (m == kVal) {
      if (IsMapKind(kind) || IsListKind(kind)) {
        if (Status st = DecodeContainer(v, kind, *msg, pending); !st.ok()) return {nullptr, st.error()};
        val_done = true;
      } else if ((walk_error = See(v, val))) {
        break;
      }
      continue;
    }
    if (Status st = DecodeProps(v, *msg, kDamaged ? damage : nullptr); !st.ok()) return {nullptr, st.error()};
  }

  const auto missing = [&](std::string_view key) {
    if (walk_error) return MemberError(key, StrCat("not found: ", simdjson::error_message(walk_error)));
    return MemberError(key, "not found");
  };
  if (!val_t_is_string) {
    // The lookup error of "val_t" is the pending one; "val" is not read.
    return {std::move(msg), seen[kValT] ? MemberError("val_t", "is not a string") : missing("val_t")};
  }
  if (val_done || kind == Kind::kNone) return {std::move(msg), std::move(pending)};

  if (IsMapKind(kind) || IsListKind(kind)) {
    // "val" came before "val_t": read its text again, now that its type is known.
    if (!val.present) return {nullptr, missing("val")};
    if (val.type != od::json_type::object && val.type != od::json_type::array) {
      return {nullptr, MemberError("val", IsMapKind(kind) ? "is not an object" : "is not an array")};
    }
    const std::size_t room = static_cast<std::size_t>(buf + capacity - val.raw.data());
    od::document inner;
    od::value inner_val;
    simdjson::error_code err = parser.iterate(val.raw.data(), val.raw.size(), room).get(inner);
    if (err) return {nullptr, MemberError("val", err)};
    if ((err = inner.get_value().get(inner_val))) return {nullptr, MemberError("val", err)};
    if (Status st = DecodeContainer(inner_val, kind, *msg, pending); !st.ok()) return {nullptr, st.error()};
    return {std::move(msg), std::move(pending)};
  }

  DecodeScalar(val, kind, missing, *msg, pending);
  return {std::move(msg), std::move(pending)};
}

// The member read by the walk that holds damage, or kMemberCount. "props" keeps its
// damaged texts, and "val" counts only when its type was one the decoder reads.
Member DamagedMember(const Damage& damage, const VeskMessage* msg) {
  for (const std::size_t offset : damage.offsets) {
    // The member a byte belongs to is the last one whose key starts before it.
    auto after = std::upper_bound(damage.fields.begin(), damage.fields.end(), offset,
                                  [](std::size_t off, const auto& field) { return off < field.first; });
    if (after == damage.fields.begin()) continue;  // in front of the first key: the walk saw it as broken JSON
    const auto m = static_cast<Member>(std::prev(after)->second);
    if (m == kMemberCount || m == kProps) continue;
    if (m == kVal && msg != nullptr && KindOf(msg->ValueType) == Kind::kNone) continue;
    return m;
  }
  return kMemberCount;
}

// The decoder for a payload that holds bytes that are not UTF-8: it walks a copy where
// each of them is a placeholder, so only the members it reads decide. Damage in one of
// those (other than "props") makes the record the one of a payload that is not JSON at
// all, with an error naming the member, since none of its texts can be trusted.
DecodedMessage DecodeDamaged(od::parser& parser, std::string& padded, std::string_view payload) {
  Damage damage;
  damage.original = payload;
  damage.copy = padded.data();
  FindInvalidUtf8(payload, damage.offsets);
  for (const std::size_t offset : damage.offsets) padded[offset] = kPlaceholder;

  od::document doc;
  od::object top;
  simdjson::error_code err = parser.iterate(padded.data(), payload.size(), padded.size()).get(doc);
  if (!err) err = doc.get_object().get(top);
  if (err) {
    const char* why = err == simdjson::INCORRECT_TYPE ? "payload is not a JSON object" : simdjson::error_message(err);
    return {std::make_shared<VeskMessage>(), MemberError("val_t", StrCat("not found: ", why))};
  }
  DecodedMessage decoded = Walk<true>(parser, top, padded.data(), padded.size(), &damage);
  if (const Member m = DamagedMember(damage, decoded.message.get()); m != kMemberCount) {
    return {std::make_shared<VeskMessage>(), MemberError(kMemberNames[m], simdjson::UTF8_ERROR)};
  }
  return decoded;
}

}  // namespace

DecodedMessage NewMessageFromBytes(std::string_view payload) {
  // One parser and one padded copy per thread: decoding allocates nothing but the
  // record itself once the buffers have grown to the usual payload size.
  thread_local od::parser parser;
  thread_local std::string padded;
  json::CopyPadded(padded, payload);

  od::document doc;
  od::object top;
  simdjson::error_code err = parser.iterate(padded.data(), payload.size(), padded.size()).get(doc);
  // The parser checks the encoding of the whole payload first; bytes that are not
  // UTF-8 take the slower road that looks at the members it reads only.
  if (err == simdjson::UTF8_ERROR) return DecodeDamaged(parser, padded, payload);
  if (!err) err = doc.get_object().get(top);
  if (err) {
    // Not a JSON object at all: every lookup fails, "val_t"'s failure is the one kept.
    const char* why = err == simdjson::INCORRECT_TYPE ? "payload is not a JSON object" : simdjson::error_message(err);
    return {std::make_shared<VeskMessage>(), MemberError("val_t", StrCat("not found: ", why))};
  }
  return Walk<false>(parser, top, padded.data(), padded.size(), nullptr);
}

}  // namespace vesk
