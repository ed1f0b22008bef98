/*
 * Keeps two views of one set of files. names_ maps a path to the inode a program sees now and
 * durable_names_ to the one a restart may find, while an inode holds the data written beside the
 * data last flushed. An ordinary change checks its arguments, passes StepLocked() and then alters
 * the present view; SyncData() and SyncDir() carry contents and names over to the durable one.
 * Reboot() rebuilds the present view according to the cut and makes both equal again.
 */
#include "tests/support/sim_disk.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>

namespace lumetra::testsupport {

// Gives the one spelling used as a key, by text alone: a/./b/../c/ becomes a/c, and / stays as it
// is.
std::string SimulatedDisk::Normal(const std::string& path) {
  std::string p = std::filesystem::path(path).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string SimulatedDisk::Parent(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  // A bare name belongs to the folder ".", which must have been added before the name can be
  // created.
  return parent.empty() ? "." : parent;
}

void SimulatedDisk::AddDir(const std::string& dir) {
  vesk::MutexLock lock(mu_);
  // /data/a adds /data/a and /data. The root is its own parent, so the loop must stop there or it
  // would never end.
  for (std::filesystem::path p = Normal(dir); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    dirs_.insert(p.string());
  }
}

void SimulatedDisk::PutFile(const std::string& path, const std::string& content) {
  vesk::MutexLock lock(mu_);
  auto inode = std::make_shared<Inode>(Inode{content, content});
  names_[Normal(path)] = inode;
  durable_names_[Normal(path)] = inode;
}

std::optional<std::string> SimulatedDisk::Content(const std::string& path) const {
  vesk::MutexLock lock(mu_);
  auto it = names_.find(Normal(path));
  if (it == names_.end()) return std::nullopt;
  return it->second->data;
}

// Steps count from 0: if a full run ends with Steps() at 4, cuts at 0 to 3 cover each change it
// made.
void SimulatedDisk::CutAt(uint64_t step, Cut how) {
  vesk::MutexLock lock(mu_);
  cut_at_ = step;
  cut_how_ = how;
}

uint64_t SimulatedDisk::Steps() const {
  vesk::MutexLock lock(mu_);
  return steps_;
}

bool SimulatedDisk::PowerCut() const {
  vesk::MutexLock lock(mu_);
  return cut_;
}

void SimulatedDisk::Reboot() {
  vesk::MutexLock lock(mu_);
  if (cut_) {
    // Names go back to the last SyncDir(): an unflushed new file is gone and an unflushed rename
    // is undone.
    if (cut_how_ == Cut::kLoseUnsynced) names_ = durable_names_;
    for (auto& [name, inode] : names_) {
      std::string& data = inode->data;
      const std::string& synced = inode->synced;
      if (cut_how_ != Cut::kTorn) {
        data = synced;
      } else if (data.starts_with(synced)) {
        // With ab flushed and abcdef written, half of the 4 new bytes stay: abcd.
        data.resize(synced.size() + (data.size() - synced.size()) / 2);
      } else {
        // The file was not merely extended, so there is no tail to halve; half of the whole
        // content stays.
        data.resize(data.size() / 2);
      }
    }
  }
  // Without a cut the block above is skipped and everything written counts as flushed, as after an
  // orderly shutdown.
  for (auto& [name, inode] : names_) inode->synced = inode->data;
  durable_names_ = names_;
  // Descriptors from before the restart now give EBADF. next_fd_ is not reset, so their numbers do
  // not come back.
  fds_.clear();
  steps_ = 0;
  cut_at_ = kNever;
  cut_ = false;
  torn_write_pending_ = false;
}

void SimulatedDisk::SetReadOnly(bool read_only) {
  vesk::MutexLock lock(mu_);
  read_only_ = read_only;
}

void SimulatedDisk::SetCapacity(std::optional<uint64_t> bytes) {
  vesk::MutexLock lock(mu_);
  capacity_ = bytes;
}

// Callers run their argument checks first, so a call refused with ENOENT or EROFS uses no number,
// while the step that meets the cut is counted.
int SimulatedDisk::StepLocked() {
  if (cut_) return EIO;
  if (steps_++ == cut_at_) {
    cut_ = true;
    torn_write_pending_ = cut_how_ == Cut::kTorn;
    return EIO;
  }
  return 0;
}

uint64_t SimulatedDisk::UsedLocked() const {
  uint64_t used = 0;
  // Files without a name take no room, even when a descriptor still holds them.
  for (const auto& [name, inode] : names_) used += inode->data.size();
  return used;
}

SimulatedDisk::OpenFile* SimulatedDisk::FdLocked(int fd) {
  auto it = fds_.find(fd);
  return it == fds_.end() ? nullptr : &it->second;
}

std::expected<int, int> SimulatedDisk::Open(const std::string& raw, int flags, mode_t) {
  vesk::MutexLock lock(mu_);
  const std::string path = Normal(raw);
  const bool writable = (flags & O_ACCMODE) != O_RDONLY;
  if (dirs_.count(path)) return std::unexpected(writable ? EISDIR : EACCES);
  auto it = names_.find(path);
  if (it == names_.end()) {
    if (!(flags & O_CREAT)) return std::unexpected(ENOENT);
    if (!dirs_.count(Parent(path))) return std::unexpected(ENOENT);
    if (read_only_) return std::unexpected(EROFS);
    if (int err = StepLocked(); err != 0) return std::unexpected(err);
    it = names_.emplace(path, std::make_shared<Inode>()).first;
  } else {
    if ((flags & O_CREAT) && (flags & O_EXCL)) return std::unexpected(EEXIST);
    if (writable && read_only_) return std::unexpected(EROFS);
    if (writable && (flags & O_TRUNC)) {
      if (int err = StepLocked(); err != 0) return std::unexpected(err);
      // synced keeps the old content, so a cut before the next SyncData() can bring it back.
      it->second->data.clear();
    }
  }
  const int fd = next_fd_++;
  // The descriptor holds the inode, not the path, so a later Rename() or Unlink() leaves it
  // usable.
  fds_[fd] = OpenFile{it->second, writable, (flags & O_APPEND) != 0, 0};
  return fd;
}

std::expected<size_t, int> SimulatedDisk::Write(int fd, std::string_view data) {
  vesk::MutexLock lock(mu_);
  OpenFile* f = FdLocked(fd);
  if (f == nullptr || !f->writable) return std::unexpected(EBADF);
  std::string& bytes = f->inode->data;
  if (f->append) f->offset = bytes.size();
  if (int err = StepLocked(); err != 0) {
    if (torn_write_pending_) {
      // The power goes in the middle of this write: its first half reached the cache.
      torn_write_pending_ = false;
      // Writing abcdef to an empty file leaves abc here, and only a after Reboot(), which halves
      // the unflushed tail once more.
      const std::string_view half = data.substr(0, data.size() / 2);
      if (bytes.size() < f->offset + half.size()) bytes.resize(f->offset + half.size());
      bytes.replace(f->offset, half.size(), half);
    }
    return std::unexpected(err);
  }
  if (capacity_) {
    const uint64_t used = UsedLocked();
    const uint64_t grows = f->offset + data.size() > bytes.size() ? f->offset + data.size() - bytes.size() : 0;
    if (used + grows > *capacity_) {
      const uint64_t room = *capacity_ > used ? *capacity_ - used : 0;
      if (room == 0) return std::unexpected(ENOSPC);
      // Shortens the write to what it overwrites plus the room left: with capacity 10 and a lone
      // file of 8 bytes, 6 bytes written at offset 6 store 4, two over old bytes and two new. The
      // caller sees a short write and gets ENOSPC when it tries the rest.
      data = data.substr(0, std::min<uint64_t>(data.size(), bytes.size() - std::min<uint64_t>(bytes.size(), f->offset) + room));
    }
  }
  // Growing first fills any gap between the end and the offset with zero bytes, and gives
  // replace() a range of equal length.
  if (bytes.size() < f->offset + data.size()) bytes.resize(f->offset + data.size());
  bytes.replace(f->offset, data.size(), data);
  f->offset += data.size();
  return data.size();
}

std::expected<size_t, int> SimulatedDisk::Read(int fd, char* buf, size_t size) {
  vesk::MutexLock lock(mu_);
  OpenFile* f = FdLocked(fd);
  if (f == nullptr) return std::unexpected(EBADF);
  const std::string& bytes = f->inode->data;
  if (f->offset >= bytes.size()) return 0;
  const size_t n = std::min<size_t>(size, bytes.size() - f->offset);
  bytes.copy(buf, n, f->offset);
  f->offset += n;
  return n;
}

int SimulatedDisk::SyncData(int fd) {
  vesk::MutexLock lock(mu_);
  OpenFile* f = FdLocked(fd);
  if (f == nullptr) return EBADF;
  if (int err = StepLocked(); err != 0) return err;
  // Takes in the whole file, whichever descriptor wrote it, but not its name.
  f->inode->synced = f->inode->data;
  return 0;
}

int SimulatedDisk::Close(int fd) {
  vesk::MutexLock lock(mu_);
  return fds_.erase(fd) ? 0 : EBADF;
}

int SimulatedDisk::Chmod(int fd, mode_t) {
  vesk::MutexLock lock(mu_);
  if (FdLocked(fd) == nullptr) return EBADF;
  return read_only_ ? EROFS : 0;
}

int SimulatedDisk::Truncate(int fd, uint64_t size) {
  vesk::MutexLock lock(mu_);
  OpenFile* f = FdLocked(fd);
  if (f == nullptr || !f->writable) return EBADF;
  if (int err = StepLocked(); err != 0) return err;
  f->inode->data.resize(size);
  return 0;
}

std::expected<vesk::FileInfo, int> SimulatedDisk::StatFd(int fd) {
  vesk::MutexLock lock(mu_);
  OpenFile* f = FdLocked(fd);
  if (f == nullptr) return std::unexpected(EBADF);
  return vesk::FileInfo{false, true, f->inode->data.size(), 0};
}

std::expected<vesk::FileInfo, int> SimulatedDisk::Stat(const std::string& raw) {
  vesk::MutexLock lock(mu_);
  const std::string path = Normal(raw);
  if (dirs_.count(path)) return vesk::FileInfo{true, false, 0, 0};
  auto it = names_.find(path);
  if (it == names_.end()) return std::unexpected(ENOENT);
  return vesk::FileInfo{false, true, it->second->data.size(), 0};
}

int SimulatedDisk::Rename(const std::string& raw_from, const std::string& raw_to) {
  vesk::MutexLock lock(mu_);
  const std::string from = Normal(raw_from);
  const std::string to = Normal(raw_to);
  auto it = names_.find(from);
  if (it == names_.end()) return ENOENT;
  if (dirs_.count(to)) return EISDIR;
  if (read_only_) return EROFS;
  if (int err = StepLocked(); err != 0) return err;
  // This copy keeps the inode alive across the erase. durable_names_ still has the old names until
  // SyncDir() runs on the folder; a move between two folders needs both flushed.
  auto inode = it->second;
  names_.erase(it);
  names_[to] = std::move(inode);
  return 0;
}

int SimulatedDisk::Unlink(const std::string& raw) {
  vesk::MutexLock lock(mu_);
  const std::string path = Normal(raw);
  if (dirs_.count(path)) return EISDIR;
  if (!names_.count(path)) return ENOENT;
  if (read_only_) return EROFS;
  if (int err = StepLocked(); err != 0) return err;
  names_.erase(path);
  return 0;
}

int SimulatedDisk::SyncDir(const std::string& raw) {
  vesk::MutexLock lock(mu_);
  const std::string dir = Normal(raw);
  if (!dirs_.count(dir)) return ENOENT;
  if (int err = StepLocked(); err != 0) return err;
  // The folder's entries as they are now become the ones a restart finds.
  for (auto it = durable_names_.begin(); it != durable_names_.end();) {
    // Old entries go first, or a file renamed away or removed would come back after a cut. Only
    // direct children are touched.
    it = Parent(it->first) == dir ? durable_names_.erase(it) : std::next(it);
  }
  for (const auto& [name, inode] : names_) {
    if (Parent(name) == dir) durable_names_[name] = inode;
  }
  return 0;
}

std::expected<bool, int> SimulatedDisk::MakeDirs(const std::string& raw) {
  vesk::MutexLock lock(mu_);
  const std::string dir = Normal(raw);
  if (dirs_.count(dir)) return false;
  if (names_.count(dir)) return std::unexpected(EEXIST);
  if (read_only_) return std::unexpected(EROFS);
  if (int err = StepLocked(); err != 0) return std::unexpected(err);
  for (std::filesystem::path p = dir; !p.empty() && p != p.root_path(); p = p.parent_path()) dirs_.insert(p.string());
  return true;
}

int SimulatedDisk::ChmodPath(const std::string& raw, mode_t) {
  vesk::MutexLock lock(mu_);
  const std::string path = Normal(raw);
  if (!dirs_.count(path) && !names_.count(path)) return ENOENT;
  return read_only_ ? EROFS : 0;
}

std::expected<std::vector<std::string>, int> SimulatedDisk::List(const std::string& raw) {
  vesk::MutexLock lock(mu_);
  const std::string dir = Normal(raw);
  if (!dirs_.count(dir)) return std::unexpected(ENOENT);
  std::vector<std::string> out;
  for (const auto& [name, inode] : names_) {
    if (Parent(name) == dir) out.push_back(std::filesystem::path(name).filename().string());
  }
  for (const std::string& d : dirs_) {
    // The parent of "." is "." again, so without the first test that folder would list itself.
    if (d != dir && Parent(d) == dir) out.push_back(std::filesystem::path(d).filename().string());
  }
  return out;
}

}  // namespace lumetra::testsupport
