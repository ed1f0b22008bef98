#include "tools/hubsim/cloud_bridge.h"

#include <exception>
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
      channel_name_(vesk::StrCat("hubsim-clbridge-", vesk::NewUUID())),
      inbound_(vesk::NewMessageCh(kInboundCapacity)) {}

CloudBridge::~CloudBridge() { Stop(); }

vesk::Status CloudBridge::Start() {
  if (started_) return {};
  if (auto st = transport_.Subscribe(kCloudBridgeTopic); !st.ok()) return st;
  transport_.RegisterChannelWithFilter(channel_name_, inbound_,
                                       vesk::VeskFilter{kCloudBridgeTopic, "*", kTokenRequestType});
  started_ = true;
  task_ = std::thread([this] { Run(); });
  return {};
}

void CloudBridge::Stop() {
  if (!started_) return;
  started_ = false;
  transport_.UnregisterChannel(channel_name_);
  inbound_->Close();
  if (task_.joinable()) task_.join();
}

void CloudBridge::Print(const std::string& line) const {
  if (options_.print) options_.print(line);
}

void CloudBridge::Run() {
  while (auto msg = inbound_->Receive()) {
    try {
      Handle(*msg->Payload);
    } catch (const std::exception& e) {
      vesk::log::Error("<hubsim-clbridge> handling a request failed: ", e.what());
    }
  }
}

void CloudBridge::Handle(const vesk::VeskMessage& request) {
  requests_.fetch_add(1);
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
