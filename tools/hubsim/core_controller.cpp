/*
 * Keeps a site in memory, answers requests for parts of it and changes it as notifications arrive.
 * Both kinds of message pass through one filtered queue to one task, so a request sees the changes
 * queued ahead of it. The site is shared with callers on other threads through SetSite and
 * CurrentSite, and site_mu_ is held only while it is read, written or copied. The free functions
 * at the top of the public part build and publish the same notifications that the controller can
 * follow.
 */
#include "tools/hubsim/core_controller.h"

#include <thread>

#include <cmath>
#include <utility>
#include <vector>

#include "vesklib/json/read.h"
#include "vesklib/json/writer.h"
#include "vesklib/log/logger.h"
#include "vesklib/utils/strcat.h"

namespace lumetra::hubsim {

namespace json = vesk::json;
namespace pv = vesk::primevesk;
namespace log = vesk::log;

namespace {

constexpr const char* kRequestType = "cmd.pd7.request";
constexpr const char* kResponseType = "evt.pd7.response";
constexpr const char* kNotifyType = "evt.pd7.notify";
constexpr const char* kServiceName = "tessaro";
constexpr std::size_t kInboundCapacity = 10;

// What the service asks for when a request names no components.
const std::vector<std::string> kDefaultComponents = {"thing", "device", "room", "area"};

// WriteJson is called unqualified so that argument-dependent lookup finds the overload for each
// record type. An empty list comes out as [].
template <class T>
void WriteList(json::Writer& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const auto& record : list) WriteJson(w, record);
  w.EndArray();
}

// Writes one component of the site under its name; false for a name the hub core
// does not know.
bool WriteComponent(json::Writer& w, const pv::Site& site, const std::string& name) {
  // Each branch writes the key itself, so an unknown name leaves no key without a value in the
  // output.
  if (name == "thing") {
    w.Key(name);
    WriteList(w, site.Things);
  } else if (name == "device") {
    w.Key(name);
    WriteList(w, site.Devices);
  } else if (name == "room") {
    w.Key(name);
    WriteList(w, site.Rooms);
  } else if (name == "area") {
    w.Key(name);
    WriteList(w, site.Areas);
  } else if (name == "shortcut") {
    w.Key(name);
    WriteList(w, site.Shortcuts);
  } else if (name == "mode") {
    w.Key(name);
    WriteList(w, site.Modes);
  } else if (name == "timer") {
    w.Key(name);
    WriteList(w, site.Timers);
  } else if (name == "house") {
    w.Key(name);
    // The house is a single optional record, so its absence is written as null where the list
    // components would give [].
    if (site.House) {
      WriteJson(w, *site.House);
    } else {
      w.Null();
    }
  } else if (name == "service") {
    w.Key(name);
    WriteJson(w, site.Services);
  } else {
    return false;
  }
  return true;
}

// Gives null for a value that is not an object as well as for a missing key, so lookups can be
// chained without type checks. The pointer refers into v and must not outlive it.
const json::JsonValue* Member(const json::JsonValue& v, std::string_view key) {
  return v.is_object() ? json::FindMember(v.as_object(), key) : nullptr;
}

// A missing member and one of another type both read as empty, so a request with "cmd": 5 ends up
// as an unsupported command.
std::string StringMember(const json::JsonValue& v, std::string_view key) {
  const json::JsonValue* m = Member(v, key);
  return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

// The null check covers a notification that came without "param", so callers can pass the lookup
// result straight in.
template <class T>
vesk::Status ReadRecord(const json::JsonValue* param, T& out) {
  if (param == nullptr || !param->is_object()) return vesk::Error("notification without a component record");
  return ReadInto(*param, out);
}

// Applies one add/edit/delete to the site, as the hub core keeps it.
vesk::Status ApplyToSite(pv::Site& site, const std::string& cmd, const std::string& component,
                         const json::JsonValue& value) {
  const json::JsonValue* param = Member(value, "param");
  if (cmd == "delete") {
    const json::JsonValue* id = Member(value, "id");
    if (id == nullptr || !id->is_number()) return vesk::Error("delete without a numeric id");
    // The fraction is cut off: an id of 7.9 removes record 7. The status of the removal is passed
    // on to the caller.
    return site.RemoveWithID(component, static_cast<int32_t>(std::trunc(id->as_double())));
  }
  if (cmd != "add" && cmd != "edit") return vesk::Error(vesk::StrCat("nothing to apply for ", cmd));
  // An "add" whose id is already in the site leaves the stored record alone and still succeeds: if
  // room 3 exists, FindIndex gives 0 or more and the update is skipped. An "edit" goes to the
  // update call without that lookup.
  const bool add = cmd == "add";
  if (component == "area") {
    pv::Area r;
    if (auto st = ReadRecord(param, r); !st.ok()) return st;
    if (!add || site.FindIndex(component, r.ID) < 0) site.UpdateArea(r);
  } else if (component == "room") {
    pv::Room r;
    if (auto st = ReadRecord(param, r); !st.ok()) return st;
    if (!add || site.FindIndex(component, r.ID) < 0) site.UpdateRoom(r);
  } else if (component == "thing") {
    pv::Thing r;
    if (auto st = ReadRecord(param, r); !st.ok()) return st;
    if (!add || site.FindIndex(component, r.ID) < 0) site.UpdateThing(r);
  } else if (component == "device") {
    pv::Device r;
    if (auto st = ReadRecord(param, r); !st.ok()) return st;
    if (!add || site.FindIndex(component, r.ID) < 0) site.UpdateDevice(r);
  } else {
    // Only the four components above can be added or edited, although WriteComponent serves more.
    // A "delete" has returned earlier and doesn't pass this check.
    return vesk::Error(vesk::StrCat("component ", component, " is not kept by the simulator"));
  }
  return {};
}

}  // namespace

vesk::VeskMessage NewNotificationMessage(const Notification& n) {
  vesk::RawJson value;
  // The writer appends to value.text in place, so value may be moved only after the writer is
  // done.
  json::Writer w(value.text);
  w.BeginObject().Member("cmd", n.cmd).Member("component", n.component);
  if (n.param) {
    w.Key("param");
    json::Write(w, *n.param);
  }
  w.Member("success", true);
  if (n.id) {
    w.Key("id");
    json::Write(w, *n.id);
  }
  w.EndObject();
  // There is no status to return here, so a writing error travels inside the message value.
  if (!w.ok()) value.error = w.error();
  return vesk::NewMessage(kNotifyType, kServiceName, "object", std::move(value), std::nullopt, std::nullopt,
                          nullptr);
}

vesk::Status PublishNotification(vesk::MqttTransport& transport, const vesk::VeskMessage& notification,
                                 std::chrono::milliseconds confirm_timeout) {
  // With the default of zero the call neither subscribes nor waits; success then means only that
  // the publish call succeeded.
  if (confirm_timeout.count() <= 0) return transport.PublishToTopic(kCoreEventTopic, notification);
  if (auto st = transport.Subscribe(kCoreEventTopic); !st.ok()) return st;
  const std::string channel = vesk::StrCat("hubsim-notify-", vesk::NewUUID());
  auto echo = vesk::NewMessageCh(1);
  const std::string uid = notification.UID;
  // Registered before publishing, so that a quick echo is not missed. Other notifications share
  // the topic, hence the match on UID, and a single echo is enough, hence the capacity of 1.
  transport.RegisterChannelWithFilterFunc(
      channel, echo, [uid](const std::string& topic, const vesk::Address&, const vesk::VeskMessage& msg) {
        return topic == kCoreEventTopic && msg.UID == uid;
      });
  vesk::Status st = transport.PublishToTopic(kCoreEventTopic, notification);
  // A failed publish skips the wait. A timeout is reported although the notification has already
  // been published, so a caller that tries again may send it twice.
  if (st.ok() && !echo->ReceiveFor(confirm_timeout)) {
    st = vesk::Error(vesk::StrCat("the broker did not pass the notification on within ", confirm_timeout.count(), " ms"));
  }
  // Errors after the registration are kept in st instead of returned at once, so that this cleanup
  // runs for them too.
  transport.UnregisterChannel(channel);
  echo->Close();
  return st;
}

CoreController::CoreController(vesk::MqttTransport& transport, CoreControllerOptions options)
    : transport_(transport),
      options_(std::move(options)),
      site_(options_.site),
      inbound_(transport, "hubsim-core-", kInboundCapacity, "<hubsim-core> handling a message failed: ") {}

CoreController::~CoreController() { Stop(); }

vesk::Status CoreController::Start() {
  if (inbound_.started()) return {};
  if (auto st = transport_.Subscribe(kCoreRequestTopic); !st.ok()) return st;
  if (options_.follow_notifications) {
    if (auto st = transport_.Subscribe(kCoreEventTopic); !st.ok()) return st;
  }
  const bool follow = options_.follow_notifications;
  // The filter admits exactly two pairs of topic and type. The task's callback relies on this when
  // it treats whatever is not a request as a notification.
  transport_.RegisterChannelWithFilterFunc(
      inbound_.channel_name(), inbound_.queue(), [follow](const std::string& topic, const vesk::Address&, const vesk::VeskMessage& msg) {
        if (topic == kCoreRequestTopic) return msg.Type == kRequestType;
        return follow && topic == kCoreEventTopic && msg.Type == kNotifyType;
      });
  inbound_.Start([this](const vesk::Message& msg) {
    if (msg.Payload->Type == kRequestType) {
      HandleRequest(*msg.Payload);
    } else {
      ApplyNotification(*msg.Payload);
    }
  });
  return {};
}

void CoreController::Stop() { inbound_.Stop(); }

// Changes applied earlier from notifications are lost along with the old site.
void CoreController::SetSite(pv::Site site) {
  std::lock_guard lock(site_mu_);
  site_ = std::move(site);
}

pv::Site CoreController::CurrentSite() const {
  std::lock_guard lock(site_mu_);
  return site_;
}

void CoreController::Print(const std::string& line) const {
  if (options_.print) options_.print(line);
}

std::string CoreController::ResponseValueFor(const json::JsonValue& request) const {
  std::string cmd = StringMember(request, "cmd");
  std::vector<std::string> components;
  if (const json::JsonValue* param = Member(request, "param")) {
    if (const json::JsonValue* list = Member(*param, "components"); list != nullptr && list->is_array()) {
      for (const auto& c : list->as_array()) {
        if (c.is_string()) components.push_back(c.as_string());
      }
    }
  }
  // Entries that are not strings were skipped, so ["room", 7] asks for rooms only, while a list
  // that is missing, empty or without a single string gets the four defaults.
  if (components.empty()) components = kDefaultComponents;

  std::string out;
  json::Writer w(out);
  w.BeginObject();
  // An unsupported command still gets a complete answer: the error text, an empty "param" and
  // "success" false.
  if (cmd != "get") {
    w.Member("errors", vesk::StrCat("unsupported cmd \"", cmd, "\"")).Member("cmd", cmd);
    w.Key("param").BeginObject().EndObject();
  } else {
    w.Key("errors").Null().Member("cmd", cmd);
    w.Key("param").BeginObject();
    // Held for the whole loop, so the components in one answer come from the same state of the
    // site.
    std::lock_guard lock(site_mu_);
    // The result is ignored on purpose of form: a name that is not known is simply left out, so
    // ["room", "foo"] yields a "param" with "room" alone.
    for (const auto& name : components) WriteComponent(w, site_, name);
    w.EndObject();
  }
  w.Key("requestId");
  // Echoed as it came, whatever its JSON type, so the requester can match the answer; null when
  // the request had none.
  if (const json::JsonValue* id = Member(request, "requestId")) {
    json::Write(w, *id);
  } else {
    w.Null();
  }
  w.Member("success", cmd == "get").Key("id").Null();
  w.EndObject();
  return out;
}

void CoreController::HandleRequest(const vesk::VeskMessage& request) {
  json::JsonValue value;
  if (auto st = request.GetObjectValue(value); !st.ok()) {
    log::Warn("<hubsim-core> site request with an unreadable value: ", st.message());
    // Resetting to an empty value drops anything half read. The command then reads as "", so the
    // requester gets an "unsupported cmd" answer instead of silence.
    value = json::JsonValue();
  }
  if (request.ResponseToTopic.empty()) {
    log::Warn("<hubsim-core> site request ", request.UID, " has no resp_to; not answered");
    return;
  }
  // The one task handles requests in order, so a slow answer delays the ones behind it,
  // as a busy hub core would.
  if (const int64_t delay = answer_delay_ms_.load(); delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  // Built after the delay, so the answer shows the site as it is then, including a SetSite made
  // during the sleep, which holds no lock.
  vesk::RawJson answer{ResponseValueFor(value), {}};
  const vesk::VeskMessage reply = vesk::NewMessage(kResponseType, kServiceName, "object", std::move(answer),
                                                   std::nullopt, std::nullopt, &request);
  if (auto st = transport_.RespondToRequest(request, reply); !st.ok()) {
    log::Warn("<hubsim-core> can't answer site request: ", st.message());
    return;
  }
  answered_.fetch_add(1);
  // A fresh copy for the printed counts, which cover the whole site and not just the requested
  // components. It can differ from what was sent if SetSite ran in between.
  const pv::Site site = CurrentSite();
  Print(vesk::StrCat("core: answered site request from ", request.Source.empty() ? "?" : request.Source, " on ",
                     request.ResponseToTopic, " (things ", site.Things.size(), ", devices ", site.Devices.size(),
                     ", rooms ", site.Rooms.size(), ", areas ", site.Areas.size(), ")"));
}

void CoreController::ApplyNotification(const vesk::VeskMessage& msg) {
  json::JsonValue value;
  // A notification with an unreadable value is dropped without a printed line.
  if (auto st = msg.GetObjectValue(value); !st.ok()) return;
  const std::string cmd = StringMember(value, "cmd");
  const std::string component = StringMember(value, "component");
  vesk::Status st;
  {
    // The scope releases the lock before Print runs. A print callback that calls CurrentSite would
    // otherwise lock the non-recursive mutex twice on the same thread.
    std::lock_guard lock(site_mu_);
    st = ApplyToSite(site_, cmd, component, value);
  }
  if (st.ok()) {
    Print(vesk::StrCat("core: site changed by notification ", cmd, " ", component));
  } else {
    Print(vesk::StrCat("core: notification ", cmd, " ", component, " not applied: ", st.message()));
  }
}

}  // namespace lumetra::hubsim
