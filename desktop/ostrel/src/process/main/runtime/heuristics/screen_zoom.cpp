/*
 * Turns recorded mouse presses into zoom hints on a project's timeline.
 * calculate_screen_zoom_hints drives the steps: collect the cursor file of each recording in use,
 * load the presses on the blocking pool, map them from recording time to timeline time, widen and
 * merge them into candidates, cut these to the asked range and wrap them as hints. The helpers
 * share no state and pass plain vectors and maps along. Their order matters, since merging relies
 * on intervals sorted by start and cutting comes after the minimum length has been applied.
 */
#include "process/main/runtime/heuristics/screen_zoom.hpp"

#include <algorithm>
#include <cmath>

#include "ostrel/async/blocking.hpp"
#include "ostrel/cursor_analyzer/cursor_analyzer.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store_core/debug_text.hpp"
#include "ostrel/store/clip_ref.hpp"
#include "ostrel/store/project_ops.hpp"
#include "ostrel/store/project_queries.hpp"

namespace ostrel::app::heuristics {

namespace {

// The greater and the lesser of two numbers; when one is not a number, the other.
double greater(double a, double b) {
  // Comparisons with NaN are false, so without these two tests the result would depend on which
  // argument held the NaN.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}
double lesser(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? a : b;
}

}  // namespace

std::string debug_text(const ScreenZoomCandidate& c) {
  std::string out = "ScreenZoomCandidate { absolute_start_time: ";
  store_core::append_debug_float(out, c.absolute_start_time);
  out += ", absolute_end_time: ";
  store_core::append_debug_float(out, c.absolute_end_time);
  out += " }";
  return out;
}

std::expected<std::vector<PressedSegment>, std::string> load_cursor_pressed_segments(const std::string& path) {
  auto analysis = cursor::cursor_analyze(path);
  if (!analysis) return std::unexpected(analysis.error().message);
  std::vector<PressedSegment> presses;
  presses.reserve(analysis->press_intervals.size());
  for (const cursor::PressInterval& press : analysis->press_intervals) presses.emplace_back(press.start, press.duration);
  return presses;
}

// Walks every segment of every scene and keeps the media that have a cursor file. Segments without
// a clip, or whose clip or media is not found, are passed over. As the map is keyed by media id, a
// recording cut into many clips is loaded just once.
CursorPathMap collect_cursor_paths(const store::Project& project) {
  CursorPathMap paths;
  for (const store::Scene* scene : store::project_scenes_ordered(project)) {
    for (const auto& [id, segment] : scene->timeline.segments) {
      auto ref = store::clip_ref(segment.kind);
      if (!ref) continue;
      const store::Clip* clip = store::find_clip(project, *ref);
      if (!clip) continue;
      auto media = project.medias.find(clip->media);
      if (media == project.medias.end()) continue;
      if (media->second.cursor_tracking_location)
        paths.insert_or_assign(media->second.id, *media->second.cursor_tracking_location);
    }
  }
  return paths;
}

// A media whose file has no presses still gets an entry with an empty list, while one that failed
// to load has none; the mapping treats both alike.
PressedSegmentMap load_cursor_paths(const CursorPathMap& paths, const CursorPressLoader& loader) {
  PressedSegmentMap out;
  for (const auto& [media, path] : paths) {
    auto presses = loader(path);
    if (!presses) {
      log::error(kScreenZoomTarget, "Failed to load cursor pressed segments for media {}, skipping: {}", media,
                 presses.error());
      continue;
    }
    out.emplace(media, std::move(*presses));
  }
  return out;
}

std::vector<TimelineInterval> map_cursor_segments_to_timeline(const store::Project& project,
                                                              const store::ResolvedTimeline& timeline,
                                                              const PressedSegmentMap& presses) {
  auto screen = timeline.video_layers.find(store::VideoContentKind::Screen);
  if (screen == timeline.video_layers.end()) {
    log::warn(kScreenZoomTarget, "No screen layers found, skipping cursor segments");
    return {};
  }
  if (screen->second.empty()) {
    log::warn(kScreenZoomTarget, "No screen layer found, skipping cursor segments");
    return {};
  }
  std::vector<TimelineInterval> intervals;
  // Only the first screen layer counts; presses of recordings that appear solely in other layers
  // give no interval.
  for (const store::ResolvedSegment& item : screen->second.front()) {
    auto ref = store::clip_ref(item.segment->kind);
    if (!ref) continue;
    const store::Clip* clip = store::find_clip(project, *ref);
    if (!clip) continue;
    auto media = presses.find(clip->media);
    if (media == presses.end()) continue;
    // The window is the stretch of the recording that this segment shows, in recording seconds.
    // With start_offset 2, clip_start 3 and a duration of 10 it runs from 5 to 15.
    const double window_start = clip->start_offset + ref->clip_start;
    const double window_end = window_start + item.segment->duration;
    for (const auto& [s, d] : media->second) {
      const double e = s + d;
      // A press that only touches an edge of the window is left out.
      if (s >= window_end || window_start >= e) continue;
      const double cut_start = greater(s, window_start);
      const double cut_length = lesser(e, window_end) - cut_start;
      // Ticks become seconds, then the press keeps its distance from the window's start. In a
      // window of 5 to 15 placed at tick 80000, a press from 4 to 6 is cut to 5 to 6 and lands at
      // 8 to 9 on the timeline.
      const double t = double(item.absolute_start_time) / kTicksPerSecond + (cut_start - window_start);
      intervals.emplace_back(t, cut_length + t);
    }
  }
  // strong_order gives a total order even with NaN, which a plain < would not, and the sort needs
  // one. Being stable, it leaves intervals with equal starts in segment order.
  std::stable_sort(intervals.begin(), intervals.end(), [](const TimelineInterval& a, const TimelineInterval& b) {
    return std::strong_order(a.first, b.first) < 0;
  });
  std::vector<TimelineInterval> bridged;
  bridged.reserve(intervals.size());
  for (size_t i = 0; i < intervals.size(); ++i) {
    // Looks only at the direct neighbour, which also stays in the list as its own entry: 1.0 to
    // 2.0 and 2.05 to 3.0 give 1.0 to 3.0 and 2.05 to 3.0. build_screen_zoom_candidates joins such
    // overlaps later.
    if (i + 1 < intervals.size() && std::abs(intervals[i + 1].first - intervals[i].second) < kBridgingGap) {
      bridged.emplace_back(intervals[i].first, intervals[i + 1].second);
    } else {
      bridged.push_back(intervals[i]);
    }
  }
  return bridged;
}

bool keep_screen_zoom_candidate(const ScreenZoomCandidate& c) {
  if (c.absolute_start_time > c.absolute_end_time) {
    log::warn(kScreenZoomTarget, "Discarding screen zoom candidate with end time before start: {}", debug_text(c));
    return false;
  }
  if (c.absolute_end_time - c.absolute_start_time < kMinimumCandidate) {
    log::warn(kScreenZoomTarget, "Discarding screen zoom candidate with too short duration: {}", debug_text(c));
    return false;
  }
  return true;
}

std::vector<ScreenZoomCandidate> build_screen_zoom_candidates(const std::vector<TimelineInterval>& intervals) {
  std::vector<ScreenZoomCandidate> kept;
  for (const auto& [s, e] : intervals) {
    ScreenZoomCandidate c;
    // The lead is cut at the start of the timeline, so a press at 0.4 s gives a start of 0 and not
    // -0.6.
    c.absolute_start_time = greater(s - kLeadBeforePress, 0.0);
    // The length is measured from the widened start. A press from 10 to 10.2 starts at 9, is only
    // 1.2 s long and is stretched to 9 to 12; one from 5 to 10 becomes 4 to 10 and keeps its end.
    c.absolute_end_time = e - c.absolute_start_time < kMinimumCandidate ? c.absolute_start_time + kMinimumCandidate : e;
    bool merged = false;
    for (auto& k : kept) {
      // True when the two spans overlap or lie at most kMergeSlack apart: 9 to 12 and 13 to 16
      // become 9 to 16, but a start at 13.5 stays separate. Stopping at the first match is enough
      // because the input is sorted by start: once a start lies beyond an entry's end plus the
      // slack, no later one can reach that entry.
      if (k.absolute_end_time + kMergeSlack >= c.absolute_start_time &&
          c.absolute_end_time + kMergeSlack >= k.absolute_start_time) {
        k.absolute_end_time = greater(k.absolute_end_time, c.absolute_end_time);
        k.absolute_start_time = lesser(k.absolute_start_time, c.absolute_start_time);
        merged = true;
        break;
      }
    }
    if (!merged) kept.push_back(c);
  }
  std::erase_if(kept, [](const ScreenZoomCandidate& c) { return !keep_screen_zoom_candidate(c); });
  return kept;
}

std::vector<ScreenZoomCandidate> clip_intervals_to_range(std::vector<ScreenZoomCandidate> candidates, double from,
                                                         double to) {
  std::vector<ScreenZoomCandidate> out;
  for (auto& c : candidates) {
    // Candidates that merely touch the range are dropped. Those that stick out are cut and not
    // stretched again, so 9 to 12 in a range of 10 to 20 leaves 10 to 12, shorter than
    // kMinimumCandidate.
    if (c.absolute_start_time >= to || from >= c.absolute_end_time) continue;
    out.push_back({greater(c.absolute_start_time, from), lesser(c.absolute_end_time, to)});
  }
  return out;
}

std::vector<store::ScreenZoomHint> intervals_to_screen_zoom_hints(const std::vector<ScreenZoomCandidate>& candidates) {
  std::vector<store::ScreenZoomHint> hints;
  for (const auto& c : candidates) {
    store::ScreenZoomHint hint;
    hint.screen_zoom.zoom_factor = kZoomFactor;
    hint.range.start = store::TimelinePosition(store::TimelinePosition::Absolute{c.absolute_start_time});
    hint.range.end = store::TimelinePosition(store::TimelinePosition::Absolute{c.absolute_end_time});
    hints.push_back(std::move(hint));
  }
  return hints;
}

// The parameters are taken by value so that they live in the coroutine's frame; the project is
// used again after the co_await, when a caller's reference might be gone.
asio::awaitable<std::expected<std::vector<store::ScreenZoomHint>, ContextError>> calculate_screen_zoom_hints(
    store::Project project, std::optional<store::TimelineRange> range, CursorPressLoader loader) {
  log::info(kScreenZoomTarget, "Calculating screen zoom hints...");
  const store::ResolvedTimeline timeline = store::project_timeline_resolve(project);
  CursorPathMap paths = collect_cursor_paths(project);
  log::info(kScreenZoomTarget, "Loading {} cursor paths...", paths.size());
  // The job takes over the paths and the loader for use on the pool's thread, so the count has to
  // be logged before this move.
  auto job = [paths = std::move(paths), loader = std::move(loader)]() { return load_cursor_paths(paths, loader); };
  auto loaded = co_await async::spawn_blocking(std::move(job));
  // Only a failure of the job as a whole ends up here; a single unreadable file has already been
  // skipped in load_cursor_paths.
  if (!loaded) {
    co_return std::unexpected(ContextError::of(loaded.error().text()).context("Failed to load cursor pressed segments"));
  }
  log::info(kScreenZoomTarget, "Resolved {} medias cursor pressed segments.", loaded->size());
  auto intervals = map_cursor_segments_to_timeline(project, timeline, *loaded);
  auto candidates = build_screen_zoom_candidates(intervals);
  // Both ends are resolved on the same timeline as the presses and come back in ticks, hence the
  // division. If either cannot be resolved, the whole calculation fails instead of falling back to
  // the full timeline.
  if (range) {
    auto from = store::resolve_timeline_position(timeline, range->start);
    if (!from) co_return std::unexpected(ContextError::of(from.error().message));
    auto to = store::resolve_timeline_position(timeline, range->end);
    if (!to) co_return std::unexpected(ContextError::of(to.error().message));
    candidates = clip_intervals_to_range(std::move(candidates), double(*from) / kTicksPerSecond,
                                         double(*to) / kTicksPerSecond);
  }
  auto hints = intervals_to_screen_zoom_hints(candidates);
  log::info(kScreenZoomTarget, "Generated {} screen zoom hints.", hints.size());
  co_return hints;
}

}  // namespace ostrel::app::heuristics
