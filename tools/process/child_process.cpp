/*
 * Starts a program with its output appended to a file, tells whether it still runs, and ends it.
 * The object Start returns owns the child, and destroying it stops the child. Running and Stop
 * share pid_, which is reset once either has reaped the child.
 */
#include "tools/process/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "vesklib/utils/strcat.h"

extern char** environ;

namespace lumetra::process {

vesk::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::vector<std::string>& argv,
                                                                const std::map<std::string, std::string>& env,
                                                                const std::string& out_path) {
  if (argv.empty()) return vesk::Fail("nothing to start");
  if (access(argv[0].c_str(), X_OK) != 0) return vesk::Fail(vesk::StrCat(argv[0], " is not built"));

  // Everything the child needs is prepared before fork: between fork and exec only
  // async-signal-safe calls are allowed.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // A name in env replaces the inherited one: "PATH=/bin" is cut at '=' to PATH and left out if
    // env has PATH.
    if (!env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete, since growing it could move the strings.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return vesk::Fail(vesk::StrCat("can't open ", out_path, ": ", std::strerror(errno)));

  const pid_t pid = fork();
  if (pid < 0) {
    close(out);
    return vesk::Fail(vesk::StrCat("fork: ", std::strerror(errno)));
  }
  if (pid == 0) {
    // The signal comes when the thread that called Start ends, even if its process lives on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execve(argp[0], argp.data(), envp.data());
    // Reached only if execve fails; Start still returns a child, which ends with status 127.
    _exit(127);
  }
  close(out);
  auto p = std::unique_ptr<ChildProcess>(new ChildProcess());
  p->pid_ = pid;
  return p;
}

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // Once reaped, the pid may be reused, so Stop must not signal it.
    pid_ = -1;
    return false;
  }
  return true;
}

void ChildProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // 30 polls 100 ms apart leave about 3 s for SIGTERM to work before SIGKILL.
  for (int i = 0; i < 30; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace lumetra::process
