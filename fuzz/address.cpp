// Topic parsing, the global-prefix rules and the wildcard match. The input is a route
// and a topic separated by the first newline (both the whole input when there is none).
// Properties: a topic matches itself and "#"; detaching a prefix loses no byte.
#include <cstddef>
#include <cstdint>

#include "fuzz/support.h"
#include "vesklib/address.h"
#include "vesklib/utils/topic_match.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string_view route = nl == std::string_view::npos ? input : input.substr(0, nl);
  const std::string_view topic = nl == std::string_view::npos ? input : input.substr(nl + 1);

  if (auto addr = vesk::NewAddressFromString(topic)) {
    vesk::Address copy = *addr;
    const std::string written = copy.Serialize();
    (void)vesk::NewAddressFromString(written);
  }

  const auto [prefix, rest] = vesk::DetachGlobalPrefixFromTopic(topic);
  if (topic.find("pt:") == std::string_view::npos) {
    if (!prefix.empty() || !rest.empty()) fuzz::Fault("prefix found in a topic without pt:", topic);
  } else if (rest != topic && prefix + "/" + rest != topic) {  // "/pt:..." has one empty level in front
    fuzz::Fault("prefix and topic do not make the received topic", topic);
  }
  (void)vesk::AddGlobalPrefixToTopic(route, topic);

  (void)vesk::RouteIncludesTopic(route, topic);
  if (!vesk::RouteIncludesTopic(topic, topic)) fuzz::Fault("a topic does not match itself", topic);
  if (!vesk::RouteIncludesTopic("#", topic)) fuzz::Fault("# does not match", topic);
  return 0;
}
