// Reading JSON into records.
//
// The rule for every record the system reads: a member matches a field's key exactly,
// else ignoring letter case; members the record has no key for are ignored; a member
// that is null leaves the field as it was (a pointer-like field becomes absent); a
// member of the wrong JSON type fails the whole read.
//
// A record type R opts in by providing, in its own namespace,
//   vesk::Status ReadInto(const vesk::json::JsonValue& v, R& out);
// usually written with FieldReader:
//   Status ReadInto(const JsonValue& v, Login& out) {
//     return FieldReader(v, "Login")("username", out.Username)("password", out.Password).status();
//   }
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesklib/json/value.h"
#include "vesklib/utils/error.h"

namespace vesk::json {

// The member named `key` exactly, else the first member whose name equals it ignoring
// ASCII letter case; nullptr when none.
const JsonValue* FindMember(const JsonObject& object, std::string_view key);

// Error text for a value of the wrong JSON type.
Error TypeError(const JsonValue& got, std::string_view want, std::string_view where);

Status ReadInto(const JsonValue& v, std::string& out);
Status ReadInto(const JsonValue& v, bool& out);
Status ReadInto(const JsonValue& v, int32_t& out);
Status ReadInto(const JsonValue& v, int64_t& out);
Status ReadInto(const JsonValue& v, double& out);
Status ReadInto(const JsonValue& v, JsonValue& out);

template <class T>
Status ReadInto(const JsonValue& v, std::vector<T>& out);
template <class T>
Status ReadInto(const JsonValue& v, std::map<std::string, T>& out);
template <class T>
Status ReadInto(const JsonValue& v, std::map<int32_t, T>& out);
template <class T>
Status ReadInto(const JsonValue& v, std::optional<T>& out);

// Reads the members of one object into fields. Keeps the first error; later calls
// then do nothing. A value that is null reads as "nothing to do"; a value that is
// neither null nor an object is an error.
class FieldReader {
 public:
  FieldReader(const JsonValue& v, std::string_view record_name)
      : object_(v.is_object() ? &v.as_object() : nullptr), record_(record_name) {
    if (!v.is_object() && !v.is_null()) status_ = TypeError(v, "object", record_);
  }

  template <class T>
  FieldReader& operator()(std::string_view key, T& field) {
    if (!status_.ok() || object_ == nullptr) return *this;
    const JsonValue* member = FindMember(*object_, key);
    if (member == nullptr) return *this;
    Status st = ReadInto(*member, field);
    if (!st.ok()) status_ = Error(std::string(record_) + "." + std::string(key) + ": " + st.message());
    return *this;
  }

  // True when the value was an object (false for null).
  bool present() const { return object_ != nullptr; }
  const JsonObject* object() const { return object_; }
  Status status() const { return status_; }

 private:
  const JsonObject* object_;
  std::string_view record_;
  Status status_;
};

// Parses `text` and reads it into `out`.
template <class T>
Status Unmarshal(std::string_view text, T& out, NumberMode mode = NumberMode::kFloat) {
  auto parsed = Parse(text, mode);
  if (!parsed) return parsed.error();
  return ReadInto(*parsed, out);
}

// ---- template definitions ----

template <class T>
Status ReadInto(const JsonValue& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return TypeError(v, "array", "");
  std::vector<T> items;
  items.reserve(v.as_array().size());
  for (const auto& element : v.as_array()) {
    T item{};
    if (Status st = ReadInto(element, item); !st.ok()) return st;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

template <class T>
Status ReadInto(const JsonValue& v, std::map<std::string, T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return TypeError(v, "object", "");
  std::map<std::string, T> items;
  for (const auto& [key, element] : v.as_object()) {
    T item{};
    if (Status st = ReadInto(element, item); !st.ok()) return st;
    items.emplace(key, std::move(item));
  }
  out = std::move(items);
  return {};
}

template <class T>
Status ReadInto(const JsonValue& v, std::map<int32_t, T>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return TypeError(v, "object", "");
  std::map<int32_t, T> items;
  for (const auto& [key, element] : v.as_object()) {
    int32_t id = 0;
    JsonNumber n{0, key, false};
    int64_t wide = 0;
    if (!n.ToInt64(wide) || wide < INT32_MIN || wide > INT32_MAX) {
      return Error("json: cannot read object key \"" + key + "\" as a number");
    }
    id = static_cast<int32_t>(wide);
    T item{};
    if (Status st = ReadInto(element, item); !st.ok()) return st;
    items.emplace(id, std::move(item));
  }
  out = std::move(items);
  return {};
}

template <class T>
Status ReadInto(const JsonValue& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T item{};
  if (Status st = ReadInto(v, item); !st.ok()) return st;
  out = std::move(item);
  return {};
}

}  // namespace vesk::json
