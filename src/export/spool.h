// SpoolDir: the on-disk store of event batches the partner has not taken yet, one file
// per batch under <work dir>/data/spool/. A file holds the gzipped body exactly as it is
// POSTed, with its msg_type and the partner id it was made for, behind one header line
// that gives the three lengths and a CRC-32, so a file cut short (a crash or power loss
// during a write, a full disk) is recognised and skipped instead of sent.
//
// Files are named by a sequence number ("00000000000000000042.batch"), so the oldest
// sorts first. A file is written under a temporary name with mode 0600, flushed to the
// disk and renamed into place: a batch file is either absent or complete.
//
// Owned by the Backlog; holds no state besides its path, so it needs no lock: the
// callers never touch the same sequence number from two threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vesklib/utils/error.h"

namespace lumetra::exporter {

// One upload of the export: its Msg_type, the partner id it goes to, the gzipped body.
struct Batch {
  std::string msg_type;
  std::string partner_id;
  std::string body;
  bool operator==(const Batch&) const = default;
};

// The bytes of a spool file for `batch`, and back; a file that is cut short, too long or
// altered fails with the reason.
std::string EncodeSpoolFile(const Batch& batch);
vesk::Result<Batch> DecodeSpoolFile(std::string_view bytes);

class SpoolDir {
 public:
  struct Entry {
    uint64_t seq = 0;
    uint64_t bytes = 0;
  };

  explicit SpoolDir(std::string dir) : dir_(std::move(dir)) {}

  // Creates the directory (mode 0700) when missing, removes temporary files a crash left
  // behind, and lists the batch files oldest first. Files with other names are left alone.
  vesk::Result<std::vector<Entry>> Open() const;

  // Writes the bytes of EncodeSpoolFile as file `seq`.
  vesk::Status Write(uint64_t seq, std::string_view encoded) const;
  vesk::Result<Batch> Read(uint64_t seq) const;
  void Remove(uint64_t seq) const;

  std::string PathOf(uint64_t seq) const;
  const std::string& dir() const { return dir_; }

 private:
  const std::string dir_;
};

}  // namespace lumetra::exporter
