// The side layout (main and side layer in boxes next to each other) and the floating side
// layout (the main on the canvas, the side layer as a strip along one edge).
#include <algorithm>
#include <cmath>

#include "ostrel/render/gen/debug_text.hpp"
#include "ostrel/render/layout.hpp"

namespace ostrel::render {
namespace {

// Returns a pointer into the caller's span, or null when no entry carries the id; the first of
// several entries with one id wins. Null is an ordinary result here: both layouts simply leave out
// a layer that is not in the frame.
const LayoutLayerInfo* find_side_info(std::span<const LayoutLayerInfo> infos, const std::string& id) {
  for (const LayoutLayerInfo& info : infos) {
    if (info.layer_id == id) return &info;
  }
  return nullptr;
}

// Joins a canvas box with the part of the source shown in it. The box size goes into
// visible_source_region along with zoom and focus point, so the region has to be worked out again
// whenever the box changes.
CalculatedLayout side_placement(const LayoutLayerInfo& info, Rect bounds, float radius, bool lock_aspect_ratio) {
  const SourceRegion region =
      visible_source_region(info.source_size, {bounds.width, bounds.height}, info.zoom_factor, info.focus_point);
  CalculatedLayout out;
  out.layer_id = info.layer_id;
  out.bounds = bounds;
  out.source_offset = region.offset;
  out.source_size = region.size;
  out.border_radius = radius;
  out.lock_aspect_ratio = lock_aspect_ratio;
  return out;
}

// The boxes of both layers along the long side: main first, then side. `main_length` is the main
// box's extent along the stacking axis, `side_length` the side box's (taking the whole available
// length without a main).
struct SideBoxes {
  Rect main;
  Rect side;
};

// `before` tells whether the side box comes first along the stacking axis, which is x on a
// landscape canvas and y otherwise. Each box is anchored to its own outer edge, so the gap between
// them is g only if the two lengths add up to the long side minus 3 * g.
SideBoxes side_boxes(bool landscape, bool before, float w, float h, float g, float main_length, float side_length) {
  SideBoxes out;
  if (landscape) {
    const float ah = h - 2 * g;
    out.main = Rect{before ? w - main_length - g : g, g, main_length, ah};
    out.side = Rect{before ? g : w - side_length - g, g, side_length, ah};
  } else {
    const float aw = w - 2 * g;
    out.main = Rect{g, before ? h - main_length - g : g, aw, main_length};
    out.side = Rect{g, before ? g : h - side_length - g, aw, side_length};
  }
  return out;
}

}  // namespace

// Both layer ids must be set in the kind, otherwise the call fails. An id that is set but has no
// entry in `infos` is no error: that layer is skipped and the other is still placed.
LayoutResult calculate_side_layout(std::span<const LayoutLayerInfo> infos, const LayoutKind& kind, int width,
                                   int height) {
  const auto* side = kind.get_if<LayoutKind::Side>();
  if (!side || !side->main_layer || !side->side_layer) {
    return std::unexpected(LayoutError{"Invalid layout kind for side: " + debug_text(kind)});
  }
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const float m = static_cast<float>(std::max(width, height));
  const float g = m * 0.01F;
  // A square canvas is not landscape, so its boxes are stacked from top to bottom.
  const bool landscape = width > height;
  const bool before = side->side_position == LayoutSidePosition::Before;
  const LayoutLayerInfo* main = find_side_info(infos, *side->main_layer);
  const LayoutLayerInfo* side_info = find_side_info(infos, *side->side_layer);
  const float long_side = landscape ? w : h;
  const float across = landscape ? h : w;
  const float whole = long_side - 2 * g;  // the side box alone, without a main

  std::vector<CalculatedLayout> out;
  const SideLayoutSizeBehavior size =
      side->main_size.value_or(SideLayoutSizeBehavior{SideLayoutSizeBehavior::Adaptive{}});
  if (const auto* fixed = size.get_if<SideLayoutSizeBehavior::Fixed>()) {
    // Three gaps are taken off: two at the outer edges and one between the boxes. A 1920x1080
    // canvas has g = 19.2 and so 1862.4 to share; a ratio of 0.5 gives each box 931.2.
    const float left = long_side - 3 * g;
    const float main_length = fixed->ratio * left;
    const SideBoxes boxes = side_boxes(landscape, before, w, h, g, main_length, main ? left - main_length : whole);
    if (main) out.push_back(side_placement(*main, boxes.main, g, false));
    if (side_info) out.push_back(side_placement(*side_info, boxes.side, g, false));
    return out;
  }
  float main_length = 0;
  if (main) {
    const float a = main->source_size.width / main->source_size.height;
    // The length the main box would need to fill the other axis, less its gaps, at the aspect
    // ratio of its source.
    const float extent = landscape ? (h - 0.02F * m) * a : (w - 0.02F * m) / a;
    // If less than 15% of the long side would remain for the side box, the floating layout takes
    // over. On 1920x1080 a 16:9 main needs about 1851.7 and leaves 10.7, under 1%, so it floats; a
    // 4:3 main needs 1388.8 and leaves 473.6, about 25%, so the boxes stay next to each other.
    if ((long_side - extent - 0.03F * m) / long_side < 0.15F) {
      const LayoutKind floating{LayoutKind::FloatingSide{side->main_layer, side->side_layer, side->side_position}};
      return calculate_floating_side_layout(infos, floating, width, height);
    }
    main_length = landscape ? (across - 2 * g) * a : (across - 2 * g) / a;
  }
  // The side box gets what remains after the main box and the gap between them. For the 4:3 main
  // on 1920x1080 that is 1881.6 - (1388.8 + 19.2) = 473.6.
  const SideBoxes boxes = side_boxes(landscape, before, w, h, g, main_length, main ? whole - (main_length + g) : whole);
  // This box was built from the source's own aspect ratio, so the ratio is locked; the boxes of a
  // fixed ratio above are not.
  if (main) out.push_back(side_placement(*main, boxes.main, g, true));
  if (side_info) out.push_back(side_placement(*side_info, boxes.side, g, false));
  return out;
}

LayoutResult calculate_floating_side_layout(std::span<const LayoutLayerInfo> infos, const LayoutKind& kind, int width,
                                            int height) {
  const auto* floating = kind.get_if<LayoutKind::FloatingSide>();
  if (!floating || !floating->main_layer || !floating->side_layer) {
    return std::unexpected(LayoutError{"Invalid layout kind for floating side"});
  }
  std::vector<CalculatedLayout> out;
  if (infos.empty()) return out;
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const float g = static_cast<float>(std::max(width, height)) * 0.01F;
  const bool landscape = width > height;
  const bool before = floating->side_position == LayoutSidePosition::Before;
  if (const LayoutLayerInfo* main = find_side_info(infos, *floating->main_layer)) {
    const float c = w / h;
    const float a = main->source_size.width / main->source_size.height;
    // A main whose aspect ratio is within 0.01 of the canvas's is fitted to the whole canvas, with
    // no gap and no shift away from the strip. 1366x768 on 1920x1080 differs by about 0.001 and
    // takes this path.
    if (std::fabs(c - a) < 0.01F) {
      out.push_back(fit_layer_to_canvas(*main, width, height, std::nullopt));
    } else {
      const float aw = w - 2 * g;
      const float ah = h - 2 * g;
      const float sx = aw / main->source_size.width;
      const float sy = ah / main->source_size.height;
      // Zero divided by zero gives NaN, and std::min would hand on a NaN in its first argument, so
      // the scale of the other axis is used instead.
      const float s = std::isnan(sx) ? sy : std::isnan(sy) ? sx : std::min(sx, sy);
      const float mw = s * main->source_size.width;
      const float mh = s * main->source_size.height;
      float x = (aw - mw) / 2 + g;
      float y = (ah - mh) / 2 + g;
      if (landscape) {
        // The centred main moves away from the strip by half the strip's width, but stays g inside
        // the far edge. On 1920x1080 a 4:3 main starts at x = 265.6 and the shift is 240: with the
        // strip after it, x becomes 25.6, with the strip before it, 505.6.
        const float shift = w * 0.25F * 0.5F;
        x = before ? std::min(x + shift, w - mw - g) : std::max(x - shift, g);
      } else {
        const float shift = h * 0.25F * 0.5F;
        y = before ? std::min(y + shift, h - mh - g) : std::max(y - shift, g);
      }
      out.push_back(side_placement(*main, Rect{x, y, mw, mh}, g, true));
    }
  }
  // The strip depends only on the canvas and the side, so it is placed whether or not the main
  // layer is in the frame.
  if (const LayoutLayerInfo* side = find_side_info(infos, *floating->side_layer)) {
    Rect strip;
    if (landscape) {
      const float sw = w * 0.25F;
      // The margin is a tenth of the strip's thickness. A 1920x1080 canvas gives a strip 480 wide
      // with a margin of 48, so it is 984 high and, placed after, starts at x = 1392.
      const float margin = 0.1F * w * 0.25F;
      strip = Rect{before ? margin : w - sw - margin, margin, sw, h - 2 * margin};
    } else {
      const float sh = h * 0.25F;
      const float margin = 0.1F * h * 0.25F;
      strip = Rect{margin, before ? margin : h - sh - margin, w - 2 * margin, sh};
    }
    out.push_back(side_placement(*side, strip, g, false));
  }
  return out;
}

}  // namespace ostrel::render
