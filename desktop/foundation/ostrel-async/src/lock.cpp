/*
 * Implements a fair lock, shared or exclusive, for both coroutines and plain threads. A caller
 * that cannot enter at once joins a queue, and a release hands the lock to waiters at its front
 * before waking them, so a newcomer cannot slip in between. The _locked functions expect mutex_ to
 * be held; wakers are collected under it and notified after it is released.
 */
#include "ostrel/async/lock.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>

#include "ostrel/async/select.hpp"

namespace ostrel::async::detail {

bool FairLock::can_take_locked(bool exclusive) const {
  // Anyone already waiting goes first: that is what makes the lock fair.
  if (!queue_.empty() || writer_) return false;
  return !exclusive || readers_ == 0;
}

void FairLock::take_locked(bool exclusive) {
  if (exclusive) {
    writer_ = true;
  } else {
    ++readers_;
  }
}

// Admits waiters from the front until one does not fit. With the lock free and the queue reader,
// reader, writer, reader, the first two enter and the writer stops the loop, keeping the last
// reader behind it.
void FairLock::grant_locked(std::vector<std::shared_ptr<Waker>>& wake) {
  while (!queue_.empty()) {
    Waiter& front = *queue_.front();
    if (writer_) break;
    if (front.exclusive && readers_ > 0) break;
    take_locked(front.exclusive);
    front.granted = true;
    wake.push_back(front.waker);
    const bool exclusive = front.exclusive;
    queue_.pop_front();
    if (exclusive) break;
  }
}

bool FairLock::try_acquire(bool exclusive) {
  std::lock_guard lock(mutex_);
  if (!can_take_locked(exclusive)) return false;
  take_locked(exclusive);
  return true;
}

std::shared_ptr<FairLock::Waiter> FairLock::enqueue_or_take(bool exclusive) {
  std::lock_guard lock(mutex_);
  if (can_take_locked(exclusive)) {
    take_locked(exclusive);
    return nullptr;
  }
  auto waiter = std::make_shared<Waiter>();
  waiter->exclusive = exclusive;
  waiter->waker = Waker::create();
  queue_.push_back(waiter);
  return waiter;
}

void FairLock::release(bool exclusive) {
  std::vector<std::shared_ptr<Waker>> wake;
  {
    std::lock_guard lock(mutex_);
    if (exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
    grant_locked(wake);
  }
  for (auto& w : wake) w->notify();
}

// A waiter may be granted the lock just as it gives up. It then already counts as a holder and has
// left the queue, so the lock is released instead.
void FairLock::abandon(const std::shared_ptr<Waiter>& waiter) {
  std::vector<std::shared_ptr<Waker>> wake;
  bool granted;
  {
    std::lock_guard lock(mutex_);
    granted = waiter->granted;
    if (!granted) {
      queue_.remove(waiter);
      // A writer that leaves the front may let the readers behind it in.
      grant_locked(wake);
    }
  }
  for (auto& w : wake) w->notify();
  if (granted) release(waiter->exclusive);
}

asio::awaitable<void> FairLock::acquire(bool exclusive) {
  auto waiter = enqueue_or_take(exclusive);
  if (!waiter) co_return;
  for (;;) {
    bool woken = false;
    try {
      woken = co_await waiter->waker->wait();
    } catch (...) {
      abandon(waiter);
      throw;
    }
    bool granted;
    {
      std::lock_guard lock(mutex_);
      granted = waiter->granted;
    }
    // A grant that meets a cancellation is given back, since the caller gets an exception and
    // would not release it.
    if (!woken ||
        (granted && cancellation_requested(co_await asio::this_coro::cancellation_state))) {
      abandon(waiter);
      throw_aborted();
    }
    if (granted) co_return;
  }
}

void FairLock::acquire_blocking(bool exclusive) {
  auto waiter = enqueue_or_take(exclusive);
  if (!waiter) return;
  // A wake-up alone proves nothing; the granted flag, read under the mutex, decides.
  for (;;) {
    waiter->waker->wait_blocking();
    std::lock_guard lock(mutex_);
    if (waiter->granted) return;
  }
}

}  // namespace ostrel::async::detail
