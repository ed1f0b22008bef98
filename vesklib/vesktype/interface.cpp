#include "vesklib/vesktype/interface.h"

namespace vesk::vesktype {

void WriteJson(json::Writer& w, const Interface& i) {
  w.BeginObject()
      .Member("intf_t", i.Type)
      .Member("msg_t", i.MsgType)
      .Member("val_t", i.ValueType)
      .Member("ver", i.Version)
      .EndObject();
}

Status ReadInto(const json::JsonValue& v, Interface& out) {
  return json::FieldReader(v, "Interface")("intf_t", out.Type)("msg_t", out.MsgType)("val_t", out.ValueType)(
             "ver", out.Version)
      .status();
}

}  // namespace vesk::vesktype
