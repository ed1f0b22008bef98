// Reading JSON text in place, without building a tree: the members of an object and the
// elements of an array found by their bracket and string structure alone, strings with
// their escapes decoded, numbers read from their literal, and a check that one value is
// well-formed. The envelope decoder reads the few members it needs with these, so that
// damage inside a member it never reads cannot cost a message.
//
// Free functions over the caller's bytes; they keep no state and allocate only into the
// caller's strings. Each returns why it failed as a static text (nullptr on success).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vesk::json {

// Deepest nesting the scanners follow; deeper text is refused, so a hostile payload
// cannot make a scan use more than a fixed amount of memory or stack.
inline constexpr int kMaxScanDepth = 512;

inline bool IsJsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// `s` without JSON white space at either end.
std::string_view TrimJsonSpace(std::string_view s);

// Advances `i` over one value of `s` up to the ',' or closing bracket that ends it at
// the level it starts on, following only the pairing of brackets and the quotes of
// strings: what lies inside is not checked. On success `i` is at that delimiter (or at
// the end of `s`).
const char* SkipValue(std::string_view s, std::size_t& i);

// Calls on_member(key, value) for each member of the object `text` (one JSON object,
// white space around it allowed, nothing else): `key` as written between its quotes
// (escapes not decoded), `value` the member's text with white space trimmed, skipped as
// SkipValue does. Stops at the first structural fault and returns its reason; members
// before it have been seen by then. on_member returns false to stop early (no fault).
template <class OnMember>
const char* ScanObject(std::string_view text, OnMember&& on_member);

// ScanObject with a say in how each value is taken: take(key, s, i, value) advances `i`
// from just after the ':' to the value's delimiter and sets `value`, as
// scan_detail::TakeValue does (which it may call). ScanObject is this with TakeValue.
template <class Take, class OnMember>
const char* ScanObjectWith(std::string_view text, Take&& take, OnMember&& on_member);

// Takes the value at `i` (white space first) when it is one string with its delimiter
// right after it, decoding it into `out` on the way by ReadString's rules: then true,
// with `i` and `value` set as TakeValue sets them. Any other value, a damaged string
// included, leaves `i` where it was and `out` empty, and gives false.
bool TakeDecodedString(std::string_view s, std::size_t& i, std::string& out, std::string_view& value);

// The same for the elements of the array `text`: on_element(value).
template <class OnElement>
const char* ScanArray(std::string_view text, OnElement&& on_element);

// Decodes the JSON string `quoted` (its quotes included and nothing after them) into
// `out`: escapes decoded, every other byte copied as it is. Refuses a control character
// that is not escaped, an unknown escape, a \u escape that is not four hex digits or a
// lone surrogate, and a string that does not end at its closing quote.
const char* ReadString(std::string_view quoted, std::string& out);

// Whether `text` (white space trimmed) is exactly one well-formed JSON value: strings as
// ReadString wants them, numbers of the JSON grammar, the three literals, and objects
// and arrays of those nested at most kMaxScanDepth deep. UTF-8 is not checked here.
const char* CheckValue(std::string_view text);

// Whether `text` is a number of the JSON grammar: an optional minus, an integer part
// without leading zeros, an optional fraction and an optional exponent.
bool IsJsonNumber(std::string_view text);

// An optional "-" and decimal digits within the signed 64-bit range, nothing else.
bool ParseInt64(std::string_view text, int64_t& out);

// A decimal floating-point number that is finite as a 64-bit float ("inf" and "nan"
// have no JSON form and could not travel on).
bool ParseFiniteDouble(std::string_view text, double& out);

// ---------------------------------------------------------------------------------

namespace scan_detail {

inline std::size_t SkipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && IsJsonSpace(s[i])) ++i;
  return i;
}

// Bit 7 of each byte of the word that is zero (the classic test, exact for the lowest).
inline uint64_t ZeroBytes(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  return (x - kOnes) & ~x & kHighs;
}

// Bit 7 of each byte of the word that is below 0x20, a control character (exact for the
// lowest, like ZeroBytes).
inline uint64_t ControlBytes(uint64_t x) {
  constexpr uint64_t kSpaces = 0x2020202020202020ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  return (x - kSpaces) & ~x & kHighs;
}

// Advances `i` from an opening quote past the closing one; false when it never closes.
// Eight bytes at a time up to the first quote or backslash.
inline bool SkipString(std::string_view s, std::size_t& i) {
  constexpr uint64_t kQuotes = 0x2222222222222222ull;
  constexpr uint64_t kBackslashes = 0x5C5C5C5C5C5C5C5Cull;
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const char* p = begin + i + 1;
  while (p < end) {
    if (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      const uint64_t hits = ZeroBytes(word ^ kQuotes) | ZeroBytes(word ^ kBackslashes);
      if (hits == 0) {
        p += 8;
        continue;
      }
      // Little-endian hosts only need the lowest hit; elsewhere the byte loop finds it.
      if constexpr (std::endian::native == std::endian::little) p += std::countr_zero(hits) / 8;
    }
    const char c = *p;
    if (c == '"') {
      i = static_cast<std::size_t>(p - begin) + 1;
      return true;
    }
    p += c == '\\' ? 2 : 1;
  }
  return false;
}

// The member's or element's value from `i` (white space skipped) to its delimiter;
// `i` ends at that delimiter.
inline const char* TakeValue(std::string_view s, std::size_t& i, std::string_view& value) {
  i = SkipSpace(s, i);
  const std::size_t start = i;
  // The usual member value, a string with its delimiter right after it: no call into the
  // bracket walk and nothing to trim.
  if (i < s.size() && s[i] == '"') {
    std::size_t end = i;
    if (!SkipString(s, end)) return "string not closed";
    if (end < s.size() && (s[end] == ',' || s[end] == '}' || s[end] == ']')) {
      i = end;
      value = s.substr(start, end - start);
      return nullptr;
    }
  }
  if (const char* why = SkipValue(s, i)) return why;
  // White space before the value is behind `start` already; only the end may hold some.
  std::size_t end = i;
  while (end > start && IsJsonSpace(s[end - 1])) --end;
  value = s.substr(start, end - start);
  return nullptr;
}

// After a value: a ',' (then another value follows) or `close` (the end). Returns the
// reason when neither stands there; `more` says which one did.
inline const char* TakeSeparator(std::string_view s, std::size_t& i, char close, bool& more) {
  if (i >= s.size()) return "unexpected end of JSON input";
  if (s[i] == ',') {
    ++i;
    more = true;
    return nullptr;
  }
  if (s[i] == close) {
    ++i;
    more = false;
    return nullptr;
  }
  return "unbalanced brackets";
}

inline const char* TakeEnd(std::string_view s, std::size_t i) {
  return SkipSpace(s, i) == s.size() ? nullptr : "content after the value";
}

}  // namespace scan_detail

template <class OnMember>
const char* ScanObject(std::string_view text, OnMember&& on_member) {
  return ScanObjectWith(
      text, [](std::string_view, std::string_view s, std::size_t& i,
               std::string_view& value) { return scan_detail::TakeValue(s, i, value); },
      on_member);
}

template <class Take, class OnMember>
const char* ScanObjectWith(std::string_view text, Take&& take, OnMember&& on_member) {
  using namespace scan_detail;
  std::size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return "not a JSON object";
  i = SkipSpace(text, i + 1);
  if (i < text.size() && text[i] == '}') return TakeEnd(text, i + 1);
  for (bool more = true; more;) {
    i = SkipSpace(text, i);
    if (i >= text.size()) return "unexpected end of JSON input";
    if (text[i] != '"') return "member name is not a string";
    const std::size_t key_start = i + 1;
    if (!SkipString(text, i)) return "string not closed";
    const std::string_view key = text.substr(key_start, i - 1 - key_start);
    i = SkipSpace(text, i);
    if (i >= text.size() || text[i] != ':') return "no ':' after a member name";
    std::string_view value;
    if (const char* why = take(key, text, ++i, value)) return why;
    if (value.empty()) return "member without a value";
    if (const char* why = TakeSeparator(text, i, '}', more)) return why;
    if (!on_member(key, value)) return nullptr;
  }
  return TakeEnd(text, i);
}

template <class OnElement>
const char* ScanArray(std::string_view text, OnElement&& on_element) {
  using namespace scan_detail;
  std::size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != '[') return "not a JSON array";
  i = SkipSpace(text, i + 1);
  if (i < text.size() && text[i] == ']') return TakeEnd(text, i + 1);
  for (bool more = true; more;) {
    std::string_view value;
    if (const char* why = TakeValue(text, i, value)) return why;
    if (value.empty()) return "element without a value";
    if (const char* why = TakeSeparator(text, i, ']', more)) return why;
    if (!on_element(value)) return nullptr;
  }
  return TakeEnd(text, i);
}

}  // namespace vesk::json
