// DataDirCheck: whether the data folder (settings and spool) takes writes, said plainly
// for the start's log and the status line. A hub whose firmware mounted the folder
// read-only, or whose flash is full, keeps running on what it has, but the owner must
// learn that nothing it is told will be kept.
//
// The check writes and removes one small file. It runs once at the start and, only
// while the folder is in trouble, again whenever asked, so a healthy hub spends no flash
// writes on it. Safe from any thread (one lock).
#pragma once

#include <string>

#include "vesklib/utils/file_system.h"
#include "vesklib/utils/mutex.h"

namespace lumetra {

class DataDirCheck {
 public:
  explicit DataDirCheck(std::string work_dir, vesk::FileSystem& fs = vesk::RealFileSystem());

  // Probes the folder; the trouble, or empty when it takes writes.
  std::string Probe() EXCLUDES(mu_);
  // The trouble found last, probed again first when there was one.
  std::string Trouble() EXCLUDES(mu_);

 private:
  const std::string data_dir_;
  vesk::FileSystem& fs_;
  vesk::Mutex mu_;
  std::string trouble_ GUARDED_BY(mu_);
};

// "data folder read-only: settings cannot be saved, spool unavailable" and the like, for
// the errno of a failed write in the data folder `dir`.
std::string DataDirTroubleText(const std::string& dir, int err);

}  // namespace lumetra
