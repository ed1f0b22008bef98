#include "vesklib/address.h"

namespace vesk {

namespace {

constexpr char kBadAddress[] = "Incorrectly formatted address";

// A wildcard value stands alone as its level, so a subscription pattern built from an
// Address keeps its "+" and "#" levels intact.
void AppendComponent(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out.push_back('/');
  if (value == "+" || value == "#") {
    out.append(value);
    return;
  }
  out.append(key);
  out.push_back(':');
  out.append(value);
}

}  // namespace

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

std::string Address::Serialize() {
  if (PayloadType.empty()) PayloadType = "j1";
  std::string topic;
  if (ResourceType == "dev") {
    AppendComponent(topic, "pt", PayloadType);
    AppendComponent(topic, "mt", MsgType);
    AppendComponent(topic, "rt", ResourceType);
    AppendComponent(topic, "rn", ResourceName);
    AppendComponent(topic, "ad", ResourceAddress);
    AppendComponent(topic, "sv", ServiceName);
    AppendComponent(topic, "ad", ServiceAddress);
  } else if (ResourceType == "app" || ResourceType == "ad" || ResourceType == "cloud") {
    AppendComponent(topic, "pt", PayloadType);
    AppendComponent(topic, "mt", MsgType);
    AppendComponent(topic, "rt", ResourceType);
    AppendComponent(topic, "rn", ResourceName);
    AppendComponent(topic, "ad", ResourceAddress);
  } else if (ResourceType == "discovery") {
    AppendComponent(topic, "pt", PayloadType);
    AppendComponent(topic, "mt", MsgType);
    AppendComponent(topic, "rt", ResourceType);
  }
  if (GlobalPrefix.empty()) return topic;
  std::string prefixed;
  prefixed.reserve(GlobalPrefix.size() + 1 + topic.size());
  prefixed.append(GlobalPrefix).append("/").append(topic);
  return prefixed;
}

Result<Address> NewAddressFromString(std::string_view topic) {
  Address addr;
  if (topic.empty()) return addr;
  bool first = true;
  // Level by level in place: every received message passes here, so no list of levels
  // is built. A trailing "/" leaves one empty level, as it does for the broker.
  for (std::size_t start = 0; start != std::string_view::npos;) {
    const std::size_t slash = topic.find('/', start);
    const std::string_view level =
        slash == std::string_view::npos ? topic.substr(start) : topic.substr(start, slash - start);
    start = slash == std::string_view::npos ? slash : slash + 1;
    const std::size_t colon = level.find(':');
    if (colon == std::string_view::npos) {
      if (!first) return Fail(kBadAddress);
      addr.GlobalPrefix.assign(level);
      first = false;
      continue;
    }
    first = false;
    if (level.find(':', colon + 1) != std::string_view::npos) return Fail(kBadAddress);
    const std::string_view key = level.substr(0, colon);
    const std::string_view value = level.substr(colon + 1);
    if (key == "pt") {
      addr.PayloadType.assign(value);
    } else if (key == "mt") {
      addr.MsgType.assign(value);
    } else if (key == "rt") {
      addr.ResourceType.assign(value);
    } else if (key == "rn") {
      addr.ResourceName.assign(value);
    } else if (key == "sv") {
      addr.ServiceName.assign(value);
    } else if (key == "ad") {
      // A device topic names the device's address first and the service's after "sv".
      if (!addr.ServiceName.empty()) {
        addr.ServiceAddress.assign(value);
      } else {
        addr.ResourceAddress.assign(value);
      }
    }
  }
  return addr;
}

std::string AddGlobalPrefixToTopic(std::string_view prefix, std::string_view topic) {
  std::string out;
  if (!topic.empty() && topic.front() == '/') {
    out.reserve(prefix.size() + topic.size());
    out.append(prefix).append(topic);
    return out;
  }
  if (IsBlank(prefix)) return std::string(topic);
  out.reserve(prefix.size() + 1 + topic.size());
  out.append(prefix).append("/").append(topic);
  return out;
}

std::pair<std::string, std::string> DetachGlobalPrefixFromTopic(std::string_view topic) {
  // The protocol part starts at the first level holding "pt:"; everything before it,
  // however many levels, is the prefix.
  std::size_t level_start = 0;
  while (true) {
    const std::size_t slash = topic.find('/', level_start);
    const std::size_t level_end = slash == std::string_view::npos ? topic.size() : slash;
    if (topic.substr(level_start, level_end - level_start).find("pt:") != std::string_view::npos) {
      const std::string_view prefix = level_start == 0 ? std::string_view{} : topic.substr(0, level_start - 1);
      return {std::string(prefix), std::string(topic.substr(level_start))};
    }
    if (slash == std::string_view::npos) return {};
    level_start = slash + 1;
  }
}

}  // namespace vesk
