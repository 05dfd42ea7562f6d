// Layout of a frame: the visible source region, the fit on the canvas, the fullscreen, corner
// and custom layouts, the dispatch by kind and the write-back into the frame's layers.
#include "ostrel/render/layout.hpp"

#include <algorithm>
#include <cmath>

#include "ostrel/log/log.hpp"
#include "ostrel/render/gen/debug_text.hpp"
#include "ostrel/render/queries.hpp"

namespace ostrel::render {
namespace {

constexpr std::string_view kFullscreenLogTarget =
    "ostrel_render::video::pipeline::transformers::layout::calculate_layout::fullscreen";
constexpr std::string_view kCustomLogTarget =
    "ostrel_render::video::pipeline::transformers::layout::calculate_layout::custom";

// The first match wins, and the pointer refers into infos, so it must not outlive that storage.
// Null means that the id is unknown.
const LayoutLayerInfo* find_info(std::span<const LayoutLayerInfo> infos, std::string_view id) {
  for (const LayoutLayerInfo& info : infos) {
    if (info.layer_id == id) return &info;
  }
  return nullptr;
}

// Fills in the bounds and the part of the source that fills them without distortion. Radius,
// overflow and the other fields keep their defaults until the caller sets them.
CalculatedLayout placement_in(const LayoutLayerInfo& info, Rect bounds) {
  const SourceRegion region =
      visible_source_region(info.source_size, {bounds.width, bounds.height}, info.zoom_factor, info.focus_point);
  CalculatedLayout out;
  out.layer_id = info.layer_id;
  out.bounds = bounds;
  out.source_offset = region.offset;
  out.source_size = region.size;
  return out;
}

// Margins and radii derived from the longer side come out the same for 1920 by 1080 and 1080 by
// 1920.
float whole_max(int width, int height) { return static_cast<float>(std::max(width, height)); }

// The values index kNames in fullscreen_layout, so both lists must keep the same order.
enum class FullscreenRule { Camera, Screen, Video };

// A kind that is not fullscreen, or that names no layer, is an error. A named layer that is absent
// from infos is logged and gives an empty list, which callers see as success.
LayoutResult fullscreen_layout(FullscreenRule rule, std::span<const LayoutLayerInfo> infos, const LayoutKind& kind,
                               int width, int height) {
  static constexpr std::string_view kNames[] = {"camera", "screen", "video"};
  const std::string_view name = kNames[static_cast<int>(rule)];
  const auto* fullscreen = kind.get_if<LayoutKind::Fullscreen>();
  if (!fullscreen || !fullscreen->layer) {
    return std::unexpected(
        LayoutError{fmt::format("Invalid layout kind for {} fullscreen: {}", name, debug_text(kind))});
  }
  const LayoutLayerInfo* info = find_info(infos, *fullscreen->layer);
  if (!info) {
    log::error(kFullscreenLogTarget, "Main source not found for {} fullscreen layout", name);
    return std::vector<CalculatedLayout>{};
  }
  switch (rule) {
    case FullscreenRule::Camera:
      // The camera fills the canvas whatever fit the layout asks for; the screen rule below passes
      // the layout's own fit on.
      return std::vector<CalculatedLayout>{fit_layer_to_canvas(*info, width, height, LayoutFitBehavior::Cover)};
    case FullscreenRule::Screen:
      return std::vector<CalculatedLayout>{fit_layer_to_canvas(*info, width, height, fullscreen->fit)};
    case FullscreenRule::Video: break;
  }
  // Without a fit, fit_layer_to_canvas chooses one from the aspect ratios.
  return std::vector<CalculatedLayout>{fit_layer_to_canvas(*info, width, height, std::nullopt)};
}

}  // namespace

// Finds the largest source region with the destination's aspect, shrinks it by the zoom and places
// it around the focus. A 1920 by 1080 source in a square destination gives 1080 by 1080; at zoom 2
// that is 540 by 540, and the default centre focus puts its offset at {690, 270}. Heights must not
// be zero.
SourceRegion visible_source_region(Size2 source, Size2 destination, float zoom_factor, std::optional<Vec2> focus) {
  const float a = source.width / source.height;
  const float d = destination.width / destination.height;
  Size2 region = a > d ? Size2{d * source.height, source.height} : Size2{source.width, source.width / d};
  // Zoom factors below 1, NaN and infinity all count as 1, so the region cannot grow past the
  // source or shrink to nothing.
  const float zoom = zoom_factor > 1.0F && std::isfinite(zoom_factor) ? zoom_factor : 1.0F;
  const Size2 visible{region.width / zoom, region.height / zoom};
  const Vec2 c = focus.value_or(Vec2{0.5F, 0.5F});
  auto axis = [](float s, float v, float centre) {
    float room = s - v;
    // An offset may not exceed the room left over. In the example above a focus of x = 1 asks for
    // 1920 - 270 = 1650 and is held at 1380, so the region ends at the source edge. A NaN size
    // gives offset 0.
    room = std::isnan(room) ? 0.0F : std::max(0.0F, room);
    const float centred = std::max(0.0F, std::clamp(centre, 0.0F, 1.0F) * s - v / 2.0F);
    return std::min(room, centred);
  };
  return SourceRegion{{axis(source.width, visible.width, c.x), axis(source.height, visible.height, c.y)}, visible};
}

// Cover crops the source to the whole canvas. Padding shows it inside a margin, in bounds that
// have the source's own aspect, so at zoom 1 nothing is cropped.
CalculatedLayout fit_layer_to_canvas(const LayoutLayerInfo& info, int width, int height,
                                     std::optional<LayoutFitBehavior> fit) {
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const float a = info.source_size.width / info.source_size.height;
  // A small aspect difference is cropped away instead of leaving thin bars: 1920 by 1088 on a 1920
  // by 1080 canvas differs by about 0.013 and covers, while a 16:10 source differs by about 0.18
  // and is padded.
  if (!fit) fit = std::fabs(a - w / h) > 0.03F ? LayoutFitBehavior::Padding : LayoutFitBehavior::Cover;
  if (*fit == LayoutFitBehavior::Cover) return placement_in(info, Rect{0, 0, w, h});
  const float m = whole_max(width, height);
  // At 1920 by 1080 the margin is 24, leaving 1872 by 1032. A 16:10 source is limited by the
  // height there: it becomes 1651.2 wide and starts at x = 134.4.
  const float p = m * 0.05F * 0.25F;
  const float aw = w - 2 * p;
  const float ah = h - 2 * p;
  Rect bounds;
  if (a > aw / ah) {
    bounds = Rect{p, p + (ah - aw / a) / 2, aw, aw / a};
  } else {
    bounds = Rect{p + (aw - a * ah) / 2, p, a * ah, ah};
  }
  CalculatedLayout out = placement_in(info, bounds);
  out.border_radius = m * 0.01F;
  out.lock_aspect_ratio = true;
  // With overflow set, apply_calculated_layout keeps the whole loaded source and lets the content
  // reach beyond the bounds.
  out.overflow = true;
  return out;
}

LayoutResult calculate_camera_fullscreen_layout(std::span<const LayoutLayerInfo> infos, const LayoutKind& kind,
                                                int width, int height) {
  return fullscreen_layout(FullscreenRule::Camera, infos, kind, width, height);
}

LayoutResult calculate_screen_fullscreen_layout(std::span<const LayoutLayerInfo> infos, const LayoutKind& kind,
                                                int width, int height) {
  return fullscreen_layout(FullscreenRule::Screen, infos, kind, width, height);
}

LayoutResult calculate_video_fullscreen_layout(std::span<const LayoutLayerInfo> infos, const LayoutKind& kind,
                                               int width, int height) {
  return fullscreen_layout(FullscreenRule::Video, infos, kind, width, height);
}

// Places the main layer and a square corner layer, in that order in the result. The kind must name
// both layers, but one that is absent from infos is left out without an error, so the result holds
// zero to two placements.
LayoutResult calculate_corner_layout(std::span<const LayoutLayerInfo> infos, const LayoutKind& kind, int width,
                                     int height) {
  const auto* corner = kind.get_if<LayoutKind::Corner>();
  if (!corner || !corner->main_layer || !corner->corner_layer) {
    return std::unexpected(LayoutError{"Invalid layout kind for corner overlay"});
  }
  std::vector<CalculatedLayout> out;
  if (const LayoutLayerInfo* main = find_info(infos, *corner->main_layer)) {
    out.push_back(fit_layer_to_canvas(*main, width, height, corner->main_fit));
  }
  if (const LayoutLayerInfo* info = find_info(infos, *corner->corner_layer)) {
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    const float m = whole_max(width, height);
    const LayoutCornerShape shape = corner->corner_shape.value_or(LayoutCornerShape::RoundedRect);
    // On a 1920 by 1080 canvas the side is 288, or 374.4 for a circle, and the margin is 38.4. The
    // default shape at the bottom right then starts at {1593.6, 753.6}.
    const float s = shape == LayoutCornerShape::Circle ? 0.15F * m * 1.3F : 0.15F * m;
    const float margin = 0.08F * m * 0.25F;
    Vec2 at;
    switch (corner->corner) {
      case LayoutCorner::TopLeft: at = {margin, margin}; break;
      case LayoutCorner::TopRight: at = {w - s - margin, margin}; break;
      case LayoutCorner::BottomLeft: at = {margin, h - s - margin}; break;
      case LayoutCorner::BottomRight: at = {w - s - margin, h - s - margin}; break;
    }
    CalculatedLayout placement = placement_in(*info, Rect{at.x, at.y, s, s});
    placement.border_radius = shape == LayoutCornerShape::Circle ? 1920.0F : m * 0.01F;
    placement.lock_aspect_ratio = shape == LayoutCornerShape::Circle;
    // Circle and RoundedRect both map to Regular and are told apart by their radius and aspect
    // lock.
    placement.corner_shape =
        shape == LayoutCornerShape::Squircle ? CustomLayoutCornerShape::Squircle : CustomLayoutCornerShape::Regular;
    out.push_back(std::move(placement));
  }
  return out;
}

// Turns each source's ratios into canvas pixels, keeping the order of the sources. An unknown id
// is logged and skipped, so the result can be shorter than the list and must be matched by
// layer_id, not by index.
LayoutResult calculate_custom_layout(std::span<const LayoutLayerInfo> infos, const LayoutKind& kind, int width,
                                     int height) {
  const auto* custom = kind.get_if<LayoutKind::Custom>();
  if (!custom) return std::unexpected(LayoutError{"Invalid layout kind for custom: " + debug_text(kind)});
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const float shorter = static_cast<float>(std::min(width, height));
  std::vector<CalculatedLayout> out;
  for (const CustomLayoutSource& source : custom->sources) {
    const LayoutLayerInfo* info = find_info(infos, source.id);
    if (!info) {
      log::error(kCustomLogTarget, "Source '{}' not found when calculating custom layout", source.id);
      continue;
    }
    CalculatedLayout placement = placement_in(
        *info, Rect{source.x_ratio * w, source.y_ratio * h, source.width_ratio * w, source.height_ratio * h});
    // The radius is a ratio of the shorter canvas side, unlike the other layouts here, which use
    // the longer one.
    placement.border_radius = source.border_radius_ratio * shorter;
    placement.lock_aspect_ratio = source.lock_aspect_ratio;
    placement.overflow = source.overflow;
    placement.corner_shape = source.corner_shape;
    out.push_back(std::move(placement));
  }
  return out;
}

// Dispatches by kind; the fullscreen case is split further by what the named layer contains.
LayoutResult calculate_layouts(std::span<const LayoutLayerInfo> infos, const LayoutKind& kind, int width, int height) {
  switch (kind.kind()) {
    case LayoutKind::Kind::Custom: return calculate_custom_layout(infos, kind, width, height);
    case LayoutKind::Kind::Corner: return calculate_corner_layout(infos, kind, width, height);
    case LayoutKind::Kind::Side: return calculate_side_layout(infos, kind, width, height);
    case LayoutKind::Kind::FloatingSide: return calculate_floating_side_layout(infos, kind, width, height);
    case LayoutKind::Kind::Fullscreen: break;
  }
  // The other kinds have returned above, so the pointer is not null here.
  const auto& fullscreen = *kind.get_if<LayoutKind::Fullscreen>();
  const LayoutLayerInfo* info = fullscreen.layer ? find_info(infos, *fullscreen.layer) : nullptr;
  if (info && info->content_kind == TrackContentKind::Camera) {
    return calculate_camera_fullscreen_layout(infos, kind, width, height);
  }
  if (info && info->content_kind == TrackContentKind::Screen) {
    return calculate_screen_fullscreen_layout(infos, kind, width, height);
  }
  // Also taken when the layer is unset or not found; the video layout then returns the error or
  // the empty list.
  return calculate_video_fullscreen_layout(infos, kind, width, height);
}

// Has three outcomes: nullopt when the timeline has no layout segment or kind at this time, an
// error when the layout itself fails, and otherwise the placements, which may be an empty list.
std::expected<std::optional<std::vector<CalculatedLayout>>, LayoutError> calculate_layout_at(
    const RenderTimeline& timeline, double time, std::span<const LayoutLayerInfo> infos, int width, int height) {
  const auto segments = layout_segments_at(timeline, time);
  if (!segments) {
    log::warn(kLayoutLogTarget, "Unable to find layout at time {}", time);
    return std::nullopt;
  }
  if (!segments->current->kind) {
    log::warn(kLayoutLogTarget, "Unable to find layout kind at time {}", time);
    return std::nullopt;
  }
  auto placements = calculate_layouts(infos, *segments->current->kind, width, height);
  if (!placements) return std::unexpected(std::move(placements.error()));
  return std::move(*placements);
}

// Writes a placement into a layer and settles its animated values on the new targets. The source
// offset is relative to the corner of the loaded rectangle. animate_layer_geometry reads the
// targets set here, so this has to run before it.
void apply_calculated_layout(const CalculatedLayout& placement, const Rect& loaded_source_rect, LayerGeometry& layer) {
  const Rect& b = placement.bounds;
  const Vec2& o = placement.source_offset;
  const Size2& v = placement.source_size;
  const Rect& l = loaded_source_rect;
  Rect content;
  // With overflow the whole loaded source is kept and the content rectangle grows until the
  // visible part lands on the bounds. With 1920 loaded, 960 visible from offset 480, and bounds at
  // x = 100 of width 800, the content starts at -300 and is 1600 wide, so source x = 480 falls on
  // 100. An empty size takes the other branch, which avoids dividing by zero.
  if (placement.overflow && l.width > 0 && l.height > 0 && v.width > 0 && v.height > 0) {
    layer.source_rect = l;
    content = Rect{b.x - o.x * b.width / v.width, b.y - o.y * b.height / v.height, b.width * l.width / v.width,
                   b.height * l.height / v.height};
  } else {
    // Without overflow the source is cropped to the visible part, and the content is exactly the
    // bounds.
    layer.source_rect = Rect{l.x + o.x, l.y + o.y, v.width, v.height};
    content = b;
  }
  layer.bounds = b;
  layer.content_rect = content;
  layer.content_target = content;
  layer.corner_radius = placement.border_radius;
  layer.corner_radius_target = placement.border_radius;
  layer.lock_aspect_ratio = placement.lock_aspect_ratio;
  layer.overflow = placement.overflow;
  layer.corner_shape = placement.corner_shape;
  const Rect& s = layer.source_rect;
  // Settled values serve a layer that has no previous frame: it appears in place and does not move
  // in from elsewhere.
  layer.animated_source = AnimatedRect{AnimatedValue::settled(s.x), AnimatedValue::settled(s.y),
                                       AnimatedValue::settled(s.width), AnimatedValue::settled(s.height)};
  layer.animated_content = AnimatedRect{AnimatedValue::settled(content.x), AnimatedValue::settled(content.y),
                                        AnimatedValue::settled(content.width), AnimatedValue::settled(content.height)};
  layer.animated_corner_radius = AnimatedValue::settled(placement.border_radius);
}

// Moves the content, source and corner radius from the previous frame's values towards this
// frame's targets. A null previous means that the layer is new, and its source then stays as it
// was set.
void animate_layer_geometry(LayerGeometry& layer, const LayerGeometry* previous, const AnimationKind& content_kind,
                            const AnimationKind& source_kind, bool same_content_size, float fps) {
  const Rect& c = layer.content_target;
  animate_rect(RectTarget{c.x, c.y, c.width, c.height}, content_kind, content_kind, layer.animated_content,
               previous ? &previous->animated_content : nullptr, fps);
  if (previous) {
    const Rect& s = layer.source_rect;
    if (same_content_size) {
      animate_rect(RectTarget{s.x, s.y, s.width, s.height}, source_kind, source_kind, layer.animated_source,
                   &previous->animated_source, fps);
      // Position and size are animated separately, so the source can drift from the aspect of the
      // content on the way. The correction reads the animated content size, which is why the
      // content has to be animated first.
      correct_source_aspect(layer.animated_source, layer.animated_content.width.value,
                            layer.animated_content.height.value);
    } else {
      // Source rectangles are in pixels of the content, so values from content of another size are
      // no useful starting point, and the source jumps to its target.
      layer.animated_source.x.value = s.x;
      layer.animated_source.y.value = s.y;
      layer.animated_source.width.value = s.width;
      layer.animated_source.height.value = s.height;
    }
  }
  // The radius follows the content's animation kind, so the corners change in step with the
  // bounds.
  animation_step(layer.corner_radius_target, content_kind,
                 previous ? std::optional<AnimatedValue>(previous->animated_corner_radius) : std::nullopt, fps,
                 layer.animated_corner_radius);
}

void warn_layer_not_found_for_layout(std::string_view id) {
  log::warn(kLayoutLogTarget, "Layer not found for calculated layout: {}", id);
}

}  // namespace ostrel::render
