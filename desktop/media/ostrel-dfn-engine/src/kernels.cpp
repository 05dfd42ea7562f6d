/*
 * Runs the engine's inner loops on 32-byte vectors of eight floats, with separate handling for
 * lengths that are not a multiple of eight. Apart from the packing helpers, the public kernels are
 * thin dispatchers: they test one flag, set from the processor's features before main, and call
 * one of two builds of the same always-inlined body. Packed products need two steps in order:
 * pack_rows lays the weights out once, then packed_gemv walks that layout with the same row and
 * column counts. The accumulating kernels add to what the output already holds, so it must be
 * filled before the first call.
 */
#include "kernels.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ostrel::dfn_engine::kernels {

namespace {

// aligned(4) allows loads and stores at any float address; with the vector's natural alignment of
// 32 bytes, a row starting elsewhere could fault. may_alias makes it legal to view an array of
// float through this type, which dfn_load and dfn_store do.
typedef float dfn_v8 __attribute__((vector_size(32), aligned(4), may_alias));
typedef int32_t dfn_i8 __attribute__((vector_size(32), aligned(4), may_alias));

// Inlining is required, not a hint: a body takes on the AVX2/FMA target only when it is expanded
// inside the _v3 wrapper. As a separate function it would be built once, for the file's default
// target.
#define OSTREL_DFN_INLINE inline __attribute__((always_inline))

OSTREL_DFN_INLINE dfn_v8 dfn_load(const float* p) { return *reinterpret_cast<const dfn_v8*>(p); }
OSTREL_DFN_INLINE void dfn_store(float* p, dfn_v8 v) { *reinterpret_cast<dfn_v8*>(p) = v; }

// AVX2 and FMA, asked once. (Chosen here rather than by the loader's indirect functions, whose
// resolvers run before a sanitizer's runtime is up.)
const bool dfn_v3 = [] {
  // Fills in the feature data that __builtin_cpu_supports reads, since this initialiser runs
  // before main. A kernel called from another static initialiser before this one has run sees
  // dfn_v3 as false and takes the plain build, which gives a valid result too.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}();

}  // namespace

// Each kernel's body is inlined twice: into a copy built for AVX2/FMA and into a plain one.
#define OSTREL_DFN_DISPATCH(ret, name, params, args)                                  \
  __attribute__((target("arch=x86-64-v3"))) static ret name##_v3 params { return name##_body args; } \
  static ret name##_base params { return name##_body args; }                       \
  ret name params { return dfn_v3 ? name##_v3 args : name##_base args; }

// The __restrict qualifiers promise that y and x do not overlap. With n = 27 the first loop covers
// 16 elements, the second 8 and the scalar loop the last 3; n = 0 writes nothing.
OSTREL_DFN_INLINE void axpy_body(float* __restrict y, const float* __restrict x, float a, size_t n) {
  size_t i = 0;
  const dfn_v8 av = {a, a, a, a, a, a, a, a};
  for (; i + 16 <= n; i += 16) {
    dfn_store(y + i, dfn_load(y + i) + av * dfn_load(x + i));
    dfn_store(y + i + 8, dfn_load(y + i + 8) + av * dfn_load(x + i + 8));
  }
  for (; i + 8 <= n; i += 8) dfn_store(y + i, dfn_load(y + i) + av * dfn_load(x + i));
  for (; i < n; ++i) y[i] += a * x[i];
}

OSTREL_DFN_INLINE void axpy_strided_body(float* __restrict y, const float* __restrict x, size_t stride, float a,
                                         size_t n) {
  // Every second value (bands halved) with the stride known, which vectorises.
  if (stride == 2)
    for (size_t i = 0; i < n; ++i) y[i] += a * x[2 * i];
  else
    for (size_t i = 0; i < n; ++i) y[i] += a * x[i * stride];
}

// Works tap by tap: one weight scales a shifted run of the input row and is added to the output
// row. The range of output columns is found before the inner loop, so that loop needs no bounds
// test. ys, xs and ws are the distances between channels in y, x and w.
OSTREL_DFN_INLINE void depthwise_row_body(float* __restrict y, const float* __restrict x, const float* __restrict w,
                                          size_t channels, size_t ys, size_t xs, size_t ws, size_t width,
                                          size_t out_width, size_t kw, size_t sw, size_t dw, ptrdiff_t pw0) {
  const ptrdiff_t W = ptrdiff_t(width), OW = ptrdiff_t(out_width), S = ptrdiff_t(sw);
  for (size_t c = 0; c < channels; ++c) {
    float* yc = y + c * ys;
    const float* xc = x + c * xs;
    for (size_t t = 0; t < kw; ++t) {
      const float a = w[c * ws + t];
      // Output column ow reads input column ow * sw + shift; shift is negative for taps that begin
      // in the left padding.
      const ptrdiff_t shift = ptrdiff_t(t * dw) - pw0;
      // Output columns whose input column lies inside.
      const ptrdiff_t ow0 = shift >= 0 ? 0 : (-shift + S - 1) / S;
      // A negative W - 1 - shift is tested first, because integer division truncates toward zero
      // and would give column 0 instead of none. With W = 10, S = 2 and shift = -1, ow0 = (1 + 1)
      // / 2 = 1 and the quotient is 10 / 2 = 5: columns 1 to 5 read inputs 1, 3, 5, 7 and 9.
      const ptrdiff_t ow1 = W - 1 - shift < 0 ? -1 : std::min(OW - 1, (W - 1 - shift) / S);
      if (ow1 < ow0) continue;
      const float* xr = xc + ow0 * S + shift;
      float* yr = yc + ow0;
      const size_t n = size_t(ow1 - ow0 + 1);
      if (sw == 1)
        for (size_t i = 0; i < n; ++i) yr[i] += a * xr[i];
      else if (sw == 2)
        for (size_t i = 0; i < n; ++i) yr[i] += a * xr[2 * i];
      else
        for (size_t i = 0; i < n; ++i) yr[i] += a * xr[i * sw];
    }
  }
}

OSTREL_DFN_INLINE void relu_body(float* y, const float* x, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const dfn_v8 v = dfn_load(x + i);
    // v > 0 is false for NaN as well as for zero and negatives. The inner test v == v, false only
    // for NaN, separates them: NaN is passed on and the others, -0 included, become +0.
    dfn_store(y + i, v > 0.0f ? v : (v == v ? dfn_v8{} : v));
  }
  for (; i < n; ++i) y[i] = x[i] > 0.0f ? x[i] : (x[i] == x[i] ? 0.0f : x[i]);
}

// Four running sums let additions overlap instead of each waiting for the one before. The order of
// summation therefore differs from a plain loop, and the last bits may too. With n = 0 the result
// is 0.
OSTREL_DFN_INLINE float dot_body(const float* __restrict a, const float* __restrict b, size_t n) {
  dfn_v8 s0 = {}, s1 = {}, s2 = {}, s3 = {};
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 += dfn_load(a + i) * dfn_load(b + i);
    s1 += dfn_load(a + i + 8) * dfn_load(b + i + 8);
    s2 += dfn_load(a + i + 16) * dfn_load(b + i + 16);
    s3 += dfn_load(a + i + 24) * dfn_load(b + i + 24);
  }
  for (; i + 8 <= n; i += 8) s0 += dfn_load(a + i) * dfn_load(b + i);
  const dfn_v8 s = (s0 + s1) + (s2 + s3);
  float r = 0.0f;
  for (int k = 0; k < 8; ++k) r += s[k];
  for (; i < n; ++i) r += a[i] * b[i];
  return r;
}

// y is overwritten, and cols = 0 gives zeros. Rows left over after the blocks of four go through
// dot_body, which adds in a different order, so the rounding of a row can depend on where it
// stands in the matrix.
OSTREL_DFN_INLINE void gemv_body(float* __restrict y, const float* __restrict w, const float* __restrict x,
                                 size_t rows, size_t cols) {
  size_t r = 0;
  // Four rows at a time share the loads of x.
  for (; r + 4 <= rows; r += 4) {
    const float* w0 = w + r * cols;
    const float* w1 = w0 + cols;
    const float* w2 = w1 + cols;
    const float* w3 = w2 + cols;
    dfn_v8 s0 = {}, s1 = {}, s2 = {}, s3 = {};
    size_t i = 0;
    for (; i + 8 <= cols; i += 8) {
      const dfn_v8 xv = dfn_load(x + i);
      s0 += dfn_load(w0 + i) * xv;
      s1 += dfn_load(w1 + i) * xv;
      s2 += dfn_load(w2 + i) * xv;
      s3 += dfn_load(w3 + i) * xv;
    }
    float r0 = 0, r1 = 0, r2 = 0, r3 = 0;
    for (int k = 0; k < 8; ++k) {
      r0 += s0[k];
      r1 += s1[k];
      r2 += s2[k];
      r3 += s3[k];
    }
    for (; i < cols; ++i) {
      r0 += w0[i] * x[i];
      r1 += w1[i] * x[i];
      r2 += w2[i] * x[i];
      r3 += w3[i] * x[i];
    }
    y[r] = r0;
    y[r + 1] = r1;
    y[r + 2] = r2;
    y[r + 3] = r3;
  }
  for (; r < rows; ++r) y[r] = dot_body(w + r * cols, x, cols);
}

// c[0 .. 8V) += sum_p a[p] b[p * ldb + (0 .. 8V)], the even and odd steps of the sum apart.
template <int V>
OSTREL_DFN_INLINE void dfn_row_block(float* __restrict c, const float* __restrict a, const float* __restrict b,
                                     size_t k, size_t ldb) {
  // s starts from the values in c and t from zero, so the old contents of c enter the result once
  // when the two are added at the end.
  dfn_v8 s[V], t[V];
  for (int v = 0; v < V; ++v) {
    s[v] = dfn_load(c + 8 * v);
    t[v] = dfn_v8{};
  }
  size_t p = 0;
  for (; p + 2 <= k; p += 2) {
    const float* b0 = b + p * ldb;
    const float* b1 = b0 + ldb;
    for (int v = 0; v < V; ++v) {
      s[v] += a[p] * dfn_load(b0 + 8 * v);
      t[v] += a[p + 1] * dfn_load(b1 + 8 * v);
    }
  }
  // An odd k leaves one row of b without a partner; it joins s.
  if (p < k)
    for (int v = 0; v < V; ++v) s[v] += a[p] * dfn_load(b + p * ldb + 8 * v);
  for (int v = 0; v < V; ++v) dfn_store(c + 8 * v, s[v] + t[v]);
}

// Rows go in fours and then singly, columns in 16s, then 8, then one by one. With m = 6 and n =
// 29, n8 is 24: rows 0 to 3 use a 16-wide and an 8-wide block, rows 4 and 5 use dfn_row_block<3>,
// and columns 24 to 28 are scalar for all six. k = 0 leaves c as it was.
OSTREL_DFN_INLINE void gemm_acc_body(float* __restrict c, const float* __restrict a, const float* __restrict b,
                                     size_t m, size_t k, size_t n, size_t lda, size_t ldb, size_t ldc) {
  // Blocks of 4 rows x 8 columns stay in registers over the whole sum.
  const size_t n8 = n / 8 * 8;
  size_t i = 0;
  for (; i + 4 <= m; i += 4) {
    const float* a0 = a + i * lda;
    const float* a1 = a0 + lda;
    const float* a2 = a1 + lda;
    const float* a3 = a2 + lda;
    size_t j0 = 0;
    for (; j0 + 16 <= n; j0 += 16) {
      float* cr = c + i * ldc + j0;
      // c0 to c3 hold the left eight columns of the four rows and d0 to d3 the right eight. They
      // are loaded before the sum over p and stored after it, so c is not touched in between.
      dfn_v8 c0 = dfn_load(cr), c1 = dfn_load(cr + ldc), c2 = dfn_load(cr + 2 * ldc), c3 = dfn_load(cr + 3 * ldc);
      dfn_v8 d0 = dfn_load(cr + 8), d1 = dfn_load(cr + ldc + 8), d2 = dfn_load(cr + 2 * ldc + 8),
             d3 = dfn_load(cr + 3 * ldc + 8);
      for (size_t p = 0; p < k; ++p) {
        const dfn_v8 bv = dfn_load(b + p * ldb + j0), bw = dfn_load(b + p * ldb + j0 + 8);
        const float x0 = a0[p], x1 = a1[p], x2 = a2[p], x3 = a3[p];
        c0 += x0 * bv;
        d0 += x0 * bw;
        c1 += x1 * bv;
        d1 += x1 * bw;
        c2 += x2 * bv;
        d2 += x2 * bw;
        c3 += x3 * bv;
        d3 += x3 * bw;
      }
      dfn_store(cr, c0);
      dfn_store(cr + ldc, c1);
      dfn_store(cr + 2 * ldc, c2);
      dfn_store(cr + 3 * ldc, c3);
      dfn_store(cr + 8, d0);
      dfn_store(cr + ldc + 8, d1);
      dfn_store(cr + 2 * ldc + 8, d2);
      dfn_store(cr + 3 * ldc + 8, d3);
    }
    // Runs at most once, since the 16-wide loop stops with fewer than 16 columns left.
    for (size_t j = j0; j < n8; j += 8) {
      // Even and odd steps of the sum apart: eight chains of additions instead of four.
      dfn_v8 c0 = dfn_load(c + i * ldc + j), c1 = dfn_load(c + (i + 1) * ldc + j);
      dfn_v8 c2 = dfn_load(c + (i + 2) * ldc + j), c3 = dfn_load(c + (i + 3) * ldc + j);
      dfn_v8 e0 = {}, e1 = {}, e2 = {}, e3 = {};
      size_t p = 0;
      for (; p + 2 <= k; p += 2) {
        const dfn_v8 bv = dfn_load(b + p * ldb + j), bw = dfn_load(b + (p + 1) * ldb + j);
        c0 += a0[p] * bv;
        c1 += a1[p] * bv;
        c2 += a2[p] * bv;
        c3 += a3[p] * bv;
        e0 += a0[p + 1] * bw;
        e1 += a1[p + 1] * bw;
        e2 += a2[p + 1] * bw;
        e3 += a3[p + 1] * bw;
      }
      if (p < k) {
        const dfn_v8 bv = dfn_load(b + p * ldb + j);
        c0 += a0[p] * bv;
        c1 += a1[p] * bv;
        c2 += a2[p] * bv;
        c3 += a3[p] * bv;
      }
      dfn_store(c + i * ldc + j, c0 + e0);
      dfn_store(c + (i + 1) * ldc + j, c1 + e1);
      dfn_store(c + (i + 2) * ldc + j, c2 + e2);
      dfn_store(c + (i + 3) * ldc + j, c3 + e3);
    }
    for (size_t j = n8; j < n; ++j)
      for (size_t r = 0; r < 4; ++r) {
        float acc = c[(i + r) * ldc + j];
        for (size_t p = 0; p < k; ++p) acc += a[(i + r) * lda + p] * b[p * ldb + j];
        c[(i + r) * ldc + j] = acc;
      }
  }
  for (; i < m; ++i) {
    float* ci = c + i * ldc;
    const float* ai = a + i * lda;
    // Up to four columns of vectors in one pass over the rows of b, so that each of its cache
    // lines is read once.
    size_t j = 0;
    // After this loop n8 - j is 0, 8, 16 or 24, so at most one of the three tests below matches.
    // They need not advance j, because the scalar loop restarts at n8.
    for (; j + 32 <= n8; j += 32) dfn_row_block<4>(ci + j, ai, b + j, k, ldb);
    if (n8 - j == 24) dfn_row_block<3>(ci + j, ai, b + j, k, ldb);
    if (n8 - j == 16) dfn_row_block<2>(ci + j, ai, b + j, k, ldb);
    if (n8 - j == 8) dfn_row_block<1>(ci + j, ai, b + j, k, ldb);
    for (j = n8; j < n; ++j) {
      float acc = ci[j];
      for (size_t p = 0; p < k; ++p) acc += a[i * lda + p] * b[p * ldb + j];
      ci[j] = acc;
    }
  }
}

// Rounds up to a multiple of 8: 13 gives 20 / 8 * 8 = 16, while 16 stays 16. packed_gemv writes
// this many values, so its output buffer must be sized with this and not with the plain row count.
size_t packed_rows(size_t rows) { return (rows + 7) / 8 * 8; }

// With 75 rows, padded is 80 and the blocks are 32, 32, 8 and 8 rows. packed_gemv derives the same
// blocks from the row count, so a change to the layout has to be made in both.
std::vector<float> pack_rows(const float* w, size_t rows, size_t cols, size_t ldw) {
  const size_t padded = packed_rows(rows);
  std::vector<float> out(padded * cols, 0.0f);
  size_t at = 0;
  for (size_t r0 = 0; r0 < padded;) {
    const size_t width = padded - r0 >= 32 ? 32 : 8;
    for (size_t c = 0; c < cols; ++c)
      for (size_t j = 0; j < width; ++j, ++at)
        if (r0 + j < rows) out[at] = w[(r0 + j) * ldw + c];
    r0 += width;
  }
  return out;
}

// w only moves forward, through the blocks in the order pack_rows wrote them. y needs room for
// packed_rows(rows) values and may overlap neither x nor w.
OSTREL_DFN_INLINE void packed_gemv_body(float* __restrict y, const float* __restrict w, const float* __restrict x,
                                        size_t rows, size_t cols) {
  const size_t padded = packed_rows(rows);
  size_t r = 0;
  // Two sets of sums (even and odd columns) keep eight independent chains of additions.
  for (; r + 32 <= padded; r += 32) {
    dfn_v8 a0 = {}, a1 = {}, a2 = {}, a3 = {}, b0 = {}, b1 = {}, b2 = {}, b3 = {};
    size_t c = 0;
    // One column of a 32-row block is 32 floats, so a pair of columns advances w by 64.
    for (; c + 2 <= cols; c += 2, w += 64) {
      const float xa = x[c], xb = x[c + 1];
      a0 += dfn_load(w) * xa;
      a1 += dfn_load(w + 8) * xa;
      a2 += dfn_load(w + 16) * xa;
      a3 += dfn_load(w + 24) * xa;
      b0 += dfn_load(w + 32) * xb;
      b1 += dfn_load(w + 40) * xb;
      b2 += dfn_load(w + 48) * xb;
      b3 += dfn_load(w + 56) * xb;
    }
    if (c < cols) {
      const float xa = x[c];
      a0 += dfn_load(w) * xa;
      a1 += dfn_load(w + 8) * xa;
      a2 += dfn_load(w + 16) * xa;
      a3 += dfn_load(w + 24) * xa;
      w += 32;
    }
    dfn_store(y + r, a0 + b0);
    dfn_store(y + r + 8, a1 + b1);
    dfn_store(y + r + 16, a2 + b2);
    dfn_store(y + r + 24, a3 + b3);
  }
  // A column of an 8-row block is a single vector. Independent sums come from four neighbouring
  // columns here, where the wide block gets them from its rows.
  for (; r < padded; r += 8) {
    dfn_v8 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    size_t c = 0;
    for (; c + 4 <= cols; c += 4, w += 32) {
      a0 += dfn_load(w) * x[c];
      a1 += dfn_load(w + 8) * x[c + 1];
      a2 += dfn_load(w + 16) * x[c + 2];
      a3 += dfn_load(w + 24) * x[c + 3];
    }
    for (; c < cols; ++c, w += 8) a0 += dfn_load(w) * x[c];
    dfn_store(y + r, (a0 + a1) + (a2 + a3));
  }
}

// exp(x) for x in [-87.3, 88] (clamped there, where the sigmoid and tanh have long saturated):
// x = n ln 2 + f, exp(f) by a polynomial of degree 6 on |f| <= ln 2 / 2, scaled by 2^n through
// the exponent bits (n from -126 to 127, a normal float).
OSTREL_DFN_INLINE dfn_v8 dfn_exp(dfn_v8 x) {
  x = x > 88.0f ? 88.0f : x;
  x = x < -87.3365447504019f ? -87.3365447504019f : x;
  const dfn_v8 t = x * 1.44269504088896341f;
  // Conversion to int truncates, so half a unit is first added in the direction of t's sign, which
  // rounds to the nearest integer. For x = 1, t is about 1.44, n is 1 and f is about 0.307.
  const dfn_i8 n = __builtin_convertvector(t + (t >= 0.0f ? 0.5f : -0.5f), dfn_i8);
  const dfn_v8 fn = __builtin_convertvector(n, dfn_v8);
  // ln 2 is split in two. The first part, 355/512, has so few bits that its product with fn is
  // exact, and the second supplies the small remainder. Subtracting one rounded ln 2 would lose
  // low bits of f when n is large.
  const dfn_v8 f = (x - fn * 0.693359375f) - fn * -2.12194440e-4f;
  dfn_v8 p = 1.9875691500e-4f * f + 1.3981999507e-3f;
  p = p * f + 8.3334519073e-3f;
  p = p * f + 4.1665795894e-2f;
  p = p * f + 1.6666665459e-1f;
  p = p * f + 5.0000001201e-1f;
  p = p * (f * f) + f + 1.0f;
  // Builds 2^n directly as a float: the biased exponent n + 127 goes into the bits above the 23 of
  // the mantissa. n = 1 gives 128 << 23, the bit pattern of 2.0.
  const dfn_i8 bits = (n + 127) << 23;
  dfn_v8 scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

// The clamp in dfn_exp keeps the denominator finite, so a very negative x does not divide by
// infinity.
OSTREL_DFN_INLINE dfn_v8 dfn_sigmoid8(dfn_v8 x) { return 1.0f / (1.0f + dfn_exp(-x)); }

// Small arguments by an odd polynomial (no cancellation near 0), the rest as 1 - 2 / (e^2|x| + 1).
OSTREL_DFN_INLINE dfn_v8 dfn_tanh8(dfn_v8 x) {
  const dfn_v8 ax = x < 0.0f ? -x : x;
  const dfn_v8 z = x * x;
  dfn_v8 p = -5.70498872745e-3f * z + 2.06390887954e-2f;
  p = p * z - 5.37397155531e-2f;
  p = p * z + 1.33314422036e-1f;
  p = p * z - 3.33332819422e-1f;
  const dfn_v8 small = p * z * x + x;
  const dfn_v8 big = 1.0f - 2.0f / (dfn_exp(ax + ax) + 1.0f);
  const dfn_v8 big_signed = x < 0.0f ? -big : big;
  // Both formulas are computed for all eight lanes and the choice is made per lane, so there is no
  // branch on the data.
  return ax < 0.625f ? small : big_signed;
}

// `f` over eight lanes at a time; a short tail through a zero-padded vector.
template <dfn_v8 (*f)(dfn_v8)>
OSTREL_DFN_INLINE void map8_body(float* y, const float* x, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) dfn_store(y + i, f(dfn_load(x + i)));
  // The tail goes through the same f as full vectors, so an element's value does not depend on its
  // position. Only the n - i real results are copied back, which leaves memory past y + n
  // untouched.
  if (i < n) {
    float tmp[8] = {};
    std::memcpy(tmp, x + i, (n - i) * sizeof(float));
    const dfn_v8 r = f(dfn_load(tmp));
    std::memcpy(tmp, &r, sizeof tmp);
    std::memcpy(y + i, tmp, (n - i) * sizeof(float));
  }
}

OSTREL_DFN_INLINE void sigmoid_body(float* y, const float* x, size_t n) { map8_body<dfn_sigmoid8>(y, x, n); }
OSTREL_DFN_INLINE void tanh_body(float* y, const float* x, size_t n) { map8_body<dfn_tanh8>(y, x, n); }

// The public signatures carry no __restrict although most bodies do, so callers may pass
// overlapping arrays only where the header allows it.
OSTREL_DFN_DISPATCH(void, packed_gemv, (float* y, const float* w, const float* x, size_t rows, size_t cols),
                    (y, w, x, rows, cols))
OSTREL_DFN_DISPATCH(void, axpy_strided, (float* y, const float* x, size_t stride, float a, size_t n),
                    (y, x, stride, a, n))
OSTREL_DFN_DISPATCH(void, depthwise_row,
                    (float* y, const float* x, const float* w, size_t channels, size_t ys, size_t xs, size_t ws,
                     size_t width, size_t out_width, size_t kw, size_t sw, size_t dw, ptrdiff_t pw0),
                    (y, x, w, channels, ys, xs, ws, width, out_width, kw, sw, dw, pw0))
OSTREL_DFN_DISPATCH(void, relu, (float* y, const float* x, size_t n), (y, x, n))
OSTREL_DFN_DISPATCH(void, sigmoid, (float* y, const float* x, size_t n), (y, x, n))
OSTREL_DFN_DISPATCH(void, tanh, (float* y, const float* x, size_t n), (y, x, n))
OSTREL_DFN_DISPATCH(void, axpy, (float* y, const float* x, float a, size_t n), (y, x, a, n))
OSTREL_DFN_DISPATCH(float, dot, (const float* a, const float* b, size_t n), (a, b, n))
OSTREL_DFN_DISPATCH(void, gemv, (float* y, const float* w, const float* x, size_t rows, size_t cols),
                    (y, w, x, rows, cols))
OSTREL_DFN_DISPATCH(void, gemm_acc,
                    (float* c, const float* a, const float* b, size_t m, size_t k, size_t n, size_t lda, size_t ldb,
                     size_t ldc),
                    (c, a, b, m, k, n, lda, ldb, ldc))

}  // namespace ostrel::dfn_engine::kernels
