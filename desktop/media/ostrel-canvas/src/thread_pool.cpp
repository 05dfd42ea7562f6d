#include "ostrel/canvas/thread_pool.hpp"

#include <algorithm>
#include <chrono>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostrel::canvas {

namespace {

// How long a thread spins for the next job (a worker) or for the workers' last chunks (the
// caller) before it sleeps on a condition variable. A frame is a run of jobs with a little
// serial work between them; a sleeping worker wakes some tens of microseconds after it is
// signalled, so each job would start with fewer threads than it has, and the signal itself is
// a system call on the caller's path. Between frames the workers go to sleep.
constexpr auto kSpinTime = std::chrono::microseconds(100);

inline void spin_pause() {
#if defined(__SSE2__)
  _mm_pause();
#endif
}

// Spins until `done()` or kSpinTime passes; true when done.
template <class Done>
bool spin_until(Done&& done) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
      spin_pause();
    }
    if (std::chrono::steady_clock::now() - start >= kSpinTime) return done();
  }
}

}  // namespace

ThreadPool::ThreadPool(int threads) {
  if (threads <= 0) threads = int(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { worker_loop(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  start_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void ThreadPool::run_chunks() {
  // Takes chunks until none is left. The job's fields do not change while a thread is inside
  // it: the caller returns (and may start the next job) only when every worker has left.
  const auto* job = job_;
  const int count = count_, chunk = chunk_;
  for (;;) {
    const int begin = next_.fetch_add(chunk, std::memory_order_relaxed);
    if (begin >= count) return;
    (*job)(begin, std::min(count, begin + chunk));
  }
}

void ThreadPool::worker_loop() {
  uint64_t seen = 0;
  for (;;) {
    // A job that comes soon is taken without sleeping; the generation is read again under the
    // mutex below, so a spin that sees nothing or sees a change only decides when to lock.
    spin_until([&] {
      return generation_.load(std::memory_order_acquire) != seen || stopping_.load(std::memory_order_acquire);
    });
    std::unique_lock lock(mutex_);
    ++sleeping_;
    if (sleep_awaited_) asleep_.notify_all();
    start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    --sleeping_;
    if (stopping_) return;
    seen = generation_;
    // A job that has ended (the caller saw every worker out and cleared it) is not entered.
    if (job_ == nullptr) continue;
    ++running_;
    lock.unlock();
    run_chunks();
    lock.lock();
    if (--running_ == 0 && caller_waiting_) done_.notify_all();
  }
}

void ThreadPool::wait_until_workers_sleep() {
  // A worker counted in sleeping_ holds the mutex until it waits on start_, so once the count is
  // full under the mutex every worker is waiting there.
  std::unique_lock lock(mutex_);
  sleep_awaited_ = true;
  asleep_.wait(lock, [&] { return sleeping_ == int(workers_.size()); });
  sleep_awaited_ = false;
}

void ThreadPool::for_chunks(int count, int chunk, const std::function<void(int, int)>& fn) {
  if (count <= 0) return;
  chunk = std::max(1, chunk);
  if (workers_.empty() || count <= chunk) {
    for (int begin = 0; begin < count; begin += chunk) fn(begin, std::min(count, begin + chunk));
    return;
  }
  std::unique_lock lock(mutex_);
  job_ = &fn;
  count_ = count;
  chunk_ = chunk;
  next_.store(0, std::memory_order_relaxed);
  generation_.fetch_add(1, std::memory_order_release);
  // Spinning workers see the new generation themselves; only sleeping ones need the signal.
  if (sleeping_ > 0) start_.notify_all();
  lock.unlock();
  run_chunks();
  // Every chunk is taken; wait for the workers still inside one. A worker that comes late
  // finds no chunk left and leaves at once, or finds the job ended and does not enter.
  if (running_.load(std::memory_order_acquire) != 0) {
    spin_until([&] { return running_.load(std::memory_order_acquire) == 0; });
  }
  lock.lock();
  caller_waiting_ = true;
  done_.wait(lock, [&] { return running_ == 0; });
  caller_waiting_ = false;
  job_ = nullptr;
}

}  // namespace ostrel::canvas
