#include "vesklib/transport/streams.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/vesklib/transport/gunzip.h"
#include "vesklib/json/value.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vesk::transport {
namespace {

using namespace std::chrono_literals;
using testing::Gunzip;

constexpr char kMeterTopic[] = "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1";

// A meter report as the transport decodes it from the broker.
std::shared_ptr<VeskMessage> Received(std::string_view payload) {
  DecodedMessage d = NewMessageFromBytes(payload);
  EXPECT_NE(d.message, nullptr) << d.error.message();
  return d.message;
}

std::shared_ptr<VeskMessage> MeterReport(int n) {
  return Received(R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":)" + std::to_string(n) +
                  R"(.5,"props":{"unit":"W"},"tags":["t"],"ver":"1","corid":"","ctime":"2024-01-01T10:00:00+01:00","uid":"m)" +
                  std::to_string(n) + R"("})");
}

// The "uid"s of the envelopes of a JSON batch, in order; "null" for the null batch.
std::vector<std::string> Uids(const std::string& batch) {
  auto parsed = json::Parse(batch);
  EXPECT_TRUE(parsed.has_value()) << batch;
  if (!parsed) return {};
  if (parsed->is_null()) return {"null"};
  std::vector<std::string> uids;
  for (const auto& m : parsed->as_array()) uids.push_back(m.as_object().at("uid").as_string());
  return uids;
}

std::string Gunzipped(const std::string& gz) {
  auto plain = Gunzip(gz);
  EXPECT_TRUE(plain.has_value());
  return plain.value_or("<not gzip>");
}

TEST(BufferedStreamTest, SizeTriggerFlushesWhenOneMoreArrives) {
  BufferedStream stream(3, 0, false);
  auto sink = stream.ConfigureChannelSink(20);
  for (int i = 1; i <= 3; ++i) stream.EnqueueMessage(kMeterTopic, *MeterReport(i));
  EXPECT_EQ(stream.Size(), 3u);
  EXPECT_FALSE(sink->TryReceive().has_value());

  stream.EnqueueMessage(kMeterTopic, *MeterReport(4));
  auto batch = sink->TryReceive();
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(Uids(batch->body), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(batch->envelopes, 3u);  // said beside the bytes, so nobody unpacks them to count
  EXPECT_EQ(stream.Size(), 1u);

  // Interval 0: no timed flush ever empties the buffer.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(sink->TryReceive().has_value());
  EXPECT_EQ(stream.Size(), 1u);
}

TEST(BufferedStreamTest, MaxSizeZeroOrLessFlushesBeforeEveryEnqueue) {
  for (int max_size : {0, -1}) {
    SCOPED_TRACE(max_size);
    BufferedStream stream(max_size, 0, false);
    auto sink = stream.ConfigureChannelSink(20);
    for (int i = 1; i <= 3; ++i) stream.EnqueueMessage(kMeterTopic, *MeterReport(i));
    EXPECT_EQ(sink->TryReceive()->body, "null");
    EXPECT_EQ(Uids(sink->TryReceive()->body), (std::vector<std::string>{"m1"}));
    EXPECT_EQ(Uids(sink->TryReceive()->body), (std::vector<std::string>{"m2"}));
    EXPECT_FALSE(sink->TryReceive().has_value());
    EXPECT_EQ(stream.Size(), 1u);
  }
}

TEST(BufferedStreamTest, EmptyBatchIsNullUntilTheFirstMessageThenAnEmptyArray) {
  BufferedStream stream(10, 0, true);
  auto sink = stream.ConfigureChannelSink(20);
  stream.FlushBuffer();
  auto never = sink->TryReceive();
  EXPECT_EQ(Gunzipped(never->body), "null");
  EXPECT_EQ(never->envelopes, 0u);
  stream.EnqueueMessage(kMeterTopic, *MeterReport(1));
  stream.FlushBuffer();
  auto one = sink->TryReceive();
  EXPECT_EQ(Uids(Gunzipped(one->body)), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(one->envelopes, 1u);
  stream.FlushBuffer();
  auto empty = sink->TryReceive();
  EXPECT_EQ(Gunzipped(empty->body), "[]");
  EXPECT_EQ(empty->envelopes, 0u);
}

TEST(BufferedStreamTest, BatchWithoutSinkIsDiscarded) {
  BufferedStream stream(1, 0, true);
  stream.EnqueueMessage(kMeterTopic, *MeterReport(1));
  stream.EnqueueMessage(kMeterTopic, *MeterReport(2));  // flushes m1 into nowhere
  auto sink = stream.ConfigureChannelSink(20);
  stream.FlushBuffer();
  EXPECT_EQ(Uids(Gunzipped(sink->TryReceive()->body)), (std::vector<std::string>{"m2"}));
  // A second sink replaces the first, which receives nothing more.
  auto second = stream.ConfigureChannelSink(20);
  stream.EnqueueMessage(kMeterTopic, *MeterReport(3));
  stream.FlushBuffer();
  EXPECT_FALSE(sink->TryReceive().has_value());
  EXPECT_EQ(Uids(Gunzipped(second->TryReceive()->body)), (std::vector<std::string>{"m3"}));
}

TEST(BufferedStreamTest, TopicIsShortenedOnTheCopyOnly) {
  const struct {
    const char* topic;
    const char* stored;
  } cases[] = {
      {kMeterTopic, "/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1"},
      {"pt:j1/mt:cmd/rt:app/rn:lumetra/ad:1", "/rt:app/rn:lumetra/ad:1"},
      {"pt:j1/mt:rsp/rt:app/rn:lumetra/ad:1", "pt:j1/mt:rsp/rt:app/rn:lumetra/ad:1"},
      {"pt:j1/mt:evt/x/pt:j1/mt:cmd/y", "/x//y"},
      {"pt:j1/mt:pt:j1/mt:evtevt", "pt:j1/mt:evt"},  // one pass: what the removal forms stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    EXPECT_EQ(ShortenTopic(c.topic), c.stored);
    BufferedStream stream(5, 0, false);
    auto sink = stream.ConfigureChannelSink(1);
    auto msg = MeterReport(1);
    stream.EnqueueMessage(c.topic, *msg);
    EXPECT_EQ(msg->Topic, "");
    stream.FlushBuffer();
    auto batch = json::Parse(sink->TryReceive()->body);
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(batch->as_array().at(0).as_object().at("topic").as_string(), c.stored);
  }
}

// An event without a uid is batched with a fresh UUID v4, made when it is enqueued: two
// such events never share one, and the received record itself stays unchanged.
TEST(BufferedStreamTest, EventWithoutUidIsBatchedWithAFreshOne) {
  BufferedStream stream(10, 0, false);
  auto sink = stream.ConfigureChannelSink(20);
  auto nameless = Received(R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"int","val":3})");
  stream.EnqueueMessage(kMeterTopic, nameless);
  stream.EnqueueMessage(kMeterTopic, nameless);
  stream.EnqueueMessage(kMeterTopic, MeterReport(1));
  EXPECT_EQ(nameless->UID, "");
  stream.FlushBuffer();
  auto batch = sink->TryReceive();
  ASSERT_TRUE(batch.has_value());
  const std::vector<std::string> uids = Uids(batch->body);
  ASSERT_EQ(uids.size(), 3u);
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(uids[0], uuid_v4)) << uids[0];
  EXPECT_TRUE(std::regex_match(uids[1], uuid_v4)) << uids[1];
  EXPECT_NE(uids[0], uids[1]);
  EXPECT_EQ(uids[2], "m1");
}

TEST(BufferedStreamTest, BatchHoldsEnvelopesInTheirWireForm) {
  BufferedStream stream(5, 0, false);
  auto sink = stream.ConfigureChannelSink(1);
  stream.EnqueueMessage(kMeterTopic, *MeterReport(7));
  stream.EnqueueMessage("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:3",
                        *Received(R"({"type":"evt.binary.report","serv":"out_bin_switch","val_t":"bool","val":true,)"
                                  R"("props":null,"resp_to":"pt:j1/mt:rsp/x","src":"zw","ctime":"c","uid":"b1"})"));
  stream.FlushBuffer();
  EXPECT_EQ(sink->TryReceive()->body,
            R"([{"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":7.5,"tags":null,)"
            R"("props":{"unit":"W"},"ver":"","corid":"","ctime":"2024-01-01T10:00:00+01:00","uid":"m7",)"
            R"("topic":"/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1"},)"
            R"({"type":"evt.binary.report","serv":"out_bin_switch","val_t":"bool","val":true,"tags":null,)"
            R"("props":null,"ver":"","corid":"","resp_to":"pt:j1/mt:rsp/x","src":"zw","ctime":"c","uid":"b1",)"
            R"("topic":"/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:3"}])");
}

TEST(BufferedStreamTest, ObjectValuesAreReReadSortedCompactAndExact) {
  const struct {
    const char* name;
    const char* val;
    const char* written;
  } cases[] = {
      {"members sorted, white space gone", R"({ "b" : 1,  "a" : {"d": [1, 2], "c": true} })",
       R"({"a":{"c":true,"d":[1,2]},"b":1})"},
      {"fraction and exponent through float", R"({"x":1.0,"y":1.5e2,"z":0.1,"w":-2.50})",
       R"({"w":-2.5,"x":1,"y":150,"z":0.1})"},
      {"64-bit integers keep their digits", R"({"ts":1734567890123456789,"n":-9223372036854775809})",
       R"({"n":-9223372036854775809,"ts":1734567890123456789})"},
      {"escapes written the project's way", R"({"s":"a<b>&\u00e9\/"})", R"({"s":"a\u003cb\u003e\u0026é/"})"},
      {"array at the top", R"([3, {"b":null,"a":"x"}])", R"([3,{"a":"x","b":null}])"},
      {"characters of a JSON string cannot be re-read", R"(text)", "null"},
      {"malformed value", R"({"a":)", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufferedStream stream(5, 0, false);
    auto sink = stream.ConfigureChannelSink(1);
    // The record as the decoder leaves it: raw text of "val" kept, no value.
    auto obj = std::make_shared<VeskMessage>();
    obj->Type = "evt.state.report";
    obj->Service = "sensor_temp";
    obj->ValueType = "object";
    obj->ValueObj = c.val;
    obj->UID = "o1";
    // Shared as the transport shares it, not copied.
    stream.EnqueueMessage(kMeterTopic, obj);
    // The batch keeps its other messages whatever the object value held.
    stream.EnqueueMessage(kMeterTopic, *MeterReport(2));
    stream.FlushBuffer();
    const std::string batch = sink->TryReceive()->body;
    const std::string prefix = R"([{"type":"evt.state.report","serv":"sensor_temp","val_t":"object","val":)";
    ASSERT_EQ(batch.substr(0, prefix.size()), prefix) << batch;
    const std::size_t end = batch.find(R"(,"tags":)", prefix.size());
    EXPECT_EQ(batch.substr(prefix.size(), end - prefix.size()), c.written);
    EXPECT_EQ(Uids(batch), (std::vector<std::string>{"o1", "m2"}));
    // The received record shared with other consumers is untouched.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(obj->Value));
    EXPECT_EQ(obj->ValueObj, c.val);
    EXPECT_EQ(obj->Topic, "");
  }
}

TEST(BufferedStreamTest, EmptyIntArrayIsWrittenAsNull) {
  BufferedStream stream(5, 0, false);
  auto sink = stream.ConfigureChannelSink(1);
  stream.EnqueueMessage(kMeterTopic, *Received(R"({"type":"evt.x","serv":"s","val_t":"int_array","val":[],"uid":"a"})"));
  stream.FlushBuffer();
  EXPECT_NE(sink->TryReceive()->body.find(R"("val_t":"int_array","val":null,)"), std::string::npos);
}

TEST(BufferedStreamTest, FullSinkHoldsTheFlushAndTheNextEnqueue) {
  BufferedStream stream(1, 0, false);
  auto sink = stream.ConfigureChannelSink(20);
  // Message 1 is buffered; each of messages 2..21 flushes the one before it.
  for (int i = 1; i <= 21; ++i) stream.EnqueueMessage(kMeterTopic, *MeterReport(i));
  ASSERT_EQ(sink->size(), 20u);

  std::atomic<bool> flush_done{false}, enqueue_done{false};
  std::thread flusher([&] {
    stream.EnqueueMessage(kMeterTopic, *MeterReport(22));  // its flush of m21 finds the queue full
    flush_done = true;
  });
  std::this_thread::sleep_for(50ms);
  std::thread enqueuer([&] {
    stream.EnqueueMessage(kMeterTopic, *MeterReport(23));
    enqueue_done = true;
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(flush_done);
  EXPECT_FALSE(enqueue_done);

  // The consumer takes one batch: the waiting flush puts m21 and the waiting enqueue
  // then flushes m22, which has to wait for the next free place in turn.
  std::vector<std::string> got;
  got.push_back(Uids(sink->Receive()->body).at(0));
  flusher.join();
  EXPECT_TRUE(flush_done);
  got.push_back(Uids(sink->Receive()->body).at(0));
  enqueuer.join();
  while (auto batch = sink->TryReceive()) got.push_back(Uids(batch->body).at(0));
  stream.FlushBuffer();
  got.push_back(Uids(sink->TryReceive()->body).at(0));

  std::vector<std::string> want;
  for (int i = 1; i <= 23; ++i) want.push_back("m" + std::to_string(i));
  EXPECT_EQ(got, want);  // nothing lost, nothing out of order
}


TEST(BufferedStreamTest, TicksFlushAndLateTicksAreNotMadeUp) {
  constexpr auto kPeriod = 100ms;
  BufferedStream stream(100, 1, true, kPeriod);
  auto sink = stream.ConfigureChannelSink(1);

  // Idle ticks hand on the gzip of null until a message has been held.
  auto first = sink->ReceiveFor(2s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Gunzipped(first->body), "null");

  stream.EnqueueMessage(kMeterTopic, *MeterReport(1));
  std::string batch;
  do {
    auto next = sink->ReceiveFor(2s);
    ASSERT_TRUE(next.has_value());
    batch = Gunzipped(next->body);
  } while (batch == "null");  // a tick between the receive and the enqueue
  EXPECT_EQ(Uids(batch), (std::vector<std::string>{"m1"}));
  auto empty = sink->ReceiveFor(2s);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(Gunzipped(empty->body), "[]");

  // Leave the queue full for ten periods: one flush waits on the put, one tick waits
  // behind it, and the other eight are dropped.
  ASSERT_TRUE(sink->ReceiveFor(2s).has_value());
  std::this_thread::sleep_for(kPeriod * 10);
  using Clock = std::chrono::steady_clock;
  const auto released = Clock::now();
  int at_once = 0, in_five_periods = 0;
  while (Clock::now() - released < kPeriod * 5) {
    auto b = sink->ReceiveFor(10ms);
    if (!b) continue;
    ++in_five_periods;
    if (Clock::now() - released < kPeriod / 2) ++at_once;
  }
  // Queued batch + the waiting flush + the waiting tick, maybe one tick on the grid.
  EXPECT_GE(at_once, 2);
  EXPECT_LE(at_once, 4);
  // Make-up ticks would bring about 15 here; the grid brings about 3 + 5.
  EXPECT_LE(in_five_periods, 9);
}

// The flush task reads its time from the stream's time source: on a simulated clock a
// 10-s interval is tested without waiting for it, and ticks stay on their grid.
TEST(BufferedStreamTest, TicksFollowTheTimeSourceOnAFixedGrid) {
  SimulatedTime time;
  BufferedStream stream(100, 10, false, std::chrono::seconds(1), time);
  auto sink = stream.ConfigureChannelSink(5);
  stream.EnqueueMessage(kMeterTopic, *MeterReport(1));

  time.Advance(9s);
  EXPECT_FALSE(sink->ReceiveFor(200ms).has_value()) << "no tick before the interval has passed";
  time.Advance(1s);
  auto first = sink->ReceiveFor(10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Uids(first->body), (std::vector<std::string>{"m1"}));

  // 35 s at once (to 45 s): the tick due at 20 s flushes, one more may follow at once
  // for the ticks passed meanwhile, and the others are not made up.
  time.Advance(35s);
  int batches = 0;
  if (sink->ReceiveFor(10s)) ++batches;
  while (sink->ReceiveFor(200ms)) ++batches;
  EXPECT_GE(batches, 1);
  EXPECT_LE(batches, 2);
  // The next tick falls on the grid, at 50 s.
  time.Advance(4s);
  EXPECT_FALSE(sink->ReceiveFor(200ms).has_value());
  time.Advance(1s);
  auto on_grid = sink->ReceiveFor(10s);
  ASSERT_TRUE(on_grid.has_value());
  EXPECT_EQ(on_grid->body, "[]");
}

TEST(BufferedStreamTest, DestructionReleasesAFlushWaitingOnAFullSink) {
  std::shared_ptr<BatchQueue> sink;
  {
    BufferedStream stream(10, 1, false, 10ms);
    sink = stream.ConfigureChannelSink(0);  // nobody receives: every put waits
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(sink->closed());
  EXPECT_FALSE(sink->TryReceive().has_value());
}

TEST(BufferedStreamTest, FileSinkWritesBatchFilesWithoutExecuteBits) {
  lumetra::testsupport::TempDir tmp("streams_test");
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.str();
  const mode_t old_umask = umask(022);
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress);
    BufferedStream stream(5, 0, compress);
    stream.ConfigureFileSink(dir, compress ? "gzbatch" : "jsonbatch");
    stream.EnqueueMessage(kMeterTopic, *MeterReport(1));
    stream.FlushBuffer();
  }
  umask(old_umask);

  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  closedir(d);
  ASSERT_EQ(names.size(), 2u);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const bool gz = name.rfind("gzbatch_", 0) == 0;
    EXPECT_EQ(name.substr(name.size() - (gz ? 3 : 5)), gz ? ".gz" : ".json");
    struct stat st {};
    ASSERT_EQ(stat((dir + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(Uids(gz ? Gunzipped(bytes) : bytes), (std::vector<std::string>{"m1"}));
  }
}

TEST(BufferedStreamTest, LogsQueueingAndSerializing) {
  log::ScopedCapture capture(log::Level::kDebug);
  BufferedStream stream(2, 0, true);
  stream.EnqueueMessage(kMeterTopic, *MeterReport(1));
  stream.FlushBuffer();
  EXPECT_TRUE(capture.sink().Contains("Msg queued. Buffer size=1 , maxSize = 2"));
  EXPECT_TRUE(capture.sink().Contains("Serializing stream buffer.size=1 , maxSize = 2"));
  EXPECT_TRUE(capture.sink().Contains("Compressed"));
}

}  // namespace
}  // namespace vesk::transport
