// A device that publishes a 40-MB payload, against a broker set up as the owner's guide
// recommends (max_packet_size above the service's 512-KB bound): the broker drops the
// sender, the payload never reaches the service (nothing received, its memory never grows
// by the payload), and the events after it are delivered as usual.
#include <fstream>
#include <sstream>

#include "tests/e2e/service_fixture.h"
#include "tests/support/wait.h"

namespace lumetra::e2e {
namespace {

using namespace std::chrono_literals;

class HugePayloadTest : public ServiceFixture {
 protected:
  uint64_t EventsReceived() { return std::stoull(Member(ReplyValue(Command("cmd.app.get_stats")), "events_received")); }

  bool PartnerGot(const std::string& uid) const {
    for (const auto& r : partner_->Requests()) {
      if (r.body.find("\"" + uid + "\"") != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(HugePayloadTest, FortyMegabytePublishNeverReachesTheService) {
  Launch();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return partner_->Stats().site_documents >= 1; }, 15s)) << Log();
  const uint64_t received_before = EventsReceived();
  // What the running service has already held: thread stacks and malloc arenas alone can
  // reach tens of MB where the kernel backs them with huge pages, so only the growth
  // from here tells whether the payload arrived.
  const uint64_t peak_before = PeakRss();

  constexpr std::size_t kHuge = 40u * 1024 * 1024;
  testsupport::RawMqttClient device(broker_->Uri(), "e2e-huge-device");
  ASSERT_TRUE(device.Connect()) << device.last_error();
  std::string payload = DeviceEvent("huge");
  payload.insert(payload.size() - 1, ",\"pad\":\"" + std::string(kHuge, 'x') + "\"");
  // The broker takes the packet's header, sees its length and closes the connection.
  EXPECT_FALSE(device.Publish(kMeterTopic, payload));

  // An event after it, from another device, is delivered: the one before it was not.
  PublishRaw(kMeterTopic, DeviceEvent("after-huge"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return PartnerGot("after-huge"); }, 20s)) << Log();
  EXPECT_FALSE(PartnerGot("huge"));
  EXPECT_EQ(EventsReceived(), received_before + 1);
  EXPECT_EQ(CountInLog("<MqttAd> Payload of "), 0) << "the service's own bound was never needed";
  EXPECT_LT(PeakRss() - peak_before, kHuge / 2) << "the payload was never held (peak before it: " << peak_before << ")";
}

}  // namespace
}  // namespace lumetra::e2e
