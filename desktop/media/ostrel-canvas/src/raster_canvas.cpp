#include "raster_canvas.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace ostrel::canvas {

void RasterCanvas::attach(uint8_t* pixels, int width, int height, size_t stride) {
  target_ = {pixels, width, height, stride};
  states_.assign(1, State{Matrix{}, canvas_rect()});
  clear_pending_ = false;
  replay_pending_ = false;
  pristine_ = false;
}

void RasterCanvas::clear_before_drawing() {
  clear_pending_ = target_.px != nullptr;
  replay_pending_ = false;
  pristine_ = clear_pending_;
}

void RasterCanvas::prepare_target() {
  if (replay_pending_) {
    replay_pending_ = false;
    replay(*still_, std::exchange(clear_pending_, false), {});
    return;
  }
  if (!clear_pending_) return;
  clear_pending_ = false;
  const size_t row_bytes = size_t(target_.width) * 4;
  pool_->for_rows(target_.height, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) std::memset(target_.row(y), 0, row_bytes);
  });
}

bool RasterCanvas::StillDraw::same_drawing(const StillDraw& o) const {
  return owner == o.owner && picture.pixels == o.picture.pixels && picture.width == o.picture.width &&
         picture.height == o.picture.height && picture.stride == o.picture.stride &&
         picture.format == o.picture.format && mapping == o.mapping && sampling == o.sampling &&
         opacity == o.opacity && anti_alias == o.anti_alias && rect == o.rect && ctm == o.ctm && clip == o.clip;
}

void RasterCanvas::replay_span(const StillDraw& still, bool clear_rest, int y, int x0, int x1) {
  if (x1 <= x0) return;
  const PixelRect b = still.drawn.bounds;
  uint8_t* row = target_.row(y);
  // The drawn columns of the span, [d0, d1).
  const int d0 = std::max(x0, b.x0), d1 = std::min(x1, b.x1);
  if (y < b.y0 || y >= b.y1 || d1 <= d0) {
    if (clear_rest) std::memset(row + size_t(x0) * 4, 0, size_t(x1 - x0) * 4);
    return;
  }
  if (clear_rest) {
    if (d0 > x0) std::memset(row + size_t(x0) * 4, 0, size_t(d0 - x0) * 4);
    if (x1 > d1) std::memset(row + size_t(d1) * 4, 0, size_t(x1 - d1) * 4);
  }
  std::memcpy(row + size_t(d0) * 4, still.drawn.row(y) + size_t(d0 - b.x0) * 4, size_t(d1 - d0) * 4);
}

void RasterCanvas::replay(const StillDraw& still, bool clear_rest, PixelRect except) {
  pool_->for_rows(target_.height, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      if (except.empty() || y < except.y0 || y >= except.y1) {
        replay_span(still, clear_rest, y, 0, target_.width);
        continue;
      }
      replay_span(still, clear_rest, y, 0, except.x0);
      replay_span(still, clear_rest, y, except.x1, target_.width);
    }
  });
}

raster::PendingBackground RasterCanvas::take_pending() {
  if (!replay_pending_) {
    // A pending clear alone is cheap and written at once.
    prepare_target();
    return {};
  }
  replay_pending_ = false;
  const bool clear_rest = std::exchange(clear_pending_, false);
  const StillDraw* still = &*still_;
  return {
      [this, still, clear_rest](PixelRect except) { replay(*still, clear_rest, except); },
      [this, still, clear_rest](int x, int y, int n) { replay_span(*still, clear_rest, y, x, x + n); },
  };
}

void RasterCanvas::clip_rect(Rect rect) {
  State& s = states_.back();
  s.clip = raster::intersect(s.clip, raster::round_out(raster::map_rect(s.matrix, rect)));
}

void RasterCanvas::clear(Color color) {
  const PixelRect clip = states_.back().clip;
  if (clip.empty()) return;
  if (clip == canvas_rect()) {
    // Every pixel is written: a pending clear or replay is not needed.
    clear_pending_ = false;
    replay_pending_ = false;
    pristine_ = color.argb == 0 || color.alpha() == 0;
  } else {
    prepare_target();
    pristine_ = false;
  }
  const float a = float(color.alpha()) / 255.0f;
  const uint8_t px[4] = {uint8_t(std::lround(color.red() * a)), uint8_t(std::lround(color.green() * a)),
                         uint8_t(std::lround(color.blue() * a)), color.alpha()};
  uint32_t word;
  std::memcpy(&word, px, 4);
  pool_->for_rows(clip.height(), [&](int b0, int b1) {
    for (int y = clip.y0 + b0; y < clip.y0 + b1; ++y) {
      uint8_t* row = target_.row(y) + size_t(clip.x0) * 4;
      if (word == 0) {
        std::memset(row, 0, size_t(clip.width()) * 4);
        continue;
      }
      for (int x = 0; x < clip.width(); ++x) std::memcpy(row + size_t(x) * 4, &word, 4);
    }
  });
}

std::expected<void, CanvasError> RasterCanvas::draw_shape(const Shape& shape, const Paint& paint) {
  const State& s = states_.back();
  if (s.clip.empty()) return {};
  // A filterless rectangle of a still picture onto a cleared frame: the bytes it drew last time
  // when it is drawn the same way again, else drawn and kept.
  std::optional<StillDraw> still;
  if (const auto* image = std::get_if<ImageFill>(&paint.fill);
      image && image->still_owner && pristine_ && paint.filters.empty() && std::holds_alternative<Rect>(shape.geometry)) {
    still = StillDraw{image->still_owner, image->picture, image->mapping, image->sampling, paint.opacity,
                      paint.anti_alias, std::get<Rect>(shape.geometry), s.matrix, s.clip, {}};
    if (still_ && still_->same_drawing(*still)) {
      replay_pending_ = true;
      pristine_ = false;
      return {};
    }
  }
  // A drop shadow last (the usual chain) is composited straight onto the frame, and writes what
  // is pending itself (nothing else reads the frame before it).
  const auto* last_shadow = paint.filters.empty() ? nullptr : std::get_if<DropShadow>(&paint.filters.back());
  if (!last_shadow) prepare_target();
  pristine_ = false;
  // Filters may reach outside the shape (a shadow, a smear): their coverage is computed over
  // the whole canvas and clipped when composited.
  const PixelRect area = paint.filters.empty() ? s.clip : canvas_rect();
  const raster::Mask mask = raster::rasterize(*pool_, shape, s.matrix, area, paint.anti_alias);
  auto shader = raster::make_shader(paint, s.matrix, mask.bounds);
  if (!shader || mask.bounds.empty()) {
    prepare_target();
    if (!shader) return std::unexpected(shader.error());
    return {};
  }
  const float opacity = std::clamp(std::isnan(paint.opacity) ? 0.0f : paint.opacity, 0.0f, 1.0f);
  if (paint.filters.empty()) {
    raster::shade_over(*pool_, **shader, mask, opacity, target_);
    if (still) {
      // The frame was transparent black before: its bytes over the mask are the drawing's.
      const PixelRect b = mask.bounds;
      still->drawn = raster::Layer::make(b);
      pool_->for_rows(b.height(), [&](int y0, int y1) {
        for (int y = b.y0 + y0; y < b.y0 + y1; ++y) {
          std::memcpy(still->drawn.row(y), target_.row(y) + size_t(b.x0) * 4, size_t(b.width()) * 4);
        }
      });
      still_ = std::move(still);
    }
    return {};
  }
  const size_t layered = paint.filters.size() - (last_shadow ? 1 : 0);
  raster::Layer layer;
  size_t next = 0;
  std::optional<uint64_t> alpha_hash;  // of the layer, when a stage worked it out on its way
  if (const auto* sharpen = layered > 0 ? std::get_if<Unsharp>(&paint.filters[0]) : nullptr) {
    // An unsharp mask first: each row is shaded just before the mask first reads it, and with
    // the shadow next the mask's last pass hashes the alpha the shadow cache is keyed on.
    raster::Layer shaded = raster::Layer::make(mask.bounds);
    const PixelRect b = mask.bounds;
    const raster::SpanShader& span = **shader;
    const std::function<void(int)> produce = [&](int y) {
      span.shade_bytes(y, b.x0, b.width(), mask.row(y), opacity, shaded.row(y));
    };
    const bool shadow_next = last_shadow && layered == 1;
    uint64_t hash = 0;
    layer = raster::unsharp(*pool_, *sharpen, shaded, &produce, shadow_next ? &hash : nullptr);
    if (shadow_next) alpha_hash = hash;
    next = 1;
  } else {
    layer = raster::shade_layer(*pool_, **shader, mask, opacity);
  }
  for (size_t i = next; i < layered; ++i) {
    layer = raster::apply_filter(*pool_, paint.filters[i], std::move(layer), canvas_rect(), shadows_);
  }
  if (last_shadow) {
    const raster::PendingBackground pending = take_pending();
    raster::drop_shadow_onto(*pool_, *last_shadow, layer, target_, s.clip, shadows_, true, alpha_hash,
                             pending.fill ? &pending : nullptr);
  } else {
    raster::composite(*pool_, layer, target_, s.clip);
  }
  return {};
}

}  // namespace ostrel::canvas
