/*
 * Prepares a work directory for the service and starts the executable on it. MakeWorkDir supplies
 * the directory and LoadSampleConfig the settings that a caller can adjust and turn back into text
 * for ServiceProcess::Start. Start puts the settings and manifest in place before it launches the
 * child, which gets the directory through "-c", and the returned object owns that child.
 */
#include "tools/process/service_process.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "vesklib/utils/strcat.h"

namespace lumetra::process {

vesk::Result<std::string> MakeWorkDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
  // mkdtemp replaces the six X characters in the string's own buffer, so after the call `tmpl`
  // holds the real path.
  if (mkdtemp(tmpl.data()) == nullptr) return vesk::Fail("can't make a work directory");
  return tmpl;
}

vesk::Result<vesk::json::JsonValue> LoadSampleConfig(const std::string& source_dir) {
  std::ifstream defaults(source_dir + "/defaults/config.json");
  std::stringstream text;
  text << defaults.rdbuf();
  auto config = vesk::json::Parse(text.str(), vesk::json::NumberMode::kExactIntegers);
  // Valid JSON of another kind, such as an array, is refused too, so callers can set members
  // without checking the type.
  if (!config || !config->is_object()) return vesk::Fail("can't read defaults/config.json");
  return std::move(*config);
}

vesk::Result<std::unique_ptr<ServiceProcess>> ServiceProcess::Start(const std::string& executable,
                                                                    const std::string& work_dir,
                                                                    const std::string& config,
                                                                    const std::string& manifest_path,
                                                                    const std::map<std::string, std::string>& env) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(fs::path(work_dir) / "defaults", ec);
  fs::create_directories(fs::path(work_dir) / "data", ec);
  if (ec) return vesk::Fail(vesk::StrCat("can't create ", work_dir, ": ", ec.message()));
  // The temporary stream closes at the end of this statement, so the text is flushed before the
  // child starts. Opening it truncates the settings of an earlier run in the same directory.
  std::ofstream(fs::path(work_dir) / "defaults" / "config.json") << config;
  fs::copy_file(manifest_path, fs::path(work_dir) / "defaults" / "app-manifest.json",
                fs::copy_options::overwrite_existing, ec);
  if (ec) return vesk::Fail(vesk::StrCat("can't copy ", manifest_path, ": ", ec.message()));
  auto child = ChildProcess::Start({executable, "-c", work_dir}, env, (fs::path(work_dir) / "service.out").string());
  if (!child) return std::unexpected(child.error());
  // The constructor is private, so std::make_unique can't reach it.
  return std::unique_ptr<ServiceProcess>(new ServiceProcess(std::move(*child)));
}

}  // namespace lumetra::process
