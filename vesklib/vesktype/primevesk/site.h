// Site: the structure of the home as the hub core (tessaro) keeps it — devices and
// their services, things, rooms, areas, shortcuts, modes, timers, house and hub state —
// with the operations that find, replace and remove components by id.
//
// The records are read from the hub core's JSON and written again, unchanged in form,
// when the site goes to the partner. Their JSON keys, member order, omit-when-empty and
// null rules are those of the hub core:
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

#include "vesklib/json/value.h"
#include "vesklib/json/writer.h"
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

// The adapter address of a device.
struct Vesk {
  std::string Adapter;  // "adapter"
  std::string Address;  // "address"
  std::string Group;    // "group"
  bool operator==(const Vesk&) const = default;
};

// User-facing settings of a device, room, shortcut or timer.
struct Client {
  std::optional<std::string> Name;           // "name", left out when absent
  std::optional<std::string> OpenStateType;  // "openStateType", left out when absent
  bool operator==(const Client&) const = default;
};

// One service of a device.
struct Service {
  std::string Addr;                                    // "addr", omitted when empty
  bool Enabled = false;                                // "enabled", omitted when false
  std::optional<std::vector<std::string>> Interfaces;  // "intf"
  AnyMap Props;                                        // "props"
  bool operator==(const Service&) const = default;
};

struct Device {
  primevesk::Vesk Vesk;                                        // "vesk"
  primevesk::Client Client;                                    // "client"
  std::optional<std::string> Functionality;                    // "functionality"
  std::optional<std::map<std::string, primevesk::Service>> Service;  // "services"
  int32_t ID = 0;                                              // "id"
  bool Lrn = false;                                            // "lrn"
  std::string Model;                                           // "model"
  std::string ModelAlias;                                      // "modelAlias"
  AnyMap Param;                                                // "param"
  bool Problem = false;                                        // "problem"
  std::optional<int32_t> Room;                                 // "room": id of the device's room
  AnyMap Changes;                                              // "changes"
  std::optional<int32_t> ThingID;                              // "thing": id of the device's thing
  AnyMap Type;                                                 // "type"
  bool operator==(const Device&) const = default;
};

// A physical product that groups devices.
struct Thing {
  int32_t ID = 0;                            // "id"
  std::string Address;                       // "addr"
  std::string Name;                          // "name"
  std::vector<int32_t> Devices;              // "devices", omitted when empty
  std::map<std::string, std::string> Props;  // "props", omitted when empty
  int32_t RoomID = 0;                        // "room"
  bool operator==(const Thing&) const = default;
};

struct RoomHeating {
  double Desired = 0;      // "desired"
  double Target = 0;       // "target"
  bool Thermostat = false; // "thermostat"
  bool Actuator = false;   // "actuator"
  std::string Power;       // "power"
  bool operator==(const RoomHeating&) const = default;
};

struct RoomParams {
  RoomHeating Heating;                              // "heating"
  Any Lighting;                                     // "lighting"
  Any Security;                                     // "security"
  std::optional<std::vector<std::string>> Sensors;  // "sensors"
  Any Shading;                                      // "shading"
  Any Triggers;                                     // "triggers"
  bool operator==(const RoomParams&) const = default;
};

struct Room {
  std::string Alias;                // "alias"
  int32_t ID = 0;                   // "id"
  RoomParams Param;                 // "param"
  primevesk::Client Client;         // "client"
  std::optional<std::string> Type;  // "type"
  std::optional<int32_t> Area;      // "area": id of the room's area
  bool Outside = false;             // "outside"
  bool operator==(const Room&) const = default;
};

struct AreaProps {
  std::string HNumber;  // "hNumber"
  std::string TransNr;  // "transNr"
  bool operator==(const AreaProps&) const = default;
};

struct Area {
  int32_t ID = 0;     // "id"
  std::string Name;   // "name"
  std::string Type;   // "type"
  AreaProps Props;    // "props"
  bool operator==(const Area&) const = default;
};

// Free-form actions on one device or one room.
using ActionDevice = AnyMap;
using ActionRoom = AnyMap;

struct ShortcutAction {
  std::optional<std::map<int32_t, ActionDevice>> Device;  // "device": by device id
  std::optional<std::map<int32_t, ActionRoom>> Room;      // "room": by room id
  bool operator==(const ShortcutAction&) const = default;
};

struct Shortcut {
  int32_t ID = 0;            // "id"
  primevesk::Client Client;  // "client"
  ShortcutAction Action;     // "action"
  bool operator==(const Shortcut&) const = default;
};

struct ModeAction {
  ActionDevice Device;  // "device"
  ActionRoom Room;      // "room"
  bool operator==(const ModeAction&) const = default;
};

struct Mode {
  std::string Id;     // "id"
  ModeAction Action;  // "action"
  bool operator==(const Mode&) const = default;
};

// Keys are the field names themselves, read ignoring letter case.
struct TimerAction {
  std::string Type;       // "Type"
  int32_t Shortcut = 0;   // "Shortcut"
  std::string Mode;       // "Mode"
  ShortcutAction Action;  // "Action"
  bool operator==(const TimerAction&) const = default;
};

struct Timer {
  TimerAction Action;        // "Action", read ignoring letter case
  primevesk::Client Client;  // "client"
  bool Enabled = false;      // "enabled"
  AnyMap Time;               // "time"
  int32_t ID = 0;            // "id"
  bool operator==(const Timer&) const = default;
};

struct House {
  Any Learning;    // "learning"
  std::string Mode;  // "mode"
  Timestamp Time;  // "time"
  bool operator==(const House&) const = default;
};

struct HubMode {
  std::string Current;   // "current"
  std::string Previous;  // "prev"
  bool operator==(const HubMode&) const = default;
};

struct Hub {
  HubMode Mode;  // "mode"
  bool operator==(const Hub&) const = default;
};

struct TessaroServices {
  AnyMap FireAlarm;  // "fireAlarm"
  bool operator==(const TessaroServices&) const = default;
};

// Every key but "service" is left out when empty.
struct Site {
  int32_t ID = 0;                          // "id"
  std::vector<Device> Devices;             // "device"
  std::vector<Thing> Things;               // "thing"
  std::vector<Room> Rooms;                 // "room"
  std::optional<primevesk::House> House;   // "house"
  std::optional<primevesk::Hub> Hub;       // "hub"
  std::vector<Area> Areas;                 // "area"
  std::vector<Shortcut> Shortcuts;         // "shortcut"
  TessaroServices Services;                // "service": always written
  std::vector<Mode> Modes;                 // "mode"
  std::vector<Timer> Timers;               // "timer"
  bool Problem = false;                    // "problem"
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

// JSON form of every record. A write failure (a non-finite float, a time outside
// years 0–9999) marks the writer failed; see json::Writer::ok().
void WriteJson(json::Writer& w, const Timestamp& t);
void WriteJson(json::Writer& w, const Vesk& r);
void WriteJson(json::Writer& w, const Client& r);
void WriteJson(json::Writer& w, const Service& r);
void WriteJson(json::Writer& w, const Device& r);
void WriteJson(json::Writer& w, const Thing& r);
void WriteJson(json::Writer& w, const RoomHeating& r);
void WriteJson(json::Writer& w, const RoomParams& r);
void WriteJson(json::Writer& w, const Room& r);
void WriteJson(json::Writer& w, const AreaProps& r);
void WriteJson(json::Writer& w, const Area& r);
void WriteJson(json::Writer& w, const ShortcutAction& r);
void WriteJson(json::Writer& w, const Shortcut& r);
void WriteJson(json::Writer& w, const ModeAction& r);
void WriteJson(json::Writer& w, const Mode& r);
void WriteJson(json::Writer& w, const TimerAction& r);
void WriteJson(json::Writer& w, const Timer& r);
void WriteJson(json::Writer& w, const House& r);
void WriteJson(json::Writer& w, const HubMode& r);
void WriteJson(json::Writer& w, const Hub& r);
void WriteJson(json::Writer& w, const TessaroServices& r);
void WriteJson(json::Writer& w, const Site& r);

Status ReadInto(const json::JsonValue& v, Timestamp& out);
Status ReadInto(const json::JsonValue& v, Vesk& out);
Status ReadInto(const json::JsonValue& v, Client& out);
Status ReadInto(const json::JsonValue& v, Service& out);
Status ReadInto(const json::JsonValue& v, Device& out);
Status ReadInto(const json::JsonValue& v, Thing& out);
Status ReadInto(const json::JsonValue& v, RoomHeating& out);
Status ReadInto(const json::JsonValue& v, RoomParams& out);
Status ReadInto(const json::JsonValue& v, Room& out);
Status ReadInto(const json::JsonValue& v, AreaProps& out);
Status ReadInto(const json::JsonValue& v, Area& out);
Status ReadInto(const json::JsonValue& v, ShortcutAction& out);
Status ReadInto(const json::JsonValue& v, Shortcut& out);
Status ReadInto(const json::JsonValue& v, ModeAction& out);
Status ReadInto(const json::JsonValue& v, Mode& out);
Status ReadInto(const json::JsonValue& v, TimerAction& out);
Status ReadInto(const json::JsonValue& v, Timer& out);
Status ReadInto(const json::JsonValue& v, House& out);
Status ReadInto(const json::JsonValue& v, HubMode& out);
Status ReadInto(const json::JsonValue& v, Hub& out);
Status ReadInto(const json::JsonValue& v, TessaroServices& out);
Status ReadInto(const json::JsonValue& v, Site& out);

// The site's JSON text, or the writer's error.
Result<std::string> EncodeSite(const Site& site);
// Parses a site from JSON text (free-form numbers as floats).
Result<Site> DecodeSite(std::string_view text);

}  // namespace vesk::primevesk
