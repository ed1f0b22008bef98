#include "tools/hubsim/connect.h"

#include "vesklib/message.h"
#include "vesklib/utils/strcat.h"

namespace lumetra::hubsim {

std::string UniqueClientId(const std::string& prefix) {
  // The UUID's first group is random enough to tell simultaneous simulator runs apart.
  return vesk::StrCat(prefix, "-", vesk::NewUUID().substr(0, 8));
}

vesk::Result<std::unique_ptr<vesk::MqttTransport>> ConnectTransport(const ConnectOptions& options) {
  auto transport = vesk::NewMqttTransport(options.broker_uri, UniqueClientId(options.client_id_prefix), "", "",
                                          true, 1, 1);
  if (!transport) return std::unexpected(transport.error());
  // The transport makes count-1 attempts.
  (*transport)->SetStartFailRetryCount(options.attempts + 1);
  (*transport)->SetStartRetryPauseUnit(options.pause_unit);
  (*transport)->SetSubscribeAckWait(options.subscribe_ack_wait);
  if (vesk::Status st = (*transport)->Start(); !st.ok()) {
    return vesk::Fail(vesk::StrCat("can't connect to ", options.broker_uri, ": ", st.message()));
  }
  return std::move(*transport);
}

}  // namespace lumetra::hubsim
