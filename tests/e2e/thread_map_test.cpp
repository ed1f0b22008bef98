// The receive-road map (docs/receive-road.md) lists every thread of the service: this test
// runs the service through a whole integration flow (site upload, events delivered, a
// command, a request to the hub core) and compares the names of its threads, as
// /proc/PID/task/*/comm shows them, with the map's table, so neither can drift alone.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tests/e2e/service_fixture.h"
#include "tests/support/wait.h"

namespace lumetra::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Bounds {
  int least = 0;
  int most = 0;
};

// The "## Threads" table of the map: name (first column, in backquotes) → how many ("1",
// or "0-1" for a thread started on first need).
std::map<std::string, Bounds> MappedThreads() {
  std::ifstream in(std::string(LUMETRA_SOURCE_DIR) + "/docs/receive-road.md");
  std::map<std::string, Bounds> threads;
  std::string line;
  bool in_section = false;
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) in_section = line == "## Threads";
    if (!in_section || !line.starts_with("| `")) continue;
    const size_t name_end = line.find('`', 3);
    const size_t cell = line.find('|', name_end);
    const size_t cell_end = line.find('|', cell + 1);
    if (name_end == std::string::npos || cell == std::string::npos || cell_end == std::string::npos) continue;
    std::string count = line.substr(cell + 1, cell_end - cell - 1);
    count.erase(0, count.find_first_not_of(' '));
    count.erase(count.find_last_not_of(' ') + 1);
    Bounds b;
    if (const size_t dash = count.find('-'); dash != std::string::npos) {
      b.least = std::stoi(count.substr(0, dash));
      b.most = std::stoi(count.substr(dash + 1));
    } else {
      b.least = b.most = std::stoi(count);
    }
    threads[line.substr(3, name_end - 3)] = b;
  }
  return threads;
}

class ThreadMapTest : public ServiceFixture {
 protected:
  // Thread name → how many run now.
  std::map<std::string, int> RunningThreads() const {
    std::map<std::string, int> names;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/task", ec), end; !ec && it != end;
         it.increment(ec)) {
      std::ifstream comm(it->path() / "comm");
      std::string name;
      if (std::getline(comm, name)) ++names[name];
    }
    return names;
  }

  // What does not fit the map; empty when the threads are the map's.
  static std::string Mismatch(const std::map<std::string, Bounds>& mapped, const std::map<std::string, int>& running) {
    std::ostringstream out;
    for (const auto& [name, n] : running) {
      auto it = mapped.find(name);
      if (it == mapped.end()) {
        out << "thread \"" << name << "\" runs but is not in the map; ";
      } else if (n > it->second.most) {
        out << n << " threads \"" << name << "\" run, the map allows " << it->second.most << "; ";
      }
    }
    for (const auto& [name, b] : mapped) {
      const auto it = running.find(name);
      if (b.least > 0 && it == running.end()) out << "thread \"" << name << "\" is in the map but does not run; ";
    }
    return out.str();
  }
};

TEST_F(ThreadMapTest, TheServicesThreadsAreTheMapsThreads) {
  auto mapped = MappedThreads();
  ASSERT_GE(mapped.size(), 5u) << "no thread table found in docs/receive-road.md";
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's runtime runs a thread of its own, named like the process.
  if (auto it = mapped.find("lumetra"); it != mapped.end()) ++it->second.most;
#endif

  Launch();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return partner_->Stats().site_documents >= 1; }, 15s)) << Log();
  PublishRaw(kMeterTopic, DeviceEvent("map-1"));
  ASSERT_TRUE(partner_->WaitForEnvelopes(1, 15s)) << Log();
  // A command that asks the hub core: no request leaves a thread behind.
  EXPECT_EQ(Member(ReplyValue(Command("cmd.app.partner_sync")), "op_status"), "ok");
  PublishRaw(kMeterTopic, DeviceEvent("map-2"));
  ASSERT_TRUE(partner_->WaitForEnvelopes(2, 15s)) << Log();

  // Threads of a moment (a connect callback, a name lookup) end on their own: the steady
  // set is what is left once they have.
  std::map<std::string, int> running;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        running = RunningThreads();
        return Mismatch(mapped, running).empty();
      },
      10s))
      << Mismatch(mapped, running);
}

}  // namespace
}  // namespace lumetra::e2e
