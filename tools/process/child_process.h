// ChildProcess: a program a benchmark or the soak driver starts and watches (the service,
// a reference subscriber, perf), killed when the object goes. The child also dies with the
// thread that started it, so a crashed driver leaves nothing behind.
//
// Not thread-safe: one thread owns the object.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vesklib/utils/error.h"

namespace lumetra::process {

class ChildProcess {
 public:
  // Starts argv[0] with `argv`, the driver's environment plus `env` (which wins), and
  // standard output and error appended to `out_path`.
  static vesk::Result<std::unique_ptr<ChildProcess>> Start(const std::vector<std::string>& argv,
                                                           const std::map<std::string, std::string>& env,
                                                           const std::string& out_path);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  // SIGTERM, then SIGKILL after 3 s; waits for the process.
  void Stop();

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
};

}  // namespace lumetra::process
