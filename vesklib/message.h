// VeskMessage: the JSON envelope carried as the whole payload of every MQTT message the
// system exchanges with the hub, with its constructors, decoder, encoder and accessors.
//
// Plain value record. A decoded record is shared read-only between the consumers the
// transport hands it to (std::shared_ptr<const VeskMessage>); records made by the
// constructors belong to the task that made them until they are published.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vesklib/json/read.h"
#include "vesklib/json/value.h"
#include "vesklib/json/writer.h"
#include "vesklib/message_props.h"  // Props, the envelope's "props"
#include "vesklib/utils/error.h"
#include "vesklib/utils/uuid.h"  // NewUUID, the envelope's "uid"

namespace vesk {

using Tags = std::vector<std::string>;

// A record already written as JSON text (reports, status records, resources).
// `error` keeps the record writer's failure (a number JSON cannot hold), which
// SerializeToJson then reports instead of sending a half-written record.
struct RawJson {
  std::string text;
  std::string error;
  bool operator==(const RawJson&) const = default;
};

// The alternatives of an envelope's "val". std::monostate is the absent value (null).
using MsgValue = std::variant<std::monostate, std::string, int64_t, double, bool,
                              std::map<std::string, int64_t>, std::map<std::string, std::string>,
                              std::map<std::string, bool>, std::map<std::string, double>,
                              std::vector<int64_t>, std::vector<std::string>, std::vector<bool>,
                              std::vector<double>, json::JsonValue, RawJson>;

// Makes a MsgValue from any record that has `void WriteJson(json::Writer&, const R&)`.
template <class R>
MsgValue RecordValue(const R& record) {
  RawJson raw;
  json::Writer w(raw.text);
  WriteJson(w, record);
  if (!w.ok()) raw.error = w.error();
  return raw;
}

struct VeskMessage {
  std::string Type;
  std::string Service;
  std::string ValueType;
  MsgValue Value;
  // Raw JSON text of "val", kept by the decoder when "val_t" is "object"; never written.
  std::string ValueObj;
  std::optional<vesk::Tags> Tags;
  std::optional<vesk::Props> Properties;
  std::string Version;
  std::string CorrelationID;
  std::string ResponseToTopic;
  std::string Source;
  std::string CreationTime;
  std::string UID;
  std::string Topic;
  // Set by the decoder when the payload is damaged where it reads it: its top level
  // cannot be read, or a member it reads is not well-formed JSON (the text names the
  // member and the problem). Such a record is used as far as it was decoded, but is
  // not forwarded as data. Never written.
  std::string Damage;

  // The JSON form of the record (exact member order and escapes). For a decoded
  // "object" message, "val" is the received text, which must be one valid JSON value.
  // An empty list is written as null, the way a list decoded from [] travels on.
  Result<std::string> SerializeToJson() const;

  // Appends the JSON form of SerializeToJson to `out`, so that a writer of many records
  // can fill one buffer. On failure `out` is cut back to what it held before the call.
  Status AppendJson(std::string& out) const;

  // The same form with `topic` written as "topic" (left out when empty) and `value` as
  // "val" in place of the record's own; the received text of an "object" value is not
  // used. Lets a reader of a shared record write it differently without a copy.
  Status AppendJson(std::string& out, std::string_view topic, const MsgValue& value) const;

  // The same with `value_json`, one valid JSON value, written as "val" unchanged.
  Status AppendJsonWithValueText(std::string& out, std::string_view topic, std::string_view value_json) const;

  // The value when it is text; else the error "wrong value type. expected string, got <value>",
  // the value in its plain printed form (5, [1 2 3], map[a:1 b:2], <nil> when absent).
  Result<std::string> GetStringValue() const;

  // Decodes ValueObj into `target` (a record with ReadInto, or a json::JsonValue).
  // Integers keep their digits exactly when the target is a generic JSON value.
  template <class T>
  Status GetObjectValue(T& target) const {
    if (ValueObj.empty()) return Error("unexpected end of JSON input");
    auto parsed = json::Parse(ValueObj, json::NumberMode::kExactIntegers);
    if (!parsed) return parsed.error();
    if constexpr (std::is_same_v<T, json::JsonValue>) {
      target = std::move(*parsed);
      return {};
    } else {
      using json::ReadInto;
      return ReadInto(*parsed, target);
    }
  }
};

// A new message: Version "1", CreationTime now (local time), UID a fresh UUID v4,
// CorrelationID the request's UID when a request is given.
VeskMessage NewMessage(std::string type, std::string service, std::string value_type, MsgValue value,
                       std::optional<Props> props, std::optional<Tags> tags, const VeskMessage* request);

// NewMessage with value type "string".
VeskMessage NewStringMessage(std::string type, std::string service, std::string value,
                             std::optional<Props> props, std::optional<Tags> tags, const VeskMessage* request);

// Result of decoding a received payload: `message` is null in the three cases where
// the decoder returns no record; `error` is the decoder's pending error.
// The decoder reads only its members ("type", "serv", "val_t", "val", "props", "corid",
// "resp_to", "src", "ctime", "uid"), each from its first occurrence; the others are
// passed over by their bracket and string structure and never validated. A top level
// that cannot be read (not an object, brackets that do not pair, a string not closed)
// leaves a record with every text empty and the error of a missing "val_t". A member
// read that is not well-formed is reported naming it, leaves its field empty and sets
// `Damage` (an "object" value, kept as raw text and read only when asked for, is checked
// only as far as a scan sees it: brackets that pair, strings that close, no control
// byte). Bytes that are not UTF-8 in a member read are each read as U+FFFD and
// reported naming the member, the record kept whole.
struct DecodedMessage {
  std::shared_ptr<VeskMessage> message;
  Status error;
};
DecodedMessage NewMessageFromBytes(std::string_view payload);
// The same into `msg`, a new record (the transport's lives inside its received record).
DecodedMessage NewMessageFromBytesInto(std::string_view payload, std::shared_ptr<VeskMessage> msg);

// "2020-12-11T20:00:24.5+01:00": local time, milliseconds cut, trailing zeros removed.
std::string FormatCreationTime(int64_t unix_micros);

}  // namespace vesk
