/*
 * Two readers of JSON text sit side by side here. SkipValue finds where a value ends from brackets
 * and quotes alone, while ValueAt, ContainerAt and StringAt descend recursively and hold each byte
 * to the grammar. Both move a caller's index `i` through the text and report a fault as a static
 * message, with nullptr for success. ReadString and TakeDecodedString decode through StringAt, and
 * CheckValue runs the same StringAt without an output, so a string that passes the check also
 * decodes.
 */
#include "vesklib/json/scan.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace vesk::json {

std::string_view TrimJsonSpace(std::string_view s) {
  while (!s.empty() && IsJsonSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsJsonSpace(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

// The bytes SkipValue stops at outside any bracket; every other byte is passed over.
constexpr auto kSkipStops = [] {
  std::array<bool, 256> stops{};
  for (unsigned char c : {'"', '{', '[', '}', ']', ','}) stops[c] = true;
  return stops;
}();

}  // namespace

// An empty value is no fault here: with `i` already on a ',' or a closer it returns nullptr
// without moving, and ScanObjectWith and ScanArray refuse the empty view themselves.
const char* SkipValue(std::string_view s, std::size_t& i) {
  // Which bracket closes each open level: one bit per level, set for '}'. Only the
  // levels below `depth` are ever read, and each is written when it opens.
  uint64_t closers[kMaxScanDepth / 64];
  int depth = 0;
  const std::size_t n = s.size();
  // Most values are one string: passed over without the bracket bookkeeping.
  if (i < n && s[i] == '"') {
    if (!scan_detail::SkipString(s, i)) return "string not closed";
    while (i < n && IsJsonSpace(s[i])) ++i;
    // Anything else after the string, as in `"a" x,`, falls through to the general walk, which
    // carries on from here to the delimiter.
    if (i < n && (s[i] == ',' || s[i] == '}' || s[i] == ']')) return nullptr;
  }
  while (i < n) {
    const char c = s[i];
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    if (!kSkipStops[static_cast<unsigned char>(c)]) {
      ++i;
      continue;
    }
    if (c == '"') {
      if (!scan_detail::SkipString(s, i)) return "string not closed";
      continue;
    }
    if (c == '{' || c == '[') {
      // Tested before the write below, so the deepest level stored is 511: word 7, bit 63, the
      // last bit of `closers`.
      if (depth == kMaxScanDepth) return "nesting too deep";
      const uint64_t bit = uint64_t{1} << (depth % 64);
      // The bit has to be cleared as well as set, because an earlier sibling may have left it at
      // 1: in `[{},[]]` the '{' sets bit 1, and the second '[' opens at that same depth.
      closers[depth / 64] = c == '{' ? closers[depth / 64] | bit : closers[depth / 64] & ~bit;
      ++depth;
    } else if (c == ',') {
      if (depth == 0) return nullptr;
    } else {
      if (depth == 0) return nullptr;  // the enclosing level's closer
      // Lowered first, so that `depth` indexes the level being closed, the same bit its opener
      // wrote.
      --depth;
      const bool brace = (closers[depth / 64] >> (depth % 64)) & 1;
      if (brace != (c == '}')) return "unbalanced brackets";
    }
    ++i;
  }
  return depth == 0 ? nullptr : "unexpected end of JSON input";
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly four digits, first one highest: "00e9" gives 0xE9. After a failure `out` may hold
// part of the value.
bool ReadHex4(std::string_view s, std::size_t i, unsigned& out) {
  if (i + 4 > s.size()) return false;
  out = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const int d = HexDigit(s[k]);
    if (d < 0) return false;
    out = out * 16 + static_cast<unsigned>(d);
  }
  return true;
}

// Expects a code point up to 0x10FFFF that is not a surrogate, which StringAt ensures. U+20AC
// takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Bytes a string cannot hold as they are: the quote, the backslash and the controls.
constexpr auto kStringSpecial = [] {
  std::array<bool, 256> special{};
  for (unsigned c = 0; c < 0x20; ++c) special[c] = true;
  special['"'] = true;
  special['\\'] = true;
  return special;
}();

// Where the run of plain bytes from `i` ends: at the next special byte, or the end.
// Eight bytes at a time while a whole word remains: names, times and ids run for dozens
// of bytes without one.
std::size_t PlainRunEnd(std::string_view s, std::size_t i) {
  constexpr uint64_t kQuotes = 0x2222222222222222ull;
  constexpr uint64_t kBackslashes = 0x5C5C5C5C5C5C5C5Cull;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    // Control bytes, and bytes equal to a quote or a backslash: exact for the lowest.
    const uint64_t hits = scan_detail::ControlBytes(word) | scan_detail::ZeroBytes(word ^ kQuotes) |
                          scan_detail::ZeroBytes(word ^ kBackslashes);
    if (hits == 0) continue;
    // Each hit is bit 7 of its byte, so a first hit in the third byte is bit 23, and 23 / 8 = 2
    // bytes on. Higher hits may be false ones caused by a borrow, which is why only the lowest is
    // used; other byte orders leave the word to the byte loop.
    if constexpr (std::endian::native == std::endian::little) return i + std::countr_zero(hits) / 8;
    break;
  }
  while (i < s.size() && !kStringSpecial[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// Reads the string whose opening quote is at s[i]; `i` ends past its closing quote.
// With `out` the characters are decoded into it, else they are only checked.
const char* StringAt(std::string_view s, std::size_t& i, std::string* out) {
  std::size_t run = ++i;  // start of the bytes not yet copied
  const auto flush = [&](std::size_t end) {
    if (out != nullptr && end > run) out->append(s.data() + run, end - run);
  };
  while (i < s.size()) {
    i = PlainRunEnd(s, i);
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      flush(i);
      ++i;
      return nullptr;
    }
    if (c < 0x20) return "control character in a string";
    if (c != '\\') {
      ++i;
      continue;
    }
    // Copies the plain bytes before the backslash first, keeping the output in order and the
    // backslash out of it.
    flush(i);
    if (++i == s.size()) break;
    char decoded = 0;
    switch (s[i]) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u': {
        unsigned code = 0;
        if (!ReadHex4(s, i + 1, code)) return "bad \\u escape in a string";
        // Leaves `i` on the last hex digit; the `++i` below then steps past the escape.
        i += 4;
        if (code >= 0xD800 && code <= 0xDBFF) {
          unsigned low = 0;
          if (i + 2 >= s.size() || s[i + 1] != '\\' || s[i + 2] != 'u' || !ReadHex4(s, i + 3, low) || low < 0xDC00 ||
              low > 0xDFFF) {
            return "lone surrogate in a string";
          }
          i += 6;
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
          return "lone surrogate in a string";
        }
        if (out != nullptr) AppendUtf8(*out, code);
        run = ++i;
        continue;
      }
      default:
        return "invalid escape in a string";
    }
    if (out != nullptr) out->push_back(decoded);
    run = ++i;
  }
  return "string not closed";
}

// Deliberately loose: it only bounds the run of bytes, so `1-2` is gathered whole and then refused
// by IsJsonNumber.
bool IsNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Declared ahead because ContainerAt and ValueAt call each other.
const char* ValueAt(std::string_view s, std::size_t& i, int depth);

const char* ContainerAt(std::string_view s, std::size_t& i, int depth) {
  // `depth` counts the containers already open around this one, starting at 0, so 512 levels pass
  // and the next is refused before the recursion goes deeper. SkipValue draws the line at the same
  // level.
  if (depth >= kMaxScanDepth) return "nesting too deep";
  const bool object = s[i] == '{';
  const char close = object ? '}' : ']';
  i = scan_detail::SkipSpace(s, i + 1);
  // Only here may the closer come without a value. Inside the loop one is required, so `[1,]`
  // fails in ValueAt at the ']'.
  if (i < s.size() && s[i] == close) {
    ++i;
    return nullptr;
  }
  while (true) {
    if (object) {
      i = scan_detail::SkipSpace(s, i);
      if (i >= s.size() || s[i] != '"') return "member name is not a string";
      // Names are checked but not compared, so duplicates pass.
      if (const char* why = StringAt(s, i, nullptr)) return why;
      i = scan_detail::SkipSpace(s, i);
      if (i >= s.size() || s[i] != ':') return "no ':' after a member name";
      ++i;
    }
    if (const char* why = ValueAt(s, i, depth + 1)) return why;
    i = scan_detail::SkipSpace(s, i);
    bool more = false;
    if (const char* why = scan_detail::TakeSeparator(s, i, close, more)) return why;
    if (!more) return nullptr;
  }
}

const char* ValueAt(std::string_view s, std::size_t& i, int depth) {
  i = scan_detail::SkipSpace(s, i);
  if (i >= s.size()) return "unexpected end of JSON input";
  const auto literal = [&](std::string_view word) -> const char* {
    // A cut-off "tru" fails because substr stops at the end of the text. For "truex" the match
    // succeeds and the caller's separator or end check refuses the 'x'.
    if (s.substr(i, word.size()) != word) return "malformed literal";
    i += word.size();
    return nullptr;
  };
  switch (s[i]) {
    case '"': return StringAt(s, i, nullptr);
    case '{':
    case '[': return ContainerAt(s, i, depth);
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    default: break;
  }
  const std::size_t start = i;
  while (i < s.size() && IsNumberByte(s[i])) ++i;
  if (i == start) return "unexpected character";
  return IsJsonNumber(s.substr(start, i - start)) ? nullptr : "malformed number";
}

}  // namespace

const char* ReadString(std::string_view quoted, std::string& out) {
  out.clear();
  if (quoted.empty() || quoted.front() != '"') return "not a string";
  std::size_t i = 0;
  // On a fault `out` may keep the characters decoded before it.
  if (const char* why = StringAt(quoted, i, &out)) return why;
  return i == quoted.size() ? nullptr : "content after a string";
}

bool TakeDecodedString(std::string_view s, std::size_t& i, std::string& out, std::string_view& value) {
  out.clear();
  // Works on a copy of the index; `i` moves only once the string and its delimiter are both
  // accepted.
  std::size_t end = scan_detail::SkipSpace(s, i);
  if (end >= s.size() || s[end] != '"') return false;
  const std::size_t start = end;
  if (StringAt(s, end, &out) != nullptr || end >= s.size() || (s[end] != ',' && s[end] != '}' && s[end] != ']')) {
    out.clear();
    return false;
  }
  i = end;
  // `value` keeps the quotes and escapes as written, while `out` holds the decoded characters.
  value = s.substr(start, end - start);
  return true;
}

const char* CheckValue(std::string_view text) {
  std::size_t i = 0;
  if (const char* why = ValueAt(text, i, 0)) return why;
  return scan_detail::TakeEnd(text, i);
}

bool IsJsonNumber(std::string_view t) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    // A leading zero must stand alone: for "01" the index stops at 1, and the final length test
    // fails.
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

bool ParseInt64(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first byte it cannot use, so the pointer test is what refuses "12a";
  // `out` has already become 12 by then. A value out of range leaves `out` unchanged.
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool ParseFiniteDouble(std::string_view text, double& out) {
  if (text.empty()) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), out, std::chars_format::general);
  // from_chars accepts "inf" and "nan" as complete numbers, so only isfinite turns them away;
  // "1e999" already fails as out of range.
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && std::isfinite(out);
}

}  // namespace vesk::json
