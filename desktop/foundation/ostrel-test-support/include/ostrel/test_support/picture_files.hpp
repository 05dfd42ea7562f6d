#pragma once
// Picture files of the kinds users bring, written with libjpeg and libpng as cameras and editors
// write them: RGB, CMYK and YCCK JPEGs (the last two with Adobe's marker and inverted inks), an
// EXIF orientation record in a JPEG's APP1 segment, 16-bit grey PNGs without colour chunks, and
// palette PNGs with a transparent entry. The pixels come from a function of the stored position.
// The tests that use this link libjpeg and libpng.
#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <jpeglib.h>
#include <png.h>
}

namespace ostrel::test_support::picture_files {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};
using PixelAt = std::function<Rgb(uint32_t x, uint32_t y)>;

enum class JpegColour { Rgb, Cmyk, Ycck };

struct JpegOptions {
  JpegColour colour = JpegColour::Rgb;
  int quality = 95;
  int orientation = 0;  // an EXIF record with this orientation when 1 to 8
};

// The APP1 payload of an EXIF record with one orientation entry (big-endian, as many cameras).
inline std::vector<uint8_t> exif_orientation_record(int orientation) {
  return {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8,  // TIFF header, directory at 8
          0, 1,                                                     // one entry
          0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, uint8_t(orientation), 0, 0,  // Orientation, SHORT, 1 value
          0, 0, 0, 0};
}

inline void write_jpeg(const std::filesystem::path& path, uint32_t width, uint32_t height, const PixelAt& pixel,
                       const JpegOptions& options = {}) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) throw std::runtime_error("cannot create " + path.string());
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = width;
  info.image_height = height;
  const bool cmyk = options.colour != JpegColour::Rgb;
  info.input_components = cmyk ? 4 : 3;
  info.in_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&info);
  if (cmyk) jpeg_set_colorspace(&info, options.colour == JpegColour::Ycck ? JCS_YCCK : JCS_CMYK);
  jpeg_set_quality(&info, options.quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  if (options.orientation >= 1 && options.orientation <= 8) {
    const auto record = exif_orientation_record(options.orientation);
    jpeg_write_marker(&info, JPEG_APP0 + 1, record.data(), unsigned(record.size()));
  }
  std::vector<uint8_t> row(size_t(width) * size_t(info.input_components));
  while (info.next_scanline < height) {
    for (uint32_t x = 0; x < width; ++x) {
      const Rgb c = pixel(x, info.next_scanline);
      uint8_t* p = &row[size_t(x) * size_t(info.input_components)];
      if (!cmyk) {
        p[0] = c.r, p[1] = c.g, p[2] = c.b;
        continue;
      }
      // Inks of the colour, stored inverted (255 is no ink) as Adobe's files are.
      const int k = 255 - std::max({c.r, c.g, c.b});
      const auto ink = [&](int v) { return k == 255 ? 0 : (255 - v - k) * 255 / (255 - k); };
      p[0] = uint8_t(255 - ink(c.r));
      p[1] = uint8_t(255 - ink(c.g));
      p[2] = uint8_t(255 - ink(c.b));
      p[3] = uint8_t(255 - k);
    }
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::fclose(file);
}

struct PngPalette {
  std::vector<Rgb> colours;
  std::vector<uint8_t> alphas;  // per entry, from the first; the rest are opaque
  std::function<uint8_t(uint32_t x, uint32_t y)> index;
};

// Writes rows of `bit_depth` bits a sample in `colour_type` (grey levels or the palette).
inline void write_png_rows(const std::filesystem::path& path, uint32_t width, uint32_t height, int bit_depth,
                           int colour_type, const std::vector<std::vector<uint8_t>>& rows,
                           const PngPalette* palette = nullptr) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) throw std::runtime_error("cannot create " + path.string());
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    throw std::runtime_error("cannot write " + path.string());
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, bit_depth, colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> colours;
  if (palette) {
    for (const Rgb& c : palette->colours) colours.push_back({c.r, c.g, c.b});
    png_set_PLTE(png, info, colours.data(), int(colours.size()));
    if (!palette->alphas.empty())
      png_set_tRNS(png, info, palette->alphas.data(), int(palette->alphas.size()), nullptr);
  }
  png_write_info(png, info);
  for (const auto& row : rows) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

// A grey PNG of 16 bits a sample, without gAMA, sRGB, cHRM or iCCP chunks: `level` gives the
// 8-bit level at each position, written as level x 257.
inline void write_grey16_png(const std::filesystem::path& path, uint32_t width, uint32_t height,
                             const std::function<uint8_t(uint32_t, uint32_t)>& level) {
  std::vector<std::vector<uint8_t>> rows(height, std::vector<uint8_t>(size_t(width) * 2));
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const unsigned v = unsigned(level(x, y)) * 257;
      rows[y][size_t(x) * 2] = uint8_t(v >> 8);
      rows[y][size_t(x) * 2 + 1] = uint8_t(v);
    }
  write_png_rows(path, width, height, 16, PNG_COLOR_TYPE_GRAY, rows);
}

inline void write_palette_png(const std::filesystem::path& path, uint32_t width, uint32_t height,
                              const PngPalette& palette) {
  std::vector<std::vector<uint8_t>> rows(height, std::vector<uint8_t>(width));
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) rows[y][x] = palette.index(x, y);
  write_png_rows(path, width, height, 8, PNG_COLOR_TYPE_PALETTE, rows, &palette);
}

inline void write_rgb_png(const std::filesystem::path& path, uint32_t width, uint32_t height, const PixelAt& pixel) {
  std::vector<std::vector<uint8_t>> rows(height, std::vector<uint8_t>(size_t(width) * 3));
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const Rgb c = pixel(x, y);
      rows[y][size_t(x) * 3] = c.r, rows[y][size_t(x) * 3 + 1] = c.g, rows[y][size_t(x) * 3 + 2] = c.b;
    }
  write_png_rows(path, width, height, 8, PNG_COLOR_TYPE_RGB, rows);
}

// The stored position of the pixel shown at (x, y) of a `shown_width` x `shown_height` picture,
// for the orientations that turn it half round (3), a quarter clockwise (6) or a quarter
// counter-clockwise (8); the stored picture of 6 and 8 has its sides swapped.
inline PixelAt stored_for_orientation(int orientation, uint32_t shown_width, uint32_t shown_height,
                                      PixelAt shown) {
  switch (orientation) {
    case 3: return [=](uint32_t x, uint32_t y) { return shown(shown_width - 1 - x, shown_height - 1 - y); };
    // Shown turned clockwise: the stored picture is the shown one turned counter-clockwise.
    case 6: return [=](uint32_t x, uint32_t y) { return shown(shown_width - 1 - y, x); };
    case 8: return [=](uint32_t x, uint32_t y) { return shown(y, shown_height - 1 - x); };
    default: return shown;
  }
}

}  // namespace ostrel::test_support::picture_files
