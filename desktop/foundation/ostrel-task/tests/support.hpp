#pragma once
// Helpers of the task tests: run coroutines on a test-driven io_context.
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "ostrel/async/clock.hpp"
#include "ostrel/async/testing.hpp"

namespace ostrel::task::testing {

using async::testing::Outcome;
using async::testing::run_to_end;
using async::testing::start;

// Runs `io` until nothing is ready.
inline void run_ready(asio::io_context& io) { async::run_ready(io); }

}  // namespace ostrel::task::testing
