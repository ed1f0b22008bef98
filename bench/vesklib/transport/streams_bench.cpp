// The buffered stream on batches of 100 typical device events: enqueue, then a flush
// that re-reads object values, writes the JSON array, gzips it at level 9 and puts it
// on a sink queue drained by a consumer. Items/s is messages per second on the
// enqueuing task, which does all of the work. The Split benchmarks time the parts of
// one batch on their own.
#include <benchmark/benchmark.h>

#include <thread>

#include "bench/vesklib/alloc_count.h"
#include "bench/vesklib/transport/events.h"
#include "vesklib/json/value.h"
#include "vesklib/transport/compressor.h"
#include "vesklib/transport/streams.h"

namespace vesk::transport {
namespace {

constexpr int kBatch = 100;

void BM_StreamEnqueueAndFlush100(benchmark::State& state) {
  const auto events = bench::TypicalEvents(kBatch);
  BufferedStream stream(kBatch, 0, true);
  auto sink = stream.ConfigureChannelSink(20);
  std::size_t batch_bytes = 0;
  std::thread consumer([&] {
    while (auto batch = sink->Receive()) batch_bytes = batch->body.size();
  });
  const uint64_t allocations = bench::AllocationCount();
  for (auto _ : state) {
    for (const auto& e : events) stream.EnqueueMessage(e.topic, e.message);
    stream.FlushBuffer();
  }
  bench::ReportAllocations(state, allocations, state.iterations() * kBatch);
  sink->Close();
  consumer.join();
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["gzip_bytes"] = static_cast<double>(batch_bytes);
}
BENCHMARK(BM_StreamEnqueueAndFlush100)->Unit(benchmark::kMicrosecond);

// Copies of the buffered records with their topics shortened, for the parts that write.
std::vector<VeskMessage> Buffered() {
  std::vector<VeskMessage> out;
  for (const auto& e : bench::TypicalEvents(kBatch)) {
    out.push_back(*e.message);
    out.back().Topic = ShortenTopic(e.topic);
  }
  return out;
}

// What an enqueue keeps: the shared record and the shortened topic in one text.
void BM_Split1_EnqueueShared100(benchmark::State& state) {
  const auto events = bench::TypicalEvents(kBatch);
  std::vector<std::pair<std::shared_ptr<const VeskMessage>, std::size_t>> buffer;
  std::string topics;
  for (auto _ : state) {
    buffer.clear();
    topics.clear();
    for (const auto& e : events) {
      AppendShortTopic(topics, e.topic);
      buffer.emplace_back(e.message, topics.size());
    }
    benchmark::DoNotOptimize(buffer);
    benchmark::DoNotOptimize(topics);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Split1_EnqueueShared100)->Unit(benchmark::kMicrosecond);

void BM_Split2_ReReadObjects100(benchmark::State& state) {
  const auto buffer = Buffered();
  for (auto _ : state) {
    for (const auto& msg : buffer) {
      if (msg.ValueType != "object") continue;
      json::JsonValue v;
      benchmark::DoNotOptimize(msg.GetObjectValue(v));
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Split2_ReReadObjects100)->Unit(benchmark::kMicrosecond);

void BM_Split3_WriteArray100(benchmark::State& state) {
  auto buffer = Buffered();
  for (auto& msg : buffer) {
    json::JsonValue v;
    if (msg.ValueType == "object" && msg.GetObjectValue(v).ok()) msg.Value = std::move(v);
  }
  // One batch text whose storage is kept, as the stream's.
  std::string batch;
  for (auto _ : state) {
    batch.clear();
    batch.push_back('[');
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      if (i > 0) batch.push_back(',');
      benchmark::DoNotOptimize(buffer[i].AppendJson(batch));
    }
    batch.push_back(']');
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Split3_WriteArray100)->Unit(benchmark::kMicrosecond);

void BM_Split4_Compress100(benchmark::State& state) {
  auto buffer = Buffered();
  std::string batch = "[";
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    json::JsonValue v;
    if (buffer[i].ValueType == "object" && buffer[i].GetObjectValue(v).ok()) buffer[i].Value = std::move(v);
    if (i > 0) batch.push_back(',');
    batch += *buffer[i].SerializeToJson();
  }
  batch.push_back(']');
  auto compressor = NewMsgCompressor();
  for (auto _ : state) benchmark::DoNotOptimize(compressor->CompressBinMsg(batch));
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
  state.counters["json_bytes"] = static_cast<double>(batch.size());
}
BENCHMARK(BM_Split4_Compress100)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vesk::transport

BENCHMARK_MAIN();
