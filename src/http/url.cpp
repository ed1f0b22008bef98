#include "src/http/url.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

#include "vesklib/utils/strcat.h"

namespace lumetra {

namespace {

constexpr std::string_view kBadUrl = "URL using bad/illegal format or missing URL";

// Characters that never stand unencoded in a URL we send: spaces, controls and non-ASCII.
bool HasBadUrlCharacters(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c >= 0x7f;
  });
}

// Removes "." and ".." segments from a path (the algorithm of RFC 3986, 5.2.4).
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  auto drop_last_segment = [&out] {
    const size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      drop_last_segment();
    } else if (in == "/..") {
      in = "/";
      drop_last_segment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const size_t next = in.find('/', 1);
      out.append(in.substr(0, next));
      in.remove_prefix(next == std::string_view::npos ? in.size() : next);
    }
  }
  return out;
}

}  // namespace

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}



bool SameOrigin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.port == b.port && EqualsNoCase(a.host, b.host);
}

vesk::Result<Url> ParseUrl(std::string_view text) {
  Url url;
  std::string_view rest = text;
  const size_t separator = rest.find("://");
  if (separator == std::string_view::npos) {
    url.scheme = "http";
  } else {
    url.scheme = Lower(rest.substr(0, separator));
    rest.remove_prefix(separator + 3);
    const bool valid_scheme =
        !url.scheme.empty() && std::isalpha(static_cast<unsigned char>(url.scheme[0])) &&
        std::all_of(url.scheme.begin(), url.scheme.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
    if (!valid_scheme) return vesk::Fail(std::string(kBadUrl));
    if (url.scheme != "http" && url.scheme != "https") {
      return vesk::Fail(vesk::StrCat("Protocol \"", url.scheme, "\" not supported"));
    }
  }

  const size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return vesk::Fail("credentials in the URL are not supported");

  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return vesk::Fail(std::string(kBadUrl));
    host = authority.substr(1, close - 1);
    url.ipv6 = true;
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return vesk::Fail(std::string(kBadUrl));
    }
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return vesk::Fail(std::string(kBadUrl));
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
    if (host.empty() || HasBadUrlCharacters(host) ||
        host.find_first_of("<>\"{}|\\^`[]") != std::string_view::npos) {
      return vesk::Fail(std::string(kBadUrl));
    }
  }
  url.host = std::string(host);
  url.port = url.DefaultPort();
  if (has_port && !port_text.empty()) {
    int port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9' || port > 65535) return vesk::Fail("Port number was not a decimal number between 0 and 65535");
      port = port * 10 + (c - '0');
    }
    if (port == 0 || port > 65535) return vesk::Fail("Port number was not a decimal number between 0 and 65535");
    url.port = port;
  }

  tail = tail.substr(0, tail.find('#'));
  if (HasBadUrlCharacters(tail)) return vesk::Fail(std::string(kBadUrl));
  url.target = tail.empty() || tail.front() == '?' ? vesk::StrCat("/", tail) : std::string(tail);
  return url;
}


std::string ResolveLocation(const Url& base, std::string_view location) {
  std::string loc;
  for (char c : TrimSpaces(location)) {
    if (c == ' ') {
      loc += "%20";
    } else {
      loc += c;
    }
  }
  loc.erase(std::min(loc.find('#'), loc.size()));
  // A scheme of its own makes it absolute (and ParseUrl judges the scheme).
  size_t i = 0;
  if (!loc.empty() && std::isalpha(static_cast<unsigned char>(loc[0]))) {
    while (i < loc.size() && (std::isalnum(static_cast<unsigned char>(loc[i])) || loc[i] == '+' || loc[i] == '-' ||
                              loc[i] == '.')) {
      ++i;
    }
    if (i < loc.size() && loc[i] == ':') return loc;
  }
  if (loc.starts_with("//")) return vesk::StrCat(base.scheme, ":", loc);

  const std::string origin = vesk::StrCat(base.scheme, "://", base.BracketedHost(), ":", base.port);
  const size_t query_at = loc.find('?');
  const std::string_view path = std::string_view(loc).substr(0, query_at);
  const std::string_view query = query_at == std::string::npos ? std::string_view() : std::string_view(loc).substr(query_at);
  const std::string_view base_path = std::string_view(base.target).substr(0, base.target.find('?'));
  if (path.starts_with('/')) return vesk::StrCat(origin, RemoveDotSegments(path), query);
  if (path.empty()) return vesk::StrCat(origin, query.empty() ? std::string_view(base.target) : base_path, query);
  const std::string_view directory = base_path.substr(0, base_path.rfind('/') + 1);
  return vesk::StrCat(origin, RemoveDotSegments(vesk::StrCat(directory, path)), query);
}

}  // namespace lumetra
