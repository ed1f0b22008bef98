#include "src/export/backlog.h"

#include <algorithm>

#include "vesklib/log/logger.h"

namespace lumetra::exporter {

namespace log = vesk::log;

namespace {
// When the spool can't be written (a broken or read-only disk), batches stay in memory,
// but only up to this many times the usual number before the oldest go.
constexpr size_t kEmergencyMemoryFactor = 10;
constexpr size_t kEmergencyMemoryMin = 200;
}  // namespace

Backlog::Backlog(SpoolDir dir, SpoolLimits limits, size_t memory_batches, ExportCounters& counters,
                 vesk::TimeSource& time)
    : dir_(std::move(dir)), limits_(limits), memory_batches_(memory_batches), counters_(counters), time_(time) {}

vesk::Status Backlog::Load() {
  auto listed = dir_.Open();
  if (!listed) return listed.error();
  std::vector<uint64_t> victims;
  {
    std::lock_guard lock(mu_);
    for (const auto& f : *listed) {
      Entry& e = entries_[f.seq];
      e.on_disk = true;
      e.disk_bytes = f.bytes;
      ++disk_files_;
      disk_bytes_ += f.bytes;
      next_seq_ = std::max(next_seq_, f.seq + 1);
    }
    // Limits lowered since the last run: the oldest go first.
    for (auto it = entries_.begin(); it != entries_.end() && (disk_files_ > limits_.max_batches ||
                                                               disk_bytes_ > limits_.max_bytes);) {
      --disk_files_;
      disk_bytes_ -= it->second.disk_bytes;
      victims.push_back(it->first);
      it = entries_.erase(it);
    }
    dropped_ += victims.size();
    PublishSizeLocked();
  }
  if (!listed->empty()) {
    log::Info("<export> Spool holds ", listed->size() - victims.size(), " batches from an earlier run; they go first");
  }
  DropVictims(victims, false);
  return {};
}

void Backlog::Add(Batch batch, bool prefer_memory) {
  auto shared = std::make_shared<const Batch>(std::move(batch));
  uint64_t seq;
  {
    std::lock_guard lock(mu_);
    seq = next_seq_++;
    if (prefer_memory && in_memory_ < memory_batches_) {
      entries_[seq].memory = std::move(shared);
      ++in_memory_;
      ready_cv_.notify_all();
      return;
    }
  }
  Spool(seq, std::move(shared));
}

bool Backlog::MakeRoomLocked(uint64_t seq, uint64_t bytes, std::vector<uint64_t>& victims) {
  // Too large for the whole spool: emptying it would not help, so nothing else goes.
  if (bytes > limits_.max_bytes || limits_.max_batches == 0) return false;
  const size_t chosen_before = victims.size();
  uint64_t files = disk_files_ + 1;
  uint64_t total = disk_bytes_ + bytes;
  for (auto it = entries_.begin(); files > limits_.max_batches || total > limits_.max_bytes; ++it) {
    // Everything left is newer than the candidate: the candidate is the oldest, and the
    // batches chosen so far stay.
    if (it == entries_.end() || it->first >= seq) {
      victims.resize(chosen_before);
      return false;
    }
    const Entry& e = it->second;
    if (!e.on_disk || !e.ready || taken_ == it->first) continue;
    victims.push_back(it->first);
    --files;
    total -= e.disk_bytes;
  }
  return true;
}

void Backlog::DropVictims(const std::vector<uint64_t>& victims, bool and_candidate) {
  const size_t n = victims.size() + (and_candidate ? 1 : 0);
  if (n == 0) return;
  for (uint64_t seq : victims) dir_.Remove(seq);
  counters_.SpoolDropped(n);
  uint64_t total;
  {
    std::lock_guard lock(mu_);
    total = dropped_;
  }
  // One line for the first drop and then one per hundred: a long outage must not flood the log.
  if (total == n || total / 100 != (total - n) / 100) {
    log::Warn("<export> Spool full: the oldest batches are dropped (", total, " dropped so far)");
  }
}

uint64_t Backlog::Spool(uint64_t seq, std::shared_ptr<const Batch> batch) {
  const std::string bytes = EncodeSpoolFile(*batch);
  std::vector<uint64_t> victims;
  bool fits;
  {
    std::lock_guard lock(mu_);
    // Another task moved it to disk already (or is doing so), or it is gone.
    if (auto it = entries_.find(seq); it != entries_.end() && !it->second.memory) return 0;
    fits = MakeRoomLocked(seq, bytes.size(), victims);
    for (uint64_t v : victims) {
      auto it = entries_.find(v);
      --disk_files_;
      disk_bytes_ -= it->second.disk_bytes;
      entries_.erase(it);
    }
    dropped_ += victims.size();
    if (!fits) {
      ++dropped_;
      if (auto it = entries_.find(seq); it != entries_.end()) {
        if (it->second.memory) --in_memory_;
        entries_.erase(it);
      }
    } else {
      Entry& e = entries_[seq];
      if (e.memory) --in_memory_;
      e.memory.reset();
      e.on_disk = true;
      e.ready = false;
      e.disk_bytes = bytes.size();
      ++disk_files_;
      disk_bytes_ += bytes.size();
    }
    PublishSizeLocked();
  }
  if (!fits && bytes.size() > limits_.max_bytes) {
    log::Warn("<export> A batch of ", bytes.size(), " bytes is larger than the whole spool (", limits_.max_bytes,
              " bytes): dropped, the spooled batches stay");
  }
  DropVictims(victims, !fits);
  if (!fits) return 0;

  const vesk::Status written = dir_.Write(seq, bytes);
  if (written.ok()) {
    counters_.BatchSpooled();
  } else {
    log::Error("<export> Can't spool a batch, it stays in memory . Err:", written.message());
    counters_.Error(written.message());
  }
  std::lock_guard lock(mu_);
  auto found = entries_.find(seq);
  if (found == entries_.end()) {
    // Delivered while its file was written (an orderly stop spools the batch in flight):
    // Remove() has settled the counts already; the file is not wanted.
    if (written.ok()) dir_.Remove(seq);
    return 0;
  }
  if (written.ok()) {
    ++written_.batches;
    written_.bytes += bytes.size();
  }
  Entry& e = found->second;
  e.ready = true;
  if (!written.ok()) {
    e.on_disk = false;
    --disk_files_;
    disk_bytes_ -= e.disk_bytes;
    e.disk_bytes = 0;
    e.memory = std::move(batch);
    ++in_memory_;
    // Bounded even then: the oldest batches held only in memory give way.
    const size_t cap = std::max(kEmergencyMemoryMin, memory_batches_ * kEmergencyMemoryFactor);
    for (auto it = entries_.begin(); in_memory_ > cap && it != entries_.end();) {
      if (it->second.memory && taken_ != it->first) {
        --in_memory_;
        ++dropped_;
        counters_.SpoolDropped(1);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  PublishSizeLocked();
  ready_cv_.notify_all();
  return written.ok() ? bytes.size() : 0;
}

std::optional<Backlog::Item> Backlog::Take() {
  for (;;) {
    uint64_t seq;
    {
      std::lock_guard lock(mu_);
      if (!HasReadyLocked()) return std::nullopt;
      auto it = entries_.begin();
      seq = it->first;
      taken_ = seq;
      if (it->second.memory) return Item{seq, it->second.memory, {}};
    }
    auto batch = dir_.Read(seq);
    if (batch) return Item{seq, std::make_shared<const Batch>(std::move(*batch)), {}};
    if (batch.error().may_pass) {
      // Too many open files, no memory, an I/O error: the file may read later and the
      // batch is still owed to the partner. It stays the oldest.
      return Item{seq, nullptr, batch.error().message};
    }
    // A damaged file can never be sent as it is; the batches after it still can.
    log::Error("<export> Spool file skipped . Err:", batch.error().message);
    counters_.Error(batch.error().message);
    Remove(Item{seq, nullptr, {}});
  }
}

void Backlog::Remove(const Item& item) {
  bool on_disk = false;
  {
    std::lock_guard lock(mu_);
    if (taken_ == item.seq) taken_.reset();
    auto it = entries_.find(item.seq);
    if (it == entries_.end()) return;
    on_disk = it->second.on_disk;
    if (on_disk) {
      --disk_files_;
      disk_bytes_ -= it->second.disk_bytes;
    }
    if (it->second.memory) --in_memory_;
    entries_.erase(it);
    PublishSizeLocked();
    ready_cv_.notify_all();
  }
  if (on_disk) dir_.Remove(item.seq);
}

void Backlog::Return(const Item& item) {
  std::shared_ptr<const Batch> to_spool;
  {
    std::lock_guard lock(mu_);
    if (taken_ == item.seq) taken_.reset();
    auto it = entries_.find(item.seq);
    if (it == entries_.end()) return;
    if (!it->second.on_disk) to_spool = it->second.memory;
    ready_cv_.notify_all();
  }
  if (to_spool) Spool(item.seq, std::move(to_spool));
}

void Backlog::WaitForBatch(vesk::TimeSource::TimePoint deadline) {
  std::unique_lock lock(mu_);
  time_.WaitUntil(lock, ready_cv_, deadline, [&] { return closed_ || HasReadyLocked(); });
}

void Backlog::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  ready_cv_.notify_all();
}

Backlog::Persisted Backlog::PersistAll(bool with_taken) {
  std::vector<std::pair<uint64_t, std::shared_ptr<const Batch>>> held;
  {
    std::lock_guard lock(mu_);
    for (const auto& [seq, e] : entries_) {
      if (e.memory && (with_taken || taken_ != seq)) held.emplace_back(seq, e.memory);
    }
  }
  Persisted persisted;
  for (auto& [seq, batch] : held) {
    if (const uint64_t bytes = Spool(seq, std::move(batch)); bytes > 0) {
      ++persisted.batches;
      persisted.bytes += bytes;
    }
  }
  return persisted;
}

size_t Backlog::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

Backlog::Persisted Backlog::Written() const {
  std::lock_guard lock(mu_);
  return written_;
}

size_t Backlog::OnDisk() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [seq, e] : entries_) n += e.on_disk && e.ready;
  return n;
}

size_t Backlog::InMemory() const {
  std::lock_guard lock(mu_);
  return in_memory_;
}

bool Backlog::HasReadyLocked() const {
  return !taken_ && !entries_.empty() && entries_.begin()->second.ready;
}

void Backlog::PublishSizeLocked() { counters_.SpoolSize(disk_files_, disk_bytes_); }

}  // namespace lumetra::exporter
