#pragma once
// Changes of several timeline segments at once: the selected layout or screen-blur segments of
// a project, one scene-timeline patch per scene that holds such a segment.
#include <string>
#include <vector>

#include "ostrel/store/reducers.hpp"

namespace ostrel::store {

// Rewrites every selected layout segment with its new layout: none when `reset_layout_kind` is
// true, else the given layout, else the old one (the segment is still rewritten). A segment is
// selected when a `Segment` entry names its scene and its id; other kinds of segment are left
// alone. Scenes and segments are visited in id order.
void update_layout_segments_for_selection(const Project& project, const std::string& project_id,
                                          const std::vector<TimelineSelection>& selection,
                                          const LayoutUpdate& update, Patches& patches);

// Rewrites every selected screen-blur segment: each value that the update gives replaces the
// old one; a segment without a blur gets one from the update's values, the rectangle defaulting
// to (0, 0, 1, 1) and the kind to pixelated.
void update_screen_blur_segments_for_selection(const Project& project, const std::string& project_id,
                                               const std::vector<TimelineSelection>& selection,
                                               const ScreenBlurUpdate& update, Patches& patches);

}  // namespace ostrel::store
