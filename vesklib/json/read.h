// Reading JSON into records.
//
// The rule for every record the system reads: a member matches a field's key exactly,
// else ignoring letter case; members the record has no key for are ignored; a member
// that is null leaves the field as it was (a pointer-like field becomes absent); a
// member of the wrong JSON type fails the whole read.
//
// A record type R opts in by describing its fields once (json/record.h), which gives it
// ReadInto and WriteJson. A type that needs its own form instead provides, in its own
// namespace,
//   vesk::Status ReadInto(const vesk::json::JsonValue& v, R& out);
// found by argument-dependent lookup, and may use FieldReader for an object's members.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// How a record holds the numbers of its free-form members (JsonValue and the lists and
// maps of them): as the text was parsed, or every number as a 64-bit float (the site
// records, which write them back in that form whatever the parse mode was).
enum class FreeFormNumbers { kAsParsed, kAsFloats };

// Turns every exact-integer number in `v` into its float form (the digits are kept for
// comparison, no longer written back).
void HoldNumbersAsFloats(JsonValue& v);

// Reads an object key as a 32-bit id: an optional minus and decimal digits, nothing else.
bool ReadIdKey(std::string_view key, int32_t& out);

// Reads one value of any supported type: the scalars above, JsonValue, std::optional,
// std::vector, maps keyed by text or by 32-bit id, and any type with its own ReadInto
// (found by argument-dependent lookup: described records, hand-written ones). The one
// implementation behind FieldReader and every record.
template <class T>
Status ReadValue(const JsonValue& v, T& out, FreeFormNumbers numbers = FreeFormNumbers::kAsParsed);

// Reads the members of one object into fields. Keeps the first error; later calls
// then do nothing. A value that is null reads as "nothing to do"; a value that is
// neither null nor an object is an error.
class FieldReader {
 public:
  FieldReader(const JsonValue& v, std::string_view record_name,
              FreeFormNumbers numbers = FreeFormNumbers::kAsParsed)
      : object_(v.is_object() ? &v.as_object() : nullptr), record_(record_name), numbers_(numbers) {
    if (!v.is_object() && !v.is_null()) status_ = TypeError(v, "object", record_);
  }

  template <class T>
  FieldReader& operator()(std::string_view key, T& field) {
    if (!status_.ok() || object_ == nullptr) return *this;
    const JsonValue* member = FindMember(*object_, key);
    if (member == nullptr) return *this;
    Status st = ReadValue(*member, field, numbers_);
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
  FreeFormNumbers numbers_;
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

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// Maps keyed by text (std::map<std::string, T> and JsonObject).
template <class T>
struct IsTextMap : std::false_type {};
template <class T, class C, class A>
struct IsTextMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
struct IsIdMap : std::false_type {};
template <class T, class C, class A>
struct IsIdMap<std::map<int32_t, T, C, A>> : std::true_type {};

}  // namespace detail

template <class T>
Status ReadValue(const JsonValue& v, T& out, FreeFormNumbers numbers) {
  if constexpr (std::is_same_v<T, JsonValue>) {
    out = v;
    if (numbers == FreeFormNumbers::kAsFloats) HoldNumbersAsFloats(out);
    return {};
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type item{};
    if (Status st = ReadValue(v, item, numbers); !st.ok()) return st;
    out = std::move(item);
    return {};
  } else if constexpr (detail::IsVector<T>::value) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_array()) return TypeError(v, "array", "");
    T items;
    items.reserve(v.as_array().size());
    for (const auto& element : v.as_array()) {
      typename T::value_type item{};
      if (Status st = ReadValue(element, item, numbers); !st.ok()) return st;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  } else if constexpr (detail::IsTextMap<T>::value || detail::IsIdMap<T>::value) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_object()) return TypeError(v, "object", "");
    T items;
    for (const auto& [key, element] : v.as_object()) {
      typename T::mapped_type item{};
      if constexpr (detail::IsIdMap<T>::value) {
        int32_t id = 0;
        if (!ReadIdKey(key, id)) return Error("json: cannot read object key \"" + key + "\" as a number");
        if (Status st = ReadValue(element, item, numbers); !st.ok()) return st;
        // Keys are met in byte order, so of two that read as the same id ("01", "1")
        // the first in that order is kept.
        items.emplace(id, std::move(item));
      } else {
        if (Status st = ReadValue(element, item, numbers); !st.ok()) return st;
        items.emplace(key, std::move(item));
      }
    }
    out = std::move(items);
    return {};
  } else {
    return ReadInto(v, out);
  }
}

template <class T>
Status ReadInto(const JsonValue& v, std::vector<T>& out) {
  return ReadValue(v, out);
}

template <class T>
Status ReadInto(const JsonValue& v, std::map<std::string, T>& out) {
  return ReadValue(v, out);
}

template <class T>
Status ReadInto(const JsonValue& v, std::map<int32_t, T>& out) {
  return ReadValue(v, out);
}

template <class T>
Status ReadInto(const JsonValue& v, std::optional<T>& out) {
  return ReadValue(v, out);
}

}  // namespace vesk::json
