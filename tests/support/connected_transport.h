// ConnectTransport: a started MQTT transport on a test's private broker, with waits short
// enough that a missing answer costs milliseconds, not the production seconds.
//
//   auto t = lumetra::testsupport::ConnectTransport(broker->Uri(), "lumetra-test");
//   ASSERT_TRUE(t) << t.error().message();
//
// The caller owns the transport; it must go before the broker does.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "vesklib/mqtt_transport.h"
#include "vesklib/utils/error.h"

namespace lumetra::testsupport {

struct TransportWaits {
  // How long a message waits for room in a full consumer queue.
  std::chrono::milliseconds receive_ch_timeout{300};
  std::chrono::milliseconds subscribe_ack_wait{2000};
  std::chrono::milliseconds start_retry_pause_unit{10};
};

// Clean session, QoS 1 both ways, no credentials; connected before it is returned.
vesk::Result<std::unique_ptr<vesk::MqttTransport>> ConnectTransport(const std::string& uri,
                                                                    const std::string& client_id,
                                                                    const TransportWaits& waits = {});

}  // namespace lumetra::testsupport
