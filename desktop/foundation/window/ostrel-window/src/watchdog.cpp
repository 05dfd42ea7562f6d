// The event loop's watchdog thread and its timing metrics.
#include "ostrel/window/watchdog.hpp"

#include <fmt/format.h>

#include <limits>
#include <thread>

#include "ostrel/log/fatal.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::window {

// The checker compares the count and not the text, so the same description twice in a row is still
// progress. Both change under one lock, so a reader sees a count with its own description.
void watchdog_record_event(WatchdogState& state, std::string description) {
  std::lock_guard lock(state.mutex);
  ++state.event_count;
  state.last_event = std::move(description);
}

// The flag is set under the mutex, so a thread between its predicate and its sleep cannot miss it.
// Nothing here clears it again: a disarm is final.
void watchdog_disarm(WatchdogState& state) {
  {
    std::lock_guard lock(state.mutex);
    state.disarmed = true;
  }
  state.disarmed_changed.notify_all();
}

// Progress is measured from construction, so a loop that records no event at all is reported as
// well.
WatchdogChecker::WatchdogChecker(std::shared_ptr<WatchdogState> state,
                                 std::function<std::expected<void, std::string>()> send_ping, Clock::time_point now)
    : state_(std::move(state)), send_ping_(std::move(send_ping)), progress_time_(now) {}

// One round of the watchdog; false means disarmed and ends the thread. If new events were last
// noticed at second 10, the checks at 11 and 12 only ping, and the one at 13 pings and reports the
// stall.
bool WatchdogChecker::check(Clock::time_point now) {
  std::string last;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->disarmed) return false;
    if (state_->event_count != seen_count_) {
      progress_time_ = now;
      seen_count_ = state_->event_count;
      return true;
    }
    // Copied while the lock is held, since an event may replace the text during the ping.
    last = state_->last_event;
  }
  // The ping goes out without the lock: the loop takes it to record the ping's event.
  auto sent = send_ping_();
  // The lines are decided and written under the lock, so that none follows a disarm: a loop
  // that disarmed while the ping was on its way (its Exit) has ended, not stalled.
  std::lock_guard lock(state_->mutex);
  if (state_->disarmed) return false;
  if (!sent) log::warn(kWatchdogLogTarget, "Unable to send watchdog ping: {}", sent.error());
  // The progress time stays as it is after a report, so the line repeats at each check until the
  // event count changes.
  if (now - progress_time_ >= std::chrono::seconds(3)) {
    log::error(kWatchdogLogTarget, "Detected stalled event loop. Last event: {}", last);
  }
  return true;
}

// The disarm must come before the join: the thread leaves its loop only when disarmed. The join
// also waits for a ping that is under way.
WatchdogThread::~WatchdogThread() {
  if (state_) watchdog_disarm(*state_);
  if (thread_.joinable()) thread_.join();
}

std::expected<std::unique_ptr<WatchdogThread>, std::string> start_watchdog(
    std::function<std::expected<void, std::string>()> send_ping) {
  auto state = std::make_shared<WatchdogState>();
  std::thread thread;
  try {
    thread = std::thread([state, send_ping = std::move(send_ping)]() mutable {
      log::set_thread_name("eventloop-watchdog");
      WatchdogChecker checker(state, std::move(send_ping), WatchdogChecker::Clock::now());
      for (;;) {
        {
          // A second between checks, cut short by the disarm.
          std::unique_lock lock(state->mutex);
          // The predicate covers a disarm that came before the wait as well as spurious wake-ups.
          // A timeout yields false and goes on to the check.
          if (state->disarmed_changed.wait_for(lock, std::chrono::seconds(1), [&] { return state->disarmed; })) return;
        }
        // Runs outside the scope above because check() locks the same mutex.
        if (!checker.check(WatchdogChecker::Clock::now())) return;
      }
    });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
  return std::make_unique<WatchdogThread>(std::move(state), std::move(thread));
}

namespace {

// The bound is tested by subtraction, since the sum itself would be a signed overflow. With b =
// 10, an a of max - 5 is above max - 10 and gives max.
std::chrono::nanoseconds metrics_saturating_add(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
  if (b.count() > 0 && a.count() > std::numeric_limits<std::chrono::nanoseconds::rep>::max() - b.count()) {
    return std::chrono::nanoseconds::max();
  }
  return a + b;
}

// A total of 3,000,000 ns over 2 events gives 1.5 ms; no events give 0 instead of a division by
// zero.
double metrics_average_ms(std::chrono::nanoseconds total, uint64_t count) {
  if (count == 0) return 0.0;
  return static_cast<double>(total.count()) / 1e6 / static_cast<double>(count);
}

}  // namespace

void EventLoopMetrics::add(MetricKind kind, std::chrono::nanoseconds elapsed) {
  auto& stats = stats_[kind];
  ++stats.count;
  ++stats.window_count;
  stats.total = metrics_saturating_add(stats.total, elapsed);
  stats.window_total = metrics_saturating_add(stats.window_total, elapsed);
}

std::string EventLoopMetrics::report() {
  std::string text = "metrics: ";
  const std::pair<MetricKind, const char*> kinds[] = {{MetricKind::PushChannelData, "PushChannelData"},
                                                      {MetricKind::Redraw, "Redraw"}};
  bool first = true;
  for (const auto& [kind, name] : kinds) {
    // A kind without any record is reported as zeros, and looking it up adds no entry.
    const MetricStats stats = stats_.contains(kind) ? stats_[kind] : MetricStats{};
    if (!first) text += " | ";
    first = false;
    text += fmt::format("{}(count={}, avg_total_ms={:.3f}, avg_interval_ms={:.3f})", name, stats.count,
                        metrics_average_ms(stats.total, stats.count),
                        metrics_average_ms(stats.window_total, stats.window_count));
  }
  // The interval figures start afresh with each report while the lifetime ones go on, so a call to
  // report() also changes state.
  for (auto& [kind, stats] : stats_) {
    stats.window_count = 0;
    stats.window_total = std::chrono::nanoseconds(0);
  }
  return text;
}

// The next minute counts from the call that reported, so a late call moves the following report
// back too.
void EventLoopMetrics::report_if_due(std::chrono::steady_clock::time_point now) {
  if (now - last_report_ < std::chrono::seconds(60)) return;
  log::info(kMetricsLogTarget, "{}", report());
  last_report_ = now;
}

}  // namespace ostrel::window
