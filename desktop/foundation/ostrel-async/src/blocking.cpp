#include "ostrel/async/blocking.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "ostrel/log/log.hpp"

namespace ostrel::async {

namespace detail {
// The pool of the runtime whose worker thread this is (set by the runtime).
thread_local BlockingPool* current_blocking_pool = nullptr;

namespace {
std::atomic<std::size_t> handovers{0};
}  // namespace

Handover::Handover() { handovers.fetch_add(1); }
// The last hand-over to end wakes the threads in wait_for_handovers (a notify with no waiter
// makes no system call).
Handover::~Handover() {
  if (handovers.fetch_sub(1) == 1) handovers.notify_all();
}
}  // namespace detail

// Shared with the pool's threads, which are detached: a thread that outlives a shutdown with a
// time limit still finds its state.
struct BlockingPool::State : std::enable_shared_from_this<State> {
  std::mutex mutex;
  std::condition_variable work;      // a job was queued, or shutdown began
  std::condition_variable finished;  // a thread left
  std::deque<std::move_only_function<void()>> jobs;
  std::size_t max_threads = 1;
  std::chrono::milliseconds keep_alive{0};
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;

  void spawn_thread_locked() {
    ++threads;
    try {
      std::thread([self = shared_from_this()] { self->run(); }).detach();
    } catch (const std::system_error& e) {
      --threads;
      log::error("ostrel_async::blocking", "Failed to start a blocking thread: {}", e.what());
    }
  }

  void run() {
    pthread_setname_np(pthread_self(), "ostrel-blocking");
    std::unique_lock lock(mutex);
    for (;;) {
      if (!jobs.empty()) {
        auto job = std::move(jobs.front());
        jobs.pop_front();
        lock.unlock();
        try {
          job();
        } catch (const std::exception& e) {
          log::error("ostrel_async::blocking", "Blocking job failed: {}", e.what());
        } catch (...) {
          log::error("ostrel_async::blocking", "Blocking job failed: unknown exception");
        }
        job = nullptr;
        lock.lock();
        continue;
      }
      if (stopping) break;
      ++idle;
      const bool woken = work.wait_for(lock, keep_alive, [this] { return !jobs.empty() || stopping; });
      --idle;
      if (!woken) break;  // idle for the whole keep-alive period
    }
    --threads;
    finished.notify_all();
  }
};

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->keep_alive = keep_alive;
}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::execute(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->stopping) {
      state_->jobs.push_back(std::move(job));
      if (state_->idle > 0) {
        state_->work.notify_one();
      } else if (state_->threads < state_->max_threads) {
        state_->spawn_thread_locked();
      }
      return true;
    }
  }
  // Destroyed outside the lock: the job's captures may do anything.
  job = nullptr;
  return false;
}

bool BlockingPool::shutdown(std::optional<std::chrono::milliseconds> limit) {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->jobs);
    state_->work.notify_all();
  }
  // Destroyed unrun, outside the lock; their waiters learn it at once.
  dropped.clear();
  std::unique_lock lock(state_->mutex);
  auto done = [this] { return state_->threads == 0; };
  bool ended;
  if (limit) {
    ended = state_->finished.wait_for(lock, *limit, done);
  } else {
    state_->finished.wait(lock, done);
    ended = true;
  }
  return ended;
}

std::size_t BlockingPool::max_threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->max_threads;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

void BlockingPool::wait_for_handovers() {
  // Sleeps until the count it saw changes; it is woken when the count reaches zero.
  for (auto count = detail::handovers.load(); count != 0; count = detail::handovers.load()) {
    detail::handovers.wait(count);
  }
}

BlockingPool& BlockingPool::current() {
  if (detail::current_blocking_pool) return *detail::current_blocking_pool;
  // Never destroyed: its threads may be busy when the process exits.
  static BlockingPool* const process_pool = new BlockingPool();
  return *process_pool;
}

}  // namespace ostrel::async
