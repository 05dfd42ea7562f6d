#pragma once
// Bounded first-in, first-out channel with many senders and one receiver: the request queue of
// an actor.
//
//   auto [tx, rx] = Channel<Command>(32);
//   co_await tx.send(command);          // waits while the channel is full
//   tx.try_send(command);               // refuses: "no available capacity" / "channel closed"
//   while (auto command = co_await rx.recv()) { ... }   // nullopt: every sender gone, drained
//
// Senders are cheap copyable handles; the channel counts them. When the last one is destroyed
// the receiver still gets everything buffered, then learns that the channel is closed. When the
// receiver is destroyed (or closed) every send fails with "channel closed" and hands its value
// back; values still buffered at that moment are destroyed.
//
// Values from one sender arrive in the order sent. Senders waiting for room are served in the
// order they started waiting. Everything is safe from any thread; blocking_send and
// blocking_recv serve threads that are not running a coroutine.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/detail/shared_end.hpp"
#include "ostrel/async/detail/waker.hpp"
#include "ostrel/async/error.hpp"
#include "ostrel/async/select.hpp"
#include "ostrel/log/fatal.hpp"

namespace ostrel::async {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

// A send waiting for room. The receiver moves the value into the buffer itself (under the
// channel's lock) and then wakes the sender, so the order of waiting senders is kept.
template <class T>
struct SendWaiter {
  enum class State : uint8_t { Waiting, Sent, Closed };
  explicit SendWaiter(T v) : value(std::move(v)) {}
  std::optional<T> value;
  State state = State::Waiting;
  std::shared_ptr<Waker> waker = Waker::create();
};

template <class T>
class ChannelState {
 public:
  explicit ChannelState(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) ostrel::fatal("channel capacity must be at least 1");
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void remove_sender() {
    std::shared_ptr<Waker> wake;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ == 0) wake = receiver_waker_;
    }
    if (wake) wake->notify();
  }

  // Puts the value in the buffer when there is room; hands it back otherwise.
  std::expected<void, SendError<T>> try_push(T&& value) {
    std::shared_ptr<Waker> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return std::unexpected(SendError<T>{SendErrorKind::Closed, std::move(value)});
      if (buffer_.size() >= capacity_) {
        return std::unexpected(SendError<T>{SendErrorKind::Full, std::move(value)});
      }
      buffer_.push_back(std::move(value));
      wake = receiver_waker_;
    }
    if (wake) wake->notify();
    return {};
  }

  // As try_push, but when the channel is full the value joins the queue of waiting senders and
  // the returned waiter reports the outcome.
  std::variant<std::expected<void, SendError<T>>, std::shared_ptr<SendWaiter<T>>> push_or_wait(
      T&& value) {
    std::shared_ptr<Waker> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return std::unexpected(SendError<T>{SendErrorKind::Closed, std::move(value)});
      if (buffer_.size() >= capacity_) {
        auto waiter = std::make_shared<SendWaiter<T>>(std::move(value));
        send_waiters_.push_back(waiter);
        return waiter;
      }
      buffer_.push_back(std::move(value));
      wake = receiver_waker_;
    }
    if (wake) wake->notify();
    return std::expected<void, SendError<T>>{};
  }

  // The outcome of a waiting send, or nullopt while it still waits. With `give_up`, a send that
  // still waits leaves the queue and fails with that kind.
  std::optional<std::expected<void, SendError<T>>> send_outcome(SendWaiter<T>& waiter,
                                                                 bool give_up,
                                                                 SendErrorKind kind) {
    std::lock_guard lock(mutex_);
    switch (waiter.state) {
      case SendWaiter<T>::State::Sent:
        return std::expected<void, SendError<T>>{};
      case SendWaiter<T>::State::Closed:
        return std::unexpected(SendError<T>{SendErrorKind::Closed, std::move(*waiter.value)});
      case SendWaiter<T>::State::Waiting:
        break;
    }
    if (!give_up) return std::nullopt;
    std::erase_if(send_waiters_, [&](const auto& w) { return w.get() == &waiter; });
    return std::unexpected(SendError<T>{kind, std::move(*waiter.value)});
  }

  // Takes the next value: the value, nullopt-of-value when closed and drained, or nothing yet.
  std::optional<std::optional<T>> pop() {
    std::vector<std::shared_ptr<Waker>> wake;
    std::optional<std::optional<T>> out;
    {
      std::lock_guard lock(mutex_);
      if (buffer_.empty()) {
        if (closed_ || senders_ == 0) out.emplace(std::nullopt);
        return out;
      }
      out.emplace(std::move(buffer_.front()));
      buffer_.pop_front();
      // The freed room goes to the sender that has waited longest.
      while (!send_waiters_.empty() && buffer_.size() < capacity_) {
        auto& waiter = *send_waiters_.front();
        buffer_.push_back(std::move(*waiter.value));
        waiter.value.reset();
        waiter.state = SendWaiter<T>::State::Sent;
        wake.push_back(waiter.waker);
        send_waiters_.pop_front();
      }
    }
    for (auto& w : wake) w->notify();
    return out;
  }

  // Stops all sends; with `drop_buffer` the values not yet received are destroyed too.
  void close(bool drop_buffer) {
    std::deque<T> dropped;
    std::deque<std::shared_ptr<SendWaiter<T>>> refused;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      if (drop_buffer) dropped.swap(buffer_);
      refused.swap(send_waiters_);
      for (auto& waiter : refused) waiter->state = SendWaiter<T>::State::Closed;
    }
    for (auto& waiter : refused) waiter->waker->notify();
    // `dropped` is destroyed here, outside the lock: a value's destructor may use this channel.
  }

  // The receiver's waker: notified on every new value and when the channel closes.
  void watch_receiver(const std::shared_ptr<Waker>& waker) {
    bool ready;
    {
      std::lock_guard lock(mutex_);
      receiver_waker_ = waker;
      ready = !buffer_.empty() || closed_ || senders_ == 0;
    }
    if (ready) waker->notify();
  }

  void unwatch_receiver(const std::shared_ptr<Waker>& waker) {
    std::lock_guard lock(mutex_);
    if (receiver_waker_ == waker) receiver_waker_.reset();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t len() const {
    std::lock_guard lock(mutex_);
    return buffer_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  mutable std::mutex mutex_;
  const std::size_t capacity_;
  std::deque<T> buffer_;
  // Never empty unless the buffer has room: a freed slot is handed to a waiter at once.
  std::deque<std::shared_ptr<SendWaiter<T>>> send_waiters_;
  std::size_t senders_ = 1;
  bool closed_ = false;  // the receiver is gone or closed the channel
  std::shared_ptr<Waker> receiver_waker_;
};

}  // namespace detail

template <class T>
class Sender {
 public:

  // Puts the value at the end of the channel, waiting while it is full. Fails only when the
  // receiver is gone ("channel closed"), handing the value back.
  asio::awaitable<std::expected<void, SendError<T>>> send(T value) const {
    return send_impl(std::move(value), nullptr);
  }

  // As send, but gives up with SendErrorKind::Cancelled (value handed back) when the token
  // fires while waiting for room. A value that found room is sent even if the token fires.
  asio::awaitable<std::expected<void, SendError<T>>> send(T value,
                                                          const CancellationToken& token) const {
    return send_impl(std::move(value), &token);
  }

  // Puts the value in the channel without waiting: "no available capacity" when full,
  // "channel closed" when the receiver is gone.
  std::expected<void, SendError<T>> try_send(T value) const {
    return state_->try_push(std::move(value));
  }

  // Blocking form of send for threads outside the runtime.
  std::expected<void, SendError<T>> blocking_send(T value) const {
    auto first = state_->push_or_wait(std::move(value));
    if (auto* done = std::get_if<0>(&first)) return std::move(*done);
    auto waiter = std::get<1>(std::move(first));
    for (;;) {
      waiter->waker->wait_blocking();
      if (auto outcome = state_->send_outcome(*waiter, false, SendErrorKind::Closed)) {
        return std::move(*outcome);
      }
    }
  }

  // The receiver is gone or has closed the channel.
  bool is_closed() const { return state_->is_closed(); }
  // Room left right now.
  std::size_t capacity() const {
    const std::size_t used = state_->len();
    return used >= state_->capacity() ? 0 : state_->capacity() - used;
  }
  std::size_t max_capacity() const { return state_->capacity(); }

  // Two handles are equal when they feed the same channel.
  friend bool operator==(const Sender& a, const Sender& b) { return a.state_ == b.state_; }

 private:
  template <class U>
  friend struct Channel;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // The sender outlives the call (the coroutine refers to it), so its state needs no copy.
  asio::awaitable<std::expected<void, SendError<T>>> send_impl(
      T value, const CancellationToken* token) const {
    detail::ChannelState<T>* state = state_.get();
    auto first = state->push_or_wait(std::move(value));
    if (auto* done = std::get_if<0>(&first)) co_return std::move(*done);
    auto waiter = std::get<1>(std::move(first));
    std::optional<CancellationToken> watched;
    if (token) {
      watched = *token;
      watched->select_watch(waiter->waker, co_await asio::this_coro::executor);
    }
    for (;;) {
      // A wait that throws was cancelled before it began: handled like an aborted wait, so the
      // value leaves the queue of waiting senders.
      bool woken = false;
      try {
        woken = co_await waiter->waker->wait();
      } catch (const asio::system_error&) {
      }
      const bool cancelled = watched && watched->is_cancelled();
      auto outcome = state->send_outcome(*waiter, !woken || cancelled, SendErrorKind::Cancelled);
      if (outcome) {
        if (watched) watched->select_unwatch(waiter->waker);
        if (!woken && !outcome->has_value() && outcome->error().is_cancelled()) {
          detail::throw_aborted();
        }
        co_return std::move(*outcome);
      }
    }
  }

  detail::SharedEnd<detail::ChannelState<T>, &detail::ChannelState<T>::remove_sender,
                    &detail::ChannelState<T>::add_sender>
      state_;
};

// The single receiving end; movable, not copyable.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      waker_ = std::move(other.waker_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next value; nullopt once every sender is gone (or the channel was closed) and
  // everything buffered has been received.
  asio::awaitable<std::optional<T>> recv() {
    detail::ChannelState<T>* state = state_.get();
    if (!waker_) waker_ = detail::Waker::create();
    const std::shared_ptr<detail::Waker>& waker = waker_;
    for (;;) {
      if (auto out = state->pop()) {
        co_return std::move(*out);
      }
      waker->reset();
      state->watch_receiver(waker);
      bool woken = false;
      try {
        woken = co_await waker->wait();
      } catch (...) {
        state->unwatch_receiver(waker);
        throw;
      }
      state->unwatch_receiver(waker);
      // A cancelled receive takes nothing: the value stays in the channel.
      if (!woken ||
          detail::cancellation_requested(co_await asio::this_coro::cancellation_state)) {
        detail::throw_aborted();
      }
    }
  }

  // As recv, racing the token. Cancellation is checked first: when the token has fired the
  // result is Cancelled and every value stays in the channel for a later receive. Otherwise the
  // result is what recv() gives.
  asio::awaitable<std::expected<std::optional<T>, Cancelled>> recv(
      const CancellationToken& token) {
    CancellationToken watched = token;
    auto event = co_await select(watched, *this);
    if (event.index() == 0) co_return std::unexpected(Cancelled{});
    co_return std::move(std::get<1>(event));
  }

  // The next value without waiting: RecvError::empty() or RecvError::closed() otherwise.
  std::expected<T, RecvError> try_recv() {
    auto out = state_->pop();
    if (!out) return std::unexpected(RecvError::empty());
    if (!*out) return std::unexpected(RecvError::closed());
    return std::move(**out);
  }

  // Blocking form of recv for threads outside the runtime.
  std::optional<T> blocking_recv() {
    const auto& waker = detail::thread_waker();
    for (;;) {
      if (auto out = state_->pop()) return std::move(*out);
      waker->reset();
      state_->watch_receiver(waker);
      waker->wait_blocking();
      state_->unwatch_receiver(waker);
    }
  }

  // Refuses further sends (they fail with "channel closed") while the values already buffered
  // can still be received.
  void close() { state_->close(false); }

  std::size_t len() const { return state_->len(); }
  bool is_empty() const { return len() == 0; }
  std::size_t max_capacity() const { return state_->capacity(); }

  // Selection protocol (select.hpp): yields the value, or nullopt when closed and drained.
  using select_output = std::optional<T>;
  std::optional<std::optional<T>> select_poll() { return state_->pop(); }
  void select_watch(const std::shared_ptr<detail::Waker>& waker, const asio::any_io_executor&) {
    state_->watch_receiver(waker);
  }
  void select_unwatch(const std::shared_ptr<detail::Waker>& waker) {
    state_->unwatch_receiver(waker);
  }

 private:
  template <class U>
  friend struct Channel;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (state_) {
      state_->close(true);
      state_.reset();
    }
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
  std::shared_ptr<detail::Waker> waker_;  // reused by recv()
};

// A new channel with room for `capacity` values (at least 1): `auto [tx, rx] = Channel<T>(n);`
template <class T>
struct Channel {
  explicit Channel(std::size_t capacity)
      : Channel(std::make_shared<detail::ChannelState<T>>(capacity)) {}

  Sender<T> sender;
  Receiver<T> receiver;

 private:
  explicit Channel(std::shared_ptr<detail::ChannelState<T>> state)
      : sender(state), receiver(state) {}
};

}  // namespace ostrel::async
