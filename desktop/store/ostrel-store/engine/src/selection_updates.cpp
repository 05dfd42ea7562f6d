/*
 * Applies one partial update to all selected segments of a given kind, across the scenes of a
 * project. Each public function supplies a rewrite for one kind of segment; a shared template
 * finds the segments, runs the rewrite on copies and inserts the whole copies into a patch per
 * scene. The project is only read, so the result lies entirely in the patches. A field absent from
 * an update keeps its present value, and a reset flag wins over a value sent along with it.
 */
#include "ostrel/store/selection_updates.hpp"

#include <optional>
#include <utility>

#include "ostrel/store/gen/patch_builders.hpp"
#include "ostrel/store/project_timeline.hpp"
#include "selection_keys.hpp"

namespace ostrel::store {
namespace {

// Writes one scene-timeline patch per scene with the selected segments of kind `Kind`, each
// changed by `rewrite` on a copy of its kind.
template <class Kind, class Rewrite>
void update_selected_segments(const Project& project, const std::string& project_id,
                              const std::vector<TimelineSelection>& selection, Patches& patches, Rewrite&& rewrite) {
  // Built once for all scenes. It holds views into `selection`, which stays untouched until the
  // function returns. Global entries are taken in as well but have no effect, since only segments
  // are looked up here.
  const SelectionSet selected(selection);
  for (const auto& [scene_id, scene] : project.scenes) {
    const SelectionSet::SegmentIds* ids = selected.segments_in(scene_id);
    if (ids == nullptr) continue;  // nothing of this scene is selected: no patch
    const SceneTimelineScope scope{project_id, scene_id};
    SceneTimelinePatchBuilder builder = scene_timeline_patch_builder_new(scene.timeline, scope);
    for (const auto& [segment_id, segment] : scene.timeline.segments) {
      // A selection may mix kinds of segments; those of another kind are passed over even when
      // they are selected.
      if (!segment.kind.template is<Kind>() || !ids->contains(segment_id)) continue;
      // The entire segment is copied, so that everything outside the rewritten kind is carried
      // over when the copy is inserted under the same id.
      SceneTimelineSegment copy = segment;
      rewrite(*copy.kind.template get_if<Kind>());
      scene_timeline_patch_segments_minsert(builder, segment_id, std::move(copy));
    }
    commit_scene_timeline_patch(builder, patches);
  }
}

}  // namespace

void update_layout_segments_for_selection(const Project& project, const std::string& project_id,
                                          const std::vector<TimelineSelection>& selection,
                                          const LayoutUpdate& update, Patches& patches) {
  update_selected_segments<SceneTimelineSegmentKind::Layout>(
      project, project_id, selection, patches, [&](SceneTimelineSegmentKind::Layout& layout) {
        // The reset is tested first, so it wins when a layout kind is sent too. With neither, the
        // segment is rewritten with its layout kind as it was.
        if (update.reset_layout_kind.value_or(false)) {
          layout.layout_kind.reset();
        } else if (update.layout_kind) {
          layout.layout_kind = *update.layout_kind;
        }
      });
}

void update_screen_blur_segments_for_selection(const Project& project, const std::string& project_id,
                                               const std::vector<TimelineSelection>& selection,
                                               const ScreenBlurUpdate& update, Patches& patches) {
  update_selected_segments<SceneTimelineSegmentKind::ScreenBlur>(
      project, project_id, selection, patches, [&](SceneTimelineSegmentKind::ScreenBlur& blur) {
        if (!blur.screen_blur) {
          // A segment without a blur gets a complete one, with defaults for what the update leaves
          // out: an update of x_ratio 0.25 alone gives x 0.25, y 0, width 1, height 1, pixelated.
          blur.screen_blur = ScreenBlur{update.x_ratio.value_or(0.0), update.y_ratio.value_or(0.0),
                                        update.width_ratio.value_or(1.0), update.height_ratio.value_or(1.0),
                                        update.blur_kind.value_or(ScreenBlurKind::Pixelated)};
          return;
        }
        ScreenBlur& b = *blur.screen_blur;
        // An existing blur changes only in the fields sent: x 0.1 and width 0.5 with an update of
        // width 0.8 become x 0.1 and width 0.8. The defaults above play no part here.
        if (update.x_ratio) b.x_ratio = *update.x_ratio;
        if (update.y_ratio) b.y_ratio = *update.y_ratio;
        if (update.width_ratio) b.width_ratio = *update.width_ratio;
        if (update.height_ratio) b.height_ratio = *update.height_ratio;
        if (update.blur_kind) b.blur_kind = *update.blur_kind;
      });
}

void update_screen_zoom_for_selection(const Project& project, const std::string& project_id,
                                      const std::vector<TimelineSelection>& selection, const ScreenZoomUpdate& update,
                                      Patches& patches) {
  const bool reset_zoom_factor = update.reset_zoom_factor.value_or(false);
  const bool reset_focus_point = update.reset_focus_point.value_or(false);
  update_selected_segments<SceneTimelineSegmentKind::ScreenZoom>(
      project, project_id, selection, patches, [&](SceneTimelineSegmentKind::ScreenZoom& kind) {
        auto& zoom = kind.screen_zoom;
        if (!zoom) {
          // The zoom is created even if both of its fields end up empty. A reset counts here too:
          // a zoom factor of 2 sent with reset_zoom_factor gives a zoom without a factor.
          zoom = ScreenZoom{reset_zoom_factor ? std::nullopt : update.zoom_factor,
                            reset_focus_point ? std::nullopt : update.focus_point};
          return;
        }
        // Factor and focus point are decided separately, so one update can reset the first and set
        // the second.
        if (reset_zoom_factor)
          zoom->zoom_factor.reset();
        else if (update.zoom_factor)
          zoom->zoom_factor = update.zoom_factor;
        if (reset_focus_point)
          zoom->focus_point.reset();
        else if (update.focus_point)
          zoom->focus_point = update.focus_point;
      });
}

}  // namespace ostrel::store
