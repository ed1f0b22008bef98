// SpoolDir: the on-disk store of event batches the partner has not taken yet, under
// <work dir>/data/spool/. A file holds one or more records, one per batch as the stream
// made it: the gzipped body exactly as it was made, with its msg_type and the partner id
// it was made for, behind one header line that gives the three lengths and a CRC-32, so a
// record cut short (a crash or power loss during a write, a full disk) is recognised and
// the records before it are still sent. The files of earlier releases hold one record
// each, in the same form, and read the same way.
//
// Files are named by a sequence number ("00000000000000000042.batch"), so the oldest
// sorts first. Two ways to write one: Write puts a whole file in place at once (written
// under a temporary name, flushed, renamed, the directory flushed); Append adds a record
// at the end of a file (made with mode 0600 when new) without flushing, so that the
// batches of an outage cost one flash write per Sync instead of two per batch. What
// Append wrote survives a crash of the service at once and a power cut after Sync.
//
// Every file operation goes through a vesk::FileSystem, so a test can put a simulated disk
// underneath and cut the power at any step; reading a file and flushing files and the
// directory go through SpoolIo on top of it, so tests can make the disk fail the way a
// real one does (EMFILE, EIO) without being one, and count the flushes.
//
// Owned by the Backlog; holds no state besides its path and its I/O, so it needs no lock:
// the callers never touch the same sequence number from two threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesklib/utils/error.h"
#include "vesklib/utils/file_system.h"

namespace lumetra::exporter {

// One upload of the export: its Msg_type, the partner id it goes to, the gzipped body,
// and how many envelopes the body holds when whoever made it said so (the stream does).
// The count is not written to the spool: a batch read back from disk is counted from its
// body when it is delivered.
struct Batch {
  std::string msg_type;
  std::string partner_id;
  std::string body;
  std::optional<std::size_t> envelopes = std::nullopt;
  bool operator==(const Batch&) const = default;
};

// The bytes of a spool record (a file of one batch) for `batch`, and back; a record that
// is cut short, too long or altered fails with the reason.
std::string EncodeSpoolFile(const Batch& batch);
vesk::Result<Batch> DecodeSpoolFile(std::string_view bytes);

// The records of a file, in order, up to the first damaged one (`damage` says why; empty
// when the whole file read).
struct SpoolRecords {
  std::vector<Batch> batches;
  std::string damage;
};
SpoolRecords DecodeSpoolRecords(std::string_view bytes);

// The file operations of the spool that a test may replace.
struct SpoolIo {
  // The whole content of the file at `path`, or the errno of the open or read that failed.
  std::function<std::expected<std::string, int>(const std::string& path)> read_file;
  // Flushes the entries of directory `dir` to the disk; 0 or the errno.
  std::function<int(const std::string& dir)> sync_dir;
  // Flushes the data of the file at `path` to the disk; 0 or the errno.
  std::function<int(const std::string& path)> sync_file;

  // The ones of `fs`: a whole read, fsync(2) on the directory and fdatasync(2) on the file.
  static SpoolIo On(vesk::FileSystem& fs);
  // On the real file system.
  static SpoolIo Posix();
};

// Why a spool file could not be read. `may_pass` marks errors of the moment (too many
// open files, no memory, an I/O error): the file stays for a later attempt. Otherwise the
// file is damaged or gone and will never read.
struct SpoolReadError {
  std::string message;
  bool may_pass = false;
};

// Whether a failed open or read with this errno may succeed later.
bool ReadErrorMayPass(int err);

class SpoolDir {
 public:
  struct Entry {
    uint64_t seq = 0;
    uint64_t bytes = 0;
    int64_t mtime_s = 0;  // last change, seconds since the epoch
  };

  explicit SpoolDir(std::string dir, SpoolIo io = SpoolIo::Posix())
      : dir_(std::move(dir)), io_(std::move(io)), fs_(&vesk::RealFileSystem()) {}
  SpoolDir(std::string dir, vesk::FileSystem& fs) : dir_(std::move(dir)), io_(SpoolIo::On(fs)), fs_(&fs) {}

  // Creates the directory (mode 0700) when missing and flushes it and its parent, removes
  // temporary files a crash left behind, and lists the batch files oldest first. Files
  // with other names are left alone.
  vesk::Result<std::vector<Entry>> Open() const;

  // Writes the bytes of EncodeSpoolFile as file `seq` with vesk::ReplaceFileAtomically:
  // whole or absent after a power cut.
  vesk::Status Write(uint64_t seq, std::string_view encoded) const;
  // Adds the bytes of EncodeSpoolFile at the end of file `seq`, made when missing; not
  // flushed. A failed write leaves the file as it was.
  vesk::Status Append(uint64_t seq, std::string_view encoded) const;
  // Flushes files `seqs` (gone ones are passed over) and, when `with_dir`, the directory.
  // Failures are logged: the records are written, only their flush is missing.
  void Sync(const std::vector<uint64_t>& seqs, bool with_dir) const;
  // The records of file `seq`; fails when not even the first one reads.
  std::expected<SpoolRecords, SpoolReadError> Read(uint64_t seq) const;
  void Remove(uint64_t seq) const;

  std::string PathOf(uint64_t seq) const;
  const std::string& dir() const { return dir_; }

 private:
  // Flushes the directory; a failure is logged (the batch file itself is complete).
  void SyncDir(const std::string& dir) const;

  const std::string dir_;
  const SpoolIo io_;
  vesk::FileSystem* fs_;
};

}  // namespace lumetra::exporter
