// CoreController: the hub's core controller service ("tessaro") as the service meets it.
// It answers site requests ("cmd.pd7.request" on "pt:j1/mt:cmd/rt:app/rn:tessaro/ad:1")
// with an "evt.pd7.response" carrying the requested components of its site, correlated
// to the request and published on the request's "resp_to", and it announces changes of
// the site as "evt.pd7.notify" events on "pt:j1/mt:evt/rt:app/rn:tessaro/ad:1".
//
// A real hub core changes its site first and then announces the change. The simulator
// does it the other way round, so that a notification sent by another simulator process
// (`hub-sim notify`) still changes what this one serves: it follows the notification
// topic and applies every "add", "edit" and "delete" it sees to its own site.
//
// Ownership: the caller owns the controller and the transport, which must outlive it.
// Threads: one task handles the requests and notifications in arrival order; site_mu_
// guards the site, which CurrentSite() copies for other threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "vesklib/json/value.h"
#include "vesklib/message.h"
#include "tools/hubsim/inbound_task.h"
#include "vesklib/mqtt_transport.h"
#include "vesklib/utils/error.h"
#include "vesklib/vesktype/primevesk/site.h"

namespace lumetra::hubsim {

inline constexpr const char* kCoreRequestTopic = "pt:j1/mt:cmd/rt:app/rn:tessaro/ad:1";
inline constexpr const char* kCoreEventTopic = "pt:j1/mt:evt/rt:app/rn:tessaro/ad:1";

// One change notification of the hub core.
struct Notification {
  std::string cmd;        // "add", "edit", "delete", "set", ...
  std::string component;  // "area", "room", "thing", "device", ...
  // The component record for "add" and "edit"; absent leaves "param" out.
  std::optional<vesk::json::JsonValue> param;
  // The removed component's id for "delete" (a number; a string makes the service's
  // notification router fail on it); absent leaves "id" out.
  std::optional<vesk::json::JsonValue> id;
};

// The notification's envelope: type "evt.pd7.notify", service "tessaro", value
// {"cmd":..,"component":..,"param":..,"success":true,"id":..}.
vesk::VeskMessage NewNotificationMessage(const Notification& n);
// Publishes it on the hub core's event topic. With a `confirm_timeout`, also waits until
// the broker has passed the notification back to this client (it subscribes the event
// topic for that), so a short-lived caller knows the broker holds it before it leaves.
vesk::Status PublishNotification(vesk::MqttTransport& transport, const vesk::VeskMessage& notification,
                                 std::chrono::milliseconds confirm_timeout = std::chrono::milliseconds(0));

struct CoreControllerOptions {
  vesk::primevesk::Site site;
  // Apply the notifications seen on the event topic to the site served.
  bool follow_notifications = true;
  // Receives one line per answered request and applied notification; empty prints nothing.
  std::function<void(const std::string&)> print;
};

class CoreController {
 public:
  CoreController(vesk::MqttTransport& transport, CoreControllerOptions options);
  ~CoreController();
  CoreController(const CoreController&) = delete;
  CoreController& operator=(const CoreController&) = delete;

  // Subscribes the request topic (and the event topic when following), registers the
  // controller's queue and starts its task.
  vesk::Status Start();
  // Stops taking messages and joins the task. Idempotent.
  void Stop();

  // Waits this long before answering each site request (a slow hub core); 0 at first.
  void SetAnswerDelay(std::chrono::milliseconds delay) { answer_delay_ms_.store(delay.count()); }
  // Replaces the site served.
  void SetSite(vesk::primevesk::Site site);

  // Site requests answered so far.
  uint64_t answered() const { return answered_.load(); }
  vesk::primevesk::Site CurrentSite() const;

  // The "evt.pd7.response" value for a request value ({"cmd":"get","param":{"components":[..]}});
  // exposed so tests can check the exact answer without a broker.
  std::string ResponseValueFor(const vesk::json::JsonValue& request) const;

 private:
  void HandleRequest(const vesk::VeskMessage& request);
  void ApplyNotification(const vesk::VeskMessage& msg);
  void Print(const std::string& line) const;

  vesk::MqttTransport& transport_;
  const CoreControllerOptions options_;

  // Guards the site; a leaf lock, released before anything is published.
  mutable std::mutex site_mu_;
  vesk::primevesk::Site site_;  // guarded by site_mu_

  std::atomic<uint64_t> answered_{0};
  std::atomic<int64_t> answer_delay_ms_{0};
  // Declared last: its task uses everything above and is joined first.
  InboundTask inbound_;
};

}  // namespace lumetra::hubsim
