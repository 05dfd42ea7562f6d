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

namespace ostrel::task::testing {

template <class T>
struct Outcome {
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;
};

template <class T>
asio::awaitable<void> record(asio::awaitable<T> task, std::shared_ptr<Outcome<T>> out) {
  try {
    out->value.emplace(co_await std::move(task));
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
}

// Starts `task` on `io`; it runs when the test runs `io`.
template <class T>
std::shared_ptr<Outcome<T>> start(asio::io_context& io, asio::awaitable<T> task) {
  auto out = std::make_shared<Outcome<T>>();
  asio::co_spawn(io, record(std::move(task), out), asio::detached);
  return out;
}

// Runs `io` until nothing is ready.
inline void run_ready(asio::io_context& io) { async::run_ready(io); }

// Runs `io` on this thread until `task` ends and returns its result. A task that cannot go on
// while nothing else is ready fails the test.
template <class T>
T run_to_end(asio::io_context& io, asio::awaitable<T> task) {
  auto out = start(io, std::move(task));
  while (!out->done) {
    io.restart();
    if (io.poll() == 0 && !out->done) {
      ADD_FAILURE() << "the coroutine is stuck: nothing left to run";
      throw std::runtime_error("stuck coroutine");
    }
  }
  if (out->error) std::rethrow_exception(out->error);
  return std::move(*out->value);
}

}  // namespace ostrel::task::testing
