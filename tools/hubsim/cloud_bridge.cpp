/*
 * Plays the token-issuing end of a request and reply exchange over MQTT. Start subscribes the
 * command topic, registers the inbound queue with a type filter and then starts the task that
 * passes each message to Handle. Handle counts the request, replies through the transport when a
 * token is set, and reports the outcome through the optional print callback.
 */
#include "tools/hubsim/cloud_bridge.h"

#include <utility>

#include "vesklib/log/logger.h"
#include "vesklib/message.h"
#include "vesklib/utils/strcat.h"

namespace lumetra::hubsim {

namespace {

constexpr const char* kTokenRequestType = "cmd.clbridge.get_auth_token";
constexpr const char* kTokenReportType = "evt.clbridge.auth_token_report";
constexpr const char* kServiceName = "clbridge";
constexpr std::size_t kInboundCapacity = 10;

}  // namespace

CloudBridge::CloudBridge(vesk::MqttTransport& transport, CloudBridgeOptions options)
    : transport_(transport),
      options_(std::move(options)),
      inbound_(transport, "hubsim-clbridge-", kInboundCapacity, "<hubsim-clbridge> handling a request failed: ") {}

CloudBridge::~CloudBridge() { Stop(); }

vesk::Status CloudBridge::Start() {
  // A repeated Start on a running bridge succeeds without registering the queue again.
  if (inbound_.started()) return {};
  if (auto st = transport_.Subscribe(kCloudBridgeTopic); !st.ok()) return st;
  transport_.RegisterChannelWithFilter(inbound_.channel_name(), inbound_.queue(),
                                       vesk::VeskFilter{kCloudBridgeTopic, "*", kTokenRequestType});
  // The task calls back through this, so it has to be stopped before the object goes away; the
  // destructor sees to that.
  inbound_.Start([this](const vesk::Message& msg) { Handle(*msg.Payload); });
  return {};
}

void CloudBridge::Stop() { inbound_.Stop(); }

void CloudBridge::Print(const std::string& line) const {
  // Calling an empty std::function would throw.
  if (options_.print) options_.print(line);
}

void CloudBridge::Handle(const vesk::VeskMessage& request) {
  // Counted before the token check, so unanswered requests and failed replies show up as the gap
  // between requests() and answered().
  requests_.fetch_add(1);
  // The placeholder is for the printed lines only; a request without a reply topic still goes on
  // to RespondToRequest, whose status decides.
  const std::string from = request.ResponseToTopic.empty() ? std::string("(no resp_to)") : request.ResponseToTopic;
  if (!options_.token) {
    Print(vesk::StrCat("clbridge: token request for ", from, " left unanswered (silent bridge)"));
    return;
  }
  const vesk::VeskMessage reply =
      vesk::NewStringMessage(kTokenReportType, kServiceName, *options_.token, std::nullopt, std::nullopt, &request);
  if (auto st = transport_.RespondToRequest(request, reply); !st.ok()) {
    Print(vesk::StrCat("clbridge: can't answer token request: ", st.message()));
    return;
  }
  answered_.fetch_add(1);
  Print(vesk::StrCat("clbridge: handed the hub token (", options_.token->size(), " characters) to ", from));
}

}  // namespace lumetra::hubsim
