// The service's fault lines, counted from a log that grows while it is read.
#include "tools/soak/log_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace lumetra::soak {
namespace {

constexpr const char* kHttpError =
    "time=\"2026-12-16 18:00:00\" level=ERRO msg=\"HTTP publish error. Err: Couldn't connect to server\"\n";
constexpr const char* kLost =
    "time=\"2026-12-16 18:00:01\" level=ERRO msg=\"<MqttAd> Connection lost with MQTT broker . Error : connection "
    "lost\"\n";
constexpr const char* kInfo = "time=\"2026-12-16 18:00:02\" level=INFO msg=\"Sent batch\"\n";

TEST(SoakLogWatchTest, CountsTheFaultLinesOnly) {
  // The INFO line raises no counter. The two HTTP errors and the one lost connection each count
  // under their own kind and again in error_lines, which gives 3.
  const LogCounts c = CountLogLines(std::string(kHttpError) + kInfo + kLost + kHttpError);
  EXPECT_EQ(c.http_errors, 2);
  EXPECT_EQ(c.connection_losses, 1);
  EXPECT_EQ(c.error_lines, 3);
}

TEST(SoakLogWatchTest, ReadsOnlyWhatWasAppendedAndWaitsForTheEndOfALine) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/soak-log-test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/service.log";
  LogWatch watch(path);
  EXPECT_EQ(watch.Totals().http_errors, 0);  // no file yet

  const std::string line = kHttpError;
  {
    // The inner scope closes the stream, which flushes the text to the file before Totals reads
    // it.
    std::ofstream out(path, std::ios::app);
    out << kInfo << line.substr(0, 30);  // half a line
  }
  EXPECT_EQ(watch.Totals().http_errors, 0);
  {
    std::ofstream out(path, std::ios::app);
    out << line.substr(30) << kLost;
  }
  // The line cut after 30 characters, inside the word "level", counts once now that its newline
  // has arrived.
  LogCounts c = watch.Totals();
  EXPECT_EQ(c.http_errors, 1);
  EXPECT_EQ(c.connection_losses, 1);
  c = watch.Totals();  // nothing new: the totals stay
  EXPECT_EQ(c.http_errors, 1);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace lumetra::soak
