// The event loop's watchdog and metrics, on explicit time points.
#include <gtest/gtest.h>

#include "ostrel/log/log.hpp"
#include "ostrel/window/watchdog.hpp"

namespace ostrel::window {
namespace {

using namespace std::chrono_literals;
using Clock = WatchdogChecker::Clock;

struct Loop {
  std::shared_ptr<WatchdogState> state = std::make_shared<WatchdogState>();
  bool running = true;
  int pings = 0;
  // Runs first whenever the watchdog sends a ping, whether the loop takes it or not.
  std::function<void()> on_ping;
  // A running loop handles the ping at once: the ping is itself an event.
  std::function<std::expected<void, std::string>()> ping() {
    return [this]() -> std::expected<void, std::string> {
      if (on_ping) on_ping();
      if (!running) return std::unexpected(std::string("EventLoopClosed"));
      ++pings;
      if (!stalled) watchdog_record_event(*state, "WatchdogPing");
      return {};
    };
  }
  bool stalled = false;
};

TEST(Watchdog, IdleLoopPingsAndNeverStalls) {
  Loop loop;
  log::Capture logs;
  const auto t0 = Clock::now();
  WatchdogChecker checker(loop.state, loop.ping(), t0);
  for (int s = 1; s <= 20; ++s) checker.check(t0 + std::chrono::seconds(s));
  EXPECT_EQ(loop.pings, 10);  // every second check
  EXPECT_EQ(logs.count(log::Level::Error, "Detected stalled event loop"), 0u);
}

TEST(Watchdog, BlockedHandlerIsNamedOncePerSecondFromThreeSeconds) {
  Loop loop;
  log::Capture logs;
  const auto t0 = Clock::now();
  WatchdogChecker checker(loop.state, loop.ping(), t0);
  // Before any event, a stall names "no events yet".
  loop.stalled = true;
  for (int s = 1; s <= 3; ++s) checker.check(t0 + std::chrono::seconds(s));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Detected stalled event loop. Last event: no events yet"));
  logs.clear();
  // An event that blocks for 5 s: progress at 4, stall lines at 7, 8 and 9, none after it ends.
  watchdog_record_event(*loop.state, "UpdateFramebufferViews");
  checker.check(t0 + 4s);
  for (int s = 5; s <= 9; ++s) checker.check(t0 + std::chrono::seconds(s));
  EXPECT_EQ(logs.count(log::Level::Error, "Detected stalled event loop. Last event: UpdateFramebufferViews"), 3u);
  loop.stalled = false;
  watchdog_record_event(*loop.state, "Redraw");
  logs.clear();
  for (int s = 10; s <= 20; ++s) checker.check(t0 + std::chrono::seconds(s));
  EXPECT_EQ(logs.count(log::Level::Error, "Detected stalled event loop"), 0u);
  // After the loop has ended every check says it could not ping, and it is stalled.
  loop.running = false;
  for (int s = 21; s <= 25; ++s) checker.check(t0 + std::chrono::seconds(s));
  EXPECT_GE(logs.count(log::Level::Warn, "Unable to send watchdog ping: EventLoopClosed"), 4u);
  EXPECT_GE(logs.count(log::Level::Error, "Detected stalled event loop"), 1u);
}

// A loop disarms the watchdog as it handles Exit, and closes its queue to the pings: however long
// the rest of its end takes, nothing is logged and no ping is sent, also when the disarm comes
// while a ping is on its way. A loop that stalls while running, or whose pings fail without an
// Exit, is still reported: from 3 s after its last event, once per check.
TEST(Watchdog, ALoopThatEndsDisarmsItAndOnlyAStallIsReported) {
  enum class End { Exit, ExitDuringPing, Stall, QueueClosed };
  struct Case {
    const char* name;
    End end;
    const char* last_event;
    int pings;  // sent after the last event, taken or not
    size_t ping_warnings;
    size_t stall_lines;
    bool checking;  // what the last check answers
  };
  // The last event comes before the first check, which sees it; the checks at 2 to 12 s find no
  // progress: stall lines at 4 to 12 s.
  const Case cases[] = {
      {"an exit and a slow end", End::Exit, "Exit", 0, 0, 0, false},
      {"an exit while a ping is on its way", End::ExitDuringPing, "WatchdogPing", 1, 0, 0, false},
      {"a stall while running", End::Stall, "UpdateFramebufferViews", 11, 0, 9, true},
      {"a queue closed without an exit", End::QueueClosed, "Redraw", 11, 11, 9, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    log::Capture logs;
    const auto t0 = Clock::now();
    WatchdogChecker checker(loop.state, loop.ping(), t0);
    watchdog_record_event(*loop.state, c.last_event);
    checker.check(t0 + 1s);
    int sent = 0;
    loop.on_ping = [&] {
      ++sent;
      if (c.end == End::ExitDuringPing && sent == 1) {
        // The loop handles its Exit as the first ping is on its way: the ping fails, after the disarm.
        watchdog_disarm(*loop.state);
        loop.running = false;
      }
    };
    switch (c.end) {
      case End::Exit:
        watchdog_disarm(*loop.state);
        loop.running = false;
        break;
      case End::ExitDuringPing:
        break;
      case End::Stall:
        loop.stalled = true;
        break;
      case End::QueueClosed:
        loop.running = false;
        break;
    }
    bool checking = true;
    for (int s = 2; s <= 12; ++s) checking = checker.check(t0 + std::chrono::seconds(s));
    EXPECT_EQ(checking, c.checking);
    EXPECT_EQ(sent, c.pings);
    EXPECT_EQ(logs.count(log::Level::Warn, "Unable to send watchdog ping"), c.ping_warnings);
    EXPECT_EQ(logs.count(log::Level::Error, "Detected stalled event loop"), c.stall_lines);
    EXPECT_EQ(logs.count(log::Level::Error, std::string("Detected stalled event loop. Last event: ") + c.last_event),
              c.stall_lines);
  }
}

// The watchdog's thread ends when its owner lets it go (after the loop has ended): the ping it
// holds, and what that holds of the loop, goes with it.
TEST(Watchdog, TheThreadEndsWithItsOwner) {
  auto loop_queue = std::make_shared<int>(0);
  auto started = start_watchdog([loop_queue]() -> std::expected<void, std::string> {
    return std::unexpected(std::string("EventLoopClosed"));
  });
  ASSERT_TRUE(started);
  EXPECT_EQ(loop_queue.use_count(), 2);
  watchdog_disarm(*(*started)->state());
  started->reset();
  EXPECT_EQ(loop_queue.use_count(), 1);
}

TEST(EventLoopMetricsReport, AveragesOverTheRunAndTheWindow) {
  EventLoopMetrics metrics;
  EXPECT_EQ(metrics.report(),
            "metrics: PushChannelData(count=0, avg_total_ms=0.000, avg_interval_ms=0.000) | "
            "Redraw(count=0, avg_total_ms=0.000, avg_interval_ms=0.000)");
  for (int i = 0; i < 8; ++i) metrics.add(MetricKind::Redraw, 2ms);
  metrics.add(MetricKind::PushChannelData, 3ms);
  (void)metrics.report();
  for (int i = 0; i < 2; ++i) metrics.add(MetricKind::Redraw, 2ms);
  EXPECT_EQ(metrics.report(),
            "metrics: PushChannelData(count=1, avg_total_ms=3.000, avg_interval_ms=0.000) | "
            "Redraw(count=10, avg_total_ms=2.000, avg_interval_ms=2.000)");
  EXPECT_EQ(metrics.report(),
            "metrics: PushChannelData(count=1, avg_total_ms=3.000, avg_interval_ms=0.000) | "
            "Redraw(count=10, avg_total_ms=2.000, avg_interval_ms=0.000)");
  // The timed form runs the operation and returns its result.
  EXPECT_EQ(metrics.record(MetricKind::Redraw, [] { return 42; }), 42);
  metrics.add(MetricKind::Redraw, std::chrono::nanoseconds::max());
  EXPECT_NE(metrics.report().find("Redraw(count=12"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::window
