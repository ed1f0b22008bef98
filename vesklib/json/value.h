// JsonValue: a generic JSON value (null, bool, number, string, array, object) for the
// places where the system holds JSON it does not model as a record: free-form fields of
// site records and of the app manifest, object payloads a consumer asks for. (A batch
// writes object values without one: json/canonical.h.)
//
// Objects keep their members in ascending byte order of the names (that is how they
// are written back). A number keeps its 64-bit float value and, when parsed with
// NumberMode::kExactIntegers from a literal without fraction or exponent, its digits,
// which are then written back unchanged (so a 64-bit counter is not rounded).
// Plain value type; not synchronised.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vesklib/json/writer.h"
#include "vesklib/utils/error.h"

namespace vesk::json {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::map<std::string, JsonValue, std::less<>>;

struct JsonNumber {
  double value = 0;
  // The literal as read ("12", "-3.5e2"); empty for numbers made in code.
  std::string text;
  // Write `text` back instead of `value` (integer literals under kExactIntegers).
  bool exact = false;
  bool operator==(const JsonNumber& o) const { return value == o.value && text == o.text; }

  // Whether the literal is an integer (no fraction, no exponent) that fits in int64.
  bool ToInt64(int64_t& out) const;
};

enum class NumberMode {
  kFloat,          // every number is a 64-bit float (1.0 is written back as 1)
  kExactIntegers,  // integer literals keep their digits; others as kFloat
};

class JsonValue {
 public:
  using Storage = std::variant<std::nullptr_t, bool, JsonNumber, std::string, JsonArray, JsonObject>;

  JsonValue() : v_(nullptr) {}
  JsonValue(std::nullptr_t) : v_(nullptr) {}  // NOLINT
  JsonValue(bool b) : v_(b) {}                // NOLINT
  JsonValue(double d) : v_(JsonNumber{d, {}, false}) {}  // NOLINT
  JsonValue(int v) : v_(JsonNumber{static_cast<double>(v), std::to_string(v), false}) {}  // NOLINT
  JsonValue(JsonNumber n) : v_(std::move(n)) {}  // NOLINT
  JsonValue(std::string s) : v_(std::move(s)) {}  // NOLINT
  JsonValue(const char* s) : v_(std::string(s)) {}  // NOLINT
  JsonValue(JsonArray a) : v_(std::move(a)) {}  // NOLINT
  JsonValue(JsonObject o) : v_(std::move(o)) {}  // NOLINT

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_number() const { return std::holds_alternative<JsonNumber>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<JsonArray>(v_); }
  bool is_object() const { return std::holds_alternative<JsonObject>(v_); }

  bool as_bool() const { return std::get<bool>(v_); }
  const JsonNumber& as_number() const { return std::get<JsonNumber>(v_); }
  double as_double() const { return std::get<JsonNumber>(v_).value; }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const JsonArray& as_array() const { return std::get<JsonArray>(v_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(v_); }
  JsonArray& as_array() { return std::get<JsonArray>(v_); }
  JsonObject& as_object() { return std::get<JsonObject>(v_); }

  // Name of the JSON type ("null", "bool", "number", "string", "array", "object").
  std::string_view type_name() const;

  const Storage& storage() const { return v_; }
  bool operator==(const JsonValue& o) const { return v_ == o.v_; }

 private:
  Storage v_;
};

// Parses one complete JSON text (surrounding white space allowed, nothing else).
Result<JsonValue> Parse(std::string_view text, NumberMode mode = NumberMode::kFloat);

// Writes a value compactly (objects in key order, numbers as described above).
void Write(Writer& w, const JsonValue& v);
std::string ToJson(const JsonValue& v);

// Whether `text` is exactly one valid JSON value (surrounding white space allowed).
bool IsValidJson(std::string_view text);

}  // namespace vesk::json
