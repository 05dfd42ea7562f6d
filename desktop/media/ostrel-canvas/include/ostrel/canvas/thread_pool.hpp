#pragma once
// The compositor's persistent worker threads. Work is split into fixed row bands (the same
// bands whatever the thread count), so every pixel is computed the same way with 1 or 8
// threads: results are identical across thread counts.
//
//   ThreadPool pool(8);
//   pool.for_bands(height, [&](int y0, int y1) { /* rows [y0, y1) */ });
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::canvas {

class ThreadPool {
 public:
  // Rows per band of `for_bands`.
  static constexpr int kBandRows = 16;

  // `threads` counts the calling thread: 1 runs everything on the caller. 0 means one per core.
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int threads() const { return int(workers_.size()) + 1; }

  // Calls fn(begin, end) over [0, count) in chunks of `chunk`, spread over the threads; returns
  // when every chunk is done. Not reentrant: fn must not call back into the pool.
  void for_chunks(int count, int chunk, const std::function<void(int, int)>& fn);
  // Row bands of kBandRows rows.
  void for_bands(int rows, const std::function<void(int, int)>& fn) { for_chunks(rows, kBandRows, fn); }
  // Rows per chunk of `for_rows`.
  static constexpr int kRowChunk = 4;
  // Rows in short chunks, for work in which each row is computed on its own (the result does
  // not depend on how rows are grouped): the last chunks of a job are short, so the threads
  // finish it close together and the caller waits less for the slowest.
  void for_rows(int rows, const std::function<void(int, int)>& fn) { for_chunks(rows, kRowChunk, fn); }

  // Returns once every worker has stopped spinning and sleeps until the next job is signalled
  // (for tests of the path that wakes them).
  void wait_until_workers_sleep();

 private:
  void worker_loop();
  void run_chunks();

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  // Written under mutex_; read without it by threads that spin for a short while before they
  // sleep (a frame runs many jobs in a row, and a wake-up through the kernel costs each job a
  // few tens of microseconds).
  std::atomic<uint64_t> generation_ = 0;
  std::atomic<bool> stopping_ = false;
  int sleeping_ = 0;           // workers waiting on start_, under mutex_
  std::condition_variable asleep_;  // signalled as a worker sleeps while someone waits for it
  bool sleep_awaited_ = false;      // under mutex_
  bool caller_waiting_ = false;  // the caller waits on done_, under mutex_
  // The current job, valid while a generation runs.
  const std::function<void(int, int)>* job_ = nullptr;
  int count_ = 0;
  int chunk_ = 1;
  std::atomic<int> next_ = 0;  // next chunk start, taken by whichever thread claims it
  std::atomic<int> running_ = 0;  // workers inside the current job; changed under mutex_
};

}  // namespace ostrel::canvas
