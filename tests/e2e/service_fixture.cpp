/*
 * Runs the real service binary as a child process between a broker, a partner endpoint and
 * simulated hub parts, and observes it from outside through MQTT replies, its log, its files and
 * /proc. SetUp brings up the broker before the clients that connect to it; Launch then adds the
 * simulated core and cloud bridge, writes the configuration and calls Spawn, which forks the
 * service and waits for its main loop in the log. The methods share pid_, which is positive while
 * a child has not been reaped, and each method that reaps the child sets it to -1. The work folder
 * outlives a stopped or killed service, so Relaunch continues with the same data and log.
 */
#include "tests/e2e/service_fixture.h"

#include <algorithm>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "tests/support/wait.h"
#include "tools/hubsim/connect.h"
#include "tools/hubsim/sample_site.h"
#include "vesklib/json/writer.h"

namespace lumetra::e2e {

namespace fs = std::filesystem;

// Returns nullopt when no reply comes and records no test failure, unlike Command, so it suits
// polling a service that may not answer yet.
std::optional<hubsim::AppReply> TryCommand(vesk::MqttTransport& hub, const std::string& type,
                                           std::chrono::milliseconds timeout) {
  hubsim::AppCommand command;
  command.type = type;
  command.timeout = timeout;
  auto reply = hubsim::SendAppCommand(hub, command);
  if (!reply) return std::nullopt;
  return *reply;
}

// The uid is inserted without escaping, so it must hold no quotes or backslashes. The closing
// brace is the last character, which lets a test insert more members before it.
std::string DeviceEvent(const std::string& uid) {
  return R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"int","val":1,"uid":")" + uid + R"("})";
}

// Strings come back bare and other values as JSON text: "RUNNING" gives RUNNING and the number 3
// gives 3. The bracketed markers make a failed comparison tell whether the object or just the key
// was absent.
std::string Member(const vesk::json::JsonValue& v, const std::string& key) {
  if (!v.is_object()) return "<not an object>";
  auto it = v.as_object().find(key);
  if (it == v.as_object().end()) return "<missing>";
  return it->second.is_string() ? it->second.as_string() : vesk::json::ToJson(it->second);
}

// A failed assertion here skips the test body, but TearDown still runs, so it must cope with
// members that were not set yet.
void ServiceFixture::SetUp() {
  auto broker = testsupport::MosquittoBroker::Start();
  ASSERT_TRUE(broker.has_value()) << broker.error().message();
  broker_ = std::move(*broker);

  partner::PartnerEndpointOptions partner_options;
  partner_ = std::make_unique<partner::PartnerEndpoint>(partner_options);
  auto port = partner_->Start();
  ASSERT_TRUE(port.has_value()) << port.error().message();

  hubsim::ConnectOptions connect;
  connect.broker_uri = broker_->Uri();
  auto hub = hubsim::ConnectTransport(connect);
  ASSERT_TRUE(hub.has_value()) << hub.error().message();
  hub_ = std::move(*hub);

  raw_ = std::make_unique<testsupport::RawMqttClient>(broker_->Uri(), "e2e-raw");
  ASSERT_TRUE(raw_->Connect()) << raw_->last_error();

  // mkdtemp writes the generated name over the X characters, so it needs a writable array and not
  // a string literal.
  char tmpl[] = "/tmp/lumetra-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  work_dir_ = tmpl;
  log_path_ = work_dir_ + "/log/lumetra.log";
}

// The service goes first, while its broker and partner still exist. The bridge and the core were
// built on *hub_, so they are stopped and destroyed before it, and the broker goes last, after its
// clients.
void ServiceFixture::TearDown() {
  StopService();
  if (bridge_) bridge_->Stop();
  if (core_) core_->Stop();
  bridge_.reset();
  core_.reset();
  raw_.reset();
  hub_.reset();
  partner_.reset();
  broker_.reset();
  // LUMETRA_E2E_KEEP=1 keeps a passing test's work folder too, to read what the service logged.
  const bool keep = std::getenv("LUMETRA_E2E_KEEP") != nullptr;
  // work_dir_ is empty when SetUp failed before making the folder. A failed test keeps its folder
  // for reading the log.
  if (!work_dir_.empty() && !HasFailure() && !keep) {
    std::error_code ec;
    fs::remove_all(work_dir_, ec);
  } else if (!work_dir_.empty()) {
    std::cerr << "service log kept in " << log_path_ << "\n";
  }
}

// The simulated core and bridge are started before the service, so they are in place for its first
// requests.
void ServiceFixture::Launch(const ServiceSettings& settings) {
  hubsim::CoreControllerOptions core_options;
  core_options.site = hubsim::SampleSite();
  core_ = std::make_unique<hubsim::CoreController>(*hub_, core_options);
  ASSERT_TRUE(core_->Start().ok());
  if (settings.bridge_token) {
    hubsim::CloudBridgeOptions bridge_options;
    bridge_options.token = *settings.bridge_token;
    bridge_ = std::make_unique<hubsim::CloudBridge>(*hub_, bridge_options);
  } else {
    bridge_ = std::make_unique<hubsim::CloudBridge>(*hub_, hubsim::CloudBridgeOptions{});
  }
  ASSERT_TRUE(bridge_->Start().ok());

  fs::create_directories(work_dir_ + "/defaults");
  fs::create_directories(work_dir_ + "/data");
  fs::copy_file(std::string(LUMETRA_SOURCE_DIR) + "/defaults/app-manifest.json",
                work_dir_ + "/defaults/app-manifest.json", fs::copy_options::overwrite_existing);
  // An empty data_ex_url in the settings selects the fixture's own partner endpoint. The result
  // goes to defaults/, whereas ConfigFile reads data/.
  std::string config;
  vesk::json::Writer w(config);
  w.BeginObject()
      .Member("instance_address", "1")
      .Member("mqtt_server_uri", broker_->Uri())
      .Member("mqtt_server_username", "lumetra")
      .Member("mqtt_server_password", kBrokerPassword)
      .Member("mqtt_client_id_prefix", "lumetra-e2e")
      .Member("log_file", log_path_)
      .Member("log_level", "debug")
      .Member("log_format", "text")
      .Member("meter_id", kMeterId)
      .Member("data_ex_url", settings.data_ex_url.empty() ? partner_->BaseUrl() : settings.data_ex_url)
      .Member("dev_hub_token", settings.dev_hub_token)
      .Member("batch_size", static_cast<int32_t>(settings.batch_size))
      .Member("batch_interval", settings.batch_interval)
      .Member("partner_id", settings.partner_id)
      .EndObject();
  // The temporary stream closes at the end of this statement, so the file is complete before Spawn
  // starts the service.
  std::ofstream(work_dir_ + "/defaults/config.json") << config;

  Spawn(settings);
}

void ServiceFixture::Spawn(const ServiceSettings& settings) {
  // Short waits keep the start-up quick. The test's own entries follow these, and the child
  // applies them in order, so a later LUMETRA_HTTP_TIMEOUT_MS=5000 would replace the 2000 given
  // here.
  std::vector<std::string> env = {
      "LUMETRA_INTERNET_CHECK_HOST=localhost", "LUMETRA_INTERNET_WAIT_SEC=2", "LUMETRA_INTERNET_PAUSE_MS=100",
      "LUMETRA_START_RETRY_COUNT=3",           "LUMETRA_START_RETRY_UNIT_MS=100",
      "LUMETRA_TOKEN_ATTEMPTS=2",              "LUMETRA_TOKEN_WAIT_SEC=1", "LUMETRA_TOKEN_PAUSE_MS=100",
      "LUMETRA_HTTP_TIMEOUT_MS=2000",          "LUMETRA_SITE_TIMEOUT_SEC=2", "LUMETRA_RECEIVE_TIMEOUT_MS=1000",
  };
  env.insert(env.end(), settings.env.begin(), settings.env.end());

  // The main loop has been reached once the start-up waits for the configuration state;
  // a configured service has also made its device subscriptions once it waits for the
  // configuration to go away again. An earlier run on this work directory logged it too.
  const std::string main_loop = settings.partner_id.empty() ? "<sysEvt> Waiting for state = CONFIGURED"
                                                            : "<sysEvt> Waiting for state = NOT_CONFIGURED";
  // Counted before the fork, so that the new run's line cannot be taken for an old one. With 1
  // line from an earlier run, the wait below asks for 2.
  const int earlier = CountInLog(main_loop);

  const std::string binary = std::string(LUMETRA_BINARY_DIR) + "/src/lumetra";
  const std::string stdout_path = work_dir_ + "/stdout.txt";
  // Made before the fork: the child of a threaded process should not allocate.
  std::vector<char*> launch_argv;
  // The pointers refer to strings that live until the exec, and execv needs the closing null. It
  // does not search PATH, so the launcher's first entry must be a path. Without a launcher the
  // vector stays empty, which is what the child tests.
  if (!settings.launcher.empty()) {
    for (const auto& arg : settings.launcher) launch_argv.push_back(const_cast<char*>(arg.c_str()));
    for (const char* arg : {binary.c_str(), "-c", work_dir_.c_str()}) launch_argv.push_back(const_cast<char*>(arg));
    launch_argv.push_back(nullptr);
  }
  // Runs after Launch has started the simulators and before the service exists, for example to
  // take the broker down. A failed assertion inside the hook leaves only the hook.
  if (settings.before_start) settings.before_start();
  pid_ = ::fork();
  ASSERT_GE(pid_, 0);
  // In the child, exec returns only on failure. _exit then ends it without running the test
  // process's exit handlers or flushing its copied buffers; the parent notices through the log
  // line that never comes.
  if (pid_ == 0) {
    // Truncated on each run, so stdout.txt holds just the latest one, while the counting above
    // allows for a log that spans several.
    int out = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // putenv keeps the pointer instead of copying, which holds here because env lives until the
    // exec. Being in the child, it leaves the test process's environment alone.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    if (!launch_argv.empty()) {
      ::execv(launch_argv[0], launch_argv.data());
      ::_exit(127);
    }
    ::execl(binary.c_str(), binary.c_str(), "-c", work_dir_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Comes before the wait for the main loop, so a hook can supply what the start-up still lacks,
  // such as a broker that was stopped in before_start.
  if (settings.after_start) settings.after_start();
  ASSERT_TRUE(WaitForLog(main_loop, earlier + 1, std::chrono::seconds(30))) << Log();
}

// Adds user and system time of the service's process. Returns -1 ms when there is no process or
// its stat text cannot be read.
std::chrono::milliseconds ServiceFixture::ServiceCpuTime() const {
  if (pid_ <= 0) return std::chrono::milliseconds(-1);
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name (which may hold blanks) start at its closing ")":
  // state is the first of them, utime the 12th and stime the 13th.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::chrono::milliseconds(-1);
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 1; i <= 13 && (fields >> field); ++i) {
    if (i == 12) utime = std::stoll(field);
    if (i == 13) stime = std::stoll(field);
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // Multiplying before dividing keeps fractions of a second: utime 12 and stime 3 at 100 ticks per
  // second give 15 * 1000 / 100 = 150 ms.
  return std::chrono::milliseconds((utime + stime) * 1000 / (ticks > 0 ? ticks : 100));
}

// Allows about 2 s (200 polls of 10 ms) for an orderly exit after SIGTERM, then kills. Either way
// the child is reaped, so no zombie remains, and its exit status is discarded.
void ServiceFixture::StopService() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Sends the signal without reaping, so pid_ stays set. After a signal that ends the service,
// WaitForServiceExit must follow before Relaunch.
void ServiceFixture::SignalService(int signo) {
  if (pid_ > 0) ::kill(pid_, signo);
}

// The result is the raw wait status, to be decoded with WIFEXITED and its relatives. On a timeout
// the process keeps running and pid_ stays set. The poll precedes the deadline check, so a zero
// timeout still looks once.
std::optional<int> ServiceFixture::WaitForServiceExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// SIGKILL cannot be caught, so the service gets no chance to save anything, and the blocking wait
// needs no time limit.
void ServiceFixture::KillService() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Writes no configuration: of the settings, just the environment, launcher, hooks and partner_id
// are used, the last only to choose the log line to wait for. The simulators of the earlier Launch
// stay in place.
void ServiceFixture::Relaunch(const ServiceSettings& settings) {
  ASSERT_LE(pid_, 0) << "the service is still running";
  Spawn(settings);
}

// Counts the entries of the process's task folder, one per thread. A read error, as when the
// process vanishes meanwhile, gives -1 instead of a partial count.
int ServiceFixture::ServiceThreads() const {
  if (pid_ <= 0) return -1;
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// waitpid with WNOHANG gives 0 while the child runs. If it has ended, this call reaps it, records
// a test failure with the signal or exit code and clears pid_, so later calls return false without
// a second report.
bool ServiceFixture::ServiceRunning() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    ADD_FAILURE() << "the service ended: " << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                                     : "exit " + std::to_string(WEXITSTATUS(status)));
    pid_ = -1;
    return false;
  }
  return r == 0;
}

// The old bridge is stopped before the new one starts, so the two never answer the same request.
// Counters read through bridge_ afterwards belong to the new object.
void ServiceFixture::ReplaceCloudBridge(std::optional<std::string> token) {
  if (bridge_) bridge_->Stop();
  hubsim::CloudBridgeOptions options;
  options.token = std::move(token);
  bridge_ = std::make_unique<hubsim::CloudBridge>(*hub_, options);
  ASSERT_TRUE(bridge_->Start().ok());
}

// Reads the whole file on each call. A log not created yet gives an empty string, so waiting may
// begin before the service has written anything.
std::string ServiceFixture::Log() const {
  std::ifstream in(log_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<vesk::json::JsonValue> ServiceFixture::WaitForStates(std::chrono::milliseconds timeout) {
  std::optional<hubsim::AppReply> state;
  const bool answered = testsupport::WaitUntil(
      [&] {
        state = TryCommand(*hub_, "cmd.app.get_state", std::chrono::seconds(1));
        return state.has_value();
      },
      timeout);
  if (!answered) return std::nullopt;
  return ReplyValue(*state);
}

// Counts occurrences, not lines, and without overlap: "aa" is found twice in "aaaa". The text must
// not be empty, since the search advances by its length.
int ServiceFixture::CountInLog(const std::string& text) const {
  const std::string log = Log();
  int n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

// The count covers the whole log, including lines written before the call. To await a further
// occurrence, pass the number already there plus one.
bool ServiceFixture::WaitForLog(const std::string& text, int count, std::chrono::milliseconds timeout) const {
  return testsupport::WaitUntil([&] { return CountInLog(text) >= count; }, timeout);
}

// A missing reply is recorded as a failure but does not end the test: the caller receives an empty
// AppReply and carries on.
hubsim::AppReply ServiceFixture::Command(const std::string& type, hubsim::AppCommand::Value kind,
                                         const std::string& value, bool with_resp_to) {
  hubsim::AppCommand command;
  command.type = type;
  command.value_kind = kind;
  command.value = value;
  command.with_resp_to = with_resp_to;
  command.timeout = std::chrono::seconds(10);
  auto reply = hubsim::SendAppCommand(*hub_, command);
  EXPECT_TRUE(reply.has_value()) << type << ": " << (reply ? "" : reply.error().message());
  return reply ? *reply : hubsim::AppReply{};
}

// An unreadable reply, one that is no object and one without "val" all give a default JsonValue,
// so the caller's own check has to notice it.
vesk::json::JsonValue ServiceFixture::ReplyValue(const hubsim::AppReply& reply) {
  auto parsed = vesk::json::Parse(reply.json);
  if (!parsed || !parsed->is_object()) return {};
  auto it = parsed->as_object().find("val");
  return it == parsed->as_object().end() ? vesk::json::JsonValue() : it->second;
}

// A failed assertion returns from this helper only; the calling test continues.
void ServiceFixture::PublishRaw(const std::string& topic, const std::string& payload) {
  ASSERT_TRUE(raw_->Publish(topic, payload, 1)) << raw_->last_error();
}

// Reads the configuration under data/, not the defaults that Launch wrote. A missing or unreadable
// file gives a default JsonValue.
vesk::json::JsonValue ServiceFixture::ConfigFile() const {
  std::ifstream in(work_dir_ + "/data/config.json");
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = vesk::json::Parse(text.str());
  return parsed ? *parsed : vesk::json::JsonValue();
}

// The caller's entries come after the two retry values, so an entry with the same name wins when
// Spawn applies them in order.
ServiceSettings ServiceFixture::QuickRetrySettings(int batch_size, int64_t interval, std::vector<std::string> env) {
  ServiceSettings s;
  s.batch_size = batch_size;
  s.batch_interval = interval;
  s.env = {"LUMETRA_RETRY_INITIAL_MS=200", "LUMETRA_RETRY_MAX_MS=1000"};
  s.env.insert(s.env.end(), env.begin(), env.end());
  return s;
}

// Directory order is unspecified, so the paths are sorted to give a stable result. A missing spool
// folder gives an empty list.
std::vector<std::filesystem::path> ServiceFixture::SpoolFiles() const {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(work_dir_ + "/data/spool", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".batch") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

uint64_t ServiceFixture::PeakRss() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The value follows the six-character label in kB: for "VmHWM: 2048 kB", stoull skips the
    // blanks, stops at the unit and yields 2048, returned as 2097152 bytes. This is a high-water
    // mark, so a test compares readings from before and after.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace lumetra::e2e
