// Benchmark helper: typical device events as the transport decodes them from the
// broker, about 300 bytes each, of the five services shared with the partner, in a mix
// of value types (float, int, bool, str_map, object), with the topics they arrive on.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vesklib/message.h"

namespace vesk::bench {

struct Event {
  std::string topic;
  std::shared_ptr<VeskMessage> message;
};

// Kinds of event, taken in turn.
constexpr int kKinds = 6;

// Event `i`: fresh random uid, creation time and readings that change from event to
// event, so a batch compresses like a real one rather than like repeated text.
inline std::string Payload(int i) {
  const std::string uid = NewUUID();
  const std::string tail = R"(,"ver":"1","corid":"","ctime":"2024-11-02T14:)" + std::to_string(10 + i % 50) + ":" +
                           std::to_string(10 + (i * 7) % 50) + "." + std::to_string(100 + (i * 37) % 900) +
                           R"(+01:00","uid":")" + uid + "\"}";
  const std::string reading = std::to_string(1000 + (i * 7919) % 2500) + "." + std::to_string((i * 31) % 100);
  switch (i % kKinds) {
    case 0:
      return R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":)" + reading +
             R"(,"props":{"unit":"W","prv_data":")" + reading + R"(","delta":"0.25"},"tags":null)" + tail;
    case 1:
      return R"({"type":"evt.sensor.report","serv":"sensor_presence","val_t":"int","val":)" + std::to_string(i) +
             R"(,"props":{"unit":"count","src":"zigbee"},"tags":null)" + tail;
    case 2:
      return R"({"type":"evt.binary.report","serv":"out_bin_switch","val_t":"bool","val":true,)"
             R"("props":{"src":"zwave","changed_by":"app"},"tags":null)" +
             tail;
    case 3:
      return R"({"type":"evt.meter_ext.report","serv":"meter_elec","val_t":"str_map","val":)"
             R"({"p_import":")" + reading + R"(","u1":"23)" + std::to_string(i % 10) + R"(.2","i1":")" +
             std::to_string(i % 16) + R"(.2","freq":"50.0)" + std::to_string(i % 10) +
             R"("},"props":{"unit":"W"},"tags":null)" + tail;
    case 4:
      return R"({"type":"evt.sensor.report","serv":"sensor_temp","val_t":"object","val":)"
             R"({"value": )" + std::to_string(18 + i % 7) + "." + std::to_string(i % 10) +
             R"(, "unit": "C", "ts": )" + std::to_string(1730552711382000000 + int64_t{i} * 1000003) +
             R"(, "meta": {"src": "ble", "rssi": -)" + std::to_string(40 + i % 50) + R"(}},"props":null,"tags":null)" +
             tail;
    default:
      return R"({"type":"evt.lvl.report","serv":"out_lvl_switch","val_t":"int","val":)" + std::to_string(i % 100) +
             R"(,"props":{"src":"zwave","duration":"0"},"tags":null)" + tail;
  }
}

// The topic event `i` arrives on.
inline const char* Topic(int i) {
  static const char* kTopics[kKinds] = {
      "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1",
      "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:sensor_presence/ad:7_0",
      "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:12_0",
      "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:meter_elec/ad:5_1",
      "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:sensor_temp/ad:9_0",
      "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_lvl_switch/ad:14_0",
  };
  return kTopics[i % kKinds];
}

inline std::vector<Event> TypicalEvents(int n) {
  std::vector<Event> events;
  for (int i = 0; i < n; ++i) events.push_back({Topic(i), NewMessageFromBytes(Payload(i)).message});
  return events;
}

}  // namespace vesk::bench
