#include "ostrel/canvas/thread_pool.hpp"

#include <algorithm>

namespace ostrel::canvas {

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
  // Called with mutex_ held; takes chunks until none is left.
  std::unique_lock lock(mutex_, std::adopt_lock);
  while (next_ < count_) {
    const int begin = next_;
    const int end = std::min(count_, begin + chunk_);
    next_ = end;
    const auto* job = job_;
    lock.unlock();
    (*job)(begin, end);
    lock.lock();
  }
  lock.release();
}

void ThreadPool::worker_loop() {
  uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    ++running_;
    lock.release();
    run_chunks();
    lock = std::unique_lock(mutex_, std::adopt_lock);
    if (--running_ == 0) done_.notify_all();
  }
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
  next_ = 0;
  ++generation_;
  start_.notify_all();
  lock.release();
  run_chunks();
  lock = std::unique_lock(mutex_, std::adopt_lock);
  // Every chunk is taken; wait for the workers still inside one. A worker that wakes late sees
  // no chunk left and leaves at once.
  done_.wait(lock, [&] { return running_ == 0; });
  job_ = nullptr;
}

}  // namespace ostrel::canvas
