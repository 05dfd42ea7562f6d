// Pictures drawn one after another on the same surface with mappings that differ in one way at
// a time (the offset, the scale, the picture's width, the columns drawn, the sampling): each
// draw is the picture sampled through its own mapping, whatever was drawn before it.
#include <gtest/gtest.h>

#include <cmath>

#include "canvas_test_support.hpp"

namespace ostrel::canvas {
namespace {

constexpr int kColumnsW = 64, kColumnsH = 8;

struct ColumnsDraw {
  const char* name;
  int picture_width;
  float scale;   // device x = scale · picture x + offset
  float offset;
  float left;    // the drawn rectangle's left edge (the rest of the row stays transparent)
  Sampling sampling;
};

// The expected row bytes: every drawn pixel is the picture's pixel at the sampled column
// (nearest, or Catmull-Rom at whole-pixel positions, which weighs one column alone), repeated
// beyond the picture's edges.
std::vector<uint8_t> expected(const ColumnsDraw& d, const Picture& p) {
  std::vector<uint8_t> out(size_t(kColumnsW) * kColumnsH * 4, 0);
  for (int y = 0; y < kColumnsH; ++y) {
    for (int x = int(d.left); x < kColumnsW; ++x) {
      const float u = (float(x) + 0.5f - d.offset) / d.scale;
      int column = int(std::floor(u));
      column = ((column % p.width) + p.width) % p.width;
      const int row = y % p.height;
      std::copy_n(&p.pixels[(size_t(row) * size_t(p.width) + size_t(column)) * 4], 4,
                  &out[(size_t(y) * kColumnsW + size_t(x)) * 4]);
    }
  }
  return out;
}

TEST(PictureColumns, EachDrawSamplesThroughItsOwnMapping) {
  const Picture wide = testing::test_pattern(64, kColumnsH);
  const Picture narrow = testing::test_pattern(48, kColumnsH);
  // Each row differs from the one before it in one thing only.
  const ColumnsDraw rows[] = {
      {"Catmull-Rom, one to one", 64, 1, 0, 0, Sampling::CatmullRom},
      {"nearest, one to one", 64, 1, 0, 0, Sampling::Nearest},
      {"moved three pixels right", 64, 1, 3, 0, Sampling::Nearest},
      {"a narrower picture, moved the same", 48, 1, 3, 0, Sampling::Nearest},
      {"the wide picture again", 64, 1, 3, 0, Sampling::Nearest},
      {"twice as wide", 64, 2, 3, 0, Sampling::Nearest},
      {"one to one again", 64, 1, 0, 0, Sampling::Nearest},
      {"drawn from column five", 64, 1, 0, 5, Sampling::Nearest},
      {"Catmull-Rom, from column five", 64, 1, 0, 5, Sampling::CatmullRom},
  };
  for (int threads : {1, 4}) {
    auto surface = create_cpu_render_surface({.width = kColumnsW, .height = kColumnsH, .threads = threads});
    ASSERT_TRUE(surface.has_value());
    // Twice through: the second time every mapping has been drawn before.
    for (int pass = 0; pass < 2; ++pass) {
      for (const ColumnsDraw& d : rows) {
        const Picture& p = d.picture_width == wide.width ? wide : narrow;
        auto canvas = (*surface)->begin_frame();
        ASSERT_TRUE(canvas.has_value());
        Paint paint{.fill = ImageFill{p.view(), Matrix{d.scale, 0, 0, 1, d.offset, 0}, d.sampling, nullptr}};
        ASSERT_TRUE((*canvas)->draw_shape(Shape::rect({d.left, 0, float(kColumnsW), float(kColumnsH)}), paint).has_value());
        auto frame = (*(*surface)->read_back())->resolve(std::chrono::seconds(1));
        ASSERT_TRUE(frame.has_value());
        const std::vector<uint8_t> got((*frame)->buffer.data, (*frame)->buffer.data + (*frame)->buffer.size);
        EXPECT_EQ(got, expected(d, p)) << d.name << ", pass " << pass << ", " << threads << " threads";
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::canvas
