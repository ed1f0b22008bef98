// The lumetra service: takes the work directory from the command line, loads the
// configuration, sets up logging and the lifecycle, brings up the hub connection and its
// consumers, waits for internet access, installs the bearer token and then runs the
// partner export each time the service becomes configured.
//
// SIGTERM and SIGINT stop it in order: they are blocked before any thread exists and read
// by the main thread alone, which runs the start-up's first steps, hands the rest (the
// broker, the router, the main loop) to the start-up task and then waits for the signal.
// SIGHUP, read the same way, reopens the log file (logrotate's convention, and the unit's
// reload) and never stops the service; it does not reload the settings, and says so.
//
// Under systemd (Type=notify) the service says READY as soon as its settings are loaded and
// its start-up task runs, so no start-up wait holds `systemctl start`; it keeps a STATUS
// line current (what is wrong and what to fix first, then the broker link, partner,
// events delivered, batches spooled), logs its causes when they change, and feeds the
// watchdog only while every task registered in vesk::ProgressBeats keeps its bound.
//
// `--version` prints the build's version; `--check -c DIR` is a dry run of the settings.
// The stop's steps take the connection and the router down and spool what they hold; the
// process then ends with one line saying what was kept (see src/stop/).
//
// Start-up reads as its steps. The parts it wires together that live in other folders
// are reached through the small functions in the "seams" block below.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "src/http/http_client.h"
#include "src/model/configs.h"
#include "src/model/data_dir_check.h"
#include "src/router/from-vesk.h"
#include "src/service_check.h"
#include "src/service_link.h"
#include "src/service_status.h"
#include "src/service_systemd.h"
#include "src/service_waits.h"
#include "src/stop/graceful_stop.h"
#include "src/stop/stop_sequence.h"
#include "src/stop/stop_signals.h"
#include "src/utils/utils.h"
#include "src/version/version.h"
#include "vesklib/discovery/responder.h"
#include "vesklib/mqtt_transport.h"
#include "vesklib/edgeapp/lifecycle.h"
#include "vesklib/edgeapp/system_check.h"
#include "vesklib/edgeapp/utils.h"
#include "vesklib/log/logger.h"
#include "vesklib/log/progress_beats.h"
#include "vesklib/log/repeated_lines.h"
#include "vesklib/utils/mutex.h"
#include "vesklib/utils/strcat.h"
#include "vesklib/utils/thread_name.h"
#include "vesklib/utils/time_source.h"

namespace lumetra {
namespace {

namespace edgeapp = vesk::edgeapp;
namespace log = vesk::log;

constexpr std::string_view kServiceName = "lumetra";
constexpr auto kInternetWaitTimeout = std::chrono::hours(2);
constexpr int kFailureExit = 2;
// Contact of the service's maker, reported to discovery requests.
constexpr const char* kAuthor = "support@lumetra.example";

// How long the broker connection may take to say goodbye at a stop.
constexpr auto kDisconnectQuiesce = std::chrono::milliseconds(1000);

// What start-up creates and shares by reference for the life of the process.
//
// The start-up task writes the members; the stop reads them. `transport_ready` says that
// the transport has been made and started (the stop leaves a transport still in its
// connect retries alone). `router_mu` guards the router's pointer and the stop flag: the
// start-up task holds it while it creates and starts the router, the stop while it sets
// the flag. It is timed so that the stop waits for a router being started only until its
// deadline. No other lock is taken while it is held. `time` is the one clock every
// component start-up makes reads and waits on.
struct Service {
  vesk::TimeSource& time = vesk::RealTime();
  std::string work_dir;
  Waits waits;
  std::shared_ptr<edgeapp::Lifecycle> lifecycle;
  std::shared_ptr<Configs> configs;
  std::unique_ptr<DataDirCheck> data_dir;  // set once the settings are loaded
  std::unique_ptr<vesk::MqttTransport> transport;
  // The transport once made (before its start-up schedule), for the status line.
  std::atomic<const vesk::MqttTransport*> transport_made{nullptr};
  std::atomic<bool> transport_ready{false};
  std::string broker_uri;
  // The settings give a development token (else the token is the hub's).
  bool development_token = false;
  // What the start-up waits for now, or could not get, said as a cause with its fix; empty
  // when nothing. Written by the start-up task, read by the status line.
  vesk::Mutex startup_mu;
  std::string startup_cause GUARDED_BY(startup_mu);
  // The causes the log last said (main thread only).
  std::string logged_causes;
  LinkWatch link;
  // The integration flow has been started and not stopped by a factory reset.
  std::atomic<bool> exporting{false};
  std::unique_ptr<vesk::discovery::ServiceDiscoveryResponder> responder;
  std::timed_mutex router_mu;
  std::unique_ptr<FromVeskRouter> router;  // guarded by router_mu once the start-up task runs
  bool router_stopped = false;             // guarded by router_mu
};

void SetStartupCause(Service& service, std::string cause) EXCLUDES(service.startup_mu) {
  vesk::MutexLock lock(service.startup_mu);
  service.startup_cause = std::move(cause);
}

// Prints the error's text (no line end) to standard output and stops with `message`. The
// line on standard error also names the file and the cause, and under journald carries
// the error priority, so that `journalctl -p err` shows why the service did not start.
[[noreturn]] void Die(const std::string& error_text, const char* message, const std::string& path = {}) {
  std::fputs(error_text.c_str(), stdout);
  std::fflush(stdout);
  std::string cause = error_text;
  if (!path.empty() && !cause.starts_with(path)) cause = vesk::StrCat(path, ": ", cause);
  const std::string_view priority = log::JournalPrefixOn() ? log::JournalPrefix(log::Level::kError) : "";
  std::fprintf(stderr, "%.*s%s %s\n", static_cast<int>(priority.size()), priority.data(), message, cause.c_str());
  std::exit(kFailureExit);
}

// UTC RFC 3339 to the second.
std::string UtcText(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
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
  if (!transport) Die(transport.error().message(), "Can't create MQTT transport.", "mqtt_server_uri");
  service.transport = std::move(*transport);
  service.transport_made.store(service.transport.get(), std::memory_order_release);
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
    // The files are read again at every connection attempt; only a certificate without its
    // key (or a key without its certificate) is refused here, and the CA is still used.
    if (vesk::Status st = service.transport->ConfigureBrokerTls(tls.ca_file, tls.cert_file, tls.key_file); !st.ok()) {
      log::Error("<main> Broker client certificate not used: ", st.message());
    }
  }
  std::shared_ptr<edgeapp::Lifecycle> lifecycle = service.lifecycle;
  LinkWatch& link = service.link;
  service.transport->SetConnectionStateHandler([lifecycle, &link](bool connected) {
    if (connected) lifecycle->SetConnectionState(std::string(edgeapp::kStateConnected));
    link.Changed(connected);
  });
  return service.transport->Start();
}

// This service as discovery reports describe it.
vesk::discovery::Resource DiscoveryResource() {
  vesk::discovery::Resource resource;
  resource.ResourceName = std::string(kServiceName);
  resource.ResourceType = "app";
  resource.Author = kAuthor;
  // Moved in rather than assigned from the literal: g++ 12 warns falsely (-Wrestrict)
  // about the short-literal assignment once this is inlined.
  resource.Version = std::string("1");
  resource.InstanceId = std::string("1");
  return resource;
}

// Starts the discovery responder on "pt:j1/mt:cmd/rt:discovery" with this service's
// resource record, answering on "pt:j1/mt:evt/rt:discovery".
void StartDiscoveryResponder(Service& service) {
  service.responder = vesk::discovery::NewServiceDiscoveryResponder(*service.transport);
  service.responder->RegisterResource(DiscoveryResource());
  service.responder->Start();
}

std::string CurrentStatus(Service& service, const std::string& stalled = {});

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
  if (w.spool_sync) exp.limits.sync_interval = *w.spool_sync;
  // A refused token is renewed with one request that waits as long as a start-up attempt.
  options.token_refresh_wait_sec = w.token.answer_wait_sec;
  options.status_text = [&service] { return CurrentStatus(service); };
  service.router = NewFromVeskRouter(*service.transport, service.lifecycle, service.configs, options);
  service.router->StartRouter();
}

// Asks the hub's cloud bridge for the bearer token on behalf of `service_name`; the status
// line says which attempt is under way.
vesk::Result<std::string> LoadHubToken(Service& service, std::string_view service_name) {
  TokenRetrievalOptions options = service.waits.token;
  options.on_attempt = [&service](int attempt, int attempts) {
    SetStartupCause(service, vesk::StrCat("waiting for the hub token from the cloud bridge (attempt ", attempt, " of ",
                                          attempts, "): without a cloud bridge, set dev_hub_token"));
  };
  auto token = LoadHubTokenFromCB(*service.transport, std::string(service_name), options, service.time);
  SetStartupCause(service, "");
  return token;
}

// Waits until the hub can reach the internet, at most kInternetWaitTimeout. A hub
// without internet still serves local commands, so start-up goes on either way. The wait
// is said in the log and in the status line, with the host whose name must resolve.
void WaitForInternetAccess(Service& service) {
  const Waits& waits = service.waits;
  edgeapp::SystemCheckOptions options;
  if (waits.internet_pause) options.pause = *waits.internet_pause;
  const edgeapp::SystemCheck check(std::move(options), service.time);
  if (check.IsInternetAvailable()) return;
  const auto bound = waits.internet_wait.value_or(kInternetWaitTimeout);
  const std::string host = check.InternetCheckHost();
  log::Warn("<main> Waiting for internet access: ", host, " does not resolve yet (or no network interface is up); ",
            "the start-up goes on when it does, or after ", std::chrono::duration_cast<std::chrono::seconds>(bound).count(),
            " s");
  SetStartupCause(service, vesk::StrCat("waiting for internet access since ", UtcText(std::chrono::system_clock::now()),
                                        ": ", host, " does not resolve yet"));
  if (check.WaitForInternet(bound).ok()) {
    log::Info("<main> Internet access: ", host, " resolves");
  } else {
    log::Warn("<main> Still no internet access (", host, " does not resolve); the start-up goes on without it");
  }
  SetStartupCause(service, "");
}

// ---- start-up ----

// Options are written with two dashes; one dash is accepted as well (-c DIR, -check).
void PrintUsage(std::FILE* to, const char* program) {
  std::fprintf(to,
               "Usage of %s:\n"
               "  -c, --c string\n    \tWork dir (default \"\": ./)\n"
               "  --check\n    \tCheck the settings of the work dir and exit (1: not usable)\n"
               "  --version\n    \tPrint the version and exit\n"
               "  -h, --help\n    \tPrint this help and exit\n"
               "See lumetra(8).\n",
               program);
}

struct CommandLine {
  std::string work_dir;
  bool version = false;  // --version: print the build's version and exit
  bool check = false;    // --check: dry run of the settings
};

// Reads -c (also -c=D, --c D, --c=D), --version and --check (one or two dashes). Exits 0
// after -h, 2 on a bad command line.
CommandLine ParseCommandLine(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "lumetra";
  CommandLine line;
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
      // Asked for: the help is the output, so it goes to standard output.
      PrintUsage(stdout, program);
      std::exit(0);
    }
    if ((name == "version" || name == "check") && !has_value) {
      (name == "version" ? line.version : line.check) = true;
      continue;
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
    line.work_dir = std::string(value);
  }
  return line;
}

// The router, or null once a stop has begun. The router is shut down, never destroyed,
// while the process lives, so a call the start-up task makes on it (the first site upload
// may take the whole HTTP time-out) does not hold up the stop, and after the stop a call
// finds it stopped, not gone.
FromVeskRouter* RouterUnlessStopped(Service& service) {
  std::lock_guard lock(service.router_mu);
  return service.router_stopped ? nullptr : service.router.get();
}

// ---- what systemd is told ----

// The export's side of the status line, from its counters.
void FillFromExportStats(StatusLine& status, const exporter::ExportStats& stats) {
  status.batches_spooled = stats.SpoolFiles;
  status.spool_hours_left = stats.SpoolHoursLeft;
  status.events_delivered = stats.EventsDelivered;
  status.partner_failing = !stats.FailingSince.empty();
  status.partner_failing_since = stats.FailingSince;
  status.partner_last_success = stats.LastSuccessTime;
  status.partner_status = stats.LastPostStatus;
  status.partner_error = stats.LastError;
}

// What the data folder's trouble costs, for the status line; empty while all is saved.
std::string DiskTrouble(DataDirCheck* data_dir, Configs* configs) {
  if (data_dir != nullptr) {
    if (std::string trouble = data_dir->Trouble(); !trouble.empty()) return trouble;
  }
  if (configs != nullptr) {
    if (std::string unsaved = configs->SaveError(); !unsaved.empty()) return "settings not saved (" + unsaved + ")";
  }
  return {};
}

StatusLine CurrentStatusLine(Service& service, const std::string& stalled = {}) EXCLUDES(service.startup_mu) {
  StatusLine status;
  const LinkWatch::View link = service.link.Now();
  status.link_up = link.connected;
  status.link_ever_up = link.connections > 0;
  status.link_since = UtcText(link.since);
  status.broker_uri = service.broker_uri;
  if (const vesk::MqttTransport* transport = service.transport_made.load(std::memory_order_acquire);
      transport && !link.connected) {
    const vesk::MqttConnection::AttemptFailure failure = transport->LastAttemptFailure();
    status.link_error = failure.error;
    status.login_refused = failure.login_refused;
  }
  {
    vesk::MutexLock lock(service.startup_mu);
    status.startup_cause = service.startup_cause;
  }
  status.configured = service.configs && !service.configs->Values().PartnerId.empty();
  status.development_token = service.development_token;
  status.exporting = service.exporting.load();
  status.stalled = stalled;
  status.disk_trouble = DiskTrouble(service.data_dir.get(), service.configs.get());
  // Never waits for the router's lock: the start-up may hold it while it starts the router.
  std::unique_lock lock(service.router_mu, std::try_to_lock);
  if (lock.owns_lock() && service.router && !service.router_stopped) FillFromExportStats(status, service.router->Stats());
  return status;
}

std::string CurrentStatus(Service& service, const std::string& stalled) {
  return FormatStatus(CurrentStatusLine(service, stalled));
}

// How often the status line is renewed and the watchdog looked at, when systemd asks
// for no shorter watchdog interval.
constexpr auto kHealthInterval = std::chrono::seconds(5);

// The health checks: every interval (half the watchdog's, at most kHealthInterval) the
// main thread, while it waits for a stop signal, feeds the watchdog when no registered
// task is overdue, renews the STATUS line and writes the counts of repeated log lines
// left out. A stuck task starves the watchdog, and systemd restarts the service.
struct HealthChecks {
  std::chrono::milliseconds interval;
  std::optional<std::chrono::microseconds> watchdog;
};

HealthChecks PlanHealthChecks() {
  HealthChecks plan{std::chrono::duration_cast<std::chrono::milliseconds>(kHealthInterval), systemd::WatchdogInterval()};
  if (plan.watchdog) {
    plan.interval = std::min(plan.interval, std::chrono::duration_cast<std::chrono::milliseconds>(*plan.watchdog / 2));
  }
  plan.interval = std::max(plan.interval, std::chrono::milliseconds(100));
  return plan;
}

void CheckHealth(Service& service, const HealthChecks& plan) {
  std::string stalled;
  for (const auto& late : vesk::ProgressBeats::Process().Overdue()) {
    if (!stalled.empty()) stalled += ", ";
    stalled += vesk::StrCat(late.name, " (", late.overdue.count(), " ms overdue)");
  }
  if (stalled.empty()) {
    if (plan.watchdog) systemd::FeedWatchdog();
  } else {
    log::ErrorLimited("no progress", "<main> No progress in ", stalled, "; the watchdog is not fed");
  }
  const StatusLine status = CurrentStatusLine(service, stalled);
  systemd::Status(FormatStatus(status));
  // What is wrong goes to the log too, once each time it changes, so that the log names
  // the setting to fix even where nobody reads the status line.
  // Compared without their figures, so that a count (the token request's attempt) or a
  // time does not make a new line: only another cause does.
  const auto without_figures = [](std::string text) {
    std::erase_if(text, [](char c) { return c >= '0' && c <= '9'; });
    return text;
  };
  if (std::string causes = FormatCauses(status); without_figures(causes) != without_figures(service.logged_causes)) {
    if (causes.empty()) {
      log::Info("<main> Status: nothing wrong now (", FormatStatus(status), ")");
    } else {
      log::Warn("<main> Status: ", causes);
    }
    service.logged_causes = std::move(causes);
  }
  vesk::log::RepeatedLines::Process().Flush();
}

// SIGHUP: the log file is let go and opened again at its path, so a file that logrotate
// moved away is replaced by a new one.
void ReopenLog(Service& service) {
  systemd::Reloading();
  const bool reopened = log::ReopenSink();
  if (reopened) {
    log::Info("<main> SIGHUP: log file reopened");
  } else {
    log::Info("<main> SIGHUP: logging to standard error, no log file to reopen");
  }
  // A hand edit of the settings is not read now, and a later command that saves them
  // (a log-level change) writes the values in memory over it.
  log::Warn("<main> SIGHUP: the settings in ", service.configs ? service.configs->path() : std::string("data/config.json"),
            " are not reloaded; restart the service to apply a hand edit");
  systemd::Reloaded(CurrentStatus(service));
}

struct TokenOutcome {
  std::string token;
  vesk::Status outcome;
};

// The bearer token: the configuration's development token, whose outcome is the broker
// connection's (`connected`), or the hub's from the cloud bridge.
TokenOutcome ObtainToken(Service& service, const ConfigValues& settings, const vesk::Status& connected) {
  if (!settings.DevHubToken.empty()) {
    log::Info("<main> Using dev token from config file");
    return {settings.DevHubToken, connected};
  }
  auto loaded = LoadHubToken(service, kServiceName);
  if (!loaded) return {"", loaded.error()};
  return {*loaded, {}};
}

// The start-up's steps from the broker connection on, then the main loop; runs on the
// start-up task until the process ends. Returns early only when a stop took the router.
void StartAndServe(Service& service, const ConfigValues& settings) {
  auto& lifecycle = *service.lifecycle;

  vesk::Status connected = StartTransport(service, settings);
  service.transport_ready.store(true, std::memory_order_release);
  if (connected.ok()) lifecycle.SetConnectionState(std::string(edgeapp::kStateConnected));
  if (!settings.PartnerId.empty()) lifecycle.SetConfigState(std::string(edgeapp::kStateConfigured));

  StartDiscoveryResponder(service);
  {
    std::lock_guard lock(service.router_mu);
    if (service.router_stopped) return;
    StartRouter(service);
  }
  // Commands are answered from here on whenever the link is up.
  systemd::Status(CurrentStatus(service));

  WaitForInternetAccess(service);

  // The token, and with it the app state. A broker that was not there for the start-up's
  // schedule may come at any time: the transport keeps trying in the background, and the
  // start-up waits for that link and then goes on as after a first-time connection, so no
  // state stays wrong and the export gets its token and its site request.
  while (true) {
    const bool linked_before = service.transport->IsConnected();
    TokenOutcome got = ObtainToken(service, settings, connected);
    if (got.outcome.ok()) {
      lifecycle.SetAppState(std::string(edgeapp::kStateRunning), {});
      FromVeskRouter* router = RouterUnlessStopped(service);
      if (!router) return;
      router->SetHubToken(got.token, settings.DevHubToken.empty() ? exporter::TokenSource::kHub
                                                                  : exporter::TokenSource::kDevelopment);
      log::Info("<main> Hub token is set.");
      break;
    }
    if (service.transport->IsConnected()) {
      // The link came up while the token was sought: once more, now with the link.
      if (!linked_before) {
        connected = vesk::Status();
        continue;
      }
      // Connected, yet no token: the cloud bridge did not answer. The export runs with an
      // empty token, and a refused upload asks for it again.
      SetStartupCause(service, vesk::StrCat("no hub token: the cloud bridge did not answer (", got.outcome.message(),
                                            "); without a cloud bridge, set dev_hub_token"));
      lifecycle.SetConnectionState(std::string(edgeapp::kStateDisconnected));
      break;
    }
    lifecycle.SetConnectionState(std::string(edgeapp::kStateDisconnected));
    log::Warn("<main> No connection to the MQTT broker yet; start-up goes on once the link is up");
    service.link.WaitUntilConnected();
    log::Info("<main> Connected to the MQTT broker; going on with the start-up");
    // Set again: the link may have come up between the check above and the state change.
    lifecycle.SetConnectionState(std::string(edgeapp::kStateConnected));
    connected = vesk::Status();
  }

  while (true) {
    lifecycle.WaitForState("main", edgeapp::kConfigStateType, std::string(edgeapp::kStateConfigured));
    FromVeskRouter* router = RouterUnlessStopped(service);
    if (!router) return;
    router->StartIntegrationFlow();
    service.exporting.store(true);
    lifecycle.WaitForState("main", edgeapp::kConfigStateType, std::string(edgeapp::kStateNotConfigured));
    service.exporting.store(false);
  }
}

// ---- the stop ----

// Says goodbye to the broker (DISCONNECT), waiting for it at most until the deadline.
void DisconnectFromBroker(Service& service, stop::Clock::time_point deadline) {
  if (!service.transport_ready.load(std::memory_order_acquire) || !service.transport) return;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - service.time.Now());
  const auto quiesce = std::clamp(left, std::chrono::milliseconds(0), kDisconnectQuiesce);
  if (vesk::Status s = service.transport->Disconnect(static_cast<int>(quiesce.count())); !s.ok()) {
    log::Warn("<main> Disconnect from the broker failed : ", s.message());
  }
}

// Takes the router down once no start-up call is using it: its task hands on what "ch1"
// holds, the stream's open batch is flushed, and the batches waiting in memory (the one
// being uploaded included) go to the spool. The router itself stays until the process
// ends, so a start-up call that comes later finds it stopped, not gone.
void ShutDownRouter(Service& service, stop::Clock::time_point deadline, stop::StopReport& summary) {
  FromVeskRouter* router = nullptr;
  {
    std::unique_lock lock(service.router_mu, std::defer_lock);
    if (!lock.try_lock_until(deadline)) return;  // the router is still being started; the bound ends the process
    service.router_stopped = true;
    router = service.router.get();
  }
  if (!router) return;
  summary += router->Shutdown(deadline);
}

// Stops reading from the broker, so nothing more is acknowledged, and hands what was
// already received to the consumer queues, "ch1" among them.
void StopReceiving(Service& service, stop::Clock::time_point deadline) {
  if (!service.transport_ready.load(std::memory_order_acquire) || !service.transport) return;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - service.time.Now());
  if (!service.transport->StopReceiving(std::max(left, std::chrono::milliseconds(0)))) {
    log::Warn("<main> Messages received from the broker were still waiting for their queues at the stop");
  }
}

// The stop, in order: no more messages from the broker, what the transport and the router
// hold handed on to the spool, then the broker's goodbye (DISCONNECT) as the last word.
void AddStopSteps(Service& service, stop::StopSequence& steps) {
  steps.Add("stop receiving", [&service](stop::Clock::time_point deadline, stop::StopReport&) {
    StopReceiving(service, deadline);
  });
  steps.Add("router shutdown", [&service](stop::Clock::time_point deadline, stop::StopReport& summary) {
    ShutDownRouter(service, deadline, summary);
  });
  steps.Add("disconnect", [&service](stop::Clock::time_point deadline, stop::StopReport&) {
    DisconnectFromBroker(service, deadline);
  });
}

// ---- the main thread ----

[[noreturn]] void Run(int argc, char** argv, stop::SignalWaiter& signals) {
  Service service;
  const CommandLine command_line = ParseCommandLine(argc, argv);
  if (command_line.version) {
    std::printf("%s\n", VersionText().c_str());
    std::exit(0);
  }
  service.work_dir = command_line.work_dir;
  service.waits = WaitsFromEnvironment();
  if (command_line.check) {
    const char* partner_ca = std::getenv(kPartnerCaFileEnv);
    std::exit(RunSettingsCheck(service.work_dir.empty() ? "./" : service.work_dir, service.waits.broker_tls,
                               partner_ca ? partner_ca : ""));
  }
  if (!service.work_dir.empty()) {
    std::printf("Work dir  %s\n", service.work_dir.c_str());
    std::fflush(stdout);
  } else {
    service.work_dir = "./";
  }

  service.lifecycle = edgeapp::NewAppLifecycle();

  auto configs = NewConfigs(service.work_dir);
  if (!configs) {
    if (!std::filesystem::is_directory(std::filesystem::path(service.work_dir) / "data")) {
      std::fprintf(stderr,
                   "The work directory %s has no data/ folder: a hand run needs data/ (for config.json) and "
                   "defaults/ in the work directory given with -c.\n",
                   service.work_dir.c_str());
    }
    Die(configs.error().message(), "Can't copy config file.");
  }
  service.configs = *configs;
  if (vesk::Status s = service.configs->LoadFromFile(); !s.ok()) {
    Die(s.message(), "Can't load config file.", service.configs->path());
  }
  const ConfigValues settings = service.configs->Values();
  service.broker_uri = settings.MqttServerURI;
  service.development_token = !settings.DevHubToken.empty();

  edgeapp::SetupLog(settings.LogFile, settings.LogLevel, settings.LogFormat);
  log::Info("--------------Starting ostrel-dataex----------------");
  log::Info(VersionText());
  log::Info("Work directory : ", service.work_dir);
  // A read-only or full data folder does not stop the service; it is said at once.
  service.data_dir = std::make_unique<DataDirCheck>(service.work_dir);
  if (std::string trouble = service.data_dir->Probe(); !trouble.empty()) log::Error("<main> ", trouble);

  service.lifecycle->SetAppState(std::string(edgeapp::kStateNotConfigured), {});

  // The start-up task never ends while the service runs (its main loop waits for ever);
  // the process ends under it once the stop is done.
  std::thread([&service, settings] {
    vesk::NameThisThread("startup");
    StartAndServe(service, settings);
  }).detach();

  stop::GracefulStop graceful(signals, service.waits.stop_bound.value_or(stop::kDefaultStopBound), service.time);
  graceful.SetReloadHandler([&service] { ReopenLog(service); });
  const HealthChecks health = PlanHealthChecks();
  // READY now, while the start-up task connects and waits: the broker schedule, the
  // internet wait and the token wait may each take minutes, and none of them may hold
  // `systemctl start` (or a package install) or trip the unit's start time-out. The
  // status line says what the start-up waits for; commands are answered as soon as the
  // link is up.
  systemd::Ready(CurrentStatus(service));
  const int signo = graceful.WaitForSignal(health.interval, [&service, &health] { CheckHealth(service, health); });
  systemd::Stopping("stopping: saving what is held");
  stop::StopSequence steps(service.time);
  AddStopSteps(service, steps);
  const stop::StopOutcome outcome = graceful.Stop(signo, steps);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(outcome.exit_status);
}

}  // namespace
}  // namespace lumetra

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and only the main
  // thread's wait ever takes these signals.
  const sigset_t stop_signals = lumetra::stop::ServiceSignalSet();
  if (vesk::Status s = lumetra::stop::BlockSignals(stop_signals); !s.ok()) {
    std::fprintf(stderr, "%s\n", s.message().c_str());
    return 2;
  }
  auto signals = lumetra::stop::SignalWaiter::Open(stop_signals);
  if (!signals) {
    std::fprintf(stderr, "%s\n", signals.error().message().c_str());
    return 2;
  }
  lumetra::Run(argc, argv, *signals);
}
