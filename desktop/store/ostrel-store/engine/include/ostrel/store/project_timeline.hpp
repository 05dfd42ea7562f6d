#pragma once
// The operations behind the timeline cases of the project reducer: group-aware selection, the
// control segments (layouts, screen zooms, screen blurs) that govern the video clips under
// them, the zoom settings of selected zoom segments, and the writers that put a new control
// segment over a time range.
//
// The selection and control operations are pure; the writers and the zoom update only append
// node patches to the command's list. Maps are walked in id order, so the patch lists are the
// same from run to run.
#include <optional>
#include <string>
#include <vector>

#include "ostrel/store/reducers.hpp"
#include "ostrel/store/store_error.hpp"
#include "ostrel/store/timeline_resolve.hpp"

namespace ostrel::store {

// Group-aware selection ------------------------------------------------------------------------

// The selection widened to whole groups: the given entries in their order, then every member
// (in any scene of the project) of every group that has a selected member, each once and only
// when the list does not already name it. Groups are visited in the order of their text,
// members in scene id then segment id order.
std::vector<TimelineSelection> expand_selection_to_groups(const Project& project,
                                                          const std::vector<TimelineSelection>& selection);

// True when some group of this scene's segments has a selected member and a member that is not
// selected. Only this scene's segments count.
bool selection_splits_group(const Scene& scene, const std::vector<TimelineSelection>& selection);

// Control segments and the clips they govern ----------------------------------------------------

// The video clips that one selected control segment applies to: the clips that overlap it and
// whose content kind it shows (zooms and blurs the screen; a layout the content kinds of its
// sources). Logs an error and returns nothing when the entry names no control segment.
std::vector<TimelineSelection> segments_affected_by_control(const ResolvedTimeline& timeline,
                                                            const TimelineSelection& control);

// The selection followed by the control segments that overlap a selected clip: the layouts when
// a selected clip is a video clip, the zooms and blurs as well when one is a screen clip.
std::vector<TimelineSelection> add_attached_controls_to_selection(const ResolvedTimeline& timeline,
                                                                  const std::vector<TimelineSelection>& selection);

// Zoom settings of the selected zoom segments ------------------------------------------------------

// Rewrites every selected screen-zoom segment with the update applied (a reset flag clears its
// field and wins over a value; an absent value keeps the old one), one scene-timeline patch per
// scene that holds one. A zoom segment without settings gets them from the update alone.
void update_screen_zoom_for_selection(const Project& project, const std::string& project_id,
                                      const std::vector<TimelineSelection>& selection, const ScreenZoomUpdate& update,
                                      Patches& patches);

// Control segments over a range ---------------------------------------------------------------------

// Each writer frees the range from the control segments of its kind (removing the covered ones,
// shortening the ones that reach into it, splitting the one that holds it) and, when `kind` is
// given, puts a new segment of that kind over the range in the scene where the range starts,
// then (for the writers that select) makes it the project's selection. A zero-length range
// names the control segment under that time, which is replaced as a whole. `timeline` is the
// resolution of `project`. A range whose end lies before its start is refused with an error.
ReduceResult write_layout_for_range(const Project& project, const std::string& project_id,
                                    const ResolvedTimeline& timeline, const TimelineRange& range,
                                    std::optional<SceneTimelineSegmentKind> kind, Patches& patches, bool select);
ReduceResult write_screen_zoom_for_range(const Project& project, const std::string& project_id,
                                         const ResolvedTimeline& timeline, const TimelineRange& range,
                                         std::optional<SceneTimelineSegmentKind> kind, Patches& patches, bool select);
// Always selects the new segment.
ReduceResult write_screen_blur_for_range(const Project& project, const std::string& project_id,
                                         const ResolvedTimeline& timeline, const TimelineRange& range,
                                         std::optional<SceneTimelineSegmentKind> kind, Patches& patches);

}  // namespace ostrel::store
