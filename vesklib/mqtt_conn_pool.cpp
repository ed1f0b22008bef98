/*
 * Lends MQTT transports by id and makes a new one when the search finds no connected idle entry.
 * Borrowing holds the lock exclusively from the search through creation, so two borrowers can't
 * get the same entry or overrun the size limit. Returning an entry drops its subscriptions and
 * marks it idle for a later borrower. The pool keeps ownership; a borrower gets a raw pointer.
 */
#include "vesklib/mqtt_conn_pool.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <utility>

#include "vesklib/log/logger.h"
#include "vesklib/utils/strcat.h"

namespace vesk {

MqttConnectionPool::MqttConnectionPool(MqttConnectionConfigs conn_template, std::string client_id_prefix,
                                       int max_size)
    : conn_template_(std::move(conn_template)), client_id_prefix_(std::move(client_id_prefix)), max_size_(max_size) {}

std::size_t MqttConnectionPool::Size() const {
  ReaderMutexLock lock(mu_);
  return conn_pool_.size();
}

MqttConnectionPool::Borrowed MqttConnectionPool::BorrowConnection() {
  WriterMutexLock lock(mu_);
  for (auto& [id, entry] : conn_pool_) {
    if (!entry->is_idle.load()) continue;
    if (entry->transport->IsConnected()) {
      entry->is_idle = false;
      return Borrowed{id, entry->transport.get(), {}};
    }
    // An idle entry that lost its connection ends the search; it stays in the pool.
    break;
  }
  Created created = createConnection();
  Borrowed borrowed{created.id, nullptr, created.status};
  // Only an entry made just now is lent; a refused creation returns id 0, which may be
  // the id of somebody else's entry.
  if (created.stored) borrowed.transport = conn_pool_.at(created.id)->transport.get();
  return borrowed;
}

MqttConnectionPool::Created MqttConnectionPool::createConnection() {
  const int id = genConnId();
  // A negative limit counts as 0; cast directly to size_t it would become huge and lift the limit.
  if (conn_pool_.size() >= static_cast<std::size_t>(std::max(max_size_, 0))) {
    log::Error("<mq-pool> Too many connections");
    return Created{0, Error("too many connections"), false};
  }
  MqttConnectionConfigs configs = conn_template_;
  // The id makes client ids distinct within the pool, since an MQTT broker disconnects an existing
  // client when another connects with the same id.
  configs.ClientID = StrCat(client_id_prefix_, "_", id);
  Result<std::unique_ptr<MqttTransport>> transport = NewMqttTransportFromConfigs(configs, {});
  if (!transport) return Created{id, transport.error(), false};
  // Runs before Start, so whatever it sets on the transport is in place before connecting begins.
  if (setup_) setup_(**transport);
  Status started = (*transport)->Start();
  auto entry = std::make_unique<Connection>();
  entry->transport = std::move(*transport);
  entry->started_at = std::chrono::system_clock::now();
  // The entry is stored even when Start failed, and counts towards the limit. The borrower then
  // gets both a transport and an error status.
  conn_pool_[id] = std::move(entry);
  log::Debug("New connection ", id, " created . Pool size = ", conn_pool_.size());
  return Created{id, started, true};
}

// Draws until an id is unused. Needs the exclusive lock, as it changes rng_ and the id must stay
// free until stored.
int MqttConnectionPool::genConnId() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  rng_.seed(static_cast<std::mt19937::result_type>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000));
  std::uniform_int_distribution<int> draw(0, INT_MAX);
  for (;;) {
    int id = draw(rng_);
    if (conn_pool_.count(id) == 0) return id;
  }
}

// The shared lock is enough because the map itself isn't changed. An unknown id is ignored, but an
// id that came without a transport must not be returned, as it may match another borrower's entry.
void MqttConnectionPool::ReturnConnection(int id) {
  ReaderMutexLock lock(mu_);
  auto it = conn_pool_.find(id);
  if (it == conn_pool_.end()) return;
  Connection& entry = *it->second;
  entry.transport->UnsubscribeAll();
  entry.idle_since_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  entry.is_idle = true;
  log::Debug("Connection ", id, " returned to pool.");
}

}  // namespace vesk
