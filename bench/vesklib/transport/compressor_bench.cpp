// CompressBinMsg on a 30 KB JSON batch of envelopes: MB/s of input.
#include <benchmark/benchmark.h>

#include "bench/vesklib/alloc_count.h"
#include "bench/vesklib/transport/events.h"
#include "vesklib/transport/compressor.h"

namespace vesk::transport {
namespace {

// The size is tested before each append, so the loop ends with the first envelope that reaches
// 30720 bytes, and overshoots by less than that envelope and its comma. The random uids make the
// bytes differ from run to run.
std::string Batch30K() {
  std::string batch = "[";
  for (int i = 0; batch.size() < 30 * 1024; ++i) {
    if (i > 0) batch += ',';
    auto msg = NewMessageFromBytes(bench::Payload(i)).message;
    // Every envelope gets this one topic, whatever kind of event Payload(i) made.
    msg->Topic = "/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1";
    batch += *msg->SerializeToJson();
  }
  return batch + "]";
}

void BM_CompressBinMsg30KB(benchmark::State& state) {
  const std::string batch = Batch30K();
  auto compressor = NewMsgCompressor();
  std::size_t out = 0;
  // Read once the batch and the compressor exist, so that building them does not count towards the
  // allocations per batch.
  const uint64_t allocations = bench::AllocationCount();
  for (auto _ : state) {
    auto gz = compressor->CompressBinMsg(batch);
    out = gz->size();
    benchmark::DoNotOptimize(gz);
  }
  // Per batch here.
  bench::ReportAllocations(state, allocations, state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
  state.counters["input_bytes"] = static_cast<double>(batch.size());
  state.counters["gzip_bytes"] = static_cast<double>(out);
}
BENCHMARK(BM_CompressBinMsg30KB)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vesk::transport

BENCHMARK_MAIN();
