/*
 * Carries out each file operation through POSIX calls or the standard library and turns the
 * outcome into a value: a result or 0 on success, otherwise the errno captured right after the
 * failing call. One stateless object, handed out by RealFileSystem(), serves the whole process.
 * Descriptors from Open belong to the caller until Close, while SyncDir and List open and close
 * their own.
 */
#include "vesklib/utils/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace vesk {

namespace {

FileInfo InfoOf(const struct stat& st) {
  return FileInfo{S_ISDIR(st.st_mode), S_ISREG(st.st_mode), static_cast<uint64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mtime)};
}

// The argument is evaluated before the body runs, so errno is read straight after the wrapped
// call, before another call can change it.
int Rc(int rc) { return rc == 0 ? 0 : errno; }

class PosixFileSystem final : public FileSystem {
 public:
  std::expected<int, int> Open(const std::string& path, int flags, mode_t mode) override {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errno);
    return fd;
  }
  std::expected<size_t, int> Write(int fd, std::string_view data) override {
    for (;;) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      // A short count is a success: if 4 of 10 bytes go out, this returns 4 and the caller must
      // send the other 6, as ReplaceFileAtomically does in its loop.
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return std::unexpected(errno);
    }
  }
  std::expected<size_t, int> Read(int fd, char* buf, size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd, buf, size);
      // Zero means end of file, which is how ReadWholeFile knows to stop.
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return std::unexpected(errno);
    }
  }
  int SyncData(int fd) override { return Rc(::fdatasync(fd)); }
  // Linux frees the descriptor even when close fails, so it is never closed twice.
  int Close(int fd) override { return Rc(::close(fd)); }
  int Chmod(int fd, mode_t mode) override { return Rc(::fchmod(fd, mode)); }
  int Truncate(int fd, uint64_t size) override { return Rc(::ftruncate(fd, static_cast<off_t>(size))); }
  std::expected<FileInfo, int> StatFd(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    return InfoOf(st);
  }
  std::expected<FileInfo, int> Stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
    return InfoOf(st);
  }
  int Rename(const std::string& from, const std::string& to) override {
    return Rc(::rename(from.c_str(), to.c_str()));
  }
  int Unlink(const std::string& path) override { return Rc(::unlink(path.c_str())); }
  int SyncDir(const std::string& dir) override {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    // The result is saved before the descriptor is closed, since close may overwrite errno.
    const int rc = Rc(::fsync(fd));
    ::close(fd);
    return rc;
  }
  std::expected<bool, int> MakeDirs(const std::string& dir) override {
    std::error_code ec;
    // A directory that already exists is not an error; `made` is then false.
    const bool made = std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.value());
    return made;
  }
  int ChmodPath(const std::string& path, mode_t mode) override { return Rc(::chmod(path.c_str(), mode)); }
  std::expected<std::vector<std::string>, int> List(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return std::unexpected(errno);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      // The name is copied because the next readdir may reuse the entry's storage.
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    return names;
  }
};

}  // namespace

FileSystem& RealFileSystem() {
  // Built on the first call; the language makes that initialisation happen once even when threads
  // race.
  static PosixFileSystem fs;
  return fs;
}

}  // namespace vesk
