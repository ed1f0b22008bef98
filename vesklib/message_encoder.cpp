// The encoder: a record's JSON form, member by member in wire order. A decoded "object"
// value is spliced back byte for byte, once it is known to be one complete JSON value.
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "vesklib/json/canonical.h"
#include "vesklib/message.h"
#include "vesklib/utils/strcat.h"

namespace vesk {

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
//
// It is checked by the reader that reads envelopes (a rewrite into a scratch buffer the
// thread keeps), not by a second parser: two parsers disagree at the edges (a zero with
// an exponent of twenty digits passes one and not the other), and an envelope only one
// of them reads would be published unreadable.
Status CheckSpliceable(std::string_view text) {
  constexpr std::size_t kKeptScratch = 64 * 1024;
  thread_local std::string scratch;
  scratch.clear();
  Status st = json::AppendCanonicalJson(scratch, text);
  if (scratch.capacity() > kKeptScratch) std::string().swap(scratch);
  if (st.ok()) return {};
  // The reader's reason without its own "invalid JSON: " lead, which this line says already.
  std::string_view why = st.error().message();
  if (why.starts_with("invalid JSON: ")) why.remove_prefix(std::string_view("invalid JSON: ").size());
  return Error(StrCat("json: object value is not valid JSON: ", why));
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
    w.BeginObject();
    for (const auto& [key, text] : *m.Properties) w.Key(key).String(text);
    w.EndObject();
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

Status VeskMessage::AppendJsonWithValueText(std::string& out, std::string_view topic,
                                            std::string_view value_json) const {
  return AppendEnvelope(out, *this, topic, [&](json::Writer& w) { w.Raw(value_json); });
}

Result<std::string> VeskMessage::SerializeToJson() const {
  std::string out;
  if (Status st = AppendJson(out); !st.ok()) return std::unexpected(st.error());
  return out;
}

}  // namespace vesk
