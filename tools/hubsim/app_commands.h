// The hub's app manager and a discovery client as the service meets them: one
// app-management command sent to the service with its reply awaited, and one discovery
// request with the reports collected.
//
// Each call registers a consumer queue of its own on the caller's transport for as long
// as it waits, so calls on one transport may run from several threads.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "vesklib/message.h"
#include "vesklib/mqtt_transport.h"
#include "vesklib/utils/error.h"

namespace lumetra::hubsim {

inline constexpr const char* kAppCommandTopic = "pt:j1/mt:cmd/rt:app/rn:lumetra/ad:1";
// Where the simulated app manager takes its replies.
inline constexpr const char* kAppReplyTopic = "pt:j1/mt:rsp/rt:app/rn:hubsim/ad:1";
// Where the service puts a reply to a command without "resp_to".
inline constexpr const char* kAppFallbackTopic = "pt:j1/mt:evt/rt:ad/rn:lumetra/ad:1";
inline constexpr const char* kDiscoveryRequestTopic = "pt:j1/mt:cmd/rt:discovery";
inline constexpr const char* kDiscoveryReportTopic = "pt:j1/mt:evt/rt:discovery";

struct AppCommand {
  std::string type;  // "cmd.app.get_state", ...
  enum class Value { kNone, kString, kObject };
  Value value_kind = Value::kNone;
  // The text of a string value, or the JSON text of an object value.
  std::string value;
  // Without resp_to the reply is awaited on the service's fallback topic.
  bool with_resp_to = true;
  std::chrono::milliseconds timeout{10000};
};

struct AppReply {
  std::string topic;  // where it arrived
  vesk::VeskMessage message;
  std::string json;  // the envelope as received (re-encoded)
};

// The command's envelope (service "lumetra", source "hubsim"); an error for object text
// that is not a JSON object.
vesk::Result<vesk::VeskMessage> NewAppCommandMessage(const AppCommand& command);

// Sends the command and waits for the envelope whose "corid" is its "uid"; the error
// "no reply within <n> ms" when none comes.
vesk::Result<AppReply> SendAppCommand(vesk::MqttTransport& transport, const AppCommand& command);

// Publishes a discovery request and returns the reports received within `wait`.
vesk::Result<std::vector<AppReply>> Discover(vesk::MqttTransport& transport, std::chrono::milliseconds wait);

}  // namespace lumetra::hubsim
