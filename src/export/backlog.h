// Backlog: the event batches the partner has not taken yet, oldest first. A batch waits
// in memory while the partner answers (a few at most, so a slow upload does not hold up
// the stream), and in the spool on disk once an upload has failed or while the partner
// is away, so an outage costs disk, not memory, and survives a restart.
//
// While the partner is away, consecutive batches share a spool file: a batch is appended
// to the file of the batch just before it as long as that file holds fewer than the merge
// limit of envelopes (the stream's `batch_size`), so an outage leaves files of full
// uploads instead of one small file per stream tick. Take hands such a file on as one
// batch, its envelopes joined in order (BodyMerger). A file handed to the partner once,
// files of an earlier run and batches whose body can't be looked into are never appended
// to. Appends are flushed to the disk together, at most every `sync_interval`, and
// whenever the backlog is persisted for a stop: what is appended survives a crash of the
// service at once, a power cut after the next flush.
//
// The spool is bounded by SpoolLimits: before a batch is written, the oldest spooled
// files are dropped (and counted) until the new one fits, so the files never exceed the
// limits. The byte limit is the one that decides; the file limit is a safety net far
// above what the bytes allow with full uploads. Room is made only once the new batch is
// known to fit: a batch larger than the whole limit is dropped itself and the older ones
// stay. The batch being uploaded is never dropped.
//
// Owned by the BatchSender; used by its intake task (Add) and its upload task (Take and
// the rest). `write_mu_` serialises the writers of the spool (both tasks may write), so
// two batches are never appended to one file at once; `mu_` guards the index; file reads
// and writes happen outside it, and a batch whose file is still being written is not
// offered to Take. One upload at a time: at most one batch is taken. WaitForBatch, the
// flush interval, the ages and the rate are read on the sender's time source.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "src/export/batch_merge.h"
#include "src/export/export_counters.h"
#include "src/export/spool.h"
#include "vesklib/utils/error.h"
#include "vesklib/utils/mutex.h"
#include "vesklib/utils/time_source.h"

namespace lumetra::exporter {

struct SpoolLimits {
  uint64_t max_bytes = 64ull << 20;
  // Most spool files: a safety net only. Full uploads of the shipped batch size are a few
  // KB each, so the bytes run out at about twenty thousand files.
  uint64_t max_batches = 100000;
  // Longest time an appended batch waits for its flush to the disk; 0 flushes every write.
  std::chrono::milliseconds sync_interval = std::chrono::seconds(30);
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

  // Spooled batches share a file up to this many envelopes; 0 (the default) merges none.
  void SetMergeLimit(size_t envelopes) { merge_limit_.store(envelopes); }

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

  // Every batch written to the spool so far, with its bytes.
  Persisted Written() const;

  // Flushes the appended files when their flush is due (or at once when `now`).
  void SyncIfDue(bool now = false);
  // When the next flush is due; TimePoint::max() when nothing waits for one.
  vesk::TimeSource::TimePoint SyncDue() const;

  // Fills in the figures only the backlog knows: the age of the oldest waiting batch and
  // the hours the spool can still take batches at the recent rate.
  void Fill(ExportStats& stats) const;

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
    // The file takes further batches appended (it holds `envelopes` so far, all for this
    // msg_type and partner).
    bool open = false;
    size_t envelopes = 0;
    std::string msg_type;
    std::string partner_id;
    vesk::TimeSource::TimePoint batched_at{};  // when its (first) batch came in
  };

  // Writes `batch` to the spool after making room: appended to the file of the batch just
  // before it when that one takes it, else as file `seq`; kept in memory when the write
  // fails. The entry for `seq` may already exist (a batch moving from memory to disk); one
  // that is already on disk or on its way there is left alone. `sealed`: the batch was
  // handed to the partner, so nothing is ever appended to its file. Returns the bytes
  // written (0 when nothing was).
  uint64_t Spool(uint64_t seq, std::shared_ptr<const Batch> batch, bool sealed = false);
  // The batches of a file with more than one, as one batch.
  vesk::Result<Batch> Merge(const std::vector<Batch>& batches);
  // Counts the bytes of an incoming batch into the rate of the estimate.
  void CountIncomingLocked(uint64_t bytes) REQUIRES(mu_);
  // Chooses the oldest spooled files to drop so that `bytes` more fit (in a new file when
  // `new_file`, else appended to file `seq`), the candidate `seq` itself included; false
  // (and no victims) when the candidate is the one to go: it is larger than the limit, or
  // everything older is gone already.
  bool MakeRoomLocked(uint64_t seq, uint64_t bytes, std::vector<uint64_t>& victims, bool new_file = true)
      REQUIRES(mu_);
  void DropVictims(const std::vector<uint64_t>& victims, bool and_candidate);
  void PublishSizeLocked() REQUIRES(mu_);
  bool HasReadyLocked() const REQUIRES(mu_);

  const SpoolDir dir_;
  const SpoolLimits limits_;
  std::atomic<size_t> merge_limit_{0};
  // Upload task only (Take).
  BodyMerger merger_;
  // Serialises the writers of the spool; taken before mu_.
  vesk::Mutex write_mu_;
  const size_t memory_batches_;
  ExportCounters& counters_;
  vesk::TimeSource& time_;

  // Guards the index and the figures below: no file is read or written and no other lock
  // is taken while it is held, but for the counters' own (a leaf: the spool's size).
  mutable vesk::Mutex mu_;
  vesk::CondVar ready_cv_;
  std::map<uint64_t, Entry> entries_ GUARDED_BY(mu_);  // by sequence number: oldest first
  uint64_t next_seq_ GUARDED_BY(mu_) = 1;
  uint64_t disk_files_ GUARDED_BY(mu_) = 0;
  uint64_t disk_bytes_ GUARDED_BY(mu_) = 0;
  size_t in_memory_ GUARDED_BY(mu_) = 0;
  std::optional<uint64_t> taken_ GUARDED_BY(mu_);
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  Persisted written_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  // Appended files not flushed yet, whether a new one's directory entry is, and when the
  // flush is due.
  std::vector<uint64_t> unsynced_ GUARDED_BY(mu_);
  bool dir_unsynced_ GUARDED_BY(mu_) = false;
  vesk::TimeSource::TimePoint sync_due_ GUARDED_BY(mu_) = vesk::TimeSource::TimePoint::max();
  // Incoming bytes of the current rate window, when it began, and the last full window's
  // rate (0: none yet).
  uint64_t rate_bytes_ GUARDED_BY(mu_) = 0;
  vesk::TimeSource::TimePoint rate_since_ GUARDED_BY(mu_) = {};
  double bytes_per_hour_ GUARDED_BY(mu_) = 0;
};

}  // namespace lumetra::exporter
