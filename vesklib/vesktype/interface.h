// Interface: one interface of a service the app exposes (message type, value type,
// version), as listed in the app manifest's services and in service descriptions.
// Plain value record; not synchronised.
#pragma once

#include <string>

#include "vesklib/json/read.h"
#include "vesklib/json/writer.h"

namespace vesk::vesktype {

struct Interface {
  std::string Type;       // "intf_t"
  std::string MsgType;    // "msg_t"
  std::string ValueType;  // "val_t"
  std::string Version;    // "ver"
  bool operator==(const Interface&) const = default;
};

void WriteJson(json::Writer& w, const Interface& i);
Status ReadInto(const json::JsonValue& v, Interface& out);

}  // namespace vesk::vesktype
