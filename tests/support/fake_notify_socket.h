// FakeNotifySocket: a notify socket as systemd makes one for a Type=notify service, for
// tests that run the real service: a datagram socket whose path goes into the service's
// NOTIFY_SOCKET. Collects what the service says (READY=1, STATUS=…, WATCHDOG=1).
//
// Not thread-safe: one test thread reads it.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumetra::testsupport {

class FakeNotifySocket {
 public:
  explicit FakeNotifySocket(const std::filesystem::path& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
  }
  ~FakeNotifySocket() { close(fd_); }
  FakeNotifySocket(const FakeNotifySocket&) = delete;
  FakeNotifySocket& operator=(const FakeNotifySocket&) = delete;

  // NOTIFY_SOCKET for the service's environment; a short health interval through
  // WATCHDOG_USEC, so the status line is renewed every 200 ms.
  std::vector<std::string> Env() const {
    return {"NOTIFY_SOCKET=" + path_.string(), "WATCHDOG_USEC=400000"};
  }
  // Reads what has come; each message is kept whole.
  const std::vector<std::string>& Messages() {
    char buf[8192];
    for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) > 0;) messages_.emplace_back(buf, static_cast<std::size_t>(n));
    return messages_;
  }
  // The index of the first message holding `text`, or -1.
  int Find(const std::string& text) {
    const auto& all = Messages();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  std::string All() {
    std::string text;
    for (const auto& m : Messages()) text += m + "\n----\n";
    return text;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::vector<std::string> messages_;
};

}  // namespace lumetra::testsupport
