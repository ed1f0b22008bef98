// Decoding and encoding of envelopes: a typical device event (a float with props, about
// 300 bytes) and an "object" event with a small nested value. Target: 1,000,000
// messages/s each on one core.
#include <benchmark/benchmark.h>

#include "bench/vesklib/alloc_count.h"
#include "vesklib/message.h"
#include "vesklib/message_received.h"

namespace vesk {
namespace {

const std::string kDeviceEvent =
    R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":1234.56,"tags":null,)"
    R"("props":{"unit":"W","prop_src":"zigbee","dev_type":"meter","location":"kitchen","room":"utility",)"
    R"("phase":"L1"},"ver":"1","corid":"",)"
    R"("ctime":"2020-12-11T20:00:24.512+01:00","uid":"0f8c3a1e-6b4d-4c5e-9f2a-7d1b3c4e5f60"})";

const std::string kObjectEvent =
    R"({"type":"evt.sensor.report","serv":"sensor_presence","val_t":"object",)"
    R"("val":{"presence":true,"since":1607713224,"zones":[{"id":1,"name":"hall"},{"id":2,"name":"stairs"}]},)"
    R"("tags":null,"props":{"src":"zigbee"},"ver":"1","corid":"","ctime":"2020-12-11T20:00:24.5+01:00",)"
    R"("uid":"6d1b3c4e-5f60-4a1e-8b4d-0f8c3a1e6b4d"})";

void Decode(benchmark::State& state, const std::string& payload) {
  const uint64_t allocations = bench::AllocationCount();
  for (auto _ : state) {
    DecodedMessage d = NewMessageFromBytes(payload);
    benchmark::DoNotOptimize(d);
  }
  bench::ReportAllocations(state, allocations, state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}

// The service's own road: each payload decoded into a fresh received record, which holds
// topic, address and envelope in one block.
void DecodeIntoRecord(benchmark::State& state, const std::string& payload) {
  const uint64_t allocations = bench::AllocationCount();
  for (auto _ : state) {
    auto record = std::make_shared<ReceivedRecord>();
    DecodedMessage d = NewMessageFromBytesInto(payload, std::shared_ptr<VeskMessage>(record, &record->msg));
    benchmark::DoNotOptimize(d);
  }
  bench::ReportAllocations(state, allocations, state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}

void BM_NewMessageFromBytes_DeviceEvent(benchmark::State& state) { Decode(state, kDeviceEvent); }
void BM_NewMessageFromBytes_ObjectEvent(benchmark::State& state) { Decode(state, kObjectEvent); }
void BM_NewMessageFromBytesIntoRecord_DeviceEvent(benchmark::State& state) { DecodeIntoRecord(state, kDeviceEvent); }
void BM_NewMessageFromBytesIntoRecord_ObjectEvent(benchmark::State& state) { DecodeIntoRecord(state, kObjectEvent); }

// The device event with one byte that is not UTF-8 in a member the decoder skips: the
// slower road that finds the damage and walks a patched copy.
void BM_NewMessageFromBytes_DamagedDeviceEvent(benchmark::State& state) {
  std::string damaged = kDeviceEvent;
  damaged.replace(damaged.find("\"ver\":\"1\""), 9, "\"ver\":\"\xff\"");
  Decode(state, damaged);
}

struct Zone {
  int64_t id;
  std::string name;
};
struct Presence {
  bool presence;
  int64_t since;
  std::vector<Zone> zones;
};

void WriteJson(json::Writer& w, const Presence& p) {
  w.BeginObject().Member("presence", p.presence).Member("since", p.since).Key("zones").BeginArray();
  for (const auto& z : p.zones) w.BeginObject().Member("id", z.id).Member("name", z.name).EndObject();
  w.EndArray().EndObject();
}

void Encode(benchmark::State& state, const VeskMessage& m) {
  std::size_t bytes = 0;
  const uint64_t allocations = bench::AllocationCount();
  for (auto _ : state) {
    auto out = m.SerializeToJson();
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  bench::ReportAllocations(state, allocations, state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void BM_SerializeToJson_DeviceEvent(benchmark::State& state) {
  Props props{{"unit", "W"}, {"prop_src", "zigbee"}, {"dev_type", "meter"}, {"location", "kitchen"},
              {"room", "utility"}, {"phase", "L1"}};
  VeskMessage m = NewMessage("evt.meter.report", "meter_elec", "float", 1234.56, props, std::nullopt, nullptr);
  Encode(state, m);
}

void BM_SerializeToJson_ObjectEvent(benchmark::State& state) {
  Presence p{true, 1607713224, {{1, "hall"}, {2, "stairs"}}};
  VeskMessage m = NewMessage("evt.sensor.report", "sensor_presence", "object", RecordValue(p),
                             Props{{"src", "zigbee"}}, std::nullopt, nullptr);
  Encode(state, m);
}

// A decoded "object" message written again: the received text is checked, then spliced.
void BM_SerializeToJson_DecodedObjectEvent(benchmark::State& state) {
  DecodedMessage d = NewMessageFromBytes(kObjectEvent);
  Encode(state, *d.message);
}

BENCHMARK(BM_NewMessageFromBytes_DeviceEvent);
BENCHMARK(BM_NewMessageFromBytes_ObjectEvent);
BENCHMARK(BM_NewMessageFromBytes_DamagedDeviceEvent);
BENCHMARK(BM_NewMessageFromBytesIntoRecord_DeviceEvent);
BENCHMARK(BM_NewMessageFromBytesIntoRecord_ObjectEvent);
BENCHMARK(BM_SerializeToJson_DeviceEvent);
BENCHMARK(BM_SerializeToJson_ObjectEvent);
BENCHMARK(BM_SerializeToJson_DecodedObjectEvent);

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();
