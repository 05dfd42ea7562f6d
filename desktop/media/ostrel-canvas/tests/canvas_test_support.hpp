#pragma once
// Helpers of the canvas tests: drawing on a surface of a given thread count, golden PNGs
// beside the tests (written when OSTREL_UPDATE_GOLDEN=1, to be checked by eye), and pixel
// comparison with the tolerance of the goldens (2 per channel on at most 0.1% of pixels).
#include <png.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ostrel/canvas/canvas.hpp"
#include "ostrel/canvas/image_file.hpp"
#include "ostrel/canvas/surface.hpp"
#include "ostrel/canvas/text.hpp"

namespace ostrel::canvas::testing {

inline std::filesystem::path test_dir() { return OSTREL_CANVAS_TEST_DIR; }
inline std::filesystem::path golden_path(const std::string& name) { return test_dir() / "golden" / (name + ".png"); }
inline std::filesystem::path fonts_conf() { return test_dir() / "fonts.conf"; }

// Frames drawn one after another on one surface, as playback draws them (what one frame keeps
// for the next is kept).
inline std::vector<Picture> render_frames(int width, int height, int threads,
                                          const std::vector<std::function<void(Canvas&)>>& draws) {
  auto surface = create_cpu_render_surface({.width = width, .height = height, .threads = threads});
  EXPECT_TRUE(surface.has_value());
  std::vector<Picture> out;
  for (const auto& draw : draws) {
    auto canvas = (*surface)->begin_frame();
    EXPECT_TRUE(canvas.has_value());
    draw(**canvas);
    auto frame = (*(*surface)->read_back())->resolve(std::chrono::seconds(1));
    out.push_back({width, height, std::vector<uint8_t>((*frame)->buffer.data, (*frame)->buffer.data + (*frame)->buffer.size)});
  }
  return out;
}

// The frame drawn by `draw` on a new surface of the size, as a picture.
inline Picture render(int width, int height, int threads, const std::function<void(Canvas&)>& draw) {
  return std::move(render_frames(width, height, threads, {draw}).front());
}

inline void write_png(const std::filesystem::path& path, const Picture& picture) {
  // Stored unpremultiplied, as image viewers expect.
  std::vector<uint8_t> straight = picture.pixels;
  for (size_t i = 0; i < straight.size(); i += 4) {
    const unsigned a = straight[i + 3];
    if (a == 0 || a == 255) continue;
    for (int c = 0; c < 3; ++c) straight[i + size_t(c)] = uint8_t(std::min(255u, (straight[i + size_t(c)] * 255u + a / 2) / a));
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(picture.width);
  image.height = png_uint_32(picture.height);
  image.format = PNG_FORMAT_RGBA;
  ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, straight.data(), 0, nullptr)) << image.message;
}

struct Difference {
  size_t over = 0;  // pixels with a channel off by more than the tolerance
  int largest = 0;
};

inline Difference compare(const Picture& a, const Picture& b, int tolerance = 2) {
  Difference d;
  for (size_t i = 0; i < a.pixels.size(); i += 4) {
    int worst = 0;
    for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(int(a.pixels[i + size_t(c)]) - int(b.pixels[i + size_t(c)])));
    d.largest = std::max(d.largest, worst);
    if (worst > tolerance) ++d.over;
  }
  return d;
}

// Compares with the golden PNG `name`; writes it instead when OSTREL_UPDATE_GOLDEN=1.
inline void expect_golden(const std::string& name, const Picture& picture) {
  const auto path = golden_path(name);
  if (const char* update = std::getenv("OSTREL_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    write_png(path, picture);
    return;
  }
  auto golden = load_image_file(path);
  ASSERT_TRUE(golden.has_value()) << path << ": " << golden.error().message;
  ASSERT_EQ(golden->width, picture.width) << name;
  ASSERT_EQ(golden->height, picture.height) << name;
  const Difference d = compare(*golden, picture);
  const size_t allowed = size_t(picture.width) * size_t(picture.height) / 1000;
  if (d.over > allowed) {
    write_png(std::filesystem::temp_directory_path() / (name + ".actual.png"), picture);
  }
  EXPECT_LE(d.over, allowed) << name << ": " << d.over << " pixels differ by more than 2 (largest " << d.largest
                             << "); the frame drawn is in " << std::filesystem::temp_directory_path() / (name + ".actual.png");
}

inline const uint8_t* pixel(const Picture& p, int x, int y) { return &p.pixels[(size_t(y) * size_t(p.width) + size_t(x)) * 4]; }

// A picture with a pattern of colour, edges and fine detail, so that sampling and filters show.
inline Picture test_pattern(int width, int height) {
  Picture p{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 4)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* px = &p.pixels[(size_t(y) * size_t(width) + size_t(x)) * 4];
      const bool check = ((x / 8) + (y / 8)) % 2 == 0;
      px[0] = uint8_t(x * 255 / std::max(1, width - 1));
      px[1] = uint8_t(y * 255 / std::max(1, height - 1));
      px[2] = check ? 220 : 40;
      px[3] = 255;
      if (x % 32 == 0 || y % 32 == 0) px[0] = px[1] = px[2] = 255;
    }
  }
  return p;
}

}  // namespace ostrel::canvas::testing
