#include "vesklib/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "vesklib/json/utf8.h"

namespace vesk::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out.append("\\u");
  out.push_back(kHex[(code >> 12) & 0xF]);
  out.push_back(kHex[(code >> 8) & 0xF]);
  out.push_back(kHex[(code >> 4) & 0xF]);
  out.push_back(kHex[code & 0xF]);
}

// Bytes copied unchanged: printable ASCII other than the quote, the backslash and the
// three HTML characters. Every other byte takes the slow path below.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes copied unchanged
  std::size_t i = 0;
  const auto flush = [&](std::size_t end) {
    if (end > run) out.append(s.data() + run, end - run);
  };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: AppendUnicodeEscape(out, c); break;  // controls and < > &
      }
      run = ++i;
      continue;
    }
    unsigned code = 0;
    const std::size_t len = ValidSequenceLength(s, i, code);
    if (len == 0) {
      flush(i);
      out.append("\\ufffd");
      run = ++i;
      continue;
    }
    if (code == 0x2028 || code == 0x2029) {
      flush(i);
      AppendUnicodeEscape(out, code);
      run = i + len;
    }
    i += len;
  }
  flush(s.size());
  out.push_back('"');
}

bool AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  const double abs = std::fabs(v);
  std::to_chars_result r;
  const bool exponent_form = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  if (exponent_form) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // Two-digit negative exponents lose their leading zero: 1e-07 becomes 1e-7.
    std::size_t n = static_cast<std::size_t>(r.ptr - buf);
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --r.ptr;
    }
  } else if (abs >= 9007199254740992.0) {
    // From 2^53 on, fixed notation would spell out every digit of the binary value
    // (1734567890123456768); the shortest form keeps only the digits that round-trip
    // and fills with zeros (1734567890123456800), as the other writers of this form do.
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e = sci.find('e');
    int exp = 0;
    std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exp);
    std::string digits;
    for (char c : sci.substr(0, e)) {
      if (c != '.') digits.push_back(c);
    }
    const std::size_t significant = digits.size() - (digits[0] == '-' ? 1 : 0);
    if (static_cast<std::size_t>(exp) + 1 >= significant) {
      out.append(digits);
      out.append(static_cast<std::size_t>(exp) + 1 - significant, '0');
      return true;
    }
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  }
  out.append(buf, r.ptr);
  return true;
}

template <class T>
Writer& Writer::Integer(T v) {
  Sep();
  char buf[24];  // the longest 64-bit integer and its sign
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  comma_ = true;
  return *this;
}

Writer& Writer::Int(int64_t v) { return Integer(v); }
Writer& Writer::Uint(uint64_t v) { return Integer(v); }

Writer& Writer::Double(double v) {
  Sep();
  if (!AppendDouble(out_, v)) {
    out_.append("null");
    Fail("json: unsupported value: " + std::string(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
  }
  comma_ = true;
  return *this;
}

}  // namespace vesk::json
