// The cursor's bookkeeping stages: where the sprite goes, how it moves there, and which content
// layers it fades out by passing over them.
#include <algorithm>

#include "ostrel/render/pipeline.hpp"

namespace ostrel::render {

// The result is a share of the sprite's width and height, not pixels, so it holds at whatever size
// the cursor is drawn. calculate_cursor_position multiplies it by the drawn size and subtracts it,
// which puts the hot spot, not the sprite's corner, on the sampled point.
Vec2 cursor_hotspot_fraction(CursorImage image) {
  switch (image) {
    case CursorImage::MacArrow:
    case CursorImage::WindowsArrow: return {9.0F / 34.0F, 37.0F / 230.0F};
    case CursorImage::MacIBeam:
    case CursorImage::WindowsIBeam: return {9.0F / 14.0F, 95.0F / 159.0F};
    case CursorImage::MacPointingHand: return {61.0F / 185.0F, 35.0F / 183.0F};
    case CursorImage::WindowsPointingHand: return {69.0F / 185.0F, 32.0F / 183.0F};
  }
  return {0, 0};
}

// Maps the sampled point through three spaces: frame pixels, share of the visible source, then
// output content. With a frame 1000 wide, x 0.5 gives 500; a source starting at 250 and 500 wide
// makes that 0.5; content starting at 100 and 800 wide puts it at 500. It reads the animated
// rectangles, so it must run after animate_layer_bounds for the cursor to stay on moving content.
RenderResult<void> calculate_cursor_position(const PipelineContext& context, FrameContext& frame) {
  if (!frame.cursor || !frame.cursor->sample.position) return {};
  CursorState& cursor = *frame.cursor;
  const RenderLayer* layer = nullptr;
  for (const auto& candidate : frame.layers) {
    if (candidate.id == cursor.layer_id) {
      layer = &candidate;
      break;
    }
  }
  if (!layer || layer->source_rect.width == 0 || layer->source_rect.height == 0) return {};
  const Vec2 position = *cursor.sample.position;
  const float px = position.x * float(layer->frame_size.width), py = position.y * float(layer->frame_size.height);
  const auto& source = layer->animated_source;
  const auto& content = layer->animated_content;
  const float nx = (px - source.x.value) / source.width.value, ny = (py - source.y.value) / source.height.value;
  const float qx = content.x.value + content.width.value * nx, qy = content.y.value + content.height.value * ny;

  // The longer side sets the size, so portrait and landscape outputs of the same dimensions get
  // equal cursors. A 1920 by 1080 target gives about 54.9 pixels of height, or 38.4 while pressed,
  // before the size factor and zoom.
  const float base = float(std::max(context.target_width, context.target_height)) / 35.0F;
  float size_factor = 1.0F;
  bool hide_when_still = false;
  if (context.timeline && context.timeline->global_properties) {
    size_factor = context.timeline->global_properties->cursor_size_factor;
    hide_when_still = context.timeline->global_properties->cursor_hide_when_still;
  }
  const float scale = size_factor * (cursor.sample.pressed ? 0.7F : 1.0F) * layer->zoom_factor;
  float aspect = 1.0F;
  if (cursor.sprite && cursor.sprite->height() > 0) aspect = float(cursor.sprite->width()) / float(cursor.sprite->height());
  const float height = base * scale, width = aspect * base * scale;
  const Vec2 hot = cursor_hotspot_fraction(cursor.image);
  const float left = qx - hot.x * width, top = qy - hot.y * height;

  // A sample without a still time counts as moving, and exactly 2.0 does not hide the cursor yet.
  const bool still = hide_when_still && cursor.sample.still_time && *cursor.sample.still_time > 2.0;
  float tilt = 0;
  if (context.previous && context.previous->cursor) {
    // The tilt follows the change in target position since the previous frame, not the animated
    // position. Moving 50 pixels right gives 15, and from 100 pixels on it stays at 30.
    tilt = std::clamp((left - context.previous->cursor->target_x) * 0.3F, -30.0F, 30.0F);
  }
  cursor.target_x = left;
  cursor.target_y = top;
  cursor.target_width = width;
  cursor.target_height = height;
  cursor.target_rotation = tilt;
  cursor.target_opacity = still ? 0.0F : 1.0F;
  cursor.x = AnimatedValue::settled(left);
  cursor.y = AnimatedValue::settled(top);
  cursor.width = AnimatedValue::settled(width);
  cursor.height = AnimatedValue::settled(height);
  cursor.rotation = AnimatedValue::settled(tilt);
  cursor.opacity = AnimatedValue::settled(cursor.target_opacity);
  return {};
}

// Steps from the previous frame's animated values towards the targets set by
// calculate_cursor_position, so that stage has to run first. When the previous frame had no
// cursor, the helpers receive no starting value.
RenderResult<void> animate_cursor(const PipelineContext& context, FrameContext& frame) {
  if (!frame.cursor) return {};
  CursorState& cursor = *frame.cursor;
  const CursorState* before = context.previous && context.previous->cursor ? &*context.previous->cursor : nullptr;
  const auto fps = float(context.frame_rate);
  AnimatedRect rect{cursor.x, cursor.y, cursor.width, cursor.height};
  std::optional<AnimatedRect> previous_rect;
  if (before) previous_rect = AnimatedRect{before->x, before->y, before->width, before->height};
  animate_rect({cursor.target_x, cursor.target_y, cursor.target_width, cursor.target_height}, cursor.position_animation,
               cursor.size_animation, rect, previous_rect ? &*previous_rect : nullptr, fps);
  cursor.x = rect.x;
  cursor.y = rect.y;
  cursor.width = rect.width;
  cursor.height = rect.height;
  std::optional<AnimatedValue> from;
  if (before) from = before->rotation;
  animation_step(cursor.target_rotation, cursor.rotation_animation, from, fps, cursor.rotation);
  from.reset();
  if (before) from = before->opacity;
  animation_step(cursor.target_opacity, cursor.opacity_animation, from, fps, cursor.opacity);
  return {};
}

// Compares the animated cursor box, ignoring its rotation, with each layer's animated content. It
// has to come after animate_cursor and before animate_layer_opacity, which turns the zero target
// into a fade.
RenderResult<void> cursor_overlap_hide_layer(const PipelineContext& context, FrameContext& frame) {
  if (!frame.cursor || frame.layers.empty() || context.skip_transitions) return {};
  if (!context.timeline || !context.timeline->global_properties ||
      !context.timeline->global_properties->cursor_hide_camera_on_overlap) {
    return {};
  }
  const CursorState& c = *frame.cursor;
  const float x = c.x.value, y = c.y.value, w = c.width.value, h = c.height.value;
  for (auto& layer : frame.layers) {
    // A layer without a content kind is not a screen layer, so it can be hidden too.
    if (layer.content_kind == TrackContentKind::Screen) continue;
    const auto& r = layer.animated_content;
    const float lx = r.x.value, ly = r.y.value, lw = r.width.value, lh = r.height.value;
    // The comparisons are strict, so touching edges count as overlap: a layer spanning 100 to 300
    // is hidden by a cursor whose left edge is at 300, if they also meet vertically.
    const bool apart = y > ly + lh || ly > y + h || lx > x + w || x > lx + lw;
    if (apart) continue;
    layer.target_opacity = 0.0F;
    // Without a previous frame there is no visible state to fade from, so the opacity is put at
    // zero directly.
    if (!context.previous) layer.animated_opacity = AnimatedValue::settled(0.0F);
  }
  return {};
}

}  // namespace ostrel::render
