/*
 * Tokens are handles to a shared state: a one-way flag, the wakers of current waiters and weak
 * links to child states. Cancelling sets the flag and takes both lists under the mutex, then wakes
 * the waiters and cancels the children. Registering a waiter or a child tests the flag under that
 * same mutex, so a concurrent cancel either finds the new entry or is noticed by whoever adds it.
 */
#include "ostrel/async/cancellation.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "ostrel/async/select.hpp"

namespace ostrel::async {

struct CancellationToken::State {
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  std::vector<std::shared_ptr<detail::Waker>> waiters;
  // Children are held weakly: a child that nobody holds any more is pruned lazily.
  std::vector<std::weak_ptr<State>> children;
  // Size of `children` at which child() next sweeps out expired entries. If 10 of 16 survive a
  // sweep, the next comes at 20, so sweeps stay rare as the list grows.
  std::size_t prune_at = 16;

  void cancel() {
    std::vector<std::shared_ptr<detail::Waker>> wake;
    std::vector<std::weak_ptr<State>> descendants;
    {
      std::lock_guard lock(mutex);
      if (cancelled.load(std::memory_order_relaxed)) return;
      cancelled.store(true, std::memory_order_release);
      wake.swap(waiters);
      descendants.swap(children);
    }
    for (auto& waker : wake) waker->notify();
    // No lock is held while the children are cancelled: lock order stays trivial.
    for (auto& weak : descendants) {
      if (auto child = weak.lock()) child->cancel();
    }
  }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const {
  return state_->cancelled.load(std::memory_order_acquire);
}

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      auto& children = state_->children;
      if (children.size() >= state_->prune_at) {
        std::erase_if(children, [](const std::weak_ptr<State>& w) { return w.expired(); });
        state_->prune_at = std::max<std::size_t>(16, children.size() * 2);
      }
      children.push_back(child);
      return CancellationToken(std::move(child));
    }
  }
  // The parent was already cancelled and will not walk its children again, so the child starts
  // cancelled and is not linked.
  child->cancelled.store(true, std::memory_order_release);
  return CancellationToken(std::move(child));
}

asio::awaitable<void> CancellationToken::cancelled() const {
  // select keeps only a reference; this copy lives in the coroutine frame and holds the state
  // during the wait.
  CancellationToken self = *this;
  co_await select(self);
}

void CancellationToken::blocking_wait() const {
  const auto& waker = detail::thread_waker();
  for (;;) {
    // Resetting after select_watch could erase the notification it gives at once when already
    // cancelled.
    waker->reset();
    select_watch(waker, asio::any_io_executor());
    if (is_cancelled()) break;
    waker->wait_blocking();
    select_unwatch(waker);
  }
  select_unwatch(waker);
}

std::optional<Cancelled> CancellationToken::select_poll() const {
  if (is_cancelled()) return Cancelled{};
  return std::nullopt;
}

void CancellationToken::select_watch(const std::shared_ptr<detail::Waker>& waker,
                                     const asio::any_io_executor&) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      state_->waiters.push_back(waker);
      return;
    }
  }
  waker->notify();
}

void CancellationToken::select_unwatch(const std::shared_ptr<detail::Waker>& waker) const {
  std::lock_guard lock(state_->mutex);
  auto& waiters = state_->waiters;
  // Finding nothing is normal: cancel() has then taken the list.
  if (auto it = std::find(waiters.begin(), waiters.end(), waker); it != waiters.end()) {
    *it = std::move(waiters.back());
    waiters.pop_back();
  }
}

}  // namespace ostrel::async
