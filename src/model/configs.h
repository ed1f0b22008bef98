// Configs: the service's settings, kept in data/config.json under the work directory
// and held at run time in one shared record.
//
// ConfigValues is the plain record (the file's keys, in file order); Configs owns one of
// them together with the file's path, the work directory and the lock that guards the
// values. Start-up creates the Configs once (NewConfigs, which seeds the file from
// defaults/config.json when it is missing) and shares it for the life of the process;
// the command handler changes and saves it while the export reads it, every access
// under `mu_`.
//
// The file holds the broker password and the development token, so it is kept readable
// by its owner only (0600) and every write (the first copy from defaults/ too) replaces
// it atomically: a crash, a power cut or a full disk leaves either the old or the new
// file, never a truncated one. All file access goes through a vesk::FileSystem so tests
// can cut the power under it.
//
// A save that fails is remembered (SaveError) until one succeeds, so the status line and
// the statistics can say "settings not saved" while the values in memory are newer than
// the file.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "vesklib/json/record.h"
#include "vesklib/utils/error.h"
#include "vesklib/utils/file_system.h"
#include "vesklib/utils/mutex.h"

namespace lumetra {

struct ConfigValues {
  std::string InstanceAddress;
  std::string MqttServerURI;
  std::string MqttUsername;
  std::string MqttPassword;
  std::string MqttClientIdPrefix;
  std::string LogFile;
  std::string LogLevel;
  std::string LogFormat;
  std::string ConfiguredAt;
  std::string ConfiguredBy;
  std::string MeterId;
  std::string DataExUrl;
  std::string DevHubToken;
  int32_t BatchSize = 0;
  int64_t BatchInterval = 0;
  std::string PartnerId;

  // A copy with the secrets (broker password, development token) emptied, for reports
  // and log lines.
  ConfigValues WithoutSecrets() const;
  bool operator==(const ConfigValues&) const = default;
};

// The file form: compact, every key in this order, the two numbers as JSON integers.
// Read with keys matched exactly, else ignoring case; unknown keys ignored; missing keys
// leave the field as it was; a value of the wrong JSON type fails the whole read.
constexpr auto JsonFields(std::type_identity<ConfigValues>) {
  namespace json = vesk::json;
  using R = ConfigValues;
  return json::Record<R>(
      "Configs", json::Field("instance_address", &R::InstanceAddress),
      json::Field("mqtt_server_uri", &R::MqttServerURI),
      json::Field("mqtt_server_username", &R::MqttUsername), json::Field("mqtt_server_password", &R::MqttPassword),
      json::Field("mqtt_client_id_prefix", &R::MqttClientIdPrefix), json::Field("log_file", &R::LogFile),
      json::Field("log_level", &R::LogLevel), json::Field("log_format", &R::LogFormat),
      json::Field("configured_at", &R::ConfiguredAt), json::Field("configured_by", &R::ConfiguredBy),
      json::Field("meter_id", &R::MeterId), json::Field("data_ex_url", &R::DataExUrl),
      json::Field("dev_hub_token", &R::DevHubToken), json::Field("batch_size", &R::BatchSize),
      json::Field("batch_interval", &R::BatchInterval), json::Field("partner_id", &R::PartnerId));
}

class Configs {
 public:
  // Permissions of data/config.json, seeded or saved.
  static constexpr unsigned kFileMode = 0600;

  // A record for `work_dir` with every value empty; does not touch the file system.
  explicit Configs(std::string work_dir, vesk::FileSystem& fs = vesk::RealFileSystem());
  Configs(const Configs&) = delete;
  Configs& operator=(const Configs&) = delete;

  // Reads the file and decodes it over the current values (a leading UTF-8 byte order
  // mark is passed over). On an error the values stay as they were and the message is
  // one line a person can act on: "<path>:<line>:<column>: <cause>" for broken JSON,
  // "<path> is empty (left by an interrupted write)" for a 0-byte file,
  // "<path>: <cause>" otherwise.
  vesk::Status LoadFromFile();
  // Stamps ConfiguredBy "auto" and ConfiguredAt (local RFC 3339 time to the second),
  // then writes the whole record to the file atomically. The values keep the stamps and
  // any other change even when the write fails. A failure is logged at error level with
  // the file and the cause ("Can't save settings to <path> . Err:<cause>") and kept as
  // SaveError until a later save succeeds.
  vesk::Status SaveToFile();
  // Why the last save failed; empty when it succeeded or none was tried.
  std::string SaveError() const;

  // A copy of the values, taken under the lock.
  ConfigValues Values() const;
  // Runs `change` on the values under the lock.
  void Update(const std::function<void(ConfigValues&)>& change);

  const std::string& WorkDir() const { return work_dir_; }
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  const std::string work_dir_;
  vesk::FileSystem& fs_;
  // Serialises saves so that the newest values are the ones left on disk; taken before mu_.
  vesk::Mutex save_mu_;
  // Guards values_; a leaf lock, not held while the file is written.
  mutable vesk::Mutex mu_;
  ConfigValues values_ GUARDED_BY(mu_);
  std::string save_error_ GUARDED_BY(mu_);
};

// Decodes the settings text `text` of the file at `path` over `values`; the errors read
// as LoadFromFile's. For a check of a copy of the file that names the original.
vesk::Status DecodeSettingsText(const std::string& path, std::string_view text, ConfigValues& values);

// Creates the record for `work_dir` (file at work_dir/data/config.json). When that file
// is missing it logs "Config file doesn't exist.Loading default config" and copies
// work_dir/defaults/config.json there atomically; the copy's error is returned (start-up
// prints it and stops with "Can't copy config file."). A 0-byte file, which only an
// interrupted write leaves, counts as missing: it is seeded again, with an error line
// naming it. Does not read the file otherwise: a damaged file with content is left for
// LoadFromFile to report, never overwritten.
vesk::Result<std::shared_ptr<Configs>> NewConfigs(const std::string& work_dir,
                                                 vesk::FileSystem& fs = vesk::RealFileSystem());

// Current local time as 2021-03-04T15:16:17+01:00 ("Z" for UTC).
std::string LocalTimeRfc3339(std::time_t t);

}  // namespace lumetra
