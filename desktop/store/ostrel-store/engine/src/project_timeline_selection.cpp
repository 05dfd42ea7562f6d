// Group-aware selection, the control segments that govern the clips under them, and the zoom
// settings of selected zoom segments.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/debug_text.hpp"
#include "ostrel/store/gen/patch_builders.hpp"
#include "ostrel/store/project_ops.hpp"
#include "ostrel/store/project_timeline.hpp"
#include "selection_keys.hpp"

namespace ostrel::store {
namespace {

constexpr const char* kSelectionTarget = "ostrel_store::store::project";

using SegmentKey = std::pair<std::string, std::string>;  // scene id, segment id

// The segment ids that the selection's Segment entries name, whatever their scene.
std::set<std::string> selected_ids(const std::vector<TimelineSelection>& selection) {
  std::set<std::string> ids;
  for (const TimelineSelection& entry : selection)
    if (const auto* segment = entry.get_if<TimelineSelection::Segment>()) ids.insert(segment->segment_id);
  return ids;
}

TimelineSelection segment_entry(const Scene* scene, const SceneTimelineSegment& segment) {
  return TimelineSelection::Segment{scene != nullptr ? scene->id : std::string{}, segment.id};
}

// A resolved record of a control segment or a clip, as the attachment rules see it.
struct Placed {
  const SceneTimelineSegment* model = nullptr;
  const Scene* scene = nullptr;
  Tick start = 0;
  Tick end = 0;
};

bool overlaps(const Placed& a, const Placed& b) { return a.start < b.end && b.start < a.end; }

// Every clip record of the timeline: the video layers, then the audio layers, each in the
// resolution's own order.
std::vector<Placed> clip_records(const ResolvedTimeline& timeline) {
  std::vector<Placed> out;
  auto add = [&](const auto& layers) {
    for (const auto& [content_kind, kind_layers] : layers)
      for (const ResolvedLayer& layer : kind_layers)
        for (const ResolvedSegment& placed : layer)
          out.push_back({placed.segment, placed.scene, placed.absolute_start_time, placed.absolute_end_time});
  };
  add(timeline.video_layers);
  add(timeline.audio_layers);
  return out;
}

std::vector<Placed> layout_records(const ResolvedTimeline& timeline) {
  std::vector<Placed> out;
  for (const ResolvedLayoutSegment& layout : timeline.layouts)
    if (layout.model != nullptr)
      out.push_back({layout.model, layout.scene, layout.absolute_start_time, layout.absolute_end_time});
  return out;
}

std::vector<Placed> effect_records(const std::vector<ResolvedSegment>& list) {
  std::vector<Placed> out;
  for (const ResolvedSegment& placed : list)
    if (placed.segment != nullptr)
      out.push_back({placed.segment, placed.scene, placed.absolute_start_time, placed.absolute_end_time});
  return out;
}

const SceneTimelineSegmentKind::VideoClip* video_clip(const Placed& record) {
  return record.model->kind.get_if<SceneTimelineSegmentKind::VideoClip>();
}

bool is_screen(const SceneTimelineSegmentKind::VideoClip& clip) {
  return clip.content_kind && *clip.content_kind == VideoContentKind::Screen;
}

// Whether a control segment shows the video clip: zooms and blurs act on screen clips; a layout
// on the content kinds of its sources (a clip without a content kind on a source without one).
bool control_applies_to(const SceneTimelineSegmentKind& control, const SceneTimelineSegmentKind::VideoClip& clip) {
  if (control.is<SceneTimelineSegmentKind::ScreenZoom>() || control.is<SceneTimelineSegmentKind::ScreenBlur>())
    return is_screen(clip);
  const auto* layout = control.get_if<SceneTimelineSegmentKind::Layout>();
  if (layout == nullptr || !layout->layout_kind) return false;
  for (const LayoutSource& source : layout_sources_of_kind(*layout->layout_kind))
    if (source.content_kind == clip.content_kind) return true;
  return false;
}

}  // namespace

std::vector<TimelineSelection> expand_selection_to_groups(const Project& project,
                                                          const std::vector<TimelineSelection>& selection) {
  const SelectionSet selected(selection);
  // group -> members, in id order; the views point into the project's own maps.
  std::map<std::string_view, std::vector<std::pair<std::string_view, std::string_view>>> members;
  std::set<std::string_view> selected_groups;
  for (const auto& [scene_id, scene] : project.scenes) {
    for (const auto& [segment_id, segment] : scene.timeline.segments) {
      if (!segment.group) continue;
      if (selected.contains_segment(scene_id, segment_id)) selected_groups.insert(*segment.group);
      members[*segment.group].emplace_back(scene_id, segment_id);
    }
  }

  std::vector<TimelineSelection> result = selection;
  SelectionSet in_result(selection);
  for (const std::string_view group : selected_groups) {
    for (const auto& [scene_id, segment_id] : members[group]) {
      if (!in_result.insert_segment(scene_id, segment_id)) continue;
      result.push_back(TimelineSelection::Segment{std::string(scene_id), std::string(segment_id)});
    }
  }
  return result;
}

bool selection_splits_group(const Scene& scene, const std::vector<TimelineSelection>& selection) {
  const SelectionSet selected(selection);
  std::set<std::string> touched;    // groups with a selected member
  std::set<std::string> untouched;  // groups with a member that is not selected
  for (const auto& [segment_id, segment] : scene.timeline.segments) {
    if (!segment.group) continue;
    if (selected.contains_segment(scene.id, segment_id))
      touched.insert(*segment.group);
    else
      untouched.insert(*segment.group);
  }
  for (const std::string& group : touched)
    if (untouched.contains(group)) return true;
  return false;
}

std::vector<TimelineSelection> segments_affected_by_control(const ResolvedTimeline& timeline,
                                                            const TimelineSelection& control) {
  const auto* wanted = control.get_if<TimelineSelection::Segment>();
  if (wanted == nullptr) return {};

  std::optional<Placed> found;
  for (const auto& list :
       {layout_records(timeline), effect_records(timeline.screen_zooms), effect_records(timeline.screen_blurs)}) {
    for (const Placed& record : list) {
      if (record.model->id != wanted->segment_id) continue;
      found = record;
      break;
    }
    if (found) break;
  }
  if (!found) {
    std::string text;
    append_debug_text(text, control);
    log::error(kSelectionTarget, "Control segment not found, unable to find segments affected by control: {}", text);
    return {};
  }

  std::vector<TimelineSelection> out;
  for (const Placed& clip : clip_records(timeline)) {
    if (!overlaps(clip, *found)) continue;
    const auto* video = video_clip(clip);
    if (video != nullptr && control_applies_to(found->model->kind, *video))
      out.push_back(segment_entry(clip.scene, *clip.model));
  }
  return out;
}

std::vector<TimelineSelection> add_attached_controls_to_selection(const ResolvedTimeline& timeline,
                                                                  const std::vector<TimelineSelection>& selection) {
  std::vector<TimelineSelection> result = selection;
  const std::set<std::string> ids = selected_ids(selection);
  if (ids.empty()) return result;

  std::vector<Placed> matched;
  bool any_video = false;
  bool any_screen = false;
  for (const Placed& clip : clip_records(timeline)) {
    if (!ids.contains(clip.model->id)) continue;
    matched.push_back(clip);
    if (const auto* video = video_clip(clip)) {
      any_video = true;
      any_screen = any_screen || is_screen(*video);
    }
  }

  std::vector<Placed> candidates;
  if (any_video) candidates = layout_records(timeline);
  if (any_screen) {
    for (const auto& list : {effect_records(timeline.screen_zooms), effect_records(timeline.screen_blurs)})
      candidates.insert(candidates.end(), list.begin(), list.end());
  }

  // The matched clips by start, with the latest end among each prefix: a control overlaps some
  // clip when a clip that starts before the control's end ends after the control's start.
  std::sort(matched.begin(), matched.end(), [](const Placed& a, const Placed& b) { return a.start < b.start; });
  std::vector<Tick> latest_end;
  latest_end.reserve(matched.size());
  for (const Placed& clip : matched) latest_end.push_back(latest_end.empty() ? clip.end : std::max(latest_end.back(), clip.end));
  auto over_a_clip = [&](const Placed& control) {
    const auto before_end = std::partition_point(matched.begin(), matched.end(),
                                                 [&](const Placed& clip) { return clip.start < control.end; });
    if (before_end == matched.begin()) return false;
    return latest_end[static_cast<std::size_t>(before_end - matched.begin()) - 1] > control.start;
  };

  std::set<SegmentKey> added;
  for (const Placed& control : candidates) {
    if (ids.contains(control.model->id)) continue;
    if (!over_a_clip(control)) continue;
    TimelineSelection entry = segment_entry(control.scene, *control.model);
    const auto& segment = *entry.get_if<TimelineSelection::Segment>();
    if (added.emplace(segment.scene_id, segment.segment_id).second) result.push_back(std::move(entry));
  }
  return result;
}

}  // namespace ostrel::store
