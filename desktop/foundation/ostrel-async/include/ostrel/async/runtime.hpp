#pragma once
// The runtime: an Asio io_context run by a fixed number of worker threads, a blocking pool, and
// a shutdown token.
//
//   auto runtime = Runtime::create({.worker_threads = 4});
//   if (!runtime) return fail(runtime.error().message);
//   (*runtime)->spawn_detached(actor((*runtime)->shutdown_token()));
//   int code = (*runtime)->block_on(main_task());     // from a thread outside the runtime
//   (*runtime)->shutdown();
//
// Shutdown is cooperative: it cancels the shutdown token, then waits until every task has
// ended and every worker thread has left. Tasks are expected to watch the token (or to end
// because their channels close). A runtime made with `stop_tasks_on_shutdown` also stops every
// task started with spawn/spawn_detached that is still running (stop_all_tasks), for tasks that
// wait on queues whose senders are never dropped. When a limit is given and tasks still run when it passes, the
// io_context is stopped and the remaining tasks are abandoned unfinished; the io_context is
// then kept alive on purpose, so that whatever still refers to it stays valid.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/strand.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "ostrel/async/blocking.hpp"
#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/async/oneshot.hpp"
#include "ostrel/async/spawn.hpp"

namespace ostrel::async {

struct RuntimeOptions {
  // Threads that run tasks; 0 means one per hardware thread.
  std::size_t worker_threads = 0;
  // Limit of the blocking pool.
  std::size_t max_blocking_threads = BlockingPool::kDefaultMaxThreads;
  // Thread name prefix (the kernel keeps 15 characters of "<name>-<n>").
  std::string thread_name = "ostrel-rt";
  // A runtime of one worker thread names it `thread_name` itself, without the number.
  bool unnumbered_single_thread = false;
  // The shutdown stops the tasks still running instead of only cancelling the token.
  bool stop_tasks_on_shutdown = false;
};

struct RuntimeError {
  std::string message;
};

class Runtime {
 public:
  static std::expected<std::unique_ptr<Runtime>, RuntimeError> create(RuntimeOptions options = {});

  // Shuts down without a limit when that has not happened yet.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() const { return io_->get_executor(); }
  asio::io_context& io_context() { return *io_; }
  // Cancelled when shutdown begins.
  const CancellationToken& shutdown_token() const { return shutdown_token_; }
  BlockingPool& blocking_pool() { return blocking_; }
  // The clock tasks of this runtime should use unless one is injected.
  Clock clock() const { return Clock::steady(); }
  std::size_t worker_threads() const { return workers_.size(); }

  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> task) {
    return async::spawn(executor(), std::move(task));
  }
  template <class T>
  void spawn_detached(asio::awaitable<T> task) {
    async::spawn_detached(executor(), std::move(task));
  }

  // Runs `task` on the runtime and blocks the calling thread until it ends; returns its result
  // or rethrows its exception. Calling it from a worker thread of this runtime is a fault.
  // A task abandoned by a shutdown with a limit never ends, and neither does this call.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    check_not_worker("block_on");
    std::promise<T> done;
    auto result = done.get_future();
    asio::co_spawn(asio::make_strand(executor()), fulfil(std::move(task), std::move(done)),
                   asio::detached);
    return result.get();
  }

  // Cancels the shutdown token and waits for the tasks and threads to end (at most `limit`
  // when given, after which the rest is abandoned as described above). Returns true when
  // everything ended. Idempotent; calling it from a worker thread of this runtime is a fault.
  bool shutdown(std::optional<std::chrono::milliseconds> limit = std::nullopt);

 private:
  struct Workers;
  explicit Runtime(const RuntimeOptions& options);
  void check_not_worker(const char* what) const;
  template <class T>
  static asio::awaitable<void> fulfil(asio::awaitable<T> task, std::promise<T> done) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        done.set_value();
      } else {
        done.set_value(co_await std::move(task));
      }
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  }

  std::shared_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  CancellationToken shutdown_token_;
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
  std::shared_ptr<Workers> running_;
  bool stop_tasks_on_shutdown_ = false;
  bool shut_down_ = false;
  bool clean_ = true;
};

}  // namespace ostrel::async
