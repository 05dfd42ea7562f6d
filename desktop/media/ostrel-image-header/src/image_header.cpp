/*
 * Works on a picture file held in memory: it names the format, digs out the EXIF orientation and
 * rearranges decoded pixels to suit it. recorded_orientation sniffs the format first, then walks
 * JPEG segments or PNG chunks until the record turns up, and both walks end in the same TIFF
 * reader. Anything damaged or missing on the way gives orientation 1 and not an error.
 * apply_orientation reads no file bytes; the caller passes it the number, and no state is kept
 * between calls.
 */
#include "ostrel/image_header/image_header.hpp"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace ostrel::image_header {

namespace {

// The size test comes first, so input shorter than the magic gives false and is never read past
// its end.
bool starts_with(std::span<const uint8_t> bytes, std::initializer_list<uint8_t> magic, size_t at = 0) {
  if (bytes.size() < at + magic.size()) return false;
  return std::equal(magic.begin(), magic.end(), bytes.begin() + std::ptrdiff_t(at));
}

// The caller must have checked that four bytes exist at `at`. Each byte is widened before its
// shift, so a top byte of 0x80 or more does not land in the sign bit of an int.
uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}

// The orientation tag (0x0112) of the first image file directory of a TIFF structure, the form
// EXIF records take; 1 when it is missing or anything about it is out of bounds.
int tiff_orientation(std::span<const uint8_t> tiff) {
  // The header takes eight bytes: two for the byte order, two for the number 42 and four for the
  // offset of the first directory.
  if (tiff.size() < 8) return 1;
  const bool little = tiff[0] == 'I' && tiff[1] == 'I';
  if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
  const auto u16 = [&](size_t at) -> uint32_t {
    return little ? uint32_t(tiff[at]) | uint32_t(tiff[at + 1]) << 8 : uint32_t(tiff[at]) << 8 | uint32_t(tiff[at + 1]);
  };
  const auto u32 = [&](size_t at) -> uint32_t {
    return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  };
  if (u16(2) != 42) return 1;
  // Held in 64 bits so that an offset near the 32-bit maximum cannot wrap round in the sums below
  // and pass the bounds checks.
  const uint64_t ifd = u32(4);
  if (ifd + 2 > tiff.size()) return 1;
  const uint32_t entries = u16(size_t(ifd));
  for (uint32_t i = 0; i < entries; ++i) {
    const uint64_t at = ifd + 2 + uint64_t(i) * 12;
    // The entry count comes from the file and may claim up to 65535 entries, so each 12-byte entry
    // is checked before it is read.
    if (at + 12 > tiff.size()) return 1;
    if (u16(size_t(at)) != 0x0112) continue;
    // A SHORT, one value, kept in the entry itself.
    if (u16(size_t(at) + 2) != 3 || u32(size_t(at) + 4) != 1) return 1;
    // The value field starts 8 bytes into the entry, and a SHORT fills its first two bytes in
    // either byte order; reading all four as one number would be wrong for big-endian records.
    const uint32_t value = u16(size_t(at) + 8);
    return value >= 1 && value <= 8 ? int(value) : 1;
  }
  return 1;
}

// Starts behind the two-byte start-of-image marker and keeps `at` on the 0xFF that opens a
// segment.
int jpeg_orientation(std::span<const uint8_t> b) {
  size_t at = 2;
  while (at + 4 <= b.size()) {
    if (b[at] != 0xFF) return 1;
    const uint8_t marker = b[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    // Start of scan or end of image: the metadata segments all come before.
    if (marker == 0xDA || marker == 0xD9) return 1;
    // These markers stand alone with no length field, so only their own two bytes are skipped.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    // The length counts its own two bytes but not the marker. A length of 4 means two payload
    // bytes at `at + 4` and the next marker at `at + 6`; below 2 it would make the subtraction for
    // the payload wrap.
    const size_t length = size_t(b[at + 2]) << 8 | b[at + 3];
    if (length < 2 || at + 2 + length > b.size()) return 1;
    const auto payload = b.subspan(at + 4, length - 2);
    // APP1 segments also carry other data such as XMP, so one without the Exif prefix is stepped
    // over. Offsets in the record count from behind that six-byte prefix.
    if (marker == 0xE1 && starts_with(payload, {'E', 'x', 'i', 'f', 0, 0})) return tiff_orientation(payload.subspan(6));
    at += 2 + length;
  }
  return 1;
}

// Starts behind the 8-byte signature. Every chunk costs 12 bytes besides its data: length, type
// and CRC, four each.
int png_orientation(std::span<const uint8_t> b) {
  size_t at = 8;
  while (at + 12 <= b.size()) {
    const uint64_t length = be32(b, at);
    if (at + 12 + length > b.size()) return 1;
    const auto type = b.subspan(at + 4, 4);
    if (starts_with(type, {'e', 'X', 'I', 'f'})) return tiff_orientation(b.subspan(at + 8, size_t(length)));
    if (starts_with(type, {'I', 'E', 'N', 'D'})) return 1;
    at += 12 + size_t(length);
  }
  return 1;
}

}  // namespace

ImageFormat sniff_format(std::span<const uint8_t> bytes) {
  if (starts_with(bytes, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'})) return ImageFormat::Png;
  if (starts_with(bytes, {0xFF, 0xD8, 0xFF})) return ImageFormat::Jpeg;
  if (starts_with(bytes, {'G', 'I', 'F', '8'})) return ImageFormat::Gif;
  // Two letters are a weak sign, so the file must also be long enough for the 14-byte file header
  // and a 40-byte info header.
  if (starts_with(bytes, {'B', 'M'}) && bytes.size() >= 54) return ImageFormat::Bmp;
  if (starts_with(bytes, {'I', 'I', 42, 0}) || starts_with(bytes, {'M', 'M', 0, 42})) return ImageFormat::Tiff;
  // RIFF also wraps other formats such as WAV; the name at byte 8, behind the four size bytes,
  // tells them apart.
  if (starts_with(bytes, {'R', 'I', 'F', 'F'}) && starts_with(bytes, {'W', 'E', 'B', 'P'}, 8)) return ImageFormat::WebP;
  if (starts_with(bytes, {0x76, 0x2F, 0x31, 0x01})) return ImageFormat::OpenExr;
  return ImageFormat::Unknown;
}

std::string_view format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::Jpeg: return "JPEG";
    case ImageFormat::Png: return "PNG";
    case ImageFormat::Gif: return "GIF";
    case ImageFormat::Bmp: return "BMP";
    case ImageFormat::Tiff: return "TIFF";
    case ImageFormat::WebP: return "WebP";
    case ImageFormat::OpenExr: return "OpenEXR";
    case ImageFormat::Unknown: break;
  }
  return "unknown";
}

int recorded_orientation(std::span<const uint8_t> bytes) {
  switch (sniff_format(bytes)) {
    case ImageFormat::Jpeg: return jpeg_orientation(bytes);
    case ImageFormat::Png: return png_orientation(bytes);
    default: return 1;
  }
}

// `pixels` must hold at least width * height * channels bytes with no padding between rows.
void apply_orientation(std::vector<uint8_t>& pixels, uint32_t& width, uint32_t& height, size_t channels,
                       int orientation) {
  if (orientation < 2 || orientation > 8 || width == 0 || height == 0) return;
  const uint32_t w = width, h = height;
  const bool swap = swaps_sides(orientation);
  const uint32_t out_w = swap ? h : w;
  // A second buffer is needed because writing in place would overwrite pixels that have not been
  // read yet.
  std::vector<uint8_t> out(pixels.size());
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // Where the stored pixel (x, y) is shown.
      uint32_t sx = x, sy = y;
      // For a stored 3 x 2 picture and orientation 6, the pixel at (0, 0) goes to sx = 2 - 1 - 0 =
      // 1, sy = 0, the top right corner of the 2 x 3 result.
      switch (orientation) {
        case 2: sx = w - 1 - x; break;                   // mirrored left to right
        case 3: sx = w - 1 - x, sy = h - 1 - y; break;   // turned half round
        case 4: sy = h - 1 - y; break;                   // mirrored top to bottom
        case 5: sx = y, sy = x; break;                   // mirrored along the main diagonal
        case 6: sx = h - 1 - y, sy = x; break;           // turned a quarter clockwise
        case 7: sx = h - 1 - y, sy = w - 1 - x; break;   // mirrored along the other diagonal
        case 8: sx = y, sy = w - 1 - x; break;           // turned a quarter counter-clockwise
        default: break;
      }
      std::memcpy(&out[(size_t(sy) * out_w + sx) * channels], &pixels[(size_t(y) * w + x) * channels], channels);
    }
  }
  pixels = std::move(out);
  if (swap) std::swap(width, height);
}

}  // namespace ostrel::image_header
