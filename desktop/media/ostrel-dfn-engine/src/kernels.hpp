#pragma once
// The inner loops of the engine, built for AVX2/FMA where the processor has it.
#include <cstddef>

namespace ostrel::dfn_engine::kernels {

// y[0..n) += a * x[0..n)
void axpy(float* y, const float* x, float a, size_t n);
// y[0..n) += a * x[0, s, 2s, ...]
void axpy_strided(float* y, const float* x, size_t stride, float a, size_t n);
float dot(const float* a, const float* b, size_t n);
// y[r] = dot(w + r * cols, x) for r < rows (y is overwritten).
void gemv(float* y, const float* w, const float* x, size_t rows, size_t cols);
// c[m, n] += sum_k a[m, k] * b[k, n], all row-major with the given row strides.
void gemm_acc(float* c, const float* a, const float* b, size_t m, size_t k, size_t n, size_t lda, size_t ldb,
              size_t ldc);

}  // namespace ostrel::dfn_engine::kernels
