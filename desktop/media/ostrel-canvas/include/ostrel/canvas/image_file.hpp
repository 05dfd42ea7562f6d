#pragma once
// Still pictures from files: PNG (8 or 16 bits), JPEG (RGB, grey, CMYK or YCCK), WebP, TIFF and
// OpenEXR, recognised by their first bytes, decoded into premultiplied RGBA8 and turned or
// mirrored as their EXIF orientation asks (JPEG and PNG). A file's dimensions are checked before any pixel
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

// The picture scaled down, keeping its shape, by averaging the source pixels each new pixel
// covers, until no side is above `max_side` and it takes at most `max_bytes`; a picture within
// both is returned as it is.
Picture shrink_to_fit(Picture picture, int max_side, uint64_t max_bytes);

}  // namespace ostrel::canvas
