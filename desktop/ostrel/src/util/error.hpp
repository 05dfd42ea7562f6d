#pragma once
// An error with a chain of contexts: each level that gives up puts its sentence in front of the
// error it received ("unable to create IPC manager", then "Failed to create the IPC listener.",
// then the system's error).
#include <string>
#include <utility>
#include <vector>

namespace ostrel::app {

struct ContextError {
  std::string message;               // the outermost context
  std::vector<std::string> causes;   // the next cause first

  static ContextError of(std::string message) { return ContextError{std::move(message), {}}; }
  // This error becomes the cause of `outer`.
  ContextError context(std::string outer) const {
    ContextError e{std::move(outer), {message}};
    e.causes.insert(e.causes.end(), causes.begin(), causes.end());
    return e;
  }
  // The message and its causes, joined by ": ".
  std::string text() const {
    std::string out = message;
    for (const auto& cause : causes) out += ": " + cause;
    return out;
  }
  friend bool operator==(const ContextError&, const ContextError&) = default;
};

}  // namespace ostrel::app
