// hub-sim: the hub's own services as the lumetra service meets them over the broker — the
// core controller, the cloud bridge, the device services and the app manager — for the
// demo, end-to-end tests and benchmarks. Each subcommand is a thin wrapper round the
// lumetra_hubsim library.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/hubsim/app_commands.h"
#include "tools/hubsim/cloud_bridge.h"
#include "tools/hubsim/connect.h"
#include "tools/hubsim/core_controller.h"
#include "tools/hubsim/event_publisher.h"
#include "tools/hubsim/sample_site.h"
#include "vesklib/json/value.h"
#include "vesklib/log/logger.h"
#include "vesklib/utils/strcat.h"

namespace hubsim = lumetra::hubsim;

namespace {

constexpr const char* kUsage =
    "Usage: hub-sim <command> [options]\n"
    "\n"
    "Plays the smart-home hub's own services over its MQTT broker, in the hub's message\n"
    "protocol, so the lumetra service can be run and tested without a hub.\n"
    "\n"
    "Commands:\n"
    "  serve     run the core controller (answers site requests, follows change\n"
    "            notifications) and the cloud bridge (hands out the hub token), and\n"
    "            optionally device events, until Ctrl-C\n"
    "  events    publish device events of the five exported services at a steady rate\n"
    "  command   send one app-management command to lumetra and print the reply\n"
    "  notify    publish one change notification of the core controller\n"
    "  discover  publish a discovery request and print the reports\n"
    "\n"
    "Options of every command:\n"
    "  --broker URI   the hub's broker (default tcp://127.0.0.1:1883)\n"
    "  --verbose      show the MQTT library's log lines\n"
    "  --help         show this text (hub-sim <command> --help: that command's options)\n";

constexpr const char* kServeUsage =
    "Usage: hub-sim serve --broker URI (--token T | --token-file F | --silent-bridge) [options]\n"
    "\n"
    "Runs until Ctrl-C (SIGINT) or SIGTERM, printing one line per answered request.\n"
    "  --site-file F      serve the site in F (the hub core's JSON: {\"device\":[..],\"thing\":[..],\n"
    "                     \"room\":[..],\"area\":[..]}); default: a built-in sample flat\n"
    "  --devices N        serve a generated home of N devices instead (5000: a site answer\n"
    "                     of about 2.3 MB; the broker's max_packet_size must let it pass)\n"
    "  --token T          the hub token the cloud bridge hands out\n"
    "  --token-file F     read that token from the first line of F (keeps it out of the\n"
    "                     process list)\n"
    "  --silent-bridge    the cloud bridge never answers\n"
    "  --events-rate N    also publish N device events per second (default 0: none)\n"
    "  --no-follow        don't apply change notifications to the site served\n"
    "  --ready-file F     write \"ready\" to F once everything is subscribed\n"
    "  --quiet            no line per request\n";

// The defaults named here are written again as literals in Events, and the limits are checked
// there, so a change to either side needs the other.
constexpr const char* kEventsUsage =
    "Usage: hub-sim events --broker URI [options]\n"
    "\n"
    "Publishes device events (meter_elec, out_bin_switch, out_lvl_switch, sensor_temp,\n"
    "sensor_presence; about 300 bytes each, unique uids) at a steady rate, then prints how\n"
    "many it sent and how many the broker acknowledged.\n"
    "  --rate N           events per second (default 100)\n"
    "  --duration S       seconds to publish (default 10; 0 with --count: until the count)\n"
    "  --count N          stop after N events\n"
    "  --qos 0|1          MQTT QoS (default 1)\n"
    "  --max-in-flight N  unacknowledged publishes before waiting (default 1000)\n";

constexpr const char* kCommandUsage =
    "Usage: hub-sim command --broker URI <msg type> [--string V | --object JSON] [options]\n"
    "\n"
    "Sends one app-management command to lumetra on pt:j1/mt:cmd/rt:app/rn:lumetra/ad:1 with\n"
    "resp_to pt:j1/mt:rsp/rt:app/rn:hubsim/ad:1, waits for the reply (the envelope whose\n"
    "corid is the command's uid) and prints it. Exit status 3 when no reply comes.\n"
    "  --string V         the value is the string V\n"
    "  --object JSON      the value is the JSON object JSON\n"
    "  --no-resp-to       send without resp_to and wait on pt:j1/mt:evt/rt:ad/rn:lumetra/ad:1\n"
    "  --timeout S        seconds to wait (default 10)\n"
    "  --value-only       print only the reply's value\n"
    "Examples: cmd.app.get_state, cmd.app.partner_sync, cmd.config.get_extended_report,\n"
    "  cmd.config.extended_set --object '{\"partner_id\":\"p2\",\"meter_id\":\"m2\"}',\n"
    "  cmd.log.set_level --string debug (has no reply), cmd.app.factory_reset\n";

constexpr const char* kNotifyUsage =
    "Usage: hub-sim notify --broker URI --cmd CMD --component C [--param JSON] [--id ID]\n"
    "\n"
    "Publishes one evt.pd7.notify of the core controller on\n"
    "pt:j1/mt:evt/rt:app/rn:tessaro/ad:1 with value {\"cmd\",\"component\",\"param\",\"success\",\"id\"}.\n"
    "  --cmd CMD          add, edit, delete, set, ...\n"
    "  --component C      area, room, thing, device, ...\n"
    "  --param JSON       the component record (for add and edit)\n"
    "  --id ID            the removed component's id (for delete); a number, or any other\n"
    "                     text, which is sent as a string\n";

constexpr const char* kDiscoverUsage =
    "Usage: hub-sim discover --broker URI [--wait S]\n"
    "\n"
    "Publishes a discovery request on pt:j1/mt:cmd/rt:discovery and prints every report\n"
    "arriving on pt:j1/mt:evt/rt:discovery within S seconds (default 2). Exit status 3\n"
    "when none arrives.\n";

// Both the list of valid commands and their help texts: main rejects a name that is missing here.
// A new command needs an entry here and a branch in main, or it would fall through to Discover.
// The transparent comparator lets main look up a string_view without building a string.
const std::map<std::string, const char*, std::less<>> kCommandUsages = {
    {"serve", kServeUsage}, {"events", kEventsUsage},     {"command", kCommandUsage},
    {"notify", kNotifyUsage}, {"discover", kDiscoverUsage}};

// Exit statuses scripts can tell apart: 2 for a wrong command line and 3 when nothing answered,
// next to the 1 that Failure returns for a run that broke.
constexpr int kUsageExit = 2;
constexpr int kNoAnswerExit = 3;

void PrintLine(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  // Flushed per line, because stdout is fully buffered when it goes to a pipe or file and a
  // waiting script would otherwise see nothing until the buffer filled or the process ended.
  std::fflush(stdout);
}

// The parsed command line: flags and values by option name, and the positional words.
struct Args {
  // Keys keep their dashes ("--rate"), and a flag is stored with an empty value, so flags are
  // tested with Has. When an option is repeated, the last value replaces the earlier ones.
  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> words;
  bool Has(std::string_view name) const { return values.contains(name); }
  std::string Get(std::string_view name, std::string fallback = {}) const {
    auto it = values.find(name);
    // The fallback stands in for an absent option only; an option given with an empty value
    // returns that empty text.
    return it == values.end() ? fallback : it->second;
  }
};

// The options that take no value. ParseArgs takes the word after any other option as its value, so
// a new flag missing from this list would swallow the next word, or fail as the last one.
const std::vector<std::string_view> kFlags = {"--verbose", "--help", "-h", "--silent-bridge", "--no-follow",
                                              "--quiet", "--no-resp-to", "--value-only"};

bool IsFlag(std::string_view arg) {
  for (auto f : kFlags) {
    if (f == arg) return true;
  }
  return false;
}

vesk::Result<Args> ParseArgs(int argc, char** argv, int first) {
  Args args;
  for (int i = first; i < argc; ++i) {
    std::string_view arg = argv[i];
    // A lone "-" is kept as a positional word, not read as an option.
    if (arg.starts_with("-") && arg.size() > 1) {
      if (IsFlag(arg)) {
        args.values[std::string(arg)] = "";
        continue;
      }
      if (i + 1 >= argc) return vesk::Fail(vesk::StrCat("missing value for ", arg));
      // The value is taken whatever it looks like, so "--id -5" gives -5, and the increment keeps
      // the loop from reading it again as an option.
      args.values[std::string(arg)] = argv[++i];
    } else {
      args.words.emplace_back(arg);
    }
  }
  return args;
}

// Returns the exit status so that callers can print and leave in one return statement. The text
// goes to stderr, which keeps stdout for results.
int UsageError(const std::string& message, const char* usage) {
  std::fprintf(stderr, "hub-sim: %s\n\n%s", message.c_str(), usage);
  return kUsageExit;
}

int Failure(const std::string& message) {
  std::fprintf(stderr, "hub-sim: %s\n", message.c_str());
  return 1;
}

// A number in [min, max]; false for anything else.
bool ParseNumber(const std::string& text, double min, double max, double& out) {
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end pointer must reach the end of the text, so "10s" is refused although its first two
  // characters parse. `out` is written on success alone, leaving the caller's default in place
  // otherwise.
  if (ec != std::errc() || ptr != text.data() + text.size() || value < min || value > max) return false;
  out = value;
  return true;
}

// Checks that only the known options were given.
std::optional<std::string> UnknownOption(const Args& args, std::initializer_list<std::string_view> known) {
  for (const auto& [name, value] : args.values) {
    // These two are accepted by every command and need not be in `known`. The help flags are
    // missing here because main answers them before a command runs.
    bool ok = name == "--broker" || name == "--verbose";
    for (auto k : known) ok = ok || name == k;
    if (!ok) return name;
  }
  return std::nullopt;
}

vesk::Result<std::unique_ptr<vesk::MqttTransport>> Connect(const Args& args, const std::string& role) {
  hubsim::ConnectOptions options;
  options.broker_uri = args.Get("--broker", "tcp://127.0.0.1:1883");
  // The role becomes part of the client id prefix, so "serve" connects under "hubsim-serve" and
  // the commands can be told apart at the broker.
  options.client_id_prefix = vesk::StrCat("hubsim-", role);
  return hubsim::ConnectTransport(options);
}

// Blocks SIGINT and SIGTERM for every thread started from now on, so that only the
// waiting main thread takes them.
sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // New threads inherit the mask of the thread that starts them, so this has to run before a
  // connection is opened. A signal that arrives while blocked stays pending, so a Ctrl-C during
  // start-up is picked up by the later sigwait.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

vesk::Result<std::string> ReadTokenFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return vesk::Fail(vesk::StrCat("can't read token file ", path));
  std::string token;
  // Only the first line counts. The loop below strips trailing carriage returns and spaces, so a
  // file with Windows line ends gives the same token; an empty first line gives an empty token,
  // not an error.
  std::getline(in, token);
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
  return token;
}

// Checks the options and loads the site and the token before it touches the broker, then starts
// the services, waits for a stop signal and shuts down in order. A bad command line or an
// unreadable file therefore ends the run before anything is connected.
int Serve(const Args& args) {
  if (auto bad = UnknownOption(args, {"--site-file", "--devices", "--token", "--token-file", "--silent-bridge", "--events-rate",
                                      "--no-follow", "--ready-file", "--quiet"})) {
    return UsageError(vesk::StrCat("unknown option ", *bad), kServeUsage);
  }
  // Adds up the three booleans: "--token T --silent-bridge" gives 2 and no mode gives 0, and both
  // are refused, so a silent bridge is always asked for explicitly.
  const int bridge_modes = args.Has("--token") + args.Has("--token-file") + args.Has("--silent-bridge");
  if (bridge_modes != 1) return UsageError("give exactly one of --token, --token-file, --silent-bridge", kServeUsage);
  double events_rate = 0;
  if (args.Has("--events-rate") && !ParseNumber(args.Get("--events-rate"), 0, 1e6, events_rate)) {
    return UsageError("--events-rate needs a number of events per second", kServeUsage);
  }

  hubsim::CoreControllerOptions core_options;
  std::string site_name = "built-in sample flat";
  // A site file takes precedence: with both --site-file and --devices given, the device count is
  // neither read nor checked.
  if (args.Has("--site-file")) {
    auto site = hubsim::LoadSiteFile(args.Get("--site-file"));
    if (!site) return Failure(site.error().message());
    core_options.site = std::move(*site);
    site_name = args.Get("--site-file");
  } else if (args.Has("--devices")) {
    double devices = 0;
    if (!ParseNumber(args.Get("--devices"), 1, 100000, devices)) {
      return UsageError("--devices needs a number of devices from 1 to 100000", kServeUsage);
    }
    // The count was parsed as a floating-point number, so the cast drops any fraction: 2.7 makes a
    // home of 2 devices.
    core_options.site = hubsim::LargeSite(static_cast<int>(devices));
    site_name = vesk::StrCat("generated home of ", static_cast<int>(devices), " devices");
  } else {
    core_options.site = hubsim::SampleSite();
  }
  core_options.follow_notifications = !args.Has("--no-follow");
  hubsim::CloudBridgeOptions bridge_options;
  // With --silent-bridge neither branch sets the token. The start-up line below reads that unset
  // token as "silent".
  if (args.Has("--token")) bridge_options.token = args.Get("--token");
  if (args.Has("--token-file")) {
    auto token = ReadTokenFile(args.Get("--token-file"));
    if (!token) return Failure(token.error().message());
    bridge_options.token = *token;
  }
  // --quiet leaves the print hooks unset, which affects the lines per request; the start and stop
  // lines are printed regardless.
  if (!args.Has("--quiet")) {
    core_options.print = PrintLine;
    bridge_options.print = PrintLine;
  }

  // Must come before Connect and the events thread: a thread started earlier would not have the
  // signals blocked and could take SIGINT or SIGTERM in place of the sigwait below.
  sigset_t signals = BlockStopSignals();
  auto transport = Connect(args, "serve");
  if (!transport) return Failure(transport.error().message());
  // Both services are handed the transport by reference and are declared after it, so they are
  // destroyed before it on every return path.
  hubsim::CoreController core(**transport, core_options);
  hubsim::CloudBridge bridge(**transport, bridge_options);
  if (auto st = core.Start(); !st.ok()) return Failure(vesk::StrCat("core controller: ", st.message()));
  if (auto st = bridge.Start(); !st.ok()) return Failure(vesk::StrCat("cloud bridge: ", st.message()));

  std::unique_ptr<hubsim::EventPublisher> events;
  std::thread events_task;
  // The publisher opens its own connection instead of sharing the transport, and is created only
  // for a rate above zero, so `events` being null later means that no event thread exists.
  if (events_rate > 0) {
    hubsim::EventPublisherOptions options;
    options.broker_uri = args.Get("--broker", "tcp://127.0.0.1:1883");
    options.rate = events_rate;
    // Bounds how long the shutdown below can wait in the join for acknowledgements; the option's
    // own default is 10 seconds.
    options.drain_timeout = std::chrono::seconds(2);
    events = std::make_unique<hubsim::EventPublisher>(options);
    if (auto st = events->Connect(); !st.ok()) return Failure(st.message());
    // The lambda refers to the local `events`, which the join below keeps valid. Don't add a
    // return between here and that join: destroying a std::thread that is still joinable
    // terminates the process.
    events_task = std::thread([&events] { events->Run(); });
  }

  const auto core_site = core.CurrentSite();
  PrintLine(vesk::StrCat("hub-sim serving on ", args.Get("--broker", "tcp://127.0.0.1:1883"), ": core controller (",
                         site_name, ": things ", core_site.Things.size(), ", devices ", core_site.Devices.size(),
                         ", rooms ", core_site.Rooms.size(), ", areas ", core_site.Areas.size(), "), cloud bridge (",
                         bridge_options.token ? "answers with the hub token" : "silent", ")",
                         events_rate > 0 ? vesk::StrCat(", device events at ", events_rate, "/s") : std::string()));
  if (args.Has("--ready-file")) {
    const std::string path = args.Get("--ready-file");
    const std::string temp = path + ".tmp";
    // The stream is a temporary, so the file is closed at the end of this statement, before the
    // rename. On POSIX the rename replaces the target in one step, so a script polling for the
    // ready file never finds it half written.
    std::ofstream(temp) << "ready\n";
    std::rename(temp.c_str(), path.c_str());
  }

  int sig = 0;
  // The main thread sleeps here for the whole run. The signal is consumed, not delivered, so the
  // orderly shutdown below runs instead of the default termination.
  sigwait(&signals, &sig);
  if (events) {
    // Stop makes Run leave its publishing loop, and the join waits for its final drain. The event
    // count printed below is therefore read after the last publish.
    events->Stop();
    events_task.join();
  }
  bridge.Stop();
  core.Stop();
  PrintLine(vesk::StrCat("hub-sim stopped: ", core.answered(), " site requests answered, ", bridge.requests(),
                         " token requests (", bridge.answered(), " answered)",
                         events ? vesk::StrCat(", ", events->published(), " device events sent") : std::string()));
  return 0;
}

// Turns the options into one timed or counted publisher run and prints the result. Run blocks the
// main thread, so a helper thread waits for the stop signals meanwhile.
int Events(const Args& args) {
  if (auto bad = UnknownOption(args, {"--rate", "--duration", "--count", "--qos", "--max-in-flight"})) {
    return UsageError(vesk::StrCat("unknown option ", *bad), kEventsUsage);
  }
  hubsim::EventPublisherOptions options;
  options.broker_uri = args.Get("--broker", "tcp://127.0.0.1:1883");
  double rate = 100, duration = 10, count = 0, qos = 1, in_flight = 1000;
  if (!ParseNumber(args.Get("--rate", "100"), 0.001, 1e6, rate)) return UsageError("--rate needs a positive number", kEventsUsage);
  // The default depends on --count: "--count 500" alone has no time limit and stops after 500
  // events, neither option gives 10 seconds, and with both the limit reached first ends the run.
  if (!ParseNumber(args.Get("--duration", args.Has("--count") ? "0" : "10"), 0, 1e7, duration)) {
    return UsageError("--duration needs seconds", kEventsUsage);
  }
  if (!ParseNumber(args.Get("--count", "0"), 0, 1e12, count)) return UsageError("--count needs a number", kEventsUsage);
  // The range check alone would let 0.5 through, so the two whole values are tested as well.
  if (!ParseNumber(args.Get("--qos", "1"), 0, 1, qos) || (qos != 0 && qos != 1)) {
    return UsageError("--qos is 0 or 1", kEventsUsage);
  }
  if (!ParseNumber(args.Get("--max-in-flight", "1000"), 1, 65000, in_flight)) {
    return UsageError("--max-in-flight needs a number from 1 to 65000", kEventsUsage);
  }
  // Zero means "no limit" for both, so a run with two zeros would have no end of its own; it is
  // refused here.
  if (duration == 0 && count == 0) return UsageError("give a --duration or a --count", kEventsUsage);
  options.rate = rate;
  // Converted to milliseconds so that fractions of a second count: 1.5 becomes 1500.
  options.duration = std::chrono::milliseconds(static_cast<int64_t>(duration * 1000));
  options.max_events = static_cast<uint64_t>(count);
  options.qos = static_cast<int>(qos);
  options.max_in_flight = static_cast<int>(in_flight);

  sigset_t signals = BlockStopSignals();
  hubsim::EventPublisher publisher(options);
  if (auto st = publisher.Connect(); !st.ok()) return Failure(st.message());
  // Ctrl-C ends the run early; the counts are still printed.
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    if (sig != 0) publisher.Stop();
  });
  const hubsim::PublishStats stats = publisher.Run();
  // When the run ended by itself the helper is still in sigwait, and without this signal the join
  // would never return. The signal is blocked in that thread, so sigwait takes it and the process
  // lives on. The Stop call that follows finds Run already finished and has nothing left to end.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();

  char line[256];
  std::snprintf(line, sizeof line,
                "sent %llu device events in %.1f s (%.0f/s offered, mean %.0f bytes): %llu acknowledged by the "
                "broker, %llu refused",
                static_cast<unsigned long long>(stats.published), stats.seconds, stats.offered_rate(),
                stats.mean_size(), static_cast<unsigned long long>(stats.acknowledged),
                static_cast<unsigned long long>(stats.failed));
  PrintLine(line);
  // Success needs every written event acknowledged and none failed, so a script can rely on the
  // exit status without reading the counts. With QoS 0 a written event already counts as
  // acknowledged.
  return stats.failed == 0 && stats.acknowledged == stats.published ? 0 : 1;
}

int Command(const Args& args) {
  if (auto bad = UnknownOption(args, {"--string", "--object", "--no-resp-to", "--timeout", "--value-only"})) {
    return UsageError(vesk::StrCat("unknown option ", *bad), kCommandUsage);
  }
  if (args.words.size() != 1) return UsageError("give one message type", kCommandUsage);
  if (args.Has("--string") && args.Has("--object")) return UsageError("give --string or --object, not both", kCommandUsage);
  hubsim::AppCommand command;
  // With neither --string nor --object the command keeps the value kind that AppCommand starts
  // with.
  command.type = args.words[0];
  if (args.Has("--string")) {
    command.value_kind = hubsim::AppCommand::Value::kString;
    command.value = args.Get("--string");
  } else if (args.Has("--object")) {
    command.value_kind = hubsim::AppCommand::Value::kObject;
    command.value = args.Get("--object");
  }
  command.with_resp_to = !args.Has("--no-resp-to");
  double timeout = 10;
  if (!ParseNumber(args.Get("--timeout", "10"), 0.001, 3600, timeout)) return UsageError("--timeout needs seconds", kCommandUsage);
  command.timeout = std::chrono::milliseconds(static_cast<int64_t>(timeout * 1000));
  // A trial build whose message is thrown away: it reports a malformed command as a usage error
  // with status 2 before connecting. SendAppCommand below is given the command, not this message.
  if (auto msg = hubsim::NewAppCommandMessage(command); !msg) return UsageError(msg.error().message(), kCommandUsage);

  auto transport = Connect(args, "app");
  if (!transport) return Failure(transport.error().message());
  auto reply = hubsim::SendAppCommand(**transport, command);
  // A failed send ends here too, not just a timeout, so status 3 covers both and the text in
  // brackets tells the reason.
  if (!reply) {
    PrintLine(vesk::StrCat("no reply to ", command.type, " (", reply.error().message(), ")"));
    return kNoAnswerExit;
  }
  if (args.Has("--value-only")) {
    const vesk::VeskMessage& m = reply->message;
    // Tries the forms in turn: the text of a non-empty object, then a string value, and for a
    // reply with neither the whole envelope, so something is printed in each case.
    if (m.ValueType == "object" && !m.ValueObj.empty()) {
      PrintLine(m.ValueObj);
    } else if (auto s = m.GetStringValue()) {
      PrintLine(*s);
    } else {
      PrintLine(reply->json);
    }
  } else {
    PrintLine(vesk::StrCat("reply ", reply->message.Type, " on ", reply->topic));
    PrintLine(reply->json);
  }
  return 0;
}

int Notify(const Args& args) {
  if (auto bad = UnknownOption(args, {"--cmd", "--component", "--param", "--id"})) {
    return UsageError(vesk::StrCat("unknown option ", *bad), kNotifyUsage);
  }
  if (!args.Has("--cmd") || !args.Has("--component")) return UsageError("give --cmd and --component", kNotifyUsage);
  hubsim::Notification n;
  n.cmd = args.Get("--cmd");
  n.component = args.Get("--component");
  if (args.Has("--param")) {
    auto param = vesk::json::Parse(args.Get("--param"), vesk::json::NumberMode::kExactIntegers);
    if (!param) return UsageError(vesk::StrCat("--param is not JSON: ", param.error().message()), kNotifyUsage);
    n.param = std::move(*param);
  }
  if (args.Has("--id")) {
    double id = 0;
    const std::string text = args.Get("--id");
    // Decides the JSON type of the id: "12" is sent as a number and "abc" as a string. A numeric
    // text is parsed again as JSON to keep its integer form; should the JSON parser refuse a
    // spelling that ParseNumber accepts, the floating-point value is used.
    if (ParseNumber(text, -1e15, 1e15, id)) {
      auto parsed = vesk::json::Parse(text, vesk::json::NumberMode::kExactIntegers);
      n.id = parsed ? *parsed : vesk::json::JsonValue(id);
    } else {
      n.id = vesk::json::JsonValue(text);
    }
  }
  auto transport = Connect(args, "core");
  if (!transport) return Failure(transport.error().message());
  const vesk::VeskMessage msg = hubsim::NewNotificationMessage(n);
  // Confirmed, so the broker holds the notification before this process disconnects.
  if (auto st = hubsim::PublishNotification(**transport, msg, std::chrono::seconds(5)); !st.ok()) {
    return Failure(st.message());
  }
  auto json = msg.SerializeToJson();
  // Serializes the same message object that was published, so the uid shown is the one subscribers
  // received.
  PrintLine(vesk::StrCat("published on ", hubsim::kCoreEventTopic, ": ", json ? *json : json.error().message()));
  return 0;
}

// Sends the request and listens for the whole wait. A failure to connect or ask gives status 1,
// while a completed wait without reports gives status 3.
int Discover(const Args& args) {
  if (auto bad = UnknownOption(args, {"--wait"})) return UsageError(vesk::StrCat("unknown option ", *bad), kDiscoverUsage);
  double wait = 2;
  if (!ParseNumber(args.Get("--wait", "2"), 0.001, 3600, wait)) return UsageError("--wait needs seconds", kDiscoverUsage);
  auto transport = Connect(args, "discovery");
  if (!transport) return Failure(transport.error().message());
  auto reports = hubsim::Discover(**transport, std::chrono::milliseconds(static_cast<int64_t>(wait * 1000)));
  if (!reports) return Failure(reports.error().message());
  for (const auto& r : *reports) PrintLine(vesk::StrCat("report on ", r.topic, ": ", r.json));
  if (reports->empty()) {
    PrintLine("no discovery report");
    return kNoAnswerExit;
  }
  return 0;
}

}  // namespace

// Checks in a fixed order: the command name, the syntax of the options, help, stray words, and
// then the command's own checks. Finding the name first is what lets the later errors show that
// command's usage text.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kUsageExit;
  }
  const std::string_view command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  auto usage = kCommandUsages.find(command);
  if (usage == kCommandUsages.end()) return UsageError(vesk::StrCat("unknown command ", command), kUsage);
  // Index 2 skips the program name and the command.
  auto args = ParseArgs(argc, argv, 2);
  if (!args) return UsageError(args.error().message(), usage->second);
  // Answered before options are checked by name, so help appears even beside an unknown option. It
  // has to be parsed as a flag, though: in "serve --token --help" it is the token's value.
  if (args->Has("--help") || args->Has("-h")) {
    std::fputs(usage->second, stdout);
    return 0;
  }
  // Only "command" takes a positional word, its message type, and it checks the number of words
  // itself.
  if (command != "command" && !args->words.empty()) {
    return UsageError(vesk::StrCat("unexpected argument ", args->words[0]), usage->second);
  }
  // Set before the dispatch so that it already applies while the command connects.
  vesk::log::SetLevel(args->Has("--verbose") ? vesk::log::Level::kInfo : vesk::log::Level::kWarning);

  if (command == "serve") return Serve(*args);
  if (command == "events") return Events(*args);
  if (command == "command") return Command(*args);
  if (command == "notify") return Notify(*args);
  // Only "discover" is left here, because the lookup in kCommandUsages has turned away unknown
  // names.
  return Discover(*args);
}
