// Backlog: the event batches the partner has not taken yet, oldest first. A batch waits
// in memory while the partner answers (a few at most, so a slow upload does not hold up
// the stream), and in the spool on disk once an upload has failed or while the partner
// is away, so an outage costs disk, not memory, and survives a restart.
//
// The spool is bounded by SpoolLimits: before a batch is written, the oldest spooled
// batches are dropped (and counted) until the new one fits, so the files never exceed the
// limits. Room is made only once the new batch is known to fit: a batch larger than the
// whole limit is dropped itself and the older ones stay. The batch being uploaded is
// never dropped.
//
// Owned by the BatchSender; used by its intake task (Add) and its upload task (Take and
// the rest). `mu_` guards the index; file reads and writes happen outside it, and a batch
// whose file is still being written is not offered to Take. One upload at a time: at
// most one batch is taken. WaitForBatch reads its deadline on the sender's time source.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "src/export/export_counters.h"
#include "src/export/spool.h"
#include "vesklib/utils/error.h"
#include "vesklib/utils/time_source.h"

namespace lumetra::exporter {

struct SpoolLimits {
  uint64_t max_bytes = 64ull << 20;
  uint64_t max_batches = 10000;
};

class Backlog {
 public:
  // `memory_batches`: how many batches may wait in memory while the partner answers.
  // `time`: the clock WaitForBatch's deadlines are on.
  Backlog(SpoolDir dir, SpoolLimits limits, size_t memory_batches, ExportCounters& counters,
          vesk::TimeSource& time = vesk::RealTime());

  // Takes up the batches an earlier run left in the spool; they go before any new one.
  // Fails when the directory can't be made or read (the spool then stays unused).
  vesk::Status Load();

  // Adds the newest batch: kept in memory when `prefer_memory` and there is room there,
  // else written to the spool (in memory after all when the write fails).
  void Add(Batch batch, bool prefer_memory);

  struct Item {
    uint64_t seq = 0;
    // Null when the batch's file can't be read at the moment (`read_error` says why): the
    // caller gives it back with Return() and tries again after a pause.
    std::shared_ptr<const Batch> batch;
    std::string read_error;
  };
  // The oldest batch, marked as being uploaded; spooled batches are read from disk, and a
  // damaged file is logged, removed and skipped. Nothing when no batch is ready.
  std::optional<Item> Take();
  // The taken batch is done with (delivered or refused): removed, from disk too.
  void Remove(const Item& item);
  // The taken batch stays the oldest; when it was in memory it is written to the spool.
  void Return(const Item& item);

  // Waits until a batch can be taken, `deadline` passes or Close() is called.
  void WaitForBatch(vesk::TimeSource::TimePoint deadline);
  // Wakes WaitForBatch for good.
  void Close();
  struct Persisted {
    uint64_t batches = 0;
    uint64_t bytes = 0;  // bytes of the files written
  };
  // Writes every batch held in memory to the spool, the one being uploaded too when
  // `with_taken` (an orderly stop: it may then be delivered twice, never lost).
  Persisted PersistAll(bool with_taken = false);

  // Every batch file written so far, with its bytes.
  Persisted Written() const;

  size_t Size() const;
  // Batches whose file is complete on disk.
  size_t OnDisk() const;
  size_t InMemory() const;

 private:
  struct Entry {
    std::shared_ptr<const Batch> memory;  // set while the batch is only in memory
    uint64_t disk_bytes = 0;              // size of its file, when spooled
    bool on_disk = false;
    bool ready = true;  // false while its file is being written
  };

  // Writes `batch` as file `seq` after making room; keeps it in memory when the write
  // fails. The entry for `seq` may already exist (a batch moving from memory to disk); one
  // that is already on disk or on its way there is left alone. Returns the bytes written
  // (0 when nothing was).
  uint64_t Spool(uint64_t seq, std::shared_ptr<const Batch> batch);
  // Chooses the oldest spooled batches to drop so that `bytes` more fit, the candidate
  // `seq` itself included; false (and no victims) when the candidate is the one to go:
  // it is larger than the limit, or everything older is gone already.
  bool MakeRoomLocked(uint64_t seq, uint64_t bytes, std::vector<uint64_t>& victims);
  void DropVictims(const std::vector<uint64_t>& victims, bool and_candidate);
  void PublishSizeLocked();
  bool HasReadyLocked() const;

  const SpoolDir dir_;
  const SpoolLimits limits_;
  const size_t memory_batches_;
  ExportCounters& counters_;
  vesk::TimeSource& time_;

  // Guards the index and the figures below; a leaf lock: no file is read or written and
  // no other lock is taken while it is held.
  mutable std::mutex mu_;
  std::condition_variable ready_cv_;
  std::map<uint64_t, Entry> entries_;  // by sequence number: oldest first
  uint64_t next_seq_ = 1;
  uint64_t disk_files_ = 0;
  uint64_t disk_bytes_ = 0;
  size_t in_memory_ = 0;
  std::optional<uint64_t> taken_;
  uint64_t dropped_ = 0;
  Persisted written_;
  bool closed_ = false;
};

}  // namespace lumetra::exporter
