#pragma once
// What the cursor did during a recording, read from its ".cursor" file in one pass: positions,
// clicks (moved back to when the pointer came to rest on them), shape changes, button states,
// press intervals and clusters of clicks. Positions are fractions (0..1) of the captured area;
// times are seconds on the recording's time line. The queries are binary searches that allocate
// nothing, for the renderer's per-frame use.
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ostrel/cursor_format/cursor_format.hpp"

namespace ostrel::cursor {

using Point = std::pair<float, float>;

// A stretch of at least 2 s in which clicks followed each other within 2 s.
struct ActivitySegment {
  double start = 0;
  double duration = 0;
  Point center;
  Point spread;  // per axis the largest distance of a click from the center
  friend bool operator==(const ActivitySegment&, const ActivitySegment&) = default;
};

struct TimedPosition {
  double time = 0;
  Point position;
  friend bool operator==(const TimedPosition&, const TimedPosition&) = default;
};

struct ShapeChange {
  double time = 0;
  CursorShape shape = CursorShape::Arrow;
  friend bool operator==(const ShapeChange&, const ShapeChange&) = default;
};

struct ButtonStateChange {
  double time = 0;
  bool pressed = false;
  friend bool operator==(const ButtonStateChange&, const ButtonStateChange&) = default;
};

// From a press to its release (or to the last event when the file ends while pressed).
struct PressInterval {
  double start = 0;
  double duration = 0;
  friend bool operator==(const PressInterval&, const PressInterval&) = default;
};

struct CursorAnalysis {
  std::vector<ActivitySegment> segments;
  std::vector<TimedPosition> clicks;
  std::vector<TimedPosition> positions;
  std::vector<ShapeChange> shapes;
  std::vector<ButtonStateChange> button_states;
  std::vector<PressInterval> press_intervals;

  std::optional<ActivitySegment> segment_at(double t) const;
  // The click at most 2 s before t, else the click at most 0.5 s after it.
  std::optional<TimedPosition> click_near(double t) const;
  std::optional<Point> position_at(double t) const;
  std::optional<CursorShape> shape_at(double t) const;
  // A release still shows as pressed for 50 ms.
  bool is_pressed_at(double t) const;
  // Seconds since the last move or button change at or before t.
  std::optional<double> time_since_activity(double t) const;
};

// Reads and analyses a whole file; the file's errors are returned unchanged.
Result<CursorAnalysis> cursor_analyze(const std::filesystem::path& path);
// The analysis of events in file order (what cursor_analyze does after reading).
CursorAnalysis cursor_analyze_events(std::span<const CursorEvent> events);

}  // namespace ostrel::cursor
