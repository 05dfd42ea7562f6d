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
  // A running loop handles the ping at once: the ping is itself an event.
  std::function<std::expected<void, std::string>()> ping() {
    return [this]() -> std::expected<void, std::string> {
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
