#pragma once
// Test helpers (they need GoogleTest): run coroutines to their end on a test-driven
// io_context, and notice (without any timing) when they get stuck.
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
#include <utility>

#include "ostrel/async/blocking.hpp"
#include "ostrel/async/clock.hpp"

namespace ostrel::async::testing {

// The outcome of a coroutine started with start(): filled in when it ends.
template <class T>
struct Outcome {
  bool done = false;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr error;
};

template <class T>
asio::awaitable<void> record(asio::awaitable<T> task, std::shared_ptr<Outcome<T>> out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out->value = true;
    } else {
      out->value.emplace(co_await std::move(task));
    }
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

// Runs `io` on this thread until `task` ends and returns its result (rethrowing its exception).
// When nothing is left to run and the task has not ended, it is stuck: the test fails.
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
  if constexpr (!std::is_void_v<T>) return std::move(*out->value);
}

// A test that drives a single-threaded io_context itself. `io` is declared first so that it
// outlives the primitives of the test body. A test may end as soon as it has seen a blocking
// job's result, while the job's thread is still inside its post to `io`: `io` goes only once
// that post is over.
class IoTest : public ::testing::Test {
 protected:
  ~IoTest() override { BlockingPool::wait_for_handovers(); }
  void run() { run_ready(io); }
  asio::io_context io;
};

}  // namespace ostrel::async::testing
