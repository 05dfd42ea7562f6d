/*
 * Turns send, receive and join errors into short texts, adding the number of missed values or the
 * failure message where there is one.
 */
#include "ostrel/async/error.hpp"

#include <fmt/format.h>

namespace ostrel::async {

std::string_view send_error_text(SendErrorKind kind) {
  switch (kind) {
    case SendErrorKind::Full:
      return "no available capacity";
    case SendErrorKind::Closed:
      return "channel closed";
    case SendErrorKind::Cancelled:
      return "send cancelled";
  }
  // Reached only when kind holds a value outside the cases above, each of which returns.
  return "channel closed";
}

std::string RecvError::text() const {
  switch (kind) {
    case Kind::Empty:
      return "channel empty";
    case Kind::Closed:
      return "channel closed";
    case Kind::Lagged:
      return fmt::format("channel lagged by {}", missed);
  }
  return "channel closed";
}

std::string JoinError::text() const {
  if (kind == Kind::Failed) return "task failed: " + message;
  return "task was cancelled";
}

}  // namespace ostrel::async
