// InboundTask: the inbound queue of one simulated hub service and the task that handles
// what arrives on it, one message at a time in arrival order. A message whose handling
// throws is logged and the next one is taken, so one bad message never ends the simulated
// service.
//
// Owned by the simulated service (the cloud bridge, the core controller), which subscribes
// its topics and registers `queue()` under `channel_name()` with the filter it needs, then
// calls Start. The transport must outlive the task. Start and Stop are called from the
// owner's thread only; the task is the one reader of the queue. No locks of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "vesklib/message_ch.h"
#include "vesklib/mqtt_transport.h"

namespace lumetra::hubsim {

class InboundTask {
 public:
  // `channel_prefix`: the queue's name is the prefix and a fresh UUID. `failure_line`: the
  // text a failed message is logged with, followed by the fault's text.
  InboundTask(vesk::MqttTransport& transport, const std::string& channel_prefix, std::size_t capacity,
              std::string failure_line);
  // Stop().
  ~InboundTask();
  InboundTask(const InboundTask&) = delete;
  InboundTask& operator=(const InboundTask&) = delete;

  const std::string& channel_name() const { return channel_name_; }
  const vesk::MessageCh& queue() const { return queue_; }

  // Starts the task, which hands every message of the queue to `handle`.
  void Start(std::function<void(const vesk::Message&)> handle);
  // Unregisters the queue, closes it and joins the task. Idempotent.
  void Stop();
  bool started() const { return started_; }

 private:
  vesk::MqttTransport& transport_;
  const std::string channel_name_;
  const std::string failure_line_;
  vesk::MessageCh queue_;
  std::thread task_;
  bool started_ = false;
};

}  // namespace lumetra::hubsim
