#pragma once
// Still pictures from files: PNG, JPEG, WebP, TIFF and OpenEXR, recognised by their first
// bytes, decoded into premultiplied RGBA8. A file's dimensions are checked before any pixel
// memory is allocated, so a damaged or hostile header cannot make a decoder ask for gigabytes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "ostrel/canvas/geometry.hpp"
#include "ostrel/canvas/picture.hpp"

namespace ostrel::canvas {

struct ImageLimits {
  int max_side = 16384;
  // The most bytes (width × height × 4) a picture may take, such as the pool's buffer size.
  uint64_t max_bytes = 1ull << 30;
};

// Refusals: "Image file is empty", "Unrecognised image format", "Image dimensions {}x{} are not
// supported" (zero or over the limits), "Failed to decode <format> image: ..." (damaged or
// truncated data).
std::expected<Picture, CanvasError> decode_image(std::span<const uint8_t> bytes, ImageLimits limits = {});
// Also "Failed to open image <path>: ..." and "Image file <path> is too large".
std::expected<Picture, CanvasError> load_image_file(const std::filesystem::path& path, ImageLimits limits = {});

}  // namespace ostrel::canvas
