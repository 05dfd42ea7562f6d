#pragma once
// Polling a condition until it yields a value: the condition runs at once, then every poll
// interval (100 ms by default) until it yields or the time-out has passed. The elapsed time is
// tested before each attempt, so no attempt starts after the time-out, and the time that the
// condition itself takes counts against it.
#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>

#include "ostrel/async/clock.hpp"

namespace ostrel::app {

inline constexpr std::string_view kWaitTimedOut = "Unable to wait for condition, timed out";
inline constexpr std::chrono::milliseconds kConditionPollInterval{100};

struct WaitError {
  std::string message;
  friend bool operator==(const WaitError&, const WaitError&) = default;
};

// `condition` is a callable returning asio::awaitable<std::optional<T>>, run afresh each time.
// The clock is held by reference: await the call in the expression that makes it.
template <class Condition>
auto wait_for_condition(const async::Clock& clock, async::Duration timeout, Condition condition,
                        async::Duration interval = kConditionPollInterval)
    -> asio::awaitable<std::expected<typename std::invoke_result_t<Condition&>::value_type::value_type, WaitError>> {
  const auto start = clock.now();
  while (clock.now() - start < timeout) {
    auto value = co_await condition();
    if (value) co_return std::move(*value);
    // A named copy moved in: g++ 12 destroys temporary copies in a co_await expression twice.
    async::Clock sleep_clock = clock;
    co_await async::sleep_for(std::move(sleep_clock), interval);
  }
  co_return std::unexpected(WaitError{std::string(kWaitTimedOut)});
}

}  // namespace ostrel::app
