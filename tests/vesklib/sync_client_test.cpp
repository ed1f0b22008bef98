// Request and response over a real mosquitto: matching by correlation id or by type,
// service and topic, late and duplicate answers, time-outs and clean-up.
#include "vesklib/sync_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mosquitto_broker.h"
#include "tests/support/raw_mqtt_client.h"
#include "tests/support/wait.h"
#include "vesklib/errors.h"
#include "tests/support/log_capture.h"
#include "vesklib/mqtt_transport.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using lumetra::testsupport::MosquittoBroker;
using lumetra::testsupport::RawMqttClient;
using lumetra::testsupport::WaitUntil;

// The test publishes to the first topic, where the peer listens. The second travels inside each
// request as ResponseToTopic, and the peer publishes its answer there.
constexpr const char* kRequestTopic = "pt:j1/mt:cmd/rt:app/rn:peer/ad:1";
constexpr const char* kResponseTopic = "pt:j1/mt:rsp/rt:app/rn:lumetra/ad:1";

// A peer on its own connection that answers each request it sees, after `delay`, with
// `copies` replies built by `make`.
class Peer {
 public:
  using Maker = std::function<VeskMessage(const VeskMessage& request, int copy)>;

  // Connects and subscribes before the thread starts, so after that only the thread uses raw_. The
  // checks are EXPECT because ASSERT macros return from the function, which a constructor does not
  // allow.
  Peer(const std::string& uri, Maker make, int copies = 1, std::chrono::milliseconds delay = 0ms)
      : raw_(uri, "peer"), make_(std::move(make)), copies_(copies), delay_(delay) {
    EXPECT_TRUE(raw_.Connect()) << raw_.last_error();
    EXPECT_TRUE(raw_.Subscribe(kRequestTopic));
    thread_ = std::thread([this] {
      while (!stop_) {
        // The bounded wait lets the loop look at stop_ again about every 50 ms even when no
        // request arrives; an endless wait would block the join in the destructor.
        auto m = raw_.Next(50ms);
        if (!m) continue;
        DecodedMessage request = NewMessageFromBytes(m->payload);
        // Payloads that do not decode, and requests that name no response topic, get no answer.
        if (!request.message || request.message->ResponseToTopic.empty()) continue;
        // The sleep runs on the peer's only thread, so requests are answered one at a time and
        // their delays add up.
        std::this_thread::sleep_for(delay_);
        for (int i = 0; i < copies_; ++i) {
          raw_.Publish(request.message->ResponseToTopic, *make_(*request.message, i).SerializeToJson());
        }
      }
    });
  }
  // The flag must be set before the join, or the loop would never end. Members are destroyed after
  // this body, so raw_ and make_ outlive the thread that uses them.
  ~Peer() {
    stop_ = true;
    thread_.join();
  }

 private:
  RawMqttClient raw_;
  Maker make_;
  int copies_;
  std::chrono::milliseconds delay_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Handing over the request as the last argument is what correlates the reply: its CorrelationID
// becomes the request's UID. With nullptr there, as in Request(), it stays empty.
VeskMessage Reply(const VeskMessage& request, const std::string& value) {
  return NewMessage("evt.peer.reply", "peer", "string", value, std::nullopt, std::nullopt, &request);
}

// Gives each test its own broker and a started transport, so subscriptions, registered channels
// and the dropped-payload counter do not carry over between tests. A fatal failure in SetUp keeps
// the test body from running.
class SyncClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = MosquittoBroker::Start();
    ASSERT_TRUE(b) << b.error().message();
    broker_ = std::move(*b);
    auto t = NewMqttTransport(broker_->Uri(), "requester", "", "", true, 1, 1);
    ASSERT_TRUE(t);
    transport_ = std::move(*t);
    transport_->SetSubscribeAckWait(2s);
    ASSERT_TRUE(transport_->Start().ok());
  }

  // Builds a new message on each call. Tests that compare the UID afterwards keep the request in a
  // variable, since a second call would not give them the one that was sent.
  VeskMessage Request(const std::string& type = "cmd.peer.get") {
    VeskMessage r = NewMessage(type, "lumetra", "string", std::string("q"), std::nullopt, std::nullopt, nullptr);
    r.ResponseToTopic = kResponseTopic;
    return r;
  }

  // Declared before transport_ and therefore destroyed after it, so the transport shuts down while
  // its broker still exists.
  std::unique_ptr<MosquittoBroker> broker_;
  std::unique_ptr<MqttTransport> transport_;
};

TEST_F(SyncClientTest, AnswerIsMatchedByCorrelationIdWhateverItsTypeServiceAndTopic) {
  Peer peer(broker_->Uri(), [](const VeskMessage& req, int) { return Reply(req, "answer"); });
  SyncClient client = NewSyncClient(*transport_);
  client.AddSubscription(kResponseTopic);
  VeskMessage req = Request();
  // Type, service and topic are named but differ from the reply's: corid still decides.
  auto got = client.sendVeskWithTopicResponse(kRequestTopic, req, "pt:j1/mt:rsp/rt:app/rn:nobody/ad:1", "other",
                                              "evt.other", 5, false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)->CorrelationID, req.UID);
  EXPECT_EQ(std::get<std::string>((*got)->Value), "answer");
}

// The peer ignores the request and leaves the correlation id empty, so the topic, service and type
// passed to the call are all that can select this answer.
TEST_F(SyncClientTest, AnswerIsMatchedByTypeServiceAndTopicWhateverItsCorrelationId) {
  Peer peer(broker_->Uri(), [](const VeskMessage&, int) {
    return NewMessage("evt.peer.report", "peer", "string", std::string("uncorrelated"), std::nullopt, std::nullopt,
                      nullptr);
  });
  SyncClient client = NewSyncClient(*transport_);
  client.AddSubscription(kResponseTopic);
  auto got = client.sendVeskWithTopicResponse(kRequestTopic, Request(), kResponseTopic, "peer", "evt.peer.report", 5,
                                              false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::get<std::string>((*got)->Value), "uncorrelated");
  EXPECT_EQ((*got)->CorrelationID, "");
}

TEST_F(SyncClientTest, FirstOfTwoAnswersIsReturnedAndTheSecondHarmsNobody) {
  // The copy number restarts at 0 for each request, giving "copy0" and then "copy1". If the second
  // call below took the leftover of the first, it would return "copy1".
  Peer peer(broker_->Uri(), [](const VeskMessage& req, int copy) { return Reply(req, "copy" + std::to_string(copy)); },
            2);
  SyncClient client = NewSyncClient(*transport_);
  client.AddSubscription(kResponseTopic);
  auto got = client.SendVesk(kRequestTopic, Request(), 2);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::get<std::string>((*got)->Value), "copy0");

  // The transport goes on serving later requests while the first request's matching
  // task still holds the second copy.
  auto again = client.SendVesk(kRequestTopic, Request(), 2);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(std::get<std::string>((*again)->Value), "copy0");
  // Both calls have returned by now, so a name still listed would be a queue that a finished
  // request left registered.
  EXPECT_TRUE(transport_->ChannelNames().empty());
}

// No peer runs here, so the request is published but nothing answers it and the full second
// passes.
TEST_F(SyncClientTest, TimeOutReturnsTheSharedErrorAndLeavesNoQueueRegistered) {
  log::ScopedCapture capture(log::Level::kInfo);
  SyncClient client = NewSyncClient(*transport_);
  client.AddSubscription(kResponseTopic);
  auto got = client.SendVesk(kRequestTopic, Request(), 1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrRequestTimedOut));
  EXPECT_EQ(got.error().message(), "request timed out");
  // A new error with the same text does not count as the shared one, so callers have to test with
  // Is() and not compare messages.
  EXPECT_FALSE(Error("request timed out").Is(ErrRequestTimedOut));
  EXPECT_TRUE(capture.sink().Contains("<SyncClient> No response from queue for 1 "));
  EXPECT_TRUE(transport_->ChannelNames().empty());
}

TEST_F(SyncClientTest, AnswerAfterTheTimeOutIsReturnedToNobody) {
  // The peer waits 1.5 s and the request only 1 s, so the answer arrives about half a second after
  // the caller has given up.
  Peer peer(broker_->Uri(), [](const VeskMessage& req, int) { return Reply(req, "late"); }, 1, 1500ms);
  SyncClient client = NewSyncClient(*transport_);
  client.AddSubscription(kResponseTopic);
  auto listener = NewMessageCh(10);
  transport_->RegisterChannel("watch", listener);
  auto got = client.SendVesk(kRequestTopic, Request(), 1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrRequestTimedOut));
  // The late answer does reach the broker and the transport, but no request any more.
  ASSERT_TRUE(WaitUntil([&] {
    // Empties the queue on each poll, because other messages may lie ahead of the reply. Once it
    // is empty the predicate returns false and the wait tries again.
    while (auto m = listener->TryReceive()) {
      if (m->Payload->Type == "evt.peer.reply") return true;
    }
    return false;
  }));
  // The test's own channel is the only one left, so the timed-out request has removed its queue.
  EXPECT_EQ(transport_->ChannelNames(), std::vector<std::string>{"watch"});
}

TEST_F(SyncClientTest, ConcurrentRequestsEachGetTheirOwnAnswer) {
  Peer peer(broker_->Uri(), [](const VeskMessage& req, int) { return Reply(req, "for " + req.UID); });
  SyncClient client = NewSyncClient(*transport_);
  client.AddSubscription(kResponseTopic);
  std::vector<std::future<bool>> results;
  for (int i = 0; i < 6; ++i) {
    // The async policy gives each request its own thread; a deferred one would run inside get(),
    // one after the other, and nothing would overlap. The lambda borrows client, which the get()
    // calls below keep valid by finishing every task first.
    results.push_back(std::async(std::launch::async, [&] {
      VeskMessage req = Request();
      auto got = client.SendVesk(kRequestTopic, req, 5);
      // The reply text holds the UID of the request it answers, so an answer handed to the wrong
      // caller fails the comparison.
      return got && std::get<std::string>((*got)->Value) == "for " + req.UID;
    }));
  }
  for (auto& r : results) EXPECT_TRUE(r.get());
  EXPECT_TRUE(transport_->ChannelNames().empty());
}

TEST_F(SyncClientTest, AnAnswerAboveTheDevicePayloadBoundReachesItsRequestAndNoOtherPayloadDoes) {
  // A big home's site: well above the 512-KB bound of every other payload.
  const std::string big(3 * 1024 * 1024, 's');
  // The peer's thread reads big by reference. Since big is declared first, it is destroyed only
  // after the peer has joined that thread.
  Peer peer(broker_->Uri(), [&](const VeskMessage& req, int) { return Reply(req, big); });
  SyncClient client = NewSyncClient(*transport_);
  client.AddSubscription(kResponseTopic);
  auto listener = NewMessageCh(10);
  transport_->RegisterChannel("watch", listener);
  auto got = client.SendVesk(kRequestTopic, Request(), 5);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::get<std::string>((*got)->Value).size(), big.size());
  // The reply is 3 MB, six times the 512-KB bound, yet it is not counted as dropped, because a
  // request was waiting for it.
  EXPECT_EQ(transport_->OversizedDropped(), 0u);

  // The same size answering nobody, and a payload of that size on any other topic, are refused.
  RawMqttClient other(broker_->Uri(), "other");
  ASSERT_TRUE(other.Connect());
  // This Request() is built only to be replied to and is never sent, so the reply's correlation id
  // belongs to no waiting request, although the topic is a subscribed one.
  ASSERT_TRUE(other.Publish(kResponseTopic, *Reply(Request(), big).SerializeToJson()));
  // Waiting for the counter proves that the payload arrived and was refused. Without it, an empty
  // listener could just mean that it was still on its way.
  ASSERT_TRUE(WaitUntil([&] { return transport_->OversizedDropped() == 1; }));
  // Nothing of it reached a queue; the request's own answer did not either.
  EXPECT_FALSE(listener->TryReceive());
}

TEST_F(SyncClientTest, AutoSubscribeHoldsTheResponseTopicOnlyForTheRequest) {
  Peer peer(broker_->Uri(), [](const VeskMessage& req, int) { return Reply(req, "ok"); });
  SyncClient client = NewSyncClient(*transport_);
  // No AddSubscription comes first: the last argument makes the call subscribe by itself, and the
  // empty list afterwards shows that it also unsubscribed.
  auto got = client.sendVeskWithTopicResponse(kRequestTopic, Request(), kResponseTopic, "", "", 5, true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(transport_->SubscribedTopics().empty());
}

TEST_F(SyncClientTest, FailedSubscriptionAndPublicationAreLoggedAndTheRequestStillWaits) {
  log::ScopedCapture capture(log::Level::kError);
  // This transport is never started, so subscribing and publishing both fail although the broker
  // is running.
  auto offline = NewMqttTransport(broker_->Uri(), "offline", "", "", true, 1, 1);
  ASSERT_TRUE(offline);
  SyncClient client = NewSyncClient(**offline);
  client.AddSubscription(kResponseTopic);
  EXPECT_TRUE(capture.sink().Contains("<SyncClient> error subscribing to topic:"));
  // The failed publication does not end the call early: it waits out its second and reports a
  // time-out, so the log is the only place that shows the real cause.
  auto got = client.sendVeskWithTopicResponse(kRequestTopic, Request(), kResponseTopic, "", "", 1, true);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrRequestTimedOut));
  EXPECT_TRUE(capture.sink().Contains("<SyncClient> error publishing to topic:"));
  // One failure comes from AddSubscription and one from the automatic subscription inside the
  // call.
  EXPECT_EQ(capture.sink().Count("<SyncClient> error subscribing to topic:"), 2);
  EXPECT_TRUE((*offline)->ChannelNames().empty());
}

}  // namespace
}  // namespace vesk
