#pragma once
// The error of the IPC layer: a message and, where there is one, the underlying error's text as
// its cause. Log lines show the message (the outermost context).
#include <expected>
#include <optional>
#include <string>

namespace ostrel::ipc {

struct IpcError {
  std::string message;
  std::optional<std::string> cause;

  static IpcError of(std::string message) { return IpcError{std::move(message), std::nullopt}; }
  // Wraps this error in a context message; this error's message becomes the cause.
  IpcError context(std::string outer) const { return IpcError{std::move(outer), message}; }
  friend bool operator==(const IpcError&, const IpcError&) = default;
};

template <class T>
using Result = std::expected<T, IpcError>;
using Status = std::expected<void, IpcError>;

}  // namespace ostrel::ipc
