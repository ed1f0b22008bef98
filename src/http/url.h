// URLs of the partner's endpoint as the HTTP client takes them apart: parsing (http and
// https only), the origin rule for credentials, and the resolution of a redirect's
// Location. Plain values and functions without state, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "vesklib/utils/error.h"
#include "vesklib/utils/strcat.h"

namespace lumetra {

// An absolute http or https URL taken apart.
struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;    // an IPv6 address without its brackets
  bool ipv6 = false;
  int port = 0;
  std::string target;  // path and query, at least "/"

  bool https() const { return scheme == "https"; }
  int DefaultPort() const { return https() ? 443 : 80; }
  std::string BracketedHost() const { return ipv6 ? vesk::StrCat("[", host, "]") : host; }
  // The Host header: the port only when it is not the scheme's own.
  std::string HostHeader() const {
    return port == DefaultPort() ? BracketedHost() : vesk::StrCat(BracketedHost(), ":", port);
  }
  std::string Origin() const { return vesk::StrCat(scheme, "://", BracketedHost(), ":", port); }
};

// Parses an absolute URL; one without a scheme is taken as http, and only http and https
// are accepted, so that a request (and its bearer token) never goes to another kind of
// service. The fragment is dropped. The errors read like libcurl's.
vesk::Result<Url> ParseUrl(std::string_view text);

// Scheme, host and port all equal: where the caller's credentials may go.
bool SameOrigin(const Url& a, const Url& b);

// The absolute URL a Location header points to, resolved against the URL that answered.
// Spaces are sent encoded.
std::string ResolveLocation(const Url& base, std::string_view location);

// Text helpers shared with the client.
bool EqualsNoCase(std::string_view a, std::string_view b);
std::string Lower(std::string_view text);
std::string_view TrimSpaces(std::string_view text);

}  // namespace lumetra
