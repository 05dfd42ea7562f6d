#include "ostrel/async/detail/waker.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <random>
#include <utility>

#include "ostrel/async/select.hpp"

namespace ostrel::async::detail {

void Waker::notify() {
  std::move_only_function<void(bool)> resume;
  {
    std::lock_guard lock(mutex_);
    if (pending_) {
      resume = std::exchange(pending_, nullptr);
    } else {
      notified_ = true;
    }
  }
  blocked_.notify_all();
  if (resume) resume(true);
}

void Waker::reset() {
  std::lock_guard lock(mutex_);
  notified_ = false;
}

void Waker::abort_wait() {
  std::move_only_function<void(bool)> resume;
  {
    std::lock_guard lock(mutex_);
    resume = std::exchange(pending_, nullptr);
  }
  if (resume) resume(false);
}

template <class Handler>
void Waker::start_wait(Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto executor = asio::get_associated_executor(handler);
  std::unique_lock lock(mutex_);
  if (notified_) {
    // The notification came between the check in wait() and the suspension.
    notified_ = false;
    lock.unlock();
    asio::post(executor, [h = std::move(handler)]() mutable { std::move(h)(true); });
    return;
  }
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this()](asio::cancellation_type) {
      if (auto self = weak.lock()) self->abort_wait();
    });
  }
  // Resumption always goes through a post: the notifier may be another thread, or may hold the
  // lock of a source that the resumed coroutine is about to take.
  //
  // Once the post has reached the context, the coroutine may resume, end and leave the context
  // without work, and a context run on a thread of its own is then destroyed at once. A spawned
  // task's executor is a strand, whose every copy refers to the strand's state; the last copy to
  // go takes a lock of the context's strand service. So the notifier holds work on the context
  // from before its post until it has let go of its copies of the executor, and lets the work go
  // last: its last touch of the context is then the end of that work, as the post's own.
  pending_ = [h = std::move(handler), executor = std::optional(executor)](bool woken) mutable {
    auto work = asio::prefer(*executor, asio::execution::outstanding_work.tracked);
    asio::post(*executor, [h = std::move(h), woken]() mutable { std::move(h)(woken); });
    executor.reset();
  };
}

asio::awaitable<bool> Waker::wait() {
  {
    std::lock_guard lock(mutex_);
    if (notified_) {
      notified_ = false;
      co_return true;
    }
  }
  // `self` keeps the waker alive while suspended. The initiation is a named lambda that
  // captures only `this`: g++ 12 destroys a lambda temporary inside a co_await expression twice.
  auto self = shared_from_this();
  auto initiate = [this](auto handler) { start_wait(std::move(handler)); };
  const bool woken =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(initiate,
                                                                                 asio::use_awaitable);
  co_return woken;
}

void Waker::wait_blocking() {
  std::unique_lock lock(mutex_);
  blocked_.wait(lock, [this] { return notified_; });
  notified_ = false;
}

const std::shared_ptr<Waker>& thread_waker() {
  thread_local const std::shared_ptr<Waker> waker = Waker::create();
  return waker;
}

std::size_t random_start(std::size_t count) {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
}

void throw_aborted() { throw asio::system_error(asio::error::operation_aborted); }

}  // namespace ostrel::async::detail
