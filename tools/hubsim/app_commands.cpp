/*
 * Sends one envelope over MQTT and collects what comes back, either a single correlated reply or
 * all the reports that arrive within a time window. Both exchanges keep the same order: subscribe
 * the reply topic, register a filtered queue, publish, then wait on the queue. Registering before
 * publishing matters, because a reply that arrives before the queue exists would be missed.
 * Nothing is kept between calls; the queue goes away when the call returns, on error paths too.
 */
#include "tools/hubsim/app_commands.h"

#include <memory>
#include <utility>

#include "vesklib/json/value.h"
#include "vesklib/message_ch.h"
#include "vesklib/utils/strcat.h"

namespace lumetra::hubsim {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kReplyQueueCapacity = 10;

AppReply ToReply(const vesk::Message& m) {
  AppReply r;
  r.topic = m.Topic;
  r.message = *m.Payload;
  auto json = m.Payload->SerializeToJson();
  // A message that can't be encoded still gives a usable reply: the reason takes the place of the
  // JSON text.
  r.json = json ? *json : vesk::StrCat("(can't encode: ", json.error().message(), ")");
  return r;
}

// A consumer queue registered for the life of the object.
class ScopedChannel {
 public:
  // The fresh UUID in the name keeps channels of simultaneous calls on one transport apart.
  ScopedChannel(vesk::MqttTransport& transport, vesk::FilterFunc filter)
      : transport_(transport), name_(vesk::StrCat("hubsim-", vesk::NewUUID())), ch_(vesk::NewMessageCh(kReplyQueueCapacity)) {
    transport_.RegisterChannelWithFilterFunc(name_, ch_, std::move(filter));
  }
  ~ScopedChannel() {
    // Unregistering comes first, so the queue is never closed while still registered for delivery.
    transport_.UnregisterChannel(name_);
    ch_->Close();
  }
  // A copy would unregister the same name a second time.
  ScopedChannel(const ScopedChannel&) = delete;
  ScopedChannel& operator=(const ScopedChannel&) = delete;
  vesk::MessageQueue& queue() { return *ch_; }

 private:
  vesk::MqttTransport& transport_;
  const std::string name_;
  vesk::MessageCh ch_;
};

}  // namespace

vesk::Result<vesk::VeskMessage> NewAppCommandMessage(const AppCommand& command) {
  vesk::VeskMessage msg;
  switch (command.value_kind) {
    case AppCommand::Value::kNone:
      msg = vesk::NewMessage(command.type, "lumetra", "null", std::monostate{}, std::nullopt, std::nullopt, nullptr);
      break;
    case AppCommand::Value::kString:
      msg = vesk::NewStringMessage(command.type, "lumetra", command.value, std::nullopt, std::nullopt, nullptr);
      break;
    case AppCommand::Value::kObject: {
      // Parsing first refuses bad text before anything is sent. The text "[1,2]" is valid JSON but
      // still fails the object check below.
      auto parsed = vesk::json::Parse(command.value, vesk::json::NumberMode::kExactIntegers);
      if (!parsed) return vesk::Fail(vesk::StrCat("the object value is not JSON: ", parsed.error().message()));
      if (!parsed->is_object()) return vesk::Fail("the object value must be a JSON object ({...})");
      msg = vesk::NewMessage(command.type, "lumetra", "object", vesk::RawJson{vesk::json::ToJson(*parsed), {}},
                             std::nullopt, std::nullopt, nullptr);
      break;
    }
  }
  msg.Source = "hubsim";
  // SendAppCommand picks the topic it listens on from the same flag, so the two choices must stay
  // in step.
  if (command.with_resp_to) msg.ResponseToTopic = kAppReplyTopic;
  return msg;
}

vesk::Result<AppReply> SendAppCommand(vesk::MqttTransport& transport, const AppCommand& command) {
  auto msg = NewAppCommandMessage(command);
  if (!msg) return std::unexpected(msg.error());
  const std::string reply_topic = command.with_resp_to ? kAppReplyTopic : kAppFallbackTopic;
  if (auto st = transport.Subscribe(reply_topic); !st.ok()) {
    return vesk::Fail(vesk::StrCat("can't subscribe ", reply_topic, ": ", st.message()));
  }
  const std::string uid = msg->UID;
  // The filter captures copies, so it doesn't depend on this function's locals. The topic alone is
  // not enough, since replies to other commands can arrive there too.
  ScopedChannel channel(transport, [uid, reply_topic](const std::string& topic, const vesk::Address&,
                                                      const vesk::VeskMessage& m) {
    return topic == reply_topic && m.CorrelationID == uid;
  });
  if (auto st = transport.PublishToTopic(kAppCommandTopic, *msg); !st.ok()) {
    return vesk::Fail(vesk::StrCat("can't publish the command: ", st.message()));
  }
  // The timeout starts once publishing has returned. Only the first match is taken; later ones go
  // with the channel.
  auto got = channel.queue().ReceiveFor(command.timeout);
  if (!got) return vesk::Fail(vesk::StrCat("no reply within ", command.timeout.count(), " ms"));
  return ToReply(*got);
}

vesk::Result<std::vector<AppReply>> Discover(vesk::MqttTransport& transport, std::chrono::milliseconds wait) {
  if (auto st = transport.Subscribe(kDiscoveryReportTopic); !st.ok()) {
    return vesk::Fail(vesk::StrCat("can't subscribe ", kDiscoveryReportTopic, ": ", st.message()));
  }
  // Reports are matched by topic and type, not by correlation, so one prompted by another client's
  // request is collected as well.
  ScopedChannel channel(transport, [](const std::string& topic, const vesk::Address&, const vesk::VeskMessage& m) {
    return topic == kDiscoveryReportTopic && m.Type == "evt.discovery.report";
  });
  vesk::VeskMessage request =
      vesk::NewMessage("cmd.discovery.request", "system", "null", std::monostate{}, std::nullopt, std::nullopt, nullptr);
  request.Source = "hubsim";
  if (auto st = transport.PublishToTopic(kDiscoveryRequestTopic, request); !st.ok()) {
    return vesk::Fail(vesk::StrCat("can't publish the discovery request: ", st.message()));
  }
  std::vector<AppReply> reports;
  // One deadline covers the whole collection: with a wait of 2000 ms and a report after 500 ms,
  // the next receive gets at most 1500 ms. Restarting the full wait for each report could keep the
  // loop going indefinitely. No reports gives an empty list, not an error.
  const auto deadline = Clock::now() + wait;
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    auto got = channel.queue().ReceiveFor(deadline - now);
    if (!got) break;
    reports.push_back(ToReply(*got));
  }
  return reports;
}

}  // namespace lumetra::hubsim
