// CheckPublishTopic: whether a text may be sent as the topic name of an MQTT PUBLISH.
//
// Reply topics come from outside input ("resp_to"); a wildcard makes the broker close the
// connection, a NUL cuts the topic short and more than 65,535 bytes cannot be encoded in
// the packet's 16-bit length. Every publish of the transport passes this check first.
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "vesklib/utils/error.h"

namespace vesk {

// The longest topic name an MQTT packet can carry, in bytes.
inline constexpr std::size_t kMaxTopicNameBytes = 65535;

// Success for a topic that is not empty, at most 65,535 bytes long, valid UTF-8 and free
// of NUL, "+" and "#". The error names the problem but never quotes the topic itself,
// which may be huge or hostile.
Status CheckPublishTopic(std::string_view topic);

}  // namespace vesk
