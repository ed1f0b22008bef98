// SystemCheck: answers, before the app talks to the cloud, whether the hub has a usable
// network interface and whether it can resolve a public host name, and waits until it
// can.
//
// The interface list and the resolver are injectable, and the clock is the TimeSource given
// at construction (the steady clock by default), so that the rules and the long waits (5-s
// cycles, hours of time-out) are tested in milliseconds. Keeps no state besides its options
// and its time source; one instance per caller, not shared.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "vesklib/utils/error.h"
#include "vesklib/utils/time_source.h"

namespace vesk::edgeapp {

// Host resolved by the internet check unless LUMETRA_INTERNET_CHECK_HOST says otherwise.
inline constexpr const char* kDefaultInternetCheckHost = "www.google.com";
inline constexpr const char* kInternetCheckHostEnv = "LUMETRA_INTERNET_CHECK_HOST";
inline constexpr std::chrono::seconds kInternetCheckPause{5};

// The environment override when set and non-empty, else kDefaultInternetCheckHost.
std::string DefaultInternetCheckHost();

// One network interface of the host: its name, its IFF_* flags and its addresses in
// text form with prefix length ("192.168.1.20/24").
struct NetInterface {
  std::string name;
  unsigned flags = 0;
  std::vector<std::string> addresses;
  // Set when the addresses could not be listed.
  std::string address_error;
};

// Names of the set flags among up, broadcast, loopback, pointtopoint, multicast, in that
// order, joined with "|".
std::string FlagText(unsigned flags);

// The host's interfaces in index order (getifaddrs).
Result<std::vector<NetInterface>> ListInterfaces();

// The IP addresses `host` resolves to (getaddrinfo).
Result<std::vector<std::string>> ResolveHost(const std::string& host);

struct SystemCheckOptions {
  std::string internet_check_host = DefaultInternetCheckHost();
  TimeSource::Clock::duration pause = kInternetCheckPause;
  // Seams for tests; the real interface list and resolver when empty.
  std::function<Result<std::vector<NetInterface>>()> list_interfaces;
  std::function<Result<std::vector<std::string>>(const std::string&)> resolve;
};

class SystemCheck {
 public:
  SystemCheck();
  // `time`: the clock of the pauses and of WaitForInternet's time-out.
  explicit SystemCheck(SystemCheckOptions options, TimeSource& time = RealTime());

  // True when an interface other than loopback, "tap0" or a bridge is up, has the
  // broadcast flag and carries an address.
  bool IsNetworkAvailable() const;
  // True when the network is available and InternetCheckHost resolves.
  bool IsInternetAvailable() const;
  // Checks at once, then after every pause, until the internet is available (no error)
  // or the summed cycle times exceed `timeout` (error "timeout"). Zero waits for ever.
  Status WaitForInternet(TimeSource::Clock::duration timeout) const;

  const std::string& InternetCheckHost() const { return options_.internet_check_host; }

 private:
  SystemCheckOptions options_;
  TimeSource& time_;
};

}  // namespace vesk::edgeapp
