#pragma once
// Polling a condition until it is ready: the condition runs at once, then every poll interval
// (100 ms by default) until it answers ready, answers an error, or the time-out has passed. The
// elapsed time is tested before each attempt, so no attempt starts after the time-out, and the
// time that the condition itself takes counts against it.
//
// The condition answers one of three things each time: not ready (try again later), ready with a
// value (the wait ends with it), or an error (the wait ends with it at once).
#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "ostrel/async/clock.hpp"
#include "util/error.hpp"

namespace ostrel::app {

inline constexpr std::string_view kWaitTimedOut = "Unable to wait for condition, timed out";
inline constexpr std::chrono::milliseconds kConditionPollInterval{100};

struct NotReady {};

template <class T>
struct Ready {
  T value;
};

// What one attempt of a condition answers.
template <class T>
class Condition {
 public:
  using value_type = T;

  Condition(NotReady) : state_(NotReady{}) {}
  Condition(Ready<T> ready) : state_(std::move(ready)) {}
  Condition(ContextError error) : state_(std::move(error)) {}

  static Condition ready(T value) { return Condition(Ready<T>{std::move(value)}); }
  static Condition not_ready() { return Condition(NotReady{}); }
  static Condition error(ContextError error) { return Condition(std::move(error)); }

  bool is_ready() const { return state_.index() == 1; }
  bool is_error() const { return state_.index() == 2; }
  T& value() { return std::get<1>(state_).value; }
  ContextError& failure() { return std::get<2>(state_); }

 private:
  std::variant<NotReady, Ready<T>, ContextError> state_;
};

// A condition that only answers whether it holds: ready carries nothing more.
using Readiness = Condition<std::monostate>;
inline Readiness ready_when(bool holds) { return holds ? Readiness::ready(std::monostate{}) : Readiness::not_ready(); }

// `condition` is a callable returning asio::awaitable<Condition<T>>, run afresh each time. The
// wait fails with the condition's own error, or with "Unable to wait for condition, timed out".
// The clock is held by reference: await the call in the expression that makes it.
template <class ConditionFn>
auto wait_for_condition(const async::Clock& clock, async::Duration timeout, ConditionFn condition,
                        async::Duration interval = kConditionPollInterval)
    -> asio::awaitable<
        std::expected<typename std::invoke_result_t<ConditionFn&>::value_type::value_type, ContextError>> {
  const auto start = clock.now();
  while (clock.now() - start < timeout) {
    auto answer = co_await condition();
    if (answer.is_ready()) co_return std::move(answer.value());
    if (answer.is_error()) co_return std::unexpected(std::move(answer.failure()));
    // A named copy moved in: g++ 12 destroys temporary copies in a co_await expression twice.
    async::Clock sleep_clock = clock;
    co_await async::sleep_for(std::move(sleep_clock), interval);
  }
  co_return std::unexpected(ContextError::of(std::string(kWaitTimedOut)));
}

}  // namespace ostrel::app
