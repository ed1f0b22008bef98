#include "vesklib/utils/file_utils.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Removes the temporary file on every way out that did not rename it.
class TempFileGuard {
 public:
  explicit TempFileGuard(const std::string& path) : path_(path) {}
  ~TempFileGuard() {
    if (!kept_) ::unlink(path_.c_str());
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  void Keep() { kept_ = true; }

 private:
  const std::string& path_;
  bool kept_ = false;
};

}  // namespace

Status ReplaceFileAtomically(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  UniqueFd fd(::mkstemp(tmp.data()));
  if (!fd.valid()) return Error(ErrnoText("create", path + ".tmp", errno));
  TempFileGuard guard(tmp);
  if (::fchmod(fd.get(), mode) != 0) return Error(ErrnoText("chmod", tmp, errno));
  if (Status s = WriteAll(fd.get(), data, tmp); !s.ok()) return s;
  if (::fsync(fd.get()) != 0) return Error(ErrnoText("sync", tmp, errno));
  if (fd.Close() != 0) return Error(ErrnoText("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Error(ErrnoText("rename", tmp, errno));
  guard.Keep();
  // Makes the rename itself durable; a failure here leaves a complete file either way.
  if (UniqueFd dir(::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.valid()) {
    ::fsync(dir.get());
  }
  return {};
}

Status CopyFile(const std::string& source, const std::string& destination, mode_t mode) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return Error(ErrnoText("stat", source, errno));
  if (!S_ISREG(st.st_mode)) return Error(source + " is not a regular file");

  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return Error(ErrnoText("open", source, errno));
  UniqueFd out(::open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!out.valid()) return Error(ErrnoText("open", destination, errno));

  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(ErrnoText("read", source, errno));
    }
    if (n == 0) break;
    if (Status s = WriteAll(out.get(), std::string_view(buf, static_cast<std::size_t>(n)), destination); !s.ok()) {
      return s;
    }
  }
  if (out.Close() != 0) return Error(ErrnoText("close", destination, errno));
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(Error(ErrnoText("open", path, errno)));
  std::string text;
  char buf[16 * 1024];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error(ErrnoText("read", path, errno)));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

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
