#pragma once
// The CPU compositor's pieces: coverage masks of shapes, span shaders of the paints, layers that
// image filters read and write, and compositing onto the frame. All pixels are premultiplied
// RGBA8; every loop runs in the pool's fixed row bands.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ostrel/canvas/canvas.hpp"
#include "ostrel/canvas/kernels.hpp"
#include "ostrel/canvas/thread_pool.hpp"

// Functions built for AVX2 (without FMA, so that no product and sum are contracted into one
// rounding: the bytes stay those of the SSE2 loops). They run only when avx2_kernels_active().
#if defined(__x86_64__) && defined(__SSE2__)
#define OSTREL_CANVAS_AVX2 1
#define OSTREL_TARGET_AVX2 __attribute__((target("avx2")))
#endif

namespace ostrel::canvas::raster {

// Memory of the large buffers a frame makes and drops (layers, masks, filter grids). Frame after
// frame the same sizes come back, so a dropped block is kept on a small free list and handed out
// again to the next request of exactly its size: no fresh pages from the system (each 4 KiB page
// of a new mapping is a fault and a zero fill in the kernel) and no return of them. Blocks under
// kRecycledBlockBytes go to the ordinary heap. Thread-safe.
inline constexpr size_t kRecycledBlockBytes = size_t(256) << 10;
void* take_block(size_t bytes);
void give_block(void* block, size_t bytes);
// Frees every block on the free list (for tests and for a long idle time).
void release_free_blocks();
// Bytes held on the free list now.
size_t free_block_bytes();

// An allocator that leaves new elements uninitialised: every layer is written whole by the
// loop that makes it, and zero-filling 8 MB on one thread first would cost more than the loop.
// Its memory comes from take_block.
template <class T>
struct UninitAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(take_block(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { give_block(p, n * sizeof(T)); }
  template <class U>
  friend bool operator==(const UninitAllocator&, const UninitAllocator<U>&) {
    return true;
  }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
};

// Premultiplied RGBA8 over `bounds` (device pixels), rows of bounds.width() × 4 bytes.
struct Layer {
  PixelRect bounds;
  std::vector<uint8_t, UninitAllocator<uint8_t>> px;

  // Pixels not yet written: the caller writes every one.
  static Layer make(PixelRect b) {
    Layer layer{b, {}};
    layer.px.resize(size_t(std::max(0, b.width())) * size_t(std::max(0, b.height())) * 4);
    return layer;
  }
  uint8_t* row(int y) { return px.data() + size_t(y - bounds.y0) * size_t(bounds.width()) * 4; }
  const uint8_t* row(int y) const { return px.data() + size_t(y - bounds.y0) * size_t(bounds.width()) * 4; }
};

// The frame being drawn: premultiplied RGBA8.
struct Target {
  uint8_t* px = nullptr;
  int width = 0;
  int height = 0;
  size_t stride = 0;
  uint8_t* row(int y) const { return px + size_t(y) * stride; }
};

// Coverage 0..255 over `bounds`, rows of `stride` bytes.
struct Mask {
  PixelRect bounds;
  size_t stride = 0;
  std::vector<uint8_t, UninitAllocator<uint8_t>> a;
  const uint8_t* row(int y) const { return a.data() + size_t(y - bounds.y0) * stride; }
};

// floor() as an int without a library call (the baseline x86-64 target has no rounding
// instruction, and std::floor is a call in the innermost loops). Values beyond ±1e9 (a
// degenerate mapping) are clamped first; NaN gives -1e9.
inline int floor_int(float v) {
  v = v > -1e9f ? (v < 1e9f ? v : 1e9f) : -1e9f;
  const int i = int(v);
  return i - int(v < float(i));
}

PixelRect intersect(PixelRect a, PixelRect b);
PixelRect unite(PixelRect a, PixelRect b);
// The whole pixels touched by a rectangle.
PixelRect round_out(Rect r);
// Device bounds of a rectangle under a matrix.
Rect map_rect(const Matrix& m, Rect r);

// The shape's coverage under `ctm`, inside `clip`. Empty bounds when nothing is covered.
Mask rasterize(ThreadPool& pool, const Shape& shape, const Matrix& ctm, PixelRect clip, bool anti_alias);

// A 0..255 float as a byte, rounded.
inline uint8_t to_u8(float v) { return uint8_t(std::clamp(v, 0.0f, 255.0f) + 0.5f); }

#if defined(__SSE2__)
// A premultiplied pixel's four bytes as floats, and back as to_u8 rounds them.
inline __m128 pixel_floats(const uint8_t* p) {
  uint32_t word;
  std::memcpy(&word, p, 4);
  const __m128i zero = _mm_setzero_si128();
  return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(word)), zero), zero));
}

inline void store_pixel(uint8_t* d, __m128 v) {
  v = _mm_add_ps(_mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f)), _mm_set1_ps(0.5f));
  const __m128i i = _mm_cvttps_epi32(v);
  const uint32_t word = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(i, i), _mm_setzero_si128())));
  std::memcpy(d, &word, 4);
}
#endif

// What a shaded colour (0..1) is multiplied by to give the bytes of a pixel of coverage `cov`.
inline float coverage_scale(uint8_t cov, float opacity) { return float(cov) * (1.0f / 255.0f) * opacity * 255.0f; }

// Writes premultiplied colour (0..1 floats, 4 per pixel) of pixels [x0, x0 + n) of row y.
class SpanShader {
 public:
  virtual ~SpanShader() = default;
  virtual void shade(int y, int x0, int n, float* out) const = 0;
  // The same pixels as bytes, times coverage (cov, n bytes) and opacity: to_u8(colour ×
  // coverage_scale), transparent where the coverage is 0.
  virtual void shade_bytes(int y, int x0, int n, const uint8_t* cov, float opacity, uint8_t* out) const;
};

// Fails for a picture that is empty or whose mapping cannot be inverted.
std::expected<std::unique_ptr<SpanShader>, CanvasError> make_shader(const Paint& paint, const Matrix& ctm,
                                                                     PixelRect area);

// Shader × coverage × opacity: source over the target, or into a new layer over the mask's bounds.
void shade_over(ThreadPool& pool, const SpanShader& shader, const Mask& mask, float opacity, const Target& target);
Layer shade_layer(ThreadPool& pool, const SpanShader& shader, const Mask& mask, float opacity);

// Blurred alpha masks of drop shadows, kept while the same shape (the same alpha) comes back.
class ShadowCache {
 public:
  // The shadow's own premultiplied pixels where no content of its layer is over it (outside the
  // layer's bounds, or everywhere for a shadow drawn alone), for one offset, colour and area:
  // a shadow drawn again the same way blends these instead of sampling the blurred grid again.
  // Row by row of `area`, the pixels left of the layer's columns, then those right of them.
  struct Outside {
    Point offset;
    uint32_t color = 0;
    PixelRect area;
    bool with_content = true;
    std::vector<uint32_t> pixels;
  };
  struct Entry {
    PixelRect bounds;  // of the source layer
    float sigma = 0;
    uint64_t hash = 0;
    int pad = 0;  // the blurred grid covers bounds outset by pad
    std::vector<float> blurred;
    int uses = 0;  // draws that took this entry, counting the one that made it, up to 2
    std::optional<Outside> outside;
  };
  Entry* find(PixelRect bounds, float sigma, uint64_t hash);
  Entry* insert(Entry entry);
  size_t hits() const { return hits_; }

 private:
  static constexpr size_t kCapacity = 8;
  std::list<Entry> entries_;  // most recent first
  size_t hits_ = 0;
};

// The unsharp mask of a layer. With `produce`, the layer's rows are not written yet:
// produce(y) writes row y just before the mask first reads it (so a row is shaded and read
// while it is in cache). With `alpha_hash_out`, also the hash of the result's alpha that the
// shadow cache is keyed on (as drop_shadow would work it out), from the same pass.
Layer unsharp(ThreadPool& pool, const Unsharp& f, const Layer& in, const std::function<void(int)>* produce = nullptr,
              uint64_t* alpha_hash_out = nullptr);

// Applies one filter; `canvas` bounds what a filter may grow into.
Layer apply_filter(ThreadPool& pool, const Filter& filter, Layer input, PixelRect canvas, ShadowCache& shadows);

// The drop shadow of a layer, with the layer over it or alone.
Layer drop_shadow(ThreadPool& pool, const DropShadow& shadow, const Layer& input, PixelRect canvas,
                  ShadowCache& shadows, bool with_content);

// What the target is to hold before a drawing that has not been written into it yet (a replayed
// background): fill_except(rect) writes it everywhere but `rect`, fill(x, y, n) over pixels
// [x, x + n) of row y.
struct PendingBackground {
  std::function<void(PixelRect except)> fill_except;
  std::function<void(int x, int y, int n)> fill;
};

// The drop shadow of the last filter composited straight onto the target (the layer drop_shadow
// would make, without making it), with the layer over it or alone.
// `alpha_hash`, when known, is the input's alpha hash. With `pending`, the target's background
// is written first, except under the layer's opaque pixels, which replace it.
void drop_shadow_onto(ThreadPool& pool, const DropShadow& shadow, const Layer& input, const Target& target,
                      PixelRect clip, ShadowCache& shadows, bool with_content = true,
                      std::optional<uint64_t> alpha_hash = std::nullopt,
                      const PendingBackground* pending = nullptr);

// One premultiplied pixel over another, exact for 8-bit values.
inline void blend_over(const uint8_t* s, uint8_t* d) {
  const uint32_t sa = s[3];
  if (sa == 0) return;
  if (sa == 255) {
    d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255;
    return;
  }
  const uint32_t keep = 255 - sa;
  for (int c = 0; c < 4; ++c) {
    const uint32_t t = uint32_t(d[c]) * keep + 128;  // d·keep/255, rounded
    const uint32_t v = s[c] + ((t + (t >> 8)) >> 8);
    d[c] = uint8_t(v < 255 ? v : 255);
  }
}

#if defined(__SSE2__)
// blend_over of four pixels at once, with the same bytes: d·(255 − sa)/255 rounded, plus the
// source, at most 255; a transparent source leaves the pixel as it is.
inline void blend_over4(__m128i px, uint8_t* d) {
  const __m128i dst = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d));
  __m128i sa = _mm_srli_epi32(px, 24);
  sa = _mm_or_si128(_mm_or_si128(sa, _mm_slli_epi32(sa, 8)), _mm_or_si128(_mm_slli_epi32(sa, 16), _mm_slli_epi32(sa, 24)));
  const __m128i keep8 = _mm_sub_epi8(_mm_set1_epi8(char(0xFF)), sa);
  const __m128i z = _mm_setzero_si128(), r128 = _mm_set1_epi16(128);
  auto blend_half = [&](__m128i s16, __m128i d16, __m128i k16) {
    const __m128i t = _mm_add_epi16(_mm_mullo_epi16(d16, k16), r128);
    const __m128i scaled = _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
    return _mm_add_epi16(s16, scaled);
  };
  const __m128i lo = blend_half(_mm_unpacklo_epi8(px, z), _mm_unpacklo_epi8(dst, z), _mm_unpacklo_epi8(keep8, z));
  const __m128i hi = blend_half(_mm_unpackhi_epi8(px, z), _mm_unpackhi_epi8(dst, z), _mm_unpackhi_epi8(keep8, z));
  const __m128i blended = _mm_packus_epi16(lo, hi);
  const __m128i clear = _mm_cmpeq_epi32(_mm_srli_epi32(px, 24), z);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_or_si128(_mm_and_si128(clear, dst), _mm_andnot_si128(clear, blended)));
}
#endif

// blend_over of `n` neighbouring pixels of a row.
inline void blend_over_run(const uint8_t* src, uint8_t* d, int n) {
  int i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= n; i += 4) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + size_t(i) * 4));
    // Four transparent pixels leave the frame as it is.
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(px, _mm_setzero_si128())) == 0xFFFF) continue;
    blend_over4(px, d + size_t(i) * 4);
  }
#endif
  for (; i < n; ++i) blend_over(src + size_t(i) * 4, d + size_t(i) * 4);
}

// Source over the target inside `clip`.
void composite(ThreadPool& pool, const Layer& layer, const Target& target, PixelRect clip);

}  // namespace ostrel::canvas::raster
