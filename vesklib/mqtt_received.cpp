/*
 * Recycles the storage of received messages. Take pops a kept record or makes a new one, then
 * wraps it in a shared_ptr whose control block sits inside the record. Once no strong or weak
 * reference is left, releasing that block calls giveBack, which empties the record for reuse or
 * frees it. Each allocator copy shares ownership of the pool, so the pool outlives its records in
 * use.
 */
#include "vesklib/mqtt_received.h"

#include <new>
#include <utility>
#include <variant>

namespace vesk {

// Hands out the record's own room for its shared control block, and gives the record
// back to the pool when the control block is released: that is the very last use of the
// record's memory by the shared pointers (after every part has been let go of).
template <class T>
struct ReturnToPool {
  using value_type = T;

  ReturnToPool(std::shared_ptr<ReceivedPool> p, ReceivedRecord* r) : pool(std::move(p)), record(r) {}
  // shared_ptr rebinds the allocator to its own control block type, so the pool and record must
  // carry over.
  template <class U>
  ReturnToPool(const ReturnToPool<U>& other) : pool(other.pool), record(other.record) {}

  T* allocate(std::size_t n) {
    static_assert(sizeof(T) <= ReceivedRecord::kControlBlockBytes, "control block larger than its room");
    static_assert(alignof(T) <= alignof(std::max_align_t), "control block aligned more strictly than its room");
    if (n != 1) throw std::bad_alloc();
    return reinterpret_cast<T*>(record->control_block);
  }
  void deallocate(T*, std::size_t) { pool->giveBack(record); }

  template <class U>
  bool operator==(const ReturnToPool<U>& other) const {
    return record == other.record;
  }

  std::shared_ptr<ReceivedPool> pool;
  ReceivedRecord* record;
};

namespace {

// The record is not destroyed when its last reference goes: the pool takes it back.
struct KeepRecord {
  // The control block is still in use inside the record at this point, so deleting here would free
  // it too early.
  void operator()(ReceivedRecord*) const {}
};

std::size_t TextStorage(const ReceivedRecord& r) {
  const VeskMessage& m = r.msg;
  // Capacity counts, not length: a recycled record with short texts can still hold large buffers.
  std::size_t n = r.topic.capacity() + m.Type.capacity() + m.Service.capacity() + m.ValueType.capacity() +
                  m.ValueObj.capacity() + m.Version.capacity() + m.CorrelationID.capacity() +
                  m.ResponseToTopic.capacity() + m.Source.capacity() + m.CreationTime.capacity() +
                  m.UID.capacity() + m.Topic.capacity() + m.Damage.capacity();
  const Address& a = r.addr;
  for (const std::string* s : {&a.GlobalPrefix, &a.PayloadType, &a.MsgType, &a.ResourceType, &a.ResourceName,
                               &a.ResourceAddress, &a.ServiceName, &a.ServiceAddress}) {
    n += s->capacity();
  }
  return n;
}

void ClearAddress(Address& a) {
  for (std::string* s : {&a.GlobalPrefix, &a.PayloadType, &a.MsgType, &a.ResourceType, &a.ResourceName,
                         &a.ResourceAddress, &a.ServiceName, &a.ServiceAddress}) {
    s->clear();
  }
}

}  // namespace

void ClearKeepingStorage(VeskMessage& m) {
  for (std::string* s : {&m.Type, &m.Service, &m.ValueType, &m.ValueObj, &m.Version, &m.CorrelationID,
                         &m.ResponseToTopic, &m.Source, &m.CreationTime, &m.UID, &m.Topic, &m.Damage}) {
    s->clear();
  }
  // Only the strings keep their storage; these three drop their contents.
  m.Value = std::monostate{};
  m.Tags.reset();
  m.Properties.reset();
}

std::shared_ptr<ReceivedPool> ReceivedPool::Make() {
  std::shared_ptr<ReceivedPool> pool(new ReceivedPool());
  // Reserved up front, so the push_back in giveBack never has to reallocate.
  pool->kept_.reserve(kKeptRecords);
  return pool;
}

std::shared_ptr<ReceivedRecord> ReceivedPool::Take() {
  std::unique_ptr<ReceivedRecord> record;
  {
    std::lock_guard lock(mu_);
    if (!kept_.empty()) {
      record = std::move(kept_.back());
      kept_.pop_back();
    }
  }
  if (!record) record = std::make_unique<ReceivedRecord>();
  ReceivedRecord* raw = record.release();
  return std::shared_ptr<ReceivedRecord>(raw, KeepRecord{}, ReturnToPool<ReceivedRecord>(shared_from_this(), raw));
}

void ReceivedPool::giveBack(ReceivedRecord* raw) {
  std::unique_ptr<ReceivedRecord> record(raw);
  // Returning lets the unique_ptr free the record: a total of 2048 is kept, 2049 is freed.
  if (TextStorage(*record) > kKeptTextBytes) return;
  record->topic.clear();
  ClearAddress(record->addr);
  ClearKeepingStorage(record->msg);
  // Taken after the clearing to keep the lock short. With 256 records kept, the next one is freed
  // after the unlock, since `lock` is destroyed before `record`.
  std::lock_guard lock(mu_);
  if (kept_.size() < kKeptRecords) kept_.push_back(std::move(record));
}

std::size_t ReceivedPool::Kept() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

}  // namespace vesk
