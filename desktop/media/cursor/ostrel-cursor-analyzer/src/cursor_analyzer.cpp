/*
 * Turns cursor events into time-ordered lists and answers queries on them. One pass gathers raw
 * clicks, thinned samples and shape changes in locals, and writes positions, button states and
 * press intervals straight to the result. The clicks are then deduplicated, moved back and
 * clustered, in that order, because each step works on what the one before it left. Each query
 * rests on the same binary search, so the events must come in ascending time.
 */
#include "ostrel/cursor_analyzer/cursor_analyzer.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::cursor {

namespace {

constexpr double kSampleInterval = 0.1;
constexpr double kOrphanReleaseFrom = 0.3;
constexpr double kDuplicateClickTime = 1.0;
constexpr float kDuplicateClickDistance = 0.1f;
constexpr float kHoverRadius = 0.1f;
constexpr double kShapeFlicker = 0.3;
constexpr double kClusterGap = 2.0;
constexpr double kMinimumSegment = 2.0;
constexpr double kClickBefore = 2.0;
constexpr double kClickAfter = 0.5;
constexpr double kReleaseShown = 0.05;

// Converts before dividing, so that fractions survive: 1500 at a timescale of 1000 is 1.5 s.
double seconds(const time::Time& t) { return double(t.value) / double(t.timescale); }

float distance(Point a, Point b) {
  const float dx = a.first - b.first;
  const float dy = a.second - b.second;
  return std::sqrt(dx * dx + dy * dy);
}

// The index of the last element whose time is at or before t, or nullopt.
template <class T, class TimeOf>
std::optional<size_t> last_at_or_before(const std::vector<T>& list, double t, TimeOf time_of) {
  // The list must ascend in time. The search finds the first element later than t, and the one
  // before it is the answer: with times 1, 2, 2, 3 and t = 2 that is index 2, the later of the
  // equal ones. An empty list, or a t before the first element, gives nullopt.
  auto it = std::upper_bound(list.begin(), list.end(), t, [&](double v, const T& e) { return v < time_of(e); });
  if (it == list.begin()) return std::nullopt;
  return size_t(it - list.begin() - 1);
}

// The three accessors have different names because an overloaded name could not be passed to the
// deduced TimeOf parameter.
double time_of(const TimedPosition& e) { return e.time; }
double time_of_shape(const ShapeChange& e) { return e.time; }
double time_of_button(const ButtonStateChange& e) { return e.time; }

std::vector<TimedPosition> deduplicate_clicks(const std::vector<TimedPosition>& clicks) {
  std::vector<TimedPosition> kept;
  for (const auto& c : clicks) {
    // Compares with the last kept click, not the last seen one, so a long run of clicks on one
    // spot is thinned rather than swallowed: of clicks at 0, 0.8 and 1.6 s the second is dropped
    // and the third kept. To be dropped, a click must be close in time and on both axes.
    if (kept.empty() || c.time - kept.back().time > kDuplicateClickTime ||
        std::abs(c.position.first - kept.back().position.first) > kDuplicateClickDistance ||
        std::abs(c.position.second - kept.back().position.second) > kDuplicateClickDistance) {
      kept.push_back(c);
    }
  }
  return kept;
}

// Moves each click back to the moment the pointer came to rest near it.
void move_clicks_to_arrival(std::vector<TimedPosition>& clicks, const std::vector<TimedPosition>& samples) {
  if (samples.empty()) return;
  // Runs forward, so that clicks[i - 1] already has its moved time when it limits click i.
  for (size_t i = 0; i < clicks.size(); ++i) {
    TimedPosition& click = clicks[i];
    auto k = last_at_or_before(samples, click.time, time_of);
    // If the pointer was not near the click at the last sample before it, there is no rest to go
    // back to and the time stays.
    if (!k || distance(samples[*k].position, click.position) > kHoverRadius) continue;
    size_t first = *k;
    while (first > 0 && distance(samples[first - 1].position, click.position) <= kHoverRadius) --first;
    double s = samples[first].time;
    // A click may not move before the previous one, which keeps the list ascending for the
    // searches and the clustering. A click at 5.0 s with the pointer near since 4.2 s moves to 4.2
    // s, but just to 4.5 s if the previous click is there.
    if (i > 0) {
      const double previous = clicks[i - 1].time;
      if (previous > click.time) continue;
      if (previous > s) s = previous;
    }
    if (s < click.time) click.time = s;
  }
}

std::vector<ShapeChange> filter_shape_flicker(const std::vector<ShapeChange>& shapes) {
  if (shapes.size() < 3) return shapes;
  std::vector<ShapeChange> out;
  for (size_t i = 0; i < shapes.size(); ++i) {
    const bool inner = i > 0 && i + 1 < shapes.size();
    // Neighbours are read from the input, not from what was kept, so a whole run of flicker goes:
    // A at 0, B at 1.0, A at 1.1 and B at 1.2 s leave A at 0 and B at 1.2 s. Dropping a shape can
    // leave two equal ones in a row.
    if (inner && shapes[i + 1].time - shapes[i].time < kShapeFlicker && shapes[i - 1].shape == shapes[i + 1].shape)
      continue;
    out.push_back(shapes[i]);
  }
  return out;
}

// The group must not be empty and must be in time order. The center is the mean of the clicks, so
// the spread needs a second loop: x of 0.2, 0.3 and 0.7 gives center 0.4 and spread 0.3.
ActivitySegment segment_of(std::span<const TimedPosition> group) {
  ActivitySegment seg;
  seg.start = group.front().time;
  seg.duration = group.back().time - seg.start;
  float sx = 0, sy = 0;
  for (const auto& c : group) {
    sx += c.position.first;
    sy += c.position.second;
  }
  const float n = float(group.size());
  seg.center = {sx / n, sy / n};
  for (const auto& c : group) {
    seg.spread.first = std::max(seg.spread.first, std::abs(c.position.first - seg.center.first));
    seg.spread.second = std::max(seg.spread.second, std::abs(c.position.second - seg.center.second));
  }
  return seg;
}

std::vector<ActivitySegment> cluster_clicks(const std::vector<TimedPosition>& clicks) {
  std::vector<ActivitySegment> out;
  size_t begin = 0;
  // Goes one past the end to close the last group; the size test comes first so that clicks[i] is
  // not read there. Clicks at 1, 2.5, 4 and 9 s give one segment from 1 to 4 s, while the lone
  // click at 9 s has no duration and is dropped.
  for (size_t i = 1; i <= clicks.size(); ++i) {
    if (i == clicks.size() || clicks[i].time - clicks[i - 1].time > kClusterGap) {
      if (i > begin) {
        ActivitySegment seg = segment_of(std::span(clicks).subspan(begin, i - begin));
        if (seg.duration >= kMinimumSegment) out.push_back(seg);
      }
      begin = i;
    }
  }
  return out;
}

}  // namespace

CursorAnalysis cursor_analyze_events(std::span<const CursorEvent> events) {
  CursorAnalysis out;
  std::vector<TimedPosition> clicks;
  std::vector<TimedPosition> samples;
  std::vector<ShapeChange> shapes;
  std::optional<double> last_sample_time;
  std::optional<TimedPosition> pending_click;
  std::optional<CursorShape> last_shape;
  std::optional<bool> last_button;
  std::optional<double> pending_press;
  std::optional<double> last_event_time;

  for (const CursorEvent& e : events) {
    const double t = seconds(e.time);
    const Point p{e.x / e.width, e.y / e.height};
    const bool zero_size = e.width == 0 || e.height == 0;
    // An event without an area gives neither sample nor position, but its shape, button state and
    // time still count. Samples are at least 0.1 s apart and serve just to move clicks;
    // out.positions is not thinned.
    if (!zero_size && (!last_sample_time || t - *last_sample_time >= kSampleInterval)) {
      samples.push_back({t, p});
      last_sample_time = t;
    }
    if (e.kind == CursorEventKind::Press) {
      pending_click = TimedPosition{t, p};
    } else if (e.kind == CursorEventKind::Release) {
      if (pending_click) {
        // A click lies halfway between press and release in both time and place: pressed at 1.0 s
        // and released at 1.2 s, it is at 1.1 s.
        clicks.push_back({(pending_click->time + t) * 0.5,
                          {(pending_click->position.first + p.first) * 0.5f,
                           (pending_click->position.second + p.second) * 0.5f}});
        pending_click.reset();
      } else if (t >= kOrphanReleaseFrom) {
        clicks.push_back({t, p});
      }
    }
    if (!zero_size) out.positions.push_back({t, p});
    if (!last_shape || *last_shape != e.shape) {
      shapes.push_back({t, e.shape});
      last_shape = e.shape;
    }
    if (e.kind != CursorEventKind::Move) {
      const bool pressed = e.kind == CursorEventKind::Press;
      if (!last_button || *last_button != pressed) {
        out.button_states.push_back({t, pressed});
        last_button = pressed;
      }
    }
    last_event_time = t;
    if (e.kind == CursorEventKind::Press) {
      pending_press = t;
    } else if (e.kind == CursorEventKind::Release && pending_press) {
      out.press_intervals.push_back({*pending_press, t - *pending_press});
      pending_press.reset();
    }
  }

  out.clicks = deduplicate_clicks(clicks);
  move_clicks_to_arrival(out.clicks, samples);
  out.shapes = filter_shape_flicker(shapes);
  // A press still held at the end gives an interval up to the last event, but no click, since
  // clicks are made on release.
  if (pending_press && last_event_time) out.press_intervals.push_back({*pending_press, *last_event_time - *pending_press});
  out.segments = cluster_clicks(out.clicks);
  return out;
}

Result<CursorAnalysis> cursor_analyze(const std::filesystem::path& path) {
  auto reader = cursor_file_open(path);
  if (!reader) return std::unexpected(reader.error());
  std::vector<CursorEvent> events;
  for (;;) {
    auto next = cursor_file_read(*reader);
    if (!next) return std::unexpected(next.error());
    // An empty value marks the end of the file. A read error instead ends the call without a
    // result, even after events were read.
    if (!next->has_value()) break;
    events.push_back(**next);
  }
  return cursor_analyze_events(events);
}

std::optional<ActivitySegment> CursorAnalysis::segment_at(double t) const {
  auto i = last_at_or_before(segments, t, [](const ActivitySegment& s) { return s.start; });
  // Segments do not overlap, so the last one to start by t is the sole candidate. Its end counts
  // as inside.
  if (!i || t > segments[*i].start + segments[*i].duration) return std::nullopt;
  return segments[*i];
}

std::optional<TimedPosition> CursorAnalysis::click_near(double t) const {
  auto i = last_at_or_before(clicks, t, time_of);
  // An earlier click within 2 s wins even if a later one is nearer: with clicks at 3.0 and 5.1 s,
  // t = 5.0 gives the one at 3.0.
  if (i && t - clicks[*i].time <= kClickBefore) return clicks[*i];
  const size_t next = i ? *i + 1 : 0;
  if (next < clicks.size() && clicks[next].time - t <= kClickAfter) return clicks[next];
  return std::nullopt;
}

std::optional<Point> CursorAnalysis::position_at(double t) const {
  auto i = last_at_or_before(positions, t, time_of);
  if (!i) return std::nullopt;
  return positions[*i].position;
}

std::optional<CursorShape> CursorAnalysis::shape_at(double t) const {
  auto i = last_at_or_before(shapes, t, time_of_shape);
  if (!i) return std::nullopt;
  return shapes[*i].shape;
}

bool CursorAnalysis::is_pressed_at(double t) const {
  auto i = last_at_or_before(button_states, t, time_of_button);
  if (!i) return false;
  // A release at 2.00 s still answers true at 2.04 s and false at 2.06 s. Before the first button
  // event the answer is false.
  return button_states[*i].pressed || t - button_states[*i].time < kReleaseShown;
}

std::optional<double> CursorAnalysis::time_since_activity(double t) const {
  auto p = last_at_or_before(positions, t, time_of);
  auto b = last_at_or_before(button_states, t, time_of_button);
  if (!p && !b) return std::nullopt;
  double latest;
  if (!p) {
    latest = button_states[*b].time;
  } else if (!b) {
    latest = positions[*p].time;
  } else {
    const double a = positions[*p].time;
    const double c = button_states[*b].time;
    // With a NaN the result of std::max depends on the order of its arguments, so the other time
    // is chosen explicitly.
    latest = std::isnan(a) ? c : std::isnan(c) ? a : std::max(a, c);
  }
  return t - latest;
}

}  // namespace ostrel::cursor
