/*
 * Keeps the four states and passes each change to the subscribers' queues. Every setter stores its
 * value and calls PublishLocked under one hold of bus_mu_, so queues receive events in the order
 * the states were stored. WaitForState builds on the same bus: it registers a queue of its own,
 * compares the current state, then reads events until one matches. The getters hand out copies
 * taken under the lock.
 */
#include "vesklib/edgeapp/lifecycle.h"

#include "vesklib/log/logger.h"

namespace vesk::edgeapp {

// previous_app_state_ is not set here, so PreviousAppState gives "" until the first SetAppState.
Lifecycle::Lifecycle()
    : app_state_(kStateStarting),
      connection_state_(kStateNA),
      auth_state_(kStateNA),
      config_state_(kStateNotConfigured) {}

std::shared_ptr<Lifecycle> NewAppLifecycle() { return std::make_shared<Lifecycle>(); }

void Lifecycle::SetAppState(const State& state, const std::map<std::string, std::string>& params) {
  MutexLock lock(bus_mu_);
  // Must come before the overwrite: going from STARTING to RUNNING leaves STARTING here. Setting
  // the same state twice makes both fields equal, and the event is published again.
  previous_app_state_ = app_state_;
  app_state_ = state;
  log::Debug("<sysEvt> New APP state = ", state);
  PublishLocked(kAppStateType, state, params);
}

void Lifecycle::SetConfigState(const State& state) {
  MutexLock lock(bus_mu_);
  config_state_ = state;
  log::Debug("<sysEvt> New CONFIG state = ", state);
  PublishLocked(kConfigStateType, state, {});
}

void Lifecycle::SetAuthState(const State& state) {
  MutexLock lock(bus_mu_);
  auth_state_ = state;
  log::Debug("<sysEvt> New AUTH state = ", state);
  PublishLocked(kAuthStateType, state, {});
}

void Lifecycle::SetConnectionState(const State& state) {
  MutexLock lock(bus_mu_);
  connection_state_ = state;
  log::Debug("<sysEvt> New CONNECTION state = ", state);
  PublishLocked(kConnectionStateType, state, {});
}

void Lifecycle::PublishLocked(std::string_view kind, const State& state,
                              const std::map<std::string, std::string>& params) {
  for (const auto& [name, channel] : system_event_bus_) {
    SystemEvent event{std::string(kind), "", state, "sys", params};
    // Each subscriber gets its own copy of the event, and a full queue affects only its owner: the
    // loop goes on to the rest. A lost app state is logged as a warning, the other kinds at debug
    // level.
    if (channel->TrySend(std::move(event))) continue;
    if (kind == kAppStateType) {
      log::Warn("<sysEvt> State listener ", name, " is busy , event dropped");
    } else if (kind == kConfigStateType) {
      log::Debug("<sysEvt> Config state listener ", name, " is busy , event dropped");
    } else if (kind == kAuthStateType) {
      log::Debug("<sysEvt> Auth state listener ", name, " is busy , event dropped");
    } else {
      log::Debug("<sysEvt> Connection state listener ", name, " is busy , event dropped");
    }
  }
}

// The holder of a replaced queue keeps it alive through its shared_ptr but gets no further events
// from the bus.
std::shared_ptr<SystemEventChannel> Lifecycle::Subscribe(const std::string& name, std::size_t capacity) {
  auto channel = std::make_shared<SystemEventChannel>(capacity);
  MutexLock lock(bus_mu_);
  system_event_bus_[name] = channel;
  return channel;
}

void Lifecycle::Unsubscribe(const std::string& name) {
  MutexLock lock(bus_mu_);
  system_event_bus_.erase(name);
}

bool Lifecycle::HasSubscriber(const std::string& name) const {
  MutexLock lock(bus_mu_);
  return system_event_bus_.contains(name);
}

void Lifecycle::WaitForState(const std::string& subscriber, std::string_view kind, const State& state) {
  auto channel = std::make_shared<SystemEventChannel>(kWaitQueueCapacity);
  // Removes our registration only: another Subscribe under the same name since then
  // belongs to someone else and stays.
  auto unregister = [&]() REQUIRES(bus_mu_) {
    auto it = system_event_bus_.find(subscriber);
    if (it != system_event_bus_.end() && it->second == channel) system_event_bus_.erase(it);
  };
  {
    // Registering and comparing share one hold of the lock. A setter therefore runs either before,
    // and the comparison sees its value, or after, and its event lands in the queue. With the lock
    // released in between, a change could slip past both.
    MutexLock lock(bus_mu_);
    log::Debug("<sysEvt> Waiting for state = ", state, " , current state = ", app_state_);
    system_event_bus_[subscriber] = channel;
    const State* current = nullptr;
    if (kind == kAppStateType) {
      current = &app_state_;
    } else if (kind == kConfigStateType) {
      current = &config_state_;
    } else if (kind == kAuthStateType) {
      current = &auth_state_;
    } else if (kind == kConnectionStateType) {
      current = &connection_state_;
    }
    if (current != nullptr && *current == state) {
      unregister();
      return;
    }
  }
  // Blocks without the lock, as setters need it to publish. Events of other kinds or values are
  // consumed and dropped. A match shows that the state was reached, not that it still holds: a
  // later setter may already have moved it on.
  while (auto event = channel->Receive()) {
    if (event->Type == kind && event->State == state) break;
  }
  MutexLock lock(bus_mu_);
  unregister();
}

AppStates Lifecycle::GetAllStates() const {
  MutexLock lock(bus_mu_);
  // One lock gives a consistent set of all four. The values follow the member order of AppStates;
  // as all are strings, a swapped pair would still compile. The two error fields are left empty.
  return AppStates{app_state_, connection_state_, config_state_, auth_state_, "", ""};
}

State Lifecycle::AppState() const {
  MutexLock lock(bus_mu_);
  return app_state_;
}

State Lifecycle::PreviousAppState() const {
  MutexLock lock(bus_mu_);
  return previous_app_state_;
}

State Lifecycle::ConnectionState() const {
  MutexLock lock(bus_mu_);
  return connection_state_;
}

State Lifecycle::ConfigState() const {
  MutexLock lock(bus_mu_);
  return config_state_;
}

State Lifecycle::AuthState() const {
  MutexLock lock(bus_mu_);
  return auth_state_;
}

}  // namespace vesk::edgeapp
