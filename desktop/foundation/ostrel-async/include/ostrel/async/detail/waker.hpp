#pragma once
// The wake-up signal behind every wait of this component.
//
// A waiter (a coroutine, or a plain thread) hands a Waker to the sources it waits on; a source
// that may have become ready calls notify(). A Waker never carries a value: the woken waiter
// takes what it wants from the source itself, under the source's lock. That is what keeps a
// wait that races with cancellation from ever losing a value: a value leaves a source only in
// the code that returns it.
//
// Lock order: a source may call notify() while it holds its own lock; the Waker's lock is
// always the innermost one.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace ostrel::async::detail {

class Waker : public std::enable_shared_from_this<Waker> {
 public:
  static std::shared_ptr<Waker> create() { return std::make_shared<Waker>(); }

  // Wakes the pending wait, or marks the waker so that the next wait returns at once.
  void notify();
  // Forgets a notification that nobody waited for.
  void reset();

  // Waits in a coroutine until notified. Returns true when notified, false when the wait was
  // cancelled through Asio's per-operation cancellation (the caller then throws
  // operation_aborted). The coroutine is resumed through its own executor.
  asio::awaitable<bool> wait();

  // Blocks the calling thread until notified. Not for runtime threads.
  void wait_blocking();

 private:
  template <class Handler>
  void start_wait(Handler handler);
  void abort_wait();

  std::mutex mutex_;
  std::condition_variable blocked_;
  bool notified_ = false;
  // The suspended coroutine; calling it posts the resumption to the coroutine's executor.
  std::move_only_function<void(bool)> pending_;
};

// A waker for blocking waits of the calling thread, reused across calls.
const std::shared_ptr<Waker>& thread_waker();

// Throws asio::system_error(operation_aborted), the way Asio reports a cancelled wait.
[[noreturn]] void throw_aborted();

}  // namespace ostrel::async::detail
