// The inner loops handle a row as vectors of pixels and finish it pixel by pixel. A pixel's value
// must not depend on which of the two computed it: the same picture under the same mapping,
// drawn as rectangles of many widths from one left edge (some cut by the canvas's right edge),
// gives the same pixels wherever the widest rectangle's pixels are not near a right edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "canvas_test_support.hpp"

namespace ostrel::canvas {
namespace {

constexpr int kRowCanvasW = 48, kRowCanvasH = 10;

// Premultiplied colour with alpha varying over the picture: opaque, translucent and clear pixels.
Picture translucent_pattern(int width, int height) {
  Picture p{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 4)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* px = &p.pixels[(size_t(y) * size_t(width) + size_t(x)) * 4];
      const int a = (x * 37 + y * 11) % 5 == 0 ? 0 : (x % 3 == 0 ? 255 : 90 + 13 * ((x + y) % 7));
      const int c[3] = {(x * 29) % 256, (y * 61) % 256, ((x ^ y) * 17) % 256};
      for (int i = 0; i < 3; ++i) px[i] = uint8_t(c[i] * a / 255);
      px[3] = uint8_t(a);
    }
  }
  return p;
}

struct RowWidthCase {
  std::string name;
  Sampling sampling;
  std::vector<Filter> filters;
  float opacity;
  bool translucent;
  bool bgra;
  int left;  // 30 and more: the wider rectangles are cut by the canvas's right edge
};

std::vector<RowWidthCase> row_width_cases() {
  return {
      {"nearest_opaque", Sampling::Nearest, {}, 1.0f, false, false, 1},
      {"linear_opaque", Sampling::Linear, {}, 1.0f, false, false, 2},
      {"catmull_rom_opaque", Sampling::CatmullRom, {}, 1.0f, false, false, 3},
      {"catmull_rom_bgra", Sampling::CatmullRom, {}, 1.0f, false, true, 3},
      {"linear_translucent_half_opacity", Sampling::Linear, {}, 0.5f, true, false, 1},
      {"catmull_rom_translucent_bgra", Sampling::CatmullRom, {}, 1.0f, true, true, 5},
      {"linear_cut_at_right_edge", Sampling::Linear, {}, 1.0f, true, false, 33},
      {"unsharp_luma", Sampling::CatmullRom, {Unsharp{}}, 1.0f, false, false, 2},
      {"unsharp_luma_translucent", Sampling::Linear, {Unsharp{}}, 1.0f, true, false, 1},
      {"unsharp_luma_cut_at_right_edge", Sampling::CatmullRom, {Unsharp{}}, 1.0f, true, false, 31},
      {"unsharp_colour", Sampling::Linear, {Unsharp{.luma_only = false}}, 1.0f, true, false, 3},
      {"unsharp_threshold_half_opacity", Sampling::Linear, {Unsharp{.threshold = 0.05f}}, 0.5f, false, false, 4},
  };
}

TEST(CanvasRowWidths, PixelsDoNotDependOnTheRowsWidth) {
  static const Picture opaque = testing::test_pattern(40, 12);
  static const Picture translucent = translucent_pattern(40, 12);
  const int widths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 15, 16, 17, 23, 31, 33, 40};
  for (const RowWidthCase& c : row_width_cases()) {
    SCOPED_TRACE(c.name);
    const Picture& picture = c.translucent ? translucent : opaque;
    PictureView view = picture.view();
    if (c.bgra) view.format = PixelFormat::Bgra;
    // One mapping for every width: 1.3 times the picture, from a point left of the rectangles.
    const Matrix mapping = Matrix::translate(float(c.left) - 2.5f, 0.25f).then_before(Matrix::scale(1.3f, 0.8f));
    auto draw = [&](int width) {
      return testing::render(kRowCanvasW, kRowCanvasH, 1, [&](Canvas& canvas) {
        Paint paint{.fill = ImageFill{view, mapping, c.sampling}, .opacity = c.opacity};
        paint.filters = c.filters;
        canvas.draw_shape(Shape::rect(Rect::from_xywh(float(c.left), 1, float(width), 8)), paint).value();
      });
    };
    const int widest = 48;
    const Picture reference = draw(widest);
    // A filter reads two pixels to each side; the columns within its reach of a right edge differ.
    const int reach = c.filters.empty() ? 0 : 2;
    for (const int width : widths) {
      SCOPED_TRACE("width " + std::to_string(width));
      const Picture got = draw(width);
      const int right = std::min(c.left + width, kRowCanvasW) - reach;
      int differing = 0;
      for (int y = 0; y < kRowCanvasH; ++y) {
        for (int x = c.left; x < right; ++x) {
          differing +=
              !std::equal(testing::pixel(got, x, y), testing::pixel(got, x, y) + 4, testing::pixel(reference, x, y));
        }
      }
      EXPECT_EQ(differing, 0);
    }
  }
}

}  // namespace
}  // namespace ostrel::canvas
