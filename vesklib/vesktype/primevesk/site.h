// Site: the structure of the home as the hub core (tessaro) keeps it — devices and
// their services, things, rooms, areas, shortcuts, modes, timers, house and hub state —
// with the operations that find, replace and remove components by id.
//
// The records are read from the hub core's JSON and written again, unchanged in form,
// when the site goes to the partner. Each record's JSON form is the JsonFields list
// beside it (json/record.h): keys, member order and which members are left out when
// empty, as the hub core has them. Beyond that:
//   - std::optional stands for a value that may be absent; absent is written as null
//     (or left out where the key is omitted when empty);
//   - free-form values (`Any`, `AnyMap`) are held as read, numbers as 64-bit floats,
//     object members in ascending byte order, and written back in that form;
//   - map keys are written in ascending order of their text (ids in decimal).
// Reading matches keys exactly, else ignoring letter case, and ignores unknown keys;
// a value of the wrong JSON type fails the read.
//
// Plain value records, not synchronised: the owner (the site client's cache lock, or
// the task that made the record) guards them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesklib/json/record.h"
#include "vesklib/json/value.h"
#include "vesklib/utils/error.h"

namespace vesk::primevesk {

// Any JSON value as read; numbers are held as floats.
using Any = json::JsonValue;
// A JSON object of free-form values, or absent (written as null).
using AnyMap = std::optional<json::JsonObject>;

// A point in time in the zone offset it was written with, as RFC 3339 carries it.
// The default is the unset time, written 0001-01-01T00:00:00Z.
struct Timestamp {
  // Seconds since 1970-01-01T00:00:00Z; the default is 0001-01-01T00:00:00Z.
  int64_t unix_seconds = kZeroUnixSeconds;
  int32_t nanos = 0;           // 0 … 999,999,999
  int32_t offset_seconds = 0;  // east of UTC; 0 is written as "Z"

  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  bool operator==(const Timestamp&) const = default;

  // "2006-01-02T15:04:05.999999999+07:00" with trailing fraction zeros removed;
  // an error for a year outside 0000–9999.
  Result<std::string> Format() const;
  // Reads an RFC 3339 date-time ("…T…", optional fraction, "Z" or ±hh:mm).
  static Result<Timestamp> Parse(std::string_view text);
};

// The house time's JSON form (a string, RFC 3339): written by hand, as a time outside
// years 0–9999 fails the writer.
void WriteJson(json::Writer& w, const Timestamp& t);
Status ReadInto(const json::JsonValue& v, Timestamp& out);

// Every site record holds the numbers of its free-form members as floats.
template <class R, class... F>
constexpr auto SiteRecord(std::string_view name, F... fields) {
  return json::Record<R>(name, fields...).FloatNumbers();
}

// The adapter address of a device.
struct Vesk {
  std::string Adapter;
  std::string Address;
  std::string Group;
  bool operator==(const Vesk&) const = default;
};
constexpr auto JsonFields(std::type_identity<Vesk>) {
  return SiteRecord<Vesk>("Vesk", json::Field("adapter", &Vesk::Adapter), json::Field("address", &Vesk::Address),
                          json::Field("group", &Vesk::Group));
}

// User-facing settings of a device, room, shortcut or timer.
struct Client {
  std::optional<std::string> Name;
  std::optional<std::string> OpenStateType;
  bool operator==(const Client&) const = default;
};
constexpr auto JsonFields(std::type_identity<Client>) {
  return SiteRecord<Client>("Client", json::OmitEmpty("name", &Client::Name),
                            json::OmitEmpty("openStateType", &Client::OpenStateType));
}

// One service of a device.
struct Service {
  std::string Addr;
  bool Enabled = false;
  std::optional<std::vector<std::string>> Interfaces;
  AnyMap Props;
  bool operator==(const Service&) const = default;
};
constexpr auto JsonFields(std::type_identity<Service>) {
  return SiteRecord<Service>("Service", json::OmitEmpty("addr", &Service::Addr),
                             json::OmitEmpty("enabled", &Service::Enabled),
                             json::Field("intf", &Service::Interfaces), json::Field("props", &Service::Props));
}

struct Device {
  primevesk::Vesk Vesk;
  primevesk::Client Client;
  std::optional<std::string> Functionality;
  std::optional<std::map<std::string, primevesk::Service>> Service;  // by service name
  int32_t ID = 0;
  bool Lrn = false;
  std::string Model;
  std::string ModelAlias;
  AnyMap Param;
  bool Problem = false;
  std::optional<int32_t> Room;  // id of the device's room
  AnyMap Changes;
  std::optional<int32_t> ThingID;  // id of the device's thing
  AnyMap Type;
  bool operator==(const Device&) const = default;
};
constexpr auto JsonFields(std::type_identity<Device>) {
  using R = Device;
  return SiteRecord<R>("Device", json::Field("vesk", &R::Vesk), json::Field("client", &R::Client),
                       json::Field("functionality", &R::Functionality), json::Field("services", &R::Service),
                       json::Field("id", &R::ID), json::Field("lrn", &R::Lrn), json::Field("model", &R::Model),
                       json::Field("modelAlias", &R::ModelAlias), json::Field("param", &R::Param),
                       json::Field("problem", &R::Problem), json::Field("room", &R::Room),
                       json::Field("changes", &R::Changes), json::Field("thing", &R::ThingID),
                       json::Field("type", &R::Type));
}

// A physical product that groups devices.
struct Thing {
  int32_t ID = 0;
  std::string Address;
  std::string Name;
  std::vector<int32_t> Devices;
  std::map<std::string, std::string> Props;
  int32_t RoomID = 0;
  bool operator==(const Thing&) const = default;
};
constexpr auto JsonFields(std::type_identity<Thing>) {
  return SiteRecord<Thing>("Thing", json::Field("id", &Thing::ID), json::Field("addr", &Thing::Address),
                           json::Field("name", &Thing::Name), json::OmitEmpty("devices", &Thing::Devices),
                           json::OmitEmpty("props", &Thing::Props), json::Field("room", &Thing::RoomID));
}

struct RoomHeating {
  double Desired = 0;
  double Target = 0;
  bool Thermostat = false;
  bool Actuator = false;
  std::string Power;
  bool operator==(const RoomHeating&) const = default;
};
constexpr auto JsonFields(std::type_identity<RoomHeating>) {
  using R = RoomHeating;
  return SiteRecord<R>("RoomHeating", json::Field("desired", &R::Desired), json::Field("target", &R::Target),
                       json::Field("thermostat", &R::Thermostat), json::Field("actuator", &R::Actuator),
                       json::Field("power", &R::Power));
}

struct RoomParams {
  RoomHeating Heating;
  Any Lighting;
  Any Security;
  std::optional<std::vector<std::string>> Sensors;
  Any Shading;
  Any Triggers;
  bool operator==(const RoomParams&) const = default;
};
constexpr auto JsonFields(std::type_identity<RoomParams>) {
  using R = RoomParams;
  return SiteRecord<R>("RoomParams", json::Field("heating", &R::Heating), json::Field("lighting", &R::Lighting),
                       json::Field("security", &R::Security), json::Field("sensors", &R::Sensors),
                       json::Field("shading", &R::Shading), json::Field("triggers", &R::Triggers));
}

struct Room {
  std::string Alias;
  int32_t ID = 0;
  RoomParams Param;
  primevesk::Client Client;
  std::optional<std::string> Type;
  std::optional<int32_t> Area;  // id of the room's area
  bool Outside = false;
  bool operator==(const Room&) const = default;
};
constexpr auto JsonFields(std::type_identity<Room>) {
  return SiteRecord<Room>("Room", json::Field("alias", &Room::Alias), json::Field("id", &Room::ID),
                          json::Field("param", &Room::Param), json::Field("client", &Room::Client),
                          json::Field("type", &Room::Type), json::Field("area", &Room::Area),
                          json::Field("outside", &Room::Outside));
}

struct AreaProps {
  std::string HNumber;
  std::string TransNr;
  bool operator==(const AreaProps&) const = default;
};
constexpr auto JsonFields(std::type_identity<AreaProps>) {
  return SiteRecord<AreaProps>("AreaProps", json::Field("hNumber", &AreaProps::HNumber),
                               json::Field("transNr", &AreaProps::TransNr));
}

struct Area {
  int32_t ID = 0;
  std::string Name;
  std::string Type;
  AreaProps Props;
  bool operator==(const Area&) const = default;
};
constexpr auto JsonFields(std::type_identity<Area>) {
  return SiteRecord<Area>("Area", json::Field("id", &Area::ID), json::Field("name", &Area::Name),
                          json::Field("type", &Area::Type), json::Field("props", &Area::Props));
}

// Free-form actions on one device or one room.
using ActionDevice = AnyMap;
using ActionRoom = AnyMap;

struct ShortcutAction {
  std::optional<std::map<int32_t, ActionDevice>> Device;  // by device id
  std::optional<std::map<int32_t, ActionRoom>> Room;      // by room id
  bool operator==(const ShortcutAction&) const = default;
};
constexpr auto JsonFields(std::type_identity<ShortcutAction>) {
  return SiteRecord<ShortcutAction>("ShortcutAction", json::Field("device", &ShortcutAction::Device),
                                    json::Field("room", &ShortcutAction::Room));
}

struct Shortcut {
  int32_t ID = 0;
  primevesk::Client Client;
  ShortcutAction Action;
  bool operator==(const Shortcut&) const = default;
};
constexpr auto JsonFields(std::type_identity<Shortcut>) {
  return SiteRecord<Shortcut>("Shortcut", json::Field("id", &Shortcut::ID), json::Field("client", &Shortcut::Client),
                              json::Field("action", &Shortcut::Action));
}

struct ModeAction {
  ActionDevice Device;
  ActionRoom Room;
  bool operator==(const ModeAction&) const = default;
};
constexpr auto JsonFields(std::type_identity<ModeAction>) {
  return SiteRecord<ModeAction>("ModeAction", json::Field("device", &ModeAction::Device),
                                json::Field("room", &ModeAction::Room));
}

struct Mode {
  std::string Id;
  ModeAction Action;
  bool operator==(const Mode&) const = default;
};
constexpr auto JsonFields(std::type_identity<Mode>) {
  return SiteRecord<Mode>("Mode", json::Field("id", &Mode::Id), json::Field("action", &Mode::Action));
}

// Keys are the field names themselves, read ignoring letter case.
struct TimerAction {
  std::string Type;
  int32_t Shortcut = 0;
  std::string Mode;
  ShortcutAction Action;
  bool operator==(const TimerAction&) const = default;
};
constexpr auto JsonFields(std::type_identity<TimerAction>) {
  using R = TimerAction;
  return SiteRecord<R>("TimerAction", json::Field("Type", &R::Type), json::Field("Shortcut", &R::Shortcut),
                       json::Field("Mode", &R::Mode), json::Field("Action", &R::Action));
}

struct Timer {
  TimerAction Action;
  primevesk::Client Client;
  bool Enabled = false;
  AnyMap Time;
  int32_t ID = 0;
  bool operator==(const Timer&) const = default;
};
constexpr auto JsonFields(std::type_identity<Timer>) {
  return SiteRecord<Timer>("Timer", json::Field("Action", &Timer::Action), json::Field("client", &Timer::Client),
                           json::Field("enabled", &Timer::Enabled), json::Field("time", &Timer::Time),
                           json::Field("id", &Timer::ID));
}

struct House {
  Any Learning;
  std::string Mode;
  Timestamp Time;
  bool operator==(const House&) const = default;
};
constexpr auto JsonFields(std::type_identity<House>) {
  return SiteRecord<House>("House", json::Field("learning", &House::Learning), json::Field("mode", &House::Mode),
                           json::Field("time", &House::Time));
}

struct HubMode {
  std::string Current;
  std::string Previous;
  bool operator==(const HubMode&) const = default;
};
constexpr auto JsonFields(std::type_identity<HubMode>) {
  return SiteRecord<HubMode>("HubMode", json::Field("current", &HubMode::Current),
                             json::Field("prev", &HubMode::Previous));
}

struct Hub {
  HubMode Mode;
  bool operator==(const Hub&) const = default;
};
constexpr auto JsonFields(std::type_identity<Hub>) { return SiteRecord<Hub>("Hub", json::Field("mode", &Hub::Mode)); }

struct TessaroServices {
  AnyMap FireAlarm;
  bool operator==(const TessaroServices&) const = default;
};
constexpr auto JsonFields(std::type_identity<TessaroServices>) {
  return SiteRecord<TessaroServices>("TessaroServices", json::Field("fireAlarm", &TessaroServices::FireAlarm));
}

// Every key but "service" is left out when empty.
struct Site {
  int32_t ID = 0;
  std::vector<Device> Devices;
  std::vector<Thing> Things;
  std::vector<Room> Rooms;
  std::optional<primevesk::House> House;
  std::optional<primevesk::Hub> Hub;
  std::vector<Area> Areas;
  std::vector<Shortcut> Shortcuts;
  TessaroServices Services;
  std::vector<Mode> Modes;
  std::vector<Timer> Timers;
  bool Problem = false;
  bool operator==(const Site&) const = default;

  // Position of the first component of kind `component` ("area", "room", "thing",
  // "timer", "device", "shortcut") with that id, or -1. Other kinds log
  // "Component does not support find index." and give -1.
  int FindIndex(std::string_view component, int32_t id) const;

  // Removes the first component with that id; the last one of the list takes its
  // place. Errors: "RemoveWithID: <name> does not support removal",
  // "RemoveWithID: <Kind> ID:<id> not found". The site is unchanged on error.
  Status RemoveWithID(std::string_view component, int32_t id);

  // Replace the component with the record's id as a whole, or append it when absent.
  void UpdateDevice(const Device& device);
  void UpdateArea(const Area& area);
  void UpdateRoom(const Room& room);
  void UpdateThing(const Thing& thing);
  void UpdateTimer(const Timer& timer);
  void UpdateShortcut(const Shortcut& shortcut);
};
constexpr auto JsonFields(std::type_identity<Site>) {
  return SiteRecord<Site>("Site", json::OmitEmpty("id", &Site::ID), json::OmitEmpty("device", &Site::Devices),
                          json::OmitEmpty("thing", &Site::Things), json::OmitEmpty("room", &Site::Rooms),
                          json::OmitEmpty("house", &Site::House), json::OmitEmpty("hub", &Site::Hub),
                          json::OmitEmpty("area", &Site::Areas), json::OmitEmpty("shortcut", &Site::Shortcuts),
                          json::Field("service", &Site::Services), json::OmitEmpty("mode", &Site::Modes),
                          json::OmitEmpty("timer", &Site::Timers), json::OmitEmpty("problem", &Site::Problem));
}

// The site's JSON text, or the writer's error.
Result<std::string> EncodeSite(const Site& site);
// Parses a site from JSON text (free-form numbers as floats).
Result<Site> DecodeSite(std::string_view text);

}  // namespace vesk::primevesk
