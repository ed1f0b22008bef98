// PublishClient: a lean MQTT 3.1.1 client that only publishes, for the device-event load
// generator. It writes many PUBLISH packets with one system call and counts the broker's
// PUBACKs on one reader thread, so a message costs the generator a few microseconds
// instead of the thread hand-overs of a general client; on a small machine that leaves
// the cores to the service being measured.
//
// Plain TCP ("tcp://host:port") only, clean session, no keep-alive (the broker never
// times the connection out), no reconnection: a lost connection ends the run.
//
// Threads: one thread writes (Publish, Disconnect); the reader thread only counts.
// The counters are atomic; `mu_` with `changed_` lets the writer wait for acknowledgements.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "vesklib/utils/error.h"

namespace lumetra::hubsim {

class PublishClient {
 public:
  PublishClient() = default;
  ~PublishClient();
  PublishClient(const PublishClient&) = delete;
  PublishClient& operator=(const PublishClient&) = delete;

  vesk::Status Connect(const std::string& uri, const std::string& client_id,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Adds one PUBLISH to the pending buffer (QoS 0 or 1); Flush writes the buffer.
  void Add(std::string_view topic, std::string_view payload, int qos);
  vesk::Status Flush();

  // PUBLISH packets written, and PUBACKs received (QoS 1) / packets written (QoS 0).
  uint64_t written() const { return written_.load(); }
  uint64_t acknowledged() const { return acknowledged_.load(); }
  bool connected() const { return connected_.load(); }

  // Waits until `pred` holds, re-checking on every acknowledgement and on disconnection;
  // false when `timeout` passes first.
  template <class Pred>
  bool WaitFor(std::chrono::milliseconds timeout, Pred pred) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, pred);
  }
  // Wakes WaitFor callers (after a change they wait on that is not an acknowledgement).
  void Notify();

  // Sends DISCONNECT and closes the socket. Idempotent.
  void Disconnect();

 private:
  void ReadLoop();

  int fd_ = -1;
  std::thread reader_;
  std::string pending_;
  uint64_t pending_count_ = 0;
  uint64_t pending_qos0_ = 0;
  uint16_t next_packet_id_ = 1;

  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> acknowledged_{0};
  // With changed_, lets a writer wait for acknowledgements; guards no data (the counters are atomic).
  std::mutex mu_;
  std::condition_variable changed_;
};

}  // namespace lumetra::hubsim
