// The notification records, and the part of ApiClient that follows the hub core's
// change notifications: the router tasks, the cache updates and the subscriber tables.
#include "vesklib/vesktype/primevesk/notify.h"

#include <cmath>
#include <exception>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vesklib/json/read.h"
#include "vesklib/log/logger.h"
#include "vesklib/mqtt_transport.h"
#include "vesklib/utils/strcat.h"
#include "vesklib/utils/thread_name.h"
#include "vesklib/vesktype/primevesk/api-client.h"

namespace vesk::primevesk {

using json::JsonValue;

namespace {

constexpr const char* kNotifyMsgType = "evt.pd7.notify";

// The record in "param", or why there is none.
template <class T>
Result<T> DecodeParam(const Notify& n, std::string_view component) {
  if (n.Component != component) {
    return Fail(StrCat("notification of component \"", n.Component, "\" carries no ", component));
  }
  if (!n.ParamRaw) return Fail(StrCat("notification of ", component, " has no param"));
  if (!n.ParamRaw->is_object()) {
    // A null "param" would otherwise read as an empty record with id 0.
    return Fail(StrCat("param of ", component, " notification is ", n.ParamRaw->type_name(), ", not an object"));
  }
  T out{};
  if (Status st = ReadInto(*n.ParamRaw, out); !st.ok()) {
    return Fail(StrCat("param of ", component, " notification does not decode: ", st.message()));
  }
  return out;
}

template <class T>
std::optional<T> Optional(Result<T> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The list of a site that holds components of kind T.
std::vector<Area>& ListOf(Site& s, const Area*) { return s.Areas; }
std::vector<Room>& ListOf(Site& s, const Room*) { return s.Rooms; }
std::vector<Thing>& ListOf(Site& s, const Thing*) { return s.Things; }
std::vector<Device>& ListOf(Site& s, const Device*) { return s.Devices; }
std::vector<Timer>& ListOf(Site& s, const Timer*) { return s.Timers; }
std::vector<Shortcut>& ListOf(Site& s, const Shortcut*) { return s.Shortcuts; }

void UpdateOf(Site& s, const Area& r) { s.UpdateArea(r); }
void UpdateOf(Site& s, const Room& r) { s.UpdateRoom(r); }
void UpdateOf(Site& s, const Thing& r) { s.UpdateThing(r); }
void UpdateOf(Site& s, const Device& r) { s.UpdateDevice(r); }
void UpdateOf(Site& s, const Timer& r) { s.UpdateTimer(r); }
void UpdateOf(Site& s, const Shortcut& r) { s.UpdateShortcut(r); }

}  // namespace

// ---------------------------------------------------------------- records

std::optional<Device> Notify::GetDevice() const { return Optional(DecodeParam<Device>(*this, "device")); }
std::optional<Thing> Notify::GetThing() const { return Optional(DecodeParam<Thing>(*this, "thing")); }
std::optional<Room> Notify::GetRoom() const { return Optional(DecodeParam<Room>(*this, "room")); }
std::optional<Area> Notify::GetArea() const { return Optional(DecodeParam<Area>(*this, "area")); }
std::optional<Shortcut> Notify::GetShortcut() const { return Optional(DecodeParam<Shortcut>(*this, "shortcut")); }
std::optional<Timer> Notify::GetTimer() const { return Optional(DecodeParam<Timer>(*this, "timer")); }

Result<Notify> VeskToNotify(const Message& msg) {
  if (msg.Payload == nullptr || msg.Payload->Type != kNotifyMsgType) return Fail("wrong vesk msg type");
  auto value = ObjectValueOf(*msg.Payload);
  if (!value) return std::unexpected(value.error());
  Notify notify;
  if (Status st = ReadInto(*value, notify); !st.ok()) return std::unexpected(st.error());
  return notify;
}

// ---------------------------------------------------------------- cache updates

namespace {

// "add": appends the record unless a component of its kind already has its id.
template <class T>
Status AddToSite(Site& site, const Notify& n) {
  auto record = DecodeParam<T>(n, n.Component);
  if (!record) return record.error();
  if (site.FindIndex(n.Component, record->ID) == -1) ListOf(site, &*record).push_back(std::move(*record));
  return {};
}

// "edit": replaces the record by id, or appends it.
template <class T>
Status EditInSite(Site& site, const Notify& n) {
  auto record = DecodeParam<T>(n, n.Component);
  if (!record) return record.error();
  UpdateOf(site, *record);
  return {};
}

// Calls `apply` with a null pointer to the record type that `component` names; false
// for a component the cache does not hold.
template <class Apply>
bool WithComponentType(std::string_view component, Apply&& apply) {
  if (component == "area") {
    apply(static_cast<const Area*>(nullptr));
  } else if (component == "room") {
    apply(static_cast<const Room*>(nullptr));
  } else if (component == "thing") {
    apply(static_cast<const Thing*>(nullptr));
  } else if (component == "device") {
    apply(static_cast<const Device*>(nullptr));
  } else if (component == "timer") {
    apply(static_cast<const Timer*>(nullptr));
  } else if (component == "shortcut") {
    apply(static_cast<const Shortcut*>(nullptr));
  } else {
    return false;
  }
  return true;
}

bool IsBaseComponent(const std::string& c) { return c == "area" || c == "device" || c == "thing" || c == "room"; }

}  // namespace

Status ApiClient::UpdateSite(const Notify& n) {
  log::Trace("Command: ", n.Cmd, " & Component:", n.Component);
  const bool widened = tessaro_apps_sync_enabled_.load();
  if (!widened && !IsBaseComponent(n.Component)) {
    log::Debug("Component skipped");
    return {};
  }

  if (n.Cmd == "add" || n.Cmd == "edit") {
    const bool add = n.Cmd == "add";
    MutexLock lock(cache_mu_);
    Status applied;
    // Runs within this call, with cache_mu_ held: the analysis does not follow the lock
    // into a lambda that WithComponentType calls.
    const bool known = WithComponentType(n.Component, [&](const auto* kind) NO_THREAD_SAFETY_ANALYSIS {
      using T = std::remove_cv_t<std::remove_pointer_t<decltype(kind)>>;
      applied = add ? AddToSite<T>(site_cache_, n) : EditInSite<T>(site_cache_, n);
    });
    if (!known) {
      if (add) {
        log::Error("Unknown Component:", n.Component, " cannot be added.");
      } else {
        log::Error("Unknown component update occured. Report this as issue please");
      }
    }
    return applied;
  }
  if (n.Cmd == "delete") return deleteFromCache(n);
  // "set" and any other change leave the cache as it is.
  return {};
}

Status ApiClient::deleteFromCache(const Notify& n) {
  if (!n.Id) return Error(StrCat("delete of ", n.Component, " has no id"));
  if (!n.Id->is_number()) {
    return Error(StrCat("delete of ", n.Component, " has an id that is not a number: ", json::ToJson(*n.Id)));
  }
  const double number = std::trunc(n.Id->as_double());
  // Component ids are 32-bit; a larger number cannot name one and must not be narrowed.
  if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max()) {
    return Error(StrCat("delete of ", n.Component, " has an id out of range: ", json::ToJson(*n.Id)));
  }
  const auto id = static_cast<int32_t>(number);
  Status removed;
  {
    MutexLock lock(cache_mu_);
    removed = site_cache_.RemoveWithID(n.Component, id);
  }
  if (!removed.ok()) {
    log::Error(removed.message());
  } else {
    log::Info(n.Component, " with ID:", id, " is deleted");
  }
  return {};
}

// ---------------------------------------------------------------- subscribers

void ApiClient::RegisterNotifySubscriber(const std::string& name, NotifyCh ch) {
  WriterMutexLock lock(notify_ch_mu_);
  notify_sub_channels_[name] = std::move(ch);
  sub_filters_.erase(name);
}

void ApiClient::RegisterNotifySubscriberWithFilter(const std::string& name, NotifyCh ch, NotifyFilter filter) {
  WriterMutexLock lock(notify_ch_mu_);
  notify_sub_channels_[name] = std::move(ch);
  sub_filters_[name] = std::move(filter);
}

void ApiClient::UnregisterNotifySubscriber(const std::string& name) {
  WriterMutexLock lock(notify_ch_mu_);
  notify_sub_channels_.erase(name);
  sub_filters_.erase(name);
}

void ApiClient::offerToSubscribers(const Notify& notify) {
  ReaderMutexLock lock(notify_ch_mu_);
  for (const auto& [name, ch] : notify_sub_channels_) {
    auto filter = sub_filters_.find(name);
    if (filter != sub_filters_.end() &&
        (filter->second.Cmd != notify.Cmd || filter->second.Component != notify.Component)) {
      continue;
    }
    // Never waits: a slow subscriber must not hold up the cache updates.
    if (!ch->TrySend(notify)) log::Warn("<PV-API> Send channel ", name, " is blocked ");
  }
}

// ---------------------------------------------------------------- router

void ApiClient::StartNotifyRouter() {
  MutexLock starting(stop_mu_);
  // The previous router ends first: it handles what its queue already holds, leaves its
  // registration, and its thread is joined, so reconfiguring many times leaves one task.
  std::list<RouterTask> previous;
  {
    MutexLock lock(router_mu_);
    if (stop_flag_.load()) return;
    for (auto& task : router_tasks_) {
      task.replaced.store(true);
      if (task.inMsgChan) task.inMsgChan->Close();
    }
    previous.splice(previous.end(), router_tasks_);
  }
  if (!previous.empty()) {
    mqtt_transport_->UnregisterChannel(client_id_);
    for (auto& task : previous) {
      if (task.thread.joinable()) task.thread.join();
    }
  }

  MutexLock lock(router_mu_);
  RouterTask& task = router_tasks_.emplace_back();
  task.firstQueue = NewMessageCh(kNotifyInboundCapacity);
  task.inMsgChan = task.firstQueue;
  mqtt_transport_->RegisterChannelWithFilter(client_id_, task.firstQueue, VeskFilter{kTessaroEventTopic, "*", "*"});
  task.thread = std::thread([this, &task] {
    NameThisThread("notify");
    notify_router_started_.store(true);
    MessageCh leftover;
    while (!stop_flag_.load() && !task.replaced.load()) {
      notifyRouter(task, leftover);
      if (stop_flag_.load() || task.replaced.load()) break;
      log::Info("<PV-API> Restarting notify router");
    }
    log::Info("<PV-API> Notify router stopped ");
  });
}

void ApiClient::notifyRouter(RouterTask& task, MessageCh& leftover) {
  MessageCh inbound;
  {
    // Under the lock, so Stop either sees this queue and closes it or this run sees
    // the stop flag: no run is left waiting on a queue nobody will close.
    MutexLock lock(router_mu_);
    if (stop_flag_.load() || task.replaced.load()) return;
    if (task.firstQueue) {
      inbound = std::exchange(task.firstQueue, nullptr);  // registered by StartNotifyRouter
    } else {
      inbound = NewMessageCh(kNotifyInboundCapacity);
      task.inMsgChan = inbound;
      // Only the hub core's event topic concerns this router; filtering at the transport
      // spares every other message (device events above all) a hand-over to this thread
      // that would only end in the topic test below.
      mqtt_transport_->RegisterChannelWithFilter(client_id_, inbound, VeskFilter{kTessaroEventTopic, "*", "*"});
    }
  }
  if (Status st = mqtt_transport_->Subscribe(kTessaroEventTopic); !st.ok()) {
    log::Error("<PV-API> error subscribing to the tessaro event topic: ", st.message());
  }

  // Once the new queue is registered nothing more reaches the previous one; what it
  // still holds arrived before anything in the new queue.
  MessageCh previous = std::exchange(leftover, inbound);
  for (;;) {
    std::optional<Message> msg;
    if (previous) msg = previous->TryReceive();
    if (!msg) {
      previous.reset();
      msg = inbound->Receive();
    }
    if (!msg || stop_flag_.load()) return;

    Status handled;
    try {
      handled = handleRouterMessage(*msg);
    } catch (const std::exception& e) {
      handled = Error(e.what());
    }
    if (!handled.ok()) {
      // The faulty message is not retried; the next run starts afresh.
      log::Error("<PV-API> notify router CRASHED with error :", handled.message());
      return;
    }
  }
}

Status ApiClient::handleRouterMessage(const Message& msg) {
  if (msg.Topic != kTessaroEventTopic) return {};
  auto notify = VeskToNotify(msg);
  if (!notify) {
    log::Debug("<PV-API> Can't cast to Notify. Err:", notify.error().message());
    return {};
  }
  if (Status st = UpdateSite(*notify); !st.ok()) return st;
  if (notify_router_started_.load()) offerToSubscribers(*notify);
  return {};
}

void ApiClient::Stop() {
  MutexLock stopping(stop_mu_);
  // Taken out of the list as StartNotifyRouter takes the previous ones: each task keeps its
  // own element (a list node does not move) and is joined without the lock it takes.
  std::list<RouterTask> stopped;
  {
    MutexLock lock(router_mu_);
    stop_flag_.store(true);
    if (router_tasks_.empty()) return;
    // Closing first lets a delivery that waits on a full router queue give up at once.
    for (auto& task : router_tasks_) {
      if (task.inMsgChan) task.inMsgChan->Close();
    }
    stopped.splice(stopped.end(), router_tasks_);
  }
  // No run registers after the stop flag is set, so this removes the last registration.
  mqtt_transport_->UnregisterChannel(client_id_);
  for (auto& task : stopped) {
    if (task.thread.joinable()) task.thread.join();
  }
}

}  // namespace vesk::primevesk
