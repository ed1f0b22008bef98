/*
 * Runs a service executable as a child process on a work directory of its own. Start puts the
 * configuration and the manifest where the service is told to look, then forks and executes it
 * with its output sent to a file. The returned object owns the child: pid_ is positive until the
 * child has been reaped and -1 afterwards. Running and Stop both reap, and both check pid_ first,
 * so they can be called in any order and repeatedly.
 */
#include "bench/e2e/service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "vesklib/utils/strcat.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace lumetra::bench {

vesk::Result<std::string> MakeWorkDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
  // mkdtemp replaces the six X in place, so it needs the string's own writable buffer.
  if (mkdtemp(tmpl.data()) == nullptr) return vesk::Fail("can't make a work directory");
  return tmpl;
}

vesk::Result<vesk::json::JsonValue> LoadSampleConfig(const std::string& source_dir) {
  std::ifstream defaults(source_dir + "/defaults/config.json");
  std::stringstream text;
  text << defaults.rdbuf();
  auto config = vesk::json::Parse(text.str(), vesk::json::NumberMode::kExactIntegers);
  if (!config || !config->is_object()) return vesk::Fail("can't read defaults/config.json");
  return std::move(*config);
}

vesk::Result<std::unique_ptr<ServiceProcess>> ServiceProcess::Start(const std::string& executable,
                                                                    const std::string& work_dir,
                                                                    const std::string& config,
                                                                    const std::string& manifest_path,
                                                                    const std::map<std::string, std::string>& env) {
  namespace fs = std::filesystem;
  if (access(executable.c_str(), X_OK) != 0) return vesk::Fail(vesk::StrCat(executable, " is not built"));
  std::error_code ec;
  fs::create_directories(fs::path(work_dir) / "defaults", ec);
  fs::create_directories(fs::path(work_dir) / "data", ec);
  if (ec) return vesk::Fail(vesk::StrCat("can't create ", work_dir, ": ", ec.message()));
  // The temporary stream is destroyed at the end of this statement, which writes out and closes
  // the file before the child starts.
  std::ofstream(fs::path(work_dir) / "defaults" / "config.json") << config;
  fs::copy_file(manifest_path, fs::path(work_dir) / "defaults" / "app-manifest.json",
                fs::copy_options::overwrite_existing, ec);
  if (ec) return vesk::Fail(vesk::StrCat("can't copy ", manifest_path, ": ", ec.message()));

  // Everything the child needs is prepared before fork: between fork and exec only
  // async-signal-safe calls are allowed.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // Inherited entries that `env` overrides are left out, so each such name occurs once: "A=0"
    // gives way to "A=1".
    if (!env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete, as a later push_back could move the
  // strings.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = executable, flag = "-c", dir = work_dir;
  char* argv[] = {exe.data(), flag.data(), dir.data(), nullptr};
  const std::string out_path = (fs::path(work_dir) / "service.out").string();
  // O_CLOEXEC closes this descriptor at exec; the copies dup2 makes don't inherit the flag and
  // stay open.
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return vesk::Fail(vesk::StrCat("can't open ", out_path, ": ", std::strerror(errno)));

  const pid_t pid = fork();
  if (pid < 0) {
    close(out);
    return vesk::Fail(vesk::StrCat("fork: ", std::strerror(errno)));
  }
  if (pid == 0) {
    // Kills the service if the benchmark dies without running the destructor. Linux ties this to
    // the thread that forked, so that thread must outlive the service.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execve(argv[0], argv, envp.data());
    // Reached only if execve failed. Start has already succeeded for the caller, who sees the
    // failure as Running() returning false.
    _exit(127);
  }
  close(out);
  auto p = std::unique_ptr<ServiceProcess>(new ServiceProcess());
  p->pid_ = pid;
  return p;
}

ServiceProcess::~ServiceProcess() { Stop(); }

bool ServiceProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // The pid may be reused once reaped, so it is forgotten before anything could signal it again.
    pid_ = -1;
    return false;
  }
  return true;
}

void ServiceProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Allows about 3 seconds (30 times 100 ms) for an orderly exit before SIGKILL.
  for (int i = 0; i < 30; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid_, SIGKILL);
  // SIGKILL can't be ignored, so this waits without a limit and leaves no zombie.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace lumetra::bench
