/*
 * Runs an io_context on a set of named worker threads, next to a pool for blocking work, and takes
 * both down in a fixed order. A work guard keeps the workers in run() while there is nothing to
 * do; shutdown signals the tasks, drops the guard, waits for the workers to leave, joins them and
 * then shuts the pool down. The count of running workers, with its condition variable, is what
 * makes a time limit possible, as a thread join has none.
 */
#include "ostrel/async/runtime.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "ostrel/log/fatal.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::async {

namespace detail {
extern thread_local BlockingPool* current_blocking_pool;
}  // namespace detail

namespace {

thread_local const Runtime* current_runtime = nullptr;

// io_contexts given up by a shutdown that ran out of time. Tasks that never ended still refer to
// them, so they are never destroyed.
void abandon(std::shared_ptr<asio::io_context> io) {
  static std::mutex mutex;
  static auto* abandoned = new std::vector<std::shared_ptr<asio::io_context>>();
  std::lock_guard lock(mutex);
  abandoned->push_back(std::move(io));
}

}  // namespace

struct Runtime::Workers {
  std::mutex mutex;
  std::condition_variable left;
  std::size_t running = 0;
};

std::expected<std::unique_ptr<Runtime>, RuntimeError> Runtime::create(RuntimeOptions options) {
  if (options.worker_threads == 0) {
    options.worker_threads = std::max(1u, std::thread::hardware_concurrency());
  }
  std::unique_ptr<Runtime> runtime(new Runtime(options));
  for (std::size_t i = 0; i < options.worker_threads; ++i) {
    // With the name "io" the threads become "io-0", "io-1" and so on. Linux refuses thread names
    // longer than 15 characters, hence the cut.
    const bool numbered = !(options.unnumbered_single_thread && options.worker_threads == 1);
    const std::string name =
        (numbered ? fmt::format("{}-{}", options.thread_name, i) : options.thread_name).substr(0, 15);
    {
      // Counted before the thread exists, so that a shutdown cannot see zero while a worker is
      // still starting.
      std::lock_guard lock(runtime->running_->mutex);
      ++runtime->running_->running;
    }
    try {
      runtime->workers_.emplace_back([rt = runtime.get(), name] {
        pthread_setname_np(pthread_self(), name.c_str());
        current_runtime = rt;
        detail::current_blocking_pool = &rt->blocking_;
        // An exception from a handler leaves run(), so it is logged and run() entered again; a
        // normal return means the context is out of work or stopped.
        for (;;) {
          try {
            rt->io_->run();
            break;
          } catch (const std::exception& e) {
            log::error("ostrel_async::runtime", "Runtime handler failed: {}", e.what());
          } catch (...) {
            log::error("ostrel_async::runtime", "Runtime handler failed: unknown exception");
          }
        }
        std::lock_guard lock(rt->running_->mutex);
        --rt->running_->running;
        rt->running_->left.notify_all();
      });
    } catch (const std::system_error& e) {
      {
        // The thread did not start and will not count itself out; without this, the shutdown below
        // would wait for it for ever.
        std::lock_guard lock(runtime->running_->mutex);
        --runtime->running_->running;
      }
      runtime->shutdown();
      return std::unexpected(RuntimeError{fmt::format("failed to start runtime thread: {}", e.what())});
    }
  }
  return runtime;
}

Runtime::Runtime(const RuntimeOptions& options)
    : io_(std::make_shared<asio::io_context>(static_cast<int>(options.worker_threads))),
      blocking_(options.max_blocking_threads),
      running_(std::make_shared<Workers>()),
      stop_tasks_on_shutdown_(options.stop_tasks_on_shutdown) {
  work_.emplace(io_->get_executor());
}

Runtime::~Runtime() { shutdown(); }

void Runtime::check_not_worker(const char* what) const {
  if (current_runtime == this) {
    ostrel::fatal(fmt::format("Runtime::{} called from one of the runtime's own threads", what));
  }
}

bool Runtime::shutdown(std::optional<std::chrono::milliseconds> limit) {
  if (shut_down_) return clean_;
  // A worker would be waiting for its own end.
  check_not_worker("shutdown");
  shut_down_ = true;
  const auto started = std::chrono::steady_clock::now();
  shutdown_token_.cancel();
  if (stop_tasks_on_shutdown_) stop_all_tasks(executor());
  // From here run() returns once the remaining tasks have ended.
  work_.reset();
  {
    std::unique_lock lock(running_->mutex);
    auto done = [this] { return running_->running == 0; };
    if (limit) {
      // False when workers are still running as the limit expires.
      clean_ = running_->left.wait_for(lock, *limit, done);
    } else {
      running_->left.wait(lock, done);
    }
  }
  // Counted before the io_context stops: the tasks it drops never report their end.
  const std::size_t unfinished = clean_ ? 0 : running_tasks(executor());
  // Makes run() return with tasks left over; a handler in progress still has to finish before its
  // thread can be joined.
  if (!clean_) io_->stop();
  for (auto& worker : workers_) worker.join();
  std::optional<std::chrono::milliseconds> left;
  if (limit) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    // The pool gets what remains of the limit: 500 ms with 180 spent leaves 320, and an overspent
    // limit leaves 0, not a negative time.
    left = spent < *limit ? *limit - spent : std::chrono::milliseconds(0);
  }
  if (!blocking_.shutdown(left)) clean_ = false;
  if (!clean_) {
    log::warn("ostrel_async::runtime", "Runtime shut down with tasks still running ({} tasks, {} blocking threads)",
              unfinished, blocking_.thread_count());
    abandon(io_);
  }
  return clean_;
}

}  // namespace ostrel::async
