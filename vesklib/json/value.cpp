/*
 * Turns JSON text into a JsonValue tree and writes such a tree back as text. Parse opens the text
 * with simdjson's on-demand parser, which reads values lazily and forward only, and Convert
 * recurses over them, copying keys and strings so that the tree does not depend on the text.
 * Syntax errors can therefore surface midway through Convert, and Parse looks for trailing content
 * only once that walk is done. Write goes the other way, feeding the tree to a Writer.
 */
#include "vesklib/json/value.h"

#include <simdjson.h>

#include "vesklib/json/scan.h"

namespace vesk::json {

namespace od = simdjson::ondemand;

// Numbers with a literal go by their digits, because the double may be rounded: for
// 9007199254740993 it holds 9007199254740992.
bool JsonNumber::ToInt64(int64_t& out) const {
  if (text.empty()) {
    // Range first: converting a double outside int64 (or NaN) is undefined behaviour.
    if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return false;
    // The cast drops a fraction, so 2.5 becomes 2, compares unequal and is refused.
    if (value != static_cast<double>(static_cast<int64_t>(value))) return false;
    out = static_cast<int64_t>(value);
    return true;
  }
  return ParseInt64(text, out);
}

std::string_view JsonValue::type_name() const {
  // The indexes follow the order of alternatives in JsonValue::Storage; reordering those means
  // renumbering here.
  switch (v_.index()) {
    case 0: return "null";
    case 1: return "bool";
    case 2: return "number";
    case 3: return "string";
    case 4: return "array";
    default: return "object";
  }
}

namespace {

bool IsIntegerLiteral(std::string_view s) {
  return s.find_first_of(".eE") == std::string_view::npos;
}

Error SimdError(simdjson::error_code code) {
  return Error(std::string("invalid JSON: ") + simdjson::error_message(code));
}

template <class V>
Status MakeNumber(V& v, NumberMode mode, JsonValue& out) {
  // The raw token can include white space that follows the number, which must not end up in the
  // kept digits.
  std::string_view raw = TrimJsonSpace(v.raw_json_token());
  double d = 0;
  // Read in both modes, so a malformed number is refused even when only its digits would be
  // written back.
  if (auto err = v.get_double().get(d)) return SimdError(err);
  JsonNumber n{d, std::string(raw), false};
  n.exact = mode == NumberMode::kExactIntegers && IsIntegerLiteral(raw);
  out = JsonValue(std::move(n));
  return {};
}

// One conversion for a value inside the text and for the document itself (a scalar at
// the top of a document is read through the document).
template <class V>
Status Convert(V& v, NumberMode mode, JsonValue& out, int depth) {
  // Bounds the recursion. The top value has depth 0 and each container adds one, so depth
  // kMaxScanDepth itself still passes.
  if (depth > kMaxScanDepth) return Error("invalid JSON: nesting too deep");
  od::json_type type;
  if (auto err = v.type().get(type)) return SimdError(err);
  switch (type) {
    case od::json_type::object: {
      od::object obj;
      if (auto err = v.get_object().get(obj)) return SimdError(err);
      JsonObject members;
      for (auto field : obj) {
        std::string_view key;
        if (auto err = field.unescaped_key().get(key)) return SimdError(err);
        std::string name(key);
        od::value fv;
        if (auto err = field.value().get(fv)) return SimdError(err);
        JsonValue child;
        if (auto st = Convert(fv, mode, child, depth + 1); !st) return st;
        // A repeated name replaces the earlier member: {"a":1,"a":2} yields a = 2.
        members.insert_or_assign(std::move(name), std::move(child));
      }
      out = JsonValue(std::move(members));
      return {};
    }
    case od::json_type::array: {
      od::array arr;
      if (auto err = v.get_array().get(arr)) return SimdError(err);
      JsonArray items;
      for (auto element : arr) {
        od::value ev;
        if (auto err = element.get(ev)) return SimdError(err);
        JsonValue child;
        if (auto st = Convert(ev, mode, child, depth + 1); !st) return st;
        items.push_back(std::move(child));
      }
      out = JsonValue(std::move(items));
      return {};
    }
    case od::json_type::number:
      return MakeNumber(v, mode, out);
    case od::json_type::string: {
      std::string_view s;
      if (auto err = v.get_string().get(s)) return SimdError(err);
      out = JsonValue(std::string(s));
      return {};
    }
    case od::json_type::boolean: {
      bool b = false;
      if (auto err = v.get_bool().get(b)) return SimdError(err);
      out = JsonValue(b);
      return {};
    }
    case od::json_type::null: {
      // type() goes by the first character, so a misspelt literal such as nulx also arrives here;
      // is_null checks the whole token.
      bool is_null = false;
      if (auto err = v.is_null().get(is_null)) return SimdError(err);
      if (!is_null) return Error("invalid JSON: bad literal");
      out = JsonValue(nullptr);
      return {};
    }
  }
  return Error("invalid JSON: unknown value");
}

}  // namespace

Result<JsonValue> Parse(std::string_view text, NumberMode mode) {
  // One parser per thread; the padded copy is the text's own, so nothing a longer text
  // left behind can be read as part of this one.
  thread_local od::parser parser;
  // simdjson may read beyond the end of its input, hence the padding. The copy must live until
  // Convert is done, since doc reads from it.
  simdjson::padded_string padded(text);
  od::document doc;
  if (auto err = parser.iterate(padded).get(doc)) return std::unexpected(SimdError(err));
  JsonValue out;
  if (auto st = Convert(doc, mode, out, 0); !st) return std::unexpected(st.error());
  // Only the end of input may follow the value.
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return Fail("invalid JSON: trailing content");
  return out;
}

// Builds and discards the whole tree, so Convert's depth limit applies here too.
bool IsValidJson(std::string_view text) { return Parse(text).has_value(); }

void Write(Writer& w, const JsonValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<T, JsonNumber>) {
          // Without digits, Raw would append nothing and leave a gap where a value belongs, so an
          // empty text falls back to the double.
          if (x.exact && !x.text.empty()) {
            w.Raw(x.text);
          } else {
            w.Double(x.value);
          }
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<T, JsonArray>) {
          w.BeginArray();
          for (const auto& item : x) Write(w, item);
          w.EndArray();
        } else {
          w.BeginObject();
          for (const auto& [key, item] : x) {
            w.Key(key);
            Write(w, item);
          }
          w.EndObject();
        }
      },
      v.storage());
}

std::string ToJson(const JsonValue& v) {
  std::string out;
  Writer w(out);
  Write(w, v);
  return out;
}

}  // namespace vesk::json
