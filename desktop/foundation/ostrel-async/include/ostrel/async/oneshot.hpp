#pragma once
// One-shot channel: a single reply from one sender to one receiver.
//
//   auto [reply_tx, reply_rx] = Oneshot<Answer>();
//   reply_tx.send(answer);                 // fails ("channel closed") when the receiver is gone
//   auto answer = co_await reply_rx.recv();  // RecvError::closed() when the sender was
//                                            // destroyed without sending
//
// Both ends are movable, not copyable, and safe to use from any thread.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "ostrel/async/detail/shared_end.hpp"
#include "ostrel/async/detail/waker.hpp"
#include "ostrel/async/error.hpp"
#include "ostrel/async/select.hpp"

namespace ostrel::async {

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool complete = false;  // a value was sent, or the sender is gone without sending
  bool taken = false;     // the receiver took the value
  bool receiver_gone = false;
  std::shared_ptr<Waker> waker;

  void finish() {
    std::shared_ptr<Waker> wake;
    {
      std::lock_guard lock(mutex);
      if (complete) return;
      complete = true;
      wake = std::move(waker);
    }
    if (wake) wake->notify();
  }

  // The value, RecvError::closed(), or nothing yet.
  std::optional<std::expected<T, RecvError>> take() {
    std::lock_guard lock(mutex);
    if (value) {
      taken = true;
      std::expected<T, RecvError> out(std::move(*value));
      value.reset();
      return out;
    }
    if (complete || taken) return std::unexpected(RecvError::closed());
    return std::nullopt;
  }

  void watch(const std::shared_ptr<Waker>& w) {
    {
      std::lock_guard lock(mutex);
      if (!complete && !taken) {
        waker = w;
        return;
      }
    }
    w->notify();
  }

  void unwatch(const std::shared_ptr<Waker>& w) {
    std::lock_guard lock(mutex);
    if (waker == w) waker.reset();
  }
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:

  // Sends the reply. Fails with "channel closed", handing the value back, when the receiver is
  // gone or a value was already sent.
  std::expected<void, SendError<T>> send(T value) {
    if (!state_) return std::unexpected(SendError<T>{SendErrorKind::Closed, std::move(value)});
    std::shared_ptr<detail::Waker> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone || state_->complete) {
        return std::unexpected(SendError<T>{SendErrorKind::Closed, std::move(value)});
      }
      state_->value.emplace(std::move(value));
      state_->complete = true;
      wake = std::move(state_->waker);
    }
    state_.leave();
    if (wake) wake->notify();
    return {};
  }

  // The receiver is gone: nobody will read a reply.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend struct Oneshot;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  // Dropping the sender without sending completes the channel: the receiver gets "closed".
  detail::SharedEnd<detail::OneshotState<T>, &detail::OneshotState<T>::finish> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { release(); }

  // The reply, or RecvError::closed() when the sender was destroyed without sending (or the
  // reply was already taken).
  asio::awaitable<std::expected<T, RecvError>> recv() {
    auto state = state_;
    auto waker = detail::Waker::create();
    for (;;) {
      if (auto out = state->take()) co_return std::move(*out);
      waker->reset();
      state->watch(waker);
      bool woken = false;
      try {
        woken = co_await waker->wait();
      } catch (...) {
        state->unwatch(waker);
        throw;
      }
      state->unwatch(waker);
      if (!woken ||
          detail::cancellation_requested(co_await asio::this_coro::cancellation_state)) {
        detail::throw_aborted();
      }
    }
  }

  // The reply without waiting: RecvError::empty() while none has come yet.
  std::expected<T, RecvError> try_recv() {
    if (auto out = state_->take()) return std::move(*out);
    return std::unexpected(RecvError::empty());
  }

  // Blocking form of recv for threads outside the runtime.
  std::expected<T, RecvError> blocking_recv() {
    const auto& waker = detail::thread_waker();
    for (;;) {
      if (auto out = state_->take()) return std::move(*out);
      waker->reset();
      state_->watch(waker);
      waker->wait_blocking();
      state_->unwatch(waker);
    }
  }

  // A reply has come or the sender is gone: recv would not wait.
  bool is_ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->complete || state_->taken;
  }

  // Refuses the reply: a later send fails with "channel closed". A reply already sent can
  // still be received.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

  // Selection protocol (select.hpp).
  using select_output = std::expected<T, RecvError>;
  std::optional<select_output> select_poll() { return state_->take(); }
  void select_watch(const std::shared_ptr<detail::Waker>& waker, const asio::any_io_executor&) {
    state_->watch(waker);
  }
  void select_unwatch(const std::shared_ptr<detail::Waker>& waker) { state_->unwatch(waker); }

 private:
  template <class U>
  friend struct Oneshot;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped = std::move(state_->value);
      state_->value.reset();
    }
    state_.reset();
    // `dropped` is destroyed outside the lock.
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

// A new one-shot channel: `auto [tx, rx] = Oneshot<T>();`
template <class T>
struct Oneshot {
  Oneshot() : Oneshot(std::make_shared<detail::OneshotState<T>>()) {}

  OneshotSender<T> sender;
  OneshotReceiver<T> receiver;

 private:
  explicit Oneshot(std::shared_ptr<detail::OneshotState<T>> state)
      : sender(state), receiver(state) {}
};

}  // namespace ostrel::async
