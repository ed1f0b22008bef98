/*
 * Decides whether the machine has a usable network and can resolve an outside host name.
 * ListInterfaces and ResolveHost ask the system; SystemCheck calls them through its options, so a
 * caller can supply replacements. The checks build on each other: WaitForInternet repeats
 * IsInternetAvailable, which first needs IsNetworkAvailable to succeed. Time comes from the
 * TimeSource, both for pausing and for measuring the wait.
 */
#include "vesklib/edgeapp/system_check.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "vesklib/log/logger.h"
#include "vesklib/utils/strcat.h"

namespace vesk::edgeapp {

namespace {

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const unsigned char* bytes = nullptr;
  std::size_t len = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    len = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    len = 16;
  }
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) bits += __builtin_popcount(bytes[i]);
  return bits;
}

// "a.b.c.d" or an IPv6 text form; empty for other families.
std::string AddressText(const sockaddr* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    if (!inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof buf)) return "";
  } else if (addr->sa_family == AF_INET6) {
    if (!inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buf, sizeof buf)) return "";
  } else {
    return "";
  }
  return buf;
}

}  // namespace

std::string DefaultInternetCheckHost() {
  const char* env = std::getenv(kInternetCheckHostEnv);
  // A variable that is set but empty counts as unset.
  if (env != nullptr && *env != '\0') return env;
  return kDefaultInternetCheckHost;
}

// Joins the names of the known bits in table order, so up, broadcast and multicast give
// "up|broadcast|multicast"; other bits are ignored. IsNetworkAvailable searches this text for
// these names, so renaming one changes its result.
std::string FlagText(unsigned flags) {
  struct Named {
    unsigned bit;
    const char* name;
  };
  static constexpr Named kNames[] = {
      {IFF_UP, "up"}, {IFF_BROADCAST, "broadcast"}, {IFF_LOOPBACK, "loopback"},
      {IFF_POINTOPOINT, "pointtopoint"}, {IFF_MULTICAST, "multicast"},
  };
  std::string text;
  for (const auto& n : kNames) {
    if ((flags & n.bit) == 0) continue;
    if (!text.empty()) text += '|';
    text += n.name;
  }
  return text;
}

Result<std::vector<NetInterface>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(StrCat("getifaddrs: ", std::strerror(errno)));
  struct Entry {
    unsigned index;
    NetInterface iface;
  };
  std::vector<Entry> entries;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // getifaddrs gives one entry per address, so an interface can turn up several times; entries
    // with the same name are merged into one.
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.iface.name == a->ifa_name; });
    if (it == entries.end()) {
      entries.push_back({::if_nametoindex(a->ifa_name), NetInterface{a->ifa_name, a->ifa_flags, {}, {}}});
      // push_back may move the vector's storage, which makes the old iterator invalid.
      it = entries.end() - 1;
    }
    // The interface is already recorded at this point, so one without a usable address still
    // appears, with an empty list.
    if (a->ifa_addr == nullptr) continue;
    std::string text = AddressText(a->ifa_addr);
    if (text.empty()) continue;
    it->iface.addresses.push_back(StrCat(text, "/", PrefixLength(a->ifa_netmask)));
  }
  ::freeifaddrs(list);
  // Orders by system index. The stable sort keeps the found order for equal indexes, such as the 0
  // that if_nametoindex returns on failure.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.index < y.index; });
  std::vector<NetInterface> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.iface));
  return out;
}

Result<std::vector<std::string>> ResolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing one socket type keeps getaddrinfo from returning the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    // getaddrinfo returns its own error codes, which need gai_strerror rather than strerror.
    return Fail(StrCat("lookup ", host, ": ", ::gai_strerror(rc)));
  }
  std::vector<std::string> addresses;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    std::string text = AddressText(a->ai_addr);
    if (!text.empty() && std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.push_back(std::move(text));
    }
  }
  ::freeaddrinfo(found);
  // A successful result therefore holds at least one address.
  if (addresses.empty()) return Fail(StrCat("lookup ", host, ": no addresses"));
  return addresses;
}

SystemCheck::SystemCheck() : SystemCheck(SystemCheckOptions{}) {}

SystemCheck::SystemCheck(SystemCheckOptions options, TimeSource& time) : options_(std::move(options)), time_(time) {
  // Only hooks left empty get the system version.
  if (!options_.list_interfaces) options_.list_interfaces = ListInterfaces;
  if (!options_.resolve) options_.resolve = ResolveHost;
}

bool SystemCheck::IsNetworkAvailable() const {
  auto interfaces = options_.list_interfaces();
  if (!interfaces) {
    log::Error("<sys-check> Interface check error:", interfaces.error().message());
    return false;
  }
  for (const NetInterface& iface : *interfaces) {
    const std::string flags = FlagText(iface.flags);
    log::Trace("Name ", iface.name, " , flags ", flags, " ");
    // Tunnels, bridges and loopback do not reach the outside on their own.
    if (iface.name.find("tap0") != std::string::npos || iface.name.find("bridge") != std::string::npos ||
        flags.find("loopback") != std::string::npos) {
      continue;
    }
    // Both flags are required, so a point-to-point link without broadcast doesn't count. The plain
    // search for "up" works because no other flag name contains it.
    if (flags.find("up") == std::string::npos || flags.find("broadcast") == std::string::npos) continue;
    if (!iface.address_error.empty()) {
      log::Trace("Address returned error :", iface.address_error);
      continue;
    }
    for (const std::string& address : iface.addresses) {
      log::Trace("Checking address :", address);
      // Only the length is tested, so a link-local address such as fe80::1/64 counts too.
      if (address.size() > 3) return true;
    }
  }
  return false;
}

// Success means that the name resolved; no connection to the host is opened.
bool SystemCheck::IsInternetAvailable() const {
  if (!IsNetworkAvailable()) return false;
  auto addresses = options_.resolve(options_.internet_check_host);
  if (!addresses) return false;
  std::string list = "[";
  for (std::size_t i = 0; i < addresses->size(); ++i) {
    if (i) list += ' ';
    list += (*addresses)[i];
  }
  list += ']';
  log::Trace(options_.internet_check_host, " resolved to ", list);
  return true;
}

// A zero timeout waits without limit. Otherwise the limit is tested only after a failed check and
// its pause, so the wait can overrun: with instant checks, a 5 s pause and a 12 s timeout, waited
// goes 5, 10, 15 and the error comes at 15 s.
Status SystemCheck::WaitForInternet(TimeSource::Clock::duration timeout) const {
  TimeSource::Clock::duration waited{0};
  while (true) {
    // Taken before the check so that a slow lookup counts towards the timeout as well as the
    // pause.
    const auto cycle_start = time_.Now();
    if (IsInternetAvailable()) return {};
    time_.SleepUntil(time_.Now() + options_.pause);
    if (timeout != TimeSource::Clock::duration::zero()) {
      waited += time_.Now() - cycle_start;
      if (waited > timeout) return Error("timeout");
    }
  }
}

}  // namespace vesk::edgeapp
