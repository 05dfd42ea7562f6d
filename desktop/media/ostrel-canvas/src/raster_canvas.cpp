#include "raster_canvas.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::canvas {

void RasterCanvas::attach(uint8_t* pixels, int width, int height, size_t stride) {
  target_ = {pixels, width, height, stride};
  states_.assign(1, State{Matrix{}, canvas_rect()});
}

void RasterCanvas::clip_rect(Rect rect) {
  State& s = states_.back();
  s.clip = raster::intersect(s.clip, raster::round_out(raster::map_rect(s.matrix, rect)));
}

void RasterCanvas::clear(Color color) {
  const PixelRect clip = states_.back().clip;
  if (clip.empty()) return;
  const float a = float(color.alpha()) / 255.0f;
  const uint8_t px[4] = {uint8_t(std::lround(color.red() * a)), uint8_t(std::lround(color.green() * a)),
                         uint8_t(std::lround(color.blue() * a)), color.alpha()};
  pool_->for_bands(clip.height(), [&](int b0, int b1) {
    for (int y = clip.y0 + b0; y < clip.y0 + b1; ++y) {
      uint8_t* row = target_.row(y) + size_t(clip.x0) * 4;
      for (int x = 0; x < clip.width(); ++x) std::copy(px, px + 4, row + size_t(x) * 4);
    }
  });
}

std::expected<void, CanvasError> RasterCanvas::draw_shape(const Shape& shape, const Paint& paint) {
  const State& s = states_.back();
  if (s.clip.empty()) return {};
  // Filters may reach outside the shape (a shadow, a smear): their coverage is computed over
  // the whole canvas and clipped when composited.
  const PixelRect area = paint.filters.empty() ? s.clip : canvas_rect();
  const raster::Mask mask = raster::rasterize(*pool_, shape, s.matrix, area, paint.anti_alias);
  auto shader = raster::make_shader(paint, s.matrix, mask.bounds);
  if (!shader) return std::unexpected(shader.error());
  if (mask.bounds.empty()) return {};
  const float opacity = std::clamp(std::isnan(paint.opacity) ? 0.0f : paint.opacity, 0.0f, 1.0f);
  if (paint.filters.empty()) {
    raster::shade_over(*pool_, **shader, mask, opacity, target_);
    return {};
  }
  raster::Layer layer = raster::shade_layer(*pool_, **shader, mask, opacity);
  // A drop shadow last (the usual chain) is composited straight onto the frame.
  const auto* last_shadow = std::get_if<DropShadow>(&paint.filters.back());
  const size_t layered = paint.filters.size() - (last_shadow ? 1 : 0);
  for (size_t i = 0; i < layered; ++i) {
    layer = raster::apply_filter(*pool_, paint.filters[i], std::move(layer), canvas_rect(), shadows_);
  }
  if (last_shadow) {
    raster::drop_shadow_onto(*pool_, *last_shadow, layer, target_, s.clip, shadows_);
  } else {
    raster::composite(*pool_, layer, target_, s.clip);
  }
  return {};
}

}  // namespace ostrel::canvas
