/*
 * Sends commands to the service and pairs them with its replies through a shared CommandLedger.
 * Send and SendHostile build a message and hand it to Publish, which notes the uid and publishes
 * on the command topic. Run, on its own thread, takes envelopes from the channel and reports those
 * with a correlation ID to the same ledger, which WaitReply polls. Start has to come first, since
 * without its subscriptions and thread no reply is ever noted. Pings take the same road but end in
 * a counter.
 */
#include "tools/soak/command_client.h"

#include <utility>

#include "tools/hubsim/app_commands.h"
#include "vesklib/utils/strcat.h"

namespace lumetra::soak {

namespace {
using Clock = std::chrono::steady_clock;
// The type of the soak's own round-trip check on its reply topic.
constexpr const char* kPingType = "evt.soak.ping";
}  // namespace

CommandClient::CommandClient(vesk::MqttTransport& hub, CommandLedger& ledger, std::function<double()> now)
    : hub_(hub),
      ledger_(ledger),
      now_(std::move(now)),
      channel_name_(vesk::StrCat("soak-replies-", vesk::NewUUID())),
      replies_(vesk::NewMessageCh(1000)) {}

CommandClient::~CommandClient() { Stop(); }

vesk::Status CommandClient::Start() {
  for (const char* topic : {hubsim::kAppReplyTopic, hubsim::kAppFallbackTopic}) {
    if (auto st = hub_.Subscribe(topic); !st.ok())
      return vesk::Error(vesk::StrCat("can't subscribe ", topic, ": ", st.message()));
  }
  hub_.RegisterChannelWithFilterFunc(channel_name_, replies_,
                                     [](const std::string& topic, const vesk::Address&, const vesk::VeskMessage&) {
                                       return topic == hubsim::kAppReplyTopic || topic == hubsim::kAppFallbackTopic;
                                     });
  task_ = std::thread([this] { Run(); });
  return {};
}

void CommandClient::Stop() {
  // Run looks at the flag between receives of at most 100 ms, so the join is short. The destructor
  // calls Stop again after an explicit one, hence the joinable() test.
  stop_ = true;
  if (task_.joinable()) task_.join();
  hub_.UnregisterChannel(channel_name_);
}

void CommandClient::Run() {
  while (!stop_.load()) {
    auto m = replies_->ReceiveFor(std::chrono::milliseconds(100));
    if (!m || !m->Payload) continue;
    // Pings are taken out before the ledger sees them, so they can't count as replies to unknown
    // commands.
    if (m->Payload->Type == kPingType) {
      ++pings_seen_;
      continue;
    }
    // Envelopes without a corid on the fallback topic are the service's own events.
    if (m->Payload->CorrelationID.empty()) continue;
    ledger_.Replied(m->Payload->CorrelationID, m->Topic.str(), m->Payload->Type, now_());
  }
}

vesk::Result<std::string> CommandClient::Publish(vesk::VeskMessage msg, const std::string& label, bool hostile) {
  const std::string uid = msg.UID;
  // Noted before the publish: a quick reply could otherwise reach Run before the uid is in the
  // ledger and count as unknown. If the publish fails the record stays, and the summary lists it
  // as unanswered.
  ledger_.Sent(uid, msg.Type, label, hostile, now_());
  if (auto st = hub_.PublishToTopic(hubsim::kAppCommandTopic, msg); !st.ok()) {
    return vesk::Fail(vesk::StrCat("can't publish ", msg.Type, ": ", st.message()));
  }
  return uid;
}

vesk::Result<std::string> CommandClient::Send(const std::string& type, const std::string& object_value) {
  hubsim::AppCommand c;
  c.type = type;
  if (!object_value.empty()) {
    c.value_kind = hubsim::AppCommand::Value::kObject;
    c.value = object_value;
  }
  auto msg = hubsim::NewAppCommandMessage(c);
  if (!msg) return std::unexpected(msg.error());
  return Publish(std::move(*msg), type, false);
}

vesk::Result<std::string> CommandClient::SendHostile(const std::string& resp_to, const std::string& label) {
  hubsim::AppCommand c;
  c.type = "cmd.app.get_state";
  auto msg = hubsim::NewAppCommandMessage(c);
  if (!msg) return std::unexpected(msg.error());
  // Replaces the reply topic in the finished message; the command is otherwise an ordinary state
  // query.
  msg->ResponseToTopic = resp_to;
  return Publish(std::move(*msg), label, true);
}

std::optional<double> CommandClient::WaitReply(const std::string& uid, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // The lookup comes before the deadline test, so a zero timeout still gets one look. Find
    // returns a copy, so no lock is held during the sleep.
    auto r = ledger_.Find(uid);
    if (r && r->answered) return *r->answered - r->sent;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool CommandClient::WaitRepliesFlow(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Read before the publish, so a ping that returns at once still raises the count above it.
    const uint64_t before = pings_seen_.load();
    vesk::VeskMessage ping =
        vesk::NewMessage(kPingType, "soak", "null", std::monostate{}, std::nullopt, std::nullopt, nullptr);
    if (hub_.PublishToTopic(hubsim::kAppReplyTopic, ping).ok()) {
      // A ping may be lost while the subscription is missing, so each gets at most 500 ms before
      // another is sent. With a timeout of 1200 ms the waits are 500, 500 and about 200 ms.
      const auto wait_end = std::min(deadline, Clock::now() + std::chrono::milliseconds(500));
      while (Clock::now() < wait_end) {
        if (pings_seen_.load() > before) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  return false;
}

}  // namespace lumetra::soak
