// The records of received messages are reused: a record must come back only when no
// consumer holds any part of it, and a reused record must decode exactly like a new one,
// with nothing left of the message it held before.
#include "vesklib/mqtt_received.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vesklib/message_ch.h"
#include "vesklib/utils/bounded_queue.h"

namespace vesk {
namespace {

constexpr const char* kDevTopic = "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1";

// A record as the dispatcher fills it, with every part shared the way consumers get it.
Message Received(ReceivedPool& pool, std::string_view payload, Status* error = nullptr) {
  std::shared_ptr<ReceivedRecord> record = pool.Take();
  record->topic = kDevTopic;
  record->addr = *NewAddressFromString(kDevTopic);
  DecodedMessage d = NewMessageFromBytesInto(payload, std::shared_ptr<VeskMessage>(record, &record->msg));
  if (error != nullptr) *error = d.error;
  return Message{SharedTopic(std::shared_ptr<const std::string>(record, &record->topic)),
                 std::shared_ptr<const Address>(record, &record->addr), std::move(d.message)};
}

// Everything a decoding yields that a consumer can see.
std::string Seen(const DecodedMessage& d) {
  if (!d.message) return "no record; " + d.error.message();
  const VeskMessage& m = *d.message;
  auto json = m.SerializeToJson();
  return (json ? *json : "unwritable: " + json.error().message()) + " | obj=" + m.ValueObj + " | damage=" + m.Damage +
         " | props=" + (m.Properties ? std::to_string(m.Properties->size()) : "absent") +
         " | error=" + d.error.message();
}

TEST(ReceivedPoolTest, RecordComesBackEmptyOnlyWhenEveryPartIsDropped) {
  auto pool = ReceivedPool::Make();
  const std::string payload =
      R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"object","val":{"e":1},"props":{"unit":"kWh"},)"
      R"("corid":"c","resp_to":"pt:j1/mt:rsp/rt:app/rn:x/ad:1","src":"s","ctime":"2020-12-11T20:00:24.5+01:00",)"
      R"("uid":"6f1c2a8e-1d3b-4a51-9c0e-3b1f0d2e4a77"})";
  Message m = Received(*pool, payload);
  const VeskMessage* first = m.Payload.get();
  EXPECT_EQ(m.Topic, kDevTopic);
  EXPECT_EQ(m.Addr->ServiceName, "meter_elec");
  EXPECT_EQ(m.Payload->ValueObj, R"({"e":1})");

  // Each part alone keeps the whole record out of the pool.
  std::shared_ptr<const VeskMessage> payload_only = m.Payload;
  SharedTopic topic_only = m.Topic;
  m = Message{};
  EXPECT_EQ(pool->Kept(), 0u);
  payload_only.reset();
  EXPECT_EQ(pool->Kept(), 0u);
  EXPECT_EQ(topic_only, kDevTopic);
  topic_only = SharedTopic();
  EXPECT_EQ(pool->Kept(), 1u);

  std::shared_ptr<ReceivedRecord> again = pool->Take();
  EXPECT_EQ(&again->msg, first) << "the kept record is handed out again";
  EXPECT_EQ(pool->Kept(), 0u);
  EXPECT_TRUE(again->topic.empty());
  EXPECT_EQ(again->addr, Address{});
  const VeskMessage& r = again->msg;
  for (const std::string* s : {&r.Type, &r.Service, &r.ValueType, &r.ValueObj, &r.Version, &r.CorrelationID,
                               &r.ResponseToTopic, &r.Source, &r.CreationTime, &r.UID, &r.Topic, &r.Damage}) {
    EXPECT_TRUE(s->empty()) << *s;
  }
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r.Value));
  EXPECT_FALSE(r.Tags.has_value());
  EXPECT_FALSE(r.Properties.has_value());
  // The storage of the longer texts is kept for the next message.
  EXPECT_GE(r.UID.capacity(), 36u);
  EXPECT_GE(r.CreationTime.capacity(), 29u);
}

TEST(ReceivedPoolTest, ReusedRecordDecodesLikeANewOne) {
  const std::vector<std::string> payloads = {
      R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":1.5,"props":{"unit":"kWh","b":"2"},)"
      R"("ctime":"2020-12-11T20:00:24.5+01:00","uid":"6f1c2a8e-1d3b-4a51-9c0e-3b1f0d2e4a77","corid":"r1",)"
      R"("resp_to":"pt:j1/mt:rsp/rt:app/rn:somewhere-long/ad:1","src":"a-long-source-name"})",
      R"({"type":"evt.sensor.report","serv":"sensor_temp","val_t":"object","val":{"b" : 2, "a":[1,2]},"props":null})",
      R"({"type":"t","serv":"s","val_t":"str_map","val":{"a":1,"b":"x"}})",
      R"({"type":"t","serv":"s","val_t":"int_array","val":[]})",
      R"({"type":"t","serv":"s","val_t":"string","val":"a text longer than the inline storage"})",
      R"({"type":"t","serv":"s","val_t":"int","val":5.0})",
      R"({"type":"t","serv":"s","val_t":"object","val":{"a":[1,2})",
      R"({"type":"t","serv":"s","val_t":"string","val":"x","props":"not an object"})",
      R"({"serv":"s","val_t":"int_map"})",
      R"([1,2,3])",
      R"({"type":"evt.\u00e9","serv":"s\xff","val_t":"bool","val":true,"props":{}})",
      R"({})",
  };
  for (const std::string& before : payloads) {
    for (const std::string& after : payloads) {
      auto pool = ReceivedPool::Make();
      (void)Received(*pool, before);
      ASSERT_EQ(pool->Kept(), 1u);
      std::shared_ptr<ReceivedRecord> record = pool->Take();
      const DecodedMessage reused =
          NewMessageFromBytesInto(after, std::shared_ptr<VeskMessage>(record, &record->msg));
      EXPECT_EQ(Seen(reused), Seen(NewMessageFromBytes(after))) << "after " << before;
    }
  }
}

TEST(ReceivedPoolTest, RecordsAreKeptWithinTheirBounds) {
  auto pool = ReceivedPool::Make();
  // A record holding a large value is freed, not kept.
  const std::string large = R"({"type":"t","serv":"s","val_t":"object","val":")" +
                            std::string(ReceivedPool::kKeptTextBytes, 'x') + R"("})";
  (void)Received(*pool, large);
  EXPECT_EQ(pool->Kept(), 0u);

  // No more than kKeptRecords wait for reuse, however many come back at once.
  std::vector<Message> held;
  for (std::size_t i = 0; i < ReceivedPool::kKeptRecords + 20; ++i) {
    held.push_back(Received(*pool, R"({"type":"t","serv":"s","val_t":"int","val":1})"));
  }
  held.clear();
  EXPECT_EQ(pool->Kept(), ReceivedPool::kKeptRecords);
}

TEST(ReceivedPoolTest, RecordOutlivesItsPool) {
  auto pool = ReceivedPool::Make();
  Message m = Received(*pool, R"({"type":"t","serv":"s","val_t":"string","val":"kept after the pool"})");
  pool.reset();
  EXPECT_EQ(std::get<std::string>(m.Payload->Value), "kept after the pool");
  m = Message{};  // the record is freed with the last reference to the pool
}

// Records are taken on one thread and dropped on others, as the network thread and the
// consumers do; a record reused while a consumer still read it would show another value.
TEST(ReceivedPoolTest, RecordsPassedBetweenThreadsAreNeverReusedWhileHeld) {
  auto pool = ReceivedPool::Make();
  constexpr int kMessages = 20000;
  constexpr int kConsumers = 3;
  std::vector<std::shared_ptr<BoundedQueue<Message>>> queues;
  for (int i = 0; i < kConsumers; ++i) queues.push_back(std::make_shared<BoundedQueue<Message>>(64));
  std::vector<int> mismatches(kConsumers, 0);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      // Each consumer keeps a window of messages, so records come back out of order.
      std::vector<std::pair<int, Message>> window;
      for (int i = c; i < kMessages; i += kConsumers) {
        auto m = queues[c]->ReceiveFor(std::chrono::seconds(30));
        if (!m) break;
        window.emplace_back(i, std::move(*m));
        if (window.size() > 40) window.erase(window.begin() + (i % 7));
        for (const auto& [n, held] : window) {
          if (std::get<int64_t>(held.Payload->Value) != n || held.Payload->UID != "uid-" + std::to_string(n)) {
            ++mismatches[c];
          }
        }
      }
    });
  }
  for (int i = 0; i < kMessages; ++i) {
    const std::string payload = R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"int","val":)" +
                                std::to_string(i) + R"(,"uid":"uid-)" + std::to_string(i) + R"("})";
    ASSERT_TRUE(queues[i % kConsumers]->SendFor(Received(*pool, payload), std::chrono::seconds(30)));
  }
  for (auto& t : consumers) t.join();
  for (int c = 0; c < kConsumers; ++c) EXPECT_EQ(mismatches[c], 0) << "consumer " << c;
  EXPECT_LE(pool->Kept(), ReceivedPool::kKeptRecords);
  EXPECT_GT(pool->Kept(), 0u);
}

}  // namespace
}  // namespace vesk
