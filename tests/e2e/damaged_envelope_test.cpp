// Envelopes with damage, against the real service: damage inside members the decoder
// does not read costs neither a command its answer nor a device event its way to the
// partner; damage inside a member it reads is reported naming the member; an event
// without a uid reaches the partner with one.
#include <regex>

#include "tests/e2e/service_fixture.h"
#include "tests/support/wait.h"

namespace lumetra::e2e {
namespace {

using namespace std::chrono_literals;
using vesk::json::JsonValue;

constexpr const char* kReplyTopic = "pt:j1/mt:rsp/rt:app/rn:e2e-damage/ad:1";
constexpr const char* kCommandTopic = "pt:j1/mt:cmd/rt:app/rn:lumetra/ad:1";

// A sample of damage kinds, each in another member the decoder does not read, written
// as members to put into an envelope.
struct Damage {
  const char* name;
  std::string members;
};
const std::vector<Damage>& Damages() {
  static const std::vector<Damage> damages = {
      {"raw control byte in tags", "\"tags\":[\"a\x01" "b\"],"},
      {"invalid escape in ver", R"("ver":"1\x",)"},
      {"invalid UTF-8 in an unknown member", "\"note\":\"caf\xe9\","},
      {"malformed number in a nested object", R"("extra":{"inner":{"n":1.2.3,"m":-}},)"},
  };
  return damages;
}

// Every envelope the partner has taken, by uid.
std::map<std::string, JsonValue> DeliveredByUid(const partner::PartnerEndpoint& partner) {
  std::map<std::string, JsonValue> out;
  for (const auto& r : partner.Requests()) {
    if (r.msg_type != "events" || r.envelopes == 0) continue;
    auto batch = vesk::json::Parse(r.body);
    if (!batch || !batch->is_array()) continue;
    for (const auto& envelope : batch->as_array()) out.emplace(Member(envelope, "uid"), envelope);
  }
  return out;
}

class DamagedEnvelopeTest : public ServiceFixture {
 protected:
  // Publishes a get_state command with `damage` among its members and waits for the
  // answer whose "corid" is its uid.
  bool Answered(const std::string& uid, const std::string& damage) {
    const std::string payload = R"({"type":"cmd.app.get_state","serv":"lumetra","val_t":"null","val":null,)" + damage +
                                R"("resp_to":")" + kReplyTopic + R"(","uid":")" + uid + R"("})";
    PublishRaw(kCommandTopic, payload);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto received = raw_->Next(500ms);
      if (!received) continue;
      vesk::DecodedMessage reply = vesk::NewMessageFromBytes(received->payload);
      if (reply.message && reply.message->CorrelationID == uid) {
        return reply.message->Type == "evt.app.manifest_report";
      }
    }
    return false;
  }
};

TEST_F(DamagedEnvelopeTest, CommandsWithDamageInMembersNotReadAreAnswered) {
  Launch();
  ASSERT_TRUE(raw_->Subscribe(kReplyTopic));
  int n = 0;
  for (const auto& damage : Damages()) {
    EXPECT_TRUE(Answered("cmd-" + std::to_string(++n), damage.members)) << damage.name;
  }
}

TEST_F(DamagedEnvelopeTest, DeviceEventsKeepTheirIdentityAndValue) {
  Launch();
  int n = 0;
  for (const auto& damage : Damages()) {
    ++n;
    PublishRaw(kMeterTopic, R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":)" +
                                std::to_string(n) + R"(.5,)" + damage.members +
                                R"("props":{"unit":"W"},"ctime":"2026-01-01T00:00:00Z","uid":"d-)" + std::to_string(n) +
                                R"("})");
  }
  // A text value with a byte that is not UTF-8 travels on with U+FFFD in its place.
  PublishRaw(kMeterTopic,
             "{\"type\":\"evt.meter.report\",\"serv\":\"meter_elec\",\"val_t\":\"string\",\"val\":\"on\xff\",\"uid\":\"d-text\"}");
  // An event without a uid gets one of its own.
  PublishRaw(kMeterTopic, R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"int","val":77})");
  ASSERT_TRUE(partner_->WaitForEnvelopes(Damages().size() + 2, 15s));

  const auto delivered = DeliveredByUid(*partner_);
  for (int i = 1; i <= static_cast<int>(Damages().size()); ++i) {
    const std::string uid = "d-" + std::to_string(i);
    SCOPED_TRACE(Damages()[static_cast<std::size_t>(i - 1)].name);
    auto it = delivered.find(uid);
    ASSERT_NE(it, delivered.end()) << uid;
    EXPECT_EQ(Member(it->second, "type"), "evt.meter.report");
    EXPECT_EQ(Member(it->second, "serv"), "meter_elec");
    EXPECT_EQ(Member(it->second, "val"), std::to_string(i) + ".5");
    EXPECT_EQ(Member(it->second, "props"), R"({"unit":"W"})");
  }
  auto text = delivered.find("d-text");
  ASSERT_NE(text, delivered.end());
  EXPECT_EQ(Member(text->second, "val"), "on\xEF\xBF\xBD");

  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  int named = 0;
  for (const auto& [uid, envelope] : delivered) {
    if (Member(envelope, "val") != "77") continue;
    ++named;
    EXPECT_TRUE(std::regex_match(uid, uuid_v4)) << uid;
  }
  EXPECT_EQ(named, 1);
}

// Damage inside a member read: the event is not forwarded, and the line that says so
// names the member and the problem. Each damage runs in a service of its own: a second
// dropped message within the minute is counted, its line held back.
struct ReadMemberDamage {
  const char* name;
  std::string event;
  const char* line;
};

class DamageInAMemberReadTest : public DamagedEnvelopeTest, public ::testing::WithParamInterface<ReadMemberDamage> {};

TEST_P(DamageInAMemberReadTest, IsNamedWhenTheEventIsDropped) {
  Launch();
  PublishRaw(kMeterTopic, GetParam().event);
  PublishRaw(kMeterTopic, R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"int","val":2,"uid":"good"})");
  ASSERT_TRUE(partner_->WaitForEnvelopes(1, 15s));
  EXPECT_TRUE(WaitForLog(GetParam().line));
  std::this_thread::sleep_for(1500ms);  // one more timed flush
  const auto delivered = DeliveredByUid(*partner_);
  EXPECT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(delivered.contains("good"));
}

INSTANTIATE_TEST_SUITE_P(
    Members, DamageInAMemberReadTest,
    ::testing::Values(
        ReadMemberDamage{"uid",
                         "{\"type\":\"evt.meter.report\",\"serv\":\"meter_elec\",\"val_t\":\"int\",\"val\":1,"
                         "\"uid\":\"bad\x01uid\"}",
                         "<router> Corrupted message dropped: json: member \"uid\" is malformed: control character in a "
                         "string . Topic = "},
        ReadMemberDamage{"val",
                         R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":1.2.3,"uid":"bad-val"})",
                         "<router> Corrupted message dropped: json: member \"val\" is malformed: malformed number"}),
    [](const ::testing::TestParamInfo<ReadMemberDamage>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumetra::e2e
