#include "src/model/configs.h"

#include <ctime>

#include "vesklib/log/logger.h"
#include "vesklib/utils/file_utils.h"
#include "vesklib/utils/local_time.h"
#include "vesklib/utils/strcat.h"

namespace lumetra {

using vesk::Error;
using vesk::ReadWholeFile;
using vesk::Status;

ConfigValues ConfigValues::WithoutSecrets() const {
  ConfigValues copy = *this;
  copy.MqttPassword.clear();
  copy.DevHubToken.clear();
  return copy;
}

void WriteJson(vesk::json::Writer& w, const ConfigValues& c) {
  w.BeginObject()
      .Member("instance_address", c.InstanceAddress)
      .Member("mqtt_server_uri", c.MqttServerURI)
      .Member("mqtt_server_username", c.MqttUsername)
      .Member("mqtt_server_password", c.MqttPassword)
      .Member("mqtt_client_id_prefix", c.MqttClientIdPrefix)
      .Member("log_file", c.LogFile)
      .Member("log_level", c.LogLevel)
      .Member("log_format", c.LogFormat)
      .Member("configured_at", c.ConfiguredAt)
      .Member("configured_by", c.ConfiguredBy)
      .Member("meter_id", c.MeterId)
      .Member("data_ex_url", c.DataExUrl)
      .Member("dev_hub_token", c.DevHubToken)
      .Member("batch_size", c.BatchSize)
      .Member("batch_interval", c.BatchInterval)
      .Member("partner_id", c.PartnerId)
      .EndObject();
}

Status ReadInto(const vesk::json::JsonValue& v, ConfigValues& out) {
  return vesk::json::FieldReader(v, "Configs")("instance_address", out.InstanceAddress)(
             "mqtt_server_uri", out.MqttServerURI)("mqtt_server_username", out.MqttUsername)(
             "mqtt_server_password", out.MqttPassword)("mqtt_client_id_prefix", out.MqttClientIdPrefix)(
             "log_file", out.LogFile)("log_level", out.LogLevel)("log_format", out.LogFormat)(
             "configured_at", out.ConfiguredAt)("configured_by", out.ConfiguredBy)("meter_id", out.MeterId)(
             "data_ex_url", out.DataExUrl)("dev_hub_token", out.DevHubToken)("batch_size", out.BatchSize)(
             "batch_interval", out.BatchInterval)("partner_id", out.PartnerId)
      .status();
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
  return vesk::ReplaceFileAtomically(path_, text, kFileMode);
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
