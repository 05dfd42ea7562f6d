#pragma once
// Errors of the capture back ends: a message with its chain of causes, and the back-end error
// that the capture service maps onto its own error kinds.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace ostrel::capture {

// A general error: its message and the causes under it, outermost first.
struct Error {
  std::string message;
  std::vector<std::string> causes;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
  Error(std::string m, std::vector<std::string> c) : message(std::move(m)), causes(std::move(c)) {}

  // A new error with `context` as its message and this one as its first cause.
  Error context(std::string context) const;
  // The message, then (with causes) a blank line, "Caused by:" and each cause indented on its
  // own line, numbered from 0 when there is more than one.
  std::string with_causes() const;
  // The message and the causes joined by ": ".
  std::string alternate() const;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

struct CaptureBackendError {
  enum class Kind : uint8_t { Disconnected, SckTimeout, SckStreamError, AvSessionRuntimeError, AvSessionInterrupted, Other };
  Kind kind = Kind::Other;
  int32_t code = 0;  // the three coded variants
  Error other;       // Other

  static CaptureBackendError from(Error e) { return {Kind::Other, 0, std::move(e)}; }
  // "disconnected", "sck timeout", "sck stream error: <code>", "av session runtime error: <code>",
  // "av session interrupted: <code>", or the wrapped error's message.
  std::string display() const;
  // As display, with the causes of Other joined by ": ".
  std::string alternate() const;
  friend bool operator==(const CaptureBackendError&, const CaptureBackendError&) = default;
};

}  // namespace ostrel::capture
