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
    : connTemplate_(std::move(conn_template)), clientIdPrefix_(std::move(client_id_prefix)), maxSize_(max_size) {}

std::size_t MqttConnectionPool::Size() const {
  std::shared_lock lock(mux_);
  return connPool_.size();
}

MqttConnectionPool::Borrowed MqttConnectionPool::BorrowConnection() {
  std::unique_lock lock(mux_);
  for (auto& [id, entry] : connPool_) {
    if (!entry->isIdle.load()) continue;
    if (entry->mqConnection->IsConnected()) {
      entry->isIdle = false;
      return Borrowed{id, entry->mqConnection.get(), {}};
    }
    // An idle entry that lost its connection ends the search; it stays in the pool.
    break;
  }
  Created created = createConnection();
  Borrowed borrowed{created.id, nullptr, created.status};
  // Only an entry made just now is lent; a refused creation returns id 0, which may be
  // the id of somebody else's entry.
  if (created.stored) borrowed.transport = connPool_.at(created.id)->mqConnection.get();
  return borrowed;
}

MqttConnectionPool::Created MqttConnectionPool::createConnection() {
  const int id = genConnId();
  if (connPool_.size() >= static_cast<std::size_t>(std::max(maxSize_, 0))) {
    log::Error("<mq-pool> Too many connections");
    return Created{0, Error("too many connections"), false};
  }
  MqttConnectionConfigs configs = connTemplate_;
  configs.ClientID = StrCat(clientIdPrefix_, "_", id);
  Result<std::unique_ptr<MqttTransport>> transport = NewMqttTransportFromConfigs(configs, {});
  if (!transport) return Created{id, transport.error(), false};
  if (setup_) setup_(**transport);
  Status started = (*transport)->Start();
  auto entry = std::make_unique<connection>();
  entry->mqConnection = std::move(*transport);
  entry->startedAt = std::chrono::system_clock::now();
  connPool_[id] = std::move(entry);
  log::Debug("New connection ", id, " created . Pool size = ", connPool_.size());
  return Created{id, started, true};
}

int MqttConnectionPool::genConnId() {
  // Called with mux_ held exclusively.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  rng_.seed(static_cast<std::mt19937::result_type>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000));
  std::uniform_int_distribution<int> draw(0, INT_MAX);
  for (;;) {
    int id = draw(rng_);
    if (connPool_.count(id) == 0) return id;
  }
}

void MqttConnectionPool::ReturnConnection(int id) {
  std::shared_lock lock(mux_);
  auto it = connPool_.find(id);
  if (it == connPool_.end()) return;
  connection& entry = *it->second;
  entry.mqConnection->UnsubscribeAll();
  entry.idleSinceNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  entry.isIdle = true;
  log::Debug("Connection ", id, " returned to pool.");
}

}  // namespace vesk
