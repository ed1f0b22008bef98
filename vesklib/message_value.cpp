// The value side of the envelope: the constructors that make new messages, and the
// printed form of a held value in the error of GetStringValue.
#include <charconv>
#include <cmath>
#include <string>
#include <variant>

#include "vesklib/log/logger.h"
#include "vesklib/message.h"
#include "vesklib/utils/local_time.h"
#include "vesklib/utils/uuid.h"

namespace vesk {

namespace {

// A float the way the hub's own tools print one: shortest digits, exponent form below
// 1e-4 and from 1e6 ("1e+06", "1.5e-05").
void AppendPrintedFloat(std::string& out, double v) {
  // NaN and the infinities must leave before the search for 'e' below: std::to_chars writes them
  // without an exponent, so find would return npos and the index after it would be meaningless.
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[64];
  // With no precision given, to_chars yields the fewest digits that read back as the same double.
  // The decimal exponent is taken from this text, which avoids the rounding trouble of a logarithm
  // near powers of ten.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a '+' is stepped over first.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // 1500000 gives "1.5e+06", so exp is 6 and the exponent form is kept; 999999 has exp 5 and goes
  // on to the fixed form. At the low end 0.0001 has exp -4 and stays fixed, while 0.000015 comes
  // out as "1.5e-05".
  if (exp < -4 || exp >= 6) {
    out.append(sci.substr(0, e));
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int mag = exp < 0 ? -exp : exp;
    // The exponent has at least two digits: 6 is written as "06", 100 stays "100".
    if (mag < 10) out.push_back('0');
    out.append(std::to_string(mag));
    return;
  }
  // Only exponents from -4 to 5 get here, so the fixed form is short and fits buf, which is reused
  // now that sci is no longer read.
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void AppendPrinted(std::string& out, const std::string& s) { out.append(s); }
void AppendPrinted(std::string& out, int64_t v) { out.append(std::to_string(v)); }
void AppendPrinted(std::string& out, double v) { AppendPrintedFloat(out, v); }
void AppendPrinted(std::string& out, bool v) { out.append(v ? "true" : "false"); }

// Calls itself for array items and object members, appending to the same string. Texts go in
// without quotes or escapes, so the result is for people and can't be parsed back: ["a b"] and
// ["a","b"] both print as [a b].
void AppendPrintedJson(std::string& out, const json::JsonValue& v) {
  if (v.is_null()) {
    out.append("<nil>");
  } else if (v.is_bool()) {
    AppendPrinted(out, v.as_bool());
  } else if (v.is_number()) {
    const auto& n = v.as_number();
    // A number flagged exact is printed from its own text, so its digits don't pass through a
    // double; otherwise the float rules apply and 1500000 becomes 1.5e+06.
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

// Visitor for the value variant: std::visit compiles only if it can be called with each
// alternative, so a new alternative has to be handled here as well as in the encoder's
// ValueWriter. It only appends, and it holds a reference, so the target string must outlive it.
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
    // std::map iterates in ascending key order, so the text doesn't depend on insertion order: b=2
    // and a=1 print as map[a:1 b:2].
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
      // The cast matters when T is bool: a std::vector<bool> may hand out a proxy instead of a
      // bool, and the cast makes sure the bool overload is chosen.
      AppendPrinted(out, static_cast<T>(item));
    }
    out.push_back(']');
  }

  void operator()(const json::JsonValue& v) const { AppendPrintedJson(out, v); }
  void operator()(const RawJson& raw) const { out.append(raw.text); }
};

}  // namespace

// Decides by the alternative held in Value and doesn't consult ValueType. On a mismatch the error
// shows the value itself, not its type: an int64_t 42 ends in "got 42". ValueObj isn't looked at
// either, so a message that carries only that text is reported as "<nil>".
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

// Takes its arguments by value and moves them in. value_type and value are stored as given,
// without a check that they agree, so the caller must pass a matching pair. The request is only
// read during the call and may be null.
VeskMessage NewMessage(std::string type, std::string service, std::string value_type, MsgValue value,
                       std::optional<Props> props, std::optional<vesk::Tags> tags, const VeskMessage* request) {
  VeskMessage msg;
  msg.Type = std::move(type);
  msg.Service = std::move(service);
  msg.ValueType = std::move(value_type);
  msg.Value = std::move(value);
  msg.Tags = std::move(tags);
  msg.Properties = std::move(props);
  msg.Version.push_back('1');  // "1" (assigning the literal trips a false -Wrestrict of GCC 12 at -O2)
  // A reply carries the UID of its request, which is how the requester can match the two.
  if (request != nullptr) msg.CorrelationID = request->UID;
  msg.CreationTime = FormatCreationTime(NowUnixMicros());
  msg.UID = NewUUID();
  // Asked after NewUUID, so a fallback met while making this very id can already be reported.
  if (TakeClockFallbackNotice()) log::Warn("no random source available; message ids are made from the clock");
  return msg;
}

// Fixes the value type to "string" and builds the string alternative explicitly, so the two agree
// and GetStringValue succeeds on the result.
VeskMessage NewStringMessage(std::string type, std::string service, std::string value, std::optional<Props> props,
                             std::optional<vesk::Tags> tags, const VeskMessage* request) {
  return NewMessage(std::move(type), std::move(service), "string", MsgValue(std::move(value)), std::move(props),
                    std::move(tags), request);
}

}  // namespace vesk
