#pragma once
// Pictures the canvas draws and the frames it writes: premultiplied 8-bit pixels, rows from the
// top. A `PictureView` borrows memory (a decoded video frame, a pool buffer) without copying;
// a `Picture` owns its pixels (a loaded image file, a built-in cursor).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace ostrel::canvas {

// Byte order of one pixel in memory.
enum class PixelFormat : uint8_t { Rgba, Bgra };

struct PictureView {
  const uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  size_t stride = 0;  // bytes per row, at least width × 4
  PixelFormat format = PixelFormat::Rgba;

  bool empty() const { return pixels == nullptr || width <= 0 || height <= 0; }
  const uint8_t* row(int y) const { return pixels + size_t(y) * stride; }
};

// Owned premultiplied RGBA pixels, tightly packed.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;

  PictureView view() const { return {pixels.data(), width, height, size_t(width) * 4, PixelFormat::Rgba}; }
};

}  // namespace ostrel::canvas
