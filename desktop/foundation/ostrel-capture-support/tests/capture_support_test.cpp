/*
 * Checks the texts of the worker errors, the mapping of field names to ids, the sending of cursor
 * events to a bounded queue, and which of two tokens or a sleep ends a tick. The tick runs on a
 * virtual clock through `run_tick`, so no test waits in real time.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <optional>
#include <set>

#include "ostrel/capture_support/capture_support.hpp"

namespace ostrel::capture_support {
namespace {

using namespace std::chrono_literals;

TEST(WorkerErrors, DisplayAndDebugTexts) {
  EXPECT_EQ(SampleWorkerError::skipped().display(), "Skipped sample");
  EXPECT_EQ(EventWorkerError::skipped().display(), "Skipped event");
  EXPECT_EQ(SampleWorkerError::worker_crashed().display(), "Worker crashed");
  EXPECT_EQ(EventWorkerError::unexpected_termination().display(), "Unexpected termination");
  auto fin = SampleWorkerError::finalization({"muxer flush failed", ""});
  EXPECT_EQ(fin.display(), "Finalization error muxer flush failed");
  EXPECT_EQ(fin.debug(), "FinalizationError(\"muxer flush failed\")");
  EXPECT_EQ(SampleWorkerError::skipped().debug(), "SkippedSample");
  EXPECT_EQ(EventWorkerError::skipped().debug(), "SkippedEvent");
}

// 7 is the id of a name that matches no field. The match is exact: a capital letter, a trailing
// space or an empty name gives 7 as well.
TEST(CaptureSource, FieldMatcher) {
  struct Case {
    const char* name;
    size_t id;
  } cases[] = {{"id", 0},       {"name", 1},      {"kind", 2},         {"status", 3},
               {"supported_configurations", 4}, {"is_default", 5}, {"transport", 6},
               {"Name", 7},     {"name ", 7},     {"", 7},             {"other", 7}};
  for (const auto& c : cases) EXPECT_EQ(match_field_capture_source(c.name), c.id) << "'" << c.name << "'";
}

struct CursorEvent {
  int x = 0;
};

TEST(CursorEvents, FullQueueSkipsAndAGoneWorkerCrashed) {
  auto [tx, rx] = async::Channel<CursorEvent>(2);
  EXPECT_TRUE(try_send_cursor_event(tx, CursorEvent{1}));
  EXPECT_TRUE(try_send_cursor_event(tx, CursorEvent{2}));
  // The queue holds two events, so the third is refused and the length stays 2.
  auto full = try_send_cursor_event(tx, CursorEvent{3});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, EventWorkerError::Kind::Skipped);
  EXPECT_EQ(rx.len(), 2u);
  rx.close();
  // Nothing was received in between, so a closed queue is reported as WorkerCrashed and not as
  // Skipped.
  auto gone = try_send_cursor_event(tx, CursorEvent{4});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, EventWorkerError::Kind::WorkerCrashed);
}

// Runs one tick to its end and returns the winner: 0 for `a`, 1 for `b`, 2 for the sleep.
size_t run_tick(const async::CancellationToken& a, const async::CancellationToken& b, async::VirtualClock& clock,
                std::chrono::nanoseconds advance) {
  asio::io_context io;
  std::optional<size_t> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await select_medias_ready_tick(a, b, clock); },
                 asio::detached);
  async::advance_and_run(io, clock, advance);
  io.run();
  EXPECT_TRUE(out);
  // 99 is no valid winner, so a tick that never finished also fails the caller's comparison.
  return out.value_or(99);
}

TEST(MediasReadyTick, TokensOrTheHundredMillisecondSleep) {
  async::VirtualClock clock;
  async::CancellationToken a, b;
  EXPECT_EQ(run_tick(a, b, clock, 100ms), 2u);
  b.cancel();
  EXPECT_EQ(run_tick(a, b, clock, 0ns), 1u);
  a.cancel();
  std::set<size_t> seen;
  // Stops as soon as both winners have been seen, with 200 runs as the upper bound.
  for (int i = 0; i < 200 && seen.size() < 2; ++i) seen.insert(run_tick(a, b, clock, 0ns));
  EXPECT_EQ(seen, (std::set<size_t>{0, 1}));  // both cancelled: the random start decides
}

}  // namespace
}  // namespace ostrel::capture_support
