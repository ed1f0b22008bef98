// Power cuts at every step of the service's durable writes, on a simulated disk: the first
// copy of the settings, a settings save, and the spool through appends, merges into one
// file, flushes, deliveries (removals), a returned batch written sealed, and the flush of
// an orderly stop. After each cut the disk is "restarted" (what a power cut leaves, in
// three readings: names and data lost, names kept and data lost, torn writes) and the
// service's own start-up steps are run on what survived: they must succeed (no crash
// loop), the settings must be the old or the new ones, and no spooled event older than
// the flush interval may be missing.
//
// The run prints a summary of how many cut points each scenario had and what they left.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "src/export/backlog.h"
#include "src/model/configs.h"
#include "tests/src/export/event_batches.h"
#include "tests/support/log_capture.h"
#include "tests/support/sim_disk.h"
#include "vesklib/utils/file_utils.h"

namespace lumetra {
namespace {

using testsupport::SimulatedDisk;
using Cut = SimulatedDisk::Cut;

constexpr const char* kWork = "/hub/work";
constexpr const char* kConfig = "/hub/work/data/config.json";
constexpr const char* kDefaults = "/hub/work/defaults/config.json";
constexpr const char* kSpool = "/hub/work/data/spool";

constexpr const char* kDefaultSettings =
    R"({"mqtt_server_uri":"tcp://127.0.0.1:1883","log_level":"info","batch_size":100,"batch_interval":60,)"
    R"("partner_id":""})";
constexpr const char* kOldSettings =
    R"({"mqtt_server_uri":"tcp://127.0.0.1:1883","log_level":"info","batch_size":100,"batch_interval":60,)"
    R"("partner_id":"old-partner"})";

const char* CutName(Cut how) {
  switch (how) {
    case Cut::kLoseUnsynced: return "names and data lost";
    case Cut::kNamesKept: return "names kept, data lost";
    case Cut::kTorn: return "torn writes";
  }
  return "?";
}

// What one scenario found over all its cut points: outcome -> how many cuts left it.
struct Findings {
  uint64_t cut_points = 0;
  std::map<std::string, uint64_t> outcomes;
};

struct Scenario {
  std::string name;
  std::function<void(SimulatedDisk&)> prepare;
  // Runs the work on the disk; the power may go at any step of it.
  std::function<void(SimulatedDisk&)> run;
  // Runs the start-up on what survived; adds a test failure for a broken promise and
  // returns the outcome to count.
  std::function<std::string(SimulatedDisk&, const std::string& where)> restart;
};

// Runs `s` once without a cut to count its steps, then once per step and kind of cut.
Findings CutEverywhere(const Scenario& s) {
  Findings found;
  uint64_t steps = 0;
  {
    SimulatedDisk disk;
    s.prepare(disk);
    s.run(disk);
    steps = disk.Steps();
    disk.Reboot();
    s.restart(disk, s.name + ", no cut");
  }
  EXPECT_GT(steps, 0u) << s.name;
  for (Cut how : {Cut::kLoseUnsynced, Cut::kNamesKept, Cut::kTorn}) {
    for (uint64_t step = 0; step < steps; ++step) {
      SimulatedDisk disk;
      s.prepare(disk);
      disk.CutAt(step, how);
      s.run(disk);
      EXPECT_TRUE(disk.PowerCut()) << s.name << " step " << step;
      disk.Reboot();
      const std::string where = s.name + ", cut at step " + std::to_string(step) + " (" + CutName(how) + ")";
      ++found.cut_points;
      ++found.outcomes[s.restart(disk, where)];
    }
  }
  return found;
}

// ---- settings ----

void PrepareFirstStart(SimulatedDisk& disk) {
  disk.AddDir(std::string(kWork) + "/data");
  disk.AddDir(std::string(kWork) + "/defaults");
  disk.PutFile(kDefaults, kDefaultSettings);
}

// Start-up's first two steps; false where the service would stop.
bool StartSettings(SimulatedDisk& disk, ConfigValues& values, std::string& error) {
  auto configs = NewConfigs(kWork, disk);
  if (!configs) {
    error = "Can't copy config file: " + configs.error().message();
    return false;
  }
  if (vesk::Status s = (*configs)->LoadFromFile(); !s.ok()) {
    error = "Can't load config file: " + s.message();
    return false;
  }
  values = (*configs)->Values();
  return true;
}

std::string RestartSettings(SimulatedDisk& disk, const std::string& where, const std::set<std::string>& allowed) {
  const bool present = disk.Content(kConfig).has_value();
  const bool empty = present && disk.Content(kConfig)->empty();
  vesk::log::ScopedCapture capture(vesk::log::Level::kInfo);
  ConfigValues values;
  std::string error;
  if (!StartSettings(disk, values, error)) {
    ADD_FAILURE() << where << ": the start stops: " << error;
    return "start fails";
  }
  EXPECT_TRUE(allowed.count(values.PartnerId)) << where << ": partner id '" << values.PartnerId << "'";
  // The start after this one reads the same settings: nothing is left to repair.
  ConfigValues again;
  EXPECT_TRUE(StartSettings(disk, again, error)) << where << ": " << error;
  EXPECT_EQ(again.PartnerId, values.PartnerId) << where;
  auto names = disk.List(std::string(kWork) + "/data");
  EXPECT_EQ(names.value_or(std::vector<std::string>{}), std::vector<std::string>{"config.json"}) << where << ": a temporary file is left";
  const std::string settings = values.PartnerId.empty() ? "defaults" : values.PartnerId;
  if (!present) return "file absent, seeded at restart; settings " + settings;
  if (empty) {
    EXPECT_TRUE(capture.sink().Contains("is empty (left by an interrupted write): seeded again")) << where;
    return "0-byte file, seeded again at restart; settings " + settings;
  }
  return "file whole; settings " + settings;
}

TEST(PowerCutTest, SettingsSurviveACutAnywhereInTheFirstStartAndInASave) {
  std::vector<std::pair<std::string, Findings>> summary;

  Scenario first_start{
      "first start (settings seeded from defaults/)",
      PrepareFirstStart,
      [](SimulatedDisk& disk) {
        vesk::log::ScopedCapture quiet(vesk::log::Level::kInfo);
        ConfigValues values;
        std::string error;
        StartSettings(disk, values, error);
      },
      [](SimulatedDisk& disk, const std::string& where) { return RestartSettings(disk, where, {""}); }};
  summary.emplace_back(first_start.name, CutEverywhere(first_start));

  Scenario configured{
      "first start, then configured at once",
      PrepareFirstStart,
      [](SimulatedDisk& disk) {
        vesk::log::ScopedCapture quiet(vesk::log::Level::kInfo);
        auto configs = NewConfigs(kWork, disk);
        if (!configs || !(*configs)->LoadFromFile().ok()) return;
        (*configs)->Update([](ConfigValues& c) { c.PartnerId = "new-partner"; });
        (void)(*configs)->SaveToFile();
      },
      [](SimulatedDisk& disk, const std::string& where) { return RestartSettings(disk, where, {"", "new-partner"}); }};
  summary.emplace_back(configured.name, CutEverywhere(configured));

  Scenario save{
      "settings save (a new partner id)",
      [](SimulatedDisk& disk) {
        PrepareFirstStart(disk);
        disk.PutFile(kConfig, kOldSettings);
      },
      [](SimulatedDisk& disk) {
        Configs configs(kWork, disk);
        ASSERT_TRUE(configs.LoadFromFile().ok());
        configs.Update([](ConfigValues& c) { c.PartnerId = "new-partner"; });
        vesk::log::ScopedCapture quiet(vesk::log::Level::kInfo);
        (void)configs.SaveToFile();
      },
      [](SimulatedDisk& disk, const std::string& where) {
        return RestartSettings(disk, where, {"old-partner", "new-partner"});
      }};
  summary.emplace_back(save.name, CutEverywhere(save));

  for (const auto& [name, found] : summary) {
    std::printf("[power cut] %s: %llu cut points\n", name.c_str(), static_cast<unsigned long long>(found.cut_points));
    for (const auto& [outcome, n] : found.outcomes) {
      std::printf("[power cut]   %4llu x %s\n", static_cast<unsigned long long>(n), outcome.c_str());
    }
  }
}

// ---- the spool ----

// The spool's life through an outage and the partner's return, on a clock the test moves:
// sixteen batches of two events, ten seconds apart, appended two to a file (the merge
// limit is four events), flushed when due; two deliveries in the middle; at the end every
// file delivered, a batch taken from memory and returned (written sealed), one more
// spooled behind it, and the flush of an orderly stop.
class SpoolRun {
 public:
  static constexpr auto kSyncInterval = std::chrono::seconds(30);
  static constexpr auto kTick = std::chrono::seconds(10);

  explicit SpoolRun(SimulatedDisk& disk) : disk_(disk) {}

  void Run() {
    vesk::log::ScopedCapture quiet(vesk::log::Level::kInfo);
    exporter::SpoolLimits limits;
    limits.sync_interval = kSyncInterval;
    exporter::Backlog backlog(exporter::SpoolDir(kSpool, disk_), limits, 1, counters_, time_);
    if (!backlog.Load().ok()) return;
    backlog.SetMergeLimit(4);
    uint64_t batch = 0;
    for (; batch < 16; ++batch) {
      Add(backlog, batch, false);
      time_.Advance(kTick);
      Step([&] { backlog.SyncIfDue(); });
      if (batch == 5 || batch == 11) Deliver(backlog);
    }
    while (Deliver(backlog)) {
    }
    Add(backlog, batch++, true);  // kept in memory: the partner answers again
    Step([&] {
      auto item = backlog.Take();
      if (item) backlog.Return(*item);  // the upload failed: written sealed
    });
    Add(backlog, batch++, false);
    Step([&] { backlog.PersistAll(true); });
  }

  // The batches that must survive a cut where this run stopped: those spooled more than
  // the flush interval before the cut, and everything once the stop's flush is done.
  std::set<uint64_t> MustSurvive() const {
    std::set<uint64_t> out;
    for (const auto& [batch, at] : spooled_at_) {
      if (delivered_.count(batch)) continue;
      if (!cut_at_ || *cut_at_ - at > kSyncInterval) out.insert(batch);
    }
    return out;
  }
  const std::set<uint64_t>& Delivered() const { return delivered_; }
  std::set<uint64_t> Spooled() const {
    std::set<uint64_t> out;
    for (const auto& [batch, at] : spooled_at_) out.insert(batch);
    return out;
  }

  static std::vector<uint64_t> Events(uint64_t batch) { return {2 * batch, 2 * batch + 1}; }

 private:
  void Add(exporter::Backlog& backlog, uint64_t batch, bool memory) {
    Step([&] {
      backlog.Add(exporter::Batch{"events", "p", exporter::testing::BatchBody(gz_, 2 * batch, 2), 2}, memory);
      spooled_at_[batch] = time_.Now();
    });
  }
  // Takes the oldest batch and delivers it; false when none was there.
  bool Deliver(exporter::Backlog& backlog) {
    bool took = false;
    Step([&] {
      auto item = backlog.Take();
      if (!item || !item->batch) return;
      took = true;
      std::vector<uint64_t> numbers = exporter::testing::Numbers(item->batch->body);
      backlog.Remove(*item);
      for (uint64_t n : numbers) delivered_.insert(n / 2);
    });
    return took && !cut_at_;
  }
  // Runs one step of the service unless the power is gone already, and notes when it went.
  void Step(const std::function<void()>& step) {
    if (cut_at_) return;
    step();
    if (disk_.PowerCut()) cut_at_ = time_.Now();
  }

  SimulatedDisk& disk_;
  vesk::SimulatedTime time_;
  exporter::ExportCounters counters_;
  vesk::transport::MsgCompressor gz_;
  std::map<uint64_t, vesk::TimeSource::TimePoint> spooled_at_;
  std::set<uint64_t> delivered_;
  std::optional<vesk::TimeSource::TimePoint> cut_at_;
};

TEST(PowerCutTest, SpooledEventsOlderThanTheFlushIntervalSurviveACutAnywhere) {
  std::map<std::string, uint64_t> outcomes;
  uint64_t steps = 0;
  {
    SimulatedDisk disk;
    disk.AddDir(kSpool);
    SpoolRun(disk).Run();
    steps = disk.Steps();
  }
  ASSERT_GT(steps, 40u);
  uint64_t cut_points = 0;
  for (Cut how : {Cut::kLoseUnsynced, Cut::kNamesKept, Cut::kTorn}) {
    for (uint64_t step = 0; step < steps; ++step) {
      const std::string where = "spool, cut at step " + std::to_string(step) + " (" + CutName(how) + ")";
      SimulatedDisk disk;
      disk.AddDir(kSpool);
      disk.CutAt(step, how);
      SpoolRun run(disk);
      run.Run();
      ASSERT_TRUE(disk.PowerCut()) << where;
      disk.Reboot();
      ++cut_points;

      // Start again: the spool loads and every file reads or is set aside; none blocks.
      vesk::log::ScopedCapture capture(vesk::log::Level::kInfo);
      exporter::ExportCounters counters;
      exporter::Backlog backlog(exporter::SpoolDir(kSpool, disk), exporter::SpoolLimits{}, 1, counters);
      ASSERT_TRUE(backlog.Load().ok()) << where;
      std::set<uint64_t> found;
      size_t takes = 0;
      while (auto item = backlog.Take()) {
        ASSERT_TRUE(item->batch) << where << ": " << item->read_error;
        for (uint64_t n : exporter::testing::Numbers(item->batch->body)) found.insert(n / 2);
        backlog.Remove(*item);
        ASSERT_LT(++takes, 100u) << where;
      }
      EXPECT_EQ(backlog.Size(), 0u) << where;
      auto left = disk.List(kSpool);
      ASSERT_TRUE(left.has_value());
      EXPECT_TRUE(left->empty()) << where << ": " << left->size() << " files left after the drain";
      for (uint64_t batch : run.MustSurvive()) {
        EXPECT_TRUE(found.count(batch)) << where << ": batch " << batch << " (events " << 2 * batch << ", "
                                        << 2 * batch + 1 << ") lost although older than the flush interval";
      }
      const int partly = capture.sink().Count("Spool file partly damaged");
      const int skipped = capture.sink().Count("Spool file skipped");
      bool young_lost = false;
      bool sent_again = false;
      for (uint64_t b : run.Spooled()) {
        if (run.Delivered().count(b)) {
          sent_again = sent_again || found.count(b);
        } else {
          young_lost = young_lost || !found.count(b);
        }
      }
      std::string outcome;
      if (partly) outcome += "damaged tail set aside (complete batches before it sent); ";
      if (skipped) outcome += "file with nothing readable skipped; ";
      if (young_lost) outcome += "events younger than the flush interval lost; ";
      if (sent_again) outcome += "a delivered batch came back (sent twice); ";
      if (outcome.empty()) outcome = "clean; ";
      outcomes[outcome.substr(0, outcome.size() - 2)]++;
    }
  }
  std::printf("[power cut] spool (appends, merges, flushes, removals, a sealed write, a stop): %llu cut points\n",
              static_cast<unsigned long long>(cut_points));
  for (const auto& [outcome, n] : outcomes) {
    std::printf("[power cut]   %4llu x %s\n", static_cast<unsigned long long>(n), outcome.c_str());
  }
}

}  // namespace
}  // namespace lumetra
