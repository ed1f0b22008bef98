// Settings record of a transport built by NewMqttTransportFromConfigs (the connection
// pool's transports), and the options that may adjust a copy of it before the build.
// Plain value types; a record is copied into each transport and never shared.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vesklib/utils/error.h"

namespace vesk {

class MqttTransport;

// Called, on a thread of its own, each time the connection to the broker is lost.
using ConnectionLostHandler = std::function<void(MqttTransport& transport, const Error& cause)>;

struct MqttConnectionConfigs {
  std::string ServerURI;
  std::string ClientID;
  std::string Username;
  std::string Password;
  bool CleanSession = false;
  uint8_t SubQos = 0;
  uint8_t PubQos = 0;
  std::string GlobalTopicPrefix;
  int StartFailRetryCount = 0;  // 0 means the default of 10
  std::string CertDir;
  std::string PrivateKeyFileName;
  std::string CertFileName;
  int ReceiveChTimeout = 0;  // seconds; 0 means the default of 10
  bool IsAws = false;
  ConnectionLostHandler connectionLostHandler;
};

// Adjusts a copy of the settings before a transport is built from them.
using MqttTransportOption = std::function<void(MqttConnectionConfigs&)>;

// Applied to every copy before the options: logs the loss at error level.
void defaultConnectionLastHandler(MqttTransport& transport, const Error& cause);

}  // namespace vesk
