// DeviceEventFactory: makes the device events the service exports — reports of the five
// device services "meter_elec", "out_bin_switch", "out_lvl_switch", "sensor_temp" and
// "sensor_presence" of the sample home's zigbee devices, on their topics
// ("pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1") as complete envelopes of
// about 300 bytes, each with a fresh "uid".
//
// Events take turns over the five services, so every share of a run holds all five;
// readings move like real ones (meters climb, temperatures drift, switches toggle).
// Plain value type; one factory per task.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace lumetra::hubsim {

struct DeviceEvent {
  std::string topic;
  std::string payload;  // the envelope's JSON text
  std::string uid;
};

class DeviceEventFactory {
 public:
  // The same seed gives the same readings (the uids are always fresh).
  explicit DeviceEventFactory(uint64_t seed = 1);

  DeviceEvent Next();
  uint64_t made() const { return made_; }

  // The five exported device services, in turn order.
  static const std::vector<std::string>& Services();

 private:
  // One service of one device and its current reading.
  struct Source {
    std::string service;
    std::string address;  // the service address, "5_1"
    std::string topic;
    double reading = 0;
    bool state = false;
  };

  DeviceEvent Make(Source& source);

  std::vector<std::vector<Source>> by_service_;  // in the order of Services()
  std::vector<size_t> next_of_service_;
  uint64_t made_ = 0;
  std::mt19937_64 rng_;
};

}  // namespace lumetra::hubsim
