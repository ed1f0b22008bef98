#include "vesklib/utils/topic_name.h"

#include <cstdint>
#include <string>

namespace vesk {
namespace {

// Length of the valid UTF-8 sequence that starts at `at`, or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t Utf8SequenceLength(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t len;
  uint32_t cp;
  if ((lead & 0xE0) == 0xC0) {
    len = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  if (at + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(at + i) & 0x3F);
  }
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

Status CheckPublishTopic(std::string_view topic) {
  if (topic.empty()) return Error("empty topic");
  if (topic.size() > kMaxTopicNameBytes) {
    return Error("topic is " + std::to_string(topic.size()) + " bytes long, more than the 65535 an MQTT topic can hold");
  }
  for (std::size_t i = 0; i < topic.size();) {
    const char c = topic[i];
    if (c == '\0') return Error("topic contains a NUL character at byte " + std::to_string(i));
    if (c == '+' || c == '#') {
      return Error(std::string("topic contains the wildcard '") + c + "' at byte " + std::to_string(i));
    }
    const std::size_t len = Utf8SequenceLength(topic, i);
    if (len == 0) return Error("topic is not valid UTF-8 at byte " + std::to_string(i));
    i += len;
  }
  return {};
}

}  // namespace vesk
