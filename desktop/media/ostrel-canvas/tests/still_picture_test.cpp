// Still pictures (ImageFill::still_owner): a frame that draws one the same way as an earlier
// frame gets the earlier frame's bytes back; any difference in the drawing, or a frame that is
// not transparent black below it, draws it anew. Every frame must equal the same drawing made
// without the owner on a fresh surface.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "canvas_test_support.hpp"

namespace ostrel::canvas {
namespace {

// Runs short sequences of frames on one surface and compares the bytes of each with a render of
// the same drawing that has no owner. A StillDrawing value describes one frame, and draw_still
// turns it into canvas calls in a fixed order: clear, picture, square, shadowed layer. The
// sequence is what matters, since a frame can only get earlier bytes back if an earlier frame on
// that surface drew them. A last test leaves frames empty after a drawn one.
constexpr int kStillW = 240, kStillH = 136;

// Built on the first call and kept for the whole run, so each frame sees the same pixels at the
// same address.
const Picture& still_pattern() {
  static const Picture p = testing::test_pattern(150, 90);
  return p;
}

struct StillDrawing {
  Rect rect{0, 0, kStillW, kStillH};
  // Stretches the 150x90 pattern over the frame: 150 * 1.6 = 240 and 90 * 1.5111 is just under
  // 136.
  Matrix mapping = Matrix::translate(0, 0).then_before(Matrix::scale(1.6f, 1.5111f));
  float opacity = 1.0f;
  Sampling sampling = Sampling::Linear;
  std::optional<Color> cleared;  // cleared to this colour before the picture
  // Read only when cleared is set; without a colour it has no effect.
  std::optional<Rect> clear_clip;  // only this part cleared
  bool other_shape = false;      // a red square drawn after the picture
  // A layer with a drop shadow drawn after the picture, over its edge and the frame beside it.
  std::optional<Rect> shadowed;
  float shadowed_opacity = 1.0f;
};

void draw_still(Canvas& canvas, const StillDrawing& d, bool still) {
  if (d.cleared) {
    // The save and restore keep clear_clip from also clipping the picture and the shapes drawn
    // later.
    canvas.save();
    if (d.clear_clip) canvas.clip_rect(*d.clear_clip);
    canvas.clear(*d.cleared);
    canvas.restore();
  }
  static const Picture& p = still_pattern();
  std::shared_ptr<const void> owner;
  // The aliasing constructor with an empty owner gives a non-null pointer that owns nothing and
  // counts no references. That holds here because the pattern is static, and the pointer is equal
  // in every frame.
  if (still) owner = std::shared_ptr<const void>(std::shared_ptr<const void>(), &p);
  Paint paint{.fill = ImageFill{p.view(), d.mapping, d.sampling, owner}, .opacity = d.opacity};
  // A failed ASSERT leaves draw_still only; the calling test goes on to read the frame back.
  ASSERT_TRUE(canvas.draw_shape(Shape::rect(d.rect), paint).has_value());
  if (d.other_shape) {
    ASSERT_TRUE(canvas.draw_shape(Shape::rect({200, 100, 230, 130}), Paint{.fill = Color{0xFFFF0000u}}).has_value());
  }
  if (d.shadowed) {
    Paint layer{.fill = Color{0xFF3060C0u}, .opacity = d.shadowed_opacity};
    layer.filters.push_back(DropShadow{.offset = {3, 6}, .sigma = 5, .color = {0x64000000u}});
    ASSERT_TRUE(canvas.draw_shape(Shape::rounded_rect(*d.shadowed, 9, 9), layer).has_value());
  }
}

std::vector<uint8_t> reference(const StillDrawing& d, int threads) {
  return testing::render(kStillW, kStillH, threads, [&](Canvas& c) { draw_still(c, d, false); }).pixels;
}

TEST(StillPicture, LaterFramesEqualTheSameDrawingMadeAnew) {
  // Takes the drawing by value, so the base stays unchanged and each variant differs from it only
  // by what the lambda sets.
  const auto with = [](StillDrawing d, const std::function<void(StillDrawing&)>& change) {
    change(d);
    return d;
  };
  const StillDrawing whole;
  // The fractional left and top edges cut through pixels, so partly covered edges are compared
  // too.
  const StillDrawing part = with(whole, [](StillDrawing& d) { d.rect = {30.5f, 12.25f, 170, 101}; });
  const StillDrawing moved =
      with(part, [](StillDrawing& d) { d.mapping = Matrix::translate(7, 3).then_before(Matrix::scale(1.6f, 1.5111f)); });
  const StillDrawing fainter = with(part, [](StillDrawing& d) { d.opacity = 0.5f; });
  const StillDrawing cubic = with(part, [](StillDrawing& d) { d.sampling = Sampling::CatmullRom; });
  const StillDrawing on_red = with(part, [](StillDrawing& d) {
    d.cleared = Color{0xFFC00000u};
    d.opacity = 0.6f;
  });
  // The cleared area, x 20 to 120 and y 20 to 80, covers only some of the picture's rect, which
  // therefore lies partly on red and partly on transparent black.
  const StillDrawing on_red_part = with(on_red, [](StillDrawing& d) { d.clear_clip = Rect{20, 20, 120, 80}; });
  // Keeps the 0.6 opacity of on_red, so the two differ only in what lies below the picture.
  const StillDrawing uncleared = with(on_red, [](StillDrawing& d) { d.cleared.reset(); });
  const StillDrawing with_square = with(whole, [](StillDrawing& d) { d.other_shape = true; });
  // Crosses the picture's right edge at 170 and its bottom edge at 101, so layer and shadow fall
  // on both picture and empty frame.
  const StillDrawing layer_over_part = with(part, [](StillDrawing& d) { d.shadowed = Rect{100.5f, 40, 215, 120.5f}; });
  const StillDrawing faint_layer = with(layer_over_part, [](StillDrawing& d) { d.shadowed_opacity = 0.7f; });
  const StillDrawing layer_over_whole = with(whole, [](StillDrawing& d) { d.shadowed = Rect{20, 15, 200, 110}; });
  // Starts at 300, 200 on a 240x136 frame, and the shadow's offset moves it further away.
  const StillDrawing layer_outside = with(part, [](StillDrawing& d) { d.shadowed = Rect{300, 200, 340, 240}; });
  // Left and right are both 50, so the width is zero.
  const StillDrawing empty_layer = with(part, [](StillDrawing& d) { d.shadowed = Rect{50, 50, 50, 80}; });
  const struct {
    const char* name;
    std::vector<StillDrawing> frames;
  } cases[] = {
      {"the same whole-frame drawing again", {whole, whole, whole}},
      {"a part of the frame, after a frame that drew elsewhere", {with_square, part, part}},
      {"the mapping moves", {part, moved, part}},
      {"the opacity changes", {part, fainter, part}},
      {"the sampling changes", {part, cubic}},
      {"drawn over a frame that is not transparent black", {part, on_red, on_red, uncleared, part}},
      {"drawn over a frame cleared in part", {on_red_part, uncleared, on_red_part, on_red_part, part}},
      {"another shape drawn after the picture", {whole, with_square, whole, with_square}},
      {"a shadowed layer over the picture's edge", {layer_over_part, layer_over_part, layer_over_part}},
      {"a shadowed layer that is not opaque", {faint_layer, faint_layer, layer_over_part, faint_layer}},
      {"a shadowed layer over the whole picture", {layer_over_whole, layer_over_whole, whole, layer_over_whole}},
      {"a shadowed layer off the frame", {layer_outside, layer_outside, layer_outside}},
      {"a shadowed layer with no area", {empty_layer, empty_layer, empty_layer}},
  };
  for (const auto& c : cases) {
    for (int threads : {1, 4}) {
      // A new surface for each case and thread count, so the first frame of a sequence has no
      // predecessor.
      auto surface = create_cpu_render_surface({.width = kStillW, .height = kStillH, .threads = threads});
      ASSERT_TRUE(surface.has_value());
      for (size_t i = 0; i < c.frames.size(); ++i) {
        Canvas* canvas = *(*surface)->begin_frame();
        draw_still(*canvas, c.frames[i], true);
        auto frame = (*(*surface)->read_back())->resolve(std::chrono::seconds(1));
        ASSERT_TRUE(frame.has_value());
        const std::vector<uint8_t> got((*frame)->buffer.data, (*frame)->buffer.data + (*frame)->buffer.size);
        // The reference uses the same thread count, so this compares drawing with and without the
        // owner, not one thread count with another.
        EXPECT_EQ(got, reference(c.frames[i], threads)) << c.name << ", frame " << i << ", " << threads << " threads";
      }
    }
  }
}

TEST(StillPicture, AFrameWithNothingDrawnIsTransparentInAReusedBuffer) {
  auto surface = create_cpu_render_surface({.width = kStillW, .height = kStillH, .threads = 2});
  ASSERT_TRUE(surface.has_value());
  for (int i = 0; i < 3; ++i) {
    Canvas* canvas = *(*surface)->begin_frame();
    // Only the first frame draws, leaving non-zero pixels that must not show up in the two empty
    // frames after it.
    if (i == 0) draw_still(*canvas, StillDrawing{}, true);
    auto frame = (*(*surface)->read_back())->resolve(std::chrono::seconds(1));
    ASSERT_TRUE(frame.has_value());
    const std::vector<uint8_t> got((*frame)->buffer.data, (*frame)->buffer.data + (*frame)->buffer.size);
    if (i > 0) {
      // The expected vector takes its size from the result, so this checks the byte values and not
      // the length.
      EXPECT_EQ(got, std::vector<uint8_t>(got.size(), 0)) << "frame " << i;
    }
  }
}

}  // namespace
}  // namespace ostrel::canvas
