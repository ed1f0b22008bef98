#include "src/model/json_syntax.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "vesklib/json/scan.h"

namespace lumetra {

namespace {

// A recursive descent over the text that stops at the first fault; nesting is bounded so
// a hostile file cannot exhaust the stack.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // The fault's offset and cause, or nothing.
  bool Document() {
    SkipSpace();
    if (!Value(0)) return false;
    SkipSpace();
    if (pos_ != text_.size()) return Fault("unexpected text after the end of the value");
    return true;
  }
  size_t pos() const { return pos_; }
  const std::string& cause() const { return cause_; }

 private:
  static constexpr int kMaxDepth = 256;

  bool Fault(std::string cause) {
    cause_ = std::move(cause);
    return false;
  }
  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return text_[pos_]; }
  void SkipSpace() {
    while (!AtEnd() && vesk::json::IsJsonSpace(Peek())) ++pos_;
  }
  bool EndFault(const char* expected) {
    return Fault(std::string("unexpected end of file, expected ") + expected + " (the file is cut short)");
  }

  bool Value(int depth) {
    if (AtEnd()) return EndFault("a value");
    if (depth > kMaxDepth) return Fault("nested too deeply");
    switch (Peek()) {
      case '{': return Object(depth);
      case '[': return Array(depth);
      case '"': return String();
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default:
        if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) return Number();
        return Fault(std::string("unexpected character '") + Peek() + "', expected a value");
    }
  }
  bool Literal(const char* word) {
    const size_t n = std::strlen(word);
    if (text_.substr(pos_, n) != word) return Fault(std::string("invalid literal, expected ") + word);
    pos_ += n;
    return true;
  }
  bool Digits() {
    const size_t start = pos_;
    while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++pos_;
    if (pos_ == start) return AtEnd() ? EndFault("a digit") : Fault("invalid number, expected a digit");
    return true;
  }
  bool Number() {
    if (Peek() == '-') ++pos_;
    if (!AtEnd() && Peek() == '0') {
      ++pos_;
    } else if (!Digits()) {
      return false;
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      if (!Digits()) return false;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (!Digits()) return false;
    }
    return true;
  }
  bool String() {
    ++pos_;  // the opening quote
    while (!AtEnd()) {
      const char c = Peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return Fault("control character in a string (a line break?)");
      if (c == '\\') {
        ++pos_;
        if (AtEnd()) break;
        const char e = Peek();
        if (e == 'u') {
          for (int i = 0; i < 4; ++i) {
            ++pos_;
            if (AtEnd()) return EndFault("four hex digits");
            if (!std::isxdigit(static_cast<unsigned char>(Peek()))) return Fault("invalid \\u escape");
          }
        } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
          return Fault("invalid escape in a string");
        }
      }
      ++pos_;
    }
    return EndFault("'\"' to close the string");
  }
  bool Array(int depth) {
    ++pos_;
    SkipSpace();
    if (!AtEnd() && Peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (!Value(depth + 1)) return false;
      SkipSpace();
      if (AtEnd()) return EndFault("',' or ']'");
      if (Peek() == ']') {
        ++pos_;
        return true;
      }
      if (Peek() != ',') return Fault("expected ',' or ']' after an array element");
      ++pos_;
    }
  }
  bool Object(int depth) {
    ++pos_;
    SkipSpace();
    if (!AtEnd() && Peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (AtEnd()) return EndFault("a member name");
      if (Peek() != '"') return Fault("expected a member name in double quotes");
      if (!String()) return false;
      SkipSpace();
      if (AtEnd()) return EndFault("':'");
      if (Peek() != ':') return Fault("expected ':' after a member name");
      ++pos_;
      SkipSpace();
      if (!Value(depth + 1)) return false;
      SkipSpace();
      if (AtEnd()) return EndFault("',' or '}'");
      if (Peek() == '}') {
        ++pos_;
        return true;
      }
      if (Peek() != ',') return Fault("expected ',' or '}' after a member");
      ++pos_;
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string cause_;
};

}  // namespace

std::optional<JsonSyntaxFault> FindJsonSyntaxFault(std::string_view text) {
  Scanner scanner(text);
  if (scanner.Document()) return std::nullopt;
  JsonSyntaxFault fault;
  const size_t at = std::min(scanner.pos(), text.size());
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++fault.line;
      fault.column = 1;
    } else {
      ++fault.column;
    }
  }
  fault.cause = scanner.cause();
  return fault;
}

}  // namespace lumetra
