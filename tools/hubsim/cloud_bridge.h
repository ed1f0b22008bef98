// CloudBridge: the hub's cloud-bridge service ("clbridge") as the service meets it. It
// answers every "cmd.clbridge.get_auth_token" on "pt:j1/mt:cmd/rt:app/rn:clbridge/ad:1"
// with an "evt.clbridge.auth_token_report" whose value is the hub's bearer token,
// correlated to the request and published on its "resp_to"; or, with no token set, it
// stays silent, as a bridge without a cloud connection does.
//
// The token is a secret: it only ever travels in the answer, never in a printed or
// logged line.
//
// Ownership: the caller owns the bridge and the transport, which must outlive it.
// Threads: one task answers the requests in arrival order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tools/hubsim/inbound_task.h"
#include "vesklib/mqtt_transport.h"
#include "vesklib/utils/error.h"

namespace lumetra::hubsim {

inline constexpr const char* kCloudBridgeTopic = "pt:j1/mt:cmd/rt:app/rn:clbridge/ad:1";

struct CloudBridgeOptions {
  // The token handed out; absent: requests are counted but never answered.
  std::optional<std::string> token;
  // Receives one line per request; empty prints nothing.
  std::function<void(const std::string&)> print;
};

class CloudBridge {
 public:
  CloudBridge(vesk::MqttTransport& transport, CloudBridgeOptions options);
  ~CloudBridge();
  CloudBridge(const CloudBridge&) = delete;
  CloudBridge& operator=(const CloudBridge&) = delete;

  // Subscribes the bridge's command topic, registers its queue and starts its task.
  vesk::Status Start();
  // Stops taking requests and joins the task. Idempotent.
  void Stop();

  uint64_t requests() const { return requests_.load(); }
  uint64_t answered() const { return answered_.load(); }

 private:
  void Handle(const vesk::VeskMessage& request);
  void Print(const std::string& line) const;

  vesk::MqttTransport& transport_;
  const CloudBridgeOptions options_;
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> answered_{0};
  // Declared last: its task uses everything above and is joined first.
  InboundTask inbound_;
};

}  // namespace lumetra::hubsim
