// Notify: one change notification of the hub core (tessaro), the value of an
// "evt.pd7.notify" envelope on "pt:j1/mt:evt/rt:app/rn:tessaro/ad:1": which change
// ("add", "edit", "delete", "set", ...) of which component kind, with the component
// record for "add" and "edit" and the id for "delete". The getters decode the record.
//
// NotifyFilter selects the notifications a subscriber of the site client's router
// takes; NotifyCh is the subscriber's queue. The router that reads the notifications,
// applies them to the site cache and offers them to subscribers is part of ApiClient
// (api-client.h).
//
// Plain value records, not synchronised: each belongs to the task that decoded it;
// subscribers receive copies.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vesklib/json/record.h"
#include "vesklib/json/value.h"
#include "vesklib/message_ch.h"
#include "vesklib/utils/bounded_queue.h"
#include "vesklib/utils/error.h"
#include "vesklib/vesktype/primevesk/site.h"

namespace vesk::primevesk {

struct Notify {
  json::JsonValue Errors;
  std::string Cmd;                          // "add", "edit", "delete", "set", ...
  std::string Component;                    // "area", "device", ...
  std::optional<json::JsonValue> ParamRaw;  // the record for "add" and "edit"
  json::JsonValue ChangesRaw;
  bool Success = false;
  std::optional<json::JsonValue> Id;  // for "delete", a number; absent when missing or null

  // The record carried in "param" when `Component` names its kind and "param" decodes
  // as that record; absent otherwise.
  std::optional<Device> GetDevice() const;      // "device"
  std::optional<Thing> GetThing() const;        // "thing"
  std::optional<Room> GetRoom() const;          // "room"
  std::optional<Area> GetArea() const;          // "area"
  std::optional<Shortcut> GetShortcut() const;  // "shortcut"
  std::optional<Timer> GetTimer() const;        // "timer"
};
constexpr auto JsonFields(std::type_identity<Notify>) {
  return json::Record<Notify>("Notify", json::Field("errors", &Notify::Errors), json::Field("cmd", &Notify::Cmd),
                              json::Field("component", &Notify::Component), json::Field("param", &Notify::ParamRaw),
                              json::Field("changes", &Notify::ChangesRaw), json::Field("success", &Notify::Success),
                              json::Field("id", &Notify::Id));
}

// A subscriber takes a notification when both fields equal its "cmd" and "component".
struct NotifyFilter {
  std::string Cmd;
  std::string Component;
  bool operator==(const NotifyFilter&) const = default;
};

// Queue of notifications from the router to one subscriber; offers never wait, so a
// full queue misses notifications.
using NotifyCh = std::shared_ptr<BoundedQueue<Notify>>;

inline NotifyCh NewNotifyCh(std::size_t capacity) { return std::make_shared<BoundedQueue<Notify>>(capacity); }

// The notification carried by a received message of type "evt.pd7.notify"; any other
// type gives "wrong vesk msg type", a value that is not a `Notify` its decoding error.
Result<Notify> VeskToNotify(const Message& msg);

}  // namespace vesk::primevesk
