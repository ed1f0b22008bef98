// The broker address of a transport, read from the URI of the service's settings
// ("tcp://127.0.0.1:1883", "ssl://hub.local:8883").
//
// Plain value; ParseBrokerUri keeps no state and is safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "vesklib/utils/error.h"

namespace vesk {

struct BrokerUri {
  std::string host;
  int port = 0;
  // "ssl://" or "mqtts://": the connection needs TLS settings (ConfigureTls).
  bool tls = false;
};

// Accepts tcp://, mqtt://, ssl:// and mqtts:// with a host name, an IPv4 address or an
// IPv6 address in brackets, and an optional port (1883, or 8883 with TLS, when absent).
// Anything else (another scheme, no host, a path, a port outside 1..65535) is refused.
Result<BrokerUri> ParseBrokerUri(std::string_view uri);

}  // namespace vesk
