// The way of one device event through the service, from the topic and payload bytes the
// MQTT client hands over to the gzipped batch on the sink queue, with every step that
// costs per message done as the service does it: the delivery thread parses the topic
// and the envelope and makes the shared record, the router checks the topic against the
// shared device services and enqueues the event on the buffered stream, which flushes
// every 100 messages (JSON array, gzip level 9, sink queue drained by a consumer). The
// hand-overs between threads are left out: one task does all of the work, so
// items/s is messages per second of that work alone and "allocs/msg" the heap
// allocations it makes per message (its share of the flush included).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/vesklib/alloc_count.h"
#include "bench/vesklib/transport/events.h"
#include "src/router/from-vesk.h"
#include "vesklib/address.h"
#include "vesklib/message.h"
#include "vesklib/message_ch.h"
#include "vesklib/transport/streams.h"

namespace vesk {
namespace {

constexpr int kBatch = 100;

struct Received {
  std::string topic;
  std::string payload;
};

// The transport's part for one received message: the record its queues carry.
Message Deliver(const Received& r) {
  std::string topic = r.topic;
  Result<Address> addr = NewAddressFromString(topic);
  DecodedMessage decoded = NewMessageFromBytes(r.payload);
  auto shared_addr = std::make_shared<const Address>(std::move(*addr));
  std::shared_ptr<const VeskMessage> shared_msg = std::move(decoded.message);
  return Message{topic, shared_addr, shared_msg};
}

// The router's part for a device event.
bool Route(const Message& msg, transport::BufferedStream& stream) {
  if (!lumetra::IsDeviceEventTopic(msg.Topic)) return false;
  stream.EnqueueMessage(msg.Topic, msg.Payload);
  return true;
}

void BM_DeviceEventPath100(benchmark::State& state) {
  std::vector<Received> received;
  for (int i = 0; i < kBatch; ++i) received.push_back({bench::Topic(i), bench::Payload(i)});
  transport::BufferedStream stream(kBatch, 0, true);
  auto sink = stream.ConfigureChannelSink(lumetra::exporter::kSinkQueueCapacity);
  std::size_t batch_bytes = 0;
  std::thread consumer([&] {
    while (auto batch = sink->Receive()) batch_bytes = batch->body.size();
  });
  // One batch first, so the buffers that are kept from batch to batch have grown.
  for (const auto& r : received) Route(Deliver(r), stream);
  stream.FlushBuffer();

  const uint64_t allocations = bench::AllocationCount();
  for (auto _ : state) {
    for (const auto& r : received) {
      if (!Route(Deliver(r), stream)) {
        state.SkipWithError("not a device event topic");
        break;
      }
    }
  }
  bench::ReportAllocations(state, allocations, state.iterations() * kBatch);
  sink->Close();
  consumer.join();
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["gzip_bytes"] = static_cast<double>(batch_bytes);
}
BENCHMARK(BM_DeviceEventPath100)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();
