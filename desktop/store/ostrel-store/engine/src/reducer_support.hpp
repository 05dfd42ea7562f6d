#pragma once
// Small helpers that the reducers of every node share.
#include <expected>

#include "ostrel/store/reducers.hpp"

namespace ostrel::store {

// The payload of a command kind that the caller has already matched by its id.
template <class C>
const C& payload(const CommandKind& kind) {
  return *kind.get_if<C>();
}

// The current wall-clock time in seconds since the Unix epoch (whole seconds plus nanoseconds);
// fails when the clock is set before the epoch.
std::expected<double, ReducerError> wall_clock_seconds();

}  // namespace ostrel::store
