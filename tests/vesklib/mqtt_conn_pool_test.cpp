// The connection pool against a real mosquitto: lending, reuse, client ids, clean-up on
// return, disconnected entries, a full pool, and the request client in pooled mode.
#include "vesklib/mqtt_conn_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/mosquitto_broker.h"
#include "tests/support/raw_mqtt_client.h"
#include "tests/support/log_capture.h"
#include "vesklib/sync_client.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using lumetra::testsupport::MosquittoBroker;
using lumetra::testsupport::RawMqttClient;

// Each test gets its own broker. If it fails to start, the fatal assertion in SetUp keeps the test
// body from running, so the bodies use broker_ without a null check.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = MosquittoBroker::Start();
    ASSERT_TRUE(b) << b.error().message();
    broker_ = std::move(*b);
  }

  std::unique_ptr<MqttConnectionPool> Pool(int max_size) {
    MqttConnectionConfigs c;
    c.ServerURI = broker_->Uri();
    // Not the id the broker sees: lent connections are named from the pool's prefix and the entry
    // id, such as "pool_0" for id 0.
    c.ClientID = "ignored";
    c.CleanSession = true;
    c.SubQos = c.PubQos = 1;
    c.StartFailRetryCount = 2;  // one attempt
    auto pool = std::make_unique<MqttConnectionPool>(c, "pool", max_size);
    pool->SetConnectionSetup([](MqttTransport& t) {
      t.SetStartRetryPauseUnit(1ms);
      t.SetSubscribeAckWait(2s);
    });
    return pool;
  }

  // Outlives the pools, which are locals of the test bodies, so they are torn down first.
  std::unique_ptr<MosquittoBroker> broker_;
};

TEST_F(PoolTest, FullPoolRefusesWithIdZero) {
  log::ScopedCapture capture(log::Level::kError);
  // A limit of zero makes the very first borrow one too many, so the refusal shows without any
  // connection being opened.
  auto pool = Pool(0);
  auto b = pool->BorrowConnection();
  // Id 0 alone does not mark a refusal, since a lent connection may also have an id of 0; callers
  // have to look at the status or the transport.
  EXPECT_EQ(b.id, 0);
  EXPECT_EQ(b.transport, nullptr);
  EXPECT_EQ(b.status.message(), "too many connections");
  EXPECT_TRUE(capture.sink().Contains("<mq-pool> Too many connections"));
  EXPECT_EQ(pool->Size(), 0u);
}

TEST_F(PoolTest, ReturnedConnectionIsLentAgainWithoutItsSubscriptions) {
  auto pool = Pool(1);
  auto first = pool->BorrowConnection();
  ASSERT_TRUE(first.status.ok()) << first.status.message();
  ASSERT_NE(first.transport, nullptr);
  EXPECT_GE(first.id, 0);
  EXPECT_EQ(first.transport->ClientId(), "pool_" + std::to_string(first.id));
  // The broker's own log shows that the id was used on the wire, not merely stored in the
  // transport.
  EXPECT_NE(broker_->LogText().find(" as pool_" + std::to_string(first.id)), std::string::npos);
  ASSERT_TRUE(first.transport->Subscribe("pt:j1/mt:evt/rt:app/rn:x/ad:1").ok());

  // Busy and full: nobody else gets a connection.
  EXPECT_EQ(pool->BorrowConnection().status.message(), "too many connections");

  pool->ReturnConnection(first.id);
  // Checked without a wait: the clean-up has to be finished when ReturnConnection comes back.
  EXPECT_TRUE(first.transport->SubscribedTopics().empty());
  auto again = pool->BorrowConnection();
  ASSERT_TRUE(again.status.ok());
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.transport, first.transport);
  EXPECT_EQ(pool->Size(), 1u);

  pool->ReturnConnection(first.id + 1);  // unknown ids change nothing
  EXPECT_EQ(pool->Size(), 1u);
}

TEST_F(PoolTest, IdleEntryThatLostItsConnectionStaysAndANewOneIsMade) {
  // The dead entry keeps its place, so the limit must leave room for a second one.
  auto pool = Pool(3);
  auto first = pool->BorrowConnection();
  ASSERT_TRUE(first.status.ok());
  ASSERT_TRUE(first.transport->Disconnect(0).ok());
  pool->ReturnConnection(first.id);

  auto second = pool->BorrowConnection();
  ASSERT_TRUE(second.status.ok()) << second.status.message();
  EXPECT_NE(second.id, first.id);
  EXPECT_TRUE(second.transport->IsConnected());
  EXPECT_EQ(pool->Size(), 2u);
}

TEST_F(PoolTest, ConnectionThatFailsToStartIsLentWithTheError) {
  // SetUp has already started the broker, so the pool gets a valid URI at which nothing answers
  // any more.
  ASSERT_TRUE(broker_->Stop().ok());
  auto pool = Pool(2);
  auto b = pool->BorrowConnection();
  EXPECT_FALSE(b.status.ok());
  // Unlike a refusal by a full pool, a failed start still hands out an entry that counts towards
  // the size, so the borrower has to give it back by its id.
  ASSERT_NE(b.transport, nullptr);
  EXPECT_FALSE(b.transport->IsConnected());
  EXPECT_EQ(pool->Size(), 1u);
  pool->ReturnConnection(b.id);
}

TEST_F(PoolTest, RequestClientBorrowsAConnectionPerRequestAndGivesItBack) {
  const std::string request_topic = "pt:j1/mt:cmd/rt:app/rn:peer/ad:1";
  const std::string response_topic = "pt:j1/mt:rsp/rt:app/rn:pooled/ad:1";
  RawMqttClient peer(broker_->Uri(), "peer");
  ASSERT_TRUE(peer.Connect()) << peer.last_error();
  // Subscribed before the first request goes out, because the broker would not keep that request
  // for a later subscriber.
  ASSERT_TRUE(peer.Subscribe(request_topic));
  // Declared after peer, so it is stopped and joined before peer is destroyed; the 50 ms limit on
  // Next lets the loop notice the stop request.
  std::jthread answer([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto m = peer.Next(50ms);
      if (!m) continue;
      DecodedMessage req = NewMessageFromBytes(m->payload);
      VeskMessage reply = NewMessage("evt.peer.reply", "peer", "string", std::string("pooled"), std::nullopt,
                                     std::nullopt, req.message.get());
      peer.Publish(req.message->ResponseToTopic, *reply.SerializeToJson());
    }
  });

  auto pool = Pool(2);
  auto unused = NewMqttTransport(broker_->Uri(), "unused", "", "", true, 1, 1);
  ASSERT_TRUE(unused);
  SyncClient client = NewSyncClient(**unused);  // never started: requests must go through the pool
  // The client gets a bare pointer while the test keeps ownership; pool is declared first and so
  // outlives client.
  client.SetConnectionPool(pool.get());
  // The first round has to open a connection and the second has to find it idle again. Were it not
  // returned, the limit of 2 would allow another and the size would end at 2.
  for (int i = 0; i < 2; ++i) {
    VeskMessage req =
        NewMessage("cmd.peer.get", "lumetra", "string", std::string("q"), std::nullopt, std::nullopt, nullptr);
    req.ResponseToTopic = response_topic;
    auto got = client.sendVeskWithTopicResponse(request_topic, req, response_topic, "", "", 5, true);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(std::get<std::string>((*got)->Value), "pooled");
  }
  EXPECT_EQ(pool->Size(), 1u);  // the same connection, returned after each request
  // With its only entry idle, the pool lends the connection the requests used, which must carry no
  // response subscription or channel over to its next borrower.
  auto b = pool->BorrowConnection();
  EXPECT_TRUE(b.transport->SubscribedTopics().empty());
  EXPECT_TRUE(b.transport->ChannelNames().empty());
}

}  // namespace
}  // namespace vesk
