// MqttConnectionPool: separately connected transports, each with its own client id
// (<prefix>_<id>), lent to one borrower at a time. The request client borrows one per
// request in pooled mode and gives it back afterwards.
//
// The pool owns its entries and their transports; a borrower uses a transport only
// between BorrowConnection and ReturnConnection. mu_ guards the entry map: borrowing
// holds it exclusively for its whole run (including the start of a new connection);
// returning holds it shared, and the entry it changes belongs to the one borrower that
// returns it (its flags are atomic). Entries are never removed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "vesklib/mqtt_transport.h"
#include "vesklib/mqtt_transport_option.h"
#include "vesklib/utils/error.h"
#include "vesklib/utils/mutex.h"

namespace vesk {

class MqttConnectionPool {
 public:
  // `conn_template` gives the settings of every connection but its client id.
  MqttConnectionPool(MqttConnectionConfigs conn_template, std::string client_id_prefix, int max_size);
  MqttConnectionPool(const MqttConnectionPool&) = delete;
  MqttConnectionPool& operator=(const MqttConnectionPool&) = delete;

  struct Borrowed {
    int id = 0;
    MqttTransport* transport = nullptr;  // null when no entry was made
    Status status;                       // a new connection's start error, or "too many connections"
  };

  // The first idle entry when its client is connected; else a new connection while the
  // pool has room. A new connection that failed to connect is still lent (with the
  // error) and must be returned like any other.
  Borrowed BorrowConnection();
  // Unsubscribes everything of the entry's transport and marks it idle. Unknown ids are
  // ignored.
  void ReturnConnection(int id);

  std::size_t Size() const;
  // Called on every new transport before it is started (tests shorten its waits here).
  void SetConnectionSetup(std::function<void(MqttTransport&)> setup) { setup_ = std::move(setup); }

 private:
  struct Connection {
    std::unique_ptr<MqttTransport> transport;
    std::atomic<bool> is_idle{false};
    std::chrono::system_clock::time_point started_at;
    std::atomic<int64_t> idle_since_ns{0};  // 0 until the first return
  };
  struct Created {
    int id = 0;
    Status status;
    bool stored = false;
  };

  Created createConnection() REQUIRES(mu_);
  int genConnId() REQUIRES(mu_);

  mutable SharedMutex mu_;
  const MqttConnectionConfigs conn_template_;
  std::map<int, std::unique_ptr<Connection>> conn_pool_ GUARDED_BY(mu_);
  const std::string client_id_prefix_;
  const int max_size_;
  std::mt19937 rng_ GUARDED_BY(mu_);
  std::function<void(MqttTransport&)> setup_;
};

}  // namespace vesk
