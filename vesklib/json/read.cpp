/*
 * Converts parsed JSON values into C++ scalars and supplies the member lookup, id-key parsing and
 * error text that the templates in read.h build on. Each scalar reader returns success on null
 * with its target untouched, then checks the type, and assigns only once the value is accepted.
 * The JsonValue overload instead copies whatever it gets, null included.
 */
#include "vesklib/json/read.h"

#include <charconv>
#include <climits>

namespace vesk::json {

namespace {

// Folds only A to Z, so the bytes of non-ASCII letters must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const JsonValue* FindMember(const JsonObject& object, std::string_view key) {
  if (auto it = object.find(key); it != object.end()) return &it->second;
  // The scan runs in the map's key order: with "ID" and "Id" present, looking up "id" gives "ID".
  for (const auto& [name, value] : object) {
    if (EqualFoldAscii(name, key)) return &value;
  }
  return nullptr;
}

Error TypeError(const JsonValue& got, std::string_view want, std::string_view where) {
  std::string text = "json: cannot read ";
  text += got.type_name();
  text += " as ";
  text += want;
  if (!where.empty()) {
    text += " (";
    text += where;
    text += ")";
  }
  return Error(std::move(text));
}

Status ReadInto(const JsonValue& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, "string", "");
  out = v.as_string();
  return {};
}

Status ReadInto(const JsonValue& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return TypeError(v, "bool", "");
  out = v.as_bool();
  return {};
}

Status ReadInto(const JsonValue& v, int64_t& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return TypeError(v, "integer", "");
  int64_t n = 0;
  if (!v.as_number().ToInt64(n)) {
    return Error("json: cannot read number " + v.as_number().text + " as a 64-bit integer");
  }
  out = n;
  return {};
}

Status ReadInto(const JsonValue& v, int32_t& out) {
  // Without this check the 64-bit reader would accept null, leave wide at 0, and out would be
  // overwritten with 0.
  if (v.is_null()) return {};
  int64_t wide = 0;
  if (Status st = ReadInto(v, wide); !st.ok()) return st;
  if (wide < INT32_MIN || wide > INT32_MAX) {
    return Error("json: cannot read number " + v.as_number().text + " as a 32-bit integer");
  }
  out = static_cast<int32_t>(wide);
  return {};
}

Status ReadInto(const JsonValue& v, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return TypeError(v, "number", "");
  out = v.as_double();
  return {};
}

void HoldNumbersAsFloats(JsonValue& v) {
  if (v.is_number()) {
    const JsonNumber& n = v.as_number();
    // The temporary copies value and text before v, which n refers into, is overwritten.
    if (n.exact) v = JsonValue(JsonNumber{n.value, n.text, false});
  } else if (v.is_array()) {
    for (auto& item : v.as_array()) HoldNumbersAsFloats(item);
  } else if (v.is_object()) {
    for (auto& [key, item] : v.as_object()) HoldNumbersAsFloats(item);
  }
}

bool ReadIdKey(std::string_view key, int32_t& out) {
  // from_chars takes no '+', no white space and no empty text, and fails on overflow.
  auto r = std::from_chars(key.data(), key.data() + key.size(), out);
  // Parsing stops at the first unusable character, so "12a" gives 12 without an error; the end
  // check refuses it, though out already holds 12.
  return r.ec == std::errc() && r.ptr == key.data() + key.size();
}

Status ReadInto(const JsonValue& v, JsonValue& out) {
  out = v;
  return {};
}

}  // namespace vesk::json
