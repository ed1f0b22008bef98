// EventIntake: the device events' own road into the export. The transport's network
// thread offers every shared device event to the export's queue; one thread takes them
// from there, hands each to `take` (which puts it into the buffered stream) and, between
// them, ticks the stream's interval (`tick`, the timed flush). So an event waits for
// nothing but the stream and the batches ahead of it: the router, its commands, the hub
// core's answers and the site uploads are on other roads.
//
// Ticks fall on a fixed grid of `period` from the start; a tick that falls due while a
// message or a flush is handled fires as soon as that ends, and ticks missed meanwhile are
// dropped, never made up. A period of zero never ticks.
//
// Owned by the partner export. Stop() closes the queue (it must already be unregistered
// from the transport), hands on what it still holds, and joins the thread.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "vesklib/message_ch.h"

namespace lumetra::exporter {

// The thread's name, as /proc and the receive-road map show it.
inline constexpr const char* kEventIntakeThreadName = "export-events";

class EventIntake {
 public:
  using Take = std::function<void(const vesk::Message&)>;
  using Tick = std::function<void()>;

  // Starts the thread at once.
  EventIntake(vesk::MessageCh queue, std::chrono::nanoseconds period, Take take, Tick tick);
  // Stop().
  ~EventIntake();
  EventIntake(const EventIntake&) = delete;
  EventIntake& operator=(const EventIntake&) = delete;

  // Idempotent; from one thread at a time (the export's stop).
  void Stop();

 private:
  void run();
  void takeGuarded(const vesk::Message& msg);

  const vesk::MessageCh queue_;
  const std::chrono::nanoseconds period_;
  const Take take_;
  const Tick tick_;
  std::thread thread_;
};

}  // namespace lumetra::exporter
