// EventStream: the soak's steady flow of good device events (DeviceEventFactory), QoS 1,
// at a fixed rate, through the hub simulator's lean PublishClient. Every event is noted
// in the EventLedger with the time it was published and whether the broker acknowledged
// it: the stream writes one event at a time and waits for its PUBACK, so it knows the
// fate of each uid, which a windowed publisher could only count. At a few dozen events a
// second on the loopback that costs nothing.
//
// When the broker goes away the stream keeps offering events at its rate (noted as not
// acknowledged) and reconnects every `reconnect_pause` until the broker is back.
//
// Threads: Start runs the stream on a thread of its own; Stop ends and joins it. The
// counters are atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tools/soak/event_ledger.h"

namespace lumetra::soak {

struct EventStreamOptions {
  std::string broker_uri;
  double rate = 25;  // events per second
  std::chrono::milliseconds ack_wait{2000};
  std::chrono::milliseconds reconnect_pause{100};
  uint64_t seed = 1;
};

class EventStream {
 public:
  // `now` gives the run's clock (seconds from its start).
  EventStream(EventStreamOptions options, EventLedger& ledger, std::function<double()> now);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  void Start();
  void Stop();
  uint64_t reconnects() const { return reconnects_.load(); }

 private:
  void Run();

  const EventStreamOptions options_;
  EventLedger& ledger_;
  const std::function<double()> now_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> reconnects_{0};
  std::thread thread_;
};

}  // namespace lumetra::soak
