#pragma once
// Time for timers and sleeps, behind an injectable clock.
//
// `Clock` is a cheap copyable handle. The default one is the steady (monotonic) clock of the
// machine. A `VirtualClock` stands still until its owner moves it, so code that waits 5 s can
// be tested in no time:
//
//   VirtualClock clock;
//   spawn_detached(io, worker(Clock(clock)));     // the code under test sleeps on `clock`
//   advance_and_run(io, clock, 5s);               // time jumps, due timers fire, handlers run
//
// Everything here waits through select (select.hpp), so timers combine with channels and
// cancellation tokens:
//
//   Timer deadline(clock, 3s);
//   auto event = co_await select(token, replies, deadline);
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "ostrel/async/detail/waker.hpp"

namespace asio {
class io_context;
}

namespace ostrel::async {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

namespace detail {

// A pending wake-up at a deadline; destroying it withdraws the wake-up.
struct TimerRegistration {
  virtual ~TimerRegistration() = default;
};

class ClockSource {
 public:
  virtual ~ClockSource() = default;
  virtual TimePoint now() const = 0;
  // Notifies `waker` once `deadline` is reached. `executor` is the waiting coroutine's (empty
  // for a blocked thread).
  virtual std::unique_ptr<TimerRegistration> watch(TimePoint deadline,
                                                   const std::shared_ptr<Waker>& waker,
                                                   const asio::any_io_executor& executor) = 0;
};

class VirtualSource;

}  // namespace detail

class Clock {
 public:
  // The steady clock of the machine.
  Clock();
  static Clock steady() { return Clock(); }

  TimePoint now() const { return source_->now(); }

  const std::shared_ptr<detail::ClockSource>& source() const { return source_; }

 protected:
  explicit Clock(std::shared_ptr<detail::ClockSource> source) : source_(std::move(source)) {}
  std::shared_ptr<detail::ClockSource> source_;
};

// A clock whose time moves only when advanced. Copies share the same time.
class VirtualClock : public Clock {
 public:
  // Starts at an arbitrary fixed point; measure from now().
  VirtualClock();

  // Moves time forward by `d` (or to `t`, never backwards) and wakes every timer that is due.
  // The woken coroutines run when their executor next runs handlers; use advance_and_run to
  // step through the deadlines on the way.
  void advance(Duration d) const;
  void advance_to(TimePoint t) const;

  // Timers now waiting on this clock, and the earliest deadline among them.
  std::size_t pending_timers() const;
  std::optional<TimePoint> next_deadline() const;

 private:
  detail::VirtualSource& virtual_source() const;
};

// Runs every handler of `io` that is ready, without waiting for anything.
void run_ready(asio::io_context& io);

// Advances `clock` by `d` in steps: it stops at every timer deadline on the way, wakes the due
// timers and runs the ready handlers of `io` before going on, so that timers set by the woken
// code fire too when they fall within `d`. Ends at exactly now + d with ready handlers run.
void advance_and_run(asio::io_context& io, const VirtualClock& clock, Duration d);

// Waits until `deadline` / for `d` on `clock`.
asio::awaitable<void> sleep_until(Clock clock, TimePoint deadline);
asio::awaitable<void> sleep_for(Clock clock, Duration d);

// A deadline that can be awaited or selected. It stays elapsed once reached: every later
// wait or select completes at once, until it is reset. Timers and intervals belong to one
// coroutine at a time (unlike channels and tokens, they are not shared handles).
class Timer {
 public:
  Timer(Clock clock, TimePoint deadline);
  Timer(Clock clock, Duration after);
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&&) noexcept = default;

  TimePoint deadline() const { return deadline_; }
  bool elapsed() const { return clock_.now() >= deadline_; }
  void reset(TimePoint deadline) { deadline_ = deadline; }
  void reset_after(Duration d) { deadline_ = clock_.now() + d; }

  asio::awaitable<void> wait();

  // Selection protocol (select.hpp): yields the deadline once it is reached.
  using select_output = TimePoint;
  std::optional<TimePoint> select_poll();
  void select_watch(const std::shared_ptr<detail::Waker>& waker,
                    const asio::any_io_executor& executor);
  void select_unwatch(const std::shared_ptr<detail::Waker>& waker);

 private:
  Clock clock_;
  TimePoint deadline_;
  std::unique_ptr<detail::TimerRegistration> registration_;
};

// What an interval does when ticks were missed because nobody waited in time.
enum class MissedTicks : uint8_t {
  Burst,  // the missed ticks come at once, then the schedule goes on as planned
  Delay,  // the next tick comes one period after the late one
  Skip,   // the missed ticks are dropped; the next tick is the next one on the schedule
};

// Periodic ticks. The first tick is due at once (or at `start`).
class Interval {
 public:
  Interval(Clock clock, Duration period, MissedTicks missed = MissedTicks::Burst);
  Interval(Clock clock, TimePoint start, Duration period, MissedTicks missed = MissedTicks::Burst);
  Interval(Interval&&) noexcept = default;
  Interval& operator=(Interval&&) noexcept = default;

  // Waits for the next tick; returns the time it was scheduled for.
  asio::awaitable<TimePoint> tick();
  // The next tick comes one period from now.
  void reset();
  Duration period() const { return period_; }

  // Selection protocol (select.hpp): yields the scheduled time of the tick.
  using select_output = TimePoint;
  std::optional<TimePoint> select_poll();
  void select_watch(const std::shared_ptr<detail::Waker>& waker,
                    const asio::any_io_executor& executor);
  void select_unwatch(const std::shared_ptr<detail::Waker>& waker);

 private:
  Clock clock_;
  TimePoint next_;
  Duration period_;
  MissedTicks missed_;
  std::unique_ptr<detail::TimerRegistration> registration_;
};

}  // namespace ostrel::async
