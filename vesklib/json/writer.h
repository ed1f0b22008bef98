// JsonWriter: appends compact JSON text to a caller's string, in exactly the wire form
// the system's peers expect: no white space, members in the order the caller writes
// them, "<" ">" "&" and U+2028/U+2029 escaped, invalid UTF-8 replaced by U+FFFD, and
// floating-point numbers in their shortest round-trip form (exponent form below 1e-6
// and from 1e21, like 1e-7 and 1e+21; whole numbers without a fraction).
//
// Commas are placed automatically: Key() and every value know whether a separator is
// due. Not thread-safe; one writer per task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::json {

// Appends `s` as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s);

// Appends the shortest round-trip form of a finite double. Returns false (and appends
// nothing) for NaN and infinities, which JSON cannot hold.
bool AppendDouble(std::string& out, double v);

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& BeginObject() { Sep(); out_.push_back('{'); comma_ = false; return *this; }
  Writer& EndObject() { out_.push_back('}'); comma_ = true; return *this; }
  Writer& BeginArray() { Sep(); out_.push_back('['); comma_ = false; return *this; }
  Writer& EndArray() { out_.push_back(']'); comma_ = true; return *this; }

  // Writes a member name; the next call writes its value.
  Writer& Key(std::string_view name) {
    Sep();
    AppendString(out_, name);
    out_.push_back(':');
    comma_ = false;
    return *this;
  }

  Writer& String(std::string_view s) { Sep(); AppendString(out_, s); comma_ = true; return *this; }
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  // A non-finite value writes null and marks the writer failed.
  Writer& Double(double v);
  Writer& Bool(bool v) { Sep(); out_.append(v ? "true" : "false"); comma_ = true; return *this; }
  Writer& Null() { Sep(); out_.append("null"); comma_ = true; return *this; }
  // Inserts text that is already one valid JSON value, unchanged.
  Writer& Raw(std::string_view json) { Sep(); out_.append(json); comma_ = true; return *this; }

  // Member shorthands.
  Writer& Member(std::string_view k, std::string_view v) { return Key(k).String(v); }
  Writer& Member(std::string_view k, const char* v) { return Key(k).String(v); }
  Writer& Member(std::string_view k, const std::string& v) { return Key(k).String(v); }
  Writer& Member(std::string_view k, bool v) { return Key(k).Bool(v); }
  Writer& Member(std::string_view k, int32_t v) { return Key(k).Int(v); }
  Writer& Member(std::string_view k, int64_t v) { return Key(k).Int(v); }
  Writer& Member(std::string_view k, double v) { return Key(k).Double(v); }

  // False once a value could not be written (a non-finite number).
  bool ok() const { return ok_; }
  // The error text of the first failure, empty when ok().
  const std::string& error() const { return error_; }
  // Lets a record encoder report its own failure through the writer.
  void Fail(std::string message) {
    if (ok_) error_ = std::move(message);
    ok_ = false;
  }

  std::string& out() { return out_; }

 private:
  // Int and Uint: the decimal digits of a 64-bit integer.
  template <class T>
  Writer& Integer(T v);

  void Sep() {
    if (comma_) out_.push_back(',');
  }

  std::string& out_;
  bool comma_ = false;
  bool ok_ = true;
  std::string error_;
};

}  // namespace vesk::json
