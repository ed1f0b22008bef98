// Tests of the partner-endpoint program as the demo and the benchmark run it: options,
// the port file, one line per upload, the summary at SIGTERM.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/partner/gzip.h"

// Drives the built partner-endpoint binary as a child process, so argument parsing, exit codes and
// signal handling are exercised along with the HTTP side. Program spawns it with stdout and stderr
// redirected to files, and tests poll or read those files instead of pipes. The order matters:
// wait for the expected output, then signal, then Wait, and only then read the text that is
// printed on exit.
extern char** environ;

namespace lumetra::partner {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

const char* const kProgram = LUMETRA_BINARY_DIR "/tools/partner/partner-endpoint";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the program with its output in files of a temporary directory.
class Program {
 public:
  // The process id separates parallel test binaries and the counter separates instances within
  // one, so no two live Programs share output files.
  explicit Program(std::vector<std::string> args) : dir_(fs::temp_directory_path() / ("lumetra-pe-" + std::to_string(getpid()) + "-" + std::to_string(counter_++))) {
    fs::create_directories(dir_);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv borrows the character buffers of args, which stays alive until posix_spawn returns; the
    // closing null pointer is how exec finds the end of the list.
    std::vector<char*> argv{const_cast<char*>(kProgram)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    spawned_ = posix_spawn(&pid_, kProgram, &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  // A test that leaves early through a failed ASSERT still has a running child. It is killed and
  // reaped here before its directory is removed.
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    fs::remove_all(dir_);
  }
  bool spawned() const { return spawned_; }
  const fs::path& dir() const { return dir_; }
  // Exit status, or -1 when it ended otherwise.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // Zero marks the child as reaped, so the destructor does not kill a process id that the system
    // may have reused.
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Call this before Wait: afterwards pid_ is 0, and kill with 0 addresses the test's own process
  // group.
  void Signal(int sig) { kill(pid_, sig); }
  std::string Out() const { return ReadFile(dir_ / "out"); }
  std::string Err() const { return ReadFile(dir_ / "err"); }
  // Rereads the whole file up to 500 times with 10 ms pauses, so it gives up after roughly five
  // seconds.
  bool WaitForOutput(const std::string& text) const {
    for (int i = 0; i < 500; ++i) {
      if (Out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  pid_t pid_ = 0;
  bool spawned_ = false;
};

TEST(PartnerEndpointProgramTest, ExplainsItselfAndRefusesBadOptions) {
  Program help({"--help"});
  ASSERT_TRUE(help.spawned());
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_THAT(help.Out(), HasSubstr("Usage: partner-endpoint"));
  EXPECT_THAT(help.Out(), HasSubstr("--delay-ms MS"));

  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"--bogus", "1"}, "unknown option --bogus"},
      {{"--status", "abc"}, "--status needs an HTTP status code"},
      {{"--port", "70000"}, "--port needs a port number"},
      {{"--token"}, "missing value for --token"},
  };
  // Each bad command line must end by itself with status 2, since Wait blocks until the child
  // exits.
  for (const auto& [args, error] : bad) {
    Program p(args);
    EXPECT_EQ(p.Wait(), 2) << error;
    EXPECT_THAT(p.Err(), HasSubstr(error));
  }
}

TEST(PartnerEndpointProgramTest, ServesUntilSigtermAndSummarises) {
  const std::string port_file = (fs::temp_directory_path() / ("lumetra-pe-port-" + std::to_string(getpid()))).string();
  fs::remove(port_file);
  Program p({"--port-file", port_file, "--partner-id", "p9", "--token", "s3cret", "--status", "202", "--expect", "3"});
  ASSERT_TRUE(p.spawned());
  ASSERT_TRUE(p.WaitForOutput("partner-endpoint listening on http://127.0.0.1:")) << p.Err();
  // Read only after the listening line has appeared; the test relies on the port file being
  // complete by then.
  const int port = std::stoi(ReadFile(port_file));
  fs::remove(port_file);

  httplib::Client client("127.0.0.1", port);
  const httplib::Headers headers = {{"Content-Encoding", "gzip"}, {"Authorization", "Bearer s3cret"}, {"Msg_type", "events"}};
  // The uids are a, b, then c, a: four envelopes, three distinct, one duplicate, which meets
  // --expect 3 with the second upload.
  for (const char* batch : {R"([{"uid":"a"},{"uid":"b"}])", R"([{"uid":"c"},{"uid":"a"}])"}) {
    auto res = client.Post("/p9", headers, *Gzip(batch), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 202);
  }
  ASSERT_TRUE(p.WaitForOutput("all expected envelopes arrived: expected 3 envelopes: received 3, lost 0, duplicates 1"));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  // Taken after Wait so that the lines printed during shutdown are included.
  const std::string out = p.Out();
  EXPECT_THAT(out, HasSubstr("#1 POST /p9 events: 2 envelopes, first uid a, last uid b -> 202\n"));
  EXPECT_THAT(out, HasSubstr("totals: 2 requests, 2 event batches, 0 site documents, 0 rejected, 4 envelopes\n"));
  EXPECT_THAT(out, ::testing::EndsWith("expected 3 envelopes: received 3, lost 0, duplicates 1\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace lumetra::partner
