// MalformedPayloads: the damaged and hostile bytes of the soak's flood, sent on the device
// topics beside the good events. Each payload is one of a fixed set of kinds, taken in
// turn, so every flood holds all of them: text that is not JSON, a truncated envelope,
// an envelope with an invalid UTF-8 byte in a member the decoder reads or in one it does
// not, members of the wrong type, a JSON array, an empty payload, deep nesting, and (every
// `big_every`-th payload) an envelope of about a megabyte. Damage is made from a real
// device event, so the rest of the envelope is as the hub would send it.
//
// Plain value type; one generator per task.
#pragma once

#include <cstdint>
#include <string>

#include "tools/hubsim/device_events.h"

namespace lumetra::soak {

struct MalformedPayload {
  std::string topic;
  std::string payload;
  std::string kind;  // "not json", "truncated", ...
};

class MalformedPayloads {
 public:
  explicit MalformedPayloads(uint64_t seed = 7, int big_every = 200) : factory_(seed), big_every_(big_every) {}
  MalformedPayload Next();
  static constexpr int kKinds = 9;

 private:
  hubsim::DeviceEventFactory factory_;
  const int big_every_;
  uint64_t made_ = 0;
};

}  // namespace lumetra::soak
