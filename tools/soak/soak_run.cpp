/*
 * Runs the whole soak and judges it. Run() starts the peers, then the service, then the event
 * stream and the command thread, and works through the schedule on the calling thread; Execute()
 * turns a step into a FaultWindow holding its times and log counts. The two ledgers gather what
 * was sent and what came back, and Report() sets the losses against the windows. Events, commands
 * and windows share one clock, Now(), without which a loss could not be placed in a fault.
 * Commands are paused around broker restarts and hostile topics, where replies could be cut off.
 */
#include "tools/soak/soak_run.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/process/service_process.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/raw_mqtt_client.h"
#include "tools/hubsim/cloud_bridge.h"
#include "tools/hubsim/connect.h"
#include "tools/hubsim/core_controller.h"
#include "tools/hubsim/sample_site.h"
#include "tools/soak/command_client.h"
#include "tools/soak/command_ledger.h"
#include "tools/soak/event_ledger.h"
#include "tools/soak/event_stream.h"
#include "tools/soak/log_watch.h"
#include "tools/soak/malformed_payloads.h"
#include "tools/soak/partner_watch.h"
#include "tools/soak/proc_watch.h"
#include "tools/soak/schedule.h"
#include "vesklib/json/value.h"
#include "vesklib/utils/strcat.h"

namespace lumetra::soak {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kHubToken = "soak-hub-token-0123456789";
// How long the soak waits for the service to come back after a fault before it calls
// the window unrecovered and goes on.
constexpr auto kRecoveryWait = 60s;
// Leads of the windows: events published this long before a fault may still travel in it.
constexpr double kBrokerLead = 1.0;   // in flight to the service when the broker stops
constexpr double kPartnerLead = 2.0;  // collected into a batch (1 s interval) posted in the fault
constexpr double kHostileLead = 0.5;
constexpr double kReconfigLead = 2.0;  // held by the batch sender of the old flow

double Mb(int64_t kb) { return static_cast<double>(kb) / 1024.0; }

// "1.5": a figure with one decimal for the progress lines.
std::string Fixed(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

// One object serves one run. The order of the members matters on the way out, the early returns of
// a failed set-up included: they are destroyed last to first, so client_, bridge_ and core_ go
// before the hub_ they were built on, partner_ before the events_ it writes to, and proc_ before
// the service_ its callback asks.
class Soak {
 public:
  explicit Soak(const SoakSettings& s) : s_(s), t0_(Clock::now()) {}
  int Run();

 private:
  double Now() const { return std::chrono::duration<double>(Clock::now() - t0_).count(); }
  // Called from the main and the command thread; one printf per line keeps lines whole, and the
  // flush shows progress at once when the output goes to a file or pipe.
  void Say(const std::string& line) const {
    std::printf("[%7.1fs] %s\n", Now(), line.c_str());
    std::fflush(stdout);
  }
  vesk::Status StartPeers();
  vesk::Status StartService();
  // Sleeps until `t` (run time), waking early when the service crashed.
  void SleepUntil(double t) const;
  void PauseCommands();
  void ResumeCommands();
  // Waits until an event published after `t` was delivered; its publish time.
  std::optional<double> WaitRecovered(double t, std::chrono::seconds limit = kRecoveryWait) const;
  void CommandLoop();

  void Execute(const Step& step);
  void BrokerRestart(FaultWindow& w, const Step& step);
  void PartnerFault(FaultWindow& w, const Step& step);
  void Flood(FaultWindow& w, const Step& step);
  void HostileTopics(FaultWindow& w);
  void Reconfigure(FaultWindow& w);
  void Drain();
  // Once per run, when the service stops answering: every thread's stack (gdb, when
  // installed) into the work directory, to show where it waits.
  void DumpStacksOnce(const std::string& why);
  int Report();
  void PrintMinuteRows() const;

  const SoakSettings s_;
  const Clock::time_point t0_;
  std::string work_dir_;
  std::unique_ptr<testsupport::MosquittoBroker> broker_;
  EventLedger events_;
  CommandLedger commands_;
  std::unique_ptr<PartnerWatch> partner_;
  std::unique_ptr<vesk::MqttTransport> hub_;
  std::unique_ptr<hubsim::CoreController> core_;
  std::unique_ptr<hubsim::CloudBridge> bridge_;
  std::unique_ptr<CommandClient> client_;
  std::unique_ptr<process::ServiceProcess> service_;
  std::unique_ptr<ProcWatch> proc_;
  std::unique_ptr<LogWatch> log_;
  std::unique_ptr<EventStream> stream_;

  std::atomic<bool> commands_on_{false};
  // Held while the command loop checks commands_on_ and sends, and while a pause turns it off.
  std::mutex send_mu_;
  std::atomic<bool> stop_commands_{false};
  std::thread command_thread_;

  // One entry per executed step, in time order. The fault handlers do not fill in "recovered";
  // Report() takes it from the windows the event ledger returns.
  std::vector<FaultWindow> windows_;
  // Runs so far of each fault, indexed by FaultKind. Execute() raises the count before the handler
  // runs, which BrokerRestart() relies on.
  std::array<int, kFaultKinds> counts_{};
  int reconfigurations_ = 0;
  int skipped_ = 0;
  std::map<std::string, int> hostile_drops_;  // label -> connection drops the service logged
  int flood_payloads_ = 0;
  std::map<std::string, int> flood_kinds_;
  ProcSample at_start_, at_end_;
  double ready_at_ = 0;
  double ended_at_ = 0;
  // Copied from proc_ before the service is taken down, so an exit caused by the run's own ending
  // is not counted as a crash.
  bool crash_seen_ = false;
  // Empty until the stacks are dumped; it serves as the once-only flag and also makes Run() keep
  // the work directory.
  std::string stacks_file_;
};

// Starts what the service will talk to, in order of need: the broker first, as its URI goes to the
// hub's transport, which the core controller, the bridge and the command client then share. The
// first failure is returned as it is, and what already started is left to the destructors.
vesk::Status Soak::StartPeers() {
  testsupport::MosquittoOptions mo;
  // A generous queue per subscriber: a burst the service takes late is then not dropped
  // by the broker, so a loss is the service's.
  mo.config_lines = {"max_queued_messages 100000"};
  auto broker = testsupport::MosquittoBroker::Start(mo);
  if (!broker) return broker.error();
  broker_ = std::move(*broker);

  partner_ = std::make_unique<PartnerWatch>(kHubToken, events_);
  if (auto st = partner_->Start(); !st.ok()) return st;

  hubsim::ConnectOptions co;
  co.broker_uri = broker_->Uri();
  co.client_id_prefix = "soak-hub";
  auto hub = hubsim::ConnectTransport(co);
  if (!hub) return hub.error();
  hub_ = std::move(*hub);
  core_ =
      std::make_unique<hubsim::CoreController>(*hub_, hubsim::CoreControllerOptions{hubsim::SampleSite(), false, {}});
  if (auto st = core_->Start(); !st.ok()) return st;
  bridge_ = std::make_unique<hubsim::CloudBridge>(*hub_, hubsim::CloudBridgeOptions{kHubToken, {}});
  if (auto st = bridge_->Start(); !st.ok()) return st;
  client_ = std::make_unique<CommandClient>(*hub_, commands_, [this] { return Now(); });
  return client_->Start();
}

vesk::Status Soak::StartService() {
  auto dir = process::MakeWorkDir("lumetra-soak");
  if (!dir) return dir.error();
  work_dir_ = *dir;
  auto config = process::LoadSampleConfig(s_.source_dir);
  if (!config) return config.error();
  auto& c = config->as_object();
  c["mqtt_server_uri"] = broker_->Uri();
  c["mqtt_client_id_prefix"] = "lumetra-soak";
  c["data_ex_url"] = partner_->BaseUrl();
  c["partner_id"] = "soak-0";
  c["meter_id"] = "meter-0";
  c["dev_hub_token"] = "";  // the token comes from the hub's cloud bridge, as on a hub
  c["batch_size"] = 100;
  // kPartnerLead is chosen for this interval; a longer one would let events published earlier
  // still fall into a fault, so the two change together.
  c["batch_interval"] = 1;
  c["log_level"] = "info";
  c["log_file"] = work_dir_ + "/lumetra.log";
  log_ = std::make_unique<LogWatch>(work_dir_ + "/lumetra.log");

  auto service = process::ServiceProcess::Start(
      s_.lumetra, work_dir_, vesk::json::ToJson(*config), s_.source_dir + "/defaults/app-manifest.json",
      {{"LUMETRA_INTERNET_CHECK_HOST", "localhost"}, {"LUMETRA_HTTP_TIMEOUT_MS", std::to_string(s_.http_timeout_ms)}});
  if (!service) return service.error();
  service_ = std::move(*service);

  // The export subscribes the device topics before it uploads the site structure, so the
  // first site document says the service is ready for events.
  const auto deadline = Clock::now() + 90s;
  while (partner_->Tally().site_documents == 0) {
    // Checked on each pass so that a service that exits early is reported as such, and not after
    // 90 s as a missing upload.
    if (!service_->Running()) return vesk::Error("the service exited during start-up");
    if (Clock::now() > deadline) return vesk::Error("the service did not upload the site structure within 90 s");
    std::this_thread::sleep_for(100ms);
  }
  // The watch begins only now, so an exit during start-up is a set-up failure and not a crash. Its
  // callback reads service_, so proc_ has to be stopped before service_ is reset.
  proc_ = std::make_unique<ProcWatch>(service_->pid(), [this] { return service_->Running(); });
  proc_->Start();
  return {};
}

// Sleeps in naps of at most 0.1 s so that a crash is noticed quickly: with 0.25 s left it naps
// about 0.1, 0.1 and 0.05. A time already past returns at once. The return does not tell a crash
// from the time being reached, so a caller that cares must ask proc_.
void Soak::SleepUntil(double t) const {
  while (!proc_->crashed()) {
    const double left = t - Now();
    if (left <= 0) return;
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, 0.1)));
  }
}

// Polls the event ledger every 100 ms. The result is a publish time, so subtracting w.end tells
// how long after the fault an event that got through was published, not how long it travelled.
// Nothing comes back on time-out or once the service has crashed.
std::optional<double> Soak::WaitRecovered(double t, std::chrono::seconds limit) const {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline && !proc_->crashed()) {
    if (auto at = events_.FirstDeliveredAfter(t)) return at;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// Turns commands off before a fault that may cut the connection, so a reply lost with it is not
// blamed on the service. The wait is limited to 3 s: a service that no longer answers must not
// hold up the run.
void Soak::PauseCommands() {
  {
    // A command the loop is sending right now is in the ledger once this lock is ours, so
    // the wait below covers it: none leaves after the broker has gone.
    std::lock_guard lock(send_mu_);
    commands_on_ = false;
  }
  // Let the replies to commands already sent come back before the connection goes.
  const auto deadline = Clock::now() + 3s;
  while (commands_.Outstanding() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
}

void Soak::ResumeCommands() {
  // The hub's own reply subscription must be back too, or a reply would be lost on the
  // soak's side and blamed on the service.
  if (!client_->WaitRepliesFlow(30s)) Say("warning: the soak's reply subscription did not come back within 30 s");
  // Turned on even after the warning, so commands go on being sent and an unanswered one shows in
  // the report.
  commands_on_ = true;
}

// Sends a state query every command_every seconds, the first right after the thread starts. The
// next turn moves on by a fixed step even while commands are off, so turns missed in a pause are
// dropped, not sent in a burst afterwards: with 5 s between commands, a pause from 12 to 21 s
// loses the turns at 15 and 20, and the next goes out at 25.
void Soak::CommandLoop() {
  auto next = Clock::now();
  const auto every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s_.command_every));
  while (!stop_commands_.load()) {
    std::this_thread::sleep_for(50ms);
    if (Clock::now() < next) continue;
    next += every;
    std::lock_guard lock(send_mu_);
    if (!commands_on_.load()) continue;
    if (auto uid = client_->Send("cmd.app.get_state"); !uid) Say("command not sent: " + uid.error().message());
  }
}

// The window opens only after the pause, so the wait for replies is not counted as part of the
// fault. It closes when Restart() has returned, so recovery is measured from the broker's return.
// Commands resume last, after the wait for a delivered event.
void Soak::BrokerRestart(FaultWindow& w, const Step& step) {
  PauseCommands();
  // Execute() has already counted this restart, so the first sees 1 and is an orderly Stop(), the
  // second sees 2 and is a Kill(), and so on in turn.
  const bool kill = counts_[static_cast<int>(FaultKind::kBrokerRestart)] % 2 == 0;  // every other one a crash
  w.lead = kBrokerLead;
  w.start = Now();
  if (kill) {
    broker_->Kill();
  } else if (auto st = broker_->Stop(); !st.ok()) {
    Say("broker stop: " + st.message());
  }
  SleepUntil(w.start + step.length);
  if (auto st = broker_->Restart(); !st.ok()) Say("broker restart failed: " + st.message());
  w.end = Now();
  auto back = WaitRecovered(w.end);
  Say(vesk::StrCat("broker restart #", w.number, kill ? " (SIGKILL)" : " (SIGTERM)", ": down ", Fixed(w.end - w.start),
                   " s; ",
                   back ? vesk::StrCat("probe delivered: service re-subscribed within ", Fixed(*back - w.end),
                                       " s of the broker's return")
                        : std::string("NO probe delivered within 60 s: subscriptions not restored")));
  ResumeCommands();
}

// Switches the partner into the fault, lets it last, then undoes it and waits for a delivery.
// Commands keep running, as this fault leaves the broker alone.
void Soak::PartnerFault(FaultWindow& w, const Step& step) {
  w.lead = kPartnerLead;
  w.start = Now();
  std::string what;
  switch (step.kind) {
    case FaultKind::kPartner500:
      partner_->AnswerStatus(500);
      what = "answering 500";
      break;
    case FaultKind::kPartnerHang:
      // The answer must come later than the service gives up: a time-out of 5000 ms makes the hold
      // 8000 ms. The 3 s margin is added to http_timeout_ms, so changing the time-out keeps it.
      partner_->Hold(std::chrono::milliseconds(s_.http_timeout_ms + 3000));
      what = vesk::StrCat("holding answers ", s_.http_timeout_ms + 3000, " ms (HTTP time-out ", s_.http_timeout_ms,
                          " ms)");
      break;
    default:
      partner_->Refuse();
      what = "stopped (connections refused)";
      break;
  }
  SleepUntil(w.start + step.length);
  // The undoing has to match the fault: Refuse() gave up the endpoint, so a new one must be
  // started, while the other two only changed how it answers.
  if (step.kind == FaultKind::kPartnerRefused) {
    if (auto st = partner_->Return(); !st.ok()) Say("partner restart failed: " + st.message());
  } else {
    partner_->AnswerOk();
  }
  w.end = Now();
  auto back = WaitRecovered(w.end);
  Say(vesk::StrCat(FaultName(step.kind), " #", w.number, ": partner ", what, " for ", Fixed(step.length), " s; ",
                   back ? vesk::StrCat("deliveries resumed (first event published ", Fixed(*back - w.end),
                                       " s after the end arrived)")
                        : std::string("NO delivery within 60 s after the fault ended")));
}

void Soak::Flood(FaultWindow& w, const Step& step) {
  w.start = Now();
  testsupport::RawMqttClient raw(broker_->Uri(), hubsim::UniqueClientId("soak-flood"));
  // The seed follows the flood's number, 38 for the first and 69 for the second, so each flood of
  // a run has its own and a rerun uses the same ones.
  MalformedPayloads gen(static_cast<uint64_t>(w.number) * 31 + 7);
  int sent = 0;
  if (!raw.Connect()) {
    Say("flood: can't connect: " + raw.last_error());
  } else {
    const auto begin = Clock::now();
    const auto end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(step.length));
    while (Clock::now() < end && !proc_->crashed()) {
      // The due time is worked out from the start of the flood, not from the previous send: at a
      // rate of 50 per second, with 100 already sent, the next is due at 2.0 s. A late sender
      // catches up, because sleep_until returns at once for a time gone by.
      const auto due = begin + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(sent) / s_.flood_rate));
      std::this_thread::sleep_until(due);
      MalformedPayload p = gen.Next();
      // A failed publish ends the flood early; the counts below hold only payloads whose publish
      // succeeded.
      if (!raw.Publish(p.topic, p.payload, 0)) break;
      ++flood_kinds_[p.kind];
      ++sent;
    }
  }
  flood_payloads_ += sent;
  w.end = Now();
  auto back = WaitRecovered(w.end);
  Say(vesk::StrCat(
      "malformed flood #", w.number, ": ", sent, " damaged payloads in ", Fixed(step.length),
      " s beside the good events; ",
      back ? std::string("good events still delivered after it") : std::string("NO delivery within 60 s after it")));
}

// Ordinary commands are off meanwhile, so a connection drop can be set against the hostile command
// just sent and costs no other command its reply.
void Soak::HostileTopics(FaultWindow& w) {
  PauseCommands();
  w.lead = kHostileLead;
  w.start = Now();
  std::string nul = "pt:j1/mt:rsp/rt:app/rn:hubsim/ad:1";
  // The NUL is put in afterwards because a string built from a plain literal ends at the first
  // NUL. Index 10 lies inside "mt:rsp", just after the "r".
  nul.insert(10, std::string(1, '\0'));
  // MQTT allows none of these as a topic to publish to: "#" and "+" are wildcards for filters, a
  // NUL is forbidden, and a string's two-byte length ends at 65,535, which 70,000 exceeds.
  const std::vector<std::pair<std::string, std::string>> topics = {
      {"#", "resp_to \"#\""},
      {"a/+/b", "resp_to \"a/+/b\""},
      {std::string(70000, 't'), "resp_to of 70,000 bytes"},
      {nul, "resp_to with a NUL"},
  };
  // One at a time, each once the service is back from the one before, so each shows
  // what it does by itself.
  std::string what;
  for (const auto& [topic, label] : topics) {
    // The totals only grow, so the drops seen for this topic are the difference of two readings: 3
    // before and 4 after make 1.
    const int drops_before = log_->Totals().connection_losses;
    const double sent = Now();
    if (auto uid = client_->SendHostile(topic, label); !uid) Say("hostile command not sent: " + uid.error().message());
    // Gives the service a second to act on the command before its recovery is looked for.
    SleepUntil(Now() + 1.0);
    auto back = WaitRecovered(sent, 30s);
    const int drops = log_->Totals().connection_losses - drops_before;
    hostile_drops_[label] += drops;
    what += vesk::StrCat(what.empty() ? "" : "; ", label, ": ",
                         drops > 0 ? vesk::StrCat("connection dropped ", drops, "x") : std::string("connection kept"),
                         back ? "" : ", NO delivery within 30 s");
  }
  w.end = Now();
  auto back = WaitRecovered(w.end);
  Say(vesk::StrCat(
      "hostile reply topics #", w.number, ": ", what, "; ",
      back ? std::string("events delivered after them") : std::string("NO delivery within 60 s after them")));
  ResumeCommands();
}

// Resets the service, then gives it a new identity, sending the second command only after the
// first was answered. The counter is raised first, so ids run on from the soak-0 of the start-up
// configuration and do not repeat within a run: the second reconfiguration sets soak-2 and
// meter-2. Each reply may take 30 s, so the window can last about a minute.
void Soak::Reconfigure(FaultWindow& w) {
  w.lead = kReconfigLead;
  w.start = Now();
  ++reconfigurations_;
  std::string outcome;
  auto reset = client_->Send("cmd.app.factory_reset");
  if (reset && client_->WaitReply(*reset, 30s)) {
    const std::string value = vesk::StrCat("{\"partner_id\":\"soak-", reconfigurations_, "\",\"meter_id\":\"meter-",
                                           reconfigurations_, "\"}");
    auto set = client_->Send("cmd.config.extended_set", value);
    if (set && client_->WaitReply(*set, 30s)) {
      outcome = vesk::StrCat("factory reset, new partner id soak-", reconfigurations_);
    } else {
      outcome = "cmd.config.extended_set NOT answered within 30 s";
    }
  } else {
    outcome = "cmd.app.factory_reset NOT answered within 30 s";
  }
  // The decision rests on the words of the outcome: both failure texts above must keep "NOT
  // answered", or no stacks are taken.
  if (outcome.find("NOT answered") != std::string::npos) DumpStacksOnce(outcome);
  w.end = Now();
  auto back = WaitRecovered(w.end);
  Say(vesk::StrCat("reconfiguration #", w.number, ": ", outcome, "; ",
                   back ? vesk::StrCat("export resumed (first event ", Fixed(*back - w.end), " s after the new id)")
                        : std::string("NO delivery within 60 s after it")));
}

// Does nothing after the first dump, without an executable gdb, or when the service has crashed.
// The caller waits for gdb, which halts the service while attached, so its work stands still for
// that time.
void Soak::DumpStacksOnce(const std::string& why) {
  if (!stacks_file_.empty() || access("/usr/bin/gdb", X_OK) != 0 || proc_->crashed()) return;
  stacks_file_ = work_dir_ + "/stacks.txt";
  // The temporary stream closes at the end of this statement, so the heading is in the file before
  // gdb's output is appended with ">>".
  std::ofstream(stacks_file_) << "service stacks at " << Now() << " s: " << why << "\n";
  const std::string cmd =
      vesk::StrCat("/usr/bin/gdb -p ", service_->pid(), " -batch -ex 'thread apply all bt' >> ", stacks_file_, " 2>&1");
  if (std::system(cmd.c_str()) != 0) Say("gdb could not read the service's stacks");
  Say(vesk::StrCat("the service's thread stacks (", why, ") are in ", stacks_file_));
}

// Runs one step and files its window. Log lines are charged to it as the difference of the totals
// before and after, 12 and 15 giving 3, which takes in the wait for recovery as well as the fault
// itself. Steps run one after another, so no line is charged to two of them.
void Soak::Execute(const Step& step) {
  FaultWindow w;
  w.kind = step.kind;
  w.number = ++counts_[static_cast<int>(step.kind)];
  const LogCounts before = log_->Totals();
  switch (step.kind) {
    case FaultKind::kBrokerRestart:
      BrokerRestart(w, step);
      break;
    case FaultKind::kPartner500:
    case FaultKind::kPartnerHang:
    case FaultKind::kPartnerRefused:
      PartnerFault(w, step);
      break;
    case FaultKind::kMalformedFlood:
      Flood(w, step);
      break;
    case FaultKind::kHostileTopics:
      HostileTopics(w);
      break;
    case FaultKind::kReconfiguration:
      Reconfigure(w);
      break;
  }
  const LogCounts after = log_->Totals();
  w.http_errors = after.http_errors - before.http_errors;
  w.connection_losses = after.connection_losses - before.connection_losses;
  windows_.push_back(w);
  // An ordinary command open for over 30 s suggests a stuck service, so its stacks are taken now,
  // while it may still be in that state. Hostile commands are left out, and the first find is
  // enough, as the dump happens once.
  for (const CommandRecord& r : commands_.Summary().unanswered) {
    if (!r.hostile && Now() - r.sent > 30) {
      DumpStacksOnce(vesk::StrCat(r.type, " sent at ", Fixed(r.sent), " s unanswered after 30 s"));
      break;
    }
  }
}

// The first loop ends once 8 s pass without a new delivery, since a delivery restarts the count.
// It must follow the end of the event stream: while deliveries keep coming, the loop goes on.
void Soak::Drain() {
  // Everything acknowledged has arrived, or nothing moved for a while.
  uint64_t seen = events_.delivered();
  auto last_move = Clock::now();
  while (Clock::now() - last_move < 8s && !proc_->crashed()) {
    std::this_thread::sleep_for(200ms);
    const uint64_t now_seen = events_.delivered();
    if (now_seen != seen) {
      seen = now_seen;
      last_move = Clock::now();
    }
  }
  // Commands still on their way get half a minute.
  const auto deadline = Clock::now() + 30s;
  while (commands_.Outstanding() > 0 && Clock::now() < deadline && !proc_->crashed())
    std::this_thread::sleep_for(100ms);
  // Takes in uploads that the watcher's 200 ms round has not read yet, so the report counts them.
  partner_->Poll();
}

// Returns 2 when the peers or the service do not start, before the event stream and commands
// begin, and otherwise the verdict of Report(). A crash does not cut the ending short: the
// remaining steps are left, but report and clean-up still run.
int Soak::Run() {
  std::printf(
      "lumetra soak: %.0f min; %.0f device events/s (QoS 1); cmd.app.get_state every %.0f s; "
      "HTTP time-out %d ms\n",
      s_.minutes, s_.rate, s_.command_every, s_.http_timeout_ms);
  std::fflush(stdout);
  if (auto st = StartPeers(); !st.ok()) {
    std::fprintf(stderr, "soak: %s\n", st.message().c_str());
    return 2;
  }
  if (auto st = StartService(); !st.ok()) {
    std::fprintf(stderr, "soak: %s\n", st.message().c_str());
    std::ifstream out(work_dir_ + "/service.out");
    std::fprintf(stderr, "--- service output:\n%s\n", std::string(std::istreambuf_iterator<char>(out), {}).c_str());
    return 2;
  }
  ready_at_ = Now();
  Say(vesk::StrCat("service ready (site structure uploaded); broker ", broker_->Uri(), ", partner ",
                   partner_->BaseUrl(), ", work directory ", work_dir_));

  EventStreamOptions eo;
  eo.broker_uri = broker_->Uri();
  eo.rate = s_.rate;
  stream_ = std::make_unique<EventStream>(eo, events_, [this] { return Now(); });
  stream_->Start();
  commands_on_ = true;
  command_thread_ = std::thread([this] { CommandLoop(); });
  // Two seconds let the process watch, which samples once a second, take a reading with traffic
  // already flowing; that is the report's baseline.
  std::this_thread::sleep_for(2s);
  at_start_ = proc_->Latest();
  Say(vesk::StrCat("start: RSS ", Fixed(Mb(at_start_.rss_kb)), " MB, ", at_start_.threads, " threads"));

  ScheduleOptions so;
  so.total = std::chrono::seconds(static_cast<int64_t>(s_.minutes * 60));
  const std::vector<Step> steps = BuildSchedule(so);
  // Step times count from here, not from the start of the program, so a slow start-up does not eat
  // into the schedule. For a run of 10 minutes last_start is base + 588 s, with 12 s kept as the
  // tail.
  const double base = Now();
  const double last_start = base + static_cast<double>(so.total.count()) - so.tail;
  for (const Step& step : steps) {
    SleepUntil(base + step.at);
    if (proc_->crashed()) break;
    // A service that stopped recovering makes every step wait its longest; the run keeps
    // its length and leaves the rest out.
    if (Now() > last_start) {
      ++skipped_;
      continue;
    }
    Execute(step);
  }
  if (skipped_ > 0)
    Say(vesk::StrCat(skipped_, " steps left out: the run fell behind its schedule waiting for recoveries"));
  SleepUntil(base + static_cast<double>(so.total.count()));
  // Traffic ends before the drain: the command thread is joined, so it sends nothing more, and the
  // stream is stopped, so deliveries can come to rest.
  stop_commands_ = true;
  command_thread_.join();
  stream_->Stop();
  Drain();
  ended_at_ = Now();
  std::this_thread::sleep_for(1500ms);  // one more sample of the process
  at_end_ = proc_->Latest();
  crash_seen_ = proc_->crashed();
  const int status = Report();

  // The process watch goes first, or it could take the service's end for a crash while its
  // callback asks a service_ being reset. The bridge, the core controller and the partner stay
  // until the service object has gone, so it is not left without them while it shuts down.
  proc_->Stop();
  client_->Stop();
  service_.reset();
  bridge_.reset();
  core_.reset();
  partner_->Stop();
  if (s_.keep_dir || crash_seen_ || !stacks_file_.empty()) {
    std::printf("work directory kept: %s (service log lumetra.log, output service.out)\n", work_dir_.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(work_dir_, ec);
  }
  return status;
}

// Prints the figures and returns 0 for a pass, 1 for a failure. Run() must have drained and set
// ended_at_, at_end_ and crash_seen_ before.
int Soak::Report() {
  const LossReport loss = events_.Report(windows_);
  const CommandSummary cmd = commands_.Summary();
  const PartnerTally tally = partner_->Tally();
  const LogCounts logs = log_->Totals();

  std::printf("\n== soak report: %.0f s of faults and traffic ==\n", ended_at_ - ready_at_);
  std::printf("faults     ");
  for (int k = 0; k < kFaultKinds; ++k) {
    std::printf("%s%s %d", k ? ", " : "", std::string(FaultName(static_cast<FaultKind>(k))).c_str(), counts_[k]);
  }
  if (skipped_ > 0) std::printf(" (%d more left out: the run fell behind waiting for recoveries)", skipped_);
  std::printf("\n           flood payloads %d (", flood_payloads_);
  bool first = true;
  for (const auto& [kind, n] : flood_kinds_) {
    std::printf("%s%s %d", first ? "" : ", ", kind.c_str(), n);
    first = false;
  }
  std::printf(")\n");
  std::printf("events     offered %llu, acknowledged by the broker %llu, delivered %llu, lost %llu, duplicated %llu\n",
              static_cast<unsigned long long>(loss.offered), static_cast<unsigned long long>(loss.acknowledged),
              static_cast<unsigned long long>(loss.delivered), static_cast<unsigned long long>(loss.lost),
              static_cast<unsigned long long>(loss.duplicated));
  std::printf("           (%llu offered while the broker was away, never acknowledged; %llu of those still arrived)\n",
              static_cast<unsigned long long>(loss.offered - loss.acknowledged),
              static_cast<unsigned long long>(loss.unacknowledged_delivered));
  std::printf("           delivered after a failed upload of them (retried): %llu\n",
              static_cast<unsigned long long>(loss.delivered_after_failure));
  std::printf(
      "           envelopes the partner accepted from the flood: %llu without a uid (emptied by damage), "
      "%llu with a uid the soak never sent as a good event\n",
      static_cast<unsigned long long>(loss.empty_envelopes), static_cast<unsigned long long>(loss.foreign_envelopes));

  // Losses by kind of fault.
  struct KindLoss {
    int windows = 0, recovered = 0;
    uint64_t lost = 0, failed = 0, timed_out = 0;
    int http_errors = 0, connection_losses = 0;
    double longest_recovery = 0;
  };
  // Summed from two lists: the windows give counts, recoveries and log lines, while by_window
  // gives the losses and names its window by index into loss.windows.
  std::array<KindLoss, kFaultKinds> by_kind{};
  for (const FaultWindow& w : loss.windows) {
    KindLoss& k = by_kind[static_cast<int>(w.kind)];
    ++k.windows;
    if (w.recovered) {
      ++k.recovered;
      // Both are run times: a fault over at 84.0 s and a recovery at 85.5 s make 1.5 s. Windows
      // without a recovery do not enter the maximum.
      k.longest_recovery = std::max(k.longest_recovery, *w.recovered - w.end);
    }
    k.http_errors += w.http_errors;
    k.connection_losses += w.connection_losses;
  }
  for (const WindowLoss& l : loss.by_window) {
    KindLoss& k = by_kind[static_cast<int>(loss.windows[l.window].kind)];
    k.lost += l.lost;
    k.failed += l.in_failed_posts;
    k.timed_out += l.in_timed_out_posts;
  }
  std::printf("losses by fault window (each lost event counted in the window it was published in):\n");
  std::printf("  %-22s %7s %9s %7s %14s %14s %11s %10s\n", "fault", "windows", "recovered", "lost", "in POSTs -> 5xx",
              "in held POSTs", "HTTP errors", "conn. lost");
  for (int k = 0; k < kFaultKinds; ++k) {
    const KindLoss& x = by_kind[k];
    if (x.windows == 0) continue;
    std::printf("  %-22s %7d %9d %7llu %14llu %14llu %11d %10d\n",
                std::string(FaultName(static_cast<FaultKind>(k))).c_str(), x.windows, x.recovered,
                static_cast<unsigned long long>(x.lost), static_cast<unsigned long long>(x.failed),
                static_cast<unsigned long long>(x.timed_out), x.http_errors, x.connection_losses);
  }
  std::printf("  %-22s %7s %9s %7llu\n", "outside every window", "", "",
              static_cast<unsigned long long>(loss.unexplained));
  const uint64_t post_loss = by_kind[static_cast<int>(FaultKind::kPartner500)].lost +
                             by_kind[static_cast<int>(FaultKind::kPartnerHang)].lost +
                             by_kind[static_cast<int>(FaultKind::kPartnerRefused)].lost;
  const uint64_t session_loss = by_kind[static_cast<int>(FaultKind::kBrokerRestart)].lost;
  std::printf(
      "  lost to failed POSTs (partner fault windows; a failed batch is dropped): %llu "
      "(500: %llu, held past the time-out: %llu, refused: %llu)\n",
      static_cast<unsigned long long>(post_loss),
      static_cast<unsigned long long>(by_kind[static_cast<int>(FaultKind::kPartner500)].lost),
      static_cast<unsigned long long>(by_kind[static_cast<int>(FaultKind::kPartnerHang)].lost),
      static_cast<unsigned long long>(by_kind[static_cast<int>(FaultKind::kPartnerRefused)].lost));
  std::printf(
      "  lost by the clean-session design (published while the broker restarted, before the service "
      "re-subscribed): %llu\n",
      static_cast<unsigned long long>(session_loss));
  std::printf(
      "  \"HTTP publish error\" lines in the service's log: %d in all; connection-lost lines: %d; error lines: %d\n",
      logs.http_errors, logs.connection_losses, logs.error_lines);
  for (const LossReport::Range& range : loss.unexplained_ranges) {
    std::printf("  outside every window: %llu lost, published from %.1f s to %.1f s (first uid %s)\n",
                static_cast<unsigned long long>(range.count), range.first, range.last, range.first_uid.c_str());
  }
  if (!loss.by_window.empty()) {
    std::printf("windows with a loss:\n");
    for (const WindowLoss& l : loss.by_window) {
      const FaultWindow& w = loss.windows[l.window];
      std::printf(
          "  %-22s #%-3d %7.1f..%-7.1f s  lost %5llu (in POSTs answered 5xx %llu, held %llu; HTTP errors %d, "
          "conn. lost %d)%s\n",
          std::string(FaultName(w.kind)).c_str(), w.number, w.start - w.lead, w.recovered ? *w.recovered : w.end,
          static_cast<unsigned long long>(l.lost), static_cast<unsigned long long>(l.in_failed_posts),
          static_cast<unsigned long long>(l.in_timed_out_posts), w.http_errors, w.connection_losses,
          w.recovered ? "" : "  NOT RECOVERED");
    }
  }
  const KindLoss& br = by_kind[static_cast<int>(FaultKind::kBrokerRestart)];
  std::printf(
      "broker     %d restarts; a probe event arrived after %d of them (subscriptions restored); "
      "longest re-subscription %.1f s after the broker's return\n",
      br.windows, br.recovered, br.longest_recovery);
  // Starts at 1 because kBrokerRestart is 0 and has its own line just above.
  for (int k = 1; k < kFaultKinds; ++k) {
    const KindLoss& x = by_kind[k];
    if (x.windows > x.recovered) {
      std::printf("           %s: %d of %d windows never saw deliveries again\n",
                  std::string(FaultName(static_cast<FaultKind>(k))).c_str(), x.windows - x.recovered, x.windows);
    }
  }

  std::printf(
      "commands   sent %llu, answered %llu, unanswered %llu; longest reply %.2f s (%s sent at %.1f s); "
      "replies after more than 10 s: %llu\n",
      static_cast<unsigned long long>(cmd.sent), static_cast<unsigned long long>(cmd.answered),
      static_cast<unsigned long long>(cmd.sent - cmd.answered), cmd.longest, cmd.longest_type.c_str(), cmd.longest_sent,
      static_cast<unsigned long long>(cmd.late));
  std::printf("           hostile reply topics: sent %llu, answered on the fallback topic %llu\n",
              static_cast<unsigned long long>(cmd.hostile_sent), static_cast<unsigned long long>(cmd.hostile_answered));
  std::map<std::string, std::pair<int, int>> hostile_by_label;  // label -> sent, answered on the fallback topic
  for (const CommandRecord& r : cmd.hostile) {
    auto& h = hostile_by_label[r.label];
    ++h.first;
    // Counts only replies on this exact topic; a reply that came on another one leaves the sent
    // and answered figures apart.
    if (r.answered && r.reply_topic == "pt:j1/mt:evt/rt:ad/rn:lumetra/ad:1") ++h.second;
  }
  for (const auto& [label, h] : hostile_by_label) {
    std::printf("             %-26s sent %d, answered %d; the service's connection dropped %d times\n", label.c_str(),
                h.first, h.second, hostile_drops_[label]);
  }
  int listed = 0;
  for (const CommandRecord& r : cmd.unanswered) {
    if (r.hostile) continue;
    // The count is compared before it is raised, so 20 commands are printed and the 21st becomes
    // the dots.
    if (listed++ == 20) {
      std::printf("           ...\n");
      break;
    }
    std::printf("           unanswered: %s sent at %.1f s\n", r.type.c_str(), r.sent);
  }
  if (cmd.unknown_replies > 0 || cmd.extra_replies > 0) {
    std::printf("           replies to no command sent: %llu; second replies: %llu\n",
                static_cast<unsigned long long>(cmd.unknown_replies),
                static_cast<unsigned long long>(cmd.extra_replies));
  }

  // The peak is the larger of the kernel's own high-water mark and the highest sample; the former
  // also catches a rise between two samples.
  std::printf(
      "service    RSS %.1f MB at the start, %.1f MB at the end; peak %.1f MB (VmHWM); threads %d at the start, "
      "%d at the end, at most %d\n",
      Mb(at_start_.rss_kb), Mb(at_end_.rss_kb), Mb(std::max(at_end_.peak_kb, proc_->max_rss_kb())), at_start_.threads,
      at_end_.threads, proc_->max_threads());
  PrintMinuteRows();
  std::printf(
      "partner    %llu requests: %llu event batches answered 200, %llu answered 5xx, %llu held; %llu site "
      "documents; %llu rejected\n",
      static_cast<unsigned long long>(tally.requests), static_cast<unsigned long long>(tally.event_batches_ok),
      static_cast<unsigned long long>(tally.event_batches_failed),
      static_cast<unsigned long long>(tally.event_batches_held), static_cast<unsigned long long>(tally.site_documents),
      static_cast<unsigned long long>(tally.rejected));
  std::printf("           envelopes accepted by path:");
  for (const auto& [path, n] : tally.envelopes_by_path)
    std::printf(" %s %llu", path.c_str(), static_cast<unsigned long long>(n));
  std::printf("\n");
  std::printf("hub        site requests answered by the core controller %llu; token requests %llu\n",
              static_cast<unsigned long long>(core_->answered()), static_cast<unsigned long long>(bridge_->requests()));
  std::printf("crashes    %d%s\n", crash_seen_ ? 1 : 0,
              crash_seen_ ? " (the service exited during the soak; see service.out)" : " (the service ran to the end)");

  // The verdict rests on two things, a crash and unanswered commands, hostile ones included: 200
  // sent and 199 answered, with 4 of 4 hostile ones answered, leaves 1 and a FAIL. Lost events are
  // printed but change neither the result nor the exit status.
  const uint64_t unanswered = (cmd.sent - cmd.answered) + (cmd.hostile_sent - cmd.hostile_answered);
  const bool pass = !crash_seen_ && unanswered == 0;
  std::printf("result     %s", pass ? "PASS" : "FAIL");
  if (crash_seen_) std::printf(" (the service crashed)");
  if (unanswered > 0) std::printf(" (%llu commands unanswered)", static_cast<unsigned long long>(unanswered));
  if (loss.unexplained > 0)
    std::printf("; %llu losses outside every fault window", static_cast<unsigned long long>(loss.unexplained));
  std::printf("\n");
  std::fflush(stdout);
  return pass ? 0 : 1;
}

// The service's figures once a minute, then how far they moved over the last 40 minutes
// (over the last two thirds of a shorter run): a run long enough to leave its warm-up
// behind tells growth from warm-up.
void Soak::PrintMinuteRows() const {
  const std::vector<MinuteSample> rows = proc_->Rows();
  if (rows.empty()) return;
  std::printf("           minute    RSS MB  private MB  threads  open files\n");
  for (const MinuteSample& r : rows) {
    std::printf("           %6.0f  %8.1f  %10.1f  %7d  %10d\n", r.at_s / 60, Mb(r.rss_kb), Mb(r.private_kb), r.threads,
                r.open_files);
  }
  const double end_s = rows.back().at_s;
  // Rows ending at 7200 s are judged over their last 2400 s, from 4800 s on; rows ending at 1800 s
  // over 1200 s, from 600 s on.
  const double window_s = end_s >= 60 * 60 ? 40 * 60 : end_s * 2 / 3;
  const Spread spread = SpreadFrom(rows, end_s - window_s);
  // The limit is in kB, so half a megabyte for either memory figure. Threads and open files are
  // printed but not judged, and the outcome does not touch the exit status.
  const bool flat = spread.rss_kb <= 512 && spread.private_kb <= 512;
  std::printf(
      "           over the last %.0f minutes (%d rows): RSS moved %.2f MB, private %.2f MB, threads %d, open files %d "
      "(%s)\n",
      window_s / 60, spread.rows, Mb(spread.rss_kb), Mb(spread.private_kb), spread.threads, spread.open_files,
      flat ? "flat within 0.5 MB" : "NOT flat within 0.5 MB");
}

}  // namespace

// The temporary Soak lives until Run() has returned, and its destructor then ends what a failed
// set-up or the run left open.
int RunSoak(const SoakSettings& settings) { return Soak(settings).Run(); }

}  // namespace lumetra::soak
