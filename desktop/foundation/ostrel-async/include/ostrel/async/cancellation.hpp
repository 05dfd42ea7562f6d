#pragma once
// Cancellation tokens: a cheap copyable handle to one shared "stop" flag.
//
// Cancelling is idempotent, wakes every waiter, and is never lost: a token cancelled before
// anyone waits stays cancelled, and later waits complete at once. A child token is cancelled
// with its parent (and with the parent's ancestors); cancelling a child leaves the parent alone.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

#include "ostrel/async/detail/waker.hpp"
#include "ostrel/async/error.hpp"

namespace ostrel::async {

class DropGuard;

class CancellationToken {
 public:
  // A new token, not cancelled, with no parent.
  CancellationToken();

  // Cancels this token and all its descendants. Safe from any thread, any number of times.
  void cancel() const;
  bool is_cancelled() const;

  // A new token that is cancelled when this one is (at once if this one already is).
  CancellationToken child() const;

  // Completes when the token is cancelled.
  asio::awaitable<void> cancelled() const;
  // Blocks the calling thread until the token is cancelled. Not for runtime threads.
  void blocking_wait() const;

  // A guard that cancels this token when destroyed, unless disarmed.
  DropGuard drop_guard() const;

  // Two handles are equal when they refer to the same token.
  friend bool operator==(const CancellationToken& a, const CancellationToken& b) {
    return a.state_ == b.state_;
  }

  // Selection protocol (select.hpp).
  using select_output = Cancelled;
  std::optional<Cancelled> select_poll() const;
  void select_watch(const std::shared_ptr<detail::Waker>& waker,
                    const asio::any_io_executor& executor) const;
  void select_unwatch(const std::shared_ptr<detail::Waker>& waker) const;

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Cancels its token when destroyed, unless disarmed.
class DropGuard {
 public:
  explicit DropGuard(CancellationToken token) : token_(std::move(token)) {}
  DropGuard(DropGuard&& other) noexcept : token_(std::exchange(other.token_, std::nullopt)) {}
  DropGuard& operator=(DropGuard&& other) noexcept {
    if (this != &other) {
      if (token_) token_->cancel();
      token_ = std::exchange(other.token_, std::nullopt);
    }
    return *this;
  }
  ~DropGuard() {
    if (token_) token_->cancel();
  }
  // Gives the token back without cancelling it.
  CancellationToken disarm() && {
    CancellationToken token = std::move(*token_);
    token_.reset();
    return token;
  }

 private:
  std::optional<CancellationToken> token_;
};

inline DropGuard CancellationToken::drop_guard() const { return DropGuard(*this); }

}  // namespace ostrel::async
