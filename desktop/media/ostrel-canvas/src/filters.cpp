// The image filters, each reading a layer (transparent outside its bounds) and writing a new
// one: unsharp mask, pixelation, grainy blur, black region, motion blur and the drop shadow
// (a triple box blur of the alpha, cached while the same alpha comes back).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>

#include "raster.hpp"

#if defined(OSTREL_CANVAS_AVX2)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostrel::canvas::raster {

namespace {

inline uint8_t unit_to_u8(float v) { return uint8_t(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); }

// A layer's pixels as 0..255 floats, four per pixel (for filters that read each pixel many
// times: the conversion is done once).
struct FloatLayer {
  PixelRect bounds;
  std::vector<float, UninitAllocator<float>> px;
};

FloatLayer float_layer(ThreadPool& pool, const Layer& l) {
  FloatLayer f{l.bounds, {}};
  const int w = l.bounds.width();
  f.px.resize(size_t(w) * size_t(l.bounds.height()) * 4);
  pool.for_rows(l.bounds.height(), [&](int b0, int b1) {
    for (int y = b0; y < b1; ++y) {
      const uint8_t* src = l.row(l.bounds.y0 + y);
      float* dst = &f.px[size_t(y) * size_t(w) * 4];
      for (int i = 0; i < w * 4; ++i) dst[i] = float(src[i]);
    }
  });
  return f;
}

#if defined(__SSE2__)
// One pixel's four channels as floats.
[[gnu::always_inline]] inline __m128 channels4(const uint8_t* px) {
  uint32_t word;
  std::memcpy(&word, px, 4);
  const __m128i zero = _mm_setzero_si128();
  return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(word)), zero), zero));
}
[[gnu::always_inline]] inline __m128 channels4(const float* px) { return _mm_loadu_ps(px); }
#endif

// Bilinear read of a layer (its bytes, or its float copy: the same taps, products and sums) at a
// point in device pixels (pixel centres at +0.5), 0..255 floats, transparent outside.
template <class L>
[[gnu::always_inline]] inline void sample_bilinear(const L& l, float px, float py, float* out) {
  const float sx = px - 0.5f, sy = py - 0.5f;
  const int x0 = floor_int(sx), y0 = floor_int(sy);
  const float tx = sx - float(x0), ty = sy - float(y0);
  const int w = l.bounds.width();
  const int lx = x0 - l.bounds.x0, ly = y0 - l.bounds.y0;
  const auto* base = l.px.data();
  if (lx >= 0 && ly >= 0 && lx + 1 < w && ly + 1 < l.bounds.height()) {
    // All four taps inside: no checks.
    const auto* p = base + (size_t(ly) * size_t(w) + size_t(lx)) * 4;
    const auto* q = p + size_t(w) * 4;
    const float w00 = (1 - tx) * (1 - ty), w10 = tx * (1 - ty), w01 = (1 - tx) * ty, w11 = tx * ty;
#if defined(__SSE2__)
    // The four channels as one vector, with the scalar sum's order.
    const __m128 sum = _mm_add_ps(
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(w00), channels4(p)), _mm_mul_ps(_mm_set1_ps(w10), channels4(p + 4))),
                   _mm_mul_ps(_mm_set1_ps(w01), channels4(q))),
        _mm_mul_ps(_mm_set1_ps(w11), channels4(q + 4)));
    _mm_storeu_ps(out, sum);
#else
    for (int c = 0; c < 4; ++c) {
      out[c] = w00 * float(p[c]) + w10 * float(p[c + 4]) + w01 * float(q[c]) + w11 * float(q[c + 4]);
    }
#endif
    return;
  }
  out[0] = out[1] = out[2] = out[3] = 0;
  for (int j = 0; j < 2; ++j) {
    const int y = y0 + j;
    if (y < l.bounds.y0 || y >= l.bounds.y1) continue;
    const float wy = j ? ty : 1 - ty;
    const auto* row = base + size_t(y - l.bounds.y0) * size_t(w) * 4;
    for (int i = 0; i < 2; ++i) {
      const int x = x0 + i;
      if (x < l.bounds.x0 || x >= l.bounds.x1) continue;
      const float wt = wy * (i ? tx : 1 - tx);
      const auto* p = row + size_t(x - l.bounds.x0) * 4;
      for (int c = 0; c < 4; ++c) out[c] += wt * float(p[c]);
    }
  }
}

const uint8_t* pixel_at(const Layer& l, int x, int y) {
  static const uint8_t kClear[4] = {0, 0, 0, 0};
  if (x < l.bounds.x0 || x >= l.bounds.x1 || y < l.bounds.y0 || y >= l.bounds.y1) return kClear;
  return l.row(y) + size_t(x - l.bounds.x0) * 4;
}

Point clamp_step(Point s) {
  auto fix = [](float v) { return std::isnan(v) ? 0.0001f : std::max(v, 0.0001f); };
  return {fix(s.x), fix(s.y)};
}

// ---- unsharp mask ----

// Unpremultiplied colour (0..1) of a premultiplied pixel.
inline void straight(const uint8_t* p, float* c) {
  const float a = float(p[3]) / 255.0f;
  const float k = a > 1e-6f ? 1.0f / (a * 255.0f) : 1.0f / 255.0f;
  for (int i = 0; i < 3; ++i) c[i] = float(p[i]) * k;
}

// The alpha hash of a layer's rows [b0, b1) (rows counted from its top), and of the whole layer
// from its bands' hashes in order.
uint64_t band_alpha_hash(const Layer& in, int b0, int b1);
uint64_t combine_alpha_parts(const std::vector<uint64_t>& parts);

#if defined(OSTREL_CANVAS_AVX2)
// The unsharp mask's SSE2 loops below, eight lanes per vector, each lane with the same
// operations in the same order. Each returns how many pixels (or elements) it did; the narrower
// loops do the rest.

// The luma of unpremultiplied pixels (straight() and the luma's weights).
OSTREL_TARGET_AVX2 int unsharp_luma_avx2(const uint8_t* src, float* row, int width) {
  const __m256i byte = _mm256_set1_epi32(0xFF);
  const __m256 v255 = _mm256_set1_ps(255.0f), inv255 = _mm256_set1_ps(1.0f / 255.0f), one = _mm256_set1_ps(1.0f);
  const __m256 tiny = _mm256_set1_ps(1e-6f);
  const __m256 k_opaque = _mm256_div_ps(one, _mm256_mul_ps(_mm256_div_ps(v255, v255), v255));
  const __m256i alpha_255 = _mm256_set1_epi32(255);
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + x * 4));
    const __m256 r = _mm256_cvtepi32_ps(_mm256_and_si256(px, byte));
    const __m256 gr = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(px, 8), byte));
    const __m256 bl = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(px, 16), byte));
    __m256 k = k_opaque;
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_srli_epi32(px, 24), alpha_255)) != -1) {
      const __m256 a = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(px, 24)), v255);
      const __m256 opaque_enough = _mm256_cmp_ps(a, tiny, _CMP_GT_OS);
      k = _mm256_or_ps(_mm256_and_ps(opaque_enough, _mm256_div_ps(one, _mm256_mul_ps(a, v255))),
                       _mm256_andnot_ps(opaque_enough, inv255));
    }
    const __m256 luma = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.2126f), _mm256_mul_ps(r, k)),
                                                    _mm256_mul_ps(_mm256_set1_ps(0.7152f), _mm256_mul_ps(gr, k))),
                                      _mm256_mul_ps(_mm256_set1_ps(0.0722f), _mm256_mul_ps(bl, k)));
    _mm256_storeu_ps(row + x, luma);
  }
  return x;
}

// The blur of a row of the grid, element by element.
struct UnsharpTaps {
  std::ptrdiff_t ox1, ox2, oy1, oy2;
  float w0, w1, wd, w2, inv_wsum;
};

OSTREL_TARGET_AVX2 int unsharp_blur_avx2(const float* g, float* blurred, int count, const UnsharpTaps& t) {
  const __m256 vw0 = _mm256_set1_ps(t.w0), vw1 = _mm256_set1_ps(t.w1), vwd = _mm256_set1_ps(t.wd),
               vw2 = _mm256_set1_ps(t.w2);
  const __m256 vinv = _mm256_set1_ps(t.inv_wsum);
  const std::ptrdiff_t ox1 = t.ox1, ox2 = t.ox2, oy1 = t.oy1, oy2 = t.oy2;
  int e = 0;
  for (; e + 8 <= count; e += 8) {
    const float* p = g + e;
    const __m256 axis1 = _mm256_add_ps(
        _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(p - ox1), _mm256_loadu_ps(p + ox1)), _mm256_loadu_ps(p - oy1)),
        _mm256_loadu_ps(p + oy1));
    const __m256 diag = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(p - oy1 - ox1), _mm256_loadu_ps(p - oy1 + ox1)),
                                                    _mm256_loadu_ps(p + oy1 - ox1)),
                                      _mm256_loadu_ps(p + oy1 + ox1));
    const __m256 axis2 = _mm256_add_ps(
        _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(p - ox2), _mm256_loadu_ps(p + ox2)), _mm256_loadu_ps(p - oy2)),
        _mm256_loadu_ps(p + oy2));
    const __m256 sum = _mm256_add_ps(
        _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(vw0, _mm256_loadu_ps(p)), _mm256_mul_ps(vw1, axis1)), _mm256_mul_ps(vwd, diag)),
        _mm256_mul_ps(vw2, axis2));
    _mm256_storeu_ps(blurred + e, _mm256_mul_ps(sum, vinv));
  }
  return e;
}

// The sharpened pixels of a row from its luma, its blur and its source pixels.
OSTREL_TARGET_AVX2 int unsharp_out_avx2(const float* g, const float* blurred, const uint8_t* src, uint8_t* dst, int width,
                                        float threshold_value, float amount_value) {
  const __m256i byte = _mm256_set1_epi32(0xFF);
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f);
  const __m256 tiny = _mm256_set1_ps(1e-6f), threshold = _mm256_set1_ps(threshold_value),
               amount = _mm256_set1_ps(amount_value);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256 luma = _mm256_loadu_ps(g + x);
    const __m256 diff = _mm256_sub_ps(luma, _mm256_loadu_ps(blurred + x));
    const __m256 gate = _mm256_and_ps(_mm256_cmp_ps(_mm256_andnot_ps(sign, diff), threshold, _CMP_GT_OS), one);
    const __m256 target = _mm256_add_ps(luma, _mm256_mul_ps(_mm256_mul_ps(gate, amount), diff));
    const __m256 lit = _mm256_cmp_ps(luma, tiny, _CMP_GT_OS);
    const __m256 k = _mm256_or_ps(_mm256_and_ps(lit, _mm256_max_ps(_mm256_div_ps(target, luma), zero)),
                                  _mm256_andnot_ps(lit, one));
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + x * 4));
    const __m256i alpha = _mm256_srli_epi32(px, 24);
    const __m256 cap = _mm256_cvtepi32_ps(alpha);
    const __m256i red = _mm256_and_si256(px, byte), green = _mm256_and_si256(_mm256_srli_epi32(px, 8), byte),
                  blue = _mm256_and_si256(_mm256_srli_epi32(px, 16), byte);
    const __m256i r = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_min_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(red), k), cap), half));
    const __m256i gr =
        _mm256_cvttps_epi32(_mm256_add_ps(_mm256_min_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(green), k), cap), half));
    const __m256i bl = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_min_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(blue), k), cap), half));
    const __m256i out_px = _mm256_or_si256(_mm256_or_si256(r, _mm256_slli_epi32(gr, 8)),
                                           _mm256_or_si256(_mm256_slli_epi32(bl, 16), _mm256_slli_epi32(alpha, 24)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x * 4), out_px);
  }
  return x;
}
#endif

}  // namespace

Layer unsharp(ThreadPool& pool, const Unsharp& f, const Layer& in, const std::function<void(int)>* produce,
              uint64_t* alpha_hash_out) {
  const PixelRect b = in.bounds;
  Layer out = Layer::make(b);
  if (b.empty()) {
    if (alpha_hash_out) *alpha_hash_out = combine_alpha_parts({});
    return out;
  }
  // A grid with a border of two transparent pixels, so taps need no checks: the luma of each
  // unpremultiplied pixel, or (for the colour variant) its three channels.
  const int channels = f.luma_only ? 1 : 3;
  const int pad = 2;
  const int gw = b.width() + 2 * pad, gh = b.height() + 2 * pad;
  std::vector<float, UninitAllocator<float>> grid(size_t(gw) * size_t(gh) * size_t(channels));
  pool.for_rows(gh, [&](int b0, int b1) {
    for (int gy = b0; gy < b1; ++gy) {
      float* g = &grid[size_t(gy) * size_t(gw) * size_t(channels)];
      const int y = gy - pad;
      if (y < 0 || y >= b.height()) {
        std::fill_n(g, size_t(gw) * size_t(channels), 0.0f);
        continue;
      }
      std::fill_n(g, size_t(pad * channels), 0.0f);
      std::fill_n(g + size_t((pad + b.width()) * channels), size_t(pad * channels), 0.0f);
      if (produce) (*produce)(b.y0 + y);
      const uint8_t* src = in.row(b.y0 + y);
      float* row = g + pad * channels;
      int x = 0;
#if defined(OSTREL_CANVAS_AVX2)
      if (channels == 1 && avx2_kernels_active()) x = unsharp_luma_avx2(src, row, b.width());
#endif
#if defined(__SSE2__)
      if (channels == 1) {
        // Four pixels per vector, each lane with straight()'s and the luma's arithmetic.
        const __m128i byte = _mm_set1_epi32(0xFF);
        const __m128 v255 = _mm_set1_ps(255.0f), inv255 = _mm_set1_ps(1.0f / 255.0f), one = _mm_set1_ps(1.0f);
        const __m128 tiny = _mm_set1_ps(1e-6f);
        // k of an opaque pixel (alpha 255 / 255 is exactly 1): the same quotient, computed once.
        const __m128 k_opaque = _mm_div_ps(one, _mm_mul_ps(_mm_div_ps(v255, v255), v255));
        const __m128i alpha_255 = _mm_set1_epi32(255);
        for (; x + 4 <= b.width(); x += 4) {
          const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x * 4));
          const __m128 r = _mm_cvtepi32_ps(_mm_and_si128(px, byte));
          const __m128 gr = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(px, 8), byte));
          const __m128 bl = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(px, 16), byte));
          __m128 k = k_opaque;
          if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_srli_epi32(px, 24), alpha_255)) != 0xFFFF) {
            const __m128 a = _mm_div_ps(_mm_cvtepi32_ps(_mm_srli_epi32(px, 24)), v255);
            const __m128 opaque_enough = _mm_cmpgt_ps(a, tiny);
            k = _mm_or_ps(_mm_and_ps(opaque_enough, _mm_div_ps(one, _mm_mul_ps(a, v255))),
                          _mm_andnot_ps(opaque_enough, inv255));
          }
          const __m128 luma = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.2126f), _mm_mul_ps(r, k)),
                                                    _mm_mul_ps(_mm_set1_ps(0.7152f), _mm_mul_ps(gr, k))),
                                         _mm_mul_ps(_mm_set1_ps(0.0722f), _mm_mul_ps(bl, k)));
          _mm_storeu_ps(row + x, luma);
        }
      }
#endif
      for (; x < b.width(); ++x) {
        float c[3];
        straight(src + x * 4, c);
        if (channels == 1) {
          row[x] = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
        } else {
          for (int ch = 0; ch < 3; ++ch) row[x * 3 + ch] = c[ch];
        }
      }
    }
  });
  const float radius = std::max(f.radius, 1e-6f);
  auto weight = [&](float d) { return std::exp(-0.5f * (d / radius) * (d / radius)); };
  const float w0 = 1.0f, w1 = weight(1.0f), wd = weight(1.41421356237f), w2 = weight(2.0f);
  const float inv_wsum = 1.0f / std::max(w0 + 4 * w1 + 4 * wd + 4 * w2, 1e-6f);
  // Tap offsets follow the pixel step, rounded to whole pixels of the grid.
  const Point step = clamp_step(f.pixel_step);
  const int sx = std::max(1, int(std::lround(step.x))), sy = std::max(1, int(std::lround(step.y)));
  const std::ptrdiff_t cs = channels;
  const std::ptrdiff_t ox1 = std::min(sx, pad) * cs, ox2 = std::min(2 * sx, pad) * cs;
  const std::ptrdiff_t oy1 = std::min(sy, pad) * std::ptrdiff_t(gw) * cs, oy2 = std::min(2 * sy, pad) * std::ptrdiff_t(gw) * cs;
  auto blur_at = [&](const float* p) {
    const float axis1 = p[-ox1] + p[ox1] + p[-oy1] + p[oy1];
    const float diag = p[-oy1 - ox1] + p[-oy1 + ox1] + p[oy1 - ox1] + p[oy1 + ox1];
    const float axis2 = p[-ox2] + p[ox2] + p[-oy2] + p[oy2];
    return (w0 * p[0] + w1 * axis1 + wd * diag + w2 * axis2) * inv_wsum;
  };
  // The blur of a whole row first, element by element of the grid (a luma or one channel):
  // four neighbouring elements per vector, each with blur_at's sums in blur_at's order.
  const int row_elems = b.width() * channels;
  auto blur_row = [&](const float* g, float* blurred) {
    int e = 0;
#if defined(OSTREL_CANVAS_AVX2)
    if (avx2_kernels_active()) e = unsharp_blur_avx2(g, blurred, row_elems, {ox1, ox2, oy1, oy2, w0, w1, wd, w2, inv_wsum});
#endif
#if defined(__SSE2__)
    const __m128 vw0 = _mm_set1_ps(w0), vw1 = _mm_set1_ps(w1), vwd = _mm_set1_ps(wd), vw2 = _mm_set1_ps(w2);
    const __m128 vinv = _mm_set1_ps(inv_wsum);
    for (; e + 4 <= row_elems; e += 4) {
      const float* p = g + e;
      const __m128 axis1 =
          _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_loadu_ps(p - ox1), _mm_loadu_ps(p + ox1)), _mm_loadu_ps(p - oy1)),
                     _mm_loadu_ps(p + oy1));
      const __m128 diag = _mm_add_ps(
          _mm_add_ps(_mm_add_ps(_mm_loadu_ps(p - oy1 - ox1), _mm_loadu_ps(p - oy1 + ox1)), _mm_loadu_ps(p + oy1 - ox1)),
          _mm_loadu_ps(p + oy1 + ox1));
      const __m128 axis2 =
          _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_loadu_ps(p - ox2), _mm_loadu_ps(p + ox2)), _mm_loadu_ps(p - oy2)),
                     _mm_loadu_ps(p + oy2));
      const __m128 sum = _mm_add_ps(
          _mm_add_ps(_mm_add_ps(_mm_mul_ps(vw0, _mm_loadu_ps(p)), _mm_mul_ps(vw1, axis1)), _mm_mul_ps(vwd, diag)),
          _mm_mul_ps(vw2, axis2));
      _mm_storeu_ps(blurred + e, _mm_mul_ps(sum, vinv));
    }
#endif
    for (; e < row_elems; ++e) blurred[e] = blur_at(g + e);
  };
  // With the alpha hash asked for, in the hash's own bands, each band hashed once written.
  const int bands = (b.height() + ThreadPool::kBandRows - 1) / ThreadPool::kBandRows;
  std::vector<uint64_t> parts(alpha_hash_out ? size_t(bands) : 0, 0);
  pool.for_chunks(b.height(), alpha_hash_out ? ThreadPool::kBandRows : ThreadPool::kRowChunk, [&](int b0, int b1) {
    // Each row's blur is written whole before it is read.
    thread_local std::vector<float> blurred;
    blurred.resize(static_cast<size_t>(row_elems));
    for (int y = b0; y < b1; ++y) {
      const uint8_t* src = in.row(b.y0 + y);
      uint8_t* dst = out.row(b.y0 + y);
      const float* g = &grid[(size_t(y + pad) * size_t(gw) + pad) * size_t(channels)];
      blur_row(g, blurred.data());
      int x = 0;
#if defined(OSTREL_CANVAS_AVX2)
      if (channels == 1 && avx2_kernels_active()) {
        x = unsharp_out_avx2(g, blurred.data(), src, dst, b.width(), f.threshold, f.amount);
      }
#endif
#if defined(__SSE2__)
      if (channels == 1) {
        // Four pixels per vector with the per-pixel rule below, lane by lane. A transparent
        // pixel comes out as zeros here too: its colour is capped at its alpha, 0.
        const __m128i byte = _mm_set1_epi32(0xFF);
        const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), half = _mm_set1_ps(0.5f);
        const __m128 tiny = _mm_set1_ps(1e-6f), threshold = _mm_set1_ps(f.threshold), amount = _mm_set1_ps(f.amount);
        const __m128 sign = _mm_set1_ps(-0.0f);
        for (; x + 4 <= b.width(); x += 4) {
          const __m128 luma = _mm_loadu_ps(g + x);
          const __m128 diff = _mm_sub_ps(luma, _mm_loadu_ps(&blurred[size_t(x)]));
          const __m128 gate = _mm_and_ps(_mm_cmpgt_ps(_mm_andnot_ps(sign, diff), threshold), one);
          const __m128 target = _mm_add_ps(luma, _mm_mul_ps(_mm_mul_ps(gate, amount), diff));
          const __m128 lit = _mm_cmpgt_ps(luma, tiny);
          const __m128 k =
              _mm_or_ps(_mm_and_ps(lit, _mm_max_ps(_mm_div_ps(target, luma), zero)), _mm_andnot_ps(lit, one));
          const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x * 4));
          const __m128i alpha = _mm_srli_epi32(px, 24);
          const __m128 cap = _mm_cvtepi32_ps(alpha);
          auto channel = [&](int shift) {
            const __m128 c = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(px, shift), byte));
            return _mm_cvttps_epi32(_mm_add_ps(_mm_min_ps(_mm_mul_ps(c, k), cap), half));
          };
          const __m128i out_px = _mm_or_si128(_mm_or_si128(channel(0), _mm_slli_epi32(channel(8), 8)),
                                              _mm_or_si128(_mm_slli_epi32(channel(16), 16), _mm_slli_epi32(alpha, 24)));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x * 4), out_px);
        }
      }
#endif
      for (; x < b.width(); ++x) {
        const uint8_t alpha = src[x * 4 + 3];
        uint8_t* d = dst + x * 4;
        if (alpha == 0) {
          d[0] = d[1] = d[2] = d[3] = 0;
          continue;
        }
        if (channels == 1) {
          // Scaling the colour by target / source luma, then clamping the unpremultiplied colour
          // to 1, is min(premultiplied × k, alpha) in premultiplied bytes.
          const float* p = g + x;
          const float luma = p[0];
          const float diff = luma - blurred[size_t(x)];
          const float gate = std::abs(diff) > f.threshold ? 1.0f : 0.0f;
          const float target = luma + gate * f.amount * diff;
          const float k = luma > 1e-6f ? std::max(target / luma, 0.0f) : 1.0f;
          const float cap = float(alpha);
          for (int ch = 0; ch < 3; ++ch) d[ch] = uint8_t(std::min(float(src[x * 4 + ch]) * k, cap) + 0.5f);
          d[3] = alpha;
          continue;
        }
        const float* c = g + x * 3;
        float blur[3];
        for (int ch = 0; ch < 3; ++ch) blur[ch] = blurred[size_t(x) * 3 + size_t(ch)];
        const float luma_src = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
        const float luma_blur = 0.2126f * blur[0] + 0.7152f * blur[1] + 0.0722f * blur[2];
        const float gate = std::abs(luma_src - luma_blur) > f.threshold ? 1.0f : 0.0f;
        const float a = float(alpha) / 255.0f;
        for (int ch = 0; ch < 3; ++ch) {
          d[ch] = unit_to_u8(std::clamp(c[ch] + gate * f.amount * (c[ch] - blur[ch]), 0.0f, 1.0f) * a);
        }
        d[3] = alpha;
      }
    }
    // The output's alpha is the input's: the hash of either.
    if (alpha_hash_out) parts[size_t(b0 / ThreadPool::kBandRows)] = band_alpha_hash(out, b0, b1);
  });
  if (alpha_hash_out) *alpha_hash_out = combine_alpha_parts(parts);
  return out;
}

namespace {

// ---- screen blur regions ----

Layer pixelate(ThreadPool& pool, const Pixelate& f, const Layer& in) {
  Layer out = in;
  const PixelRect b = in.bounds;
  const Point step = clamp_step(f.pixel_step);
  const float size = std::max(f.block_size, 1.0f);
  const float rx = f.rect.left, ry = f.rect.top, rw = f.rect.width(), rh = f.rect.height();
  pool.for_rows(b.height(), [&](int b0, int b1) {
    for (int y = b.y0 + b0; y < b.y0 + b1; ++y) {
      const float py = (float(y) + 0.5f) / step.y;
      if (!(ry <= py && py <= ry + rh)) continue;
      const float qy = (std::floor((py - ry) / size) * size + ry + size * 0.5f) * step.y;
      uint8_t* dst = out.row(y);
      for (int x = b.x0; x < b.x1; ++x) {
        const float px = (float(x) + 0.5f) / step.x;
        if (!(rx <= px && px <= rx + rw)) continue;
        const float qx = (std::floor((px - rx) / size) * size + rx + size * 0.5f) * step.x;
        const uint8_t* s = pixel_at(in, floor_int(qx), floor_int(qy));
        std::copy(s, s + 4, dst + size_t(x - b.x0) * 4);
      }
    }
  });
  return out;
}

inline float fract(float v) { return v - float(floor_int(v)); }

Layer grainy(ThreadPool& pool, const GrainyBlur& f, const Layer& in) {
  Layer out = in;
  const PixelRect b = in.bounds;
  const Point step = clamp_step(f.pixel_step);
  const float rx = f.rect.left, ry = f.rect.top, rw = f.rect.width(), rh = f.rect.height();
  const float lo_x = rx + 0.5f, lo_y = ry + 0.5f;
  const float hi_x = std::max(rx + rw - 0.5f, lo_x), hi_y = std::max(ry + rh - 0.5f, lo_y);
  constexpr int kSamples = 40;
  constexpr float kGolden = 2.39996323f, kPi = 3.14159265f;
  float radius[kSamples], cos_i[kSamples], sin_i[kSamples];
  for (int i = 0; i < kSamples; ++i) {
    const float t = float(i) / float(kSamples);
    radius[i] = 150.0f * std::sqrt(0.35f + 0.65f * t);
    cos_i[i] = std::cos(float(i) * kGolden);
    sin_i[i] = std::sin(float(i) * kGolden);
  }
  pool.for_rows(b.height(), [&](int b0, int b1) {
    for (int y = b.y0 + b0; y < b.y0 + b1; ++y) {
      const float py = (float(y) + 0.5f) / step.y;
      if (!(ry <= py && py < ry + rh)) continue;
      uint8_t* dst = out.row(y);
      for (int x = b.x0; x < b.x1; ++x) {
        const float px = (float(x) + 0.5f) / step.x;
        if (!(rx <= px && px < rx + rw)) continue;
        float ax = fract(px * 0.1031f), ay = fract(py * 0.1031f), az = fract(px * 0.1031f);
        const float dot = ax * (ay + 33.33f) + ay * (az + 33.33f) + az * (ax + 33.33f);
        ax += dot, ay += dot, az += dot;
        const float n = fract((ax + ay) * az);
        const float jitter = (n - 0.5f) * 15.0f;
        const float cn = std::cos(n * 2 * kPi), sn = std::sin(n * 2 * kPi);
        float sum[4] = {0, 0, 0, 0};
        for (int i = 0; i < kSamples; ++i) {
          const float r = radius[i] + jitter;
          // cos and sin of i·golden + n·2π by the angle sum.
          const float c = cos_i[i] * cn - sin_i[i] * sn;
          const float s = sin_i[i] * cn + cos_i[i] * sn;
          const float qx = std::clamp(px + r * c, lo_x, hi_x) * step.x;
          const float qy = std::clamp(py + r * s, lo_y, hi_y) * step.y;
          float v[4];
          sample_bilinear(in, qx, qy, v);
          for (int ch = 0; ch < 4; ++ch) sum[ch] += v[ch];
        }
        for (int ch = 0; ch < 4; ++ch) dst[size_t(x - b.x0) * 4 + size_t(ch)] = unit_to_u8(sum[ch] / kSamples / 255.0f);
      }
    }
  });
  return out;
}

Layer black_region(ThreadPool& pool, const BlackRegion& f, const Layer& in) {
  Layer out = in;
  const PixelRect b = in.bounds;
  const Point step = clamp_step(f.pixel_step);
  pool.for_rows(b.height(), [&](int b0, int b1) {
    for (int y = b.y0 + b0; y < b.y0 + b1; ++y) {
      const float py = (float(y) + 0.5f) / step.y;
      if (!(f.rect.top <= py && py <= f.rect.bottom)) continue;
      uint8_t* dst = out.row(y);
      for (int x = b.x0; x < b.x1; ++x) {
        const float px = (float(x) + 0.5f) / step.x;
        if (!(f.rect.left <= px && px <= f.rect.right)) continue;
        uint8_t* d = dst + size_t(x - b.x0) * 4;
        d[0] = d[1] = d[2] = 0;
        d[3] = 255;
      }
    }
  });
  return out;
}

// ---- motion blur ----

#if defined(__SSE2__)
// floor_int of four values.
inline __m128i floor_int4(__m128 v) {
  const __m128 above = _mm_cmpgt_ps(v, _mm_set1_ps(-1e9f)), below = _mm_cmplt_ps(v, _mm_set1_ps(1e9f));
  const __m128 capped = _mm_or_ps(_mm_and_ps(below, v), _mm_andnot_ps(below, _mm_set1_ps(1e9f)));
  const __m128 r = _mm_or_ps(_mm_and_ps(above, capped), _mm_andnot_ps(above, _mm_set1_ps(-1e9f)));
  const __m128i i = _mm_cvttps_epi32(r);
  return _mm_add_epi32(i, _mm_castps_si128(_mm_cmplt_ps(r, _mm_cvtepi32_ps(i))));
}

// The four lanes' products of one tap's bilinear weights with its four neighbours, summed as
// sample_bilinear sums them; lane j of the weights is the tap's.
template <int j>
[[gnu::always_inline]] inline __m128 bilinear_tap(const float* p, size_t row_floats, __m128 w00, __m128 w10, __m128 w01,
                                                  __m128 w11) {
  constexpr int k = _MM_SHUFFLE(j, j, j, j);
  const float* q = p + row_floats;
  return _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_shuffle_ps(w00, w00, k), _mm_loadu_ps(p)),
                                          _mm_mul_ps(_mm_shuffle_ps(w10, w10, k), _mm_loadu_ps(p + 4))),
                               _mm_mul_ps(_mm_shuffle_ps(w01, w01, k), _mm_loadu_ps(q))),
                    _mm_mul_ps(_mm_shuffle_ps(w11, w11, k), _mm_loadu_ps(q + 4)));
}

// The taps of a pixel's smear along one axis. The blur vector's x depends on the column alone
// and its y on the row alone, so the taps' columns (and rows) and their weights are worked out
// once per column (and row) of the layer instead of once per pixel, with the same operations.
struct SmearAxis {
  // Tap i reads the layer's cell at offset[i] floats along this axis (lx · 4 for columns, ly · w · 4
  // for rows; a layer within a 16384-pixel canvas keeps both sums within 32 bits), weighted by
  // t[i] towards the next cell and u[i] = 1 - t[i] towards this one; q[i] is its clamped position.
  alignas(16) int32_t offset[20];
  alignas(16) float t[20];
  alignas(16) float u[20];
  alignas(16) float q[20];
  // Bit i: tap i's cell and the next one along this axis are inside the layer.
  uint32_t inside = 0;
};

// p + v · c for each tap offset c, clamped to [1, hi], as the layer's cells of `size` from `origin`.
void smear_axis(float p, float v, float hi, int origin, int size, int32_t scale, SmearAxis& out) {
  alignas(16) static const auto kOffsets = [] {
    std::array<float, 20> c{};
    for (int i = 0; i < 20; ++i) c[size_t(i)] = (float(i) + 0.5f) / 20.0f - 0.5f;
    return c;
  }();
  const __m128 one = _mm_set1_ps(1.0f), half = _mm_set1_ps(0.5f), vhi = _mm_set1_ps(std::max(1.0f, hi));
  const __m128 vp = _mm_set1_ps(p), vv = _mm_set1_ps(v);
  out.inside = 0;
  for (int g = 0; g < 20; g += 4) {
    const __m128 q = _mm_min_ps(vhi, _mm_max_ps(one, _mm_add_ps(vp, _mm_mul_ps(vv, _mm_load_ps(&kOffsets[size_t(g)])))));
    const __m128 sq = _mm_sub_ps(q, half);
    const __m128i cell = floor_int4(sq);
    const __m128 t = _mm_sub_ps(sq, _mm_cvtepi32_ps(cell));
    _mm_store_ps(&out.q[g], q);
    _mm_store_ps(&out.t[g], t);
    _mm_store_ps(&out.u[g], _mm_sub_ps(one, t));
    alignas(16) int32_t cells[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(cells), _mm_sub_epi32(cell, _mm_set1_epi32(origin)));
    for (int j = 0; j < 4; ++j) {
      const bool inside = cells[j] >= 0 && cells[j] + 1 < size;
      out.offset[g + j] = inside ? cells[j] * scale : 0;
      out.inside |= uint32_t(inside) << (g + j);
    }
  }
}

// The twenty taps of one pixel's smear added up (the channels of one tap per vector, in tap
// order), with sample_bilinear's weights, products and sums: four taps whose cells are all
// inside the layer at a time, with their weights in registers; the others one by one.
__m128 motion_taps(const FloatLayer& source, const SmearAxis& column, const SmearAxis& row) {
  const size_t row_floats = size_t(source.bounds.width()) * 4;
  const float* base = source.px.data();
  const uint32_t inside = column.inside & row.inside;
  __m128 sum = _mm_setzero_ps();
  for (int g = 0; g < 20; g += 4) {
    if (((inside >> g) & 0xF) == 0xF) {
      const __m128 tx = _mm_load_ps(&column.t[g]), ux = _mm_load_ps(&column.u[g]);
      const __m128 ty = _mm_load_ps(&row.t[g]), uy = _mm_load_ps(&row.u[g]);
      const __m128 w00 = _mm_mul_ps(ux, uy), w10 = _mm_mul_ps(tx, uy), w01 = _mm_mul_ps(ux, ty), w11 = _mm_mul_ps(tx, ty);
      auto at = [&](int j) { return base + size_t(column.offset[g + j]) + size_t(row.offset[g + j]); };
      sum = _mm_add_ps(sum, bilinear_tap<0>(at(0), row_floats, w00, w10, w01, w11));
      sum = _mm_add_ps(sum, bilinear_tap<1>(at(1), row_floats, w00, w10, w01, w11));
      sum = _mm_add_ps(sum, bilinear_tap<2>(at(2), row_floats, w00, w10, w01, w11));
      sum = _mm_add_ps(sum, bilinear_tap<3>(at(3), row_floats, w00, w10, w01, w11));
      continue;
    }
    for (int j = 0; j < 4; ++j) {
      alignas(16) float one_tap[4];
      sample_bilinear(source, column.q[g + j], row.q[g + j], one_tap);
      sum = _mm_add_ps(sum, _mm_load_ps(one_tap));
    }
  }
  return sum;
}
#endif

Layer motion_blur(ThreadPool& pool, const MotionBlur& f, const Layer& in, PixelRect canvas) {
  if (f.current == f.previous || in.bounds.empty()) return in;
  const float cw = f.current.width(), ch = f.current.height();
  if (cw == 0 || ch == 0) return in;
  const float pw = f.previous.width(), ph = f.previous.height();
  auto vec = [&](float x, float y, float* vx, float* vy) {
    const float ux = (x - f.current.left) / cw, uy = (y - f.current.top) / ch;
    *vx = (x - (ux * pw + f.previous.left)) * f.strength;
    *vy = (y - (uy * ph + f.previous.top)) * f.strength;
  };
  // The smear reaches half the blur vector beyond the content; the vector is affine in the
  // position, so its largest length over a rectangle is at a corner.
  PixelRect b = in.bounds;
  for (int pass = 0; pass < 2; ++pass) {
    float reach = 0;
    for (float x : {float(b.x0), float(b.x1)}) {
      for (float y : {float(b.y0), float(b.y1)}) {
        float vx, vy;
        vec(x, y, &vx, &vy);
        reach = std::max({reach, std::abs(vx), std::abs(vy)});
      }
    }
    const int grow = int(std::ceil(reach * 0.5f)) + 1;
    b = intersect(PixelRect{in.bounds.x0 - grow, in.bounds.y0 - grow, in.bounds.x1 + grow, in.bounds.y1 + grow}, canvas);
  }
  Layer out = Layer::make(b);
  const float max_x = f.image_size.x - 1, max_y = f.image_size.y - 1;
  // Each pixel of the layer is read by some eighty taps: as floats once.
  const FloatLayer source = float_layer(pool, in);
#if defined(__SSE2__)
  // The taps' columns of every column of the output.
  std::vector<SmearAxis> columns(size_t(b.width()));
  pool.for_chunks(b.width(), 64, [&](int c0, int c1) {
    for (int x = b.x0 + c0; x < b.x0 + c1; ++x) {
      const float px = float(x) + 0.5f;
      float vx, vy;
      vec(px, float(b.y0) + 0.5f, &vx, &vy);
      smear_axis(px, vx, max_x, source.bounds.x0, source.bounds.width(), 4, columns[size_t(x - b.x0)]);
    }
  });
  const int32_t row_scale = int32_t(source.bounds.width()) * 4;
#endif
  pool.for_rows(b.height(), [&](int b0, int b1) {
#if defined(__SSE2__)
    const __m128 twenty = _mm_set1_ps(20.0f), v255 = _mm_set1_ps(255.0f), unit = _mm_set1_ps(1.0f);
    const __m128 round_half = _mm_set1_ps(0.5f);
    SmearAxis row;
#endif
    for (int y = b.y0 + b0; y < b.y0 + b1; ++y) {
      uint8_t* dst = out.row(y);
#if defined(__SSE2__)
      {
        const float py = float(y) + 0.5f;
        float vx, vy;
        vec(float(b.x0) + 0.5f, py, &vx, &vy);
        smear_axis(py, vy, max_y, source.bounds.y0, source.bounds.height(), row_scale, row);
      }
#endif
      for (int x = b.x0; x < b.x1; ++x) {
#if defined(__SSE2__)
        // unit_to_u8(sum / 20 / 255) of the four channels.
        const __m128 mean = _mm_div_ps(_mm_div_ps(motion_taps(source, columns[size_t(x - b.x0)], row), twenty), v255);
        const __m128i bytes = _mm_cvttps_epi32(
            _mm_add_ps(_mm_mul_ps(_mm_min_ps(_mm_max_ps(mean, _mm_setzero_ps()), unit), v255), round_half));
        const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(bytes, bytes), bytes);
        const uint32_t word = uint32_t(_mm_cvtsi128_si32(packed));
        std::memcpy(dst + size_t(x - b.x0) * 4, &word, 4);
#else
        const float px = float(x) + 0.5f, py = float(y) + 0.5f;
        float vx, vy;
        vec(px, py, &vx, &vy);
        float sum[4] = {0, 0, 0, 0};
        for (int i = 0; i < 20; ++i) {
          const float c = (float(i) + 0.5f) / 20.0f - 0.5f;
          const float qx = std::clamp(px + vx * c, 1.0f, std::max(1.0f, max_x));
          const float qy = std::clamp(py + vy * c, 1.0f, std::max(1.0f, max_y));
          float v[4];
          sample_bilinear(source, qx, qy, v);
          for (int k = 0; k < 4; ++k) sum[k] += v[k];
        }
        for (int k = 0; k < 4; ++k) dst[size_t(x - b.x0) * 4 + size_t(k)] = unit_to_u8(sum[k] / 20.0f / 255.0f);
#endif
      }
    }
  });
  return out;
}

// ---- drop shadow ----

// Widths of three boxes whose repeated average approximates a Gaussian of `sigma`.
void box_sizes(float sigma, int sizes[3]) {
  const double ideal = std::sqrt(12.0 * double(sigma) * sigma / 3.0 + 1.0);
  int lower = int(std::floor(ideal));
  if (lower % 2 == 0) --lower;
  const int upper = lower + 2;
  const double m_ideal = (12.0 * sigma * sigma - 3.0 * lower * lower - 12.0 * lower - 9.0) / (-4.0 * lower - 4.0);
  const int m = int(std::lround(m_ideal));
  for (int i = 0; i < 3; ++i) sizes[i] = std::max(1, i < m ? lower : upper);
}

// One box pass along rows (horizontal) or columns of a w × h grid, from `src` into `dst`.
void box_pass(ThreadPool& pool, const float* src, float* dst, int w, int h, int size, bool horizontal) {
  const int r = size / 2;
  const float inv = 1.0f / float(size);
  if (horizontal) {
    pool.for_bands(h, [&](int b0, int b1) {
      for (int y = b0; y < b1; ++y) {
        const float* s = src + size_t(y) * size_t(w);
        float* d = dst + size_t(y) * size_t(w);
        // Running sum in double keeps the result independent of the row's length.
        double acc = 0;
        for (int x = 0; x <= std::min(r, w - 1); ++x) acc += s[x];
        for (int x = 0; x < w; ++x) {
          d[x] = float(acc) * inv;
          const int add = x + r + 1, drop = x - r;
          if (add < w) acc += s[add];
          if (drop >= 0) acc -= s[drop];
        }
      }
    });
  } else {
    constexpr int kColumns = 64;
    pool.for_chunks(w, kColumns, [&](int c0, int c1) {
      std::vector<double> acc(size_t(c1 - c0), 0.0);
      for (int y = 0; y <= std::min(r, h - 1); ++y) {
        for (int x = c0; x < c1; ++x) acc[size_t(x - c0)] += src[size_t(y) * size_t(w) + size_t(x)];
      }
      for (int y = 0; y < h; ++y) {
        const int add = y + r + 1, drop = y - r;
        for (int x = c0; x < c1; ++x) {
          double& a = acc[size_t(x - c0)];
          dst[size_t(y) * size_t(w) + size_t(x)] = float(a) * inv;
          if (add < h) a += src[size_t(add) * size_t(w) + size_t(x)];
          if (drop >= 0) a -= src[size_t(drop) * size_t(w) + size_t(x)];
        }
      }
    });
  }
}

uint64_t band_alpha_hash(const Layer& in, int b0, int b1) {
  // The alpha bytes of four pixels at a time, folded into one word and mixed in with a multiply;
  // sixteen pixels a step go to four chains of their own (four multiplies in flight instead of
  // one after another), which are folded into the row's hash at the row's end.
  const int w = in.bounds.width();
  uint64_t hash = 1469598103934665603ull;
  constexpr uint64_t kAlphas = 0xFF000000FF000000ull, kMix = 0x9E3779B97F4A7C15ull;
  auto alphas = [](const uint8_t* p) {
    uint64_t lo, hi;
    std::memcpy(&lo, p, 8);
    std::memcpy(&hi, p + 8, 8);
    return (lo & kAlphas) | ((hi & kAlphas) >> 8);
  };
  auto mix = [](uint64_t h, uint64_t word) {
    h = (h ^ word) * kMix;
    return h ^ (h >> 29);
  };
  for (int y = b0; y < b1; ++y) {
    const uint8_t* row = in.row(in.bounds.y0 + y);
    int x = 0;
    if (w >= 16) {
      uint64_t h0 = hash, h1 = hash + 1, h2 = hash + 2, h3 = hash + 3;
      for (; x + 16 <= w; x += 16) {
        const uint8_t* p = row + x * 4;
        h0 = mix(h0, alphas(p));
        h1 = mix(h1, alphas(p + 16));
        h2 = mix(h2, alphas(p + 32));
        h3 = mix(h3, alphas(p + 48));
      }
      hash = mix(mix(mix(mix(hash, h0), h1), h2), h3);
    }
    for (; x + 4 <= w; x += 4) hash = mix(hash, alphas(row + x * 4));
    for (; x < w; ++x) hash = (hash ^ row[x * 4 + 3]) * 1099511628211ull;
  }
  return hash;
}

uint64_t combine_alpha_parts(const std::vector<uint64_t>& parts) {
  uint64_t hash = 0;
  for (uint64_t p : parts) hash = (hash ^ p) * 0x9E3779B97F4A7C15ull + 1;
  return hash;
}

uint64_t alpha_hash(ThreadPool& pool, const Layer& in) {
  const int h = in.bounds.height();
  const int bands = (h + ThreadPool::kBandRows - 1) / ThreadPool::kBandRows;
  std::vector<uint64_t> parts(size_t(bands), 0);
  pool.for_bands(h, [&](int b0, int b1) { parts[size_t(b0 / ThreadPool::kBandRows)] = band_alpha_hash(in, b0, b1); });
  return combine_alpha_parts(parts);
}

ShadowCache::Entry& blurred_alpha(ThreadPool& pool, const Layer& in, float sigma, ShadowCache& cache,
                                  std::optional<uint64_t> known_hash = std::nullopt) {
  const uint64_t hash = known_hash ? *known_hash : alpha_hash(pool, in);
  if (auto* hit = cache.find(in.bounds, sigma, hash)) {
    hit->uses = std::min(hit->uses + 1, 2);
    return *hit;
  }
  ShadowCache::Entry entry;
  entry.bounds = in.bounds;
  entry.sigma = sigma;
  entry.hash = hash;
  int sizes[3] = {1, 1, 1};
  if (sigma > 0) box_sizes(sigma, sizes);
  entry.pad = sizes[0] / 2 + sizes[1] / 2 + sizes[2] / 2 + 1;
  const int w = in.bounds.width() + 2 * entry.pad, h = in.bounds.height() + 2 * entry.pad;
  std::vector<float> a(size_t(w) * size_t(h), 0.0f), b(a.size(), 0.0f);
  pool.for_bands(in.bounds.height(), [&](int b0, int b1) {
    for (int y = b0; y < b1; ++y) {
      const uint8_t* row = in.row(in.bounds.y0 + y);
      float* g = &a[size_t(y + entry.pad) * size_t(w) + size_t(entry.pad)];
      for (int x = 0; x < in.bounds.width(); ++x) g[x] = float(row[x * 4 + 3]) / 255.0f;
    }
  });
  if (sigma > 0) {
    for (int i = 0; i < 3; ++i) {
      box_pass(pool, a.data(), b.data(), w, h, sizes[i], true);
      box_pass(pool, b.data(), a.data(), w, h, sizes[i], false);
    }
  }
  entry.blurred = std::move(a);
  entry.uses = 1;
  return *cache.insert(std::move(entry));
}

}  // namespace

namespace {

// Calls write(x, y, content pixel, shadow alpha s) for every pixel of the shadow's reach inside
// `area`: the caller combines content and shadow. A run of opaque content pixels, which hide
// the shadow and come out as they are, goes to copy(x, y, first pixel, count) instead.
//
// With `write4` (not nullptr), four neighbouring pixels whose taps are all inside the grid and
// whose content is all inside the layer (or all outside it) go to write4(x, y, content of the
// four or nullptr, the four shadow alphas), each lane with the sums of the one-pixel path.
//
// With `outside` (not nullptr), the pixels with no content over them are not sampled: each of
// their runs in a row (up to the layer's columns, or to the end of `area`) goes to
// outside(x, y, count) instead. The walk reaches the layer's first and last column of every row
// the same way whatever the content, so a run is the same run in every draw of one area.
template <class Write, class Copy, class Write4 = std::nullptr_t, class OutsideRun = std::nullptr_t>
void for_shadow_pixels(ThreadPool& pool, const DropShadow& f, const Layer& in, const ShadowCache::Entry& blur,
                       PixelRect area, bool with_content, Write&& write, Copy&& copy, Write4&& write4 = nullptr,
                       OutsideRun&& outside = nullptr) {
  const int gw = in.bounds.width() + 2 * blur.pad, gh = in.bounds.height() + 2 * blur.pad;
  auto grid = [&](int x, int y) -> float {
    if (x < 0 || y < 0 || x >= gw || y >= gh) return 0.0f;
    return blur.blurred[size_t(y) * size_t(gw) + size_t(x)];
  };
  // The blurred grid's origin in device pixels, moved by the offset; the same fraction for
  // every column and for every row.
  const float gx0 = float(in.bounds.x0 - blur.pad) + f.offset.x, gy0 = float(in.bounds.y0 - blur.pad) + f.offset.y;
  const float fx0 = std::floor(-gx0), tx = -gx0 - fx0;
  static const uint8_t kNone[4] = {0, 0, 0, 0};
  pool.for_rows(area.height(), [&](int b0, int b1) {
    for (int y = area.y0 + b0; y < area.y0 + b1; ++y) {
      const float sy = float(y) - gy0;
      const float fy = std::floor(sy);
      const float ty = sy - fy;
      const int iy = int(fy);
      const bool in_rows = with_content && y >= in.bounds.y0 && y < in.bounds.y1;
      for (int x = area.x0; x < area.x1; ++x) {
        if constexpr (!std::is_same_v<std::decay_t<OutsideRun>, std::nullptr_t>) {
          if (!in_rows || x < in.bounds.x0 || x >= in.bounds.x1) {
            const int end = in_rows && x < in.bounds.x0 ? std::min(area.x1, in.bounds.x0) : area.x1;
            outside(x, y, end - x);
            x = end - 1;
            continue;
          }
        }
        const uint8_t* c = in_rows && x >= in.bounds.x0 && x < in.bounds.x1 ? in.row(y) + size_t(x - in.bounds.x0) * 4 : kNone;
        if (c[3] == 255) {
          const int end = std::min(area.x1, in.bounds.x1);
          int n = 1;
#if defined(__SSE2__)
          // Sixteen alphas at a time while all are opaque (a picture's inside), then four.
          const __m128i opaque = _mm_set1_epi32(255);
          auto all_opaque = [&](const uint8_t* p) {
            return _mm_cmpeq_epi32(_mm_srli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), 24), opaque);
          };
          while (x + n + 16 <= end) {
            const uint8_t* p = c + size_t(n) * 4;
            const __m128i both = _mm_and_si128(_mm_and_si128(all_opaque(p), all_opaque(p + 16)),
                                               _mm_and_si128(all_opaque(p + 32), all_opaque(p + 48)));
            if (_mm_movemask_epi8(both) != 0xFFFF) break;
            n += 16;
          }
          while (x + n + 4 <= end) {
            const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + size_t(n) * 4));
            if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_srli_epi32(px, 24), opaque)) != 0xFFFF) break;
            n += 4;
          }
#endif
          while (x + n < end && c[size_t(n) * 4 + 3] == 255) ++n;
          copy(x, y, c, n);
          x += n - 1;
          continue;
        }
        const int ix = x + int(fx0);
#if defined(__SSE2__)
        if constexpr (!std::is_same_v<std::decay_t<Write4>, std::nullptr_t>) {
          const bool content_inside = in_rows && x >= in.bounds.x0 && x + 4 <= in.bounds.x1;
          const bool content_outside = !in_rows || x + 4 <= in.bounds.x0 || x >= in.bounds.x1;
          if (x + 4 <= area.x1 && ix >= 0 && iy >= 0 && ix + 4 < gw && iy + 1 < gh &&
              (content_inside || content_outside)) {
            const float* p = &blur.blurred[size_t(iy) * size_t(gw) + size_t(ix)];
            const float* q = p + gw;
            __m128 sh4;
            if (tx == 0 && ty == 0) {
              sh4 = _mm_loadu_ps(p);
            } else {
              const __m128 wx0 = _mm_set1_ps(1 - tx), wx1 = _mm_set1_ps(tx);
              const __m128 top = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(p), wx0), _mm_mul_ps(_mm_loadu_ps(p + 1), wx1));
              const __m128 bottom = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(q), wx0), _mm_mul_ps(_mm_loadu_ps(q + 1), wx1));
              sh4 = _mm_add_ps(_mm_mul_ps(top, _mm_set1_ps(1 - ty)), _mm_mul_ps(bottom, _mm_set1_ps(ty)));
            }
            write4(x, y, content_inside ? c : nullptr, sh4);
            x += 3;
            continue;
          }
        }
#endif
        float sh;
        if (ix >= 0 && iy >= 0 && ix + 1 < gw && iy + 1 < gh) {
          // All four taps inside the grid: the same sums without the checks.
          const float* p = &blur.blurred[size_t(iy) * size_t(gw) + size_t(ix)];
          const float* q = p + gw;
          sh =
              tx == 0 && ty == 0 ? p[0] : (p[0] * (1 - tx) + p[1] * tx) * (1 - ty) + (q[0] * (1 - tx) + q[1] * tx) * ty;
        } else if (tx == 0 && ty == 0) {
          sh = grid(ix, iy);
        } else {
          sh = (grid(ix, iy) * (1 - tx) + grid(ix + 1, iy) * tx) * (1 - ty) +
               (grid(ix, iy + 1) * (1 - tx) + grid(ix + 1, iy + 1) * tx) * ty;
        }
        write(x, y, c, sh);
      }
    }
  });
}

PixelRect shadow_reach(const DropShadow& f, const Layer& in, const ShadowCache::Entry& blur, PixelRect canvas) {
  const PixelRect shadow_bounds = round_out(Rect{float(in.bounds.x0 - blur.pad) + f.offset.x,
                                                 float(in.bounds.y0 - blur.pad) + f.offset.y,
                                                 float(in.bounds.x1 + blur.pad) + f.offset.x,
                                                 float(in.bounds.y1 + blur.pad) + f.offset.y});
  return intersect(unite(in.bounds, shadow_bounds), canvas);
}

}  // namespace

Layer drop_shadow(ThreadPool& pool, const DropShadow& f, const Layer& in, PixelRect canvas, ShadowCache& cache,
                  bool with_content) {
  if (in.bounds.empty()) return in;
  const ShadowCache::Entry& blur = blurred_alpha(pool, in, std::max(0.0f, f.sigma), cache);
  const PixelRect b = shadow_reach(f, in, blur, canvas);
  Layer out = Layer::make(b);
  const float ca = float(f.color.alpha()) / 255.0f;
  const float cr = float(f.color.red()) / 255.0f * ca, cg = float(f.color.green()) / 255.0f * ca,
              cb = float(f.color.blue()) / 255.0f * ca;
  for_shadow_pixels(
      pool, f, in, blur, b, with_content,
      [&](int x, int y, const uint8_t* c, float sh) {
        uint8_t* d = out.row(y) + size_t(x - b.x0) * 4;
        if (sh == 0.0f) {
          std::copy(c, c + 4, d);
          return;
        }
        const float keep = 1.0f - float(c[3]) / 255.0f;
        d[0] = unit_to_u8(float(c[0]) / 255.0f + cr * sh * keep);
        d[1] = unit_to_u8(float(c[1]) / 255.0f + cg * sh * keep);
        d[2] = unit_to_u8(float(c[2]) / 255.0f + cb * sh * keep);
        d[3] = unit_to_u8(float(c[3]) / 255.0f + ca * sh * keep);
      },
      [&](int x, int y, const uint8_t* c, int n) { std::copy_n(c, size_t(n) * 4, out.row(y) + size_t(x - b.x0) * 4); });
  return out;
}

namespace {

// Where the pixels of a shadow with no content over them are kept: every pixel of `area` in
// rows, less the layer's columns on the rows the layer covers.
struct OutsideLayout {
  PixelRect area;
  int cy0 = 0, cy1 = 0, cx0 = 0, cx1 = 0;  // the layer's rows and columns inside `area`
  OutsideLayout(PixelRect a, PixelRect content, bool with_content) : area(a) {
    if (with_content) {
      cy0 = std::clamp(content.y0, a.y0, a.y1);
      cy1 = std::clamp(content.y1, cy0, a.y1);
      cx0 = std::clamp(content.x0, a.x0, a.x1);
      cx1 = std::clamp(content.x1, cx0, a.x1);
    }
  }
  bool under_layer(int x, int y) const { return y >= cy0 && y < cy1 && x >= cx0 && x < cx1; }
  // The place of pixel x of row y (not under the layer) among the kept pixels.
  size_t index(int x, int y) const {
    const size_t width = size_t(area.width()), layer = size_t(cx1 - cx0);
    const size_t rows = size_t(y - area.y0), layer_rows = size_t(std::clamp(y, cy0, cy1) - cy0);
    const bool right = y >= cy0 && y < cy1 && x >= cx1;
    return rows * width - layer_rows * layer + size_t(x - area.x0) - (right ? layer : 0);
  }
  size_t count() const { return index(area.x0, area.y1); }
};

}  // namespace

void drop_shadow_onto(ThreadPool& pool, const DropShadow& f, const Layer& in, const Target& target, PixelRect clip,
                      ShadowCache& cache, bool with_content, std::optional<uint64_t> alpha_hash,
                      const PendingBackground* pending) {
  if (in.bounds.empty()) {
    if (pending) pending->fill_except({});
    return;
  }
  ShadowCache::Entry& blur = blurred_alpha(pool, in, std::max(0.0f, f.sigma), cache, alpha_hash);
  const PixelRect b = intersect(shadow_reach(f, in, blur, {0, 0, target.width, target.height}), clip);
  // The background goes everywhere first but under the layer, where the walk below writes it
  // to every pixel it does not replace with opaque content (every pixel under the layer inside
  // `b` is walked).
  if (pending) pending->fill_except(with_content ? intersect(in.bounds, b) : PixelRect{});
  if (b.empty()) return;
  const float ca = float(f.color.alpha()) / 255.0f;
  const float cr = float(f.color.red()) / 255.0f * ca, cg = float(f.color.green()) / 255.0f * ca,
              cb = float(f.color.blue()) / 255.0f * ca;
  // The shadow's pixels with no content over them depend on the blurred grid, the offset, the
  // colour and the area alone: from a shadow's second draw on they are kept (made on that draw
  // as it composites them) and then blended as they are. A shadow drawn once (a layer that moves)
  // keeps nothing.
  const OutsideLayout layout(b, in.bounds, with_content);
  ShadowCache::Outside* kept = nullptr;
  ShadowCache::Outside* keeping = nullptr;
  if (auto& o = blur.outside;
      o && o->offset.x == f.offset.x && o->offset.y == f.offset.y && o->color == f.color.argb && o->area == b &&
      o->with_content == with_content) {
    kept = &*o;
  } else if (blur.uses >= 2) {
    o = ShadowCache::Outside{f.offset, f.color.argb, b, with_content, std::vector<uint32_t>(layout.count())};
    keeping = &*o;
  }
  auto kept_at = [&](ShadowCache::Outside& o, int x, int y) { return o.pixels.data() + layout.index(x, y); };
  auto write = [&](int x, int y, const uint8_t* c, float sh) {
    const bool under = layout.under_layer(x, y);
    if (pending && under) pending->fill(x, y, 1);
    uint8_t px[4];
    if (sh == 0.0f) {
      std::copy(c, c + 4, px);
    } else {
      const float keep = 1.0f - float(c[3]) / 255.0f;
      px[0] = unit_to_u8(float(c[0]) / 255.0f + cr * sh * keep);
      px[1] = unit_to_u8(float(c[1]) / 255.0f + cg * sh * keep);
      px[2] = unit_to_u8(float(c[2]) / 255.0f + cb * sh * keep);
      px[3] = unit_to_u8(float(c[3]) / 255.0f + ca * sh * keep);
    }
    if (keeping && !under) std::memcpy(kept_at(*keeping, x, y), px, 4);
    blend_over(px, target.row(y) + size_t(x) * 4);
  };
  auto copy = [&](int x, int y, const uint8_t* c, int n) {
    // Opaque pixels over the frame replace it (blend_over of alpha 255).
    std::copy_n(c, size_t(n) * 4, target.row(y) + size_t(x) * 4);
  };
#if defined(__SSE2__)
  auto write4 = [&](int x, int y, const uint8_t* c, __m128 sh) {
    // Four pixels of the write above, a lane each, with its operations in its order.
    uint8_t* d = target.row(y) + size_t(x) * 4;
    if (pending && c != nullptr) pending->fill(x, y, 4);
    const __m128i byte = _mm_set1_epi32(0xFF);
    __m128i content = _mm_setzero_si128();
    if (c != nullptr) content = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
    const __m128 v255 = _mm_set1_ps(255.0f), zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 a = _mm_cvtepi32_ps(_mm_srli_epi32(content, 24));
    const __m128 keep = _mm_sub_ps(one, _mm_div_ps(a, v255));
    auto channel = [&](__m128 value, float color) {
      // Outside the content (no content: 0 / 255 + colour · sh · (1 − 0)) the sum is the
      // product alone, exactly.
      const __m128 v = c == nullptr ? _mm_mul_ps(_mm_set1_ps(color), sh)
                                    : _mm_add_ps(_mm_div_ps(value, v255),
                                                 _mm_mul_ps(_mm_mul_ps(_mm_set1_ps(color), sh), keep));
      return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_min_ps(_mm_max_ps(v, zero), one), v255), half));
    };
    const __m128i shaded = _mm_or_si128(
        _mm_or_si128(channel(_mm_cvtepi32_ps(_mm_and_si128(content, byte)), cr),
                     _mm_slli_epi32(channel(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(content, 8), byte)), cg), 8)),
        _mm_or_si128(
            _mm_slli_epi32(channel(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(content, 16), byte)), cb), 16),
            _mm_slli_epi32(channel(a, ca), 24)));
    // A lane without shadow, or with opaque content (which the one-pixel path copies), is
    // its content as it is.
    const __m128i no_shadow = _mm_or_si128(_mm_castps_si128(_mm_cmpeq_ps(sh, zero)),
                                           _mm_cmpeq_epi32(_mm_srli_epi32(content, 24), _mm_set1_epi32(255)));
    const __m128i px = _mm_or_si128(_mm_and_si128(no_shadow, content), _mm_andnot_si128(no_shadow, shaded));
    if (keeping && c == nullptr) _mm_storeu_si128(reinterpret_cast<__m128i*>(kept_at(*keeping, x, y)), px);
    blend_over4(px, d);
  };
#else
  const std::nullptr_t write4 = nullptr;
#endif
  // The same bytes as the layer drop_shadow makes, composited as `composite` does.
  if (kept) {
    for_shadow_pixels(pool, f, in, blur, b, with_content, write, copy, write4, [&](int x, int y, int n) {
      blend_over_run(reinterpret_cast<const uint8_t*>(kept_at(*kept, x, y)), target.row(y) + size_t(x) * 4, n);
    });
  } else {
    for_shadow_pixels(pool, f, in, blur, b, with_content, write, copy, write4);
  }
}

ShadowCache::Entry* ShadowCache::find(PixelRect bounds, float sigma, uint64_t hash) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->bounds == bounds && it->sigma == sigma && it->hash == hash) {
      entries_.splice(entries_.begin(), entries_, it);
      ++hits_;
      return &entries_.front();
    }
  }
  return nullptr;
}

ShadowCache::Entry* ShadowCache::insert(Entry entry) {
  entries_.push_front(std::move(entry));
  while (entries_.size() > kCapacity) entries_.pop_back();
  return &entries_.front();
}

Layer apply_filter(ThreadPool& pool, const Filter& filter, Layer input, PixelRect canvas, ShadowCache& shadows) {
  return std::visit(
      [&](const auto& f) -> Layer {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, Unsharp>) return unsharp(pool, f, input);
        if constexpr (std::is_same_v<F, Pixelate>) return pixelate(pool, f, input);
        if constexpr (std::is_same_v<F, GrainyBlur>) return grainy(pool, f, input);
        if constexpr (std::is_same_v<F, BlackRegion>) return black_region(pool, f, input);
        if constexpr (std::is_same_v<F, MotionBlur>) return motion_blur(pool, f, input, canvas);
        if constexpr (std::is_same_v<F, DropShadow>) return drop_shadow(pool, f, input, canvas, shadows, true);
      },
      filter);
}

}  // namespace ostrel::canvas::raster
