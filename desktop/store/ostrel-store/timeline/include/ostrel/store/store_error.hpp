#pragma once
// Errors of the store: a reducer that refuses a command, and the store's own errors.
#include <expected>
#include <string>
#include <utility>
#include <variant>

namespace ostrel::store {

// A reducer refused the command; the command then changes nothing (every patch that it had
// appended is discarded by the caller).
struct ReducerError {
  std::string message;

  friend bool operator==(const ReducerError&, const ReducerError&) = default;
};

// The result of a reducer or a dispatcher.
using ReduceResult = std::expected<void, ReducerError>;

inline std::unexpected<ReducerError> reducer_error(std::string message) {
  return std::unexpected(ReducerError{std::move(message)});
}

// Patch records applied with a gap in their sequence numbers.
struct PatchSequenceNotContiguous {
  friend bool operator==(const PatchSequenceNotContiguous&, const PatchSequenceNotContiguous&) = default;
};

// The error of handling a command or applying patch records.
struct StoreError {
  std::variant<ReducerError, PatchSequenceNotContiguous> value;

  StoreError(ReducerError error) : value(std::move(error)) {}
  StoreError(PatchSequenceNotContiguous error) : value(error) {}

  friend bool operator==(const StoreError&, const StoreError&) = default;
};

// The text that logs and callers show: the reducer's own message, or "Patch sequence is not
// contiguous".
inline std::string store_error_display(const StoreError& error) {
  if (const auto* reducer = std::get_if<ReducerError>(&error.value)) return reducer->message;
  return "Patch sequence is not contiguous";
}

}  // namespace ostrel::store
