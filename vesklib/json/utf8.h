// UTF-8 validity, one sequence at a time: shared by the JSON writer (which writes a bad
// byte as \ufffd) and the in-place reader (which reads a bad byte as U+FFFD), so both
// agree on which bytes are bad. Free functions; no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::json {

// Length (2..4) of the valid multi-byte UTF-8 sequence starting at s[i], with its code
// point in `code`; 0 when the byte there does not start one. Overlong forms, surrogates
// and code points above U+10FFFF are invalid. ASCII bytes are not sequences here (0).
inline std::size_t ValidSequenceLength(std::string_view s, std::size_t i, unsigned& code) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    code = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    code = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    if (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    code = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    if (code < 0x10000 || code > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// The UTF-8 bytes of U+FFFD, the replacement character.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Copies `s` into `out` with every byte that is not part of a valid UTF-8 sequence
// replaced by U+FFFD; returns whether anything was replaced.
inline bool CopyRepairingUtf8(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size() + 8);
  bool repaired = false;
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    unsigned code = 0;
    const std::size_t len = ValidSequenceLength(s, i, code);
    if (len == 0) {
      out.append(kReplacementCharacter);
      repaired = true;
      ++i;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  return repaired;
}

}  // namespace vesk::json
