#include "src/model/data_dir_check.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "vesklib/utils/file_utils.h"
#include "vesklib/utils/strcat.h"

namespace lumetra {

DataDirCheck::DataDirCheck(std::string work_dir, vesk::FileSystem& fs)
    : data_dir_(vesk::JoinPath({work_dir, "data"})), fs_(fs) {}

std::string DataDirTroubleText(const std::string& dir, int err) {
  switch (err) {
    case EROFS: return vesk::StrCat(dir, " is read-only: settings cannot be saved, spool unavailable");
    case ENOSPC:
    case EDQUOT: return vesk::StrCat(dir, " is full: settings cannot be saved, spool unavailable");
    default:
      return vesk::StrCat(dir, " takes no writes (", std::strerror(err),
                          "): settings cannot be saved, spool unavailable");
  }
}

std::string DataDirCheck::Probe() {
  const std::string probe = vesk::StrCat(data_dir_, "/.write-check.tmp");
  int err = 0;
  // One byte written and flushed: a full disk may still take an empty file.
  if (auto fd = fs_.Open(probe, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600); !fd) {
    err = fd.error();
  } else {
    if (auto n = fs_.Write(*fd, "x"); !n) {
      err = n.error();
    } else if (*n != 1) {
      err = ENOSPC;
    } else {
      err = fs_.SyncData(*fd);
    }
    fs_.Close(*fd);
    fs_.Unlink(probe);
  }
  std::string trouble = err == 0 ? std::string() : DataDirTroubleText(data_dir_, err);
  vesk::MutexLock lock(mu_);
  trouble_ = trouble;
  return trouble;
}

std::string DataDirCheck::Trouble() {
  {
    vesk::MutexLock lock(mu_);
    if (trouble_.empty()) return {};
  }
  return Probe();
}

}  // namespace lumetra
