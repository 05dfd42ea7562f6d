/*
 * Feeds short, hand-timed event lists to cursor_analyze_events and compares the clicks, press
 * intervals, button states, segments, shape changes and query answers with values worked out by
 * hand. The helpers build events on a 1000 x 1000 area from normalised positions, so that expected
 * positions can be written in the same units. Tests with several cases loop over a table of rows,
 * each holding an event list or click times beside the expected result. The last test takes the
 * path through real files instead, writing them to a temporary directory and reading them with
 * cursor_analyze.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ostrel/cursor_analyzer/cursor_analyzer.hpp"

namespace ostrel::cursor {
namespace {

// An event at `seconds` at the normalised position (x, y) of a 1000 x 1000 area.
CursorEvent at(double seconds, CursorEventKind kind, float x, float y, CursorShape shape = CursorShape::Arrow) {
  CursorEvent e;
  // Rounds to the nearest nanosecond, away from zero on a tie. The cast alone truncates, so a
  // product that lands just under a whole number would come out one nanosecond short; negative
  // times need the half subtracted for the same reason.
  e.time = {int64_t(seconds * 1e9 + (seconds >= 0 ? 0.5 : -0.5)), 1000000000};
  e.kind = kind;
  // Positions are stored in pixels, so 0.2 becomes 200. The analysis has to divide by width and
  // height to get back to the 0.2 that the rows expect.
  e.x = x * 1000;
  e.y = y * 1000;
  e.width = 1000;
  e.height = 1000;
  e.shape = shape;
  return e;
}
CursorEvent press(double t, float x, float y) { return at(t, CursorEventKind::Press, x, y); }
CursorEvent release(double t, float x, float y) { return at(t, CursorEventKind::Release, x, y); }
CursorEvent move(double t, float x, float y) { return at(t, CursorEventKind::Move, x, y); }

// A click at t (press and release at the same moment) at (x, y).
void click(std::vector<CursorEvent>& events, double t, float x, float y) {
  events.push_back(press(t, x, y));
  events.push_back(release(t, x, y));
}

// Seconds. Times go from a double to whole nanoseconds and back, so they are compared within a
// microsecond rather than exactly.
constexpr double kTol = 1e-6;

TEST(CursorAnalyzer, ClicksFromHandMadeEventLists) {
  struct Row {
    const char* what;
    std::vector<CursorEvent> events;
    std::vector<TimedPosition> clicks;
  };
  std::vector<CursorEvent> arrive;  // the pointer rests at (0.5, 0.5) from 2.0 s, clicked at 3.0 s
  arrive.push_back(move(1.0, 0.1, 0.1));
  // Repeated moves on one spot make the pointer rest for a second before the click. The row below
  // expects the click at 2.0, when the rest began, and not at 3.0, when the button went down.
  for (double t = 2.0; t < 3.0; t += 0.1) arrive.push_back(move(t, 0.5, 0.5));
  click(arrive, 3.0, 0.5, 0.5);
  std::vector<CursorEvent> twice_close, twice_apart, twice_far;
  // The pointer leaves in between, so that the second click is not moved back to the first.
  click(twice_close, 1.0, 0.5, 0.5);
  twice_close.push_back(move(1.5, 0.9, 0.9));
  // 0.9 s after the first click and 0.04 to its right: near enough in both time and place to be
  // dropped as a repeat.
  click(twice_close, 1.9, 0.54, 0.5);
  click(twice_apart, 1.0, 0.5, 0.5);
  twice_apart.push_back(move(1.5, 0.9, 0.9));
  // The same 0.04 offset but 1.1 s later, so that time alone decides and both clicks stay.
  click(twice_apart, 2.1, 0.54, 0.5);
  click(twice_far, 1.0, 0.5, 0.5);
  // Only 0.5 s later but 0.2 away, so that distance alone decides and both clicks stay.
  click(twice_far, 1.5, 0.7, 0.5);
  // In the first row the time is (1.0 + 1.2) / 2 = 1.1 and x is (0.2 + 0.6) / 2 = 0.4. The two
  // lone releases sit on either side of the 0.3 s limit, with 0.3 itself counting as a click.
  const Row rows[] = {
      {"press and release give the midpoint", {press(1.0, 0.2, 0.2), release(1.2, 0.6, 0.2)}, {{1.1, {0.4f, 0.2f}}}},
      {"a lone release before 0.3 s is no click", {release(0.2, 0.5, 0.5)}, {}},
      {"a lone release at 0.3 s is a click", {release(0.3, 0.5, 0.5)}, {{0.3, {0.5f, 0.5f}}}},
      {"a press never released is no click", {press(1.0, 0.5, 0.5), move(2.0, 0.5, 0.5)}, {}},
      {"0.9 s apart and close: only the first", twice_close, {{1.0, {0.5f, 0.5f}}}},
      {"1.1 s apart: both", twice_apart, {{1.0, {0.5f, 0.5f}}, {2.1, {0.54f, 0.5f}}}},
      {"0.5 s apart but far: both", twice_far, {{1.0, {0.5f, 0.5f}}, {1.5, {0.7f, 0.5f}}}},
      {"moved back to where the pointer came to rest", arrive, {{2.0, {0.5f, 0.5f}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto a = cursor_analyze_events(row.events);
    // Must stop the test on a mismatch, because the loop indexes both lists by the expected size.
    ASSERT_EQ(a.clicks.size(), row.clicks.size());
    for (size_t i = 0; i < row.clicks.size(); ++i) {
      EXPECT_NEAR(a.clicks[i].time, row.clicks[i].time, kTol);
      // Positions are floats scaled to pixels and back, hence a wider tolerance than for times.
      EXPECT_NEAR(a.clicks[i].position.first, row.clicks[i].position.first, 1e-5);
      EXPECT_NEAR(a.clicks[i].position.second, row.clicks[i].position.second, 1e-5);
    }
  }
}

TEST(CursorAnalyzer, PressIntervalsAndButtonStates) {
  struct Row {
    const char* what;
    std::vector<CursorEvent> events;
    std::vector<PressInterval> intervals;
    std::vector<ButtonStateChange> states;
  };
  // A press still held is closed at the last event, 4.0 - 1.0 = 3.0 s. The repeated press moves
  // the interval's start to 2.0 but adds no state, since the button was already down. The stray
  // release does the opposite: a state entry and no interval.
  const Row rows[] = {
      {"one press", {press(1.0, 0.2, 0.2), release(1.2, 0.6, 0.2)}, {{1.0, 0.2}}, {{1.0, true}, {1.2, false}}},
      {"held to the end of the file", {move(0.5, 0.1, 0.1), press(1.0, 0.5, 0.5), move(4.0, 0.6, 0.6)},
       {{1.0, 3.0}}, {{1.0, true}}},
      {"a second press restarts the interval", {press(1.0, 0.5, 0.5), press(2.0, 0.5, 0.5), release(2.5, 0.5, 0.5)},
       {{2.0, 0.5}}, {{1.0, true}, {2.5, false}}},
      {"a release without a press", {release(1.0, 0.5, 0.5)}, {}, {{1.0, false}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto a = cursor_analyze_events(row.events);
    ASSERT_EQ(a.press_intervals.size(), row.intervals.size());
    for (size_t i = 0; i < row.intervals.size(); ++i) {
      EXPECT_NEAR(a.press_intervals[i].start, row.intervals[i].start, kTol);
      EXPECT_NEAR(a.press_intervals[i].duration, row.intervals[i].duration, kTol);
    }
    ASSERT_EQ(a.button_states.size(), row.states.size());
    for (size_t i = 0; i < row.states.size(); ++i) {
      EXPECT_NEAR(a.button_states[i].time, row.states[i].time, kTol);
      EXPECT_EQ(a.button_states[i].pressed, row.states[i].pressed);
    }
  }
}

TEST(CursorAnalyzer, ClicksClusterIntoSegmentsOfAtLeastTwoSeconds) {
  struct Row {
    std::vector<double> click_times;
    std::vector<std::pair<double, double>> segments;  // start, duration
  };
  // Gaps of 1.5 and 2.0 s keep clicks together, while 2.5 and 3.0 s split them. The second row
  // therefore leaves two lone clicks of zero length, and neither makes a segment. In the third,
  // 1.0 to 3.0 is exactly 2.0 s long and is kept.
  const Row rows[] = {
      {{1.0, 2.5, 4.0}, {{1.0, 3.0}}},
      {{1.0, 3.5}, {}},
      {{1.0, 3.0, 6.0, 7.5, 9.0}, {{1.0, 2.0}, {6.0, 3.0}}},
  };
  for (const auto& row : rows) {
    std::vector<CursorEvent> events;
    // Alternate far-apart positions so that no click is a duplicate of the one before.
    for (size_t i = 0; i < row.click_times.size(); ++i) click(events, row.click_times[i], i % 2 ? 0.8f : 0.2f, 0.5f);
    const auto a = cursor_analyze_events(events);
    // The number of clicks differs in each row (3, 2, 5), so printing it identifies the one that
    // failed.
    ASSERT_EQ(a.segments.size(), row.segments.size()) << row.click_times.size();
    for (size_t i = 0; i < row.segments.size(); ++i) {
      EXPECT_NEAR(a.segments[i].start, row.segments[i].first, kTol);
      EXPECT_NEAR(a.segments[i].duration, row.segments[i].second, kTol);
    }
  }
  std::vector<CursorEvent> events;
  click(events, 1.0, 0.2, 0.4);
  click(events, 2.5, 0.8, 0.6);
  click(events, 4.0, 0.2, 0.5);
  const auto a = cursor_analyze_events(events);
  ASSERT_EQ(a.segments.size(), 1u);
  // The centre is the mean of the clicks: x is (0.2 + 0.8 + 0.2) / 3 = 0.4 and y is (0.4 + 0.6 +
  // 0.5) / 3 = 0.5.
  EXPECT_NEAR(a.segments[0].center.first, 0.4f, 1e-5);
  EXPECT_NEAR(a.segments[0].center.second, 0.5f, 1e-5);
  // The spread is the largest distance from the centre on each axis, not the full range: 0.8 - 0.4
  // = 0.4 in x and 0.6 - 0.5 = 0.1 in y.
  EXPECT_NEAR(a.segments[0].spread.first, 0.4f, 1e-5);
  EXPECT_NEAR(a.segments[0].spread.second, 0.1f, 1e-5);
  // The segment runs from 1.0 to 4.0, so 3.0 lies inside it although no click happened then.
  EXPECT_TRUE(a.segment_at(3.0).has_value());
  EXPECT_FALSE(a.segment_at(4.1).has_value());
  EXPECT_FALSE(a.segment_at(0.9).has_value());
}

TEST(CursorAnalyzer, BriefShapeFlickersAreDropped) {
  auto shaped = [](double t, CursorShape s) { return at(t, CursorEventKind::Move, 0.5, 0.5, s); };
  const auto flicker =
      cursor_analyze_events(std::vector{shaped(0.0, CursorShape::Arrow), shaped(1.0, CursorShape::Text),
                                        shaped(1.2, CursorShape::Arrow)});
  // Text lasted 0.2 s and goes. The arrow after it keeps its own entry even though the shape
  // before it is now the same, so neighbours are not merged.
  EXPECT_EQ(flicker.shapes, (std::vector<ShapeChange>{{0.0, CursorShape::Arrow}, {1.2, CursorShape::Arrow}}));
  const auto lasting =
      cursor_analyze_events(std::vector{shaped(0.0, CursorShape::Arrow), shaped(1.0, CursorShape::Text),
                                        shaped(1.3, CursorShape::Arrow)});
  // At 0.3 s the text shape lasts long enough to stay.
  EXPECT_EQ(lasting.shapes.size(), 3u);
  EXPECT_EQ(lasting.shape_at(1.1), CursorShape::Text);
  // Before the first change there is no shape to report, not even a default arrow.
  EXPECT_EQ(lasting.shape_at(-1.0), std::nullopt);
}

TEST(CursorAnalyzer, ZeroSizeEventsAddNoPositionsButCountOtherwise) {
  CursorEvent p = press(1.0, 0.5, 0.5);
  CursorEvent r = release(1.2, 0.5, 0.5);
  // One event loses its width and the other its height, as either being zero is enough to leave no
  // position.
  p.width = 0;
  r.height = 0;
  r.shape = CursorShape::Hand;
  const auto a = cursor_analyze_events(std::vector{p, r});
  EXPECT_TRUE(a.positions.empty());
  EXPECT_EQ(a.clicks.size(), 1u);
  // The arrow is kept although the hand replaces it after only 0.2 s; here it is the first entry,
  // not one between two others.
  EXPECT_EQ(a.shapes.size(), 2u);
  EXPECT_EQ(a.button_states.size(), 2u);
  EXPECT_EQ(a.press_intervals.size(), 1u);
}

TEST(CursorAnalyzer, Queries) {
  std::vector<CursorEvent> events{move(0.5, 0.1, 0.1)};
  click(events, 1.0, 0.2, 0.2);
  click(events, 3.0, 0.8, 0.8);
  click(events, 7.0, 0.2, 0.8);
  const auto a = cursor_analyze_events(events);
  ASSERT_EQ(a.clicks.size(), 3u);
  EXPECT_NEAR(a.click_near(2.9)->time, 1.0, kTol);  // 1.9 s back wins over 0.1 s ahead
  EXPECT_NEAR(a.click_near(6.6)->time, 7.0, kTol);  // 3.6 s back is too old; 0.4 s ahead
  EXPECT_FALSE(a.click_near(5.1).has_value());       // 2.1 s back, 1.9 s ahead
  // No click lies behind 0.6, so the one 0.4 s ahead is taken. From 0.4 the same click is 0.6 s
  // ahead, which is too far.
  EXPECT_NEAR(a.click_near(0.6)->time, 1.0, kTol);
  EXPECT_FALSE(a.click_near(0.4).has_value());

  // The press at 7.0 has zero length, yet it still counts as held 0.04 s later and no longer at
  // 0.06 s.
  EXPECT_TRUE(a.is_pressed_at(7.04));
  EXPECT_FALSE(a.is_pressed_at(7.06));
  EXPECT_FALSE(a.is_pressed_at(0.9));
  EXPECT_EQ(a.position_at(0.4), std::nullopt);
  // A position holds from its event until the next one, so 0.7 still gives the move at 0.5.
  EXPECT_EQ(a.position_at(0.7), (Point{0.1f, 0.1f}));
  EXPECT_NEAR(*a.time_since_activity(8.0), 1.0, kTol);
  EXPECT_EQ(a.time_since_activity(0.4), std::nullopt);

  // With no events each query must answer with nothing, or with not pressed, instead of reading
  // from an empty list.
  const auto empty = cursor_analyze_events({});
  EXPECT_FALSE(empty.segment_at(1).has_value());
  EXPECT_FALSE(empty.click_near(1).has_value());
  EXPECT_FALSE(empty.position_at(1).has_value());
  EXPECT_FALSE(empty.shape_at(1).has_value());
  EXPECT_FALSE(empty.is_pressed_at(1));
  EXPECT_FALSE(empty.time_since_activity(1).has_value());
}

TEST(CursorAnalyzer, ReadsAFileAndPassesItsErrorsOn) {
  // The process id keeps test runs going on at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("ostrel-cursor-analyzer-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The writer lives in this inner scope, so the file is closed before it is analysed.
    auto file = cursor_file_create(dir / "a.cursor");
    ASSERT_TRUE(file.has_value());
    for (const auto& e : {press(1.0, 0.2, 0.2), release(1.2, 0.6, 0.2)})
      ASSERT_TRUE(cursor_file_write_event(*file, e).has_value());
  }
  auto a = cursor_analyze(dir / "a.cursor");
  ASSERT_TRUE(a.has_value()) << a.error().message;
  ASSERT_EQ(a->press_intervals.size(), 1u);
  EXPECT_NEAR(a->press_intervals[0].duration, 0.2, kTol);

  {
    std::ofstream out(dir / "b.cursor", std::ios::binary);
    // The length is given because the literal contains zero bytes, at which a plain string
    // constructor would stop.
    std::string bytes("\0\0\0\1\0\0\0\x1e\4", 9);
    // Pads to a full header, count and 30-byte record. A shorter file would count as cut off and
    // end without an error, and the bad kind would never be looked at.
    bytes.resize(4 + 4 + 30, '\0');
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }
  auto bad = cursor_analyze(dir / "b.cursor");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message,
            "Failed to parse serialized event: Parse error: Could not match enum variant id = 4 on enum "
            "`SerializedCursorEventKind`");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::cursor
