// Encoding and decoding a site of 200 devices, 50 things, 20 rooms and 5 areas, the
// size of a well-equipped home, as it goes to the partner and comes from the hub core.
#include <benchmark/benchmark.h>

#include <string>

#include "vesklib/json/read.h"
#include "vesklib/json/value.h"
#include "vesklib/vesktype/primevesk/site.h"

namespace vesk::primevesk {
namespace {

// Gives a braced list its pair type, so that call sites can write an object inline, even nested in
// another value.
json::JsonObject Obj(std::initializer_list<std::pair<const std::string, json::JsonValue>> members) {
  return json::JsonObject(members);
}

// Built from loop counters alone, with nothing random, so each call gives the same site and the
// benchmarks below work on equal data. Ids start at 1, and the references between records are
// computed to stay within the ids that exist.
Site BigSite() {
  Site site;
  for (int a = 1; a <= 5; ++a) {
    Area area;
    area.ID = a;
    area.Name = "Area " + std::to_string(a);
    area.Type = "floor";
    area.Props.HNumber = std::to_string(10 + a);
    site.Areas.push_back(area);
  }
  for (int r = 1; r <= 20; ++r) {
    Room room;
    room.ID = r;
    room.Alias = "room-" + std::to_string(r);
    room.Client.Name = "Room " + std::to_string(r);
    room.Type = "bedroom";
    // Spreads the rooms evenly, four to an area: room 1 goes to area 2, and room 5 wraps round to
    // area 1.
    room.Area = 1 + r % 5;
    room.Param.Heating = {21.5, 20, true, false, "comfort"};
    room.Param.Sensors = std::vector<std::string>{"temp", "presence"};
    room.Param.Security = json::JsonValue(Obj({{"armed", false}, {"zone", "inner"}}));
    site.Rooms.push_back(room);
  }
  for (int t = 1; t <= 50; ++t) {
    Thing thing;
    thing.ID = t;
    thing.Address = std::to_string(100 + t);
    thing.Name = "Thing " + std::to_string(t);
    // Four consecutive device ids per thing: thing 1 lists 1 to 4 and thing 50 lists 197 to 200,
    // which covers all 200 devices once. The ThingID computed for the devices below is the inverse
    // and has to change together with this.
    thing.Devices = {t * 4 - 3, t * 4 - 2, t * 4 - 1, t * 4};
    thing.Props = {{"manufacturer", "ACME"}, {"model", "X-" + std::to_string(t)}};
    thing.RoomID = 1 + t % 20;
    site.Things.push_back(thing);
  }
  for (int d = 1; d <= 200; ++d) {
    Device dev;
    dev.ID = d;
    dev.Vesk = {"zigbee", std::to_string(d), "ch_0"};
    dev.Client.Name = "Device " + std::to_string(d);
    dev.Functionality = "power";
    Service meter;
    meter.Addr = "/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:" + std::to_string(d) + "_0";
    meter.Enabled = true;
    meter.Interfaces = std::vector<std::string>{"cmd.meter.get_report", "evt.meter.report", "cmd.meter.reset"};
    meter.Props = Obj({{"sup_units", json::JsonArray{"W", "kWh", "V"}}, {"max_power", 3680.0}});
    Service sw;
    sw.Addr = "/rt:dev/rn:zigbee/ad:1/sv:out_bin_switch/ad:" + std::to_string(d) + "_0";
    sw.Enabled = true;
    sw.Interfaces = std::vector<std::string>{"cmd.binary.set", "evt.binary.report"};
    sw.Props = json::JsonObject{};
    // The map takes copies of both services, so a site carries 400 service records, the bulk of
    // its nested data.
    dev.Service = std::map<std::string, Service>{{"meter_elec", meter}, {"out_bin_switch", sw}};
    dev.Model = "zb - ACME - plug";
    dev.ModelAlias = "Smart plug";
    dev.Param = Obj({{"power_on_state", "last"}, {"report_interval", 60.0}});
    // Follows the device id, not the room of its thing: device 2 is in room 3, while thing 1,
    // which lists it, is in room 2.
    dev.Room = 1 + d % 20;
    // Integer division groups the devices by four: device 4 gives 1 + 3 / 4 = 1, device 5 gives 2
    // and device 200 gives 50.
    dev.ThingID = 1 + (d - 1) / 4;
    dev.Type = Obj({{"type", "appliance"}, {"subtype", "plug"}});
    site.Devices.push_back(dev);
  }
  return site;
}

void BM_EncodeSite(benchmark::State& state) {
  const Site site = BigSite();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The text is created and freed within the iteration, so the timing includes its allocation
    // and release.
    auto text = EncodeSite(site);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeSite)->Unit(benchmark::kMicrosecond);

void BM_DecodeSite(benchmark::State& state) {
  // Encoded once ahead of the loop, so only decoding is timed.
  const std::string text = *EncodeSite(BigSite());
  for (auto _ : state) benchmark::DoNotOptimize(DecodeSite(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeSite)->Unit(benchmark::kMicrosecond);

// As the site client decodes a reply: exact-integer parsing, then the records.
void BM_DecodeSiteFromReply(benchmark::State& state) {
  const std::string text = *EncodeSite(BigSite());
  for (auto _ : state) {
    // A new Site for each pass, so no records or storage carry over from the previous decode; its
    // destruction is timed too.
    Site site;
    benchmark::DoNotOptimize(json::Unmarshal(text, site, json::NumberMode::kExactIntegers));
    benchmark::DoNotOptimize(site);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeSiteFromReply)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vesk::primevesk

BENCHMARK_MAIN();
