// The lumetra service: takes the work directory from the command line, loads the
// configuration, sets up logging and the lifecycle, brings up the hub connection and its
// consumers, waits for internet access, installs the bearer token and then runs the
// partner export each time the service becomes configured. It never returns; the
// process runs until it is stopped from outside.
//
// Start-up reads as its steps. The parts it wires together that live in other folders
// are reached through the small functions in the "seams" block below.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "src/model/configs.h"
#include "src/router/from-vesk.h"
#include "src/service_waits.h"
#include "src/utils/utils.h"
#include "vesklib/discovery/responder.h"
#include "vesklib/mqtt_transport.h"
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
// Contact of the service's maker, reported to discovery requests.
constexpr const char* kAuthor = "support@lumetra.example";

// What start-up creates and shares by reference for the life of the process.
struct Service {
  std::string work_dir;
  Waits waits;
  std::shared_ptr<edgeapp::Lifecycle> lifecycle;
  std::shared_ptr<Configs> configs;
  std::unique_ptr<vesk::MqttTransport> transport;
  std::unique_ptr<vesk::discovery::ServiceDiscoveryResponder> responder;
  std::unique_ptr<FromVeskRouter> router;
};

// Prints the error's text (no line end) to standard output and stops with `message`.
[[noreturn]] void Die(const std::string& error_text, const char* message) {
  std::fputs(error_text.c_str(), stdout);
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message);
  std::exit(kFailureExit);
}

// ---- the components start-up wires together ----

// Creates the MQTT transport (broker URI, client id, user name, password from the
// configuration; clean session; QoS 1 both ways), gives it the broker TLS files named in
// the environment (LUMETRA_MQTT_CA_FILE, LUMETRA_MQTT_CERT_FILE, LUMETRA_MQTT_KEY_FILE;
// see service_waits.h), and starts it; the error when it could not connect after its own
// retries. It then goes on trying in the background; every connection sets the
// connection state.
vesk::Status StartTransport(Service& service, const ConfigValues& settings) {
  auto transport = vesk::NewMqttTransport(settings.MqttServerURI, settings.MqttClientIdPrefix,
                                          settings.MqttUsername, settings.MqttPassword, true, 1, 1);
  // Only a malformed broker URI or client id gets here; nothing can work without a transport.
  if (!transport) Die(transport.error().message(), "Can't create MQTT transport.");
  service.transport = std::move(*transport);
  const Waits& waits = service.waits;
  if (waits.start_retry_count) service.transport->SetStartFailRetryCount(*waits.start_retry_count);
  if (waits.start_retry_unit) service.transport->SetStartRetryPauseUnit(*waits.start_retry_unit);
  if (waits.receive_timeout) service.transport->SetReceiveChTimeout(*waits.receive_timeout);
  if (waits.reconnect_max) {
    service.transport->SetReconnectPauses(vesk::MqttTransport::kMinReconnectPause, *waits.reconnect_max);
  }
  if (waits.keep_alive) service.transport->SetKeepAlive(*waits.keep_alive, vesk::MqttTransport::kPingTimeout);
  if (!waits.broker_tls.empty()) {
    const BrokerTlsFiles& tls = waits.broker_tls;
    if (vesk::Status st = service.transport->ConfigureBrokerTls(tls.ca_file, tls.cert_file, tls.key_file); !st.ok()) {
      log::Error("<main> Broker TLS settings not used: ", st.message());
    }
  }
  std::shared_ptr<edgeapp::Lifecycle> lifecycle = service.lifecycle;
  service.transport->SetConnectionStateHandler([lifecycle](bool connected) {
    if (connected) lifecycle->SetConnectionState(std::string(edgeapp::kStateConnected));
  });
  return service.transport->Start();
}

// This service as discovery reports describe it.
vesk::discovery::Resource DiscoveryResource() {
  vesk::discovery::Resource resource;
  resource.ResourceName = std::string(kServiceName);
  resource.ResourceType = "app";
  resource.Author = kAuthor;
  resource.Version = "1";
  resource.InstanceId = "1";
  return resource;
}

// Starts the discovery responder on "pt:j1/mt:cmd/rt:discovery" with this service's
// resource record, answering on "pt:j1/mt:evt/rt:discovery".
void StartDiscoveryResponder(Service& service) {
  service.responder = vesk::discovery::NewServiceDiscoveryResponder(*service.transport);
  service.responder->RegisterResource(DiscoveryResource());
  service.responder->Start();
}

// Creates the command router (queue "ch1") and starts it; starting it subscribes to the
// app's command topic and sets the connection state to "CONNECTED".
void StartRouter(Service& service) {
  RouterOptions options;
  if (service.waits.http_timeout) options.http_timeout = *service.waits.http_timeout;
  if (service.waits.site_request_timeout_sec) options.site_request_timeout_sec = *service.waits.site_request_timeout_sec;
  const Waits& w = service.waits;
  exporter::SenderSettings& exp = options.export_settings;
  if (w.retry_initial) exp.retry.initial = *w.retry_initial;
  if (w.retry_max) exp.retry.max = *w.retry_max;
  if (w.retry_after_max) exp.retry.retry_after_cap = *w.retry_after_max;
  // A zero interval would log in a tight loop; one second is the shortest.
  if (w.health_interval) exp.health_interval = std::max<std::chrono::milliseconds>(*w.health_interval, std::chrono::seconds(1));
  if (w.spool_max_bytes) exp.limits.max_bytes = *w.spool_max_bytes;
  if (w.spool_max_batches) exp.limits.max_batches = *w.spool_max_batches;
  // A refused token is renewed with one request that waits as long as a start-up attempt.
  options.token_refresh_wait_sec = w.token.answer_wait_sec;
  service.router = NewFromVeskRouter(*service.transport, service.lifecycle, service.configs, options);
  service.router->StartRouter();
}

// Asks the hub's cloud bridge for the bearer token on behalf of `service_name`.
vesk::Result<std::string> LoadHubToken(Service& service, std::string_view service_name) {
  return LoadHubTokenFromCB(*service.transport, std::string(service_name), service.waits.token);
}

// Waits until the hub can reach the internet, at most kInternetWaitTimeout. A hub
// without internet still serves local commands, so start-up goes on either way.
void WaitForInternetAccess(const Waits& waits) {
  edgeapp::SystemCheckOptions options;
  if (waits.internet_pause) options.pause = *waits.internet_pause;
  (void)edgeapp::SystemCheck(std::move(options)).WaitForInternet(waits.internet_wait.value_or(kInternetWaitTimeout));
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

[[noreturn]] void Run(int argc, char** argv) {
  Service service;
  service.work_dir = ParseWorkDir(argc, argv);
  service.waits = WaitsFromEnvironment();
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

  vesk::Status connected = StartTransport(service, settings);
  if (connected.ok()) lifecycle.SetConnectionState(std::string(edgeapp::kStateConnected));
  if (!settings.PartnerId.empty()) lifecycle.SetConfigState(std::string(edgeapp::kStateConfigured));

  StartDiscoveryResponder(service);
  StartRouter(service);

  WaitForInternetAccess(service.waits);

  std::string token;
  vesk::Status outcome;
  if (!settings.DevHubToken.empty()) {
    log::Info("<main> Using dev token from config file");
    token = settings.DevHubToken;
    outcome = connected;
  } else if (auto loaded = LoadHubToken(service, kServiceName)) {
    token = *loaded;
  } else {
    outcome = loaded.error();
  }
  if (!outcome.ok()) {
    lifecycle.SetConnectionState(std::string(edgeapp::kStateDisconnected));
  } else {
    lifecycle.SetAppState(std::string(edgeapp::kStateRunning), {});
    service.router->SetHubToken(token, settings.DevHubToken.empty() ? exporter::TokenSource::kHub : exporter::TokenSource::kDevelopment);
    log::Info("<main> Hub token is set.");
  }

  while (true) {
    lifecycle.WaitForState("main", edgeapp::kConfigStateType, std::string(edgeapp::kStateConfigured));
    service.router->StartIntegrationFlow();
    lifecycle.WaitForState("main", edgeapp::kConfigStateType, std::string(edgeapp::kStateNotConfigured));
  }
}

}  // namespace
}  // namespace lumetra

int main(int argc, char** argv) { lumetra::Run(argc, argv); }
