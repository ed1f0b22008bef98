// UrlWithoutPassword: a URL as it may be shown (in a log line, a report, a status line):
// a password written into it ("https://user:secret@host/path") is replaced by "***", so
// "https://user:***@host/path". Everything else stays as written; a text that is not a
// URL with a user part is returned unchanged.
//
// A plain function; no state.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

inline std::string UrlWithoutPassword(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = url.find_first_of("/?#", authority);
  const std::string_view host_part = url.substr(authority, authority_end == std::string_view::npos
                                                               ? std::string_view::npos
                                                               : authority_end - authority);
  // The last "@" ends the user part: a password may itself hold an "@" written as is.
  const std::size_t at = host_part.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = host_part.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string shown(url.substr(0, authority + colon + 1));
  shown += "***";
  shown += url.substr(authority + at);
  return shown;
}

}  // namespace vesk
