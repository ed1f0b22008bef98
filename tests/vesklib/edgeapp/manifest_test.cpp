/*
 * Loads manifests from JSON files and compares the whole text written back, so key order, nulls
 * and defaults are all checked at once. The fixture gives each test its own temporary directory,
 * and Write puts the input there under one fixed file name. LoadFromFile then fills a Manifest,
 * and ToJson turns it into the text to compare. Other tests cover what a load leaves untouched,
 * how failures are logged and returned, and whether the manifest in the source tree can be read.
 */
#include "vesklib/edgeapp/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vesk::edgeapp {
namespace {

namespace fs = std::filesystem;

std::string ToJson(const Manifest& m) {
  std::string out;
  json::Writer w(out);
  WriteJson(w, m);
  return out;
}

class ManifestTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test writes to a path built from
  // an empty directory name.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
  }
  std::string Write(const std::string& text) {
    const fs::path p = dir_ / "app-manifest.json";
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the path is returned. A second call replaces the earlier content.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // Must stay above dir_, which is initialised from it: members are built in the order they are
  // declared.
  lumetra::testsupport::TempDir tmp_{"manifest"};
  const fs::path dir_ = tmp_.path();
};

constexpr const char* kEmptyAuth =
    R"({"type":"","code_grant_login_page_url":"","redirect_url":"","client_id":"","secret":"","partner_id":"",)"
    R"("auth_endpoint":""})";
constexpr const char* kEmptyStates =
    R"({"app":"","connection":"","config":"","auth":"","last_error_text":"","last_error_code":""})";

TEST_F(ManifestTest, EmptyManifestWritesEveryKey) {
  // Lists that were never set are written as null and not as [], while the auth and app state
  // records are written in full with empty strings.
  EXPECT_EQ(ToJson(NewManifest()), std::string(R"({"configs":null,"ui_blocks":null,"ui_buttons":null,"auth":)") +
                                       kEmptyAuth + R"(,"init_flow":null,"services":null,"app_state":)" +
                                       kEmptyStates + R"(,"config_state":null})");
}

TEST_F(ManifestTest, FileWithOnlyConfigsLeavesTheRestNull) {
  log::ScopedCapture capture(log::Level::kDebug);
  // The default value is above 2^53, so passing through a double would turn it into
  // 12345678901234568. Getting the same digits back shows that integers are kept exact.
  const std::string path = Write(R"({"configs":[{"id":"partner_id","val_t":"string","ui":{"type":"input_string"},)"
                                 R"("val":{"default":12345678901234567},"label":{"no":"Partner","en":"Partner"}}],)"
                                 R"("unknown_key":{"x":1}})");
  Manifest m = NewManifest();
  ASSERT_TRUE(m.LoadFromFile(path).ok());
  EXPECT_TRUE(capture.sink().Contains("<manifest> Loading flow from file : " + path));
  // Keys missing from the config entry appear with their defaults, such as "select":null and
  // "hidden":false. The label's languages come out sorted, "en" before "no", and unknown_key is
  // gone.
  EXPECT_EQ(ToJson(m),
            std::string(R"({"configs":[{"id":"partner_id","label":{"en":"Partner","no":"Partner"},"val_t":"string",)"
                        R"("ui":{"type":"input_string","select":null},"val":{"default":12345678901234567},)"
                        R"("is_required":false,"config_point":"","hidden":false}],"ui_blocks":null,)"
                        R"("ui_buttons":null,"auth":)") +
                kEmptyAuth + R"(,"init_flow":null,"services":null,"app_state":)" + kEmptyStates +
                R"(,"config_state":null})");
}

TEST_F(ManifestTest, RoundTripsAFullManifest) {
  // Empty and null are both used on purpose: "configs":[] must come back as an empty list and
  // "text":null as null.
  const std::string full =
      std::string(R"({"configs":[],"ui_blocks":[{"id":"b","header":{"en":"H"},"text":null,"configs":["a"],)"
                  R"("buttons":[],"footer":{},"hidden":true}],"ui_buttons":[{"id":"sync","label":{"en":"Sync"},)"
                  R"("req":{"serv":"lumetra","intf_t":"cmd.app.partner_sync","val":""},"hidden":false}],)"
                  R"("auth":{"type":"oauth","code_grant_login_page_url":"u","redirect_url":"r","client_id":"c",)"
                  R"("secret":"s","partner_id":"p","auth_endpoint":"e"},"init_flow":["connect","configure"],)"
                  R"("services":[{"name":"lumetra","alias":"A","address":"/rt:app/rn:lumetra/ad:1","interfaces":)"
                  R"([{"intf_t":"in","msg_t":"cmd.app.get_state","val_t":"null","ver":"1"}]}],)"
                  R"("app_state":{"app":"RUNNING","connection":"CONNECTED","config":"CONFIGURED",)"
                  R"("auth":"NA","last_error_text":"","last_error_code":""},)"
                  R"("config_state":{"b":[1,2.5,"x"],"a":true}})");
  Manifest m;
  ASSERT_TRUE(m.LoadFromFile(Write(full)).ok());
  // A free value read from the file is written back with its object keys in order.
  std::string want = full;
  const std::string as_read = R"({"b":[1,2.5,"x"],"a":true})";
  // If the text were not found, find would give npos and replace would throw, so a change to the
  // config_state in the input cannot slip past unnoticed.
  want.replace(want.find(as_read), as_read.size(), R"({"a":true,"b":[1,2.5,"x"]})");
  EXPECT_EQ(ToJson(m), want);
}

TEST_F(ManifestTest, ConfigStateTextIsWrittenUnchanged) {
  Manifest m;
  // Text set directly is copied to the output as it is: "z" stays ahead of "a", and the angle
  // brackets are not escaped. Only a value read from a file has its keys sorted.
  m.ConfigState.text = R"({"z":1,"a":"<b>"})";
  EXPECT_NE(ToJson(m).find(R"("config_state":{"z":1,"a":"<b>"}})"), std::string::npos);
}

TEST_F(ManifestTest, KeysAbsentFromFileKeepTheirValues) {
  Manifest m;
  // Loading writes over an existing object instead of resetting it, so a field set beforehand
  // survives if the file lacks its key. The file's "Auth" and "TYPE" also show that key case does
  // not matter.
  m.InitFlow = std::vector<std::string>{"kept"};
  ASSERT_TRUE(m.LoadFromFile(Write(R"({"Auth":{"TYPE":"password"}})")).ok());
  EXPECT_EQ(m.Auth.Type, "password");
  ASSERT_TRUE(m.InitFlow.has_value());
  EXPECT_EQ(*m.InitFlow, std::vector<std::string>{"kept"});
}

TEST_F(ManifestTest, FailuresAreLoggedAndReturned) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* line;
  } cases[] = {
      {"missing file", nullptr, "<manifest> Can't open manifest file."},
      {"configs not a list", R"({"configs":{"id":"x"}})", "<FlMan> Can't unmarshal manifest file."},
      {"not JSON", "{configs:", "<FlMan> Can't unmarshal manifest file."},
      {"flag of wrong type", R"({"configs":[{"hidden":"yes"}]})", "<FlMan> Can't unmarshal manifest file."},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps an earlier case's error line from satisfying this one.
    log::ScopedCapture capture(log::Level::kDebug);
    // Removes what the previous case wrote, so the missing-file case holds wherever it stands in
    // the table. Removing a file that is not there is no error.
    fs::remove(dir_ / "app-manifest.json");
    std::string path = c.content ? Write(c.content) : (dir_ / "app-manifest.json").string();
    Manifest m;
    Status s = m.LoadFromFile(path);
    EXPECT_FALSE(s.ok()) << c.name;
    EXPECT_FALSE(s.message().empty()) << c.name;
    EXPECT_TRUE(capture.sink().Contains(c.line)) << c.name;
    // Looks for the level tag of an error line.
    EXPECT_NE(capture.sink().All().find("ERRO"), std::string::npos) << c.name;
  }
}

TEST_F(ManifestTest, ShippedManifestLoads) {
  Manifest m;
  // The macro has to be a string literal, since it is joined to the path at compile time.
  ASSERT_TRUE(m.LoadFromFile(LUMETRA_SOURCE_DIR "/defaults/app-manifest.json").ok());
  ASSERT_TRUE(m.Configs.has_value());
  // Stops the test here on a wrong size, before the entries are indexed. The checks below also fix
  // the order of the two configs.
  ASSERT_EQ(m.Configs->size(), 2u);
  EXPECT_EQ((*m.Configs)[0].ID, "partner_id");
  EXPECT_EQ((*m.Configs)[1].ID, "meter_id");
  ASSERT_TRUE(m.UIButtons.has_value());
  EXPECT_EQ((*m.UIButtons)[0].Req.IntfT, "cmd.app.partner_sync");
  ASSERT_TRUE(m.Services.has_value());
  EXPECT_EQ((*m.Services)[0].Name, "lumetra");
  EXPECT_TRUE(m.InitFlow.has_value());
  EXPECT_TRUE(json::IsValidJson(ToJson(m)));
}

}  // namespace
}  // namespace vesk::edgeapp
