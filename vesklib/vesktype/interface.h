// Interface: one interface of a service the app exposes (message type, value type,
// version), as listed in the app manifest's services and in service descriptions.
// Plain value record; not synchronised.
#pragma once

#include <string>

#include "vesklib/json/record.h"

namespace vesk::vesktype {

struct Interface {
  std::string Type;
  std::string MsgType;
  std::string ValueType;
  std::string Version;
  bool operator==(const Interface&) const = default;
};
constexpr auto JsonFields(std::type_identity<Interface>) {
  return json::Record<Interface>("Interface", json::Field("intf_t", &Interface::Type),
                                 json::Field("msg_t", &Interface::MsgType),
                                 json::Field("val_t", &Interface::ValueType), json::Field("ver", &Interface::Version));
}

}  // namespace vesk::vesktype
