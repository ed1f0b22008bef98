// Lifecycle: the four states every edge app reports to the hub's app manager (app,
// connection, configuration, authentication) and the small in-process event bus on
// which each change is published, so that a task can block until a state reaches a
// wanted value.
//
// Created once by start-up and shared for the life of the process. `bus_mu_` guards the
// subscriber map and the four states; it is held for a whole setter (store and publish),
// for Subscribe/Unsubscribe and for the check-and-register step of WaitForState, never
// while a waiter blocks. Offering an event never blocks, so a slow subscriber can't hold
// up a setter: a full subscriber queue loses that event, with a log line.
//
// Also defines the two reply records every edge app sends: AppStates, ButtonActionResponse.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "vesklib/json/record.h"
#include "vesklib/utils/bounded_queue.h"
#include "vesklib/utils/mutex.h"

namespace vesk::edgeapp {

using State = std::string;

// State kinds (the Type of a SystemEvent, the kind argument of WaitForState).
inline constexpr std::string_view kAppStateType = "STATE";
inline constexpr std::string_view kConfigStateType = "CONFIG_STATE";
inline constexpr std::string_view kAuthStateType = "AUTH_STATE";
inline constexpr std::string_view kConnectionStateType = "CONNECTION_STATE";

// State values this system uses.
inline constexpr std::string_view kStateStarting = "STARTING";
inline constexpr std::string_view kStateNotConfigured = "NOT_CONFIGURED";
inline constexpr std::string_view kStateConfigured = "CONFIGURED";
inline constexpr std::string_view kStateRunning = "RUNNING";
inline constexpr std::string_view kStateNA = "NA";
inline constexpr std::string_view kStateConnected = "CONNECTED";
inline constexpr std::string_view kStateDisconnected = "DISCONNECTED";
inline constexpr std::string_view kStateAuthenticated = "AUTHENTICATED";
inline constexpr std::string_view kStateNotAuthenticated = "NOT_AUTHENTICATED";

// One state change as published on the bus (in memory only).
struct SystemEvent {
  std::string Type;
  std::string Name;
  edgeapp::State State;
  std::string Info;
  // Parameters given to SetAppState; empty for the other kinds.
  std::map<std::string, std::string> Params;
};

using SystemEventChannel = BoundedQueue<SystemEvent>;

// State report sent to the app manager; every key always written.
struct AppStates {
  std::string App;
  std::string Connection;
  std::string Config;
  std::string Auth;
  std::string LastErrorText;
  std::string LastErrorCode;
  bool operator==(const AppStates&) const = default;
};
constexpr auto JsonFields(std::type_identity<AppStates>) {
  return json::Record<AppStates>(
      "AppStates", json::Field("app", &AppStates::App), json::Field("connection", &AppStates::Connection),
      json::Field("config", &AppStates::Config), json::Field("auth", &AppStates::Auth),
      json::Field("last_error_text", &AppStates::LastErrorText),
      json::Field("last_error_code", &AppStates::LastErrorCode));
}

// Reply to a UI button or configuration action; every key always written.
struct ButtonActionResponse {
  std::string Operation;
  std::string OperationStatus;
  std::string Next;
  std::string ErrorCode;
  std::string ErrorText;
  bool operator==(const ButtonActionResponse&) const = default;
};
constexpr auto JsonFields(std::type_identity<ButtonActionResponse>) {
  using R = ButtonActionResponse;
  return json::Record<R>("ButtonActionResponse", json::Field("op", &R::Operation),
                         json::Field("op_status", &R::OperationStatus), json::Field("next", &R::Next),
                         json::Field("error_code", &R::ErrorCode), json::Field("error_text", &R::ErrorText));
}

class Lifecycle {
 public:
  // Capacity of the queue WaitForState registers for itself.
  static constexpr std::size_t kWaitQueueCapacity = 5;

  // Initial states: app "STARTING", connection "NA", config "NOT_CONFIGURED", auth "NA".
  Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Records the previous app state, stores the new one and publishes a "STATE" event
  // carrying `params`.
  void SetAppState(const State& state, const std::map<std::string, std::string>& params = {});
  void SetConfigState(const State& state);
  void SetAuthState(const State& state);
  void SetConnectionState(const State& state);

  // Registers a new queue of `capacity` under `name`, replacing an earlier one.
  std::shared_ptr<SystemEventChannel> Subscribe(const std::string& name, std::size_t capacity);
  // Removes the registration; the queue itself is not closed.
  void Unsubscribe(const std::string& name);
  bool HasSubscriber(const std::string& name) const;

  // Blocks until the state of `kind` equals `state` (exact, case-sensitive). Registers
  // its queue before comparing, so a change made right after the check is still seen.
  // A kind outside the four never matches at once and only an event of that kind ends
  // the wait.
  void WaitForState(const std::string& subscriber, std::string_view kind, const State& state);

  AppStates GetAllStates() const;
  State AppState() const;
  State PreviousAppState() const;
  State ConnectionState() const;
  State ConfigState() const;
  State AuthState() const;

 private:
  void PublishLocked(std::string_view kind, const State& state, const std::map<std::string, std::string>& params)
      REQUIRES(bus_mu_);

  // Guards the subscriber map and the four states below; the only lock of this class,
  // taken by no caller's lock and released before a waiter blocks.
  mutable Mutex bus_mu_;
  std::map<std::string, std::shared_ptr<SystemEventChannel>> system_event_bus_ GUARDED_BY(bus_mu_);
  State app_state_ GUARDED_BY(bus_mu_);
  State previous_app_state_ GUARDED_BY(bus_mu_);
  State connection_state_ GUARDED_BY(bus_mu_);
  State auth_state_ GUARDED_BY(bus_mu_);
  State config_state_ GUARDED_BY(bus_mu_);
};

std::shared_ptr<Lifecycle> NewAppLifecycle();

}  // namespace vesk::edgeapp
