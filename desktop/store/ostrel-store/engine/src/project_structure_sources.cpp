// Project sources, source bindings and the render target.
#include <cmath>
#include <string>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/patch_builders.hpp"
#include "ostrel/timeline_ops/tick.hpp"
#include "project_structure_internal.hpp"

namespace ostrel::store {
namespace {

using timeline_ops::shortest_decimal_text;

bool kind_available(const SourceKind& kind, const cmd::ProjectSourcesDisableInactive& flags) {
  switch (kind.kind()) {
    case SourceKind::Kind::Camera:
      return flags.is_camera_available;
    case SourceKind::Kind::Microphone:
      return flags.is_microphone_available;
    case SourceKind::Kind::Screen:
      return flags.is_screen_available;
    case SourceKind::Kind::SystemSound:
      return flags.is_system_sound_available;
  }
  return true;
}

// Switches off the enabled sources whose kind of device this machine lacks; never switches one
// on. The sources map is ordered by id, so the patch is the same on every run.
ReduceResult disable_inactive(ProjectCtx& ctx, const cmd::ProjectSourcesDisableInactive& flags) {
  const ProjectScope scope{ctx.project_id};
  ProjectPatchBuilder b = project_patch_builder_new(ctx.project, scope);
  for (const auto& [id, source] : ctx.project.sources) {
    if (!source.enabled || kind_available(source.kind, flags)) continue;
    ProjectSource disabled = source;
    disabled.enabled = false;
    project_patch_sources_minsert(b, source.id, std::move(disabled));
  }
  commit_project_patch(b, ctx.patches);
  return {};
}

ReduceResult batch_bind(ProjectCtx& ctx, const cmd::ProjectSourceBindingBatchUpdate& payload) {
  for (const SourceBindingUpdate& binding : payload.bindings) {
    auto found = ctx.project.sources.find(binding.project_source);
    if (found == ctx.project.sources.end()) {
      log::warn(kProjectLogTarget, "Received source batch update, but project source was not found {}",
                binding.project_source);
      continue;
    }
    const ProjectSourceScope scope{.project_source_id = binding.project_source, .project_id = ctx.project_id};
    ProjectSourcePatchBuilder b = project_source_patch_builder_new(found->second, scope);
    project_source_patch_set_binded_source(b, binding.source);
    commit_project_source_patch(b, ctx.patches);
  }
  return {};
}

// A locked box keeps its shape in pixels when the canvas changes: its width ratio stays and its
// height ratio follows. Returns false when the box is not locked.
bool keep_box_aspect(CustomLayoutSource& box, double w0, double h0, double w1_canvas, double h1_canvas) {
  if (!box.lock_aspect_ratio.value_or(false)) return false;
  const double w = w0 * box.width_ratio;
  const double h = h0 * box.height_ratio;
  const double aspect = w / h;
  const double w1 = w1_canvas * box.width_ratio;
  const double h1 = w1 / aspect;
  const double height_ratio = h1 / h1_canvas;
  log::info(kProjectLogTarget,
            "Updating custom layout source to preserve aspect ratio - Previous: width_ratio={}, height_ratio={}, "
            "width={}, height={}, aspect_ratio={} | New: width_ratio={}, height_ratio={}, width={}, height={}",
            shortest_decimal_text(box.width_ratio), shortest_decimal_text(box.height_ratio),
            shortest_decimal_text(w), shortest_decimal_text(h), shortest_decimal_text(aspect),
            shortest_decimal_text(box.width_ratio), shortest_decimal_text(height_ratio), shortest_decimal_text(w1),
            shortest_decimal_text(h1));
  // A box of zero (or not-a-number) size has no aspect to keep; its ratio is left alone rather
  // than replaced by a value that is not a number.
  if (std::isfinite(height_ratio)) box.height_ratio = height_ratio;
  return true;
}

ReduceResult update_render_target(ProjectCtx& ctx, const cmd::ProjectRenderTargetUpdate& payload) {
  const RenderTarget& target = payload.target;
  // The canvas size divides the layout arithmetic: a canvas without area is refused.
  if (target.width <= 0 || target.height <= 0)
    return reducer_error("Invalid render target size " + std::to_string(target.width) + "x" +
                         std::to_string(target.height) + ": width and height must be positive");

  const ProjectScope project_scope{ctx.project_id};
  ProjectPatchBuilder pb = project_patch_builder_new(ctx.project, project_scope);
  project_patch_set_render_target(pb, target);
  commit_project_patch(pb, ctx.patches);

  const RenderTarget& current = ctx.project.render_target;
  if (current.width <= 0 || current.height <= 0) {
    // Without a previous canvas there are no pixel shapes to keep; the boxes keep their ratios.
    log::warn(kProjectLogTarget, "Render target was {}x{}; custom layout boxes keep their ratios", current.width,
              current.height);
    return {};
  }
  const double w0 = current.width;
  const double h0 = current.height;
  const double w1 = target.width;
  const double h1 = target.height;

  for (const auto& [scene_id, scene] : ctx.project.scenes) {
    const SceneTimelineScope scope{.project_id = ctx.project_id, .scene_id = scene_id};
    SceneTimelinePatchBuilder b = scene_timeline_patch_builder_new(scene.timeline, scope);
    for (const auto& [segment_id, segment] : scene.timeline.segments) {
      const auto* layout = segment.kind.get_if<SceneTimelineSegmentKind::Layout>();
      if (layout == nullptr || !layout->layout_kind) continue;
      const auto* custom = layout->layout_kind->get_if<LayoutKind::Custom>();
      if (custom == nullptr) continue;
      std::vector<CustomLayoutSource> boxes = custom->sources;
      bool changed = false;
      for (CustomLayoutSource& box : boxes) changed = keep_box_aspect(box, w0, h0, w1, h1) || changed;
      if (!changed) continue;
      SceneTimelineSegment copy = segment;
      copy.kind = SceneTimelineSegmentKind::Layout{LayoutKind{LayoutKind::Custom{std::move(boxes)}}};
      scene_timeline_patch_segments_minsert(b, segment_id, std::move(copy));
    }
    commit_scene_timeline_patch(b, ctx.patches);
  }
  return {};
}

}  // namespace

std::optional<ReduceResult> project_source_cases(ProjectCtx& ctx) {
  const CommandKind& kind = ctx.command.kind;
  if (const auto* p = kind.get_if<cmd::ProjectSourcesDisableInactive>()) return disable_inactive(ctx, *p);
  if (const auto* p = kind.get_if<cmd::ProjectSourceBindingBatchUpdate>()) return batch_bind(ctx, *p);
  if (const auto* p = kind.get_if<cmd::ProjectRenderTargetUpdate>()) return update_render_target(ctx, *p);
  return std::nullopt;
}

}  // namespace ostrel::store
