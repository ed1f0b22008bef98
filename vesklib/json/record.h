// Described records: a record's JSON form stated once, as a list beside its struct,
// from which one generic writer and one generic reader work, so that a new member is
// one new line and the two directions cannot drift apart.
//
//   struct Thing {
//     int32_t ID = 0;
//     std::vector<int32_t> Devices;
//   };
//   constexpr auto JsonFields(std::type_identity<Thing>) {
//     return json::Record<Thing>("Thing", json::Field("id", &Thing::ID),
//                                json::OmitEmpty("devices", &Thing::Devices));
//   }
//
// JsonFields goes in the record's own namespace, right after the struct (it is found by
// argument-dependent lookup). The record then has json::WriteJson and json::ReadInto,
// which a plain `WriteJson(w, thing)` or `ReadInto(value, thing)` finds through the
// Writer or JsonValue argument.
//
// Writing: one object, members in the listed order. The rule of each member:
//   Field      always written; an absent std::optional, a null pointer or a null
//              JsonValue is written as null;
//   OmitEmpty  left out when empty ("", false, 0, absent, null, no elements).
// Values: strings, bools, integers, doubles (a non-finite one fails the writer), JsonValue
// as held, std::optional, pointers (written only), std::vector as arrays, maps keyed by
// text in key order, maps keyed by 32-bit id written with the ids in decimal in the
// order of their text ("10" before "9"), other described records, and any type with its
// own WriteJson (the house time, a raw JSON splice).
//
// Reading follows FieldReader (read.h): a key matches exactly, else ignoring letter
// case; unknown keys are ignored; null leaves a field as it was; the first error fails
// the read as "<Record>.<key>: <why>", and a value that is not an object as
// "json: cannot read <type> as object (<Record>)". A record marked FloatNumbers() holds
// the numbers of its free-form members as 64-bit floats whatever the parse mode.
//
// Header only; descriptions are constant values without state.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "vesklib/json/read.h"
#include "vesklib/json/value.h"
#include "vesklib/json/writer.h"

namespace vesk::json {

enum class FieldRule {
  kAlways,     // always written
  kOmitEmpty,  // left out when empty
};

// One member of a record: its key, where it lives and its rule.
template <class R, class M, FieldRule kRule>
struct FieldDesc {
  using record_type = R;
  static constexpr FieldRule rule = kRule;
  std::string_view key;
  M R::*member;
};

template <class R, class M>
constexpr FieldDesc<R, M, FieldRule::kAlways> Field(std::string_view key, M R::*member) {
  return {key, member};
}

template <class R, class M>
constexpr FieldDesc<R, M, FieldRule::kOmitEmpty> OmitEmpty(std::string_view key, M R::*member) {
  return {key, member};
}

// A record's whole description: the name its read errors carry, its members in wire
// order, and how its free-form members hold numbers.
template <class R, class... F>
struct RecordDesc {
  std::string_view name;
  std::tuple<F...> fields;
  FreeFormNumbers numbers = FreeFormNumbers::kAsParsed;

  constexpr RecordDesc FloatNumbers() const {
    RecordDesc copy = *this;
    copy.numbers = FreeFormNumbers::kAsFloats;
    return copy;
  }
};

template <class R, class... F>
constexpr RecordDesc<R, F...> Record(std::string_view name, F... fields) {
  static_assert((std::is_same_v<typename F::record_type, R> && ...), "a field of another record");
  return {name, std::tuple<F...>(fields...), FreeFormNumbers::kAsParsed};
}

// A type with a JsonFields description in its own namespace.
template <class R>
concept Described = requires { JsonFields(std::type_identity<R>{}); };

template <Described R>
void WriteJson(Writer& w, const R& record);
template <Described R>
Status ReadInto(const JsonValue& v, R& record);

namespace detail {

template <class T>
inline constexpr bool kDependentFalse = false;

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_pointer_v<T>) {
    return v == nullptr;
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    return v.is_null();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsTextMap<T>::value ||
                       IsIdMap<T>::value) {
    return v.empty();
  } else {
    static_assert(kDependentFalse<T>, "OmitEmpty on a member that has no empty value");
  }
}

}  // namespace detail

// Writes one value of any type the readers take (and pointers).
template <class T>
void WriteValue(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    Write(w, v);
  } else if constexpr (detail::IsOptional<T>::value || std::is_pointer_v<T>) {
    if (v) {
      WriteValue(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (detail::IsVector<T>::value) {
    w.BeginArray();
    for (const auto& item : v) WriteValue(w, item);
    w.EndArray();
  } else if constexpr (detail::IsTextMap<T>::value) {
    w.BeginObject();
    for (const auto& [key, item] : v) {
      w.Key(key);
      WriteValue(w, item);
    }
    w.EndObject();
  } else if constexpr (detail::IsIdMap<T>::value) {
    // Ids are keys in decimal, ordered by their text as every object key is.
    std::vector<std::pair<std::string, const typename T::mapped_type*>> items;
    items.reserve(v.size());
    for (const auto& [id, item] : v) items.emplace_back(std::to_string(id), &item);
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    w.BeginObject();
    for (const auto& [key, item] : items) {
      w.Key(key);
      WriteValue(w, *item);
    }
    w.EndObject();
  } else {
    WriteJson(w, v);
  }
}

template <Described R>
void WriteJson(Writer& w, const R& record) {
  static constexpr auto kRecord = JsonFields(std::type_identity<R>{});
  w.BeginObject();
  std::apply(
      [&](const auto&... field) {
        auto put = [&](const auto& f) {
          const auto& value = record.*f.member;
          if constexpr (std::decay_t<decltype(f)>::rule == FieldRule::kOmitEmpty) {
            if (detail::IsEmpty(value)) return;
          }
          w.Key(f.key);
          WriteValue(w, value);
        };
        (put(field), ...);
      },
      kRecord.fields);
  w.EndObject();
}

template <Described R>
Status ReadInto(const JsonValue& v, R& record) {
  static constexpr auto kRecord = JsonFields(std::type_identity<R>{});
  FieldReader reader(v, kRecord.name, kRecord.numbers);
  std::apply([&](const auto&... field) { (reader(field.key, record.*field.member), ...); }, kRecord.fields);
  return reader.status();
}

}  // namespace vesk::json
