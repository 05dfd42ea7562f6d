#pragma once
// Broadcast channel: every receiver sees every value sent after it subscribed, in order.
//
//   auto [updates, first] = Broadcast<Update>(10000);
//   auto rx = updates.subscribe();
//   updates.send(update);                        // never waits
//   auto next = co_await rx.recv();              // value, Lagged{n}, or Closed
//
// The channel keeps the last `capacity` values. A receiver that falls further behind than that
// does not silently skip values: its next receive fails with RecvError::lagged(n), n being how
// many values it missed, and the receive after that continues with the oldest value still kept.
// A value is released as soon as every receiver that was subscribed when it was sent has read
// it (or missed it).
//
// Senders are copyable and counted: when the last one is gone, receivers get what is left and
// then RecvError::closed(). A send with no receiver fails with "channel closed" and hands the
// value back. Values are copied to each receiver (the last reader gets the original), so large
// values are best sent through a shared pointer. Safe from any thread.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "ostrel/async/detail/shared_end.hpp"
#include "ostrel/async/detail/waker.hpp"
#include "ostrel/async/error.hpp"
#include "ostrel/async/select.hpp"
#include "ostrel/log/fatal.hpp"

namespace ostrel::async {

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
class BroadcastState {
 public:
  explicit BroadcastState(std::size_t capacity) : slots_(capacity) {
    if (capacity == 0) ostrel::fatal("broadcast capacity must be at least 1");
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void remove_sender() {
    std::vector<std::shared_ptr<Waker>> wake;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ == 0) wake.swap(waiters_);
    }
    for (auto& w : wake) w->notify();
  }

  // Registers a receiver; returns the position of its first value.
  uint64_t subscribe() {
    std::lock_guard lock(mutex_);
    ++receivers_;
    return tail_;
  }

  // Unregisters a receiver whose next position is `next`, releasing its share of the values it
  // never read.
  void unsubscribe(uint64_t next) {
    std::vector<T> dropped;
    {
      std::lock_guard lock(mutex_);
      --receivers_;
      for (uint64_t pos = std::max(next, oldest()); pos < tail_; ++pos) {
        Slot& slot = slots_[pos % slots_.size()];
        if (--slot.remaining == 0 && slot.value) {
          dropped.push_back(std::move(*slot.value));
          slot.value.reset();
        }
      }
    }
  }

  std::expected<std::size_t, SendError<T>> send(T&& value) {
    std::optional<T> overwritten;
    std::vector<std::shared_ptr<Waker>> wake;
    std::size_t receivers;
    {
      std::lock_guard lock(mutex_);
      if (receivers_ == 0) {
        return std::unexpected(SendError<T>{SendErrorKind::Closed, std::move(value)});
      }
      Slot& slot = slots_[tail_ % slots_.size()];
      overwritten = std::move(slot.value);
      slot.value.emplace(std::move(value));
      slot.remaining = receivers_;
      ++tail_;
      receivers = receivers_;
      wake.swap(waiters_);
    }
    for (auto& w : wake) w->notify();
    return receivers;
  }

  // The value at `next` (advancing it), Lagged, Closed, or Empty.
  std::expected<T, RecvError> take(uint64_t& next) {
    std::lock_guard lock(mutex_);
    if (next == tail_) {
      return std::unexpected(senders_ == 0 ? RecvError::closed() : RecvError::empty());
    }
    if (const uint64_t first = oldest(); next < first) {
      const uint64_t missed = first - next;
      next = first;
      return std::unexpected(RecvError::lagged(missed));
    }
    Slot& slot = slots_[next % slots_.size()];
    ++next;
    if (--slot.remaining == 0) {
      std::expected<T, RecvError> out(std::move(*slot.value));
      slot.value.reset();
      return out;
    }
    return std::expected<T, RecvError>(*slot.value);
  }

  void watch(const std::shared_ptr<Waker>& waker, uint64_t next) {
    bool ready;
    {
      std::lock_guard lock(mutex_);
      ready = next != tail_ || senders_ == 0;
      if (!ready) waiters_.push_back(waker);
    }
    if (ready) waker->notify();
  }

  void unwatch(const std::shared_ptr<Waker>& waker) {
    std::lock_guard lock(mutex_);
    if (auto it = std::find(waiters_.begin(), waiters_.end(), waker); it != waiters_.end()) {
      *it = std::move(waiters_.back());
      waiters_.pop_back();
    }
  }

  uint64_t pending(uint64_t next) const {
    std::lock_guard lock(mutex_);
    return tail_ - next;
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(mutex_);
    return receivers_;
  }
  std::size_t capacity() const { return slots_.size(); }

 private:
  struct Slot {
    std::optional<T> value;
    std::size_t remaining = 0;  // receivers that still have to read (or miss) this value
  };

  uint64_t oldest() const { return tail_ > slots_.size() ? tail_ - slots_.size() : 0; }

  mutable std::mutex mutex_;
  std::vector<Slot> slots_;  // ring: position p lives in slot p % capacity
  uint64_t tail_ = 0;        // position of the next value sent
  std::size_t senders_ = 1;
  std::size_t receivers_ = 0;
  std::vector<std::shared_ptr<Waker>> waiters_;  // woken (and cleared) by every send
};

}  // namespace detail

template <class T>
class BroadcastSender {
 public:

  // Publishes the value to every current receiver without waiting; returns how many there are.
  // With no receiver, fails with "channel closed" and hands the value back.
  std::expected<std::size_t, SendError<T>> send(T value) const {
    return state_->send(std::move(value));
  }

  // A new receiver that gets the values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_.shared()); }
  std::size_t receiver_count() const { return state_->receiver_count(); }
  std::size_t capacity() const { return state_->capacity(); }

 private:
  template <class U>
  friend struct Broadcast;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {}

  detail::SharedEnd<detail::BroadcastState<T>, &detail::BroadcastState<T>::remove_sender,
                    &detail::BroadcastState<T>::add_sender>
      state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // The next value; RecvError::lagged(n) when n values were lost to this receiver (the next
  // call continues with the oldest value kept); RecvError::closed() when every sender is gone
  // and everything was received.
  asio::awaitable<std::expected<T, RecvError>> recv() {
    auto state = state_;
    auto waker = detail::Waker::create();
    for (;;) {
      auto out = state->take(next_);
      if (out || !out.error().is_empty()) co_return out;
      waker->reset();
      state->watch(waker, next_);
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

  // As recv without waiting; RecvError::empty() when nothing new has been sent.
  std::expected<T, RecvError> try_recv() { return state_->take(next_); }

  // Blocking form of recv for threads outside the runtime.
  std::expected<T, RecvError> blocking_recv() {
    const auto& waker = detail::thread_waker();
    for (;;) {
      auto out = state_->take(next_);
      if (out || !out.error().is_empty()) return out;
      waker->reset();
      state_->watch(waker, next_);
      waker->wait_blocking();
      state_->unwatch(waker);
    }
  }

  // Values sent that this receiver has not read yet (may exceed the capacity when it lags).
  uint64_t len() const { return state_->pending(next_); }
  // A new receiver of the same channel that starts with the values sent from now on.
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(state_); }

  // Selection protocol (select.hpp): yields a value, Lagged or Closed.
  using select_output = std::expected<T, RecvError>;
  std::optional<select_output> select_poll() {
    auto out = state_->take(next_);
    if (!out && out.error().is_empty()) return std::nullopt;
    return out;
  }
  void select_watch(const std::shared_ptr<detail::Waker>& waker, const asio::any_io_executor&) {
    state_->watch(waker, next_);
  }
  void select_unwatch(const std::shared_ptr<detail::Waker>& waker) { state_->unwatch(waker); }

 private:
  friend class BroadcastSender<T>;
  template <class U>
  friend struct Broadcast;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)), next_(state_->subscribe()) {}

  void release() {
    if (state_) {
      state_->unsubscribe(next_);
      state_.reset();
    }
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  uint64_t next_ = 0;
};

// A new broadcast channel keeping up to `capacity` values (at least 1), with one sender and one
// receiver: `auto [tx, rx] = Broadcast<T>(n);`. Drop the receiver to start with none.
template <class T>
struct Broadcast {
  explicit Broadcast(std::size_t capacity)
      : Broadcast(std::make_shared<detail::BroadcastState<T>>(capacity)) {}

  BroadcastSender<T> sender;
  BroadcastReceiver<T> receiver;

 private:
  explicit Broadcast(std::shared_ptr<detail::BroadcastState<T>> state)
      : sender(state), receiver(state) {}
};

}  // namespace ostrel::async
