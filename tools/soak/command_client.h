// CommandClient: the hub's app manager as the soak plays it. It sends app-management
// commands to the service over the hub simulator's transport (which reconnects and
// re-subscribes by itself after a broker restart), and one thread of its own takes every
// envelope on the reply topic and on the service's fallback topic and notes it in the
// CommandLedger by its "corid".
//
// Ordinary commands name the simulator's reply topic in "resp_to"; hostile ones name a
// topic nobody may publish to, and their reply is expected on the fallback topic.
//
// Threads: Send* and WaitReply may be called from any thread; the reply task runs until
// Stop.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "tools/soak/command_ledger.h"
#include "vesklib/message_ch.h"
#include "vesklib/mqtt_transport.h"
#include "vesklib/utils/error.h"

namespace lumetra::soak {

class CommandClient {
 public:
  CommandClient(vesk::MqttTransport& hub, CommandLedger& ledger, std::function<double()> now);
  ~CommandClient();
  CommandClient(const CommandClient&) = delete;
  CommandClient& operator=(const CommandClient&) = delete;

  // Subscribes the reply and fallback topics and starts the reply task.
  vesk::Status Start();
  void Stop();

  // Sends a command (an object value as JSON text, or none); returns its uid.
  vesk::Result<std::string> Send(const std::string& type, const std::string& object_value = "");
  // Sends cmd.app.get_state with the given "resp_to"; `label` names it in the report.
  vesk::Result<std::string> SendHostile(const std::string& resp_to, const std::string& label);
  // Waits until the command is answered; its reply time, or nothing after `timeout`.
  std::optional<double> WaitReply(const std::string& uid, std::chrono::milliseconds timeout) const;
  // True once a message this client publishes to its own reply topic comes back, that
  // is once the broker holds the client's subscription again.
  bool WaitRepliesFlow(std::chrono::milliseconds timeout);

 private:
  void Run();
  vesk::Result<std::string> Publish(vesk::VeskMessage msg, const std::string& label, bool hostile);

  vesk::MqttTransport& hub_;
  CommandLedger& ledger_;
  const std::function<double()> now_;
  const std::string channel_name_;
  vesk::MessageCh replies_;
  std::atomic<uint64_t> pings_seen_{0};
  std::atomic<bool> stop_{false};
  std::thread task_;
};

}  // namespace lumetra::soak
