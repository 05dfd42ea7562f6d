// Image files: each format decoded from a file the ffmpeg CLI writes, and the refusals (damaged,
// truncated and oversized pictures) as a table; no refusal allocates the picture it refuses.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>

#include "canvas_test_support.hpp"
#include "ostrel/canvas/image_file.hpp"
#include "ostrel/test_support/picture_files.hpp"
#include "ostrel/test_support/temp_dir.hpp"

namespace ostrel::canvas {
namespace {

namespace fs = std::filesystem;

// The files are made once for the suite and shared by its tests, so a test may add files of its
// own names to the directory but must leave the p.* files as they are. The refusal tests work on
// copies of the bytes in memory for that reason.
class ImageFiles : public ::testing::Test {
 protected:
  // Builds one 64 × 48 picture per format, two 32-pixel halves stacked side by side. An ffmpeg
  // that is absent or lacks an encoder fails the assertion here, with the command in the message.
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir("ostrel-canvas-images");
    // Left half orange, right half half-transparent blue where the format keeps alpha.
    const std::string picture =
        "-f lavfi -i color=c=0xFF8000:s=32x48 -f lavfi -i color=c=0x2040FF@0.5:s=32x48,format=rgba "
        "-filter_complex '[0]format=rgba[a];[a][1]hstack' -frames:v 1";
    for (const char* name : {"p.png", "p.webp", "p.tiff", "p.jpg", "p.exr"}) {
      // Lossless, so that WebP can be held to the same tolerance of 1 as PNG and TIFF.
      std::string extra = std::string(name) == "p.webp" ? " -c:v libwebp -lossless 1" : "";
      if (std::string(name) == "p.exr") extra = " -pix_fmt gbrapf32le";
      // JPEG has no alpha, so the right half comes back as plain opaque blue (32, 64, 255), not
      // the premultiplied colour the other formats give.
      if (std::string(name) == "p.jpg") extra = " -pix_fmt yuvj444p";
      // The command goes through a shell, which is why the filter graph carries its own quotes:
      // its semicolon would otherwise end the command.
      const std::string cmd = "ffmpeg -loglevel error -y " + picture + extra + " " + (dir_->path() / name).string();
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A file that can't be opened gives an empty vector, not a failure.
  static std::vector<uint8_t> bytes_of(const char* name) {
    std::ifstream in(dir_->path() / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Static because GoogleTest makes a new fixture object for each test; owned from SetUpTestSuite
  // to TearDownTestSuite.
  static test_support::TempDir* dir_;
};

test_support::TempDir* ImageFiles::dir_ = nullptr;

TEST_F(ImageFiles, EachFormatDecodesToPremultipliedRgba) {
  // Blue at alpha 128, premultiplied: (0x20, 0x40, 0xFF) × 128 / 255. ffmpeg writes OpenEXR with
  // the bytes' values as linear, unpremultiplied colour: they come back encoded to sRGB.
  using Px = std::array<int, 4>;
  // The OpenEXR row's right pixel is what results when the stored values are divided by alpha
  // before encoding and multiplied by it after: red 32 / 0.502 is 64, encoded 137, times 0.502
  // about 68; green 64 becomes 128, encoded 187, then 94; blue passes 255, is clipped, and ends at
  // 128. On the left, green 128 simply encodes to 187.
  const struct {
    const char* name;
    Px left, right;
    int tolerance;
  } rows[] = {{"p.png", {255, 128, 0, 255}, {16, 32, 128, 128}, 1},
              {"p.webp", {255, 128, 0, 255}, {16, 32, 128, 128}, 1},
              {"p.tiff", {255, 128, 0, 255}, {16, 32, 128, 128}, 1},
              {"p.jpg", {255, 128, 0, 255}, {32, 64, 255, 255}, 6},
              {"p.exr", {255, 187, 0, 255}, {68, 94, 128, 128}, 2}};
  for (const auto& row : rows) {
    auto picture = load_image_file(dir_->path() / row.name);
    ASSERT_TRUE(picture.has_value()) << row.name << ": " << picture.error().message;
    EXPECT_EQ(picture->width, 64) << row.name;
    EXPECT_EQ(picture->height, 48) << row.name;
    // Columns 10 and 50 lie well inside their halves, away from the seam at 32 where lossy coding
    // mixes the colours.
    const uint8_t* left = testing::pixel(*picture, 10, 20);
    const uint8_t* right = testing::pixel(*picture, 50, 20);
    const Px& want_left = row.left;
    const Px& want_right = row.right;
    for (int c = 0; c < 4; ++c) {
      EXPECT_NEAR(left[c], want_left[size_t(c)], row.tolerance) << row.name << " left channel " << c;
      EXPECT_NEAR(right[c], want_right[size_t(c)], row.tolerance) << row.name << " right channel " << c;
    }
  }
}

// Big-endian 32-bit write and the PNG chunk CRC, to forge a header that is valid but oversized.
void put_be32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  // Highest byte first: 16385 is written as 00 00 40 01. The vector isn't grown, so four bytes
  // must exist from `at` on.
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}
uint32_t crc32_of(const uint8_t* data, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    // The subtraction gives all ones when the low bit is set and zero otherwise, so the polynomial
    // is applied without a branch, once per bit.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::vector<uint8_t> png_with_size(std::vector<uint8_t> png, uint32_t w, uint32_t h) {
  // IHDR: length at 8, type at 12, width at 16, height at 20, CRC at 29 over type and data.
  put_be32(png, 16, w);
  put_be32(png, 20, h);
  // Must come after both sizes are written, as the checksum covers them: 17 bytes are 4 of type
  // and 13 of data. With a stale one the picture could be refused as corrupt and the size limit
  // would go untested.
  put_be32(png, 29, crc32_of(png.data() + 12, 17));
  return png;
}

// Finds the first baseline (C0) or progressive (C2) frame header after the two-byte start marker
// and overwrites its size. Two bytes of marker, two of length and one of precision come first,
// then height before width. No checksum needs renewing.
std::vector<uint8_t> jpeg_with_size(std::vector<uint8_t> jpeg, uint16_t w, uint16_t h) {
  // The bound keeps the last byte written, i + 8, inside the vector.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = uint8_t(h >> 8), jpeg[i + 6] = uint8_t(h), jpeg[i + 7] = uint8_t(w >> 8), jpeg[i + 8] = uint8_t(w);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

// Cuts the tail off, rounding the length down; the fraction is expected to lie between 0 and 1.
std::vector<uint8_t> first_part(std::vector<uint8_t> b, double fraction) {
  b.resize(size_t(double(b.size()) * fraction));
  return b;
}

TEST_F(ImageFiles, DamagedTruncatedAndOversizedPicturesAreRefused) {
  const std::vector<uint8_t> png = bytes_of("p.png"), jpg = bytes_of("p.jpg"), webp = bytes_of("p.webp"),
                             tiff = bytes_of("p.tiff"), exr = bytes_of("p.exr");
  // The message's start tells which check refused the picture, so a size refusal can't pass for a
  // decoding failure. Limits sit just under the picture where that matters: 12287 bytes against
  // the 12288 that 64 × 48 × 4 needs, or a side of 63 against 64. 65536 × 65536 is 2^32 pixels, a
  // product that wraps to 0 in 32 bits.
  const struct {
    const char* rule;
    std::vector<uint8_t> bytes;
    ImageLimits limits;
    std::string message_start;
  } rows[] = {
      {"empty file", {}, {}, "Image file is empty"},
      {"unknown format", {'G', 'I', 'F', '8', '9', 'a', 0, 0}, {}, "Unrecognised image format"},
      {"PNG wider than 16384", png_with_size(png, 16385, 48), {}, "Image dimensions 16385x48 are not supported"},
      {"PNG of 4 billion pixels", png_with_size(png, 65536, 65536), {}, "Image dimensions 65536x65536 are not supported"},
      {"PNG of zero height", png_with_size(png, 64, 0), {}, "Failed to decode PNG image"},
      {"PNG larger than the pool's buffer", png, {.max_bytes = 64 * 48 * 4 - 1}, "Image dimensions 64x48 are not supported"},
      {"PNG truncated", first_part(png, 0.6), {}, "Failed to decode PNG image"},
      {"JPEG of 60000 x 60000", jpeg_with_size(jpg, 60000, 60000), {}, "Image dimensions 60000x60000 are not supported"},
      {"JPEG truncated", first_part(jpg, 0.5), {}, "Failed to decode JPEG image"},
      {"JPEG header only", first_part(jpg, 0.05), {}, "Failed to decode JPEG image"},
      {"WebP over a side limit", webp, {.max_side = 63}, "Image dimensions 64x48 are not supported"},
      {"WebP truncated", first_part(webp, 0.5), {}, "Failed to decode WebP image"},
      {"TIFF over a side limit", tiff, {.max_side = 47}, "Image dimensions 64x48 are not supported"},
      {"TIFF truncated", first_part(tiff, 0.5), {}, "Failed to decode TIFF image"},
      {"OpenEXR over a side limit", exr, {.max_side = 32}, "Image dimensions 64x48 are not supported"},
      {"OpenEXR truncated", first_part(exr, 0.5), {}, "Failed to decode OpenEXR image"},
  };
  for (const auto& row : rows) {
    auto picture = decode_image(row.bytes, row.limits);
    ASSERT_FALSE(picture.has_value()) << row.rule;
    EXPECT_EQ(picture.error().message.substr(0, row.message_start.size()), row.message_start)
        << row.rule << ": " << picture.error().message;
  }
}

// Pictures as cameras and editors write them, loaded as viewers show them: CMYK and YCCK JPEGs
// (Adobe's inverted inks), 16-bit grey without colour chunks (sRGB levels, not linear light)
// and the EXIF orientations that turn a picture half round or a quarter either way.
TEST_F(ImageFiles, PicturesAreLoadedTheWayUpInTheirTrueColours) {
  namespace pf = test_support::picture_files;
  using Px = std::array<int, 3>;
  static constexpr Px kRed{255, 0, 0}, kBlue{0, 0, 255}, kGreen{0, 255, 0}, kWhite{255, 255, 255};
  // Four different quadrants, so that any wrong turn or mirroring puts a wrong colour in at least
  // one of them.
  const pf::PixelAt quads = [](uint32_t x, uint32_t y) {
    const Px c = y < 45 ? (x < 80 ? kRed : kBlue) : (x < 80 ? kGreen : kWhite);
    return pf::Rgb{uint8_t(c[0]), uint8_t(c[1]), uint8_t(c[2])};
  };
  const fs::path dir = dir_->path();
  pf::write_jpeg(dir / "cmyk.jpg", 160, 90, quads, {.colour = pf::JpegColour::Cmyk});
  pf::write_jpeg(dir / "ycck.jpg", 160, 90, quads, {.colour = pf::JpegColour::Ycck});
  // Orientations 6 and 8 are quarter turns, so their stored pictures are 90 × 160 and only the
  // loaded ones are 160 × 90.
  for (int o : {3, 6, 8})
    pf::write_jpeg(dir / ("orientation" + std::to_string(o) + ".jpg"), o == 3 ? 160 : 90, o == 3 ? 90 : 160,
                   pf::stored_for_orientation(o, 160, 90, quads), {.orientation = o});
  // Read as linear light, level 40 would come out near 110, far outside the row's tolerance of 1.
  const uint8_t levels[4] = {40, 80, 170, 220};
  pf::write_grey16_png(dir / "grey16.png", 160, 90,
                       [&](uint32_t x, uint32_t y) { return levels[(y < 45 ? 0 : 2) + (x < 80 ? 0 : 1)]; });
  const Px g40{40, 40, 40}, g80{80, 80, 80}, g170{170, 170, 170}, g220{220, 220, 220};
  const struct {
    const char* name;
    std::array<Px, 4> quadrants;
    int tolerance;
  } rows[] = {{"cmyk.jpg", {kRed, kBlue, kGreen, kWhite}, 12},
              {"ycck.jpg", {kRed, kBlue, kGreen, kWhite}, 12},
              {"orientation3.jpg", {kRed, kBlue, kGreen, kWhite}, 12},
              {"orientation6.jpg", {kRed, kBlue, kGreen, kWhite}, 12},
              {"orientation8.jpg", {kRed, kBlue, kGreen, kWhite}, 12},
              {"grey16.png", {g40, g80, g170, g220}, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto picture = load_image_file(dir / row.name);
    if (!picture) {
      ADD_FAILURE() << picture.error().message;
      continue;
    }
    EXPECT_EQ(std::pair(picture->width, picture->height), std::pair(160, 90)) << "landscape as shown";
    // The pixel index below assumes rows of 160 and would read the wrong place, or past the end,
    // in another size.
    if (picture->width != 160 || picture->height != 90) continue;
    for (int q = 0; q < 4; ++q) {
      // The middle of each quadrant: q = 3 is column 120 of row 67, bottom right.
      const uint8_t* p = &picture->pixels[(size_t(q / 2 ? 67 : 22) * 160 + (q % 2 ? 120 : 40)) * 4];
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], row.quadrants[size_t(q)][size_t(c)], row.tolerance) << q << c;
      EXPECT_EQ(p[3], 255);
    }
  }
}

// A picture beyond what is drawn is scaled down once, keeping its shape, by averaging: to the
// side limit, or to the byte limit when that is the tighter one; one within both is untouched.
TEST_F(ImageFiles, ShrinkingToFitKeepsTheShapeAndTheColours) {
  Picture stripes;
  stripes.width = 1000;
  stripes.height = 150;
  stripes.pixels.resize(size_t(1000) * 150 * 4);
  for (int y = 0; y < 150; ++y)
    for (int x = 0; x < 1000; ++x) {
      uint8_t* p = &stripes.pixels[(size_t(y) * 1000 + size_t(x)) * 4];
      const bool left = x < 500;
      p[0] = left ? 255 : 0, p[1] = 0, p[2] = left ? 0 : 255, p[3] = 255;
      // A resampler that picked single columns would give 255 or 0 here; averaging a full and an
      // empty column gives 127.5, in colour and alpha alike.
      if (x % 2) p[0] = p[2] = p[1] = 0, p[3] = 0;  // every other column transparent: averages to half
    }
  // The first row halves both sides for the side limit. In the second only the bytes bind: 6000
  // allowed of 600000 is a hundredth of the area, so a tenth of each side. The third meets both
  // limits exactly, which still counts as fitting.
  const struct {
    int max_side;
    uint64_t max_bytes;
    int width, height;
  } rows[] = {{500, 1ull << 30, 500, 75}, {4000, 100 * 15 * 4, 100, 15}, {1000, 1000 * 150 * 4, 1000, 150}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.width);
    const Picture out = shrink_to_fit(stripes, row.max_side, row.max_bytes);
    ASSERT_EQ(std::pair(out.width, out.height), std::pair(row.width, row.height));
    // A quarter and three quarters across, clear of the middle where red and blue columns may be
    // averaged together.
    const uint8_t* left = &out.pixels[(size_t(out.height / 2) * size_t(out.width) + size_t(out.width / 4)) * 4];
    const uint8_t* right = &out.pixels[(size_t(out.height / 2) * size_t(out.width) + size_t(out.width * 3 / 4)) * 4];
    // Unscaled columns still alternate between full and empty, so the averages below don't apply;
    // the whole buffer must be equal instead.
    if (row.width == 1000) {
      EXPECT_EQ(out.pixels, stripes.pixels);
      continue;
    }
    EXPECT_NEAR(left[0], 128, 1);
    EXPECT_NEAR(left[3], 128, 1);
    EXPECT_EQ(left[2], 0);
    EXPECT_NEAR(right[2], 128, 1);
    EXPECT_EQ(right[0], 0);
  }
}

TEST_F(ImageFiles, AMissingFileNamesItsPath) {
  auto picture = load_image_file(dir_->path() / "missing.png");
  ASSERT_FALSE(picture.has_value());
  // Failing to open is reported as such, distinct from the "Image file is empty" that decoding no
  // bytes gives.
  EXPECT_NE(picture.error().message.find("Failed to open image"), std::string::npos);
  EXPECT_NE(picture.error().message.find("missing.png"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::canvas
