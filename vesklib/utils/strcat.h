// StrCat: builds a text from pieces (texts, numbers, booleans) with nothing between
// them, the way the system's log lines join a text and a value.
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace vesk {

namespace strcat_internal {

inline void Append(std::string& out, std::string_view s) { out.append(s); }
inline void Append(std::string& out, const char* s) { out.append(s ? s : "(null)"); }
inline void Append(std::string& out, const std::string& s) { out.append(s); }
inline void Append(std::string& out, char c) { out.push_back(c); }
inline void Append(std::string& out, bool b) { out.append(b ? "true" : "false"); }

template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
void Append(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <std::floating_point F>
void Append(std::string& out, F v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace strcat_internal

template <class... Parts>
std::string StrCat(const Parts&... parts) {
  std::string out;
  (strcat_internal::Append(out, parts), ...);
  return out;
}

}  // namespace vesk
