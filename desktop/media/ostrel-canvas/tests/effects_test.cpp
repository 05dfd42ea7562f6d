// Each drawing operation and image filter alone against a golden PNG, and the per-pixel rules of
// the filters.
#include <gtest/gtest.h>

#include <cmath>

#include "canvas_test_support.hpp"
#include "ostrel/canvas/cursor_pictures.hpp"

namespace ostrel::canvas {
namespace {

using testing::expect_golden;
using testing::pixel;
using testing::render;
using testing::test_pattern;

// Canvas size of the golden cases; changing it changes every picture compared in CanvasGolden.
constexpr int kW = 320, kH = 180;

// Maps the whole picture onto `dst`.
Matrix fit(const PictureView& p, Rect dst) {
  // The scale is applied first, then the move. For a 96 × 54 picture and the rectangle 40, 25 to
  // 280, 155, x is scaled by 2.5 and moved by 40, so the right edge lands on 96 × 2.5 + 40 = 280.
  return Matrix::translate(dst.left, dst.top).then_before(Matrix::scale(dst.width() / float(p.width), dst.height() / float(p.height)));
}

// The fill refers to the picture through a view, so the picture has to outlive the drawing. `dst`
// places the picture only; the shape drawn with this paint may be larger or smaller.
Paint picture_paint(const Picture& picture, Rect dst, Sampling sampling, std::vector<Filter> filters = {}) {
  Paint paint;
  paint.fill = ImageFill{picture.view(), fit(picture.view(), dst), sampling};
  paint.filters = std::move(filters);
  return paint;
}

// Gives each drawing the same opaque ground. Cases that leave it out cover the whole canvas
// themselves.
void backdrop(Canvas& canvas) { canvas.clear(Color::rgb(235, 235, 240)); }

// The name also picks the golden. `draw` runs once with one thread and once with eight, so it must
// draw the same thing each time.
struct GoldenCase {
  const char* name;
  std::function<void(Canvas&)> draw;
};

std::vector<GoldenCase> golden_cases() {
  // Static because the returned functions use these pictures after golden_cases has returned.
  // `layer` is captured by value for the same reason.
  static const Picture pattern = test_pattern(96, 54);
  static const Picture small = test_pattern(40, 22);
  const Rect layer{40, 25, 280, 155};
  return {
      {"rounded_rect", [](Canvas& c) {
         backdrop(c);
         // The fractional edges put partly covered pixels on all four sides, and the unequal radii
         // give elliptical corners.
         c.draw_shape(Shape::rounded_rect({30.3f, 20.6f, 290.2f, 160.1f}, 24, 12), Paint{.fill = Color{0xFF2060C0u}}).value();
         // A radius of 30 is half the height of 60, so the ends are half circles. The
         // half-transparent fill also tests blending over the first shape.
         c.draw_shape(Shape::rounded_rect({100, 60, 220, 120}, 30, 30), Paint{.fill = Color{0x80FF8000u}}).value();
       }},
      {"squircle", [](Canvas& c) {
         backdrop(c);
         for (int i = 0; i < 4; ++i) {
           // The left edges are 10, 87.5, 165 and 242.5, so every other shape starts at half a
           // pixel.
           const Rect r = Rect::from_xywh(10.0f + float(i) * 77.5f, 50, 70, 80);
           // The radii are 0, 12, 24 and 36. Half the shorter side is 35, so the last shape is
           // past the limit and comes out as an ellipse.
           c.draw_shape(Shape::path(Path::squircle(r, float(i) * 12)), Paint{.fill = Color{0xFF106030u}}).value();
         }
       }},
      {"gradient", [](Canvas& c) {
         c.draw_shape(Shape::rect({0, 0, kW, kH}),
                      Paint{.fill = LinearGradient{{0, 0}, {kW, kH}, Color::rgb(255, 90, 20), Color::rgb(20, 40, 200)}})
             .value();
       }},
      {"image_linear_rotated", [](Canvas& c) {
         backdrop(c);
         // A quarter turn about the centre, then mirrored: repeat tiling fills the rest of the shape.
         c.save();
         c.rotate(90, {160, 90});
         Paint paint = picture_paint(pattern, {100, 40, 220, 140}, Sampling::Linear);
         // The mirror acts in the picture's own coordinates, before the fit: x becomes 96 - x, so
         // the picture still covers the same rectangle, only reversed.
         std::get<ImageFill>(paint.fill).mapping = std::get<ImageFill>(paint.fill).mapping.then_before(
             Matrix::translate(float(pattern.width), 0).then_before(Matrix::scale(-1, 1)));
         // The shape reaches 20 pixels past the picture's rectangle left and right and 10 above
         // and below, which is where the tiling shows.
         c.draw_shape(Shape::rect({80, 30, 240, 150}), paint).value();
         c.restore();
       }},
      {"image_catmull_rom", [](Canvas& c) { c.draw_shape(Shape::rect({0, 0, kW, kH}), picture_paint(small, {0, 0, kW, kH}, Sampling::CatmullRom)).value(); }},
      {"unsharp", [](Canvas& c) {
         // The same enlarged picture as in the case before, so the two goldens differ only by the
         // sharpening.
         c.draw_shape(Shape::rect({0, 0, kW, kH}), picture_paint(small, {0, 0, kW, kH}, Sampling::CatmullRom, {Unsharp{}})).value();
       }},
      {"pixelate", [layer](Canvas& c) {
         backdrop(c);
         // The pixelated rectangle is 140 × 80, which makes 7 × 4 whole blocks of 20, and the
         // picture around it stays visible for comparison.
         c.draw_shape(Shape::rounded_rect(layer, 10, 10),
                      picture_paint(pattern, layer, Sampling::Linear, {Pixelate{.rect = {60, 40, 200, 120}, .block_size = 20}}))
             .value();
       }},
      {"grainy_blur", [layer](Canvas& c) {
         backdrop(c);
         c.draw_shape(Shape::rect(layer), picture_paint(pattern, layer, Sampling::Linear, {GrainyBlur{.rect = {60, 40, 200, 120}}})).value();
       }},
      {"black_region", [layer](Canvas& c) {
         backdrop(c);
         c.draw_shape(Shape::rect(layer), picture_paint(pattern, layer, Sampling::Linear, {BlackRegion{.rect = {60, 40, 200, 120}}})).value();
       }},
      {"motion_blur", [](Canvas& c) {
         backdrop(c);
         // The two rectangles differ in size as well as in position (100 × 90 against 90 × 70), so
         // the blur has to follow a zoom along with a move.
         const Rect now{120, 40, 220, 130}, before{60, 50, 150, 120};
         c.draw_shape(Shape::rounded_rect(now, 8, 8),
                      picture_paint(pattern, now, Sampling::Linear,
                                    {MotionBlur{.current = now, .previous = before, .strength = 0.75f, .image_size = {kW, kH}}}))
             .value();
       }},
      {"drop_shadow", [layer](Canvas& c) {
         backdrop(c);
         c.draw_shape(Shape::rounded_rect(layer, 16, 16),
                      picture_paint(pattern, layer, Sampling::Linear, {DropShadow{.offset = {0, 6}, .sigma = 6, .color = {0x64000000u}}}))
             .value();
       }},
      {"cursors", [](Canvas& c) {
         backdrop(c);
         for (size_t i = 0; i < kCursorImages.size(); ++i) {
           static std::vector<Picture> pictures;
           // Filled one picture per step during the first run: at step i the list holds i
           // pictures, so the new one is at index i. Later runs reuse them, and being static they
           // outlive the call.
           if (pictures.size() < kCursorImages.size()) pictures.push_back(draw_cursor_picture(kCursorImages[i]));
           const Picture& p = pictures[i];
           const float h = 80, w = h * float(p.width) / float(p.height);
           // Three cursors to a row, all 80 high with the width following the picture's
           // proportions. Index 4, for example, is column 1 of row 1, at x 115 and y 93.
           const Rect dst = Rect::from_xywh(10 + float(i % 3) * 105, 5 + float(i / 3) * 88, w, h);
           c.draw_shape(Shape::rect(dst), picture_paint(p, dst, Sampling::Linear, {DropShadow{.offset = {0, 2}, .sigma = 2, .color = {0x64000000u}}}))
               .value();
         }
       }},
  };
}

// The golden is checked with one thread only. Since the eight-thread picture must equal that one
// exactly, both are held to the same golden.
TEST(CanvasGolden, EachOperationAloneMatchesItsGoldenWithOneAndEightThreads) {
  for (const auto& c : golden_cases()) {
    const Picture one = render(kW, kH, 1, c.draw);
    expect_golden(c.name, one);
    const Picture eight = render(kW, kH, 8, c.draw);
    EXPECT_EQ(one.pixels, eight.pixels) << c.name << ": 1 and 8 threads differ";
  }
}

// A 64 × 64 picture of distinct pixels drawn 1:1, so a filter's output names the source pixel.
const Picture& coded_picture() {
  static const Picture p = [] {
    Picture q{64, 64, std::vector<uint8_t>(64 * 64 * 4)};
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 64; ++x) {
        uint8_t* px = &q.pixels[size_t(y * 64 + x) * 4];
        // The first two bytes alone identify the pixel, as 63 × 4 = 252 still fits a byte. Pixel
        // 20, 40 becomes 80, 160, 148, 255, the third from 660 & 0xFF.
        px[0] = uint8_t(x * 4), px[1] = uint8_t(y * 4), px[2] = uint8_t((x * 7 + y * 13) & 0xFF), px[3] = 255;
      }
    }
    return q;
  }();
  return p;
}

// With nearest sampling at 1:1 and no filters the output is the coded picture itself, so any
// difference comes from the filters.
Picture draw_coded(std::vector<Filter> filters) {
  return render(64, 64, 4, [&](Canvas& c) {
    c.draw_shape(Shape::rect({0, 0, 64, 64}), picture_paint(coded_picture(), {0, 0, 64, 64}, Sampling::Nearest, filters)).value();
  });
}

// Blocks start at 10, so pixel 29 lies in the block from 10 to 30 and shows that block's centre,
// 20, while pixel 30 begins the next one and shows 40. Blocks counted from 0 would put pixel 29 in
// 20 to 40 and show 30. The last two rows lie outside the rectangle and keep their own pixel.
TEST(ScreenBlurRegions, PixelBlocksAreAnchoredAtTheRectangleOrigin) {
  const Picture out = draw_coded({Pixelate{.rect = Rect::from_xywh(10, 10, 40, 40), .block_size = 20}});
  const struct {
    int x, y, from_x, from_y;
  } rows[] = {{29, 29, 20, 20}, {30, 30, 40, 40}, {10, 10, 20, 20}, {49, 12, 40, 20}, {5, 5, 5, 5}, {55, 30, 55, 30}};
  for (const auto& r : rows) {
    EXPECT_EQ(std::vector<uint8_t>(pixel(out, r.x, r.y), pixel(out, r.x, r.y) + 4),
              std::vector<uint8_t>(pixel(coded_picture(), r.from_x, r.from_y), pixel(coded_picture(), r.from_x, r.from_y) + 4))
        << "pixel " << r.x << "," << r.y;
  }
}

// Pixel 10 has its centre on the near edge and pixel 20 on the far one. Black covers both, as in a
// closed range; the grainy blur covers 10 but not 20, as in a half-open one.
TEST(ScreenBlurRegions, BlackIncludesTheFarEdgesAndGrainyExcludesThem) {
  // Pixel centres lie on the rectangle's edges at 10.5 and 20.5.
  const Rect rect{10.5f, 10.5f, 20.5f, 20.5f};
  const Picture black = draw_coded({BlackRegion{.rect = rect}});
  const Picture grainy = draw_coded({GrainyBlur{.rect = rect}});
  const Picture plain = draw_coded({});
  auto same = [](const Picture& a, const Picture& b, int x, int y) {
    return std::equal(pixel(a, x, y), pixel(a, x, y) + 4, pixel(b, x, y));
  };
  const uint8_t opaque_black[4] = {0, 0, 0, 255};
  for (int edge : {10, 20}) {
    EXPECT_TRUE(std::equal(opaque_black, opaque_black + 4, pixel(black, edge, edge))) << "black at " << edge;
  }
  // The centre of pixel 21 is at 21.5, one past the far edge.
  EXPECT_TRUE(same(black, plain, 21, 15)) << "black stops after the edge";
  EXPECT_FALSE(same(grainy, plain, 10, 15)) << "grainy starts at the near edge";
  // This pixel is on the far edge in x only and the next one in y only, so each axis is checked by
  // itself.
  EXPECT_TRUE(same(grainy, plain, 20, 15)) << "grainy leaves the far column";
  EXPECT_TRUE(same(grainy, plain, 15, 20)) << "grainy leaves the far row";
}

TEST(MotionBlur, EqualRectanglesLeaveThePictureUnchanged) {
  const Rect r{0, 0, 64, 64};
  // Exact equality: with no movement the filter may not change even a rounding step.
  EXPECT_EQ(draw_coded({MotionBlur{.current = r, .previous = r, .strength = 0.75f, .image_size = {64, 64}}}).pixels,
            draw_coded({}).pixels);
  // A move smears: the result differs.
  EXPECT_NE(draw_coded({MotionBlur{.current = r, .previous = r.offset(-8, 0), .strength = 0.75f, .image_size = {64, 64}}}).pixels,
            draw_coded({}).pixels);
}

TEST(Unsharp, FlatAreasStayAndAlphaIsKept) {
  // A flat half-transparent picture: inside (away from the edges) sharpening changes nothing.
  Picture flat{32, 32, {}};
  // All 1024 pixels get the same four bytes, so away from the border there is no detail for the
  // mask to strengthen.
  for (int i = 0; i < 32 * 32; ++i) flat.pixels.insert(flat.pixels.end(), {60, 30, 15, 128});
  auto draw = [&](std::vector<Filter> filters) {
    return render(32, 32, 2, [&](Canvas& c) {
      c.draw_shape(Shape::rect({0, 0, 32, 32}), picture_paint(flat, {0, 0, 32, 32}, Sampling::Linear, filters)).value();
    });
  };
  const Picture sharp = draw({Unsharp{}});
  const Picture plain = draw({});
  // A border of 3 pixels is left out, because there the neighbourhood reaches past the picture.
  // ASSERT stops at the first differing pixel instead of reporting each of them.
  for (int y = 3; y < 29; ++y) {
    for (int x = 3; x < 29; ++x) {
      ASSERT_TRUE(std::equal(pixel(sharp, x, y), pixel(sharp, x, y) + 4, pixel(plain, x, y))) << x << "," << y;
    }
  }
  EXPECT_EQ(pixel(sharp, 0, 0)[3], 128) << "the edge keeps its alpha";
}

// The exponent falls in a straight line from 10 at radius 0 to 2 at half the shorter side, and
// stays at 2 beyond. A radius of 10 out of 30 gives 2 + 8 × 2/3, about 7.33.
TEST(Squircle, ExponentFallsToAnEllipseAtHalfTheShorterSide) {
  const Rect r{10, 20, 110, 80};  // 100 × 60: half the shorter side is 30
  const struct {
    const char* rule;
    float radius;
    float exponent;
  } rows[] = {{"no radius: exponent 10", 0, 10}, {"half the side: ellipse", 30, 2}, {"beyond half: still an ellipse", 90, 2},
              {"a third of the way", 10, 2 + 8 * (2.0f / 3.0f)}};
  for (const auto& row : rows) {
    const Path path = Path::squircle(r, row.radius);
    ASSERT_EQ(path.contours.size(), 1u);
    ASSERT_EQ(path.contours[0].size(), 65u) << "start point and 64 segments";
    EXPECT_NEAR(path.contours[0].front().x, path.contours[0].back().x, 1e-3) << "the last point closes the curve";
    for (const Point& p : path.contours[0]) {
      // The distances from the centre (60, 50) are divided by the half sides 50 and 30. On the
      // curve u^n + v^n is 1, which ties every point to the expected exponent.
      const double u = std::abs((p.x - 60.0) / 50.0), v = std::abs((p.y - 50.0) / 30.0);
      EXPECT_NEAR(std::pow(u, row.exponent) + std::pow(v, row.exponent), 1.0, 2e-3) << row.rule;
    }
  }
}

TEST(CursorPictures, SizesAndHotspotsAreThoseOfTheTable) {
  // Hotspots are fractions of the picture's size: for the arrow, 0.2647059 × 510 is 135 and
  // 0.1608696 × 690 is 111.
  const struct {
    CursorImage image;
    const char* name;
    int width, height;
    float hx, hy;
  } rows[] = {{CursorImage::MacArrow, "MacArrow", 510, 690, 0.2647059f, 0.1608696f},
              {CursorImage::MacIBeam, "MacIBeam", 270, 540, 0.6428571f, 0.5974843f},
              {CursorImage::MacPointingHand, "MacPointingHand", 555, 549, 0.3297297f, 0.1912568f},
              {CursorImage::WindowsArrow, "WindowsArrow", 510, 690, 0.2647059f, 0.1608696f},
              {CursorImage::WindowsIBeam, "WindowsIBeam", 270, 540, 0.6428571f, 0.5974843f},
              {CursorImage::WindowsPointingHand, "WindowsPointingHand", 555, 549, 0.3729730f, 0.1748634f}};
  for (const auto& row : rows) {
    EXPECT_EQ(cursor_image_name(row.image), row.name);
    const Picture p = draw_cursor_picture(row.image);
    EXPECT_EQ(p.width, row.width) << row.name;
    EXPECT_EQ(p.height, row.height) << row.name;
    EXPECT_FLOAT_EQ(cursor_hotspot(row.image).x, row.hx) << row.name;
    EXPECT_FLOAT_EQ(cursor_hotspot(row.image).y, row.hy) << row.name;
    // The working point is drawn: the hotspot pixel is opaque, the picture's corner is clear.
    const int hx = int(row.hx * float(row.width)), hy = int(row.hy * float(row.height));
    // Looks 2 pixels right of and 3 below the hotspot, clamped to the picture, so that a hotspot
    // right at an outline's soft edge still finds solid pixels.
    EXPECT_GT(pixel(p, std::min(hx + 2, p.width - 1), std::min(hy + 3, p.height - 1))[3], 200) << row.name;
    EXPECT_EQ(pixel(p, p.width - 1, p.height - 1)[3], 0) << row.name;
  }
}

}  // namespace
}  // namespace ostrel::canvas

namespace ostrel::canvas {
namespace {

TEST(DropShadowReuse, AShadowFollowsItsShapeFromFrameToFrame) {
  // Same bounds each frame, different shapes: a reused blur of the first frame's shape would
  // put the wrong shadow under the second. The shadow alone, and after an unsharp mask (whose
  // last pass works out the alpha the shadow's reuse is keyed on).
  const struct {
    const char* name;
    std::vector<Filter> before_shadow;
  } chains[] = {{"shadow alone", {}}, {"unsharp mask, then shadow", {Unsharp{}}}};
  for (const auto& chain : chains) {
    SCOPED_TRACE(chain.name);
    auto shape_frame = [&](float radius, uint32_t color) {
      // Captures by copy, since the function is called after shape_frame has returned and its
      // arguments are gone.
      return [=, filters = chain.before_shadow](Canvas& c) {
        // The captured list is const and the function may run several times, so the shadow is
        // added to a copy. It goes last and thus works on what the earlier filters give.
        std::vector<Filter> all = filters;
        all.push_back(DropShadow{.offset = {0, 4}, .sigma = 4, .color = {0x80000000u}});
        c.clear(Color::rgb(240, 240, 240));
        c.draw_shape(Shape::rounded_rect({30, 20, 130, 70}, radius, radius), Paint{.fill = Color{color}, .filters = all})
            .value();
      };
    };
    // All three share the bounds of 100 × 50. The round one has half circles as ends, and the
    // faint one is the square with alpha 0x40 in place of 0xFF.
    const auto square = shape_frame(0, 0xFF3070D0u), round = shape_frame(25, 0xFF3070D0u),
               faint = shape_frame(0, 0x403070D0u);
    // Each change is followed by a return to the square, so a shadow kept from the round or the
    // faint frame would show in the next one.
    const std::vector<Picture> sequence = testing::render_frames(160, 90, 4, {square, round, square, faint, square});
    const Picture fresh_square = testing::render(160, 90, 4, square);
    const Picture fresh_round = testing::render(160, 90, 4, round);
    const Picture fresh_faint = testing::render(160, 90, 4, faint);
    EXPECT_EQ(sequence[0].pixels, fresh_square.pixels);
    EXPECT_EQ(sequence[1].pixels, fresh_round.pixels) << "the rounded shape's own shadow";
    EXPECT_EQ(sequence[2].pixels, fresh_square.pixels) << "the square's shadow again";
    EXPECT_EQ(sequence[3].pixels, fresh_faint.pixels) << "a fainter fill casts a fainter shadow";
    EXPECT_EQ(sequence[4].pixels, fresh_square.pixels);
    // Guards the test itself: if square and round looked alike, the comparisons above could not
    // reveal a wrong shadow.
    EXPECT_NE(fresh_square.pixels, fresh_round.pixels);
  }
}

TEST(DropShadowReuse, AShadowDrawnAgainFollowsItsOffsetColourClipAndContent) {
  // A shadow drawn the same way again keeps its pixels where no content is over them. Each look
  // is drawn three times running (made, kept, used) and each draw must come out as a fresh
  // frame of that look: a change of offset, of colour or of clip draws the shadow anew, and a
  // content of another colour (the same alpha) still shows through its own rounded corners.
  struct Look {
    Point offset;
    uint32_t shadow;
    uint32_t fill;
    Rect clip;
  };
  // Offsets of the same fraction of a pixel reach the same area: only the offset tells them apart.
  const Look base{{0.5f, 4.5f}, 0x80000000u, 0xFF3070D0u, {0, 0, 160, 90}};
  Look moved = base, tinted = base, refilled = base, clipped = base;
  moved.offset = {0.25f, 4.25f};
  tinted.shadow = 0xA0E04010u;
  refilled.fill = 0xFFD07030u;
  // Leaves the shape whole but cuts into the soft rim of its shadow, at the left and at the
  // bottom.
  clipped.clip = {20, 10, 150, 84};
  const struct {
    const char* name;
    Look look;
  } looks[] = {{"first look", base}, {"offset moved", moved}, {"first look again", base}, {"another colour", tinted},
               {"other content", refilled}, {"clipped", clipped}, {"first look at the end", base}};
  auto draw_look = [](Look look) {
    return [look](Canvas& c) {
      c.clear(Color::rgb(240, 240, 240));
      // The clip is set after the clear, so the whole frame is cleared, and the restore keeps the
      // clip from outlasting this drawing.
      c.save();
      c.clip_rect(look.clip);
      c.draw_shape(Shape::rounded_rect({30, 20, 130, 70}, 12, 12),
                   Paint{.fill = Color{look.fill},
                         .filters = {DropShadow{.offset = look.offset, .sigma = 5, .color = {look.shadow}}}})
          .value();
      c.restore();
    };
  };
  std::vector<std::function<void(Canvas&)>> draws;
  // Seven looks three times over make 21 frames in one sequence; the order matters, as each look
  // follows what the one before may have left.
  for (const auto& l : looks)
    for (int i = 0; i < 3; ++i) draws.push_back(draw_look(l.look));
  const std::vector<Picture> sequence = testing::render_frames(160, 90, 4, draws);
  for (size_t i = 0; i < sequence.size(); ++i) {
    // Frame 7, for example, is look 2 ("first look again") and its second draw.
    const auto& l = looks[i / 3];
    EXPECT_EQ(sequence[i].pixels, testing::render(160, 90, 4, draw_look(l.look)).pixels)
        << l.name << ", draw " << i % 3 + 1;
  }
}

}  // namespace
}  // namespace ostrel::canvas
