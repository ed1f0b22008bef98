#include "vesklib/vesktype/primevesk/response.h"

#include <utility>
#include <variant>

#include "vesklib/json/read.h"

namespace vesk::primevesk {

using json::JsonValue;

namespace {

constexpr const char* kResponseMsgType = "evt.pd7.response";

// Decodes one component of "param"; an empty value when missing or undecodable.
template <class T>
T Component(const std::map<std::string, JsonValue>& param, const std::string& name) {
  auto it = param.find(name);
  if (it == param.end()) return T{};
  T out{};
  using json::ReadInto;
  if (Status st = ReadInto(it->second, out); !st.ok()) return T{};
  return out;
}

}  // namespace

std::vector<Device> Response::GetDevices() const { return Component<std::vector<Device>>(ParamRaw, "device"); }
std::vector<Thing> Response::GetThings() const { return Component<std::vector<Thing>>(ParamRaw, "thing"); }
std::vector<Room> Response::GetRooms() const { return Component<std::vector<Room>>(ParamRaw, "room"); }
std::vector<Area> Response::GetAreas() const { return Component<std::vector<Area>>(ParamRaw, "area"); }
std::optional<House> Response::GetHouse() const { return Component<std::optional<House>>(ParamRaw, "house"); }
std::vector<Shortcut> Response::GetShortcuts() const {
  return Component<std::vector<Shortcut>>(ParamRaw, "shortcut");
}
std::vector<Mode> Response::GetModes() const { return Component<std::vector<Mode>>(ParamRaw, "mode"); }
std::vector<Timer> Response::GetTimers() const { return Component<std::vector<Timer>>(ParamRaw, "timer"); }

AnyMap Response::GetTessaroServices() const {
  auto it = ParamRaw.find("service");
  if (it == ParamRaw.end() || !it->second.is_object()) return std::nullopt;
  TessaroServices services;
  if (Status st = ReadInto(it->second, services); !st.ok()) return std::nullopt;
  return services.FireAlarm;
}

Result<JsonValue> ObjectValueOf(const VeskMessage& msg) {
  if (!msg.ValueObj.empty()) return json::Parse(msg.ValueObj, json::NumberMode::kFloat);
  if (const auto* value = std::get_if<JsonValue>(&msg.Value)) return *value;
  if (const auto* raw = std::get_if<RawJson>(&msg.Value)) {
    if (!raw->error.empty()) return Fail(raw->error);
    return json::Parse(raw->text, json::NumberMode::kFloat);
  }
  // What decoding an absent object value reports.
  return Fail("unexpected end of JSON input");
}

Result<Response> VeskToResponse(const VeskMessage& msg) {
  if (msg.Type != kResponseMsgType) return Fail("wrong vesk msg type");
  auto value = ObjectValueOf(msg);
  if (!value) return std::unexpected(value.error());
  // The components are nearly all of a big home's answer (megabytes): they are moved out
  // of the parsed value into the response, never copied, so the answer is held once.
  json::JsonObject components;
  bool moved = false;
  if (value->is_object()) {
    json::JsonObject& top = value->as_object();
    if (auto it = top.find("param"); it != top.end() && it->second.is_object()) {
      components = std::move(it->second.as_object());
      top.erase(it);
      moved = true;
    }
  }
  Response response;
  if (Status st = ReadInto(*value, response); !st.ok()) return std::unexpected(st.error());
  if (moved) {
    response.ParamRaw.clear();
    for (auto& [name, component] : components) response.ParamRaw.insert_or_assign(name, std::move(component));
  }
  return response;
}

namespace {

// Both forms of SiteFromResponse, in one order; `done` runs after each component.
template <class Done>
Site BuildSite(const Response& response, Done done) {
  Site site;
  site.Devices = response.GetDevices();
  done("device");
  site.Things = response.GetThings();
  done("thing");
  site.Rooms = response.GetRooms();
  done("room");
  site.Areas = response.GetAreas();
  done("area");
  site.House = response.GetHouse();
  done("house");
  site.Shortcuts = response.GetShortcuts();
  done("shortcut");
  site.Modes = response.GetModes();
  done("mode");
  site.Timers = response.GetTimers();
  done("timer");
  site.Services.FireAlarm = response.GetTessaroServices();
  return site;
}

}  // namespace

Site SiteFromResponse(const Response& response) {
  return BuildSite(response, [](const char*) {});
}

Site SiteFromResponse(Response&& response) {
  // Each component's generic value goes as soon as its records are decoded, so a big
  // home's site is not held twice.
  return BuildSite(response, [&response](const char* name) { response.ParamRaw.erase(name); });
}

}  // namespace vesk::primevesk
