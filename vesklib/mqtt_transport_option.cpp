/*
 * Logs why the broker connection was lost, and leaves the transport argument untouched.
 */
#include "vesklib/mqtt_transport_option.h"

#include "vesklib/log/logger.h"

namespace vesk {

void defaultConnectionLastHandler(MqttTransport&, const Error& cause) {
  log::Error("connection lost with MQTT broker . Error : ", cause.message());
}

}  // namespace vesk
