#include "src/model/configs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vesklib/log/logger.h"
#include "vesklib/utils/file_utils.h"
#include "vesklib/utils/strcat.h"

namespace lumetra {

using vesk::Error;
using vesk::ErrnoText;
using vesk::ReadWholeFile;
using vesk::Status;

namespace {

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

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes `data` to a temporary file beside `path`, flushes it to disk and renames it over
// `path`, so readers and a crash see the old or the new content, never a mix.
Status ReplaceFileAtomically(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Error(ErrnoText("create", path + ".tmp", errno));
  auto fail = [&](Status s) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return s;
  };
  if (::fchmod(fd, mode) != 0) return fail(Error(ErrnoText("chmod", tmp, errno)));
  if (Status s = WriteAll(fd, data, tmp); !s.ok()) return fail(s);
  if (::fsync(fd) != 0) return fail(Error(ErrnoText("sync", tmp, errno)));
  if (::close(fd) != 0) {
    Error err(ErrnoText("close", tmp, errno));
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err(ErrnoText("rename", tmp, errno));
    ::unlink(tmp.c_str());
    return err;
  }
  // Makes the rename itself durable; a failure here leaves a complete file either way.
  if (int dir = ::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

ConfigValues ConfigValues::WithoutSecrets() const {
  ConfigValues copy = *this;
  copy.MqttPassword.clear();
  copy.DevHubToken.clear();
  return copy;
}

std::string LocalTimeRfc3339(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
  return out.append(buf, static_cast<std::size_t>(n));
}

Configs::Configs(std::string work_dir)
    : path_(vesk::JoinPath({work_dir, "data", "config.json"})), work_dir_(std::move(work_dir)) {}

Status Configs::LoadFromFile() {
  auto text = ReadWholeFile(path_);
  if (!text) return text.error();
  auto parsed = vesk::json::Parse(*text, vesk::json::NumberMode::kExactIntegers);
  if (!parsed) return parsed.error();
  std::lock_guard lock(mu_);
  ConfigValues decoded = values_;
  if (Status s = ReadInto(*parsed, decoded); !s.ok()) return s;
  values_ = std::move(decoded);
  return {};
}

Status Configs::SaveToFile() {
  std::lock_guard save_lock(save_mu_);
  std::string text;
  {
    std::lock_guard lock(mu_);
    values_.ConfiguredBy = "auto";
    values_.ConfiguredAt = LocalTimeRfc3339(std::time(nullptr));
    vesk::json::Writer w(text);
    WriteJson(w, values_);
  }
  // Written outside the values' lock, so readers of the values never wait on the disk.
  return ReplaceFileAtomically(path_, text, kFileMode);
}

ConfigValues Configs::Values() const {
  std::lock_guard lock(mu_);
  return values_;
}

void Configs::Update(const std::function<void(ConfigValues&)>& change) {
  std::lock_guard lock(mu_);
  change(values_);
}

vesk::Result<std::shared_ptr<Configs>> NewConfigs(const std::string& work_dir) {
  auto configs = std::make_shared<Configs>(work_dir);
  if (vesk::FileExists(configs->path())) return configs;
  vesk::log::Info("Config file doesn't exist.Loading default config");
  const std::string defaults = vesk::JoinPath({work_dir, "defaults", "config.json"});
  if (Status s = vesk::CopyFile(defaults, configs->path(), Configs::kFileMode); !s.ok()) {
    return std::unexpected(s.error());
  }
  return configs;
}

}  // namespace lumetra
