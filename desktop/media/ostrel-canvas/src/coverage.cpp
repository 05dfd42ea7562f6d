// Coverage masks (Cairo's anti-aliased scan conversion into A8 masks, one band at a time, or
// exact area coverage for axis-aligned rectangles) and the compositing loops.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "raster.hpp"

namespace ostrel::canvas::raster {

// An empty overlap comes back as the default rectangle, so callers don't get one with crossed
// edges.
PixelRect intersect(PixelRect a, PixelRect b) {
  PixelRect r{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
  if (r.empty()) return {};
  return r;
}

// The box around both. An empty operand is left out, because its coordinates would otherwise
// stretch the result.
PixelRect unite(PixelRect a, PixelRect b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

namespace {

// Converting a double outside int's range is undefined, so it is capped first; at 1e8 the
// difference of two results still fits in 32 bits.
int clamp_to_int(double v) { return int(std::clamp(v, -1.0e8, 1.0e8)); }

// Adds the outline in the shape's own coordinates; the caller must already have set the transform
// on `cr`.
void append_path(cairo_t* cr, const Shape& shape) {
  if (const auto* rect = std::get_if<Rect>(&shape.geometry)) {
    cairo_rectangle(cr, rect->left, rect->top, rect->width(), rect->height());
  } else if (const auto* rr = std::get_if<RoundedRect>(&shape.geometry)) {
    const Rect& r = rr->rect;
    // Radii are held to half a side so that opposite corners cannot overlap: a width of 10 with rx
    // 8 gives 5.
    const double rx = std::clamp(double(rr->rx), 0.0, std::abs(double(r.width())) / 2);
    const double ry = std::clamp(double(rr->ry), 0.0, std::abs(double(r.height())) / 2);
    if (rx <= 0 || ry <= 0) {
      cairo_rectangle(cr, r.left, r.top, r.width(), r.height());
      return;
    }
    // Four elliptical quarter arcs: each drawn as a circular arc under a scale.
    const double corners[4][3] = {{r.right - rx, r.top + ry, -M_PI / 2},
                                  {r.right - rx, r.bottom - ry, 0},
                                  {r.left + rx, r.bottom - ry, M_PI / 2},
                                  {r.left + rx, r.top + ry, M_PI}};
    // Keeps the first arc from being joined by a line to whatever point came before it.
    cairo_new_sub_path(cr);
    for (const auto& c : corners) {
      // Cairo transforms path points as they are added, so restoring the matrix leaves the arc
      // elliptical and gives the next corner a clean start. Cairo itself draws the straight sides
      // between consecutive arcs.
      cairo_save(cr);
      cairo_translate(cr, c[0], c[1]);
      cairo_scale(cr, rx, ry);
      cairo_arc(cr, 0, 0, 1, c[2], c[2] + M_PI / 2);
      cairo_restore(cr);
    }
    cairo_close_path(cr);
  } else {
    for (const auto& contour : std::get<Path>(shape.geometry).contours) {
      if (contour.empty()) continue;
      cairo_move_to(cr, contour[0].x, contour[0].y);
      for (size_t i = 1; i < contour.size(); ++i) cairo_line_to(cr, contour[i].x, contour[i].y);
      cairo_close_path(cr);
    }
  }
}

Rect shape_bounds(const Shape& shape) {
  if (const auto* rect = std::get_if<Rect>(&shape.geometry)) return *rect;
  if (const auto* rr = std::get_if<RoundedRect>(&shape.geometry)) return rr->rect;
  // Contours have straight edges only, so the box of their points holds the whole path.
  Rect b{INFINITY, INFINITY, -INFINITY, -INFINITY};
  for (const auto& contour : std::get<Path>(shape.geometry).contours) {
    for (Point p : contour) {
      b.left = std::min(b.left, p.x);
      b.top = std::min(b.top, p.y);
      b.right = std::max(b.right, p.x);
      b.bottom = std::max(b.bottom, p.y);
    }
  }
  return b;
}

// Length of [a, a + 1) ∩ [lo, hi].
inline float overlap(float a, float lo, float hi) { return std::clamp(std::min(a + 1, hi) - std::max(a, lo), 0.0f, 1.0f); }

}  // namespace

// The box of the four mapped corners. Its edges come out ordered even when the matrix mirrors the
// rectangle, which the overlap arithmetic in rasterize needs.
Rect map_rect(const Matrix& m, Rect r) {
  const Point p[4] = {m.map({r.left, r.top}), m.map({r.right, r.top}), m.map({r.left, r.bottom}),
                      m.map({r.right, r.bottom})};
  Rect out{p[0].x, p[0].y, p[0].x, p[0].y};
  for (const Point& q : p) {
    out.left = std::min(out.left, q.x);
    out.top = std::min(out.top, q.y);
    out.right = std::max(out.right, q.x);
    out.bottom = std::max(out.bottom, q.y);
  }
  return out;
}

PixelRect round_out(Rect r) {
  // Written as negated comparisons so that NaN edges also give an empty rectangle.
  if (!(r.right > r.left) || !(r.bottom > r.top)) return {};
  return {clamp_to_int(std::floor(r.left)), clamp_to_int(std::floor(r.top)), clamp_to_int(std::ceil(r.right)),
          clamp_to_int(std::ceil(r.bottom))};
}

// Returns coverage only for the part of the shape inside `clip`; the mask stays empty when nothing
// is there. Rectangles under an axis-aligned matrix are computed directly, everything else goes
// through Cairo.
Mask rasterize(ThreadPool& pool, const Shape& shape, const Matrix& ctm, PixelRect clip, bool anti_alias) {
  Mask mask;
  const PixelRect bounds = intersect(round_out(map_rect(ctm, shape_bounds(shape))), clip);
  if (bounds.empty()) return mask;
  mask.bounds = bounds;
  // Cairo demands its own row alignment, so a row may be longer than the width; step through rows
  // by stride.
  mask.stride = size_t(cairo_format_stride_for_width(CAIRO_FORMAT_A8, bounds.width()));
  // Rows are written (or zeroed first) by the bands below, on the pool.
  mask.a.resize(mask.stride * size_t(bounds.height()));

  const auto* rect = std::get_if<Rect>(&shape.geometry);
  if (rect && ctm.axis_aligned() && anti_alias) {
    // Exact area coverage: the product of the row's and the column's overlap with the rectangle.
    const Rect d = map_rect(ctm, *rect);
    std::vector<float> cols(size_t(bounds.width()));
    // A column's horizontal overlap is the same on every row, so it is worked out once.
    for (int x = bounds.x0; x < bounds.x1; ++x) cols[size_t(x - bounds.x0)] = overlap(float(x), d.left, d.right);
    pool.for_rows(bounds.height(), [&](int b0, int b1) {
      for (int y = bounds.y0 + b0; y < bounds.y0 + b1; ++y) {
        const float cy = overlap(float(y), d.top, d.bottom);
        uint8_t* out = mask.a.data() + size_t(y - bounds.y0) * mask.stride;
        // A pixel half covered both ways gets 0.5 × 0.5 × 255 + 0.5 = 64.25, stored as 64.
        for (int i = 0; i < bounds.width(); ++i) out[i] = uint8_t(cols[size_t(i)] * cy * 255.0f + 0.5f);
        std::fill(out + bounds.width(), out + mask.stride, uint8_t(0));
      }
    });
    return mask;
  }

  // Each band scan-converts the whole shape into its own rows; bands are fixed, so the mask is
  // the same for every thread count.
  pool.for_bands(bounds.height(), [&](int b0, int b1) {
    std::memset(mask.a.data() + size_t(b0) * mask.stride, 0, size_t(b1 - b0) * mask.stride);
    // The surface wraps this band's rows of the mask, so Cairo draws in place, and each band has
    // its own surface and context, so threads share no Cairo state.
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        mask.a.data() + size_t(b0) * mask.stride, CAIRO_FORMAT_A8, bounds.width(), b1 - b0, int(mask.stride));
    cairo_t* cr = cairo_create(surface);
    cairo_set_antialias(cr, anti_alias ? CAIRO_ANTIALIAS_GOOD : CAIRO_ANTIALIAS_NONE);
    // Set before the shape's matrix, so it acts after it: points go to canvas pixels first, then
    // to the band's origin. With bounds.y0 = 100 and b0 = 16, canvas row 116 becomes row 0.
    cairo_translate(cr, -bounds.x0, -(bounds.y0 + b0));
    cairo_matrix_t m{ctm.a, ctm.b, ctm.c, ctm.d, ctm.e, ctm.f};
    cairo_transform(cr, &m);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    append_path(cr, shape);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
  });
  return mask;
}

namespace {

}  // namespace

// Blends the shader's premultiplied colour straight onto the target, source over. Nothing is
// clipped here, so the mask's bounds must lie inside the target.
void shade_over(ThreadPool& pool, const SpanShader& shader, const Mask& mask, float opacity, const Target& target) {
  const PixelRect b = mask.bounds;
  if (b.empty()) return;
  const bool opaque = opacity >= 1.0f;
  pool.for_rows(b.height(), [&](int b0, int b1) {
    std::vector<float> span(size_t(b.width()) * 4);
    for (int y = b.y0 + b0; y < b.y0 + b1; ++y) {
      const uint8_t* cov = mask.row(y);
      shader.shade(y, b.x0, b.width(), span.data());
      // Target rows start at canvas column 0, while mask rows start at the mask's left edge.
      uint8_t* dst = target.row(y) + size_t(b.x0) * 4;
      for (int i = 0; i < b.width(); ++i) {
        if (cov[i] == 0) continue;
        const float* s = &span[size_t(i) * 4];
        uint8_t* d = dst + size_t(i) * 4;
        if (cov[i] == 255 && opaque && s[3] >= 1.0f) {
          // Fully covered, fully opaque: the source replaces the pixel.
#if defined(__SSE2__)
          store_pixel(d, _mm_mul_ps(_mm_loadu_ps(s), _mm_set1_ps(255.0f)));
#else
          for (int c = 0; c < 3; ++c) d[c] = to_u8(s[c] * 255.0f);
#endif
          d[3] = 255;
          continue;
        }
        // Takes the shader's 0..1 floats to byte scale. Coverage 128 at opacity 0.5 gives k = 64;
        // an opaque source then has sa = 64 and keeps 1 - 64/255, about 0.75, of the pixel below.
        const float k = float(cov[i]) * (1.0f / 255.0f) * opacity * 255.0f;
        const float sa = s[3] * k;
        if (sa <= 0) continue;
        const float keep = 1.0f - sa * (1.0f / 255.0f);
#if defined(__SSE2__)
        // Alpha is s[3]·k + d[3]·keep like the colours (sa is s[3]·k).
        store_pixel(
            d, _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(s), _mm_set1_ps(k)), _mm_mul_ps(pixel_floats(d), _mm_set1_ps(keep))));
#else
        for (int c = 0; c < 3; ++c) d[c] = to_u8(s[c] * k + float(d[c]) * keep);
        d[3] = to_u8(sa + float(d[3]) * keep);
#endif
      }
    }
  });
}

// Like shade_over, but into a new layer of the mask's bounds, with nothing blended underneath.
Layer shade_layer(ThreadPool& pool, const SpanShader& shader, const Mask& mask, float opacity) {
  Layer layer = Layer::make(mask.bounds);
  const PixelRect b = mask.bounds;
  if (b.empty()) return layer;
  pool.for_rows(b.height(), [&](int b0, int b1) {
    for (int y = b.y0 + b0; y < b.y0 + b1; ++y) shader.shade_bytes(y, b.x0, b.width(), mask.row(y), opacity, layer.row(y));
  });
  return layer;
}

void SpanShader::shade_bytes(int y, int x0, int n, const uint8_t* cov, float opacity, uint8_t* dst) const {
  // One scratch row per thread, kept between calls to save an allocation per row; it is resized
  // each time because widths differ.
  thread_local std::vector<float> span;
  span.resize(size_t(n) * 4);
  shade(y, x0, n, span.data());
  for (int i = 0; i < n; ++i) {
    if (cov[i] == 0) {
      // Uncovered pixels are written as zeros rather than skipped, so the result does not depend
      // on what `dst` held.
      std::fill_n(dst + size_t(i) * 4, 4, uint8_t(0));
      continue;
    }
    const float k = coverage_scale(cov[i], opacity);
#if defined(__SSE2__)
    store_pixel(dst + size_t(i) * 4, _mm_mul_ps(_mm_loadu_ps(&span[size_t(i) * 4]), _mm_set1_ps(k)));
#else
    for (int c = 0; c < 4; ++c) dst[size_t(i) * 4 + size_t(c)] = to_u8(span[size_t(i) * 4 + size_t(c)] * k);
#endif
  }
}

// Blends the part of the layer inside `clip` onto the target; `clip` must itself lie within the
// target.
void composite(ThreadPool& pool, const Layer& layer, const Target& target, PixelRect clip) {
  const PixelRect b = intersect(layer.bounds, clip);
  if (b.empty()) return;
  pool.for_rows(b.height(), [&](int b0, int b1) {
    for (int y = b.y0 + b0; y < b.y0 + b1; ++y) {
      // The source offset counts from the layer's left edge, the target's from column 0: a layer
      // at x = 10 clipped to start at 12 reads from byte 8 and writes from byte 48.
      const uint8_t* src = layer.row(y) + size_t(b.x0 - layer.bounds.x0) * 4;
      uint8_t* dst = target.row(y) + size_t(b.x0) * 4;
      blend_over_run(src, dst, b.width());
    }
  });
}

}  // namespace ostrel::canvas::raster
