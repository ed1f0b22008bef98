#include "vesklib/utils/file_utils.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <vector>

namespace vesk {

std::string ErrnoText(const std::string& operation, const std::string& path, int err) {
  return operation + " " + path + ": " + std::strerror(err);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  // Linux frees the descriptor even when close fails, so it is never closed twice.
  int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(ErrnoText("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status WriteWholeFile(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return Error(ErrnoText("open", path, errno));
  if (Status s = WriteAll(fd.get(), data, path); !s.ok()) return s;
  if (fd.Close() != 0) return Error(ErrnoText("close", path, errno));
  return {};
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

// The temporary name of a replacement: beside the file, ending in ".tmp" so a clean-up
// recognises it, and unique in the process and among processes.
std::string TempNameFor(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  return path + "." + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".tmp";
}

}  // namespace

Status ReplaceFileAtomically(FileSystem& fs, const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = TempNameFor(path);
  auto opened = fs.Open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!opened) return Error(ErrnoText("create", tmp, opened.error()));
  const int fd = *opened;
  // Every way out before the rename closes and removes the half-written file.
  auto fail = [&](const char* step, int err, bool open) {
    if (open) fs.Close(fd);
    fs.Unlink(tmp);
    return Error(ErrnoText(step, tmp, err));
  };
  // The umask may only have narrowed the mode; make it exactly what was asked.
  if (int err = fs.Chmod(fd, mode); err != 0) return fail("chmod", err, true);
  while (!data.empty()) {
    auto n = fs.Write(fd, data);
    if (!n) return fail("write", n.error(), true);
    if (*n == 0) return fail("write", EIO, true);
    data.remove_prefix(*n);
  }
  // On the disk before the rename makes it visible, so a power cut leaves the old file
  // or the whole new one, never a named file with missing contents.
  if (int err = fs.SyncData(fd); err != 0) return fail("sync", err, true);
  if (int err = fs.Close(fd); err != 0) return fail("close", err, false);
  if (int err = fs.Rename(tmp, path); err != 0) return fail("rename", err, false);
  // The rename is an entry of the folder: without this flush a power cut may bring the
  // old file back. File systems that cannot flush a folder say EINVAL; nothing to do there.
  if (int err = fs.SyncDir(DirOf(path)); err != 0 && err != EINVAL) {
    return Error(ErrnoText("sync the folder of", path, err));
  }
  return {};
}

Status ReplaceFileAtomically(const std::string& path, std::string_view data, mode_t mode) {
  return ReplaceFileAtomically(RealFileSystem(), path, data, mode);
}

Status CopyFile(FileSystem& fs, const std::string& source, const std::string& destination, mode_t mode) {
  auto st = fs.Stat(source);
  if (!st) return Error(ErrnoText("stat", source, st.error()));
  if (!st->is_regular) return Error(source + " is not a regular file");
  auto text = ReadWholeFile(fs, source);
  if (!text) return text.error();
  return ReplaceFileAtomically(fs, destination, *text, mode);
}

Status CopyFile(const std::string& source, const std::string& destination, mode_t mode) {
  return CopyFile(RealFileSystem(), source, destination, mode);
}

Result<std::string> ReadWholeFile(FileSystem& fs, const std::string& path) {
  auto opened = fs.Open(path, O_RDONLY, 0);
  if (!opened) return std::unexpected(Error(ErrnoText("open", path, opened.error())));
  std::string text;
  char buf[16 * 1024];
  while (true) {
    auto n = fs.Read(*opened, buf, sizeof buf);
    if (!n) {
      const int err = n.error();
      fs.Close(*opened);
      return std::unexpected(Error(ErrnoText("read", path, err)));
    }
    if (*n == 0) break;
    text.append(buf, *n);
  }
  fs.Close(*opened);
  return text;
}

Result<std::string> ReadWholeFile(const std::string& path) { return ReadWholeFile(RealFileSystem(), path); }

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  if (joined.empty()) return "";
  const bool absolute = joined.front() == '/';
  std::vector<std::string_view> out;
  std::string_view rest = joined;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view level = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (level.empty() || level == ".") continue;
    if (level == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!absolute) {
        out.push_back(level);
      }
      continue;
    }
    out.push_back(level);
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) result += '/';
    result += out[i];
  }
  if (result.empty()) return ".";
  return result;
}

}  // namespace vesk
