// FileSystem: the few file operations the service's durable writers use (the settings
// store, the spool), behind one small interface so that a test can put a simulated disk
// underneath and cut the power at any step. RealFileSystem() is the POSIX one.
//
// Every call returns the errno of a failure (0 or a value on success) instead of setting
// the global errno, so a caller never reads a stale one. The real file system holds no
// state and is safe from any thread; a simulated one says its own rules.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct FileInfo {
  bool is_dir = false;
  bool is_regular = false;
  uint64_t size = 0;
  int64_t mtime_s = 0;  // last change, seconds since the epoch
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // open(2) with O_CLOEXEC added: the descriptor, or the errno.
  virtual std::expected<int, int> Open(const std::string& path, int flags, mode_t mode) = 0;
  // One write(2) or read(2); interrupted calls are retried inside. Bytes done, or the errno.
  virtual std::expected<size_t, int> Write(int fd, std::string_view data) = 0;
  virtual std::expected<size_t, int> Read(int fd, char* buf, size_t size) = 0;
  // fdatasync(2): the file's data on the disk. 0 or the errno.
  virtual int SyncData(int fd) = 0;
  virtual int Close(int fd) = 0;
  virtual int Chmod(int fd, mode_t mode) = 0;
  virtual int Truncate(int fd, uint64_t size) = 0;
  virtual std::expected<FileInfo, int> StatFd(int fd) = 0;
  // stat(2) of a path, following links.
  virtual std::expected<FileInfo, int> Stat(const std::string& path) = 0;
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  virtual int Unlink(const std::string& path) = 0;
  // fsync(2) of directory `dir`: its entries (new names, renames, removals) on the disk.
  virtual int SyncDir(const std::string& dir) = 0;
  // Creates `dir` and its missing parents (mode 0700 for new ones); true when it made `dir`.
  virtual std::expected<bool, int> MakeDirs(const std::string& dir) = 0;
  virtual int ChmodPath(const std::string& path, mode_t mode) = 0;
  // The names in `dir`, "." and ".." left out, in no particular order.
  virtual std::expected<std::vector<std::string>, int> List(const std::string& dir) = 0;
};

// The POSIX file system of the process.
FileSystem& RealFileSystem();

}  // namespace vesk
