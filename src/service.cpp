// The lumetra service: takes the work directory from the command line, loads the
// configuration, sets up logging and the lifecycle, brings up the hub connection and its
// consumers, waits for internet access, installs the bearer token and then runs the
// partner export each time the service becomes configured. It never returns; the
// process runs until it is stopped from outside.
//
// Start-up reads as its steps. The parts it wires together that live in other folders
// are reached through the small functions in the "seams" block below.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "src/model/configs.h"
#include "vesklib/edgeapp/lifecycle.h"
#include "vesklib/edgeapp/system_check.h"
#include "vesklib/edgeapp/utils.h"
#include "vesklib/log/logger.h"

namespace lumetra {
namespace {

namespace edgeapp = vesk::edgeapp;
namespace log = vesk::log;

constexpr std::string_view kServiceName = "lumetra";
constexpr auto kInternetWaitTimeout = std::chrono::hours(2);
constexpr int kFailureExit = 2;

// What start-up creates and shares by reference for the life of the process.
struct Service {
  std::string work_dir;
  std::shared_ptr<edgeapp::Lifecycle> lifecycle;
  std::shared_ptr<Configs> configs;
};

// ---- seams: each is filled in by the component it names ----

// Creates the MQTT transport (broker URI, client id, user name, password from the
// configuration; clean session; QoS 1 both ways) and starts it; the error when it could
// not connect after its own retries.
vesk::Status StartTransport(Service&) {
  return vesk::Error("MQTT transport is not built into this binary");
}

// Starts the discovery responder on "pt:j1/mt:cmd/rt:discovery" with this service's
// resource record, answering on "pt:j1/mt:evt/rt:discovery".
void StartDiscoveryResponder(Service&) {
  log::Warn("<main> Discovery responder is not built into this binary");
}

// Creates the command router (queue "ch1") and starts it; starting it subscribes to the
// app's command topic and sets the connection state to "CONNECTED".
void StartRouter(Service&) {
  log::Warn("<main> Command router is not built into this binary");
}

// Asks the hub's cloud bridge for the bearer token on behalf of `service_name`.
vesk::Result<std::string> LoadHubTokenFromCB(Service&, std::string_view /*service_name*/) {
  return vesk::Fail("hub token retrieval is not built into this binary");
}

// Installs the bearer token in the router for the partner export.
void SetHubToken(Service&, const std::string&) {}

// Starts the partner export; returns after its first site-structure upload attempt.
void StartIntegrationFlow(Service&) {
  log::Warn("<main> Partner export is not built into this binary");
}

// Waits until the hub can reach the internet, at most kInternetWaitTimeout. A hub
// without internet still serves local commands, so start-up goes on either way.
void WaitForInternetAccess() {
  (void)edgeapp::SystemCheck().WaitForInternet(kInternetWaitTimeout);
}

// ---- start-up ----

void PrintUsage(std::FILE* to, const char* program) {
  std::fprintf(to, "Usage of %s:\n  -c string\n    \tWork dir\n", program);
}

// Reads -c (also -c=D, --c D, --c=D). Exits 0 after -h, 2 on a bad command line.
std::string ParseWorkDir(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "lumetra";
  std::string work_dir;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;  // options end at the first plain argument
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string_view value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      PrintUsage(stderr, program);
      std::exit(0);
    }
    if (name != "c") {
      std::fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()), name.data());
      PrintUsage(stderr, program);
      std::exit(kFailureExit);
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -c\n");
        PrintUsage(stderr, program);
        std::exit(kFailureExit);
      }
      value = argv[++i];
    }
    work_dir = std::string(value);
  }
  return work_dir;
}

// Prints the error's text (no line end) to standard output and stops with `message`.
[[noreturn]] void Die(const std::string& error_text, const char* message) {
  std::fputs(error_text.c_str(), stdout);
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message);
  std::exit(kFailureExit);
}

[[noreturn]] void Run(int argc, char** argv) {
  Service service;
  service.work_dir = ParseWorkDir(argc, argv);
  if (!service.work_dir.empty()) {
    std::printf("Work dir  %s\n", service.work_dir.c_str());
    std::fflush(stdout);
  } else {
    service.work_dir = "./";
  }

  service.lifecycle = edgeapp::NewAppLifecycle();

  auto configs = NewConfigs(service.work_dir);
  if (!configs) Die(configs.error().message(), "Can't copy config file.");
  service.configs = *configs;
  if (vesk::Status s = service.configs->LoadFromFile(); !s.ok()) Die(s.message(), "Can't load config file.");
  const ConfigValues settings = service.configs->Values();

  edgeapp::SetupLog(settings.LogFile, settings.LogLevel, settings.LogFormat);
  log::Info("--------------Starting ostrel-dataex----------------");
  log::Info("Work directory : ", service.work_dir);

  auto& lifecycle = *service.lifecycle;
  lifecycle.SetAppState(std::string(edgeapp::kStateNotConfigured), {});

  vesk::Status connected = StartTransport(service);
  if (connected.ok()) lifecycle.SetConnectionState(std::string(edgeapp::kStateConnected));
  if (!settings.PartnerId.empty()) lifecycle.SetConfigState(std::string(edgeapp::kStateConfigured));

  StartDiscoveryResponder(service);
  StartRouter(service);

  WaitForInternetAccess();

  std::string token;
  vesk::Status outcome;
  if (!settings.DevHubToken.empty()) {
    log::Info("<main> Using dev token from config file");
    token = settings.DevHubToken;
    outcome = connected;
  } else if (auto loaded = LoadHubTokenFromCB(service, kServiceName)) {
    token = *loaded;
  } else {
    outcome = loaded.error();
  }
  if (!outcome.ok()) {
    lifecycle.SetConnectionState(std::string(edgeapp::kStateDisconnected));
  } else {
    lifecycle.SetAppState(std::string(edgeapp::kStateRunning), {});
    SetHubToken(service, token);
    log::Info("<main> Hub token is set.");
  }

  while (true) {
    lifecycle.WaitForState("main", edgeapp::kConfigStateType, std::string(edgeapp::kStateConfigured));
    StartIntegrationFlow(service);
    lifecycle.WaitForState("main", edgeapp::kConfigStateType, std::string(edgeapp::kStateNotConfigured));
  }
}

}  // namespace
}  // namespace lumetra

int main(int argc, char** argv) { lumetra::Run(argc, argv); }
