// Formats by their first bytes, orientation records in the two places files keep them (a
// JPEG's APP1 segment, a PNG's eXIf chunk; both byte orders), damaged records, and the eight
// orientations on a picture whose every pixel is distinct.
#include <gtest/gtest.h>

#include <string>

#include "ostrel/image_header/image_header.hpp"

namespace ostrel::image_header {
namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, uint32_t v, bool little) {
  if (little) b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)});
  else b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
}
// Orders the two halves here and leaves the bytes within each half to put16, so 8 becomes 8 0 0 0
// or 0 0 0 8.
void put32(Bytes& b, uint32_t v, bool little) {
  put16(b, little ? v & 0xFFFF : v >> 16, little);
  put16(b, little ? v >> 16 : v & 0xFFFF, little);
}

// A TIFF structure whose first directory holds an unrelated tag, then the orientation.
Bytes tiff(uint32_t orientation, bool little, uint32_t type = 3) {
  Bytes b = little ? Bytes{'I', 'I'} : Bytes{'M', 'M'};
  put16(b, 42, little);
  // The directory follows the 8-byte header directly, hence offset 8.
  put32(b, 8, little);
  put16(b, 2, little);
  // Both entries claim one value and keep it in the first two bytes of the four-byte value field,
  // with zeros behind it. The unrelated tag comes first, so the reader has to step over an entry
  // to find the orientation.
  for (auto [tag, t, value] : {std::tuple{0x010Fu, 2u, 0u}, std::tuple{0x0112u, type, orientation}}) {
    put16(b, tag, little);
    put16(b, t, little);
    put32(b, 1, little);
    put16(b, value, little);
    put16(b, 0, little);
  }
  // A next-directory offset of zero ends the chain; the whole structure is 8 + 2 + 24 + 4 = 38
  // bytes.
  put32(b, 0, little);
  return b;
}

// The record sits behind another segment, so finding it depends on the walk adding up segment
// lengths correctly.
Bytes jpeg_with(const Bytes& exif) {
  Bytes b{0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 'J', 'F'};  // SOI, a short APP0
  Bytes app1{'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), exif.begin(), exif.end());
  // The stored length includes its own two bytes, hence the + 2, and is big-endian whatever order
  // the record inside uses.
  b.insert(b.end(), {0xFF, 0xE1, uint8_t((app1.size() + 2) >> 8), uint8_t(app1.size() + 2)});
  b.insert(b.end(), app1.begin(), app1.end());
  b.insert(b.end(), {0xFF, 0xDA, 0, 2, 0xFF, 0xD9});
  return b;
}

Bytes png_with(const Bytes& exif) {
  Bytes b{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const auto chunk = [&](std::string type, const Bytes& data) {
    put32(b, uint32_t(data.size()), false);
    b.insert(b.end(), type.begin(), type.end());
    b.insert(b.end(), data.begin(), data.end());
    put32(b, 0, false);  // the CRC is not read
  };
  // Thirteen is the size of a real IHDR; its contents do not matter here, as the orientation
  // search only steps over it.
  chunk("IHDR", Bytes(13, 1));
  chunk("eXIf", exif);
  chunk("IEND", {});
  return b;
}

TEST(ImageHeader, FormatsAreKnownByTheirFirstBytes) {
  struct Row {
    Bytes bytes;
    ImageFormat format;
  };
  // Exactly the shortest length accepted as BMP; the bare two letters further down must stay
  // Unknown.
  Bytes bmp(54, 0);
  bmp[0] = 'B', bmp[1] = 'M';
  const std::vector<Row> rows = {
      {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}, ImageFormat::Png},
      {{0xFF, 0xD8, 0xFF, 0xE0}, ImageFormat::Jpeg},
      {{'G', 'I', 'F', '8', '9', 'a'}, ImageFormat::Gif},
      {bmp, ImageFormat::Bmp},
      {{'I', 'I', 42, 0}, ImageFormat::Tiff},
      {{'M', 'M', 0, 42}, ImageFormat::Tiff},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}, ImageFormat::WebP},
      {{0x76, 0x2F, 0x31, 0x01}, ImageFormat::OpenExr},
      {{0xFF, 0xD8}, ImageFormat::Unknown},
      {{'B', 'M'}, ImageFormat::Unknown},
      {{}, ImageFormat::Unknown},
  };
  for (const auto& row : rows) EXPECT_EQ(sniff_format(row.bytes), row.format) << format_name(row.format);
}

TEST(ImageHeader, TheRecordedOrientationAndDamagedRecords) {
  struct Row {
    std::string what;
    Bytes bytes;
    int orientation;
  };
  // The full file is 62 bytes and its APP1 segment, starting at byte 8, claims to run to byte 56.
  // Cut at 30, the segment no longer fits and the walk gives up before it looks inside.
  Bytes cut = jpeg_with(tiff(6, true));
  cut.resize(30);
  Bytes huge_ifd = tiff(6, false);
  // Byte 7 is the lowest byte of the big-endian offset, so the directory is now said to start at
  // 240 in a 38-byte record.
  huge_ifd[7] = 0xF0;  // the directory's offset beyond the record
  const std::vector<Row> rows = {
      {"JPEG, little-endian record", jpeg_with(tiff(6, true)), 6},
      {"JPEG, big-endian record", jpeg_with(tiff(3, false)), 3},
      {"JPEG, orientation 8", jpeg_with(tiff(8, true)), 8},
      {"PNG eXIf chunk", png_with(tiff(5, false)), 5},
      {"value out of range", jpeg_with(tiff(9, true)), 1},
      {"value zero", jpeg_with(tiff(0, true)), 1},
      {"not a SHORT", jpeg_with(tiff(6, true, 4)), 1},
      {"directory beyond the record", jpeg_with(huge_ifd), 1},
      {"segment cut short", cut, 1},
      {"no record at all", {0xFF, 0xD8, 0xFF, 0xDA, 0, 2}, 1},
      {"not a picture", {'a', 'b', 'c'}, 1},
  };
  for (const auto& row : rows) EXPECT_EQ(recorded_orientation(row.bytes), row.orientation) << row.what;
}

TEST(ImageHeader, EachOrientationShowsThePictureAsViewersDo) {
  // Stored 3 x 2, one byte a pixel: a b c / d e f.
  struct Row {
    int orientation;
    uint32_t width, height;
    std::string shown;
  };
  // `shown` lists the rows one after another, so for orientation 6 "daebfc" with width 2 reads da
  // / eb / fc.
  const std::vector<Row> rows = {
      {1, 3, 2, "abcdef"}, {2, 3, 2, "cbafed"}, {3, 3, 2, "fedcba"}, {4, 3, 2, "defabc"},
      {5, 2, 3, "adbecf"}, {6, 2, 3, "daebfc"}, {7, 2, 3, "fcebda"}, {8, 2, 3, "cfbead"},
  };
  for (const auto& row : rows) {
    std::vector<uint8_t> pixels{'a', 'b', 'c', 'd', 'e', 'f'};
    uint32_t w = 3, h = 2;
    apply_orientation(pixels, w, h, 1, row.orientation);
    EXPECT_EQ(std::string(pixels.begin(), pixels.end()), row.shown) << row.orientation;
    EXPECT_EQ(std::pair(w, h), std::pair(row.width, row.height)) << row.orientation;
    // The stored picture is 3 wide, so a shown width of 2 stands for swapped sides.
    EXPECT_EQ(swaps_sides(row.orientation), row.width == 2);
  }
  // Several bytes a pixel move together.
  std::vector<uint8_t> rgb{1, 2, 3, 4, 5, 6};
  // Two pixels side by side become two pixels one above the other. Their order in memory stays the
  // same and only the sides change, so any difference in the bytes means that channels were torn
  // apart.
  uint32_t w = 2, h = 1;
  apply_orientation(rgb, w, h, 3, 6);
  EXPECT_EQ(rgb, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(std::pair(w, h), std::pair(1u, 2u));
}

}  // namespace
}  // namespace ostrel::image_header
