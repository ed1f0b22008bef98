// The hub simulator's connection to the broker: the library's MQTT transport with a
// client id of its own, so several simulator processes (and the service) share one
// broker without taking over each other's session.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "vesklib/mqtt_transport.h"
#include "vesklib/utils/error.h"

namespace lumetra::hubsim {

struct ConnectOptions {
  std::string broker_uri;
  // The client id is this prefix, "-" and a random suffix.
  std::string client_id_prefix = "hubsim";
  // Connection attempts before giving up, with pauses of n×n × pause_unit after attempt n;
  // a broker that is still starting gets a few seconds.
  int attempts = 4;
  std::chrono::milliseconds pause_unit{250};
  // How long a subscription waits for the broker's acknowledgement.
  std::chrono::milliseconds subscribe_ack_wait{5000};
};

// A started transport, or the error of the last connection attempt.
vesk::Result<std::unique_ptr<vesk::MqttTransport>> ConnectTransport(const ConnectOptions& options);

// "<prefix>-<8 hex digits>"
std::string UniqueClientId(const std::string& prefix);

}  // namespace lumetra::hubsim
