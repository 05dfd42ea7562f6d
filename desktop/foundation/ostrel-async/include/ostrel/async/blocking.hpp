#pragma once
// Blocking work off the runtime threads.
//
//   auto read = [path] { return read_whole_file(path); };
//   auto bytes = co_await spawn_blocking(std::move(read));
//   // std::expected<std::string, JoinError>: JoinError::failed when the function threw
//
// Name a capturing lambda before the co_await, as above: g++ 12 destroys a lambda temporary
// that appears inside a co_await expression twice.
//
// The function starts at once on a thread of a bounded pool; the coroutine waits for its
// result without blocking its runtime thread. Threads are created on demand up to the pool's
// limit and leave after they idled for a while; jobs beyond the limit wait in order.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <memory>
#include <type_traits>
#include <utility>

#include "ostrel/async/error.hpp"
#include "ostrel/async/oneshot.hpp"
#include "ostrel/async/spawn.hpp"

namespace ostrel::async {

class BlockingPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 512;

  explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  // Shuts down (see shutdown) without a time limit.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the job; returns false (and destroys the job unrun) after shutdown.
  bool execute(std::move_only_function<void()> job);

  // Refuses new jobs, destroys the queued ones that have not started and waits for the running
  // ones, at most `limit` when given. Returns true when every thread has ended.
  bool shutdown(std::optional<std::chrono::milliseconds> limit = std::nullopt);

  std::size_t max_threads() const;
  // Threads alive now (running or idle).
  std::size_t thread_count() const;

  // The pool used by spawn_blocking without a pool: the one of the runtime whose thread calls
  // it, otherwise a process-wide pool with the default limit.
  static BlockingPool& current();

  // Returns once no blocking job is handing its result over. A hand-over wakes the awaiting
  // coroutine by posting to its executor, and that post still touches the executor's context
  // after the coroutine may have run: a thread that ends a context of its own as soon as it has
  // seen a result (a test's) calls this first.
  static void wait_for_handovers();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

namespace detail {

// Counts a blocking job's result hand-over while it lives (see BlockingPool::wait_for_handovers).
class Handover {
 public:
  Handover();
  ~Handover();
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;
};

template <class R>
asio::awaitable<std::expected<R, JoinError>> await_blocking(
    OneshotReceiver<std::expected<R, JoinError>> result) {
  auto out = co_await result.recv();
  // The job was destroyed before it ran (the pool shut down).
  if (!out) co_return std::unexpected(JoinError::cancelled());
  co_return std::move(*out);
}

}  // namespace detail

// Runs `fn` on `pool` and returns an awaitable of its result. The job is queued before this
// returns; awaiting only collects the result (not awaiting lets the job run unobserved).
template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
asio::awaitable<std::expected<R, JoinError>> spawn_blocking(BlockingPool& pool, F&& fn) {
  Oneshot<std::expected<R, JoinError>> result;
  pool.execute([fn = std::forward<F>(fn), reply = std::move(result.sender)]() mutable {
    // The outcome is made in place (never assigned over), then handed to the channel.
    auto run = [&]() -> std::expected<R, JoinError> {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          return {};
        } else {
          return std::expected<R, JoinError>(std::in_place, fn());
        }
      } catch (...) {
        return std::unexpected(JoinError::failed(detail::exception_text(std::current_exception())));
      }
    };
    auto outcome = run();
    const detail::Handover handing_over;
    (void)reply.send(std::move(outcome));
  });
  return detail::await_blocking<R>(std::move(result.receiver));
}

template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
asio::awaitable<std::expected<R, JoinError>> spawn_blocking(F&& fn) {
  return spawn_blocking(BlockingPool::current(), std::forward<F>(fn));
}

}  // namespace ostrel::async
