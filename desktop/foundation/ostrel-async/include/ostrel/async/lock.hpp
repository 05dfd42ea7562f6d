#pragma once
// Fair asynchronous locks for coroutines: AsyncMutex and AsyncRwLock.
//
//   AsyncRwLock<Store> store(initial);
//   { auto view = co_await store.read();  use(view->root); }     // shared
//   { auto edit = co_await store.write(); edit->root = ...; }    // exclusive
//
//   AsyncMutex<> mutex;                       // without a protected value
//   auto guard = co_await mutex.lock();
//
// Waiters are served strictly in arrival order. A waiting writer holds back readers that come
// after it, so writers are never starved; consecutive waiting readers are admitted together.
// Guards are movable RAII objects that release on destruction (from any thread); a guard must
// not outlive its lock. A lock wait cancelled through Asio's per-operation cancellation leaves
// the queue and throws operation_aborted; a lock granted at the same moment is released again.
#include <asio/awaitable.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrel/async/detail/waker.hpp"

namespace ostrel::async {

namespace detail {

// The fair queue behind both locks: any number of shared holders or one exclusive holder.
class FairLock {
 public:
  FairLock() = default;
  FairLock(const FairLock&) = delete;
  FairLock& operator=(const FairLock&) = delete;

  bool try_acquire(bool exclusive);
  asio::awaitable<void> acquire(bool exclusive);
  void acquire_blocking(bool exclusive);
  void release(bool exclusive);

 private:
  struct Waiter {
    bool exclusive = false;
    bool granted = false;
    std::shared_ptr<Waker> waker;
  };
  using Queue = std::list<std::shared_ptr<Waiter>>;

  bool can_take_locked(bool exclusive) const;
  void take_locked(bool exclusive);
  // Grants the lock to waiters at the front of the queue, as far as the holders allow.
  void grant_locked(std::vector<std::shared_ptr<Waker>>& wake);
  std::shared_ptr<Waiter> enqueue_or_take(bool exclusive);
  // Forgets a waiter that gives up; a lock granted to it meanwhile is released.
  void abandon(const std::shared_ptr<Waiter>& waiter);

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  Queue queue_;
};

// Releases on destruction; `exclusive` tells which kind of hold it is.
class LockHold {
 public:
  LockHold(FairLock* lock, bool exclusive) : lock_(lock), exclusive_(exclusive) {}
  LockHold(LockHold&& other) noexcept
      : lock_(std::exchange(other.lock_, nullptr)), exclusive_(other.exclusive_) {}
  LockHold& operator=(LockHold&& other) noexcept {
    if (this != &other) {
      unlock();
      lock_ = std::exchange(other.lock_, nullptr);
      exclusive_ = other.exclusive_;
    }
    return *this;
  }
  ~LockHold() { unlock(); }
  void unlock() {
    if (lock_) std::exchange(lock_, nullptr)->release(exclusive_);
  }
  bool owns() const { return lock_ != nullptr; }

 private:
  FairLock* lock_;
  bool exclusive_;
};

// A guard that holds a lock and gives access to the protected value (if any).
template <class V>
class LockGuard {
 public:
  LockGuard(LockHold hold, V* value) : hold_(std::move(hold)), value_(value) {}
  // Releases early; the guard gives no access afterwards.
  void unlock() { hold_.unlock(), value_ = nullptr; }
  bool owns_lock() const { return hold_.owns(); }

  template <class U = V>
    requires(!std::is_void_v<U>)
  U& operator*() const {
    return *value_;
  }
  template <class U = V>
    requires(!std::is_void_v<U>)
  U* operator->() const {
    return value_;
  }

 private:
  LockHold hold_;
  V* value_;
};

template <class T>
struct LockedValue {
  template <class... A>
  explicit LockedValue(A&&... args) : value(std::forward<A>(args)...) {}
  T value;
  T* get() { return &value; }
};
template <>
struct LockedValue<void> {
  void* get() { return nullptr; }
};

}  // namespace detail

// Fair mutual exclusion for coroutines, optionally protecting a value of type T.
template <class T = void>
class AsyncMutex {
 public:
  using Guard = detail::LockGuard<T>;

  template <class... A>
  explicit AsyncMutex(A&&... args) : data_(std::forward<A>(args)...) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock() {
    co_await lock_.acquire(true);
    co_return guard();
  }
  std::optional<Guard> try_lock() {
    if (!lock_.try_acquire(true)) return std::nullopt;
    return guard();
  }
  // For threads outside the runtime.
  Guard blocking_lock() {
    lock_.acquire_blocking(true);
    return guard();
  }

 private:
  Guard guard() { return Guard(detail::LockHold(&lock_, true), data_.get()); }
  detail::FairLock lock_;
  detail::LockedValue<T> data_;
};

// Fair read-write lock for coroutines, optionally protecting a value of type T: readers share
// const access, a writer has it alone.
template <class T = void>
class AsyncRwLock {
 public:
  using ReadGuard = detail::LockGuard<std::conditional_t<std::is_void_v<T>, void, const T>>;
  using WriteGuard = detail::LockGuard<T>;

  template <class... A>
  explicit AsyncRwLock(A&&... args) : data_(std::forward<A>(args)...) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  asio::awaitable<ReadGuard> read() {
    co_await lock_.acquire(false);
    co_return read_guard();
  }
  asio::awaitable<WriteGuard> write() {
    co_await lock_.acquire(true);
    co_return write_guard();
  }
  std::optional<ReadGuard> try_read() {
    if (!lock_.try_acquire(false)) return std::nullopt;
    return read_guard();
  }
  std::optional<WriteGuard> try_write() {
    if (!lock_.try_acquire(true)) return std::nullopt;
    return write_guard();
  }
  // For threads outside the runtime.
  ReadGuard blocking_read() {
    lock_.acquire_blocking(false);
    return read_guard();
  }
  WriteGuard blocking_write() {
    lock_.acquire_blocking(true);
    return write_guard();
  }

 private:
  ReadGuard read_guard() { return ReadGuard(detail::LockHold(&lock_, false), data_.get()); }
  WriteGuard write_guard() { return WriteGuard(detail::LockHold(&lock_, true), data_.get()); }
  detail::FairLock lock_;
  detail::LockedValue<T> data_;
};

}  // namespace ostrel::async
