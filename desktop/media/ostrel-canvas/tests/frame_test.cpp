// Whole frames: the representative frame and its grainy-blur and motion-blur variants against
// goldens at 320 × 180, drawn the same with 1 and 8 threads.
#include <gtest/gtest.h>

#include "canvas_test_support.hpp"
#include "representative_frame.hpp"

namespace ostrel::canvas {
namespace {

TEST(WholeFrame, RepresentativeFramesMatchTheirGoldensOnAnyThreadCount) {
  const TextContext text(testing::fonts_conf());
  const struct {
    const char* name;
    sample_frame::Variant variant;
  } cases[] = {{"frame_representative", sample_frame::Variant::Representative},
               {"frame_grainy_blur", sample_frame::Variant::GrainyBlur},
               {"frame_motion_blur", sample_frame::Variant::MotionBlur}};
  for (const auto& c : cases) {
    auto draw = [&](Canvas& canvas) { ASSERT_TRUE(sample_frame::draw(canvas, text, c.variant).has_value()); };
    const Picture one = testing::render(320, 180, 1, draw);
    testing::expect_golden(c.name, one);
    EXPECT_EQ(one.pixels, testing::render(320, 180, 8, draw).pixels) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::canvas
