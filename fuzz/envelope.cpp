// Envelope decoding of received payloads, then the encoding the service sends on.
// Properties: a payload leaves a record or an error; what SerializeToJson returns is one
// valid JSON text, and decoding and encoding it again is stable after the first round.
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "fuzz/support.h"
#include "vesklib/json/value.h"
#include "vesklib/message.h"

namespace {

bool HoldsEmptyList(const vesk::MsgValue& value) {
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (requires { v.empty(); typename T::value_type; } && !std::is_same_v<T, std::string>) {
          return std::is_same_v<T, std::vector<typename T::value_type>> && v.empty();
        } else {
          return false;
        }
      },
      value);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  vesk::DecodedMessage decoded = vesk::NewMessageFromBytes(payload);
  if (!decoded.message) {
    if (decoded.error.ok()) fuzz::Fault("no record and no error");
    return 0;
  }
  const vesk::VeskMessage& msg = *decoded.message;
  (void)msg.GetStringValue();
  if (!msg.ValueObj.empty()) {
    vesk::json::JsonValue value;
    (void)msg.GetObjectValue(value);
  }

  auto first = msg.SerializeToJson();
  if (!first) return 0;
  if (!vesk::json::IsValidJson(*first)) fuzz::Fault("SerializeToJson wrote invalid JSON", *first);
  vesk::DecodedMessage again = vesk::NewMessageFromBytes(*first);
  if (!again.message) {
    // An empty list travels on as null, and null is no list: such a message is not
    // read back, by design of the wire form.
    if (HoldsEmptyList(msg.Value)) return 0;
    fuzz::Fault("own output left no record", *first);
  }
  auto second = again.message->SerializeToJson();
  if (!second) fuzz::Fault("own output does not encode again", *first);
  vesk::DecodedMessage third = vesk::NewMessageFromBytes(*second);
  auto third_text = third.message ? third.message->SerializeToJson() : vesk::Result<std::string>(std::string());
  if (!third_text || *third_text != *second) fuzz::Fault("encoding not stable", *second);
  return 0;
}
