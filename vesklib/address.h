// Address: the parts of a protocol topic ("pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1"),
// with writing, parsing and the global-prefix rules. Plain value type; Serialize writes
// PayloadType into the record, so one record is not serialized by two tasks at once.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "vesklib/utils/error.h"

namespace vesk {

struct Address {
  std::string GlobalPrefix;
  std::string PayloadType;
  std::string MsgType;
  std::string ResourceType;
  std::string ResourceName;
  std::string ResourceAddress;
  std::string ServiceName;
  std::string ServiceAddress;

  // The topic of this address; sets PayloadType to "j1" when it is empty. A resource
  // type other than dev, app, ad, cloud and discovery gives "" (or the prefix and "/").
  std::string Serialize();

  bool operator==(const Address&) const = default;
};

// Parses a topic; fails with "Incorrectly formatted address".
Result<Address> NewAddressFromString(std::string_view topic);

// Empty or white space only: a prefix or a topic that counts as absent.
bool IsBlank(std::string_view s);

// Puts a global prefix in front of a topic (see the prefix rules in address.cpp).
std::string AddGlobalPrefixToTopic(std::string_view prefix, std::string_view topic);

// Splits a received topic into (prefix, protocol topic) at the first level holding "pt:";
// two empty texts when no level does.
std::pair<std::string, std::string> DetachGlobalPrefixFromTopic(std::string_view topic);

}  // namespace vesk
