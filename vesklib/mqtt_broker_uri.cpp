/*
 * Reads a broker URI from left to right: the scheme sets the TLS flag, then comes the host,
 * bracketed or plain, and last the port. Both host forms leave their port digits in one variable,
 * so a single check covers them. The first problem found ends the parse with an error that quotes
 * the whole URI.
 */
#include "vesklib/mqtt_broker_uri.h"

#include <charconv>

#include "vesklib/utils/strcat.h"

namespace vesk {

Result<BrokerUri> ParseBrokerUri(std::string_view uri) {
  auto refuse = [&](std::string_view why) { return std::unexpected(Error(StrCat("bad broker URI \"", uri, "\": ", why))); };
  BrokerUri out;
  std::string_view rest;
  for (auto [scheme, tls] : {std::pair{"tcp://", false}, {"mqtt://", false}, {"ssl://", true}, {"mqtts://", true}}) {
    if (uri.starts_with(scheme)) {
      rest = uri.substr(std::string_view(scheme).size());
      out.tls = tls;
      break;
    }
  }
  if (rest.empty()) return refuse("the scheme must be tcp://, mqtt://, ssl:// or mqtts:// followed by a host");
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view port_text;
  if (rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return refuse("unclosed IPv6 address");
    // The brackets are dropped: "[::1]:1883" gives host "::1" and leaves ":1883".
    out.host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return refuse("text after the address");
      port_text = rest.substr(1);
    }
  } else {
    const auto colon = rest.rfind(':');
    // Without a colon, npos makes substr take all of rest as the host.
    out.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
  }
  if (out.host.empty()) return refuse("no host");
  if (out.host.find_first_of("/?#@ ") != std::string::npos) return refuse("the host holds a character a host name can't");
  out.port = out.tls ? 8883 : 1883;
  if (!port_text.empty() || rest.ends_with(":")) {
    int port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first non-digit, so the end check is what refuses "1883x" or a path
    // after the port.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 || port > 65535) {
      return refuse("the port must be a number from 1 to 65535");
    }
    out.port = port;
  }
  return out;
}

}  // namespace vesk
