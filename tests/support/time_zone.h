// ScopedTimeZone: runs a piece of a test under a fixed local time zone (the TZ variable)
// and puts the process's previous zone back afterwards, so tests of local-time text do
// not depend on the machine's zone nor leak theirs into later tests. TimeZoneTest is the
// fixture form: SetZone() any number of times, restored after each test.
//
// TZ is process-wide: use it from the test's own thread while no other thread formats
// local times.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace lumetra::testsupport {

class ScopedTimeZone {
 public:
  // Remembers the current TZ; with a zone ("UTC0", "CET-1", "NST3:30"), switches to it.
  explicit ScopedTimeZone(const char* zone = nullptr) {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    if (zone != nullptr) Set(zone);
  }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  static void Set(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

class TimeZoneTest : public ::testing::Test {
 protected:
  void SetZone(const char* zone) { zone_.Set(zone); }

 private:
  ScopedTimeZone zone_;
};

}  // namespace lumetra::testsupport
