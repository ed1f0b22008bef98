// EventPublisher: publishes device events (DeviceEventFactory) to the broker at a steady
// offered rate, for the demo, the tests and the end-to-end benchmark.
//
// It speaks MQTT through its own lean PublishClient rather than the library's transport:
// a load generator must know which of its publishes the broker acknowledged (QoS 1), so
// that a loss counted at the partner is a loss of the service and not of the generator;
// it must bound its unacknowledged publishes, so that a slow broker slows the generator
// instead of growing its memory; and it must cost far less CPU per message than the
// service it loads. The transport offers none of the three.
//
// Pacing: event i is due at start + i / rate; the events due within the next
// millisecond are written together, so a late wake-up catches up instead of lowering the
// rate. The offered rate falls below the asked one only when the window of
// unacknowledged publishes is full, and a timed run ends at its end time regardless.
//
// Threads: Run blocks the calling thread; Stop and the counters may be used from any
// thread. The client counts acknowledgements on its own reader thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "tools/hubsim/device_events.h"
#include "tools/hubsim/publish_client.h"
#include "vesklib/utils/error.h"

namespace lumetra::hubsim {

struct EventPublisherOptions {
  std::string broker_uri;  // tcp://host:port
  std::string client_id_prefix = "hubsim-events";
  double rate = 100;  // events per second
  // How long Run publishes; zero runs until Stop (or max_events).
  std::chrono::milliseconds duration{0};
  uint64_t max_events = 0;  // 0: no limit
  int qos = 1;
  int max_in_flight = 1000;  // unacknowledged publishes before the generator waits
  // How long Run waits at the end for the last acknowledgements.
  std::chrono::milliseconds drain_timeout{10000};
  uint64_t seed = 1;
};

struct PublishStats {
  uint64_t published = 0;     // written to the broker
  uint64_t acknowledged = 0;  // confirmed by the broker (QoS 1) or written (QoS 0)
  uint64_t failed = 0;        // lost with the connection before they were written
  uint64_t bytes = 0;         // payload bytes published
  double seconds = 0;         // from the start to the end of publishing
  double offered_rate() const { return seconds > 0 ? static_cast<double>(published) / seconds : 0; }
  double mean_size() const { return published > 0 ? static_cast<double>(bytes) / static_cast<double>(published) : 0; }
};

class EventPublisher {
 public:
  explicit EventPublisher(EventPublisherOptions options);
  EventPublisher(const EventPublisher&) = delete;
  EventPublisher& operator=(const EventPublisher&) = delete;

  vesk::Status Connect();
  // Publishes until the duration, the event count or Stop ends it; then waits for the
  // outstanding acknowledgements and returns the counts.
  PublishStats Run();
  void Stop();

  uint64_t published() const { return client_.written(); }
  uint64_t acknowledged() const { return client_.acknowledged(); }

 private:
  const EventPublisherOptions options_;
  PublishClient client_;
  DeviceEventFactory factory_;
  std::atomic<bool> stop_{false};
};

}  // namespace lumetra::hubsim
