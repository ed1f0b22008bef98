// The records of one exchange with the hub core (tessaro) about the site structure:
// `Request`, the value of a "cmd.pd7.request" envelope, and `Response`, the value of
// the "evt.pd7.response" envelope that answers it, with the getters that turn the
// response's components into the site records and `SiteFromResponse`, which builds a
// whole `Site` from them.
//
// Plain value records, not synchronised: each belongs to the task that made or
// decoded it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vesklib/json/value.h"
#include "vesklib/json/writer.h"
#include "vesklib/message.h"
#include "vesklib/utils/error.h"
#include "vesklib/vesktype/primevesk/site.h"

namespace vesk::primevesk {

// The parameters of a request: which component (by id) or which component kinds.
struct RequestParam {
  int32_t Id = 0;                       // "id", omitted when 0
  std::vector<std::string> Components;  // "components", omitted when empty
  bool operator==(const RequestParam&) const = default;
};

// The value of a request to the hub core, e.g.
// {"cmd":"get","component":null,"param":{"components":["thing","device","room","area"]}}.
struct Request {
  std::string Cmd;                    // "cmd"
  json::JsonValue Component;          // "component", null when absent
  std::optional<RequestParam> Param;  // "param", omitted when absent
  json::JsonValue RequestID;          // "requestId", omitted when null
  json::JsonValue Id;                 // "id", omitted when null
  bool operator==(const Request&) const = default;
};

// The value of the hub core's answer. Each component under "param" is parsed once, as
// a generic JSON value, and decoded into its records by the getters on demand.
struct Response {
  json::JsonValue Errors;                          // "errors"
  std::string Cmd;                                 // "cmd"
  std::map<std::string, json::JsonValue> ParamRaw;  // "param": component name to its value
  json::JsonValue RequestID;                       // "RequestID", read ignoring letter case
  bool Success = false;                            // "success"
  json::JsonValue Id;                              // "id"

  // Each getter decodes one component of "param"; a missing component, or one that
  // does not decode as its records, gives an empty value (no error).
  std::vector<Device> GetDevices() const;      // "device"
  std::vector<Thing> GetThings() const;        // "thing"
  std::vector<Room> GetRooms() const;          // "room"
  std::vector<Area> GetAreas() const;          // "area"
  std::optional<House> GetHouse() const;       // "house"
  std::vector<Shortcut> GetShortcuts() const;  // "shortcut"
  std::vector<Mode> GetModes() const;          // "mode"
  std::vector<Timer> GetTimers() const;        // "timer"
  // The "fireAlarm" map of the "service" object; absent when missing or undecodable.
  AnyMap GetTessaroServices() const;
};

void WriteJson(json::Writer& w, const RequestParam& r);
void WriteJson(json::Writer& w, const Request& r);
Status ReadInto(const json::JsonValue& v, RequestParam& out);
Status ReadInto(const json::JsonValue& v, Request& out);
Status ReadInto(const json::JsonValue& v, Response& out);

// The response carried by a received envelope of type "evt.pd7.response"; any other
// type gives "wrong vesk msg type", a value that is not a `Response` its decoding error.
Result<Response> VeskToResponse(const VeskMessage& msg);

// A new site (id 0, no hub, no problem) holding every component the response carries.
Site SiteFromResponse(const Response& response);

// The envelope's object value as one generic JSON value, numbers as floats (the way the
// site records hold free-form numbers). Reads the received text of a decoded envelope,
// or the value of one built in this process.
Result<json::JsonValue> ObjectValueOf(const VeskMessage& msg);

}  // namespace vesk::primevesk
