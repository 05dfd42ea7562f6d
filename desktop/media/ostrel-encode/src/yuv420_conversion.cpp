#include "yuv420_conversion.hpp"

#include <immintrin.h>

#include <algorithm>

namespace ostrel::encode::detail {
namespace {

// BT.601 limited range in 1/32768: luma from R, G, B; blue and red difference from the sums of
// two pixels' R, G, B (the weights libswscale uses by default).
constexpr int kRy = 8414, kGy = 16519, kBy = 3208;
constexpr int kRu = -4865, kGu = -9528, kBu = 14392;
constexpr int kRv = 14392, kGv = -12061, kBv = -2332;
// libswscale rounds twice: to a 15-bit intermediate (the 16 of luma's offset and a half) and
// from it to 8 bits (another half). Both together are one shift with these terms:
// ((s + 16 * 2^15 + 2^8) >> 9 + 32) >> 6 == (s + 16 * 2^15 + 2^8 + 2^14) >> 15, and for the
// chroma ((s + 256 * 2^15 + 2^9) >> 10 + 32) >> 6 == (s + 256 * 2^15 + 2^9 + 2^15) >> 16 (the
// sums of two pixels carry twice the weight). Every term is non-negative with these weights.
constexpr int kLumaBias = (16 << 15) + (1 << 8) + (1 << 14);
constexpr int kLumaShift = 15;
constexpr int kChromaBias = (256 << 15) + (1 << 9) + (1 << 15);
constexpr int kChromaShift = 16;

uint8_t clamp_byte(int v) { return uint8_t(std::clamp(v, 0, 255)); }

struct Channels {
  int r, g, b;  // byte offsets within a pixel
};

Channels channels_of(bool bgra) { return bgra ? Channels{2, 1, 0} : Channels{0, 1, 2}; }

// Luma of `count` pixels from `x` on.
void luma_row_plain(const uint8_t* row, uint8_t* y, int x, int count, Channels c) {
  for (int i = x; i < x + count; ++i) {
    const uint8_t* p = row + std::ptrdiff_t(i) * 4;
    y[i] = clamp_byte((kRy * p[c.r] + kGy * p[c.g] + kBy * p[c.b] + kLumaBias) >> kLumaShift);
  }
}

// Chroma of the pixel pairs from pair `x` on, from one row.
void chroma_row_plain(const uint8_t* row, uint8_t* u, uint8_t* v, int x, int count, Channels c) {
  for (int i = x; i < x + count; ++i) {
    const uint8_t* p = row + std::ptrdiff_t(i) * 8;
    const int r = p[c.r] + p[4 + c.r], g = p[c.g] + p[4 + c.g], b = p[c.b] + p[4 + c.b];
    u[i] = clamp_byte((kRu * r + kGu * g + kBu * b + kChromaBias) >> kChromaShift);
    v[i] = clamp_byte((kRv * r + kGv * g + kBv * b + kChromaBias) >> kChromaShift);
  }
}

// Four weights of one pixel's bytes (alpha's weight is nought), as 16-bit lanes.
__attribute__((target("avx2"))) __m256i pixel_weights(Channels c, int r, int g, int b, int r2, int g2, int b2) {
  alignas(32) int16_t w[16] = {};
  for (int half = 0; half < 4; ++half) {
    const bool second = half % 2 == 1;
    int16_t* at = w + half * 4;
    at[c.r] = int16_t(second ? r2 : r);
    at[c.g] = int16_t(second ? g2 : g);
    at[c.b] = int16_t(second ? b2 : b);
  }
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(w));
}

__attribute__((target("avx2"))) inline __m256i load(const uint8_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// The weighted sums of eight pixels, one 32-bit lane each, in order.
__attribute__((target("avx2"))) inline __m256i luma8(__m256i pixels, __m256i weights, __m256i bias) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i low = _mm256_madd_epi16(_mm256_unpacklo_epi8(pixels, zero), weights);
  const __m256i high = _mm256_madd_epi16(_mm256_unpackhi_epi8(pixels, zero), weights);
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(low, high), bias), kLumaShift);
}

// The blue and red differences of the four pixel pairs of eight pixels, interleaved, in order.
__attribute__((target("avx2"))) inline __m256i chroma8(__m256i pixels, __m256i weights, __m256i bias) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i low = _mm256_unpacklo_epi8(pixels, zero);   // pixels 0, 1 | 4, 5
  __m256i high = _mm256_unpackhi_epi8(pixels, zero);  // pixels 2, 3 | 6, 7
  low = _mm256_add_epi16(low, _mm256_shuffle_epi32(low, _MM_SHUFFLE(1, 0, 3, 2)));
  high = _mm256_add_epi16(high, _mm256_shuffle_epi32(high, _MM_SHUFFLE(1, 0, 3, 2)));
  const __m256i sums = _mm256_hadd_epi32(_mm256_madd_epi16(low, weights), _mm256_madd_epi16(high, weights));
  return _mm256_srai_epi32(_mm256_add_epi32(sums, bias), kChromaShift);
}

// Two rows at a time: the luma of both, the chroma of the lower one; 32 pixels a step.
__attribute__((target("avx2"))) void convert_avx2(const PackedPicture& source, const PlanarPicture& target,
                                                  int width, int height) {
  const Channels c = channels_of(source.bgra);
  const __m256i luma_weights = pixel_weights(c, kRy, kGy, kBy, kRy, kGy, kBy);
  const __m256i chroma_weights = pixel_weights(c, kRu, kGu, kBu, kRv, kGv, kBv);
  const __m256i luma_bias = _mm256_set1_epi32(kLumaBias);
  const __m256i chroma_bias = _mm256_set1_epi32(kChromaBias);
  // packs and packus work within each 128-bit half: these put the 32-bit groups back in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10,
                                         12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  const int steps = width / 32;
  for (int j = 0; j < height / 2; ++j) {
    uint8_t* u = target.u + j * target.u_bytes_per_row;
    uint8_t* v = target.v + j * target.v_bytes_per_row;
    for (int k = 0; k < 2; ++k) {
      const int r = 2 * j + k;
      const uint8_t* row = source.data + r * source.bytes_per_row;
      uint8_t* y = target.y + r * target.y_bytes_per_row;
      for (int s = 0; s < steps; ++s) {
        const uint8_t* p = row + std::ptrdiff_t(s) * 128;
        const __m256i a = luma8(load(p), luma_weights, luma_bias);
        const __m256i b = luma8(load(p + 32), luma_weights, luma_bias);
        const __m256i d = luma8(load(p + 64), luma_weights, luma_bias);
        const __m256i e = luma8(load(p + 96), luma_weights, luma_bias);
        const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(d, e));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + s * 32), _mm256_permutevar8x32_epi32(bytes, order));
        if (k == 0) continue;
        const __m256i ca = chroma8(load(p), chroma_weights, chroma_bias);
        const __m256i cb = chroma8(load(p + 32), chroma_weights, chroma_bias);
        const __m256i cd = chroma8(load(p + 64), chroma_weights, chroma_bias);
        const __m256i ce = chroma8(load(p + 96), chroma_weights, chroma_bias);
        __m256i pairs = _mm256_packus_epi16(_mm256_packs_epi32(ca, cb), _mm256_packs_epi32(cd, ce));
        pairs = _mm256_permutevar8x32_epi32(pairs, order);  // U0 V0 U1 V1 ... U15 V15
        pairs = _mm256_shuffle_epi8(pairs, split);           // U0-7 V0-7 | U8-15 V8-15
        pairs = _mm256_permute4x64_epi64(pairs, _MM_SHUFFLE(3, 1, 2, 0));  // U0-15 | V0-15
        _mm_storeu_si128(reinterpret_cast<__m128i*>(u + s * 16), _mm256_castsi256_si128(pairs));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(v + s * 16), _mm256_extracti128_si256(pairs, 1));
      }
      const int done = steps * 32;
      luma_row_plain(row, y, done, width - done, c);
      if (k == 1) chroma_row_plain(row, u, v, done / 2, (width - done) / 2, c);
    }
  }
}

void convert_plain(const PackedPicture& source, const PlanarPicture& target, int width, int height) {
  const Channels c = channels_of(source.bgra);
  for (int j = 0; j < height / 2; ++j) {
    for (int k = 0; k < 2; ++k) {
      const int r = 2 * j + k;
      const uint8_t* row = source.data + r * source.bytes_per_row;
      luma_row_plain(row, target.y + r * target.y_bytes_per_row, 0, width, c);
    }
    // The chroma of a block is that of its lower row's pixel pairs.
    chroma_row_plain(source.data + (2 * j + 1) * source.bytes_per_row, target.u + j * target.u_bytes_per_row,
                     target.v + j * target.v_bytes_per_row, 0, width / 2, c);
  }
}

}  // namespace

bool yuv420_conversion_fits(int width, int height) {
  return width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0;
}

void convert_to_yuv420(const PackedPicture& source, const PlanarPicture& target, int width, int height,
                       bool vector_code) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (vector_code && avx2) {
    convert_avx2(source, target, width, height);
  } else {
    convert_plain(source, target, width, height);
  }
}

}  // namespace ostrel::encode::detail
