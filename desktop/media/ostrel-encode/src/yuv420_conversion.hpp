#pragma once
// RGBA or BGRA pictures to planar 4:2:0 (BT.601, limited range) for the encoder, byte for byte
// what libswscale's point conversion between the two formats at the same size gives: luma of
// each pixel; the chroma of each 2x2 block from the two pixels of its lower row, averaged.
// libswscale takes that path through its generic scaler (each row through a chroma step without
// vector code, then a vertical and an output step), about 4 ms a 1080p frame on one thread; this
// one pass with AVX2 takes well under a millisecond, so one thread keeps up with the encoder.
#include <cstddef>
#include <cstdint>

namespace ostrel::encode::detail {

struct PackedPicture {
  const uint8_t* data = nullptr;
  std::ptrdiff_t bytes_per_row = 0;
  bool bgra = false;  // B, G, R, A in memory; otherwise R, G, B, A
};

struct PlanarPicture {
  uint8_t* y = nullptr;
  uint8_t* u = nullptr;
  uint8_t* v = nullptr;
  std::ptrdiff_t y_bytes_per_row = 0;
  std::ptrdiff_t u_bytes_per_row = 0;
  std::ptrdiff_t v_bytes_per_row = 0;
};

// Whether a picture of this size converts here: even widths and heights (others go through
// libswscale, whose odd edges this does not reproduce).
bool yuv420_conversion_fits(int width, int height);

// Converts a `width` x `height` picture (both even). `vector_code` false keeps to the plain
// loop (the reference the vector code is checked against).
void convert_to_yuv420(const PackedPicture& source, const PlanarPicture& target, int width, int height,
                       bool vector_code = true);

}  // namespace ostrel::encode::detail
