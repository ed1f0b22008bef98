#include "src/export/backlog.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "vesklib/log/logger.h"
#include "vesklib/log/repeated_lines.h"
#include "vesklib/utils/strcat.h"

namespace lumetra::exporter {

namespace log = vesk::log;

namespace {
// When the spool can't be written (a broken or read-only disk), batches stay in memory,
// but only up to this many times the usual number before the oldest go.
constexpr size_t kEmergencyMemoryFactor = 10;
constexpr size_t kEmergencyMemoryMin = 200;
// The rate behind the estimate of the hours left is measured over windows this long.
constexpr auto kRateWindow = std::chrono::minutes(5);
// 2026-01-01T00:00:00Z: no spool file of this format was written before; an older stamp
// comes from a clock that was wrong when the file was written.
constexpr int64_t kEarliestTrustedWallSeconds = 1767225600;

int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

Backlog::Backlog(SpoolDir dir, SpoolLimits limits, size_t memory_batches, ExportCounters& counters,
                 vesk::TimeSource& time)
    : dir_(std::move(dir)), limits_(limits), memory_batches_(memory_batches), counters_(counters), time_(time) {}

vesk::Status Backlog::Load() {
  auto listed = dir_.Open();
  if (!listed) return listed.error();
  std::vector<uint64_t> victims;
  const auto now = time_.Now();
  const int64_t wall_now = WallSeconds();
  {
    vesk::MutexLock lock(mu_);
    for (const auto& f : *listed) {
      Entry& e = entries_[f.seq];
      e.on_disk = true;
      e.disk_bytes = f.bytes;
      // The file's last change stands for its age: close enough for the owner's view. A
      // file stamped before this spool format existed was written while the clock was wrong
      // (a hub without a real-time clock, before its first time sync): its age is not
      // known, and counts from now, the time the service has seen, not from 1970 or 2020.
      const int64_t age_s = f.mtime_s < kEarliestTrustedWallSeconds ? 0 : std::max<int64_t>(0, wall_now - f.mtime_s);
      e.batched_at = now - std::chrono::seconds(age_s);
      ++disk_files_;
      disk_bytes_ += f.bytes;
      next_seq_ = std::max(next_seq_, f.seq + 1);
    }
    // Files were written in their order, so none is younger than one written after it: an
    // age the clock could not tell is at least that of the next file.
    for (auto it = entries_.rbegin(), later = entries_.rbegin(); it != entries_.rend(); later = it++) {
      if (later != it && later->second.batched_at < it->second.batched_at) it->second.batched_at = later->second.batched_at;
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
    vesk::MutexLock lock(mu_);
    seq = next_seq_++;
    CountIncomingLocked(shared->msg_type.size() + shared->partner_id.size() + shared->body.size());
    if (prefer_memory && in_memory_ < memory_batches_) {
      Entry& e = entries_[seq];
      e.memory = std::move(shared);
      e.batched_at = time_.Now();
      ++in_memory_;
      ready_cv_.NotifyAll();
      return;
    }
  }
  Spool(seq, std::move(shared));
}

bool Backlog::MakeRoomLocked(uint64_t seq, uint64_t bytes, std::vector<uint64_t>& victims, bool new_file) {
  // Too large for the whole spool: emptying it would not help, so nothing else goes.
  if (bytes > limits_.max_bytes || limits_.max_batches == 0) return false;
  const size_t chosen_before = victims.size();
  uint64_t files = disk_files_ + (new_file ? 1 : 0);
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
    vesk::MutexLock lock(mu_);
    total = dropped_;
  }
  // One line for the first drop and then one per hundred: a long outage must not flood the log.
  if (total == n || total / 100 != (total - n) / 100) {
    log::Warn("<export> Spool full: the oldest batches are dropped (", total, " dropped so far)");
  }
}

uint64_t Backlog::Spool(uint64_t seq, std::shared_ptr<const Batch> batch, bool sealed) {
  const std::string bytes = EncodeSpoolFile(*batch);
  const size_t limit = merge_limit_.load();
  std::optional<size_t> envelopes;
  if (limit > 0) {
    envelopes = batch->envelopes;
    if (!envelopes) {
      if (auto n = CountEnvelopes(batch->body)) envelopes = *n;
    }
  }
  vesk::MutexLock write_lock(write_mu_);
  std::vector<uint64_t> victims;
  bool fits = false;
  uint64_t target = seq;  // the file the batch goes into
  bool append = false;
  vesk::TimeSource::TimePoint batched_at = time_.Now();
  {
    vesk::MutexLock lock(mu_);
    // Another task moved it to disk already (or is doing so), or it is gone.
    auto own = entries_.find(seq);
    if (own != entries_.end()) {
      if (!own->second.memory) return 0;
      batched_at = own->second.batched_at;
    }
    // Into the file of the batch just before it, while that one takes more.
    auto prev = entries_.lower_bound(seq);
    if (envelopes && !sealed && taken_ != seq && prev != entries_.begin()) {
      --prev;
      const Entry& p = prev->second;
      if (p.open && p.on_disk && p.ready && taken_ != prev->first && p.envelopes + *envelopes <= limit &&
          p.msg_type == batch->msg_type && p.partner_id == batch->partner_id) {
        append = MakeRoomLocked(prev->first, bytes.size(), victims, false);
        if (append) target = prev->first;
      }
    }
    fits = append || MakeRoomLocked(seq, bytes.size(), victims);
    for (uint64_t v : victims) {
      auto it = entries_.find(v);
      --disk_files_;
      disk_bytes_ -= it->second.disk_bytes;
      entries_.erase(it);
    }
    dropped_ += victims.size();
    if (append) {
      Entry& p = entries_[target];
      p.ready = false;
      p.disk_bytes += bytes.size();
      p.envelopes += *envelopes;
      disk_bytes_ += bytes.size();
      if (auto it = entries_.find(seq); it != entries_.end()) {
        --in_memory_;
        entries_.erase(it);
      }
    } else if (!fits) {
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
      e.open = envelopes && !sealed && *envelopes < limit;
      e.envelopes = envelopes.value_or(0);
      e.msg_type = batch->msg_type;
      e.partner_id = batch->partner_id;
      e.batched_at = batched_at;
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

  const vesk::Status written = dir_.Append(target, bytes);
  if (written.ok()) {
    counters_.BatchSpooled();
  } else {
    log::ErrorLimited("spool write failed", "<export> Can't spool a batch, it stays in memory . Err:", written.message());
    counters_.Error(written.message());
  }
  {
    vesk::MutexLock lock(mu_);
    auto found = entries_.find(target);
    if (found == entries_.end()) {
      // Delivered while its file was written (an orderly stop spools the batch in flight):
      // Remove() has settled the counts already; the file is not wanted.
      if (written.ok()) dir_.Remove(target);
      return 0;
    }
    Entry& e = found->second;
    e.ready = true;
    if (written.ok()) {
      ++written_.batches;
      written_.bytes += bytes.size();
      if (unsynced_.empty() && !dir_unsynced_) sync_due_ = time_.Now() + limits_.sync_interval;
      if (std::find(unsynced_.begin(), unsynced_.end(), target) == unsynced_.end()) unsynced_.push_back(target);
      dir_unsynced_ = dir_unsynced_ || !append;
      if (e.envelopes >= limit) e.open = false;
    } else {
      e.open = false;
      if (append) {
        // The file is as it was; the batch waits in memory behind it.
        e.disk_bytes -= bytes.size();
        e.envelopes -= *envelopes;
        disk_bytes_ -= bytes.size();
      } else {
        e.on_disk = false;
        --disk_files_;
        disk_bytes_ -= e.disk_bytes;
        e.disk_bytes = 0;
      }
      Entry& own = entries_[seq];
      own.memory = std::move(batch);
      own.batched_at = batched_at;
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
    ready_cv_.NotifyAll();
  }
  SyncIfDue();
  return written.ok() ? bytes.size() : 0;
}

void Backlog::SyncIfDue(bool now) {
  std::vector<uint64_t> files;
  bool with_dir = false;
  {
    vesk::MutexLock lock(mu_);
    if (unsynced_.empty() && !dir_unsynced_) return;
    if (!now && time_.Now() < sync_due_) return;
    files.swap(unsynced_);
    with_dir = std::exchange(dir_unsynced_, false);
    sync_due_ = vesk::TimeSource::TimePoint::max();
  }
  dir_.Sync(files, with_dir);
}

vesk::TimeSource::TimePoint Backlog::SyncDue() const {
  vesk::MutexLock lock(mu_);
  return sync_due_;
}

vesk::Result<Batch> Backlog::Merge(const std::vector<Batch>& batches) {
  std::vector<std::string_view> bodies;
  bodies.reserve(batches.size());
  for (const Batch& b : batches) {
    if (b.msg_type != batches.front().msg_type || b.partner_id != batches.front().partner_id) {
      return vesk::Fail("batches for different partners in one spool file");
    }
    bodies.push_back(b.body);
  }
  auto body = merger_.Merge(bodies);
  if (!body) return std::unexpected(body.error());
  return Batch{batches.front().msg_type, batches.front().partner_id, std::move(*body)};
}

void Backlog::CountIncomingLocked(uint64_t bytes) {
  const auto now = time_.Now();
  if (rate_since_ == vesk::TimeSource::TimePoint{}) rate_since_ = now;
  // A window closes before the batch that ends it counts, so a steady stream gives its rate exactly.
  if (const auto elapsed = now - rate_since_; elapsed >= kRateWindow) {
    bytes_per_hour_ = static_cast<double>(rate_bytes_) * (std::chrono::duration<double>(std::chrono::hours(1)) /
                                                          std::chrono::duration<double>(elapsed));
    rate_since_ = now;
    rate_bytes_ = 0;
  }
  rate_bytes_ += bytes + 48;  // and the record's header line
}

void Backlog::Fill(ExportStats& stats) const {
  vesk::MutexLock lock(mu_);
  const auto now = time_.Now();
  stats.OldestWaitingAgeS = 0;
  if (!entries_.empty()) {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - entries_.begin()->second.batched_at);
    stats.OldestWaitingAgeS = static_cast<uint64_t>(std::max<int64_t>(0, age.count()));
  }
  double rate = bytes_per_hour_;
  // Nothing came for a whole window: the window so far tells the rate better.
  if (const auto elapsed = now - rate_since_; rate_since_ != vesk::TimeSource::TimePoint{} && elapsed >= kRateWindow) {
    rate = static_cast<double>(rate_bytes_) *
           (std::chrono::duration<double>(std::chrono::hours(1)) / std::chrono::duration<double>(elapsed));
  }
  stats.SpoolHoursLeft = -1;
  if (rate > 0) {
    const uint64_t free = limits_.max_bytes > disk_bytes_ ? limits_.max_bytes - disk_bytes_ : 0;
    stats.SpoolHoursLeft = std::floor(static_cast<double>(free) / rate * 10) / 10;
  }
}

std::optional<Backlog::Item> Backlog::Take() {
  for (;;) {
    uint64_t seq;
    {
      vesk::MutexLock lock(mu_);
      if (!HasReadyLocked()) return std::nullopt;
      auto it = entries_.begin();
      seq = it->first;
      taken_ = seq;
      // Handed to the partner from now on: what it holds is never added to again.
      it->second.open = false;
      if (it->second.memory) return Item{seq, it->second.memory, {}};
    }
    auto batch = dir_.Read(seq);
    if (batch && !batch->damage.empty()) {
      // A record cut short at the end (a power cut during an append): the ones before it are sent.
      log::Error("<export> Spool file partly damaged, its complete batches are sent . Err:", batch->damage);
      counters_.Error(batch->damage);
    }
    if (batch && batch->batches.size() == 1) {
      return Item{seq, std::make_shared<const Batch>(std::move(batch->batches.front())), {}};
    }
    if (batch) {
      auto merged = Merge(batch->batches);
      if (merged) return Item{seq, std::make_shared<const Batch>(std::move(*merged)), {}};
      // Only batches that were looked into are appended: this is a lack of memory, or a
      // file altered on the disk. It stays first in line.
      return Item{seq, nullptr, vesk::StrCat(dir_.PathOf(seq), ": ", merged.error().message())};
    }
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
    vesk::MutexLock lock(mu_);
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
    ready_cv_.NotifyAll();
  }
  if (on_disk) dir_.Remove(item.seq);
}

void Backlog::Return(const Item& item) {
  std::shared_ptr<const Batch> to_spool;
  {
    vesk::MutexLock lock(mu_);
    if (taken_ == item.seq) taken_.reset();
    auto it = entries_.find(item.seq);
    if (it == entries_.end()) return;
    if (!it->second.on_disk) to_spool = it->second.memory;
    ready_cv_.NotifyAll();
  }
  if (to_spool) Spool(item.seq, std::move(to_spool), true);
}

void Backlog::WaitForBatch(vesk::TimeSource::TimePoint deadline) {
  vesk::MutexLock lock(mu_);
  time_.WaitUntil(mu_, ready_cv_, deadline, [&]() REQUIRES(mu_) { return closed_ || HasReadyLocked(); });
}

void Backlog::Close() {
  vesk::MutexLock lock(mu_);
  closed_ = true;
  ready_cv_.NotifyAll();
}

Backlog::Persisted Backlog::PersistAll(bool with_taken) {
  struct Held {
    uint64_t seq;
    std::shared_ptr<const Batch> batch;
    bool taken;
  };
  std::vector<Held> held;
  {
    vesk::MutexLock lock(mu_);
    for (const auto& [seq, e] : entries_) {
      if (e.memory && (with_taken || taken_ != seq)) held.push_back({seq, e.memory, taken_ == seq});
    }
  }
  Persisted persisted;
  for (auto& h : held) {
    if (const uint64_t bytes = Spool(h.seq, std::move(h.batch), h.taken); bytes > 0) {
      ++persisted.batches;
      persisted.bytes += bytes;
    }
  }
  // A stop, or batches that just left memory: on the disk now, not at the next flush.
  if (with_taken || persisted.batches > 0) SyncIfDue(true);
  return persisted;
}

size_t Backlog::Size() const {
  vesk::MutexLock lock(mu_);
  return entries_.size();
}

Backlog::Persisted Backlog::Written() const {
  vesk::MutexLock lock(mu_);
  return written_;
}

size_t Backlog::OnDisk() const {
  vesk::MutexLock lock(mu_);
  size_t n = 0;
  for (const auto& [seq, e] : entries_) n += e.on_disk && e.ready;
  return n;
}

size_t Backlog::InMemory() const {
  vesk::MutexLock lock(mu_);
  return in_memory_;
}

bool Backlog::HasReadyLocked() const {
  return !taken_ && !entries_.empty() && entries_.begin()->second.ready;
}

void Backlog::PublishSizeLocked() { counters_.SpoolSize(disk_files_, disk_bytes_); }

}  // namespace lumetra::exporter
