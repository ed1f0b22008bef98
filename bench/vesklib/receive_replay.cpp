// A fixed replay of device events along the receive road, for instruction counts under
// valgrind --tool=callgrind: each event's topic and payload bytes go through the
// dispatcher (parse, shared record, the router's queue "ch1"), are taken off the queue
// and routed as the router does (device-event topic test, then the buffered stream,
// which flushes every 100 events: JSON array, gzip, sink queue drained by a consumer).
// Everything runs on one thread, so the count holds no scheduling noise; run it with
// two counts and divide the difference of instructions by the difference of events.
//
//   receive_replay N      replays N events (100 distinct ones, in turn)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/vesklib/transport/events.h"
#include "vesklib/message_ch.h"
#include "vesklib/mqtt_dispatcher.h"
#include "vesklib/transport/streams.h"
#include "vesklib/utils/topic_match.h"

namespace {

// The router's test of a shared device event (the five services of the integration).
bool IsDeviceEvent(const std::string& topic) {
  for (const char* pattern : {"pt:j1/+/rt:dev/+/+/sv:meter_elec/+", "pt:j1/+/rt:dev/+/+/sv:out_bin_switch/+",
                              "pt:j1/+/rt:dev/+/+/sv:out_lvl_switch/+", "pt:j1/+/rt:dev/+/+/sv:sensor_temp/+",
                              "pt:j1/+/rt:dev/+/+/sv:sensor_presence/+"}) {
    if (vesk::RouteIncludesTopic(pattern, topic)) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 10000;
  std::vector<std::pair<std::string, std::string>> events;
  for (int i = 0; i < 100; ++i) events.emplace_back(vesk::bench::Topic(i), vesk::bench::Payload(i));

  vesk::transport::BufferedStream stream(100, 0, true);
  auto sink = stream.ConfigureChannelSink(20);
  std::size_t batches = 0;
  std::thread consumer([&] {
    while (sink->Receive()) ++batches;
  });
  vesk::MqttDispatcher dispatcher;
  auto ch1 = vesk::NewMessageCh(5);
  dispatcher.RegisterChannel("ch1", ch1);

  long routed = 0;
  for (long i = 0; i < count; ++i) {
    const auto& [topic, payload] = events[static_cast<std::size_t>(i % 100)];
    dispatcher.Dispatch(topic, payload);
    auto msg = ch1->TryReceive();
    if (!msg || !IsDeviceEvent(msg->Topic.str())) continue;
    stream.EnqueueMessage(msg->Topic, msg->Payload);
    ++routed;
  }
  stream.FlushBuffer();
  dispatcher.UnregisterChannel("ch1");
  sink->Close();
  consumer.join();
  std::printf("events %ld routed %ld batches %zu\n", count, routed, batches);
  return routed == count ? 0 : 1;
}
