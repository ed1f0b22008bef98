// MosquittoBroker: a private mosquitto broker for one test, on a free 127.0.0.1 port.
//
//   auto broker = lumetra::testsupport::MosquittoBroker::Start();
//   ASSERT_TRUE(broker) << broker.error().message();
//   auto transport = vesk::NewMqttTransport((*broker)->Uri(), "client", "", "", true, 1, 1);
//   ...
//   (*broker)->Stop();      // the broker is gone; clients see the connection drop
//   (*broker)->Restart();   // a fresh broker on the same port (clean state)
//
// Start() writes a configuration file into a private temporary directory, starts
// /usr/sbin/mosquitto on a port that was free a moment ago (trying another one if the
// broker can't bind it), and returns once the port accepts connections. The broker
// listens on 127.0.0.1 only, keeps nothing on disk between runs, and logs to
// mosquitto.log in that directory (LogText()). It is killed, and the directory removed,
// when the object is destroyed; it also dies with the thread that started it, so a
// crashed test leaves no broker behind (start it from the test's own thread).
//
// Not thread-safe: one test thread drives one broker.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "vesklib/utils/error.h"

namespace lumetra::testsupport {

struct MosquittoOptions {
  // Extra lines for mosquitto.conf, written right after the "listener <port> 127.0.0.1"
  // line, so listener settings (cafile, certfile, keyfile, require_certificate) work as
  // well as global ones (allow_anonymous, max_queued_messages, password_file).
  std::vector<std::string> config_lines;
  // Scheme of Uri(): "tcp" for a plain listener, "ssl" for a TLS one.
  std::string scheme = "tcp";
  // When false, "allow_anonymous true" is not written (mosquitto then refuses clients
  // without valid credentials).
  bool allow_anonymous = true;
  // The broker's "max_packet_size": a client that sends a bigger packet is disconnected and
  // the packet never reaches a subscriber, as on a hub that follows the owner's guide: the
  // largest answer the service takes (16 MiB, a big home's site) and room for the packet's
  // topic and header. Transport tests that send 1 MiB still see the service refuse an
  // oversized payload itself; 0 leaves mosquitto's default (no limit below 256 MB).
  int max_packet_size = 16 * 1024 * 1024 + 64 * 1024;
};

// A 127.0.0.1 TCP port that was free a moment ago (0 when none could be found), for
// tests that start another loopback server of their own.
int FreeLoopbackPort();

class MosquittoBroker {
 public:
  static vesk::Result<std::unique_ptr<MosquittoBroker>> Start(MosquittoOptions options = {});
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  int port() const { return port_; }
  // "<scheme>://127.0.0.1:<port>"
  std::string Uri() const;
  // The private directory (config, log); tests may put their own files here.
  const std::string& dir() const { return dir_; }
  // What the broker has logged so far.
  std::string LogText() const;
  bool running() const { return pid_ > 0; }

  // Ends the broker (SIGTERM, then SIGKILL after 5 s) and waits for it. Its port stays
  // reserved for Restart(): connections are refused, and no other broker can take it.
  vesk::Status Stop();
  // Ends it at once (SIGKILL), as a crash would.
  void Kill();
  // Starts it again on the same port, with the same configuration; ends it first when
  // it is still running.
  vesk::Status Restart();
  // Freezes and thaws the process (SIGSTOP/SIGCONT): connections stay open but nothing
  // is answered, as with a broker that hangs.
  void Pause();
  void Resume();

 private:
  MosquittoBroker() = default;
  vesk::Status Launch();
  void HoldPort();
  void ReleasePort();

  MosquittoOptions options_;
  std::string dir_;
  std::string config_path_;
  int port_ = 0;
  pid_t pid_ = -1;
  int port_hold_fd_ = -1;  // the port bound while the broker is down
};

}  // namespace lumetra::testsupport
