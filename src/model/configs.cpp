#include "src/model/configs.h"

#include <ctime>

#include "vesklib/log/logger.h"
#include "vesklib/utils/file_utils.h"
#include "vesklib/utils/local_time.h"
#include "vesklib/utils/strcat.h"
#include "vesklib/utils/url_password.h"

namespace lumetra {

using vesk::Error;
using vesk::ReadWholeFile;
using vesk::Status;

ConfigValues ConfigValues::WithoutSecrets() const {
  ConfigValues copy = *this;
  copy.MqttPassword.clear();
  copy.DevHubToken.clear();
  // A password written into the partner URL ("https://user:secret@host") is not shown either.
  copy.DataExUrl = vesk::UrlWithoutPassword(DataExUrl);
  return copy;
}

std::string LocalTimeRfc3339(std::time_t t) {
  return vesk::LocalTimeText(static_cast<int64_t>(t) * 1000000, vesk::kLocalTimeToSecond);
}

Configs::Configs(std::string work_dir)
    : path_(vesk::JoinPath({work_dir, "data", "config.json"})), work_dir_(std::move(work_dir)) {}

Status Configs::LoadFromFile() {
  auto text = ReadWholeFile(path_);
  if (!text) return text.error();
  auto parsed = vesk::json::Parse(*text, vesk::json::NumberMode::kExactIntegers);
  if (!parsed) return parsed.error();
  vesk::MutexLock lock(mu_);
  ConfigValues decoded = values_;
  if (Status s = ReadInto(*parsed, decoded); !s.ok()) return s;
  values_ = std::move(decoded);
  return {};
}

Status Configs::SaveToFile() {
  vesk::MutexLock save_lock(save_mu_);
  std::string text;
  {
    vesk::MutexLock lock(mu_);
    values_.ConfiguredBy = "auto";
    values_.ConfiguredAt = LocalTimeRfc3339(std::time(nullptr));
    vesk::json::Writer w(text);
    WriteJson(w, values_);
  }
  // Written outside the values' lock, so readers of the values never wait on the disk.
  return vesk::ReplaceFileAtomically(path_, text, kFileMode);
}

ConfigValues Configs::Values() const {
  vesk::MutexLock lock(mu_);
  return values_;
}

void Configs::Update(const std::function<void(ConfigValues&)>& change) {
  vesk::MutexLock lock(mu_);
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
