#include "src/model/configs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "src/model/data_dir_check.h"
#include "tests/support/log_capture.h"
#include "tests/support/sim_disk.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_zone.h"

namespace lumetra {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFullFile =
    R"({"instance_address":"1","mqtt_server_uri":"tcp://127.0.0.1:1883","mqtt_server_username":"user",)"
    R"("mqtt_server_password":"pw-secret","mqtt_client_id_prefix":"lumetra","log_file":"/tmp/l.log",)"
    R"("log_level":"info","log_format":"text","configured_at":"","configured_by":"","meter_id":"m-1",)"
    R"("data_ex_url":"http://127.0.0.1:8085","dev_hub_token":"tok-secret","batch_size":100,)"
    R"("batch_interval":60,"partner_id":"p-1"})";

class ConfigsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "defaults");
  }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  fs::path config() const { return dir_ / "data" / "config.json"; }

  lumetra::testsupport::TempDir tmp_{"configs"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(ConfigsTest, NewConfigsSeedsFromDefaultsByteForByteWithOwnerOnlyMode) {
  const std::string defaults = std::string(kFullFile) + "\n  ";
  Write(dir_ / "defaults" / "config.json", defaults);
  vesk::log::ScopedCapture capture(vesk::log::Level::kInfo);
  auto configs = NewConfigs(dir_.string());
  ASSERT_TRUE(configs.has_value()) << configs.error().message();
  EXPECT_TRUE(capture.sink().Contains("Config file doesn't exist.Loading default config"));
  EXPECT_EQ(Read(config()), defaults);
  EXPECT_EQ(Mode(config()), 0600u);
  EXPECT_EQ((*configs)->path(), config().string());
  EXPECT_EQ((*configs)->WorkDir(), dir_.string());
  EXPECT_EQ((*configs)->Values(), ConfigValues{});  // not read yet
  ASSERT_TRUE((*configs)->LoadFromFile().ok());
  EXPECT_EQ((*configs)->Values().PartnerId, "p-1");
}

TEST_F(ConfigsTest, ExistingFileIsNotSeededAgain) {
  Write(config(), R"({"partner_id":"mine"})");
  Write(dir_ / "defaults" / "config.json", kFullFile);
  vesk::log::ScopedCapture capture(vesk::log::Level::kInfo);
  auto configs = NewConfigs(dir_.string());
  ASSERT_TRUE(configs.has_value());
  EXPECT_FALSE(capture.sink().Contains("Config file doesn't exist"));
  EXPECT_EQ(Read(config()), R"({"partner_id":"mine"})");
}

TEST_F(ConfigsTest, SeedingFailures) {
  struct Case {
    const char* name;
    void (*arrange)(const fs::path& dir);
    std::string want_error;  // empty: any text
  } cases[] = {
      {"defaults missing", [](const fs::path&) {}, ""},
      {"data directory missing",
       [](const fs::path& d) {
         fs::remove_all(d / "data");
         Write(d / "defaults" / "config.json", "{}");
       },
       ""},
      {"defaults is a directory", [](const fs::path& d) { fs::create_directories(d / "defaults" / "config.json"); },
       "/defaults/config.json is not a regular file"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "data");
    fs::remove_all(dir_ / "defaults");
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "defaults");
    c.arrange(dir_);
    auto configs = NewConfigs(dir_.string());
    ASSERT_FALSE(configs.has_value()) << c.name;
    EXPECT_FALSE(configs.error().message().empty()) << c.name;
    if (!c.want_error.empty()) {
      EXPECT_EQ(configs.error().message(), dir_.string() + c.want_error) << c.name;
    }
  }
}

// A 0-byte file is what an interrupted write leaves (the name reached the disk, the data
// did not): it is seeded again and said so, instead of stopping every start for ever.
TEST_F(ConfigsTest, EmptyFileIsSeededAgainWithAnErrorLineNamingIt) {
  Write(config(), "");
  Write(dir_ / "defaults" / "config.json", kFullFile);
  vesk::log::ScopedCapture capture(vesk::log::Level::kInfo);
  auto configs = NewConfigs(dir_.string());
  ASSERT_TRUE(configs.has_value()) << configs.error().message();
  EXPECT_TRUE(capture.sink().Contains("ERRO")) << capture.sink().All();
  EXPECT_TRUE(capture.sink().Contains("<main> " + config().string() +
                                      " is empty (left by an interrupted write): seeded again from " +
                                      (dir_ / "defaults" / "config.json").string()))
      << capture.sink().All();
  EXPECT_FALSE(capture.sink().Contains("Config file doesn't exist"));
  EXPECT_EQ(Read(config()), kFullFile);
  EXPECT_EQ(Mode(config()), 0600u);
  ASSERT_TRUE((*configs)->LoadFromFile().ok());
  EXPECT_EQ((*configs)->Values().PartnerId, "p-1");
}

// A file with content that does not read is the owner's to mend: never overwritten, and
// one line says where it goes wrong, the same at start and in a check.
TEST_F(ConfigsTest, DamagedFileIsKeptAndItsFaultNamedByLineAndColumn) {
  const std::string path = config().string();
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // the whole message, or its start when it ends in ": "
  } cases[] = {
      {"cut short", "{\"partner_id\":\"p-1\",\n \"meter_id\":\"m",
       path + ":2:15: unexpected end of file, expected '\"' to close the string (the file is cut short)"},
      {"missing comma", "{\"partner_id\":\"p-1\"\n \"meter_id\":\"m\"}",
       path + ":2:2: expected ',' or '}' after a member"},
      {"stray text after", "{\"partner_id\":\"p-1\"} x", path + ":1:22: unexpected text after the end of the value"},
      {"wrong type", "{\"partner_id\":\"p-1\",\n  \"batch_size\": \"ten\"}", path + ":2:17: Configs.batch_size: "},
      {"wrong type, key in other case", R"({"Batch_Size":"ten"})", path + ": Configs.batch_size: "},
      {"a directory", "", path + " is a directory, not a settings file"},
  };
  for (const auto& c : cases) {
    fs::remove_all(config());
    if (std::string(c.name) == "a directory") {
      fs::create_directories(config());
    } else {
      Write(config(), c.content);
    }
    Write(dir_ / "defaults" / "config.json", kFullFile);
    vesk::log::ScopedCapture capture(vesk::log::Level::kInfo);
    auto configs = NewConfigs(dir_.string());
    ASSERT_TRUE(configs.has_value()) << c.name;
    // Not taken for missing: nothing seeded, nothing overwritten.
    EXPECT_FALSE(capture.sink().Contains("Config file doesn't exist")) << c.name;
    vesk::Status loaded = (*configs)->LoadFromFile();
    ASSERT_FALSE(loaded.ok()) << c.name;
    // A want ending in ": " is the start of the message (the decoder's own words follow).
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(loaded.message().rfind(c.want, 0), 0u) << c.name << ": " << loaded.message();
    } else {
      EXPECT_EQ(loaded.message(), c.want) << c.name;
    }
    EXPECT_EQ(loaded.message().find('\n'), std::string::npos) << c.name;
    if (fs::is_regular_file(config())) {
      EXPECT_EQ(Read(config()), c.content) << c.name;
    }

    // A check of a copy names the original file and says the same.
    ConfigValues values;
    if (fs::is_regular_file(config())) {
      EXPECT_EQ(DecodeSettingsText(path, c.content, values).message(), loaded.message()) << c.name;
    }
  }
}

TEST_F(ConfigsTest, ByteOrderMarkIsPassedOver) {
  Write(config(), "\xEF\xBB\xBF" + std::string(kFullFile));
  Configs configs(dir_.string());
  vesk::Status loaded = configs.LoadFromFile();
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  EXPECT_EQ(configs.Values().PartnerId, "p-1");
  // A mark and nothing else is an empty file.
  Write(config(), "\xEF\xBB\xBF");
  EXPECT_EQ(configs.LoadFromFile().message(), config().string() + " is empty (left by an interrupted write)");
}

// A full disk at the first start: the start stops with the cause, and leaves nothing
// behind, so the first start after space is freed seeds the file as if new.
TEST(ConfigsDiskTest, AFullDiskAtTheFirstStartLeavesNoFileAndTheNextStartSeeds) {
  testsupport::SimulatedDisk disk;
  disk.AddDir("/w/data");
  disk.AddDir("/w/defaults");
  const std::string defaults(600, ' ');
  disk.PutFile("/w/defaults/config.json", std::string(kFullFile) + defaults);
  disk.SetCapacity(std::string(kFullFile).size() + defaults.size() + 100);
  vesk::log::ScopedCapture capture(vesk::log::Level::kInfo);
  auto full = NewConfigs("/w", disk);
  ASSERT_FALSE(full.has_value());
  EXPECT_NE(full.error().message().find("No space left on device"), std::string::npos) << full.error().message();
  EXPECT_EQ(disk.List("/w/data").value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});

  disk.SetCapacity(std::nullopt);
  auto freed = NewConfigs("/w", disk);
  ASSERT_TRUE(freed.has_value()) << freed.error().message();
  ASSERT_TRUE((*freed)->LoadFromFile().ok());
  EXPECT_EQ((*freed)->Values().PartnerId, "p-1");
}

// A save that fails is remembered until one succeeds, and logged with the file and cause.
TEST(ConfigsDiskTest, AFailedSaveIsRememberedUntilASaveSucceeds) {
  testsupport::SimulatedDisk disk;
  disk.AddDir("/w/data");
  disk.PutFile("/w/data/config.json", kFullFile);
  Configs configs("/w", disk);
  ASSERT_TRUE(configs.LoadFromFile().ok());
  configs.Update([](ConfigValues& c) { c.PartnerId = "p-2"; });
  disk.SetReadOnly(true);
  vesk::log::ScopedCapture capture(vesk::log::Level::kInfo);
  vesk::Status failed = configs.SaveToFile();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(configs.SaveError(), failed.message());
  EXPECT_TRUE(capture.sink().Contains("Can't save settings to /w/data/config.json . Err:create /w/data/config.json."));
  EXPECT_NE(failed.message().find("Read-only file system"), std::string::npos);
  EXPECT_EQ(configs.Values().PartnerId, "p-2");
  EXPECT_EQ(*disk.Content("/w/data/config.json"), kFullFile);

  disk.SetReadOnly(false);
  ASSERT_TRUE(configs.SaveToFile().ok());
  EXPECT_EQ(configs.SaveError(), "");
  EXPECT_NE(disk.Content("/w/data/config.json")->find(R"("partner_id":"p-2")"), std::string::npos);
}

TEST(DataDirCheckTest, SaysPlainlyWhatAReadOnlyOrFullDataFolderCosts) {
  testsupport::SimulatedDisk disk;
  disk.AddDir("/w/data");
  DataDirCheck check("/w", disk);
  EXPECT_EQ(check.Probe(), "");
  EXPECT_EQ(check.Trouble(), "");
  disk.SetReadOnly(true);
  EXPECT_EQ(check.Trouble(), "");  // a healthy folder is not probed again
  EXPECT_EQ(check.Probe(), "/w/data is read-only: settings cannot be saved, spool unavailable");
  disk.SetReadOnly(false);
  disk.SetCapacity(0);
  EXPECT_EQ(check.Trouble(), "/w/data is full: settings cannot be saved, spool unavailable");
  disk.SetCapacity(std::nullopt);
  EXPECT_EQ(check.Trouble(), "");  // mended: said so at the next look
  EXPECT_EQ(disk.List("/w/data").value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
}

TEST_F(ConfigsTest, WorkDirDotSlashGivesRelativePath) {
  Configs configs("./");
  EXPECT_EQ(configs.path(), "data/config.json");
  EXPECT_EQ(configs.WorkDir(), "./");
}

TEST_F(ConfigsTest, LoadReadsEveryKey) {
  Write(config(), kFullFile);
  Configs c(dir_.string());
  ASSERT_TRUE(c.LoadFromFile().ok());
  ConfigValues v = c.Values();
  EXPECT_EQ(v.InstanceAddress, "1");
  EXPECT_EQ(v.MqttServerURI, "tcp://127.0.0.1:1883");
  EXPECT_EQ(v.MqttUsername, "user");
  EXPECT_EQ(v.MqttPassword, "pw-secret");
  EXPECT_EQ(v.MqttClientIdPrefix, "lumetra");
  EXPECT_EQ(v.LogFile, "/tmp/l.log");
  EXPECT_EQ(v.LogLevel, "info");
  EXPECT_EQ(v.LogFormat, "text");
  EXPECT_EQ(v.MeterId, "m-1");
  EXPECT_EQ(v.DataExUrl, "http://127.0.0.1:8085");
  EXPECT_EQ(v.DevHubToken, "tok-secret");
  EXPECT_EQ(v.BatchSize, 100);
  EXPECT_EQ(v.BatchInterval, 60);
  EXPECT_EQ(v.PartnerId, "p-1");
}

TEST_F(ConfigsTest, LoadRules) {
  struct Case {
    const char* name;
    const char* file;
    bool ok;
  } cases[] = {
      {"only some keys", R"({"partner_id":"p","batch_size":5})", true},
      {"unknown keys ignored", R"({"partner_id":"p","batch_size":5,"colour":"blue","nested":{"a":[1]}})", true},
      {"keys matched ignoring case", R"({"PARTNER_ID":"p","Batch_Size":5})", true},
      {"null leaves the field", R"({"partner_id":"p","batch_size":5,"meter_id":null})", true},
      {"string for batch_size", R"({"batch_size":"5"})", false},
      {"fraction for batch_interval", R"({"batch_interval":1.5})", false},
      {"number for a string key", R"({"partner_id":7})", false},
      {"batch_size beyond 32 bits", R"({"batch_size":4294967296})", false},
      {"not an object", R"(["partner_id"])", false},
      {"invalid JSON", R"({"partner_id":)", false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    Write(config(), c.file);
    Configs configs(dir_.string());
    configs.Update([](ConfigValues& v) { v.MeterId = "before"; });
    vesk::Status s = configs.LoadFromFile();
    EXPECT_EQ(s.ok(), c.ok) << c.name << ": " << s.message();
    ConfigValues v = configs.Values();
    if (c.ok) {
      EXPECT_EQ(v.PartnerId, "p") << c.name;
      EXPECT_EQ(v.BatchSize, 5) << c.name;
      EXPECT_EQ(v.BatchInterval, 0) << c.name;
      EXPECT_EQ(v.MeterId, "before") << c.name;  // absent or null: as it was
      EXPECT_EQ(v.DataExUrl, "") << c.name;
    } else {
      EXPECT_FALSE(s.message().empty()) << c.name;
      EXPECT_EQ(v.MeterId, "before") << c.name;  // a failed load changes nothing
      EXPECT_EQ(v.PartnerId, "") << c.name;
    }
  }
}

TEST_F(ConfigsTest, LoadOfMissingFileFails) {
  Configs configs(dir_.string());
  vesk::Status s = configs.LoadFromFile();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("config.json"), std::string::npos);
}

TEST_F(ConfigsTest, SaveWritesCompactFormInKeyOrderWithStamp) {
  Write(config(), kFullFile);
  Configs c(dir_.string());
  ASSERT_TRUE(c.LoadFromFile().ok());
  ASSERT_TRUE(c.SaveToFile().ok());
  const std::string saved = Read(config());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(saved, m, std::regex(R"(^(.*"configured_at":")([^"]*)(","configured_by":"auto".*)$)")))
      << saved;
  const std::string at = m[2];
  EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << at;
  std::string want = kFullFile;
  const std::string blank = R"("configured_at":"","configured_by":"")";
  want.replace(want.find(blank), blank.size(), R"("configured_at":")" + at + R"(","configured_by":"auto")");
  EXPECT_EQ(saved, want);
  EXPECT_EQ(c.Values().ConfiguredBy, "auto");
  EXPECT_EQ(c.Values().ConfiguredAt, at);
}

TEST_F(ConfigsTest, SaveIsOwnerOnlyAndReplacesTheFileAtomically) {
  Write(config(), kFullFile);
  ASSERT_EQ(chmod(config().c_str(), 0664), 0);
  // A second name for the old file: an in-place write would change what it shows.
  fs::create_hard_link(config(), dir_ / "data" / "old.json");
  Configs c(dir_.string());
  ASSERT_TRUE(c.LoadFromFile().ok());
  c.Update([](ConfigValues& v) { v.PartnerId = "p-2"; });
  ASSERT_TRUE(c.SaveToFile().ok());

  EXPECT_EQ(Mode(config()), 0600u);
  EXPECT_EQ(Read(dir_ / "data" / "old.json"), kFullFile);
  EXPECT_NE(Read(config()).find(R"("partner_id":"p-2"})"), std::string::npos);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "data")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "old.json"}));  // no temporary left

  Configs reloaded(dir_.string());
  ASSERT_TRUE(reloaded.LoadFromFile().ok());
  EXPECT_EQ(reloaded.Values(), c.Values());
}

TEST_F(ConfigsTest, FailedSaveReportsErrorKeepsValuesAndLeavesNoTemporary) {
  Configs c((dir_ / "elsewhere").string());  // no data directory there
  c.Update([](ConfigValues& v) { v.PartnerId = "p-3"; });
  vesk::Status s = c.SaveToFile();
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(c.Values().PartnerId, "p-3");
  EXPECT_EQ(c.Values().ConfiguredBy, "auto");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(ConfigsTest, WithoutSecretsEmptiesPasswordAndToken) {
  Write(config(), kFullFile);
  Configs c(dir_.string());
  ASSERT_TRUE(c.LoadFromFile().ok());
  std::string out;
  vesk::json::Writer w(out);
  WriteJson(w, c.Values().WithoutSecrets());
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("mqtt_server_password":"")"), std::string::npos);
  EXPECT_NE(out.find(R"("dev_hub_token":"")"), std::string::npos);
  EXPECT_NE(out.find(R"("partner_id":"p-1")"), std::string::npos);
}

// The reports show the partner URL; a password written into it is not shown.
TEST_F(ConfigsTest, WithoutSecretsHidesAPasswordInThePartnerUrl) {
  Write(config(), R"({"data_ex_url":"https://feed:url-secret@partner.example/in","partner_id":"p-1"})");
  Configs c(dir_.string());
  ASSERT_TRUE(c.LoadFromFile().ok());
  EXPECT_EQ(c.Values().WithoutSecrets().DataExUrl, "https://feed:***@partner.example/in");
  EXPECT_EQ(c.Values().DataExUrl, "https://feed:url-secret@partner.example/in");  // uploads still use it
}

TEST_F(ConfigsTest, LocalTimeHasNumericOffsetOrZ) {
  lumetra::testsupport::ScopedTimeZone zone;
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC", "2021-03-04T15:16:17Z"},
      {"CET-1", "2021-03-04T16:16:17+01:00"},
      {"NST+3:30", "2021-03-04T11:46:17-03:30"},
  };
  for (const auto& c : cases) {
    zone.Set(c.tz);
    EXPECT_EQ(LocalTimeRfc3339(1614870977), c.want) << c.tz;
  }
}

TEST_F(ConfigsTest, ReadersSeeWholeValuesWhileSaving) {
  Write(config(), kFullFile);
  Configs c(dir_.string());
  ASSERT_TRUE(c.LoadFromFile().ok());
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      ConfigValues v = c.Values();
      ASSERT_TRUE(v.PartnerId == "p-1" || v.PartnerId == "partner-number-two") << v.PartnerId;
    }
  });
  for (int i = 0; i < 50; ++i) {
    c.Update([i](ConfigValues& v) { v.PartnerId = i % 2 ? "p-1" : "partner-number-two"; });
    ASSERT_TRUE(c.SaveToFile().ok());
  }
  stop = true;
  reader.join();
}

}  // namespace
}  // namespace lumetra
