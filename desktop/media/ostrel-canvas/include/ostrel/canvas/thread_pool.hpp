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
#include <memory>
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
  // not depend on how rows are grouped): the last rows of each thread's share go one at a time,
  // so the threads finish the job close together and the caller waits less for the slowest.
  void for_rows(int rows, const std::function<void(int, int)>& fn) { run(rows, kRowChunk, 1, fn); }

  // Returns once every worker has stopped spinning and sleeps until the next job is signalled
  // (for tests of the path that wakes them).
  void wait_until_workers_sleep();

 private:
  // for_chunks, with chunks of `tail` once no more than two chunks are left of a thread's share.
  void run(int count, int chunk, int tail, const std::function<void(int, int)>& fn);
  void worker_loop(int index);
  // Runs the job's chunks as thread `index` (0 the caller) takes them: its own range first,
  // then what is left of the others'.
  void run_chunks(int index);

  // The job's state in one word, so a worker enters a job and leaves it, and the caller ends it,
  // without a lock: the workers inside it (the low bits), whether it is open to workers, and the
  // job's generation (the high bits).
  static constexpr uint64_t kInsideMask = (uint64_t(1) << 16) - 1;
  static constexpr uint64_t kOpen = uint64_t(1) << 16;
  static constexpr int kGenerationShift = 17;
  static uint64_t generation_of(uint64_t state) { return state >> kGenerationShift; }

  std::vector<std::thread> workers_;
  // Guards sleeping and waking only: the workers' sleep on start_, the caller's on done_, and
  // the wait for every worker to sleep.
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  std::condition_variable asleep_;  // signalled as a worker sleeps while someone waits for it
  // The job's state (above). Threads spin on it for a short while before they sleep: a frame
  // runs many jobs in a row, and a wake-up through the kernel costs each job a few tens of
  // microseconds.
  std::atomic<uint64_t> state_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> sleeping_ = 0;          // workers on start_ (or about to be); changed under mutex_
  std::atomic<bool> caller_waiting_ = false;  // the caller sleeps on done_
  bool sleep_awaited_ = false;             // under mutex_
  // The current job, written by the caller before it opens the job and read by the workers
  // inside it.
  const std::function<void(int, int)>* job_ = nullptr;
  int count_ = 0;
  int chunk_ = 1;
  int tail_ = 1;
  // A job's items are split into one range per thread, so that a thread works on the same part
  // of the rows in one job as in the one before (rows it wrote are still in its own cache) and
  // the threads do not all take their chunks from one counter. A thread takes chunks from the
  // front of its own range; once that is empty it takes what is left from the back of the
  // others', so a slow thread's work is shared out. A range's two ends are in one word: the
  // front in the low half, the back in the high half.
  struct alignas(64) Range {
    std::atomic<uint64_t> ends{0};
  };
  static uint64_t ends_of(uint32_t front, uint32_t back) { return uint64_t(front) | (uint64_t(back) << 32); }
  // The next chunk of `range`, taken from its front (the range's own thread) or its back;
  // false once the range is empty.
  bool take(Range& range, bool from_front, int& begin, int& end);
  std::unique_ptr<Range[]> ranges_;
  int range_count_ = 0;  // of the current job
};

}  // namespace ostrel::canvas
