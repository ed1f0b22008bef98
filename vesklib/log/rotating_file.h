// RotatingFile: the log sink that writes lines to a file and moves the file aside when it
// would grow past a maximum size, keeping only the newest few moved-aside files.
//
// The file is opened at the first write (missing directories are created; an existing
// file is appended to). Before a write that would take it past the maximum, the file is
// renamed in its directory to "<base>-<UTC time>.<ext>" (time as 2006-01-02T15-04-05.000)
// and a new file with the permissions of the old one takes its place; then all but the
// newest `max_backups` moved-aside files of this log are deleted. A single line longer
// than the maximum is never written.
//
// Owned by the logger once installed with SetSink (SetupLog does that). All members lock
// the sink's own mutex, so it is also safe to use on its own from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "vesklib/log/logger.h"
#include "vesklib/utils/error.h"
#include "vesklib/utils/mutex.h"

namespace vesk::log {

inline constexpr int64_t kDefaultMaxLogSize = 5 * 1024 * 1024;
inline constexpr int kDefaultMaxLogBackups = 2;

struct RotatingFileOptions {
  int64_t max_size = kDefaultMaxLogSize;
  int max_backups = kDefaultMaxLogBackups;
  // Permissions of a file created where none existed before (before the umask).
  mode_t new_file_mode = 0644;
  // Clock that names the moved-aside files; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

class RotatingFile : public Sink {
 public:
  explicit RotatingFile(std::string path, RotatingFileOptions options = {});
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Sink entry point: a line that can't be written is reported on standard error
  // together with the line itself, so it is not lost without a trace.
  void Write(std::string_view line) override;

  // Writes one line, rotating first when needed.
  Status Append(std::string_view line);

  // Closes the file; the next line opens the path again (creating it when logrotate moved
  // it away). Always true: there is a file to reopen.
  bool Reopen() override;

  const std::string& path() const { return path_; }

  // The name a file at `path` gets when moved aside at time `t`.
  static std::string BackupName(const std::string& path, std::chrono::system_clock::time_point t);

 private:
  Status OpenLocked(std::size_t incoming) REQUIRES(mu_);
  Status RotateLocked() REQUIRES(mu_);
  Status OpenNewLocked(mode_t mode, bool exact_mode) REQUIRES(mu_);
  void RemoveOldBackupsLocked() REQUIRES(mu_);
  void CloseLocked() REQUIRES(mu_);

  const std::string path_;
  const RotatingFileOptions options_;
  // Guards the open file and its size; taken inside the logger's lock, and takes none.
  Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  int64_t size_ GUARDED_BY(mu_) = 0;
};

}  // namespace vesk::log
