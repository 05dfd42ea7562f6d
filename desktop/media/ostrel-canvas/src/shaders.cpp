// Span shaders: solid colour, two-colour linear gradient, and pictures sampled through the
// inverse of their mapping with repeat tiling, bilinear or Catmull-Rom. An axis-aligned mapping
// (scale and translate, mirroring included) is sampled separably: the column taps are computed
// once per draw, each row blends its source rows once per source column.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include "raster.hpp"

#if defined(OSTREL_CANVAS_AVX2)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostrel::canvas::raster {

namespace {

struct Premul {
  float r, g, b, a;
};

Premul premul(Color c) {
  const float a = float(c.alpha()) / 255.0f;
  return {float(c.red()) / 255.0f * a, float(c.green()) / 255.0f * a, float(c.blue()) / 255.0f * a, a};
}

class SolidShader final : public SpanShader {
 public:
  explicit SolidShader(Color c) : p_(premul(c)) {}
  void shade(int, int, int n, float* out) const override {
    for (int i = 0; i < n; ++i) {
      out[i * 4 + 0] = p_.r;
      out[i * 4 + 1] = p_.g;
      out[i * 4 + 2] = p_.b;
      out[i * 4 + 3] = p_.a;
    }
  }

 private:
  Premul p_;
};

// Colours are interpolated unpremultiplied, then premultiplied.
class GradientShader final : public SpanShader {
 public:
  GradientShader(const LinearGradient& g, const Matrix& ctm) {
    start_ = ctm.map(g.start);
    const Point end = ctm.map(g.end);
    dx_ = end.x - start_.x;
    dy_ = end.y - start_.y;
    const float len2 = dx_ * dx_ + dy_ * dy_;
    inv_len2_ = len2 > 0 ? 1.0f / len2 : 0.0f;
    for (int i = 0; i < 4; ++i) {
      const uint32_t s = g.start_color.argb, e = g.end_color.argb;
      const int shift = i == 3 ? 24 : 16 - 8 * i;
      c0_[i] = float((s >> shift) & 0xFF) / 255.0f;
      c1_[i] = float((e >> shift) & 0xFF) / 255.0f;
    }
  }
  void shade(int y, int x0, int n, float* out) const override {
    const float py = float(y) + 0.5f - start_.y;
    for (int i = 0; i < n; ++i) {
      const float px = float(x0 + i) + 0.5f - start_.x;
      const float t = std::clamp((px * dx_ + py * dy_) * inv_len2_, 0.0f, 1.0f);
      const float a = c0_[3] + (c1_[3] - c0_[3]) * t;
      for (int c = 0; c < 3; ++c) out[i * 4 + c] = (c0_[c] + (c1_[c] - c0_[c]) * t) * a;
      out[i * 4 + 3] = a;
    }
  }

 private:
  Point start_;
  float dx_ = 0, dy_ = 0, inv_len2_ = 0;
  float c0_[4]{}, c1_[4]{};
};

inline int wrap(int i, int n) {
  // Most taps fall inside the picture: no division for them.
  if (i >= 0 && i < n) return i;
  const int m = i % n;
  return m < 0 ? m + n : m;
}

// Catmull-Rom weights of the four taps around t in [0, 1).
inline void cubic_weights(float t, float w[4]) {
  const float t2 = t * t, t3 = t2 * t;
  w[0] = -0.5f * t3 + t2 - 0.5f * t;
  w[1] = 1.5f * t3 - 2.5f * t2 + 1.0f;
  w[2] = -1.5f * t3 + 2.0f * t2 + 0.5f * t;
  w[3] = 0.5f * t3 - 0.5f * t2;
}

struct Taps {
  int index[4];
  float weight[4];
};

// One float in the four lanes of a vector.
struct Lanes {
  alignas(16) float v[4];
};

// Runs of a draw's distinct source columns that follow one another: sources[first + i] is
// column + i for i < count.
struct ColumnRun {
  size_t first;
  int column;
  size_t count;
};

// The columns of a separable draw: each column's taps (indices into the distinct source columns
// it reads), its tap weights in all four lanes, the distinct source columns in order of first
// use, and their runs.
struct Columns {
  std::vector<Taps> taps;
  std::vector<Lanes> weights;
  // The weights of neighbouring columns 2j and 2j + 1 for each tap k side by side, eight floats
  // from ((j · 4) + k) · 8: each column's in all four lanes of its half.
  std::vector<float> pair_weights;
  // Each column's first tap where its four taps read neighbouring distinct columns (the first
  // tap's and the three after it, as any column away from the picture's edges), else -1.
  std::vector<int> run_start;
  std::vector<int> sources;
  std::vector<ColumnRun> runs;
};

// What the columns depend on: the mapping's horizontal scale and offset, the picture's width,
// the area's columns and the tap count.
struct ColumnsKey {
  float a, e;
  int width, x0, x1, taps;
  bool operator==(const ColumnsKey&) const = default;
};

// One sample's taps around u over a picture dimension of `size`, with repeat tiling.
Taps sample_taps(float u, int size, int taps_n) {
  Taps t{};
  if (taps_n == 1) {
    t.index[0] = wrap(floor_int(u), size);
    t.weight[0] = 1;
    return t;
  }
  const float s = u - 0.5f;
  const int i0 = floor_int(s);
  const float frac = s - float(i0);
  if (taps_n == 2) {
    t.index[0] = wrap(i0, size);
    t.index[1] = wrap(i0 + 1, size);
    t.weight[0] = 1 - frac;
    t.weight[1] = frac;
  } else {
    cubic_weights(frac, t.weight);
    for (int k = 0; k < 4; ++k) t.index[k] = wrap(i0 - 1 + k, size);
  }
  return t;
}

Columns make_columns(const ColumnsKey& key) {
  Columns c;
  std::vector<int> used(size_t(key.width), -1);
  c.taps.resize(size_t(std::max(0, key.x1 - key.x0)));
  for (int x = key.x0; x < key.x1; ++x) {
    Taps t = sample_taps(key.a * (float(x) + 0.5f) + key.e, key.width, key.taps);
    for (int k = 0; k < key.taps; ++k) {
      int& slot = used[size_t(t.index[k])];
      if (slot < 0) {
        slot = int(c.sources.size());
        c.sources.push_back(t.index[k]);
      }
      t.index[k] = slot;
    }
    c.taps[size_t(x - key.x0)] = t;
  }
  c.weights.resize(c.taps.size() * 4);
  for (size_t i = 0; i < c.taps.size(); ++i) {
    for (int k = 0; k < 4; ++k) std::fill_n(c.weights[i * 4 + size_t(k)].v, 4, c.taps[i].weight[k]);
  }
  c.run_start.resize(c.taps.size());
  for (size_t i = 0; i < c.taps.size(); ++i) {
    const Taps& t = c.taps[i];
    const bool run = key.taps == 4 && t.index[1] == t.index[0] + 1 && t.index[2] == t.index[0] + 2 &&
                     t.index[3] == t.index[0] + 3;
    c.run_start[i] = run ? t.index[0] : -1;
  }
  c.pair_weights.assign((c.taps.size() + 1) / 2 * 4 * 8, 0.0f);
  for (size_t i = 0; i < c.taps.size(); ++i) {
    for (int k = 0; k < 4; ++k) {
      std::fill_n(&c.pair_weights[((i / 2) * 4 + size_t(k)) * 8 + (i % 2) * 4], 4, c.taps[i].weight[k]);
    }
  }
  for (size_t j = 0; j < c.sources.size(); ++j) {
    if (!c.runs.empty()) {
      ColumnRun& last = c.runs.back();
      if (size_t(c.sources[j]) == size_t(last.column) + last.count) {
        ++last.count;
        continue;
      }
    }
    c.runs.push_back({j, c.sources[j], 1});
  }
  return c;
}

// The columns of the last few separable draws: a picture drawn frame after frame with the same
// mapping (a zoomed screen, a camera) gets them without working them out again on the drawing
// thread (some tens of microseconds for a wide draw, while the pool waits).
std::shared_ptr<const Columns> columns_of(const ColumnsKey& key) {
  constexpr size_t kKept = 8;
  static std::mutex mutex;
  static std::list<std::pair<ColumnsKey, std::shared_ptr<const Columns>>> kept;  // latest first
  {
    std::lock_guard lock(mutex);
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->first == key) {
        kept.splice(kept.begin(), kept, it);
        return kept.front().second;
      }
    }
  }
  auto made = std::make_shared<const Columns>(make_columns(key));
  std::lock_guard lock(mutex);
  kept.emplace_front(key, made);
  if (kept.size() > kKept) kept.pop_back();
  return made;
}

class ImageShader final : public SpanShader {
 public:
  ImageShader(const ImageFill& fill, const Matrix& inverse, PixelRect area)
      : pic_(fill.picture), inv_(inverse), sampling_(fill.sampling) {
    swap_ = pic_.format == PixelFormat::Bgra;
    taps_n_ = sampling_ == Sampling::CatmullRom ? 4 : sampling_ == Sampling::Linear ? 2 : 1;
    separable_ = inv_.axis_aligned();
    if (separable_) {
      area_x0_ = area.x0;
      cols_ = columns_of({inv_.a, inv_.e, pic_.width, area.x0, area.x1, taps_n_});
    }
  }

  void shade(int y, int x0, int n, float* out) const override {
    if (separable_) {
      shade_separable(y, x0, n, out);
    } else {
      shade_general(y, x0, n, out);
    }
  }

#if defined(__SSE2__)
  void shade_bytes(int y, int x0, int n, const uint8_t* cov, float opacity, uint8_t* out) const override {
    if (!separable_) {
      SpanShader::shade_bytes(y, x0, n, cov, opacity, out);
      return;
    }
    switch (taps_n_ * 2 + (swap_ ? 1 : 0)) {
      case 2: separable_bytes<1, false>(y, x0, n, cov, opacity, out); break;
      case 3: separable_bytes<1, true>(y, x0, n, cov, opacity, out); break;
      case 4: separable_bytes<2, false>(y, x0, n, cov, opacity, out); break;
      case 5: separable_bytes<2, true>(y, x0, n, cov, opacity, out); break;
      case 8: separable_bytes<4, false>(y, x0, n, cov, opacity, out); break;
      default: separable_bytes<4, true>(y, x0, n, cov, opacity, out); break;
    }
  }
#endif

 private:
  Taps taps(float u, int size) const { return sample_taps(u, size, taps_n_); }

  void fetch(const uint8_t* p, float* c) const {
    c[0] = float(p[swap_ ? 2 : 0]);
    c[1] = float(p[1]);
    c[2] = float(p[swap_ ? 0 : 2]);
    c[3] = float(p[3]);
  }

  void finish(const float* acc, float* out) const {
    constexpr float kInv = 1.0f / 255.0f;
    const float a = std::clamp(acc[3] * kInv, 0.0f, 1.0f);
    for (int c = 0; c < 3; ++c) out[c] = std::clamp(acc[c] * kInv, 0.0f, a);
    out[3] = a;
  }

  void shade_separable(int y, int x0, int n, float* out) const {
    switch (taps_n_ * 2 + (swap_ ? 1 : 0)) {
      case 2: separable<1, false>(y, x0, n, out); break;
      case 3: separable<1, true>(y, x0, n, out); break;
      case 4: separable<2, false>(y, x0, n, out); break;
      case 5: separable<2, true>(y, x0, n, out); break;
      case 8: separable<4, false>(y, x0, n, out); break;
      default: separable<4, true>(y, x0, n, out); break;
    }
  }

  // The tap count and the byte order as constants, so both passes unroll.
  template <int kTaps, bool kSwap>
  void separable(int y, int x0, int n, float* out) const {
    const Taps ty = taps(inv_.d * (float(y) + 0.5f) + inv_.f, pic_.height);
    // Vertical pass over the distinct source columns, in RGBA order.
    thread_local std::vector<float> blended;
    blended.resize(cols_->sources.size() * 4);
    const uint8_t* rows[kTaps];
    float wy[kTaps];
    for (int k = 0; k < kTaps; ++k) rows[k] = pic_.row(ty.index[k]), wy[k] = ty.weight[k];
#if defined(__SSE2__)
    (void)rows;
    (void)wy;
    vertical<kTaps, kSwap>(ty, blended.data());
    const Taps* tx = &cols_->taps[size_t(x0 - area_x0_)];
    for (int i = 0; i < n; ++i, ++tx) _mm_storeu_ps(out + size_t(i) * 4, horizontal<kTaps>(*tx, blended.data()));
#else
    constexpr int r = kSwap ? 2 : 0, b = kSwap ? 0 : 2;
    float* dst = blended.data();
    for (size_t j = 0; j < cols_->sources.size(); ++j, dst += 4) {
      const size_t off = size_t(cols_->sources[j]) * 4;
      float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
      for (int k = 0; k < kTaps; ++k) {
        const uint8_t* p = rows[k] + off;
        a0 += wy[k] * float(p[r]);
        a1 += wy[k] * float(p[1]);
        a2 += wy[k] * float(p[b]);
        a3 += wy[k] * float(p[3]);
      }
      dst[0] = a0, dst[1] = a1, dst[2] = a2, dst[3] = a3;
    }
    const Taps* tx = &cols_->taps[size_t(x0 - area_x0_)];
    for (int i = 0; i < n; ++i, ++tx) {
      float acc[4] = {0, 0, 0, 0};
      for (int k = 0; k < kTaps; ++k) {
        const float* c = &blended[size_t(tx->index[k]) * 4];
        const float w = tx->weight[k];
        acc[0] += w * c[0];
        acc[1] += w * c[1];
        acc[2] += w * c[2];
        acc[3] += w * c[3];
      }
      finish(acc, out + size_t(i) * 4);
    }
#endif
  }

#if defined(__SSE2__)
  // The vertical pass of a row with taps `ty`: each distinct source column's four channels
  // (RGBA order) blended over the tap rows, one pixel per vector, the sum in tap order. The tap
  // rows come converted to floats from the thread's row cache.
  template <int kTaps, bool kSwap>
  void vertical(const Taps& ty, float* blended) const {
#if defined(OSTREL_CANVAS_AVX2)
    if (avx2_kernels_active()) {
      const uint8_t* rows[kTaps];
      for (int k = 0; k < kTaps; ++k) rows[k] = pic_.row(ty.index[k]);
      for (const ColumnRun& run : cols_->runs) {
        vertical_bytes_avx2<kTaps, kSwap>(rows, size_t(run.column) * 4, ty.weight, run.count, blended + run.first * 4);
      }
      return;
    }
#endif
    const float* rows[kTaps];
    for (int k = 0; k < kTaps; ++k) rows[k] = converted_row<kSwap>(ty.index[k]);
    __m128 wy[kTaps];
    for (int k = 0; k < kTaps; ++k) wy[k] = _mm_set1_ps(ty.weight[k]);
    const size_t count = cols_->sources.size();
    for (size_t j = 0; j < count; ++j) {
      __m128 acc = _mm_setzero_ps();
#pragma GCC unroll 4
      for (int k = 0; k < kTaps; ++k) acc = _mm_add_ps(acc, _mm_mul_ps(wy[k], _mm_loadu_ps(rows[k] + j * 4)));
      _mm_storeu_ps(blended + j * 4, acc);
    }
  }

#if defined(OSTREL_CANVAS_AVX2)
  // The vertical pass above over `count` neighbouring source columns from byte `offset` of the
  // tap rows, two columns per vector, read from the picture's bytes: each byte becomes the same
  // float the row cache holds, and each lane has its products and sums in the same order. No
  // converted rows are kept, so rows that several threads' chunks share are not converted by
  // each of them.
  template <int kTaps, bool kSwap>
  OSTREL_TARGET_AVX2 static void vertical_bytes_avx2(const uint8_t* const* rows, size_t offset, const float* weights,
                                                     size_t count, float* blended) {
    constexpr int kOrder = kSwap ? _MM_SHUFFLE(3, 0, 1, 2) : _MM_SHUFFLE(3, 2, 1, 0);
    __m256 wy[kTaps];
    for (int k = 0; k < kTaps; ++k) wy[k] = _mm256_set1_ps(weights[k]);
    size_t j = 0;
    for (; j + 2 <= count; j += 2) {
      __m256 acc = _mm256_setzero_ps();
#pragma GCC unroll 4
      for (int k = 0; k < kTaps; ++k) {
        const __m128i two = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[k] + offset + j * 4));
        __m256 c = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(two));
        if constexpr (kSwap) c = _mm256_shuffle_ps(c, c, kOrder);
        acc = _mm256_add_ps(acc, _mm256_mul_ps(wy[k], c));
      }
      _mm256_storeu_ps(blended + j * 4, acc);
    }
    for (; j < count; ++j) {
      __m128 acc = _mm_setzero_ps();
      for (int k = 0; k < kTaps; ++k) {
        uint32_t word;
        std::memcpy(&word, rows[k] + offset + j * 4, 4);
        __m128 c = _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(int(word))));
        if constexpr (kSwap) c = _mm_shuffle_ps(c, c, kOrder);
        acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(weights[k]), c));
      }
      _mm_storeu_ps(blended + j * 4, acc);
    }
  }
#endif

  // The horizontal pass of one pixel, finished: alpha clamped to [0, 1], colour to [0, alpha].
  template <int kTaps>
  [[gnu::always_inline]] inline __m128 horizontal(const Taps& tx, const float* blended) const {
    Lanes w[kTaps];
    for (int k = 0; k < kTaps; ++k) std::fill_n(w[k].v, 4, tx.weight[k]);
    return horizontal<kTaps>(tx, w, blended);
  }
  // The same with the weights given in all lanes.
  template <int kTaps>
  [[gnu::always_inline]] inline __m128 horizontal(const Taps& tx, const Lanes* w, const float* blended) const {
    const __m128 zero = _mm_setzero_ps();
    __m128 acc = zero;
#pragma GCC unroll 4
    for (int k = 0; k < kTaps; ++k) {
      const __m128 c = _mm_loadu_ps(&blended[size_t(tx.index[k]) * 4]);
      acc = _mm_add_ps(acc, _mm_mul_ps(_mm_load_ps(w[k].v), c));
    }
    const __m128 v = _mm_mul_ps(acc, _mm_set1_ps(1.0f / 255.0f));
    const __m128 a = _mm_min_ps(_mm_max_ps(v, zero), _mm_set1_ps(1.0f));
    const __m128 aa = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 3, 3, 3));
    const __m128 c = _mm_min_ps(_mm_max_ps(v, zero), aa);
    const __m128 alpha_lane = _mm_castsi128_ps(_mm_set_epi32(-1, 0, 0, 0));
    return _mm_or_ps(_mm_and_ps(alpha_lane, a), _mm_andnot_ps(alpha_lane, c));
  }

  // The horizontal pass's pixels one at a time, for the pixels the vector loops leave: an
  // uncovered pixel is transparent.
  template <int kTaps>
  void one_by_one(const Taps* tx, const float* b, const uint8_t* cov, int n, float opacity, uint8_t* out) const {
    for (int j = 0; j < n; ++j) {
      uint8_t* d = out + size_t(j) * 4;
      if (cov[j] == 0) {
        std::memset(d, 0, 4);
        continue;
      }
      store_pixel(d, _mm_mul_ps(horizontal<kTaps>(tx[j], b), _mm_set1_ps(coverage_scale(cov[j], opacity))));
    }
  }

  template <int kTaps, bool kSwap>
  void separable_bytes(int y, int x0, int n, const uint8_t* cov, float opacity, uint8_t* out) const {
    const Taps ty = taps(inv_.d * (float(y) + 0.5f) + inv_.f, pic_.height);
    thread_local std::vector<float> blended;
    blended.resize(cols_->sources.size() * 4);
    vertical<kTaps, kSwap>(ty, blended.data());
    const Taps* tx = &cols_->taps[size_t(x0 - area_x0_)];
    const float* b = blended.data();
#if defined(OSTREL_CANVAS_AVX2)
    if (avx2_kernels_active() && (x0 - area_x0_) % 2 == 0) {
      horizontal_bytes_avx2<kTaps>(tx, &cols_->run_start[size_t(x0 - area_x0_)],
                                   &cols_->pair_weights[size_t(x0 - area_x0_) / 2 * 32], b, cov, n, opacity, out);
      return;
    }
#endif
    const Lanes* wx = &cols_->weights[size_t(x0 - area_x0_) * 4];
    const __m128 full = _mm_set1_ps(coverage_scale(255, opacity));
    auto scale = [&](uint8_t c) { return c == 255 ? full : _mm_set1_ps(coverage_scale(c, opacity)); };
    int i = 0;
    // Four covered pixels at a time, packed together as store_pixel packs one.
    const __m128 lo = _mm_setzero_ps(), hi = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
    auto rounded = [&](__m128 v) { return _mm_cvttps_epi32(_mm_add_ps(_mm_min_ps(_mm_max_ps(v, lo), hi), half)); };
    for (; i + 4 <= n; i += 4, tx += 4, wx += 16) {
      uint32_t four;
      std::memcpy(&four, cov + i, 4);
      if (four == 0xFFFFFFFFu || (cov[i] != 0 && cov[i + 1] != 0 && cov[i + 2] != 0 && cov[i + 3] != 0)) {
        const __m128i p0 = rounded(_mm_mul_ps(horizontal<kTaps>(tx[0], wx, b), scale(cov[i])));
        const __m128i p1 = rounded(_mm_mul_ps(horizontal<kTaps>(tx[1], wx + 4, b), scale(cov[i + 1])));
        const __m128i p2 = rounded(_mm_mul_ps(horizontal<kTaps>(tx[2], wx + 8, b), scale(cov[i + 2])));
        const __m128i p3 = rounded(_mm_mul_ps(horizontal<kTaps>(tx[3], wx + 12, b), scale(cov[i + 3])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t(i) * 4),
                         _mm_packus_epi16(_mm_packs_epi32(p0, p1), _mm_packs_epi32(p2, p3)));
        continue;
      }
      one_by_one<kTaps>(tx, b, cov + i, 4, opacity, out + size_t(i) * 4);
    }
    one_by_one<kTaps>(tx, b, cov + i, n - i, opacity, out + size_t(i) * 4);
  }

#if defined(OSTREL_CANVAS_AVX2)
  // The horizontal pass of separable_bytes and its stores, with four covered pixels at a time
  // computed two per vector (`pw`: the pair weights from the row's first column, which is an
  // even one of the area): each lane with the operations of horizontal() and of the coverage in
  // their order, packed as the loop above packs them. Other pixels as above.
  // Two neighbouring pixels' horizontal(), finished, times their coverage scales, rounded;
  // `r0` and `r1` are the pixels' entries of Columns::run_start.
  template <int kTaps>
  OSTREL_TARGET_AVX2 [[gnu::always_inline]] static inline __m256i pair_avx2(const Taps& t0, const Taps& t1,
                                                                           const float* w, const float* b, __m128 s0,
                                                                           __m128 s1, int r0, int r1) {
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
    __m256 acc = zero;
    if (kTaps == 4 && (r0 | r1) >= 0) {
      // Both pixels read four neighbouring columns: two loads of a pixel's 16 floats, and each
      // tap's pair of columns taken from them, with the sums in the same order.
      const __m256 a01 = _mm256_loadu_ps(&b[size_t(r0) * 4]), a23 = _mm256_loadu_ps(&b[size_t(r0) * 4 + 8]);
      const __m256 b01 = _mm256_loadu_ps(&b[size_t(r1) * 4]), b23 = _mm256_loadu_ps(&b[size_t(r1) * 4 + 8]);
      acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(w), _mm256_permute2f128_ps(a01, b01, 0x20)));
      acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(w + 8), _mm256_permute2f128_ps(a01, b01, 0x31)));
      acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(w + 16), _mm256_permute2f128_ps(a23, b23, 0x20)));
      acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(w + 24), _mm256_permute2f128_ps(a23, b23, 0x31)));
    } else {
#pragma GCC unroll 4
      for (int k = 0; k < kTaps; ++k) {
        const __m256 c = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(&b[size_t(t0.index[k]) * 4])),
                                              _mm_loadu_ps(&b[size_t(t1.index[k]) * 4]), 1);
        acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(w + k * 8), c));
      }
    }
    const __m256 v = _mm256_mul_ps(acc, _mm256_set1_ps(1.0f / 255.0f));
    const __m256 a = _mm256_min_ps(_mm256_max_ps(v, zero), one);
    const __m256 aa = _mm256_shuffle_ps(a, a, _MM_SHUFFLE(3, 3, 3, 3));
    const __m256 colour = _mm256_min_ps(_mm256_max_ps(v, zero), aa);
    const __m256 shaded = _mm256_blend_ps(colour, a, 0x88);
    const __m256 s = _mm256_insertf128_ps(_mm256_castps128_ps256(s0), s1, 1);
    const __m256 scaled = _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(shaded, s), zero), _mm256_set1_ps(255.0f));
    return _mm256_cvttps_epi32(_mm256_add_ps(scaled, _mm256_set1_ps(0.5f)));
  }

  template <int kTaps>
  OSTREL_TARGET_AVX2 void horizontal_bytes_avx2(const Taps* tx, const int* rs, const float* pw, const float* b,
                                                const uint8_t* cov, int n, float opacity, uint8_t* out) const {
    const __m128 full = _mm_set1_ps(coverage_scale(255, opacity));
    int i = 0;
    for (; i + 4 <= n; i += 4, tx += 4, pw += 64) {
      uint32_t four;
      std::memcpy(&four, cov + i, 4);
      if (four == 0xFFFFFFFFu || (cov[i] != 0 && cov[i + 1] != 0 && cov[i + 2] != 0 && cov[i + 3] != 0)) {
        __m128 sc[4];
        for (int j = 0; j < 4; ++j) sc[j] = cov[i + j] == 255 ? full : _mm_set1_ps(coverage_scale(cov[i + j], opacity));
        const __m256i p01 = pair_avx2<kTaps>(tx[0], tx[1], pw, b, sc[0], sc[1], rs[i], rs[i + 1]);
        const __m256i p23 = pair_avx2<kTaps>(tx[2], tx[3], pw + 32, b, sc[2], sc[3], rs[i + 2], rs[i + 3]);
        // Lanes of the packed words: p0 p2 | p1 p3, put in order before the bytes are packed.
        const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(p01, p23), _MM_SHUFFLE(3, 1, 2, 0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t(i) * 4),
                         _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1)));
        continue;
      }
      one_by_one<kTaps>(tx, b, cov + i, 4, opacity, out + size_t(i) * 4);
    }
    one_by_one<kTaps>(tx, b, cov + i, n - i, opacity, out + size_t(i) * 4);
  }
#endif

  // Source rows as floats over the distinct columns (four per column, RGBA order), kept per
  // thread: consecutive rows of a draw read mostly the same source rows. Entries are keyed by
  // the shader (each one's own number), whose picture does not change while it draws.
  static constexpr int kCachedRows = 8;
  struct RowCache {
    uint64_t shader = 0;
    int row[kCachedRows];
    std::vector<float> data[kCachedRows];
    int next = 0;
  };

  template <bool kSwap>
  const float* converted_row(int source_row) const {
    thread_local RowCache cache;
    if (cache.shader != id_) {
      cache.shader = id_;
      std::fill(std::begin(cache.row), std::end(cache.row), -1);
    }
    for (int i = 0; i < kCachedRows; ++i) {
      if (cache.row[i] == source_row) return cache.data[i].data();
    }
    const int slot = cache.next;
    cache.next = (cache.next + 1) % kCachedRows;
    cache.row[slot] = source_row;
    std::vector<float>& data = cache.data[slot];
    data.resize(cols_->sources.size() * 4);
    const uint8_t* src = pic_.row(source_row);
    const __m128i zero = _mm_setzero_si128();
    for (size_t j = 0; j < cols_->sources.size(); ++j) {
      uint32_t word;
      std::memcpy(&word, src + size_t(cols_->sources[j]) * 4, 4);
      __m128 c = _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(word)), zero), zero));
      if constexpr (kSwap) c = _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 0, 1, 2));
      _mm_storeu_ps(&data[j * 4], c);
    }
    return data.data();
  }
#endif

  void shade_general(int y, int x0, int n, float* out) const {
    for (int i = 0; i < n; ++i) {
      const float px = float(x0 + i) + 0.5f, py = float(y) + 0.5f;
      const Taps tx = taps(inv_.a * px + inv_.c * py + inv_.e, pic_.width);
      const Taps ty = taps(inv_.b * px + inv_.d * py + inv_.f, pic_.height);
      float acc[4] = {0, 0, 0, 0};
      for (int ky = 0; ky < taps_n_; ++ky) {
        const uint8_t* row = pic_.row(ty.index[ky]);
        for (int kx = 0; kx < taps_n_; ++kx) {
          float c[4];
          fetch(row + size_t(tx.index[kx]) * 4, c);
          const float w = ty.weight[ky] * tx.weight[kx];
          for (int ch = 0; ch < 4; ++ch) acc[ch] += w * c[ch];
        }
      }
      finish(acc, out + size_t(i) * 4);
    }
  }

  PictureView pic_;
  Matrix inv_;
  Sampling sampling_;
  bool swap_ = false;
  int taps_n_ = 2;
  bool separable_ = false;
  int area_x0_ = 0;
  // The area's columns: their taps, weights and the distinct source columns (shared with other
  // shaders of the same columns).
  std::shared_ptr<const Columns> cols_;
  // This shader's own number (the row cache's key).
  uint64_t id_ = next_shader_id();

  static uint64_t next_shader_id() {
    static std::atomic<uint64_t> counter{0};
    return ++counter;
  }
};

}  // namespace

std::expected<std::unique_ptr<SpanShader>, CanvasError> make_shader(const Paint& paint, const Matrix& ctm,
                                                                     PixelRect area) {
  if (const auto* color = std::get_if<Color>(&paint.fill)) return std::make_unique<SolidShader>(*color);
  if (const auto* gradient = std::get_if<LinearGradient>(&paint.fill)) {
    return std::make_unique<GradientShader>(*gradient, ctm);
  }
  const auto& image = std::get<ImageFill>(paint.fill);
  if (image.picture.empty()) return std::unexpected(CanvasError{"Unable to create image from data"});
  if (image.picture.stride < size_t(image.picture.width) * 4) {
    return std::unexpected(CanvasError{"Unable to create image from data"});
  }
  Matrix inverse;
  if (!ctm.then_before(image.mapping).invert(&inverse)) {
    return std::unexpected(CanvasError{"Failed to create image shader"});
  }
  return std::make_unique<ImageShader>(image, inverse, area);
}

}  // namespace ostrel::canvas::raster
