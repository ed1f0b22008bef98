#include "tests/support/mosquitto_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace lumetra::testsupport {
namespace {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
constexpr auto kReadyWait = std::chrono::seconds(5);
constexpr auto kStopWait = std::chrono::seconds(5);

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a = Loopback(0);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

namespace {

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a = Loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string CurrentUser() {
  passwd* pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}

// Waits for the child to end, at most `wait`; true when it has.
bool Reap(pid_t pid, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

vesk::Result<std::unique_ptr<MosquittoBroker>> MosquittoBroker::Start(MosquittoOptions options) {
  std::unique_ptr<MosquittoBroker> b(new MosquittoBroker());
  b->options_ = std::move(options);
  std::string pattern = (std::filesystem::temp_directory_path() / "lumetra-mosquitto-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return vesk::Fail("mkdtemp: " + std::string(std::strerror(errno)));
  b->dir_ = pattern;
  b->config_path_ = b->dir_ + "/mosquitto.conf";
  vesk::Status last;
  // Another process may take the chosen port before the broker binds it: try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    b->port_ = FreeLoopbackPort();
    if (b->port_ == 0) continue;
    last = b->Launch();
    if (last.ok()) return b;
  }
  return std::unexpected(last.ok() ? vesk::Error("no free port for mosquitto") : last.error());
}

MosquittoBroker::~MosquittoBroker() {
  Kill();
  ReleasePort();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string MosquittoBroker::Uri() const { return options_.scheme + "://127.0.0.1:" + std::to_string(port_); }

std::string MosquittoBroker::LogText() const {
  std::ifstream in(dir_ + "/mosquitto.log");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// While the broker is down its port stays bound here, without listening: connections are
// refused as by a port nobody holds, but no other test's broker or client socket can take
// the port meanwhile (the kernel never hands out a bound port), so a client that keeps
// reconnecting cannot reach a stranger instead of a stopped broker.
void MosquittoBroker::HoldPort() {
  if (port_hold_fd_ >= 0 || port_ == 0) return;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Connections the broker closed may linger in TIME_WAIT on the port; they do not stop
  // the hold.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = Loopback(port_);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return;
  }
  port_hold_fd_ = fd;
}

void MosquittoBroker::ReleasePort() {
  if (port_hold_fd_ < 0) return;
  close(port_hold_fd_);
  port_hold_fd_ = -1;
}

vesk::Status MosquittoBroker::Launch() {
  ReleasePort();
  {
    std::ofstream conf(config_path_, std::ios::trunc);
    conf << "per_listener_settings false\n"
         << "persistence false\n"
         << "user " << CurrentUser() << "\n"
         << "log_dest file " << dir_ << "/mosquitto.log\n"
         << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
         << "listener " << port_ << " 127.0.0.1\n";
    if (options_.allow_anonymous) conf << "allow_anonymous true\n";
    if (options_.max_packet_size > 0) conf << "max_packet_size " << options_.max_packet_size << "\n";
    for (const auto& line : options_.config_lines) conf << line << "\n";
    if (!conf) return vesk::Error("can't write " + config_path_);
  }
  const std::string out_path = dir_ + "/mosquitto.out";
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return vesk::Error("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      close(fd);
    }
    execl(kMosquitto, kMosquitto, "-c", config_path_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + kReadyWait;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      std::ifstream out(out_path);
      std::ostringstream text;
      text << out.rdbuf();
      return vesk::Error("mosquitto exited at start on port " + std::to_string(port_) + ": " + text.str() + LogText());
    }
    if (Accepts(port_)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Kill();
  return vesk::Error("mosquitto did not accept connections on port " + std::to_string(port_));
}

vesk::Status MosquittoBroker::Stop() {
  if (pid_ <= 0) return {};
  kill(pid_, SIGTERM);
  kill(pid_, SIGCONT);  // a paused broker must run to handle the SIGTERM
  if (!Reap(pid_, kStopWait)) {
    kill(pid_, SIGKILL);
    Reap(pid_, kStopWait);
  }
  pid_ = -1;
  HoldPort();
  return {};
}

void MosquittoBroker::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  Reap(pid_, kStopWait);
  pid_ = -1;
  HoldPort();
}

vesk::Status MosquittoBroker::Restart() {
  if (vesk::Status st = Stop(); !st.ok()) return st;
  // The port may linger for a moment after the old broker is gone.
  vesk::Status last;
  for (int attempt = 0; attempt < 20; ++attempt) {
    last = Launch();
    if (last.ok()) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last;
}

void MosquittoBroker::Pause() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void MosquittoBroker::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

}  // namespace lumetra::testsupport
