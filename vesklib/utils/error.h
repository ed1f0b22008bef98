// Error: the value every fallible operation of the system returns instead of throwing.
// An Error carries a message text and compares by identity of that text only when the
// caller asks (shared sentinel errors such as a request time-out compare by Is()).
// Plain value type; safe to copy between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vesk {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message)
      : message_(std::make_shared<const std::string>(std::move(message))) {}

  // The text shown to people and written to logs.
  const std::string& message() const {
    static const std::string kEmpty;
    return message_ ? *message_ : kEmpty;
  }

  // True when both errors come from the same construction (a shared sentinel value),
  // not merely the same text.
  bool Is(const Error& other) const { return message_ && message_ == other.message_; }

  // Prepends context ("context: message"), keeping nothing of the sentinel identity.
  Error Wrap(std::string_view context) const {
    return Error(std::string(context) + ": " + message());
  }

 private:
  std::shared_ptr<const std::string> message_;
};

// Status: no error (nullopt-like) or an Error.
class Status {
 public:
  Status() = default;
  Status(Error e) : error_(std::move(e)), failed_(true) {}  // NOLINT: implicit by design

  static Status Ok() { return {}; }
  bool ok() const { return !failed_; }
  explicit operator bool() const { return !failed_; }
  const Error& error() const { return error_; }
  const std::string& message() const { return error_.message(); }

 private:
  Error error_;
  bool failed_ = false;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace vesk
