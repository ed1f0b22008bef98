// RawMqttClient: a minimal MQTT 3.1.1 client for tests that need to see or send exact
// bytes on the broker (payloads that are not envelopes, topics that do not parse, the
// exact JSON a component published), beside the code under test.
//
//   RawMqttClient raw(broker->Uri(), "raw");
//   ASSERT_TRUE(raw.Connect()) << raw.last_error();
//   raw.Subscribe("pt:j1/mt:evt/rt:discovery");      // waits for the broker's SUBACK
//   raw.Publish("a/b/c", "not json");                // QoS 1: waits for the PUBACK
//   auto got = raw.Next(std::chrono::seconds(5));    // {topic, payload} or nothing
//
// It speaks the protocol itself over a plain TCP socket ("tcp://host:port" only) with
// its own reader thread, so it shares no threads or state with the MQTT client library
// under test and never slows it down. No keep-alive, no TLS, no reconnection. Received
// messages are queued without limit. All members are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "vesklib/utils/bounded_queue.h"

namespace lumetra::testsupport {

class RawMqttClient {
 public:
  struct Received {
    std::string topic;
    std::string payload;
  };

  RawMqttClient(std::string uri, std::string client_id);
  ~RawMqttClient();
  RawMqttClient(const RawMqttClient&) = delete;
  RawMqttClient& operator=(const RawMqttClient&) = delete;

  // Connects with a clean session; false (see last_error) when the broker refuses.
  bool Connect(const std::string& username = "", const std::string& password = "");
  bool Subscribe(const std::string& topic, int qos = 1);
  // QoS 0 returns once written; QoS 1 once the broker acknowledged it.
  bool Publish(const std::string& topic, const std::string& payload, int qos = 1);

  std::optional<Received> Next(std::chrono::milliseconds timeout) { return received_->ReceiveFor(timeout); }
  std::size_t Pending() const { return received_->size(); }
  std::string last_error() const;

 private:
  bool Send(const std::string& packet);
  bool AwaitAck(int key, std::chrono::milliseconds timeout);
  void ReadLoop();
  void Fail(std::string text);

  const std::string uri_;
  const std::string client_id_;
  int fd_ = -1;
  std::thread reader_;
  std::mutex write_mu_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::set<int> acks_;  // packet ids acknowledged; -1 = CONNACK accepted
  int connack_code_ = -1;
  bool closed_ = false;
  uint16_t next_id_ = 1;
  std::string last_error_;

  std::shared_ptr<vesk::BoundedQueue<Received>> received_;
};

}  // namespace lumetra::testsupport
