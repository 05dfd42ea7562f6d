#pragma once
// Where a project's screen recording could be zoomed in: around the moments at which a mouse
// button was held while recording. The presses of each recording's cursor file are placed on
// the project timeline through the clips of the first screen layer, widened and merged into
// candidates of at least 3 s, limited to a range when one is given, and each candidate becomes
// a zoom by 1.5 over its span.
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostrel/store/gen/command_payloads.hpp"
#include "ostrel/store/timeline_resolve.hpp"
#include "util/error.hpp"

namespace ostrel::app::heuristics {

inline constexpr std::string_view kScreenZoomTarget = "ostrel::process::main::runtime::heuristics::screen_zoom";

inline constexpr double kLeadBeforePress = 1.0;
inline constexpr double kMinimumCandidate = 3.0;
inline constexpr double kMergeSlack = 1.0;
inline constexpr double kBridgingGap = 0.1;
inline constexpr double kZoomFactor = 1.5;
inline constexpr double kTicksPerSecond = 10000.0;

// (start, duration) in seconds of the recording's clock, one per button press.
using PressedSegment = std::pair<double, double>;
// Start and end in seconds of the project timeline.
using TimelineInterval = std::pair<double, double>;

struct ScreenZoomCandidate {
  double absolute_start_time = 0;
  double absolute_end_time = 0;
  friend bool operator==(const ScreenZoomCandidate&, const ScreenZoomCandidate&) = default;
};

// "ScreenZoomCandidate { absolute_start_time: 9.0, absolute_end_time: 12.0 }".
std::string debug_text(const ScreenZoomCandidate& candidate);

// Reads the pressed segments of one cursor tracking file.
using CursorPressLoader = std::function<std::expected<std::vector<PressedSegment>, std::string>(const std::string& path)>;

// Analyses the cursor tracking file and returns its press intervals, or the analyser's error.
std::expected<std::vector<PressedSegment>, std::string> load_cursor_pressed_segments(const std::string& path);

using CursorPathMap = std::unordered_map<std::string, std::string>;
using PressedSegmentMap = std::unordered_map<std::string, std::vector<PressedSegment>>;

CursorPathMap collect_cursor_paths(const store::Project& project);
// One file after another; a file that cannot be read is logged and left out.
PressedSegmentMap load_cursor_paths(const CursorPathMap& paths, const CursorPressLoader& loader);
std::vector<TimelineInterval> map_cursor_segments_to_timeline(const store::Project& project,
                                                              const store::ResolvedTimeline& timeline,
                                                              const PressedSegmentMap& presses);
std::vector<ScreenZoomCandidate> build_screen_zoom_candidates(const std::vector<TimelineInterval>& intervals);
bool keep_screen_zoom_candidate(const ScreenZoomCandidate& candidate);
std::vector<ScreenZoomCandidate> clip_intervals_to_range(std::vector<ScreenZoomCandidate> candidates, double from,
                                                         double to);
std::vector<store::ScreenZoomHint> intervals_to_screen_zoom_hints(const std::vector<ScreenZoomCandidate>& candidates);

// The hints for a project (the caller's copy) and an optional range of its timeline. The cursor
// files are read on the runtime's pool for blocking work.
asio::awaitable<std::expected<std::vector<store::ScreenZoomHint>, ContextError>> calculate_screen_zoom_hints(
    store::Project project, std::optional<store::TimelineRange> range,
    CursorPressLoader loader = load_cursor_pressed_segments);

}  // namespace ostrel::app::heuristics
