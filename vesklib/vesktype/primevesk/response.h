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

#include "vesklib/json/record.h"
#include "vesklib/json/value.h"
#include "vesklib/message.h"
#include "vesklib/utils/error.h"
#include "vesklib/vesktype/primevesk/site.h"

namespace vesk::primevesk {

// The parameters of a request: which component (by id) or which component kinds.
struct RequestParam {
  int32_t Id = 0;
  std::vector<std::string> Components;
  bool operator==(const RequestParam&) const = default;
};
constexpr auto JsonFields(std::type_identity<RequestParam>) {
  return json::Record<RequestParam>("RequestParam", json::OmitEmpty("id", &RequestParam::Id),
                                    json::OmitEmpty("components", &RequestParam::Components));
}

// The value of a request to the hub core, e.g.
// {"cmd":"get","component":null,"param":{"components":["thing","device","room","area"]}}.
struct Request {
  std::string Cmd;
  json::JsonValue Component;
  std::optional<RequestParam> Param;
  json::JsonValue RequestID;
  json::JsonValue Id;
  bool operator==(const Request&) const = default;
};
constexpr auto JsonFields(std::type_identity<Request>) {
  return json::Record<Request>("Request", json::Field("cmd", &Request::Cmd),
                               json::Field("component", &Request::Component), json::OmitEmpty("param", &Request::Param),
                               json::OmitEmpty("requestId", &Request::RequestID), json::OmitEmpty("id", &Request::Id));
}

// The value of the hub core's answer. Each component under "param" is parsed once, as
// a generic JSON value, and decoded into its records by the getters on demand.
struct Response {
  json::JsonValue Errors;
  std::string Cmd;
  std::map<std::string, json::JsonValue> ParamRaw;  // component name to its value
  json::JsonValue RequestID;                        // read ignoring letter case
  bool Success = false;
  json::JsonValue Id;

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

constexpr auto JsonFields(std::type_identity<Response>) {
  return json::Record<Response>("Response", json::Field("errors", &Response::Errors),
                                json::Field("cmd", &Response::Cmd), json::Field("param", &Response::ParamRaw),
                                json::Field("RequestID", &Response::RequestID),
                                json::Field("success", &Response::Success), json::Field("id", &Response::Id));
}

// The response carried by a received envelope of type "evt.pd7.response"; any other
// type gives "wrong vesk msg type", a value that is not a `Response` its decoding error.
Result<Response> VeskToResponse(const VeskMessage& msg);

// A new site (id 0, no hub, no problem) holding every component the response carries.
Site SiteFromResponse(const Response& response);
// The same, letting go of each component of the response once it is decoded.
Site SiteFromResponse(Response&& response);

// The envelope's object value as one generic JSON value, numbers as floats (the way the
// site records hold free-form numbers). Reads the received text of a decoded envelope,
// or the value of one built in this process.
Result<json::JsonValue> ObjectValueOf(const VeskMessage& msg);

}  // namespace vesk::primevesk
