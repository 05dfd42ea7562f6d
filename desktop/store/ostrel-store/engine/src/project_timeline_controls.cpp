// Control segments over a range (layouts, screen zooms, screen blurs and zoom hints) and the
// settings of the selected control segments.
#include <utility>

#include "ostrel/store/project_timeline.hpp"
#include "ostrel/store/selection_updates.hpp"
#include "project_timeline_internal.hpp"

namespace ostrel::store {
namespace {

using Kind = SceneTimelineSegmentKind;

// A command without a layout passes an empty kind on, which write_layout_for_range has to tell
// apart from a layout to write. An absent select_segment counts as true.
std::optional<ReduceResult> layout_for_range(ProjectCtx& ctx, const cmd::ProjectTimelineLayoutUpdateForRange& p) {
  const ResolvedTimeline timeline = resolve_project_timeline(ctx.project);
  std::optional<Kind> kind;
  if (p.layout) kind = Kind::Layout{p.layout};
  return write_layout_for_range(ctx.project, ctx.project_id, timeline, p.range, std::move(kind), ctx.patches,
                                p.select_segment.value_or(true));
}

// Writes a single zoom and passes true as the last argument, where apply_zoom_hints passes false
// for each of its hints.
std::optional<ReduceResult> zoom_for_range(ProjectCtx& ctx, const cmd::ProjectTimelineScreenZoomCreateForRange& p) {
  const ResolvedTimeline timeline = resolve_project_timeline(ctx.project);
  return write_screen_zoom_for_range(ctx.project, ctx.project_id, timeline, p.range, Kind::ScreenZoom{p.screen_zoom},
                                     ctx.patches, true);
}

std::optional<ReduceResult> blur_for_range(ProjectCtx& ctx, const cmd::ProjectTimelineScreenBlurCreateForRange& p) {
  const ResolvedTimeline timeline = resolve_project_timeline(ctx.project);
  return write_screen_blur_for_range(ctx.project, ctx.project_id, timeline, p.range, Kind::ScreenBlur{p.screen_blur},
                                     ctx.patches);
}

// Every hint is placed against the timeline as it was before the command.
std::optional<ReduceResult> apply_zoom_hints(ProjectCtx& ctx, const cmd::ProjectTimelineScreenZoomApplyHints& p) {
  // Resolved once, outside the loop, so a zoom written for one hint does not move the ranges of
  // the hints after it.
  const ResolvedTimeline timeline = resolve_project_timeline(ctx.project);
  for (const ScreenZoomHint& hint : p.hints) {
    auto done = write_screen_zoom_for_range(ctx.project, ctx.project_id, timeline, hint.range,
                                            Kind::ScreenZoom{hint.screen_zoom}, ctx.patches, false);
    // The first hint that fails ends the loop and its result is returned; later hints are not
    // tried, and nothing here takes back what earlier hints wrote. An empty list of hints skips
    // the loop and succeeds.
    if (!done) return done;
  }
  return ReduceResult{};
}

}  // namespace

// The last family that project_timeline_cases asks, so an empty optional from here is also that
// function's answer. The range commands return the result of their writer.
std::optional<ReduceResult> project_timeline_control_cases(ProjectCtx& ctx) {
  const CommandKind& kind = ctx.command.kind;
  if (const auto* p = kind.get_if<cmd::ProjectTimelineLayoutUpdateForRange>()) return layout_for_range(ctx, *p);
  if (const auto* p = kind.get_if<cmd::ProjectTimelineScreenZoomCreateForRange>()) return zoom_for_range(ctx, *p);
  if (const auto* p = kind.get_if<cmd::ProjectTimelineScreenBlurCreateForRange>()) return blur_for_range(ctx, *p);
  if (const auto* p = kind.get_if<cmd::ProjectTimelineScreenZoomApplyHints>()) return apply_zoom_hints(ctx, *p);
  // This case and the two below act on the selection carried by the command, not on the one stored
  // in the project. They return an engaged, successful result even if the selection holds nothing
  // to update, so the command still counts as handled.
  if (const auto* p = kind.get_if<cmd::ProjectTimelineLayoutUpdateForSelection>()) {
    update_layout_segments_for_selection(ctx.project, ctx.project_id, p->selection, p->layout, ctx.patches);
    return ReduceResult{};
  }
  if (const auto* p = kind.get_if<cmd::ProjectTimelineScreenZoomUpdateForSelection>()) {
    update_screen_zoom_for_selection(ctx.project, ctx.project_id, p->selection, p->screen_zoom, ctx.patches);
    return ReduceResult{};
  }
  if (const auto* p = kind.get_if<cmd::ProjectTimelineScreenBlurUpdateForSelection>()) {
    update_screen_blur_segments_for_selection(ctx.project, ctx.project_id, p->selection, p->screen_blur, ctx.patches);
    return ReduceResult{};
  }
  return std::nullopt;
}

}  // namespace ostrel::store
