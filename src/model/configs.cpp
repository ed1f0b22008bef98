#include "src/model/configs.h"

#include <ctime>

#include "src/model/json_syntax.h"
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

Configs::Configs(std::string work_dir, vesk::FileSystem& fs)
    : path_(vesk::JoinPath({work_dir, "data", "config.json"})), work_dir_(std::move(work_dir)), fs_(fs) {}

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string EmptyFileText(const std::string& path) {
  return vesk::StrCat(path, " is empty (left by an interrupted write)");
}

// A power cut in the middle of a save leaves its temporary file beside the settings;
// nobody else writes one, so they go at the next start instead of filling the flash.
void RemoveLeftoverTemporaries(vesk::FileSystem& fs, const std::string& path) {
  const std::string dir = vesk::DirOf(path);
  const std::string prefix = path.substr(dir.size() + 1) + ".";
  auto names = fs.List(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (name.starts_with(prefix) && name.ends_with(".tmp")) fs.Unlink(vesk::StrCat(dir, "/", name));
  }
}

// "<path>:<line>:<column>: <why>" for a value of the wrong type, pointing at the value of
// the key the decoder names ("Configs.<key>: <why>"); "<path>: <why>" when it can't be found.
std::string WhereValueFails(const std::string& path, std::string_view text, const std::string& why) {
  constexpr std::string_view kRecord = "Configs.";
  if (why.starts_with(kRecord)) {
    const std::string key = why.substr(kRecord.size(), why.find(':') - kRecord.size());
    // Keys match ignoring case too; an exact match is the usual one and the one looked for.
    const std::string quoted = "\"" + key + "\"";
    for (size_t at = text.find(quoted); at != std::string_view::npos; at = text.find(quoted, at + 1)) {
      size_t value = at + quoted.size();
      while (value < text.size() && std::string_view(" \t\r\n").find(text[value]) != std::string_view::npos) ++value;
      if (value >= text.size() || text[value] != ':') continue;
      ++value;
      while (value < text.size() && std::string_view(" \t\r\n").find(text[value]) != std::string_view::npos) ++value;
      size_t line = 1;
      size_t column = 1;
      for (size_t i = 0; i < value; ++i) {
        if (text[i] == '\n') {
          ++line;
          column = 1;
        } else {
          ++column;
        }
      }
      return vesk::StrCat(path, ":", line, ":", column, ": ", why);
    }
  }
  return vesk::StrCat(path, ": ", why);
}

}  // namespace

Status DecodeSettingsText(const std::string& path, std::string_view text, ConfigValues& values) {
  // Editors on other systems put a byte order mark first; it says nothing about the content.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  if (text.empty()) return Error(EmptyFileText(path));
  auto parsed = vesk::json::Parse(text, vesk::json::NumberMode::kExactIntegers);
  if (!parsed) {
    if (auto fault = FindJsonSyntaxFault(text)) {
      return Error(vesk::StrCat(path, ":", fault->line, ":", fault->column, ": ", fault->cause));
    }
    return Error(vesk::StrCat(path, ": ", parsed.error().message()));
  }
  ConfigValues decoded = values;
  if (Status s = ReadInto(*parsed, decoded); !s.ok()) return Error(WhereValueFails(path, text, s.message()));
  values = std::move(decoded);
  return {};
}

Status Configs::LoadFromFile() {
  if (auto st = fs_.Stat(path_); st && st->is_dir) {
    return Error(vesk::StrCat(path_, " is a directory, not a settings file"));
  }
  auto text = ReadWholeFile(fs_, path_);
  if (!text) return text.error();
  vesk::MutexLock lock(mu_);
  return DecodeSettingsText(path_, *text, values_);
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
  Status saved = vesk::ReplaceFileAtomically(fs_, path_, text, kFileMode);
  if (!saved.ok()) vesk::log::Error("Can't save settings to ", path_, " . Err:", saved.message());
  vesk::MutexLock lock(mu_);
  save_error_ = saved.ok() ? std::string() : saved.message();
  return saved;
}

std::string Configs::SaveError() const {
  vesk::MutexLock lock(mu_);
  return save_error_;
}

ConfigValues Configs::Values() const {
  vesk::MutexLock lock(mu_);
  return values_;
}

void Configs::Update(const std::function<void(ConfigValues&)>& change) {
  vesk::MutexLock lock(mu_);
  change(values_);
}

vesk::Result<std::shared_ptr<Configs>> NewConfigs(const std::string& work_dir, vesk::FileSystem& fs) {
  auto configs = std::make_shared<Configs>(work_dir, fs);
  RemoveLeftoverTemporaries(fs, configs->path());
  const std::string defaults = vesk::JoinPath({work_dir, "defaults", "config.json"});
  auto st = fs.Stat(configs->path());
  // Something is there: a directory or a damaged file is for LoadFromFile to report.
  if (st && (st->is_dir || st->size > 0)) return configs;
  if (st) {
    vesk::log::Error("<main> ", configs->path(), " is empty (left by an interrupted write): seeded again from ",
                     defaults);
  } else {
    vesk::log::Info("Config file doesn't exist.Loading default config");
  }
  if (Status s = vesk::CopyFile(fs, defaults, configs->path(), Configs::kFileMode); !s.ok()) {
    return std::unexpected(s.error());
  }
  return configs;
}

}  // namespace lumetra
