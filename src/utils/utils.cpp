/*
 * Asks the cloud bridge for the token in a blocking loop, then checks the answer that ended it.
 * Any error from SendVesk leads to another attempt while some are left; a reply of the wrong type
 * or with a non-string value ends the call at once.
 */
#include "src/utils/utils.h"

#include "vesklib/log/logger.h"
#include "vesklib/message.h"
#include "vesklib/mqtt_transport.h"
#include "vesklib/sync_client.h"
#include "vesklib/utils/strcat.h"

namespace lumetra {

vesk::Result<std::string> LoadHubTokenFromCB(vesk::MqttTransport& transport, const std::string& service_name,
                                            const TokenRetrievalOptions& options, vesk::TimeSource& time) {
  vesk::SyncClient client = vesk::NewSyncClient(transport);

  const std::string response_topic = vesk::StrCat("pt:j1/mt:rsp/rt:app/rn:", service_name, "/ad:1");
  client.AddSubscription(response_topic);

  vesk::VeskMessage request =
      vesk::NewStringMessage(kTokenRequestType, kCloudBridgeService, "", std::nullopt, std::nullopt, nullptr);
  request.ResponseToTopic = response_topic;

  // Returned as it stands when attempts is 0 or less; otherwise the caller gets the error of the
  // last attempt.
  vesk::Result<std::shared_ptr<const vesk::VeskMessage>> answer =
      std::unexpected(vesk::Error("no attempt made"));
  for (int attempt = 1; attempt <= options.attempts; ++attempt) {
    if (options.on_attempt) options.on_attempt(attempt, options.attempts);
    answer = client.SendVesk(kCloudBridgeTopic, request, options.answer_wait_sec);
    if (answer) break;
    if (options.log_unanswered) {
      vesk::log::Error("CB is not responding.Retrying");
      // The line above is the hub's known text; this one says what it means and the way out.
      vesk::log::Warn("<main> The hub's cloud bridge did not answer token request ", attempt, " of ",
                      options.attempts, " within ", options.answer_wait_sec, " s (",
                      transport.IsConnected() ? "the broker link is up" : "the broker link is down",
                      "); without a cloud bridge, set dev_hub_token in the settings");
    }
    // The pause follows the last attempt too: with 2 attempts, 5 s waits and 15 s pauses, a silent
    // bridge costs about 40 s.
    time.SleepUntil(time.Now() + options.pause_after_failure);
  }

  if (!answer) return std::unexpected(answer.error());
  const vesk::VeskMessage& reply = **answer;
  // The type is checked before the value is read, so another message's string is never taken for a
  // token.
  if (reply.Type != kTokenReportType) return vesk::Fail("wrong response msg type");
  return reply.GetStringValue();
}

}  // namespace lumetra
