#pragma once
// The inner loops of the engine, built for AVX2/FMA where the processor has it.
#include <cstddef>
#include <vector>

namespace ostrel::dfn_engine::kernels {

// y[0..n) += a * x[0..n)
void axpy(float* y, const float* x, float a, size_t n);
// y[0..n) += a * x[0, s, 2s, ...] (x holds (n - 1) s + 1 values)
void axpy_strided(float* y, const float* x, size_t stride, float a, size_t n);
float dot(const float* a, const float* b, size_t n);
// y[r] = dot(w + r * cols, x) for r < rows (y is overwritten).
void gemv(float* y, const float* w, const float* x, size_t rows, size_t cols);
// c[m, n] += sum_k a[m, k] * b[k, n], all row-major with the given row strides.
void gemm_acc(float* c, const float* a, const float* b, size_t m, size_t k, size_t n, size_t lda, size_t ldb,
              size_t ldc);

// Weights packed for products with one vector: the rows (padded with zero rows to a multiple of
// 8) in blocks of 32, then of 8, each block stored column by column, so that a product reads the
// weights as one contiguous stream and keeps each block's sums in whole vectors.
size_t packed_rows(size_t rows);
// w is row-major, `rows` x `cols`, with rows `ldw` apart.
std::vector<float> pack_rows(const float* w, size_t rows, size_t cols, size_t ldw);
// y[r] = dot(row r, x) for r < packed_rows(rows) (the padding rows give 0).
void packed_gemv(float* y, const float* packed, const float* x, size_t rows, size_t cols);

// y = 1 / (1 + exp(-x)) and y = tanh(x), elementwise; y may be x. Within a few units in the last
// place of the exact values.
void sigmoid(float* y, const float* x, size_t n);
void tanh(float* y, const float* x, size_t n);
// One row of a convolution with one channel per group, for `channels` channels at once:
// y[c][ow] += sum_t w[c * ws + t] x[c][ow * sw + t * dw - pw0] over the `kw` taps t, the input
// columns outside [0, width) left out. Rows are `ys` (y) and `xs` (x) apart.
void depthwise_row(float* y, const float* x, const float* w, size_t channels, size_t ys, size_t xs, size_t ws,
                   size_t width, size_t out_width, size_t kw, size_t sw, size_t dw, ptrdiff_t pw0);
// y = max(x, 0), NaN kept; y may be x.
void relu(float* y, const float* x, size_t n);

}  // namespace ostrel::dfn_engine::kernels
