/*
 * Turns one property change for the selected timeline segments into scene-timeline patches. The
 * project itself is only read: each selected segment is copied, the copy is changed, and the copy
 * goes into a patch for its scene. The shared helper does the walk and the patching, while the two
 * public functions supply the change for one kind of segment each.
 */
#include "ostrel/store/selection_updates.hpp"

#include <optional>
#include <utility>

#include "ostrel/store/gen/patch_builders.hpp"

namespace ostrel::store {
namespace {

// Both ids have to match: a selected segment "a" in scene "s1" does not select an "a" in "s2".
// Selection entries that are not segments are passed over.
bool is_selected(const std::vector<TimelineSelection>& selection, const std::string& scene_id,
                 const std::string& segment_id) {
  for (const TimelineSelection& entry : selection) {
    const auto* segment = entry.get_if<TimelineSelection::Segment>();
    if (segment != nullptr && segment->scene_id == scene_id && segment->segment_id == segment_id) return true;
  }
  return false;
}

// Writes one scene-timeline patch per scene with the segments that `rewrite` changes: it gets a
// copy of each selected segment and returns false to leave the segment alone.
template <class Rewrite>
void update_selected_segments(const Project& project, const std::string& project_id,
                              const std::vector<TimelineSelection>& selection, Patches& patches, Rewrite&& rewrite) {
  // The walk follows the project and not the selection, so a segment selected twice is written
  // once, and a selected id that no longer exists is ignored.
  for (const auto& [scene_id, scene] : project.scenes) {
    const SceneTimelineScope scope{project_id, scene_id};
    SceneTimelinePatchBuilder builder = scene_timeline_patch_builder_new(scene.timeline, scope);
    for (const auto& [segment_id, segment] : scene.timeline.segments) {
      if (!is_selected(selection, scene_id, segment_id)) continue;
      SceneTimelineSegment copy = segment;
      // The insert carries the whole segment, with the parts that the change did not touch. When
      // the rewrite returns false the copy is discarded.
      if (rewrite(copy.kind)) scene_timeline_patch_segments_minsert(builder, segment_id, std::move(copy));
    }
    commit_scene_timeline_patch(builder, patches);
  }
}

}  // namespace

void update_layout_segments_for_selection(const Project& project, const std::string& project_id,
                                          const std::vector<TimelineSelection>& selection,
                                          const LayoutUpdate& update, Patches& patches) {
  update_selected_segments(project, project_id, selection, patches, [&](SceneTimelineSegmentKind& kind) {
    auto* layout = kind.get_if<SceneTimelineSegmentKind::Layout>();
    // A selection may mix kinds of segments; those that are not layouts stay out of the patch.
    if (layout == nullptr) return false;
    // A reset wins over a new kind when an update carries both. With neither, the segment is still
    // written, unchanged.
    if (update.reset_layout_kind.value_or(false)) {
      layout->layout_kind.reset();
    } else if (update.layout_kind) {
      layout->layout_kind = *update.layout_kind;
    }
    return true;
  });
}

void update_screen_blur_segments_for_selection(const Project& project, const std::string& project_id,
                                               const std::vector<TimelineSelection>& selection,
                                               const ScreenBlurUpdate& update, Patches& patches) {
  update_selected_segments(project, project_id, selection, patches, [&](SceneTimelineSegmentKind& kind) {
    auto* blur = kind.get_if<SceneTimelineSegmentKind::ScreenBlur>();
    if (blur == nullptr) return false;
    // With no blur yet there is nothing to merge into, so missing fields get defaults that cover
    // the full frame. An update with only a width of 0.5 gives x 0, y 0, width 0.5, height 1 and
    // Pixelated.
    if (!blur->screen_blur) {
      blur->screen_blur = ScreenBlur{update.x_ratio.value_or(0.0), update.y_ratio.value_or(0.0),
                                     update.width_ratio.value_or(1.0), update.height_ratio.value_or(1.0),
                                     update.blur_kind.value_or(ScreenBlurKind::Pixelated)};
      return true;
    }
    // An existing blur keeps each field that the update leaves out: x 0.2, y 0.2, width 0.5,
    // height 0.5 with a new width of 0.3 changes the width alone.
    ScreenBlur& b = *blur->screen_blur;
    if (update.x_ratio) b.x_ratio = *update.x_ratio;
    if (update.y_ratio) b.y_ratio = *update.y_ratio;
    if (update.width_ratio) b.width_ratio = *update.width_ratio;
    if (update.height_ratio) b.height_ratio = *update.height_ratio;
    if (update.blur_kind) b.blur_kind = *update.blur_kind;
    return true;
  });
}

}  // namespace ostrel::store
