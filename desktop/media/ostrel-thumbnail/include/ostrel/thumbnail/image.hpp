#pragma once
// 8-bit RGB pictures and what the thumbnails do with them: decode an image file, crop, turn by
// quarter turns, mirror, resize with a separable Lanczos filter of window 3, and encode as JPEG.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "ostrel/image_header/image_header.hpp"

namespace ostrel::thumbnail {

struct ThumbnailError {
  std::string message;
  friend bool operator==(const ThumbnailError&, const ThumbnailError&) = default;
};

template <class T>
using Result = std::expected<T, ThumbnailError>;

// Rows from the top, 3 bytes per pixel, no padding.
struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
  const uint8_t* at(uint32_t x, uint32_t y) const { return &pixels[(size_t(y) * width + x) * 3]; }
  uint8_t* at(uint32_t x, uint32_t y) { return &pixels[(size_t(y) * width + x) * 3]; }
};

// The largest picture decoded or converted, checked before its pixels are allocated: a damaged
// or hostile header must not make the thumbnail ask for gigabytes.
inline constexpr uint32_t kMaxImageSide = image_header::kMaxDecodedSide;
inline constexpr uint64_t kMaxImagePixels = image_header::kMaxDecodedPixels;

// "Image dimensions 0x10 are not supported" for an empty or oversized picture.
Result<void> check_image_size(uint64_t width, uint64_t height);
// An image of that size with its pixels allocated (zeroed), after the size check.
Result<RgbImage> allocate_image(uint64_t width, uint64_t height);

// Decodes JPEG (RGB, grey, CMYK or YCCK), PNG (of 8 or 16 bits), GIF (its first frame), BMP, TIFF
// or WebP into RGB. The decoder is chosen by the file's first bytes, by the extension (any case)
// only when they match no format. Transparent parts are blended onto a white background, and the
// picture is turned or mirrored as its EXIF orientation asks (JPEG and PNG).
Result<RgbImage> decode_image_file(const std::filesystem::path& path);
// Whether the path names one of the image formats above.
bool is_image_path(const std::filesystem::path& path);

RgbImage crop_top_left(const RgbImage& image, uint32_t width, uint32_t height);
// Clockwise by 90, 180 or 270 degrees.
RgbImage rotate_clockwise(const RgbImage& image, int degrees);
RgbImage flip_horizontal(const RgbImage& image);
// Lanczos, window 3, separable; the same size gives a copy.
RgbImage resize_lanczos3(const RgbImage& image, uint32_t width, uint32_t height);
Result<std::vector<uint8_t>> encode_jpeg(const RgbImage& image, int quality);

}  // namespace ostrel::thumbnail
