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
  ranges_ = std::make_unique<Range[]>(size_t(threads));
  for (int i = 1; i < threads; ++i) workers_.emplace_back([this, i] { worker_loop(i); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  start_.notify_all();
  for (auto& worker : workers_) worker.join();
}

bool ThreadPool::take(Range& range, bool from_front, int& begin, int& end) {
  // Fixed chunks keep their starts on multiples of the chunk (a range starts on one, and only
  // the job's last chunk is short); rows go `tail` at a time once few are left.
  const bool fixed = tail_ == chunk_;
  uint64_t ends = range.ends.load(std::memory_order_relaxed);
  for (;;) {
    const int front = int(uint32_t(ends)), back = int(uint32_t(ends >> 32));
    if (front >= back) return false;
    const int size = !fixed && back - front <= 2 * chunk_ ? tail_ : chunk_;
    int b = 0, e = 0;
    if (from_front) {
      b = front;
      e = std::min(back, front + size);
    } else {
      b = fixed ? std::max(front, (back - 1) / chunk_ * chunk_) : std::max(front, back - size);
      e = back;
    }
    const uint64_t next = from_front ? ends_of(uint32_t(e), uint32_t(back)) : ends_of(uint32_t(front), uint32_t(b));
    if (range.ends.compare_exchange_weak(ends, next, std::memory_order_relaxed)) {
      begin = b;
      end = e;
      return true;
    }
  }
}

void ThreadPool::run_chunks(int index) {
  // The job's fields do not change while a thread is inside it: the caller ends the job (and
  // may start the next) only once no worker is inside.
  const auto* job = job_;
  const int ranges = range_count_;
  int begin = 0, end = 0;
  if (index < ranges) {
    while (take(ranges_[size_t(index)], true, begin, end)) (*job)(begin, end);
  }
  // Every range only shrinks, so one turn over the others finds whatever is left. A thread
  // without a range of its own (a job of fewer chunks than threads) turns over all of them.
  for (int k = index < ranges ? 1 : 0; k < ranges; ++k) {
    Range& other = ranges_[size_t((index + k) % ranges)];
    while (take(other, false, begin, end)) (*job)(begin, end);
  }
}

void ThreadPool::worker_loop(int index) {
  uint64_t seen = 0;  // the generation of the last job this worker looked at
  for (;;) {
    auto changed = [&] { return generation_of(state_.load(std::memory_order_acquire)) != seen || stopping_.load(); };
    if (!spin_until(changed)) {
      // Asleep until the caller opens a job. The count goes up before the state is read again
      // (both in one order with the caller's store of the state and its read of the count), so
      // either this worker sees the new job or the caller sees it sleeping and signals it; the
      // signal is sent under the mutex, which this worker holds from the count to its wait.
      std::unique_lock lock(mutex_);
      sleeping_.fetch_add(1);
      if (sleep_awaited_) asleep_.notify_all();
      start_.wait(lock, [&] { return generation_of(state_.load()) != seen || stopping_.load(); });
      sleeping_.fetch_sub(1);
    }
    if (stopping_.load()) return;
    uint64_t state = state_.load(std::memory_order_acquire);
    seen = generation_of(state);
    // Enters the job if it is still open: a job that has ended (the caller saw nobody inside and
    // closed it) is not entered, and a newer one is looked at on the next turn.
    bool inside = false;
    while ((state & kOpen) && generation_of(state) == seen) {
      if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire, std::memory_order_acquire)) {
        inside = true;
        break;
      }
    }
    if (!inside) continue;
    run_chunks(index);
    // The last one out wakes a caller that sleeps for it: the same argument as above, with this
    // decrement and the caller's flag in one order with the caller's setting of the flag and its
    // read of the state (all sequentially consistent).
    const uint64_t left = state_.fetch_sub(1) - 1;
    if ((left & kInsideMask) == 0 && caller_waiting_.load()) {
      std::lock_guard lock(mutex_);
      done_.notify_all();
    }
  }
}

void ThreadPool::wait_until_workers_sleep() {
  // A worker counted in sleeping_ holds the mutex until it waits on start_, so once the count is
  // full under the mutex every worker is waiting there.
  std::unique_lock lock(mutex_);
  sleep_awaited_ = true;
  asleep_.wait(lock, [&] { return sleeping_.load() == int(workers_.size()); });
  sleep_awaited_ = false;
}

void ThreadPool::for_chunks(int count, int chunk, const std::function<void(int, int)>& fn) {
  run(count, chunk, chunk, fn);
}

void ThreadPool::run(int count, int chunk, int tail, const std::function<void(int, int)>& fn) {
  if (count <= 0) return;
  chunk = std::max(1, chunk);
  tail = std::clamp(tail, 1, chunk);
  if (workers_.empty() || count <= chunk) {
    for (int begin = 0; begin < count; begin += chunk) fn(begin, std::min(count, begin + chunk));
    return;
  }
  // No worker is inside a job here (the last one was closed with nobody inside), so the fields
  // can be written; opening the job's generation publishes them.
  job_ = &fn;
  count_ = count;
  chunk_ = chunk;
  tail_ = tail;
  // One range per thread, each starting on a multiple of the chunk (as fixed chunks need), as
  // even as that allows; no more ranges than chunks.
  const int chunks = int((int64_t(count) + chunk - 1) / chunk);
  range_count_ = std::min(threads(), chunks);
  for (int k = 0; k < range_count_; ++k) {
    const auto front = int64_t(chunks) * k / range_count_ * chunk;
    const auto back = std::min<int64_t>(count, int64_t(chunks) * (k + 1) / range_count_ * chunk);
    ranges_[size_t(k)].ends.store(ends_of(uint32_t(front), uint32_t(back)), std::memory_order_relaxed);
  }
  const uint64_t generation = generation_of(state_.load(std::memory_order_relaxed)) + 1;
  state_.store((generation << kGenerationShift) | kOpen);
  // Spinning workers see the new generation themselves; only sleeping ones need the signal.
  if (sleeping_.load() > 0) {
    std::lock_guard lock(mutex_);
    start_.notify_all();
  }
  run_chunks(0);
  // Every chunk is taken; wait for the workers still inside one, then close the job. A worker
  // that comes late finds no chunk left and leaves at once, or finds the job closed.
  auto close_if_empty = [&] {
    uint64_t state = state_.load();
    while ((state & kInsideMask) == 0) {
      if (state_.compare_exchange_weak(state, state & ~kOpen)) {
        return true;
      }
    }
    return false;
  };
  if (spin_until(close_if_empty)) return;
  std::unique_lock lock(mutex_);
  caller_waiting_.store(true);
  done_.wait(lock, close_if_empty);
  caller_waiting_.store(false);
}

}  // namespace ostrel::canvas
