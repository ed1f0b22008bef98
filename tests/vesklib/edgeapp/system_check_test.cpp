/*
 * Checks how network and internet availability are decided, replacing the interface list, the
 * resolver and the clock through SystemCheckOptions and a time source. The network counts as
 * available when some interface passes the rules on name, flags and addresses; internet access
 * also needs the check host to resolve. WaitForInternet repeats that check with pauses between,
 * and FakeTime lets hours of pauses pass at once while counting them. A few tests use the real
 * resolver, environment and interface list.
 */
#include "vesklib/edgeapp/system_check.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <cstdlib>

#include "tests/support/log_capture.h"

namespace vesk::edgeapp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The flags of an ordinary working interface. The cases below take this and change one thing at a
// time.
constexpr unsigned kUpBroadcast = IFF_UP | IFF_BROADCAST | IFF_MULTICAST;

TEST(SystemCheckTest, FlagTextNamesSetFlagsInFixedOrder) {
  EXPECT_EQ(FlagText(kUpBroadcast), "up|broadcast|multicast");
  EXPECT_EQ(FlagText(IFF_UP | IFF_LOOPBACK), "up|loopback");
  // The names follow a fixed order, not the order in which the flags are combined.
  EXPECT_EQ(FlagText(IFF_MULTICAST | IFF_POINTOPOINT | IFF_UP), "up|pointtopoint|multicast");
  // IFF_RUNNING is set but has no name in the text, so flags outside the five are left out
  // silently.
  EXPECT_EQ(FlagText(IFF_UP | IFF_BROADCAST | IFF_LOOPBACK | IFF_POINTOPOINT | IFF_MULTICAST | IFF_RUNNING),
            "up|broadcast|loopback|pointtopoint|multicast");
  EXPECT_EQ(FlagText(0), "");
}

struct NetCase {
  const char* name;
  std::vector<NetInterface> interfaces;
  bool want;
};

TEST(SystemCheckTest, NetworkRules) {
  const NetInterface lo{"lo", IFF_UP | IFF_LOOPBACK, {"127.0.0.1/8"}, ""};
  // Each interface is given as name, flags, addresses and address error text. Most cases fail one
  // rule alone: "xtap0y" is refused because tap0 may stand anywhere in the name, and "a/1" because
  // its three characters are too few. An IPv6 address such as "fe80::1/64" is enough to count.
  const NetCase cases[] = {
      {"only loopback, tap0 and a bridge",
       {lo, {"tap0", kUpBroadcast, {"10.0.0.1/24"}, ""}, {"br-bridge1", kUpBroadcast, {"10.1.0.1/24"}, ""}},
       false},
      {"name containing tap0", {{"xtap0y", kUpBroadcast, {"10.0.0.1/24"}, ""}}, false},
      {"loopback flag on an odd name", {{"eth9", kUpBroadcast | IFF_LOOPBACK, {"10.0.0.1/24"}, ""}}, false},
      {"point-to-point link without broadcast", {{"ppp0", IFF_UP | IFF_POINTOPOINT, {"10.64.0.1/32"}, ""}}, false},
      {"broadcast but down", {{"eth0", IFF_BROADCAST, {"192.168.1.20/24"}, ""}}, false},
      {"up broadcast without addresses, next one counts",
       {{"eth0", kUpBroadcast, {}, ""}, {"wlan0", kUpBroadcast, {"192.168.1.20/24"}, ""}},
       true},
      {"address error skips to next", {{"eth0", kUpBroadcast, {}, "no addresses"}}, false},
      {"address text of 3 characters does not count", {{"eth0", kUpBroadcast, {"a/1"}, ""}}, false},
      {"ordinary ethernet", {lo, {"eth0", kUpBroadcast, {"fe80::1/64"}, ""}}, true},
  };
  for (const auto& c : cases) {
    SystemCheckOptions o;
    // Holding c by reference is fine because the SystemCheck is a temporary that ends within the
    // same loop step.
    o.list_interfaces = [&c]() -> Result<std::vector<NetInterface>> { return c.interfaces; };
    EXPECT_EQ(SystemCheck(o).IsNetworkAvailable(), c.want) << c.name;
  }
}

TEST(SystemCheckTest, ListingFailureIsLoggedAndMeansNoNetwork) {
  log::ScopedCapture capture(log::Level::kTrace);
  SystemCheckOptions o;
  o.list_interfaces = []() -> Result<std::vector<NetInterface>> { return Fail("boom"); };
  EXPECT_FALSE(SystemCheck(o).IsNetworkAvailable());
  EXPECT_TRUE(capture.sink().Contains("<sys-check> Interface check error:boom"));
}

TEST(SystemCheckTest, TraceLinesNameInterfacesAndAddresses) {
  log::ScopedCapture capture(log::Level::kTrace);
  SystemCheckOptions o;
  o.list_interfaces = []() -> Result<std::vector<NetInterface>> {
    return std::vector<NetInterface>{{"eth0", kUpBroadcast, {"192.168.1.20/24"}, ""}};
  };
  // A fixed answer keeps the test off the network and gives two addresses, which shows how the
  // list is joined in the log line.
  o.resolve = [](const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"192.0.2.7", "2001:db8::7"};
  };
  o.internet_check_host = "example.test";
  EXPECT_TRUE(SystemCheck(o).IsInternetAvailable());
  EXPECT_TRUE(capture.sink().Contains("Name eth0 , flags up|broadcast|multicast "));
  EXPECT_TRUE(capture.sink().Contains("Checking address :192.168.1.20/24"));
  EXPECT_TRUE(capture.sink().Contains("example.test resolved to [192.0.2.7 2001:db8::7]"));
}

// A time source whose every wait moves it straight to the wait's deadline, as if the
// pause had passed: the check's only waits are its own pauses, so an hours-long wait runs
// through at once. Counts the pauses; the options count the checks.
class JumpingTime final : public vesk::TimeSource {
 public:
  TimePoint Now() const override { return now_; }
  void WaitOnce(vesk::Mutex&, vesk::CondVar&, TimePoint deadline) override {
    ++pauses;
    // Time moves forward only; a deadline already passed still counts as a pause but leaves the
    // clock alone.
    if (deadline > now_) now_ = deadline;
  }
  int pauses = 0;

 private:
  TimePoint now_{};
};

struct FakeTime {
  JumpingTime time;
  int checks = 0;
  int available_from_check = -1;  // -1: never

  // The functions capture this object, so it must outlive any SystemCheck made from these options.
  SystemCheckOptions Options() {
    SystemCheckOptions o;
    o.list_interfaces = [this]() -> Result<std::vector<NetInterface>> {
      ++checks;
      // With available_from_check at 50, checks 1 to 49 see no interface and the 50th sees eth0.
      if (available_from_check < 0 || checks < available_from_check) return std::vector<NetInterface>{};
      return std::vector<NetInterface>{{"eth0", kUpBroadcast, {"192.168.1.20/24"}, ""}};
    };
    o.resolve = [](const std::string&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"192.0.2.7"};
    };
    return o;
  }
  SystemCheck Check() { return SystemCheck(Options(), time); }
};

TEST(SystemCheckTest, WaitReturnsAtOnceWhenOnline) {
  FakeTime t;
  t.available_from_check = 1;
  EXPECT_TRUE(t.Check().WaitForInternet(7200s).ok());
  EXPECT_EQ(t.time.pauses, 0);
}

TEST(SystemCheckTest, WaitTimesOutOnceTotalExceedsTimeout) {
  struct Case {
    Clock::duration timeout;
    // The counts fit a five-second pause and a wait that ends once the total is greater than the
    // timeout. For 12s the totals are 5, 10 and 15, so three pauses; for 15s the third only equals
    // the limit and a fourth is needed. 7200s takes 1440 pauses to reach and one more to exceed.
    int pauses;
  } cases[] = {{12s, 3}, {15s, 4}, {7200s, 1441}, {1s, 1}};
  for (const auto& c : cases) {
    FakeTime t;
    Status s = t.Check().WaitForInternet(c.timeout);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), "timeout");
    EXPECT_EQ(t.time.pauses, c.pauses);
    // There is one check ahead of each pause and none after the last, so the timeout is returned
    // without another look.
    EXPECT_EQ(t.checks, c.pauses);
  }
}

TEST(SystemCheckTest, ZeroTimeoutWaitsUntilOnline) {
  FakeTime t;
  // A zero timeout means no limit. The 50th check succeeds, which leaves 49 pauses between the
  // checks.
  t.available_from_check = 50;
  EXPECT_TRUE(t.Check().WaitForInternet(Clock::duration::zero()).ok());
  EXPECT_EQ(t.time.pauses, 49);
}

TEST(SystemCheckTest, UnresolvableHostMeansNoInternet) {
  SystemCheckOptions o;
  o.list_interfaces = []() -> Result<std::vector<NetInterface>> {
    return std::vector<NetInterface>{{"eth0", kUpBroadcast, {"192.168.1.20/24"}, ""}};
  };
  // No resolver is set, so the real one is used. The "invalid" top-level domain is reserved and
  // does not resolve, while localhost needs no outside server.
  o.internet_check_host = "no-such-host.invalid";
  EXPECT_FALSE(SystemCheck(o).IsInternetAvailable());
  o.internet_check_host = "localhost";
  EXPECT_TRUE(SystemCheck(o).IsInternetAvailable());
}

TEST(SystemCheckTest, EnvironmentOverridesCheckHostWhenNonEmpty) {
  unsetenv(kInternetCheckHostEnv);
  EXPECT_EQ(DefaultInternetCheckHost(), kDefaultInternetCheckHost);
  // A variable that is set but empty counts as unset. The last argument makes setenv replace an
  // existing value.
  setenv(kInternetCheckHostEnv, "", 1);
  EXPECT_EQ(DefaultInternetCheckHost(), kDefaultInternetCheckHost);
  setenv(kInternetCheckHostEnv, "localhost", 1);
  EXPECT_EQ(DefaultInternetCheckHost(), "localhost");
  EXPECT_EQ(SystemCheck().InternetCheckHost(), "localhost");
  // The environment belongs to the whole process, so a value left behind would change the default
  // host for later tests.
  unsetenv(kInternetCheckHostEnv);
}

TEST(SystemCheckTest, RealInterfaceListHasLoopback) {
  auto list = ListInterfaces();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  bool found = false;
  for (const auto& i : *list) {
    if (i.flags & IFF_LOOPBACK) {
      found = true;
      // This must hold for every interface with the loopback flag. The found flag keeps the test
      // from passing when the list has none.
      EXPECT_NE(std::find(i.addresses.begin(), i.addresses.end(), "127.0.0.1/8"), i.addresses.end());
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vesk::edgeapp
