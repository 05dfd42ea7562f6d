/*
 * Gives coroutines sleeps, deadlines and periodic ticks on top of a replaceable time source: the
 * machine's steady clock, or virtual time that moves when told to. Timers and intervals take part
 * in select: a poll compares the clock with the deadline, a watch asks the source to notify a
 * waker at that deadline, and the registration it returns is held until unwatch drops it.
 * Advancing virtual time notifies the wakers that fell due, but their coroutines go on once the
 * io_context runs, so the helpers here alternate the two steps.
 */
#include "ostrel/async/clock.hpp"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "ostrel/async/select.hpp"
#include "ostrel/log/fatal.hpp"

namespace ostrel::async {

namespace detail {

namespace {

// The machine's clock: each wake-up is an Asio steady timer on the waiting coroutine's
// executor.
class SteadySource final : public ClockSource {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }

  std::unique_ptr<TimerRegistration> watch(TimePoint deadline,
                                           const std::shared_ptr<Waker>& waker,
                                           const asio::any_io_executor& executor) override {
    // The virtual source ignores its executor, but an Asio timer needs one to run its handler on,
    // so an empty executor is refused before the timer is built.
    if (!executor) ostrel::fatal("a steady-clock timer needs the executor of a coroutine");
    auto registration = std::make_unique<Registration>(executor, deadline);
    // The handler owns a reference to the waker. If the timer has expired and its handler is
    // already queued, destroying the registration no longer cancels it, and the waker is still
    // notified.
    registration->timer.async_wait([waker](const asio::error_code& error) {
      if (!error) waker->notify();
    });
    return registration;
  }

 private:
  struct Registration final : TimerRegistration {
    Registration(const asio::any_io_executor& executor, TimePoint deadline)
        : timer(executor, deadline) {}
    // Destroying the timer cancels its wait; the cancelled handler does nothing.
    asio::steady_timer timer;
  };
};

}  // namespace

// Time that moves only through advance_to. One mutex guards the time, the ids and the timers.
// Registrations refer back weakly, so the source has to be owned by a shared_ptr, and a
// registration may outlive it.
class VirtualSource final : public ClockSource,
                            public std::enable_shared_from_this<VirtualSource> {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  std::unique_ptr<TimerRegistration> watch(TimePoint deadline,
                                           const std::shared_ptr<Waker>& waker,
                                           const asio::any_io_executor&) override {
    Key key;
    {
      std::lock_guard lock(mutex_);
      // Comparing and inserting under one lock keeps an advance from slipping in between and
      // missing the new timer. A deadline equal to now_ counts as due: at 1 h, a deadline of 1 h
      // notifies at once and is not stored.
      if (deadline > now_) {
        key = Key{deadline, next_id_++};
        timers_.emplace(key, waker);
        return std::make_unique<Registration>(weak_from_this(), key);
      }
    }
    // The lock is released by now, so notify does not run under mutex_. The null result means
    // there is nothing to withdraw.
    waker->notify();
    return nullptr;
  }

  void advance_to(TimePoint t) {
    std::vector<std::shared_ptr<Waker>> due;
    {
      std::lock_guard lock(mutex_);
      // Time does not go back: an earlier or equal target changes nothing.
      if (t <= now_) return;
      now_ = t;
      // The largest id puts the bound behind timers due exactly at now_. With deadlines 5, 10, 10
      // and 12, advancing to 10 takes the first three.
      auto end = timers_.upper_bound(Key{now_, UINT64_MAX});
      for (auto it = timers_.begin(); it != end; ++it) due.push_back(std::move(it->second));
      timers_.erase(timers_.begin(), end);
    }
    for (auto& waker : due) waker->notify();
  }

  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
  }

  std::optional<TimePoint> next_deadline() const {
    std::lock_guard lock(mutex_);
    if (timers_.empty()) return std::nullopt;
    return timers_.begin()->first.first;
  }

 private:
  using Key = std::pair<TimePoint, uint64_t>;

  struct Registration final : TimerRegistration {
    Registration(std::weak_ptr<VirtualSource> source, Key key)
        : source(std::move(source)), key(key) {}
    ~Registration() override {
      // A timer that has already fired is gone from the map, and withdraw then finds nothing to
      // do.
      if (auto s = source.lock()) s->withdraw(key);
    }
    std::weak_ptr<VirtualSource> source;
    Key key;
  };

  void withdraw(const Key& key) {
    // Declared before the lock so that it is destroyed after the unlock: if this was the last
    // reference, the waker dies outside mutex_.
    std::shared_ptr<Waker> dropped;
    std::lock_guard lock(mutex_);
    if (auto it = timers_.find(key); it != timers_.end()) {
      dropped = std::move(it->second);
      timers_.erase(it);
    }
  }

  mutable std::mutex mutex_;
  TimePoint now_ = TimePoint(std::chrono::hours(1));
  // Keeps keys with equal deadlines distinct, and makes such timers fire in the order they were
  // registered.
  uint64_t next_id_ = 0;
  std::map<Key, std::shared_ptr<Waker>> timers_;
};

}  // namespace detail

Clock::Clock() {
  static const auto steady = std::make_shared<detail::SteadySource>();
  source_ = steady;
}

VirtualClock::VirtualClock() : Clock(std::make_shared<detail::VirtualSource>()) {}

detail::VirtualSource& VirtualClock::virtual_source() const {
  // The cast relies on the constructor having put a VirtualSource into source_.
  return static_cast<detail::VirtualSource&>(*source_);
}

void VirtualClock::advance(Duration d) const { advance_to(now() + d); }
void VirtualClock::advance_to(TimePoint t) const { virtual_source().advance_to(t); }
std::size_t VirtualClock::pending_timers() const { return virtual_source().pending(); }
std::optional<TimePoint> VirtualClock::next_deadline() const {
  return virtual_source().next_deadline();
}

void run_ready(asio::io_context& io) {
  // A context that ran out of work counts as stopped, and poll would then return without running
  // anything.
  io.restart();
  io.poll();
}

void advance_and_run(asio::io_context& io, const VirtualClock& clock, Duration d) {
  const TimePoint target = clock.now() + d;
  // Lets coroutines that have just been started register their timers before the first deadline is
  // looked up.
  run_ready(io);
  // Stops at each deadline on the way, so a timer set by a woken coroutine fires at its own time.
  // For a coroutine that sleeps 10 ms twice, advancing by 25 ms stops at 10, at 20, and ends at
  // 25.
  while (auto next = clock.next_deadline()) {
    if (*next > target) break;
    clock.advance_to(*next);
    run_ready(io);
  }
  clock.advance_to(target);
  run_ready(io);
}

// The clock is taken by value because the body starts only when awaited, when a referenced
// argument might be gone.
asio::awaitable<void> sleep_until(Clock clock, TimePoint deadline) {
  Timer timer(std::move(clock), deadline);
  co_await timer.wait();
}

asio::awaitable<void> sleep_for(Clock clock, Duration d) {
  Timer timer(std::move(clock), d);
  co_await timer.wait();
}

Timer::Timer(Clock clock, TimePoint deadline) : clock_(std::move(clock)), deadline_(deadline) {}
// The deadline is computed from clock_, as the parameter has been moved from; this needs clock_ to
// be declared before deadline_.
Timer::Timer(Clock clock, Duration after)
    : clock_(std::move(clock)), deadline_(clock_.now() + after) {}

asio::awaitable<void> Timer::wait() { co_await select(*this); }

std::optional<TimePoint> Timer::select_poll() {
  if (clock_.now() >= deadline_) return deadline_;
  return std::nullopt;
}

void Timer::select_watch(const std::shared_ptr<detail::Waker>& waker,
                         const asio::any_io_executor& executor) {
  registration_ = clock_.source()->watch(deadline_, waker, executor);
}

void Timer::select_unwatch(const std::shared_ptr<detail::Waker>&) { registration_.reset(); }

// The first tick is due at once. The clock is copied, not moved, since the arguments may be
// evaluated in either order and now() needs it intact.
Interval::Interval(Clock clock, Duration period, MissedTicks missed)
    : Interval(clock, clock.now(), period, missed) {}

Interval::Interval(Clock clock, TimePoint start, Duration period, MissedTicks missed)
    : clock_(std::move(clock)), next_(start), period_(period), missed_(missed) {
  if (period <= Duration::zero()) ostrel::fatal("interval period must be positive");
}

asio::awaitable<TimePoint> Interval::tick() {
  auto event = co_await select(*this);
  co_return std::get<0>(event);
}

void Interval::reset() { next_ = clock_.now() + period_; }

// A successful poll consumes the tick and returns its scheduled time, not the current one. With
// period 10, next_ 20 and now 47 it returns 20, and next_ becomes 30 for Burst (due again at
// once), 57 for Delay and 50 for Skip, from 20 + 10 * (27 / 10 + 1).
std::optional<TimePoint> Interval::select_poll() {
  const TimePoint now = clock_.now();
  if (now < next_) return std::nullopt;
  const TimePoint scheduled = next_;
  switch (missed_) {
    case MissedTicks::Burst:
      next_ += period_;
      break;
    case MissedTicks::Delay:
      next_ = now + period_;
      break;
    case MissedTicks::Skip:
      next_ += period_ * ((now - next_) / period_ + 1);
      break;
  }
  return scheduled;
}

void Interval::select_watch(const std::shared_ptr<detail::Waker>& waker,
                            const asio::any_io_executor& executor) {
  registration_ = clock_.source()->watch(next_, waker, executor);
}

void Interval::select_unwatch(const std::shared_ptr<detail::Waker>&) { registration_.reset(); }

}  // namespace ostrel::async
