// SimulatedDisk: a vesk::FileSystem in memory that keeps apart what a program has
// written and what a disk would still hold after a power cut, so a test can cut the
// power at any step of a durable write and look at what survives.
//
// Every operation that changes the disk (a create, a write, a truncation, a rename, an
// unlink, a file or folder flush, a new folder) is a numbered step. CutAt(n, how) cuts the
// power at step n: that step does not happen (a torn cut lets half of a write through
// first), and every change after it fails with EIO, as if the program were gone. Reboot()
// then makes the disk what a restart would find:
//   kLoseUnsynced  unflushed data is lost, and so is every new name, rename and removal
//                  of a folder not flushed since (the strictest reading of POSIX);
//   kNamesKept     the names are as the program left them but unflushed data is lost
//                  (a journal that commits names before data: the 0-byte file);
//   kTorn          the names as left, and half of each file's unflushed tail made it.
// Folders themselves are always kept (the tests make them before the cut).
//
// It can also be read-only (EROFS) or hold only so many bytes (ENOSPC). Safe from any
// thread: one lock guards everything.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "vesklib/utils/file_system.h"
#include "vesklib/utils/mutex.h"

namespace lumetra::testsupport {

class SimulatedDisk final : public vesk::FileSystem {
 public:
  enum class Cut { kLoseUnsynced, kNamesKept, kTorn };
  static constexpr uint64_t kNever = UINT64_MAX;

  // A folder that exists (and its parents), as made before the test.
  void AddDir(const std::string& dir);
  // A file that is on the disk already, flushed.
  void PutFile(const std::string& path, const std::string& content);
  // The content a program reads now; nothing when the name is absent.
  std::optional<std::string> Content(const std::string& path) const;

  void CutAt(uint64_t step, Cut how);
  // The steps taken since the start or the last Reboot.
  uint64_t Steps() const;
  bool PowerCut() const;
  // The disk as a restart finds it; the counting starts again and nothing is cut.
  void Reboot();

  void SetReadOnly(bool read_only);
  // Bytes the files may hold in all; nothing for no limit.
  void SetCapacity(std::optional<uint64_t> bytes);

  std::expected<int, int> Open(const std::string& path, int flags, mode_t mode) override;
  std::expected<size_t, int> Write(int fd, std::string_view data) override;
  std::expected<size_t, int> Read(int fd, char* buf, size_t size) override;
  int SyncData(int fd) override;
  int Close(int fd) override;
  int Chmod(int fd, mode_t mode) override;
  int Truncate(int fd, uint64_t size) override;
  std::expected<vesk::FileInfo, int> StatFd(int fd) override;
  std::expected<vesk::FileInfo, int> Stat(const std::string& path) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Unlink(const std::string& path) override;
  int SyncDir(const std::string& dir) override;
  std::expected<bool, int> MakeDirs(const std::string& dir) override;
  int ChmodPath(const std::string& path, mode_t mode) override;
  std::expected<std::vector<std::string>, int> List(const std::string& dir) override;

 private:
  struct Inode {
    std::string data;    // what a program reads
    std::string synced;  // what the disk holds for sure
  };
  struct OpenFile {
    std::shared_ptr<Inode> inode;
    bool writable = false;
    bool append = false;
    uint64_t offset = 0;
  };

  static std::string Normal(const std::string& path);
  static std::string Parent(const std::string& path);
  // Counts a step that changes the disk; 0 when it may go on, EIO when the power is off
  // (or goes off at this very step).
  int StepLocked() REQUIRES(mu_);
  uint64_t UsedLocked() const REQUIRES(mu_);
  OpenFile* FdLocked(int fd) REQUIRES(mu_);

  mutable vesk::Mutex mu_;
  std::set<std::string> dirs_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Inode>> names_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Inode>> durable_names_ GUARDED_BY(mu_);
  std::map<int, OpenFile> fds_ GUARDED_BY(mu_);
  int next_fd_ GUARDED_BY(mu_) = 1000;
  uint64_t steps_ GUARDED_BY(mu_) = 0;
  uint64_t cut_at_ GUARDED_BY(mu_) = kNever;
  Cut cut_how_ GUARDED_BY(mu_) = Cut::kLoseUnsynced;
  bool cut_ GUARDED_BY(mu_) = false;
  // A torn cut at a write lets this much of it through before the power goes.
  bool torn_write_pending_ GUARDED_BY(mu_) = false;
  bool read_only_ GUARDED_BY(mu_) = false;
  std::optional<uint64_t> capacity_ GUARDED_BY(mu_);
};

}  // namespace lumetra::testsupport
