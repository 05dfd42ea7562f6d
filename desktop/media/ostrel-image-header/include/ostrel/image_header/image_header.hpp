#pragma once
// What a picture file says about itself before a decoder reads it: its format, recognised by
// its first bytes (whatever its name says), the orientation its EXIF record asks viewers to show
// it in, and that orientation applied to packed pixels.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ostrel::image_header {

// The largest picture the readers decode (the import, the thumbnails and the renderer alike),
// checked before the pixels are allocated. The renderer draws at most 16384 pixels a side and
// scales a larger picture down when it loads it.
inline constexpr uint32_t kMaxDecodedSide = 65535;
inline constexpr uint64_t kMaxDecodedPixels = 150'000'000;

enum class ImageFormat { Unknown, Jpeg, Png, Gif, Bmp, Tiff, WebP, OpenExr };

// By the file's first bytes; Unknown for anything else.
ImageFormat sniff_format(std::span<const uint8_t> bytes);
// "JPEG", "PNG", "GIF", "BMP", "TIFF", "WebP", "OpenEXR", "unknown".
std::string_view format_name(ImageFormat format);

// The EXIF orientation (1 to 8) recorded in a JPEG's APP1 segment or a PNG's eXIf chunk; 1 (as
// stored) when the file records none, or a value out of range, or the record is damaged.
int recorded_orientation(std::span<const uint8_t> bytes);

// Whether the picture as shown has its width and height swapped (orientations 5 to 8).
constexpr bool swaps_sides(int orientation) { return orientation >= 5 && orientation <= 8; }

// Packed rows of `channels` bytes a pixel, as stored, turned into the picture as shown for the
// orientation; `width` and `height` become the shown picture's. Orientation 1, or one out of
// range, leaves the pixels as they are.
void apply_orientation(std::vector<uint8_t>& pixels, uint32_t& width, uint32_t& height, size_t channels,
                       int orientation);

}  // namespace ostrel::image_header
