/*
 * Builds a transport, gives it the caller's waits and then starts it, so the caller receives
 * either a started transport or the error of the step that failed.
 */
#include "tests/support/connected_transport.h"

namespace lumetra::testsupport {

vesk::Result<std::unique_ptr<vesk::MqttTransport>> ConnectTransport(const std::string& uri,
                                                                    const std::string& client_id,
                                                                    const TransportWaits& waits) {
  auto t = vesk::NewMqttTransport(uri, client_id, "", "", true, 1, 1);
  if (!t) return std::unexpected(t.error());
  (*t)->SetReceiveChTimeout(waits.receive_ch_timeout);
  (*t)->SetSubscribeAckWait(waits.subscribe_ack_wait);
  (*t)->SetStartRetryPauseUnit(waits.start_retry_pause_unit);
  // On failure the transport is destroyed with `t`, and only its error leaves.
  if (vesk::Status st = (*t)->Start(); !st.ok()) return std::unexpected(st.error());
  return std::move(*t);
}

}  // namespace lumetra::testsupport
