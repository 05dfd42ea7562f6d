#pragma once
// Layout of a frame: where each layer named by the active layout sits on the canvas, which part
// of its source frame is visible, and with which corner radius and shape it is drawn. The
// canvas is W x H whole pixels, origin top left, y downwards; every calculation is 32-bit float
// and nothing is rounded. Source sizes and offsets are pixels of the layer's source frame.
//
//   std::vector<LayoutLayerInfo> infos = ...;      // one per frame layer, in layer order
//   auto placements = calculate_layouts(infos, kind, 1920, 1080);
//   if (placements) apply_calculated_layouts(*placements, frame_layers);
//
// A frame layer type takes part in the write-back by deriving from LayerGeometry (the fields a
// placement writes) and having a string `id`.
#include <concepts>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/render/animation.hpp"
#include "ostrel/render/timeline.hpp"

namespace ostrel::render {

struct Vec2 {
  float x = 0, y = 0;
  friend bool operator==(const Vec2&, const Vec2&) = default;
};

struct Size2 {
  float width = 0, height = 0;
  friend bool operator==(const Size2&, const Size2&) = default;
};

struct Rect {
  float x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// One frame layer as every layout calculation sees it, taken before any placement is applied.
struct LayoutLayerInfo {
  std::string layer_id;
  std::optional<Vec2> focus_point;  // fractions of the source rectangle
  Size2 source_size;                // width and height of the layer's source rectangle
  float zoom_factor = 1.0F;
  bool overflow = false;
  std::optional<TrackContentKind> content_kind;
};

// One layer's placement.
struct CalculatedLayout {
  std::string layer_id;
  Rect bounds;         // canvas pixels
  Vec2 source_offset;  // top-left of the visible region, relative to the current source rectangle
  Size2 source_size;   // size of the visible region
  float border_radius = 0;
  bool lock_aspect_ratio = false;
  bool overflow = false;  // zoom enlarges the drawing instead of cropping the source
  CustomLayoutCornerShape corner_shape = CustomLayoutCornerShape::Regular;
  friend bool operator==(const CalculatedLayout&, const CalculatedLayout&) = default;
};

struct LayoutError {
  std::string message;
};

using LayoutResult = std::expected<std::vector<CalculatedLayout>, LayoutError>;

inline constexpr std::string_view kLayoutLogTarget =
    "ostrel_render::video::pipeline::transformers::layout::calculate_layout";

// The visible part of a source of size `source` shown in a box of size `destination`: the largest
// region of the box's aspect inside the source, divided by the zoom (a zoom of 1 or less, or not
// finite, is no zoom), centred on the focus ((0.5, 0.5) when absent, clamped to [0, 1]) and
// pushed back inside the source.
struct SourceRegion {
  Vec2 offset;
  Size2 size;
  friend bool operator==(const SourceRegion&, const SourceRegion&) = default;
};
SourceRegion visible_source_region(Size2 source, Size2 destination, float zoom_factor, std::optional<Vec2> focus);

// The layer placed on the whole canvas. Cover fills it; Padding fits the source's aspect inside a
// margin of max(W, H) / 80 with rounded corners; an absent fit takes Padding when the source's
// aspect differs from the canvas's by more than 0.03, else Cover.
CalculatedLayout fit_layer_to_canvas(const LayoutLayerInfo& info, int width, int height,
                                     std::optional<LayoutFitBehavior> fit);

// The calculations of the layout kinds; each returns the placements (main first) or an error for
// a kind that lacks what it needs.
LayoutResult calculate_camera_fullscreen_layout(std::span<const LayoutLayerInfo> infos, const LayoutKind& kind,
                                                int width, int height);
LayoutResult calculate_screen_fullscreen_layout(std::span<const LayoutLayerInfo> infos, const LayoutKind& kind,
                                                int width, int height);
LayoutResult calculate_video_fullscreen_layout(std::span<const LayoutLayerInfo> infos, const LayoutKind& kind,
                                               int width, int height);
LayoutResult calculate_corner_layout(std::span<const LayoutLayerInfo> infos, const LayoutKind& kind, int width,
                                     int height);
LayoutResult calculate_custom_layout(std::span<const LayoutLayerInfo> infos, const LayoutKind& kind, int width,
                                     int height);
// Main and side layer in boxes side by side (landscape) or stacked (portrait and square); an
// adaptive main that would leave the side box under 15% of the long side falls back to the
// floating side layout.
LayoutResult calculate_side_layout(std::span<const LayoutLayerInfo> infos, const LayoutKind& kind, int width,
                                   int height);
// The main fitted on the canvas, pushed away from a side strip along one edge.
LayoutResult calculate_floating_side_layout(std::span<const LayoutLayerInfo> infos, const LayoutKind& kind, int width,
                                            int height);

// The calculation for the kind: by variant, and a Fullscreen by the content kind of its layer
// (Camera, Screen; anything else, or a layer not in the frame, as a video).
LayoutResult calculate_layouts(std::span<const LayoutLayerInfo> infos, const LayoutKind& kind, int width, int height);

// The placements of the layout in force at `time`: none, with the warning "Unable to find layout
// at time <t>" (or "Unable to find layout kind at time <t>") when the timeline has no layout
// segment (or no kind) there; the calculation's error otherwise.
std::expected<std::optional<std::vector<CalculatedLayout>>, LayoutError> calculate_layout_at(
    const RenderTimeline& timeline, double time, std::span<const LayoutLayerInfo> infos, int width, int height);

// The fields of a frame layer that a placement writes.
struct LayerGeometry {
  Rect source_rect;     // source pixels
  Rect bounds;          // the layout box
  Rect content_rect;    // where the visible source is drawn (beyond `bounds` with overflow)
  Rect content_target;  // target of animated_content
  float corner_radius = 0;
  float corner_radius_target = 0;
  bool lock_aspect_ratio = false;
  bool overflow = false;
  CustomLayoutCornerShape corner_shape = CustomLayoutCornerShape::Regular;
  AnimatedRect animated_source;
  AnimatedRect animated_content;
  AnimatedValue animated_corner_radius;
};

// One frame of a layer's geometry toward the targets the layout set. The content rectangle and
// the corner radius move with `content_kind` from the previous frame's layer of the same id
// (from their own `from` without one). With a previous layer whose source content had the same
// size, the source rectangle moves with `source_kind` and is then shrunk to the content's
// aspect; with a previous layer of another content size its values take source_rect at once;
// without a previous layer it stays as the layout set it.
void animate_layer_geometry(LayerGeometry& layer, const LayerGeometry* previous, const AnimationKind& content_kind,
                            const AnimationKind& source_kind, bool same_content_size, float fps);

// Writes one placement into a layer whose source rectangle, before this frame's placements, was
// `loaded_source_rect`. With overflow (and non-empty sizes) the source rectangle stays and the
// content rectangle grows so that the visible region fills the box; otherwise the source
// rectangle becomes the visible region and the content rectangle the box. Every animated value
// is set (settled) to its new value.
void apply_calculated_layout(const CalculatedLayout& placement, const Rect& loaded_source_rect, LayerGeometry& layer);

// Applies the placements in order, each to the first layer with its id (a warning "Layer not
// found for calculated layout: <id>" for none). A layer that several placements name crops from
// its own source rectangle each time, so the last placement wins whole instead of adding up the
// offsets of all of them.
template <class Layer>
concept LayoutTargetLayer = std::derived_from<Layer, LayerGeometry> && requires(const Layer& l) {
  { l.id } -> std::convertible_to<std::string_view>;
};
template <LayoutTargetLayer Layer>
void apply_calculated_layouts(std::span<const CalculatedLayout> placements, std::vector<Layer>& layers);

// ---------------------------------------------------------------------------------------------

void warn_layer_not_found_for_layout(std::string_view id);

template <LayoutTargetLayer Layer>
void apply_calculated_layouts(std::span<const CalculatedLayout> placements, std::vector<Layer>& layers) {
  std::vector<std::optional<Rect>> loaded(layers.size());
  for (const CalculatedLayout& placement : placements) {
    std::size_t i = 0;
    while (i < layers.size() && std::string_view(layers[i].id) != placement.layer_id) ++i;
    if (i == layers.size()) {
      warn_layer_not_found_for_layout(placement.layer_id);
      continue;
    }
    if (!loaded[i]) loaded[i] = layers[i].source_rect;
    apply_calculated_layout(placement, *loaded[i], layers[i]);
  }
}

}  // namespace ostrel::render
