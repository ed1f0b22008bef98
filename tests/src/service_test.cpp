// Runs the real lumetra executable for its command line, its start-up exits and the
// first steps of a good start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/fake_notify_socket.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/temp_dir.h"

namespace lumetra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kBinary = LUMETRA_BINARY_DIR "/src/lumetra";

struct RunResult {
  int exit_code = -1;    // -1 when it did not exit (killed by a signal)
  bool stopped = false;  // the test sent it the stop signal
  pid_t pid = -1;
  std::string out;
  std::string err;
};

// Starts the service in `cwd` with `args`, collects both output streams and stops it with
// `stop_signal` once `done` says so or `limit` passed. `launcher`: a program and its
// arguments that exec the service (empty: the service is run directly).
RunResult RunService(const std::vector<std::string>& args, const fs::path& cwd, std::chrono::milliseconds limit,
               const std::function<bool(const RunResult&)>& done = {}, int stop_signal = SIGTERM,
               const std::vector<std::string>& extra_env = {}, const std::vector<std::string>& launcher = {}) {
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    // Short waits: an unreachable broker, a silent hub and no internet cost milliseconds.
    for (const char* var :
         {"LUMETRA_INTERNET_CHECK_HOST=localhost", "LUMETRA_INTERNET_WAIT_SEC=1", "LUMETRA_INTERNET_PAUSE_MS=50",
          "LUMETRA_START_RETRY_COUNT=2", "LUMETRA_START_RETRY_UNIT_MS=50", "LUMETRA_TOKEN_ATTEMPTS=1",
          "LUMETRA_TOKEN_WAIT_SEC=1", "LUMETRA_TOKEN_PAUSE_MS=50", "LUMETRA_SITE_TIMEOUT_SEC=1"}) {
      putenv(const_cast<char*>(var));
    }
    for (const auto& var : extra_env) {
      if (var == "JOURNAL_STREAM=stderr") {
        // As systemd connects standard error to the journal: its device and inode.
        struct stat st {};
        fstat(STDERR_FILENO, &st);
        static char journal[64];
        std::snprintf(journal, sizeof journal, "JOURNAL_STREAM=%ju:%ju", static_cast<uintmax_t>(st.st_dev),
                      static_cast<uintmax_t>(st.st_ino));
        putenv(journal);
        continue;
      }
      putenv(const_cast<char*>(var.c_str()));
    }
    // A launcher (setpriv, to run as another user) comes first and execs the service.
    std::vector<char*> argv;
    for (const auto& a : launcher) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(const_cast<char*>(kBinary));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult run;
  run.pid = pid;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true, err_open = true, stopped = false;
  while (out_open || err_open) {
    if (!stopped && ((done && done(run)) || std::chrono::steady_clock::now() > deadline)) {
      kill(pid, stop_signal);
      stopped = true;
      run.stopped = true;
    }
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    poll(fds, 2, 20);
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      (i == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "defaults");
  }

  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  // A configuration whose broker can't be reached, logging at debug to standard error.
  static std::string Config(const std::string& partner_id, const std::string& token) {
    return R"({"mqtt_server_uri":"tcp://127.0.0.1:1","mqtt_client_id_prefix":"lumetra-test",)"
           R"("log_level":"debug","log_format":"text","dev_hub_token":")" +
           token + R"(","mqtt_server_password":"broker-secret","partner_id":")" + partner_id + R"("})";
  }

  lumetra::testsupport::TempDir tmp_{"service"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(ServiceTest, StartupFailuresExitWithStatus2) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    std::function<std::string(const fs::path&)> want_out;  // exact standard output
    const char* want_err;
  } cases[] = {
      {"defaults missing", [](const fs::path&) {},
       [](const fs::path& d) { return "Work dir  " + d.string() + "\nstat " + d.string() +
                                      "/defaults/config.json: No such file or directory"; },
       "Can't copy config file."},
      {"defaults is a directory",
       [](const fs::path& d) { fs::create_directories(d / "defaults" / "config.json"); },
       [](const fs::path& d) { return "Work dir  " + d.string() + "\n" + d.string() +
                                      "/defaults/config.json is not a regular file"; },
       "Can't copy config file."},
      {"data directory missing",
       [](const fs::path& d) {
         fs::remove_all(d / "data");
         Write(d / "defaults" / "config.json", "{}");
       },
       [](const fs::path& d) { return "Work dir  " + d.string() + "\ncreate " + d.string() +
                                      "/data/config.json.*.tmp: No such file or directory"; },
       "has no data/ folder: a hand run needs data/"},
      {"invalid JSON", [](const fs::path& d) { Write(d / "data" / "config.json", "{\"partner_id\":"); },
       [](const fs::path& d) { return "Work dir  " + d.string() + "\n" + d.string() +
                                      "/data/config.json:1:15: unexpected end of file, expected a value (the file is cut short)"; },
       "Can't load config file."},
      {"wrong value type", [](const fs::path& d) { Write(d / "data" / "config.json", R"({"batch_size":"100"})"); },
       nullptr, "Can't load config file."},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "defaults");
    c.arrange(dir_);
    RunResult run = RunService({"-c", dir_.string()}, dir_, 10s);
    EXPECT_EQ(run.exit_code, 2) << c.name;
    if (c.want_out) {
      // "*" stands for the temporary file's unique part.
      const std::string want = c.want_out(dir_);
      const std::size_t star = want.find('*');
      if (star == std::string::npos) {
        EXPECT_EQ(run.out, want) << c.name;
      } else {
        EXPECT_TRUE(run.out.starts_with(want.substr(0, star)) && run.out.ends_with(want.substr(star + 1)))
            << c.name << ": " << run.out;
      }
    } else {
      const std::string head = "Work dir  " + dir_.string() + "\n";
      ASSERT_TRUE(run.out.starts_with(head)) << c.name << ": " << run.out;
      EXPECT_GT(run.out.size(), head.size()) << c.name;   // the error's text
      EXPECT_NE(run.out.back(), '\n') << c.name;           // without a line end
    }
    EXPECT_NE(run.err.find(c.want_err), std::string::npos) << c.name << ": " << run.err;
  }
}

// Under journald the fatal line carries the error priority (so `journalctl -p err` shows
// it) and names the file with the cause, in one line.
TEST_F(ServiceTest, FatalStartErrorIsOneErrorLineWithPathAndCause) {
  Write(dir_ / "data" / "config.json", R"({"batch_size":"100"})");
  const std::string path = (dir_ / "data" / "config.json").string();
  RunResult journal = RunService({"-c", dir_.string()}, dir_, 10s, {}, SIGTERM, {"JOURNAL_STREAM=stderr"});
  EXPECT_EQ(journal.exit_code, 2);
  ASSERT_TRUE(journal.err.starts_with("<3>Can't load config file. " + path)) << journal.err;
  EXPECT_NE(journal.err.find("batch_size"), std::string::npos) << journal.err;
  EXPECT_EQ(std::count(journal.err.begin(), journal.err.end(), '\n'), 1) << journal.err;
  // Outside journald: the same line without the prefix.
  RunResult plain = RunService({"-c", dir_.string()}, dir_, 10s);
  EXPECT_TRUE(plain.err.starts_with("Can't load config file. " + path)) << plain.err;
}

TEST_F(ServiceTest, BadCommandLineShowsUsageAndFails) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* err;
  } cases[] = {
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"-c"}, 2, "flag needs an argument: -c"},
      {{"--bogus"}, 2, "flag provided but not defined: -bogus"},
  };
  for (const auto& c : cases) {
    RunResult run = RunService(c.args, dir_, 10s);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args[0];
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("-c, --c string"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Work dir"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// Help that was asked for is the output: on standard output, with the long names.
TEST_F(ServiceTest, HelpGoesToStandardOutputWithDoubleDashNames) {
  for (const char* flag : {"--help", "-h", "-help"}) {
    RunResult run = RunService({flag}, dir_, 10s);
    EXPECT_EQ(run.exit_code, 0) << flag;
    EXPECT_EQ(run.err, "") << flag;
    for (const char* text : {"Usage of", "-c, --c string", "Work dir", "--check", "--version", "--help", "lumetra(8)"}) {
      EXPECT_NE(run.out.find(text), std::string::npos) << flag << ": " << text << " in " << run.out;
    }
  }
}

TEST_F(ServiceTest, WithoutOptionWorkDirIsCurrentDirectoryAndNothingIsPrinted) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-c", ""}}) {
    fs::remove(dir_ / "data" / "config.json");
    Write(dir_ / "defaults" / "config.json", Config("", "dev-token-secret"));
    RunResult run = RunService(args, dir_, 10s, [](const RunResult& r) { return r.err.find("Work directory : ") != std::string::npos; });
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Config file doesn't exist.Loading default config"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Work directory : ./"), std::string::npos) << run.err;
    struct stat st {};
    ASSERT_EQ(stat((dir_ / "data" / "config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// A 0-byte settings file is what a power cut during the first copy left: the start seeds
// it again, says so at error level, and goes on instead of stopping for ever.
TEST_F(ServiceTest, AnEmptySettingsFileIsSeededAgainAndTheStartGoesOn) {
  Write(dir_ / "defaults" / "config.json", Config("", ""));
  Write(dir_ / "data" / "config.json", "");
  const std::string seeded = "<main> " + (dir_ / "data" / "config.json").string() +
                             " is empty (left by an interrupted write): seeded again from " +
                             (dir_ / "defaults" / "config.json").string();
  RunResult run = RunService({"-c", dir_.string()}, dir_, 20s, [&](const RunResult& r) {
    return r.err.find("--------------Starting ostrel-dataex") != std::string::npos;
  });
  EXPECT_TRUE(run.stopped) << run.out << run.err;
  EXPECT_NE(run.err.find(seeded), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Config file doesn't exist"), std::string::npos);
  EXPECT_EQ(testsupport::TempDir::ReadPath((dir_ / "data" / "config.json").string()), Config("", ""));
}

// A small tmpfs mounted on data/ for the length of a test; `ok()` is false where the test
// may not mount (not root, no mount namespace), and the test is then skipped.
class SmallDataMount {
 public:
  explicit SmallDataMount(const fs::path& data) : data_(data) {
    ok_ = ::mount("tmpfs", data_.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
  }
  ~SmallDataMount() {
    if (ok_) ::umount2(data_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }
  bool ReadOnly() { return ::mount(nullptr, data_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

 private:
  fs::path data_;
  bool ok_ = false;
};

// A full disk at the first start stops it with the cause and leaves no file behind, so
// the first start after space is freed seeds the settings as if new.
TEST_F(ServiceTest, AFullDiskAtTheFirstStartLeavesNothingBehind) {
  SmallDataMount mount(dir_ / "data");
  if (!mount.ok()) GTEST_SKIP() << "can't mount a tmpfs here";
  Write(dir_ / "defaults" / "config.json", Config("", "") + std::string(8192, ' '));
  {
    std::ofstream filler(dir_ / "data" / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  RunResult full = RunService({"-c", dir_.string()}, dir_, 10s);
  EXPECT_EQ(full.exit_code, 2);
  EXPECT_NE(full.out.find("No space left on device"), std::string::npos) << full.out;
  EXPECT_NE(full.err.find("Can't copy config file."), std::string::npos) << full.err;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_ / "data")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"filler"});

  fs::remove(dir_ / "data" / "filler");
  RunResult freed = RunService({"-c", dir_.string()}, dir_, 20s, [&](const RunResult& r) {
    return r.err.find("--------------Starting ostrel-dataex") != std::string::npos;
  });
  EXPECT_TRUE(freed.stopped) << freed.out << freed.err;
  EXPECT_TRUE(fs::file_size(dir_ / "data" / "config.json") > 0);
}

// A data folder the firmware mounted read-only: the start says what that costs and goes on.
TEST_F(ServiceTest, AReadOnlyDataFolderIsSaidAtTheStartAndTheServiceRuns) {
  SmallDataMount mount(dir_ / "data");
  if (!mount.ok()) GTEST_SKIP() << "can't mount a tmpfs here";
  Write(dir_ / "data" / "config.json", Config("partner-1", "dev-token"));
  ASSERT_TRUE(mount.ReadOnly());
  const std::string said = "<main> " + (dir_ / "data").string() +
                           " is read-only: settings cannot be saved, spool unavailable";
  const std::string waiting_for_link = "<main> No connection to the MQTT broker yet";
  RunResult run = RunService({"-c", dir_.string()}, dir_, 20s,
                             [&](const RunResult& r) { return r.err.find(waiting_for_link) != std::string::npos; });
  EXPECT_TRUE(run.stopped) << run.err;
  EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
}

// The broker can't be reached: after the start-up's schedule the start-up waits for the
// link the transport keeps trying, with the states saying so and nothing installed yet.
TEST_F(ServiceTest, ConfiguredStartWithoutBrokerWaitsForTheLinkWithoutLoggingSecrets) {
  Write(dir_ / "data" / "config.json", Config("partner-1", "dev-token-secret"));
  const std::string waiting_for_link = "<main> No connection to the MQTT broker yet; start-up goes on once the link is up";
  RunResult run = RunService({"-c", dir_.string()}, dir_, 20s,
                       [&](const RunResult& r) { return r.err.find(waiting_for_link) != std::string::npos; });
  EXPECT_EQ(run.out, "Work dir  " + dir_.string() + "\n");
  const std::string& err = run.err;
  std::vector<std::string> in_order = {
      "--------------Starting ostrel-dataex----------------",
      "lumetra ",  // the version line
      "Work directory : " + dir_.string(),
      "<sysEvt> New APP state = NOT_CONFIGURED",
      "<sysEvt> New CONFIG state = CONFIGURED",
      "<main> Using dev token from config file",
      // The broker was not reached, so the development token is not installed yet.
      "<sysEvt> New CONNECTION state = DISCONNECTED",
      waiting_for_link,
  };
  std::size_t at = 0;
  for (const auto& line : in_order) {
    std::size_t found = err.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << err;
    at = found + line.size();
  }
  EXPECT_EQ(err.find("<main> Hub token is set."), std::string::npos);
  EXPECT_EQ(err.find("<sysEvt> Waiting for state"), std::string::npos) << "the main loop waits for the link";
  EXPECT_EQ(err.find("dev-token-secret"), std::string::npos);
  EXPECT_EQ(err.find("broker-secret"), std::string::npos);
  EXPECT_TRUE(run.stopped);  // still running until stopped
}

TEST_F(ServiceTest, SigtermAndSigintStopItInOrderWithStatusZeroAndOneLine) {
  for (int signo : {SIGTERM, SIGINT}) {
    const std::string name = signo == SIGTERM ? "SIGTERM" : "SIGINT";
    SCOPED_TRACE(name);
    Write(dir_ / "data" / "config.json", Config("", "dev-token-secret"));
    // Stopped while the start-up waits for the broker.
    const std::string waiting = "<main> No connection to the MQTT broker yet";
    RunResult run = RunService(
        {"-c", dir_.string()}, dir_, 20s, [&](const RunResult& r) { return r.err.find(waiting) != std::string::npos; },
        signo);
    ASSERT_TRUE(run.stopped);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("<main> Stopping on " + name), std::string::npos) << run.err;
    // Nothing was exported yet: the line still says so.
    EXPECT_NE(run.err.find("<main> Stopped: 0 batches (0 bytes) saved to the spool, 0 already there"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("exiting at once"), std::string::npos) << run.err;
  }
}

TEST_F(ServiceTest, VersionPrintsProjectVersionAndCommit) {
  for (const char* flag : {"--version", "-version"}) {
    RunResult run = RunService({flag}, dir_, 10s);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.out.starts_with("lumetra 1.0 (commit ")) << run.out;
    EXPECT_TRUE(run.out.ends_with(")\n")) << run.out;
    EXPECT_EQ(run.err, "");
  }
}

// `--check`: the settings as start-up reads them, the broker's and the partner's TLS files
// and the partner URL; each problem named with its file and key, exit 1; usable: exit 0.
class SettingsCheckTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    MakePair("a");
    MakePair("b");
    Write(dir_ / "garbage.pem", "not a certificate\n");
  }
  // A self-signed certificate a.crt with its key a.key.
  void MakePair(const std::string& name) {
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + " -keyout " +
                            (dir_ / (name + ".key")).string() + " -out " + (dir_ / (name + ".crt")).string() +
                            " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static std::string Settings(const std::string& uri, const std::string& client_id, const std::string& url) {
    return R"({"mqtt_server_uri":")" + uri + R"(","mqtt_client_id_prefix":")" + client_id +
           R"(","data_ex_url":")" + url + R"(","partner_id":"p"})";
  }
};

TEST_F(SettingsCheckTest, EachProblemIsNamedWithItsFileAndKey) {
  const std::string config = (dir_ / "data" / "config.json").string();
  const std::string a_crt = (dir_ / "a.crt").string(), a_key = (dir_ / "a.key").string();
  const std::string b_key = (dir_ / "b.key").string(), garbage = (dir_ / "garbage.pem").string();
  const std::string good = Settings("ssl://hub.local:8883", "lumetra", "https://partner.example/in");
  struct Case {
    const char* name;
    std::string settings;  // data/config.json; empty: none
    std::vector<std::string> env;
    std::vector<std::string> want;  // texts of the one problem line
  } cases[] = {
      {"invalid JSON", "{\"partner_id\":", {}, {config + ":1:15: "}},
      {"wrong value type", R"({"batch_size":"100"})", {}, {config, "batch_size"}},
      {"broker URI of another scheme", Settings("http://hub:1883", "lumetra", "https://p.example"), {},
       {config, "mqtt_server_uri"}},
      {"empty client id", Settings("tcp://hub:1883", "", "https://p.example"), {}, {config, "mqtt_client_id_prefix"}},
      {"partner URL of another scheme", Settings("tcp://hub:1883", "l", "ftp://p.example"), {},
       {config, "data_ex_url", "ftp"}},
      {"partner URL without host", Settings("tcp://hub:1883", "l", "https://"), {}, {config, "data_ex_url"}},
      {"partner URL missing", Settings("tcp://hub:1883", "l", ""), {}, {config, "data_ex_url", "empty"}},
      {"broker CA file missing", good, {"LUMETRA_MQTT_CA_FILE=/nonexistent/ca.pem"},
       {"/nonexistent/ca.pem", "LUMETRA_MQTT_CA_FILE", "No such file"}},
      {"broker CA file not PEM", good, {"LUMETRA_MQTT_CA_FILE=" + garbage}, {garbage, "LUMETRA_MQTT_CA_FILE"}},
      {"client certificate without key", good, {"LUMETRA_MQTT_CERT_FILE=" + a_crt},
       {a_crt, "LUMETRA_MQTT_KEY_FILE", "go together"}},
      {"key of another certificate", good, {"LUMETRA_MQTT_CERT_FILE=" + a_crt, "LUMETRA_MQTT_KEY_FILE=" + b_key},
       {b_key, "LUMETRA_MQTT_KEY_FILE", "does not belong"}},
      {"key file is a certificate", good, {"LUMETRA_MQTT_CERT_FILE=" + a_crt, "LUMETRA_MQTT_KEY_FILE=" + a_crt},
       {a_crt, "LUMETRA_MQTT_KEY_FILE", "private key"}},
      {"partner CA file not PEM", good, {"LUMETRA_PARTNER_CA_FILE=" + garbage}, {garbage, "LUMETRA_PARTNER_CA_FILE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(dir_ / "data" / "config.json", c.settings);
    RunResult run = RunService({"--check", "-c", dir_.string()}, dir_, 10s, {}, SIGTERM, c.env);
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    std::istringstream lines(run.out);
    std::string line;
    int problems = 0;
    while (std::getline(lines, line)) {
      if (!line.starts_with("problem: ")) continue;
      ++problems;
      for (const auto& text : c.want) EXPECT_NE(line.find(text), std::string::npos) << text << " in: " << line;
    }
    EXPECT_EQ(problems, 1) << run.out;
    EXPECT_NE(run.out.find("are not usable (1 problem)"), std::string::npos) << run.out;
    EXPECT_TRUE(fs::exists(dir_ / "data" / "config.json"));
  }
}

TEST_F(SettingsCheckTest, UsableSettingsPassAndNothingIsWritten) {
  const std::string a_crt = (dir_ / "a.crt").string(), a_key = (dir_ / "a.key").string();
  struct Case {
    const char* name;
    std::string settings;
    std::vector<std::string> env;
  } cases[] = {
      {"plain broker, https partner", Settings("tcp://127.0.0.1:1883", "lumetra", "https://partner.example/in"), {}},
      {"TLS broker with CA, certificate and key",
       Settings("ssl://hub.local:8883", "lumetra", "http://127.0.0.1:8085"),
       {"LUMETRA_MQTT_CA_FILE=" + a_crt, "LUMETRA_MQTT_CERT_FILE=" + a_crt, "LUMETRA_MQTT_KEY_FILE=" + a_key,
        "LUMETRA_PARTNER_CA_FILE=" + a_crt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(dir_ / "data" / "config.json", c.settings);
    const auto before = fs::last_write_time(dir_ / "data" / "config.json");
    RunResult run = RunService({"--check", "-c", dir_.string()}, dir_, 10s, {}, SIGTERM, c.env);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("are usable"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("problem"), std::string::npos) << run.out;
    EXPECT_EQ(fs::last_write_time(dir_ / "data" / "config.json"), before);
  }
  // A work directory whose data/config.json is still to be seeded: the defaults are checked,
  // and nothing is copied.
  fs::remove(dir_ / "data" / "config.json");
  Write(dir_ / "defaults" / "config.json", Settings("tcp://127.0.0.1:1883", "lumetra", "https://p.example"));
  RunResult seeded = RunService({"--check", "-c", dir_.string()}, dir_, 10s);
  EXPECT_EQ(seeded.exit_code, 0) << seeded.out;
  EXPECT_NE(seeded.out.find("defaults/config.json, which was checked instead"), std::string::npos) << seeded.out;
  EXPECT_FALSE(fs::exists(dir_ / "data" / "config.json"));
  // Without data/ a hand run can't start: said so.
  fs::remove_all(dir_ / "data");
  RunResult no_data = RunService({"--check", "-c", dir_.string()}, dir_, 10s);
  EXPECT_EQ(no_data.exit_code, 1) << no_data.out;
  EXPECT_NE(no_data.out.find("no data/ folder"), std::string::npos) << no_data.out;
}



// The silent mistakes: each is found, named with its key, and counted as a problem (exit 1)
// or a warning (exit 0) apart.
TEST_F(SettingsCheckTest, SilentMistakesAreFoundAsProblemsOrWarnings) {
  const std::string base = R"("mqtt_server_uri":"tcp://hub:1883","mqtt_client_id_prefix":"l",)"
                           R"("data_ex_url":"https://partner.example/in")";
  const std::string log_dir = (dir_ / "logs").string();
  fs::create_directories(log_dir);
  struct Case {
    const char* name;
    std::string settings;
    const char* severity;  // "problem" or "warning"
    std::vector<std::string> want;  // texts of the one line of that severity
  } cases[] = {
      {"typo'd key", "{" + base + R"(,"partner_id":"p","partner_idd":"x"})", "warning",
       {"partner_idd", "not a key the service knows", "did you mean \"partner_id\"?"}},
      {"empty partner id", "{" + base + R"(,"partner_id":""})", "warning", {"partner_id", "nothing is shared"}},
      {"placeholder partner URL",
       R"({"mqtt_server_uri":"tcp://hub:1883","mqtt_client_id_prefix":"l","data_ex_url":"http://127.0.0.1:8085",)"
       R"("partner_id":"p"})",
       "warning", {"data_ex_url", "placeholder"}},
      {"log level not in the list", "{" + base + R"(,"partner_id":"p","log_level":"verbose"})", "problem",
       {"log_level", "\"verbose\" is not a level"}},
      {"log format not in the list", "{" + base + R"(,"partner_id":"p","log_format":"xml"})", "problem",
       {"log_format", "\"xml\" is not a format"}},
      {"batch size 0", "{" + base + R"(,"partner_id":"p","batch_size":0})", "warning", {"batch_size", "a single event"}},
      {"negative batch size", "{" + base + R"(,"partner_id":"p","batch_size":-1})", "problem",
       {"batch_size", "out of range"}},
      {"negative batch interval", "{" + base + R"(,"partner_id":"p","batch_size":10,"batch_interval":-5})", "problem",
       {"batch_interval", "out of range"}},
      {"log file in a folder that is not there",
       "{" + base + R"(,"partner_id":"p","batch_size":10,"log_file":")" + log_dir + R"(/none/l.log"})", "problem",
       {"log_file", log_dir + "/none"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string settings = c.settings;
    // Every case but the batch ones gets a usable batch size.
    if (settings.find("batch_size") == std::string::npos) settings.insert(settings.size() - 1, R"(,"batch_size":10)");
    Write(dir_ / "data" / "config.json", settings);
    RunResult run = RunService({"--check", "-c", dir_.string()}, dir_, 10s);
    EXPECT_EQ(run.exit_code, std::string(c.severity) == "problem" ? 1 : 0) << run.out;
    std::istringstream lines(run.out);
    std::string line;
    int found = 0, problems = 0;
    while (std::getline(lines, line)) {
      if (line.starts_with("problem: ")) ++problems;
      if (!line.starts_with(std::string(c.severity) + ": ")) continue;
      ++found;
      for (const auto& text : c.want) EXPECT_NE(line.find(text), std::string::npos) << text << " in: " << line;
    }
    EXPECT_EQ(found, 1) << run.out;
    if (std::string(c.severity) == "warning") {
      EXPECT_EQ(problems, 0) << run.out;
      EXPECT_NE(run.out.find("are usable (1 warning)"), std::string::npos) << run.out;
    }
  }
}

// A live file left empty by an interrupted write: the check says what start-up will do
// and checks the defaults it seeds from; nothing is written.
TEST_F(SettingsCheckTest, EmptyLiveFileIsCheckedAsStartUpWillSeedIt) {
  Write(dir_ / "data" / "config.json", "");
  Write(dir_ / "defaults" / "config.json", Settings("tcp://hub:1883", "l", "https://p.example"));
  RunResult run = RunService({"--check", "-c", dir_.string()}, dir_, 10s);
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_NE(run.out.find("warning: " + (dir_ / "data" / "config.json").string() +
                         ": is empty (left by an interrupted write): start-up seeds it again from "
                         "defaults/config.json"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(fs::file_size(dir_ / "data" / "config.json"), 0u);
}

// A user who may not enter data/ is told so; the check never falls back to the defaults
// then, as start-up (run as the service's user) would not.
TEST_F(SettingsCheckTest, UnreadableLiveFileIsSaidNotReplacedByTheDefaults) {
  Write(dir_ / "data" / "config.json", Settings("tcp://hub:1883", "l", "https://p.example"));
  Write(dir_ / "defaults" / "config.json", Settings("tcp://hub:1883", "l", "https://p.example"));
  fs::permissions(dir_ / "data", fs::perms::owner_all);  // 0700: no one else may enter
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                            fs::perms::group_read | fs::perms::group_exec);
  fs::permissions(dir_ / "defaults", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  // As another user than the owner (root included, which may enter anything).
  std::vector<std::string> as_other;
  if (geteuid() == 0) {
    as_other = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  } else {
    GTEST_SKIP() << "needs root to run the check as another user";
  }
  for (fs::path p = dir_.parent_path(); p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) GTEST_SKIP() << p << " can't be entered by others";
  }
  RunResult run = RunService({"--check", "-c", dir_.string()}, dir_, 10s, {}, SIGTERM, {}, as_other);
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("problem: " + (dir_ / "data" / "config.json").string() + ": can't tell whether it exists: "
                         "Permission denied"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("sudo -u lumetra"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("checked instead"), std::string::npos) << run.out;
}

// SIGHUP after a hand edit: the log is reopened, and a line says the settings were not
// reloaded and how to apply them.
TEST_F(ServiceTest, SighupSaysTheSettingsAreNotReloaded) {
  Write(dir_ / "data" / "config.json", Config("", "dev-token-secret"));
  const std::string waiting = "<main> No connection to the MQTT broker yet";
  bool sent = false;
  RunResult run = RunService({"-c", dir_.string()}, dir_, 20s, [&](const RunResult& r) {
    if (r.err.find(waiting) == std::string::npos) return false;
    if (!sent) {
      kill(r.pid, SIGHUP);
      sent = true;
    }
    return r.err.find("are not reloaded") != std::string::npos;
  });
  ASSERT_TRUE(sent);
  EXPECT_NE(run.err.find("<main> SIGHUP: logging to standard error, no log file to reopen"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("<main> SIGHUP: the settings in " + (dir_ / "data" / "config.json").string() +
                         " are not reloaded; restart the service to apply a hand edit"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.exit_code, 0) << run.err;  // the later SIGTERM stopped it, not the SIGHUP
}

// ---- what systemd is told: READY at once, and a status line naming the cause ----

// Runs the service under a fake notify socket until a STATUS message holds every text of
// `want` (or 20 s passed); returns the run.
RunResult RunUntilStatus(const fs::path& dir, testsupport::FakeNotifySocket& notify, const std::vector<std::string>& want,
                         std::vector<std::string> env) {
  for (auto& var : notify.Env()) env.push_back(var);
  return RunService({"-c", dir.string()}, dir, 20s, [&](const RunResult&) {
    for (const auto& m : notify.Messages()) {
      if (!m.starts_with("STATUS=") && m.find("\nSTATUS=") == std::string::npos) continue;
      if (std::ranges::all_of(want, [&](const std::string& t) { return m.find(t) != std::string::npos; })) return true;
    }
    return false;
  }, SIGTERM, env);
}

// A broker that can't be reached, with a start-up schedule of hours: READY comes at once,
// and the status line names the broker's URI and the setting to check, and that the
// service is not configured. The log says the same once.
TEST_F(ServiceTest, ReadyComesAtOnceAndStatusNamesTheUnreachableBroker) {
  Write(dir_ / "data" / "config.json", Config("", "dev-token-secret"));
  testsupport::FakeNotifySocket notify(dir_ / "notify");
  RunResult run = RunUntilStatus(dir_, notify,
                                 {"broker unreachable at tcp://127.0.0.1:1", "check mqtt_server_uri",
                                  "not configured: partner_id is empty"},
                                 {"LUMETRA_START_RETRY_COUNT=100", "LUMETRA_START_RETRY_UNIT_MS=1000"});
  ASSERT_TRUE(run.stopped);
  ASSERT_GE(notify.Find("READY=1"), 0) << notify.All();
  EXPECT_GE(notify.Find("broker unreachable at tcp://127.0.0.1:1"), 0) << notify.All();
  // READY came while the broker schedule still ran: it has not given up.
  EXPECT_EQ(run.err.find("Not connected to the MQTT broker; trying again in the background"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("<MqttAd> Broker: tcp://127.0.0.1:1"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("<MqttAd> Connection attempt 1 failed: MQTT error: Connection refused (broker at tcp://127.0.0.1:1)"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("<main> Status: broker unreachable at tcp://127.0.0.1:1"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("broker-secret"), std::string::npos);
}

// The broker answers and refuses the login: the status says so and names the two
// settings, not "not reached".
TEST_F(ServiceTest, StatusSaysTheBrokerRefusesTheLoginAndNamesTheSettings) {
  testsupport::MosquittoOptions options;
  options.allow_anonymous = false;
  auto broker = testsupport::MosquittoBroker::Start(options);
  ASSERT_TRUE(broker) << broker.error().message();
  Write(dir_ / "data" / "config.json",
        R"({"mqtt_server_uri":")" + (*broker)->Uri() +
            R"(","mqtt_client_id_prefix":"lumetra-test","mqtt_server_username":"lumetra",)"
            R"("mqtt_server_password":"wrong-secret","log_level":"debug","log_format":"text","partner_id":"p"})");
  testsupport::FakeNotifySocket notify(dir_ / "notify");
  const std::string refused = "broker at " + (*broker)->Uri() + " refuses the login";
  RunResult run = RunUntilStatus(dir_, notify, {refused, "check mqtt_server_username and mqtt_server_password"},
                                 {"LUMETRA_START_RETRY_COUNT=100", "LUMETRA_START_RETRY_UNIT_MS=1000"});
  ASSERT_TRUE(run.stopped);
  EXPECT_GE(notify.Find("READY=1"), 0) << notify.All();
  EXPECT_EQ(notify.Find("broker unreachable"), -1) << notify.All();
  EXPECT_NE(run.err.find("<main> Status: " + refused), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("wrong-secret"), std::string::npos);
}

// No internet at start: READY, then a status line and a log line naming the host that
// does not resolve.
TEST_F(ServiceTest, StatusNamesTheHostOfTheInternetWait) {
  Write(dir_ / "data" / "config.json", Config("partner-1", "dev-token-secret"));
  testsupport::FakeNotifySocket notify(dir_ / "notify");
  RunResult run = RunUntilStatus(dir_, notify, {"waiting for internet access since", "lumetra-check.invalid does not resolve yet"},
                                 {"LUMETRA_INTERNET_CHECK_HOST=lumetra-check.invalid", "LUMETRA_INTERNET_WAIT_SEC=600"});
  ASSERT_TRUE(run.stopped);
  EXPECT_GE(notify.Find("READY=1"), 0) << notify.All();
  EXPECT_NE(run.err.find("<main> Waiting for internet access: lumetra-check.invalid does not resolve yet"),
            std::string::npos)
      << run.err;
}

// No development token and no cloud bridge: the status says which attempt of the token
// wait runs and the way out; the known line gets one beside it that explains.
TEST_F(ServiceTest, StatusCountsTheTokenAttemptsAndNamesTheDevToken) {
  Write(dir_ / "data" / "config.json", Config("partner-1", ""));
  testsupport::FakeNotifySocket notify(dir_ / "notify");
  RunResult run = RunUntilStatus(dir_, notify,
                                 {"waiting for the hub token from the cloud bridge (attempt 2 of 3)", "set dev_hub_token"},
                                 {"LUMETRA_TOKEN_ATTEMPTS=3", "LUMETRA_TOKEN_PAUSE_MS=1000"});
  ASSERT_TRUE(run.stopped);
  EXPECT_GE(notify.Find("READY=1"), 0) << notify.All();
  EXPECT_NE(run.err.find("CB is not responding.Retrying"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("<main> The hub's cloud bridge did not answer token request 1 of 3"), std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace lumetra
