/*
 * Appends lines to one file and swaps it for a new one before a line would exceed the size limit.
 * Append opens the file on demand or rotates it, then writes; rotation closes, renames, creates
 * the new file and prunes old backups, in that order. The descriptor and the tracked size change
 * together under the mutex, and a negative descriptor means the next Append must open the path
 * again.
 */
#include "vesklib/log/rotating_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "vesklib/utils/file_utils.h"
#include "vesklib/utils/strcat.h"

namespace vesk::log {

namespace {

// "2006-01-02T15-04-05.000": fixed width, so names sort in time order.
constexpr std::size_t kStampLength = 23;

std::string Stamp(std::chrono::system_clock::time_point t) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(millis / 1000);
  int ms = static_cast<int>(millis % 1000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1 ms,
  // secs is 0 and ms is -1, which becomes second -1 and 999 ms.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return std::string(buf, static_cast<std::size_t>(n));
}

// Checks the shape only, not the calendar: any digit passes in a digit position, so a month of 99
// is accepted.
bool IsStamp(std::string_view s) {
  if (s.size() != kStampLength) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    bool ok;
    switch (i) {
      case 4: case 7: case 13: case 16: ok = c == '-'; break;
      case 10: ok = c == 'T'; break;
      case 19: ok = c == '.'; break;
      default: ok = c >= '0' && c <= '9';
    }
    if (!ok) return false;
  }
  return true;
}

struct PathParts {
  std::string dir;   // "" for the current directory
  std::string stem;  // file name without extension
  std::string ext;   // from the last dot of the file name, dot included
};

// Looks for the dot only after the last slash, so a dotted directory never yields an extension.
// "/var/log/app.log" gives "/var/log", "app" and ".log"; "/app.log" keeps "/" as its directory.
PathParts Split(const std::string& path) {
  PathParts p;
  std::string name = path;
  if (auto slash = path.rfind('/'); slash != std::string::npos) {
    p.dir = path.substr(0, slash == 0 ? 1 : slash);
    name = path.substr(slash + 1);
  }
  if (auto dot = name.rfind('.'); dot != std::string::npos) {
    p.stem = name.substr(0, dot);
    p.ext = name.substr(dot);
  } else {
    p.stem = name;
  }
  return p;
}

// Creates `dir` and its missing parents.
Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return vesk::Error(dir + " is not a directory");
  }
  if (auto slash = dir.rfind('/'); slash != std::string::npos && slash > 0) {
    if (Status s = MakeDirs(dir.substr(0, slash)); !s.ok()) return s;
  }
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return vesk::Error(ErrnoText("mkdir", dir, errno));
  return {};
}

}  // namespace

RotatingFile::RotatingFile(std::string path, RotatingFileOptions options)
    : path_(std::move(path)), options_(std::move(options)) {}

RotatingFile::~RotatingFile() {
  MutexLock lock(mu_);
  CloseLocked();
}

std::string RotatingFile::BackupName(const std::string& path, std::chrono::system_clock::time_point t) {
  PathParts p = Split(path);
  std::string name = StrCat(p.stem, "-", Stamp(t), p.ext);
  return p.dir.empty() ? name : JoinPath({p.dir, name});
}

void RotatingFile::Write(std::string_view line) {
  // Failures go straight to stderr rather than through the logger, which may be holding its own
  // lock while it calls this sink.
  if (Status s = Append(line); !s.ok()) {
    std::string report = StrCat("log file ", path_, ": ", s.message(), "\n");
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

bool RotatingFile::Reopen() {
  MutexLock lock(mu_);
  CloseLocked();
  return true;
}

Status RotatingFile::Append(std::string_view line) {
  MutexLock lock(mu_);
  const auto incoming = static_cast<int64_t>(line.size());
  // Tested before anything is opened or rotated, since even an empty file could not hold such a
  // line.
  if (incoming > options_.max_size) {
    return vesk::Error(StrCat("write length ", incoming, " exceeds maximum file size ", options_.max_size));
  }
  if (fd_ < 0) {
    if (Status s = OpenLocked(line.size()); !s.ok()) return s;
  } else if (size_ + incoming > options_.max_size) {
    // A line that fills the file exactly still fits: with a maximum of 100 and 90 bytes used, 10
    // more are appended and 11 rotate first. If rotation fails, the file stays closed and the next
    // Append tries again from OpenLocked.
    if (Status s = RotateLocked(); !s.ok()) return s;
  }
  std::size_t done = 0;
  while (done < line.size()) {
    // A write may take only part of the line, so the loop continues from what was accepted. The
    // size grows with each piece and stays right even if a later piece fails.
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return vesk::Error(ErrnoText("write", path_, errno));
    }
    done += static_cast<std::size_t>(n);
    size_ += n;
  }
  return {};
}

Status RotatingFile::OpenLocked(std::size_t incoming) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno != ENOENT) return vesk::Error(ErrnoText("stat", path_, errno));
    if (Status s = MakeDirs(Split(path_).dir); !s.ok()) return s;
    return OpenNewLocked(options_.new_file_mode, false);
  }
  // A file left by an earlier run may already be too full for this line, so it is rotated before
  // it is ever opened.
  if (st.st_size + static_cast<int64_t>(incoming) > options_.max_size) return RotateLocked();
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return vesk::Error(ErrnoText("open", path_, errno));
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

Status RotatingFile::RotateLocked() {
  CloseLocked();
  mode_t mode = options_.new_file_mode;
  bool exact = false;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    // Masks off the file type bits, leaving permissions that can be given to the new file.
    mode = st.st_mode & 07777;
    exact = true;
    auto when = options_.now ? options_.now() : std::chrono::system_clock::now();
    std::string backup = BackupName(path_, when);
    // Two rotations within one millisecond must not overwrite the earlier backup.
    while (::access(backup.c_str(), F_OK) == 0) {
      // Moving the time forward, rather than adding a suffix, keeps the name in the form that
      // pruning recognises and sorts. It also ends the loop when the supplied clock stands still.
      when += std::chrono::milliseconds(1);
      backup = BackupName(path_, when);
    }
    if (::rename(path_.c_str(), backup.c_str()) != 0) return vesk::Error(ErrnoText("rename", path_, errno));
  } else if (errno == ENOENT) {
    if (Status s = MakeDirs(Split(path_).dir); !s.ok()) return s;
  } else {
    return vesk::Error(ErrnoText("stat", path_, errno));
  }
  Status opened = OpenNewLocked(mode, exact);
  // Runs even when the new file could not be opened, because the rename may already have added a
  // backup.
  RemoveOldBackupsLocked();
  return opened;
}

// Overwrites the stored descriptor without closing it, so callers must arrive with no file open.
Status RotatingFile::OpenNewLocked(mode_t mode, bool exact_mode) {
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return vesk::Error(ErrnoText("open", path_, errno));
  // The replacement keeps the old file's permissions whatever the umask says.
  if (exact_mode) ::fchmod(fd, mode);
  fd_ = fd;
  size_ = 0;
  return {};
}

void RotatingFile::RemoveOldBackupsLocked() {
  PathParts p = Split(path_);
  const std::string dir = p.dir.empty() ? "." : p.dir;
  const std::string prefix = p.stem + "-";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> backups;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    // The exact length rules out longer names sharing the prefix and keeps the stamp's slice in
    // range. For "app.log" it is 4 + 23 + 4 = 31 characters.
    if (name.size() != prefix.size() + kStampLength + p.ext.size()) continue;
    if (!name.starts_with(prefix) || !name.ends_with(p.ext)) continue;
    if (!IsStamp(name.substr(prefix.size(), kStampLength))) continue;
    backups.emplace_back(name);
  }
  ::closedir(d);
  if (static_cast<int>(backups.size()) <= options_.max_backups) return;
  // Descending name order puts the newest first, so with a limit of 2 deletion starts at index 2.
  // A negative limit counts as 0 and removes every backup.
  std::sort(backups.begin(), backups.end(), std::greater<>());
  for (std::size_t i = static_cast<std::size_t>(std::max(options_.max_backups, 0)); i < backups.size(); ++i) {
    ::unlink(JoinPath({dir, backups[i]}).c_str());
  }
}

// May be called with no file open, as happens when OpenLocked goes straight to rotation.
void RotatingFile::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

}  // namespace vesk::log
