#pragma once
// Which vector kernels the CPU compositor runs. Where the processor has AVX2, the widest loops
// (the picture shader's vertical pass, the unsharp mask) run eight lanes at a time, with the
// same operations in the same order as the baseline SSE2 loops, so the bytes are the same;
// elsewhere, or when the baseline is forced (tests compare the two), the SSE2 loops run.
namespace ostrel::canvas {

// Forces the baseline kernels (true) or lets the processor's best run (false, the default).
void set_baseline_kernels_only(bool baseline);
// The AVX2 kernels run now: the processor has them and the baseline is not forced.
bool avx2_kernels_active();

}  // namespace ostrel::canvas
