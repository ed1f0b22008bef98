/*
 * Produces an endless stream of simulated device reports from a fixed table of sources. The
 * constructor groups the table's rows by service, in the order of Services(). Next picks a service
 * from the running count of events, then that service's next source, and Make advances the
 * source's stored reading or state and wraps the new value in an envelope. Sources are changed in
 * place, so a reading depends on the seed and on the events made before it.
 */
#include "tools/hubsim/device_events.h"

#include <cmath>
#include <optional>
#include <utility>

#include "vesklib/message.h"
#include "vesklib/utils/strcat.h"

namespace lumetra::hubsim {

namespace {

constexpr const char* kTopicFormatHead = "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:";

// The device services of the sample home (sample_site.cpp) that report events.
struct SourceSpec {
  const char* service;
  const char* address;
  double first_reading;
};
// Rows of one service take turns in the order given here. A service in Services() needs at least
// one row, since Next divides by its number of sources; a row whose service is not listed there is
// dropped by the constructor.
constexpr SourceSpec kSources[] = {
    {"meter_elec", "3_1", 1480.0},      {"meter_elec", "5_1", 42.5},     {"out_bin_switch", "5_1", 0},
    {"out_lvl_switch", "7_1", 60},      {"sensor_temp", "9_1", 19.8},    {"sensor_temp", "11_1", 12.4},
    {"sensor_presence", "11_1", 0},
};

double Round1(double v) { return std::round(v * 10) / 10; }

}  // namespace

const std::vector<std::string>& DeviceEventFactory::Services() {
  static const std::vector<std::string> kServices = {"meter_elec", "out_bin_switch", "out_lvl_switch",
                                                     "sensor_temp", "sensor_presence"};
  return kServices;
}

DeviceEventFactory::DeviceEventFactory(uint64_t seed) : rng_(seed) {
  const auto& services = Services();
  by_service_.resize(services.size());
  next_of_service_.assign(services.size(), 0);
  for (const auto& source_def : kSources) {
    for (size_t i = 0; i < services.size(); ++i) {
      if (services[i] != source_def.service) continue;
      Source s;
      s.service = source_def.service;
      s.address = source_def.address;
      s.topic = vesk::StrCat(kTopicFormatHead, source_def.service, "/ad:", source_def.address);
      s.reading = source_def.first_reading;
      by_service_[i].push_back(std::move(s));
    }
  }
}

DeviceEvent DeviceEventFactory::Next() {
  // With the seven rows above, events 0, 5 and 10 are meter_elec from 3_1, 5_1 and 3_1 again,
  // while events 2 and 7 both come from 7_1.
  const size_t service = made_ % by_service_.size();
  auto& sources = by_service_[service];
  Source& source = sources[next_of_service_[service]++ % sources.size()];
  ++made_;
  return Make(source);
}

DeviceEvent DeviceEventFactory::Make(Source& s) {
  std::uniform_real_distribution<double> jitter(-1.0, 1.0);
  vesk::VeskMessage msg;
  // The props are those a zigbee adapter adds to its reports; they also bring each
  // envelope to the size of a real one.
  if (s.service == "meter_elec") {
    const double previous = s.reading;
    // A step is at most 25 either way; the floor at zero keeps a small meter such as 42.5 from
    // going negative after a few downward steps.
    s.reading = Round1(std::max(0.0, s.reading + jitter(rng_) * 25));
    msg = vesk::NewMessage("evt.meter.report", s.service, "float", s.reading,
                           vesk::Props{{"unit", "W"}, {"prv_data", vesk::StrCat(previous)}, {"delta_t", "10"},
                                       {"src_type", "zigbee.han"}, {"ep", "1"}},
                           std::nullopt, nullptr);
  } else if (s.service == "out_bin_switch") {
    // Toggled before the message is built, so prv_state is the opposite of the new value: the
    // first report is true with a previous state of false.
    s.state = !s.state;
    msg = vesk::NewMessage("evt.binary.report", s.service, "bool", s.state,
                           vesk::Props{{"changed_by", "physical_button"}, {"prv_state", s.state ? "false" : "true"},
                                       {"src_type", "zigbee.plug"}, {"ep", "1"}},
                           std::nullopt, nullptr);
  } else if (s.service == "out_lvl_switch") {
    // From 60 the level goes to 77, 94, then 111 wraps to 10. It stays a whole number from 0 to
    // 100, so the integer cast loses nothing.
    s.reading = std::fmod(s.reading + 17, 101);
    msg = vesk::NewMessage("evt.lvl.report", s.service, "int", static_cast<int64_t>(s.reading),
                           vesk::Props{{"duration", "2"}, {"start_lvl", "0"}, {"changed_by", "app"},
                                       {"src_type", "zigbee.dimmer"}, {"ep", "1"}},
                           std::nullopt, nullptr);
  } else if (s.service == "sensor_temp") {
    s.reading = Round1(s.reading + jitter(rng_) * 0.3);
    msg = vesk::NewMessage("evt.sensor.report", s.service, "float", s.reading,
                           vesk::Props{{"unit", "C"}, {"precision", "0.1"}, {"battery", "87"}, {"ep", "1"},
                                       {"src_type", "zigbee.sensor"}},
                           std::nullopt, nullptr);
  } else {
    s.state = !s.state;
    msg = vesk::NewMessage("evt.presence.report", s.service, "bool", s.state,
                           vesk::Props{{"sensitivity", "high"}, {"battery", "91"}, {"zone", "terrace"}, {"ep", "1"},
                                       {"src_type", "zigbee.sensor"}},
                           std::nullopt, nullptr);
  }
  msg.Source = "zigbee-ad";
  DeviceEvent ev;
  ev.topic = s.topic;
  ev.uid = msg.UID;
  auto bytes = msg.SerializeToJson();
  // Every value above is finite text or a finite number, which always encodes.
  if (bytes) ev.payload = std::move(*bytes);
  return ev;
}

}  // namespace lumetra::hubsim
