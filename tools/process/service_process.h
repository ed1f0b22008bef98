// ServiceProcess: the real `lumetra` executable, started on a private work directory for
// a benchmark or a soak run and killed when the object goes (a ChildProcess with the
// service's files).
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "tools/process/child_process.h"
#include "vesklib/json/value.h"
#include "vesklib/utils/error.h"

namespace lumetra::process {

// A private work directory, /tmp/<prefix>.XXXXXX, for one run of the service.
vesk::Result<std::string> MakeWorkDir(const std::string& prefix);
// The repository's sample settings (defaults/config.json under `source_dir`) as a JSON
// object, for a run to point at its own broker and partner before it starts the service.
vesk::Result<vesk::json::JsonValue> LoadSampleConfig(const std::string& source_dir);

class ServiceProcess {
 public:
  // Writes <work_dir>/defaults/config.json from `config` (JSON text) and the app manifest
  // copied from the repository, then starts `executable -c <work_dir>` with standard
  // output and error appended to <work_dir>/service.out and `env` added to the
  // environment. A work directory may serve one service after another.
  static vesk::Result<std::unique_ptr<ServiceProcess>> Start(const std::string& executable,
                                                             const std::string& work_dir,
                                                             const std::string& config,
                                                             const std::string& manifest_path,
                                                             const std::map<std::string, std::string>& env);
  ~ServiceProcess() = default;
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return child_->pid(); }
  bool Running() { return child_->Running(); }
  // SIGTERM, then SIGKILL after 3 s; waits for the process.
  void Stop() { child_->Stop(); }

 private:
  explicit ServiceProcess(std::unique_ptr<ChildProcess> child) : child_(std::move(child)) {}
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace lumetra::process
