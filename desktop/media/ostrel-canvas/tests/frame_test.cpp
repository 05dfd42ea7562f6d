// Whole frames: the representative frame and its grainy-blur and motion-blur variants against
// goldens at 320 × 180, drawn the same with 1 and 8 threads and with the AVX2 and the baseline
// kernels.
#include <gtest/gtest.h>

#include "canvas_test_support.hpp"
#include "ostrel/canvas/kernels.hpp"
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

TEST(WholeFrame, AFrameDrawnAgainOnItsSurfaceIsTheFrameDrawnFresh) {
  // What a surface keeps from one frame for the next (the still wallpaper, the shadows' blurs
  // and their pixels outside their layers) must not change a byte: the three frames drawn three
  // times running, and each variant after another, against the frame drawn on a new surface.
  const TextContext text(testing::fonts_conf());
  const sample_frame::Variant variants[] = {sample_frame::Variant::Representative, sample_frame::Variant::GrainyBlur,
                                            sample_frame::Variant::MotionBlur};
  const struct {
    int width, height, threads;
  } sizes[] = {{1280, 720, 8}, {333, 187, 1}};
  for (const auto& size : sizes) {
    std::vector<std::function<void(Canvas&)>> draws;
    for (const auto variant : variants)
      for (int i = 0; i < 3; ++i)
        draws.push_back([&text, variant](Canvas& canvas) { ASSERT_TRUE(sample_frame::draw(canvas, text, variant).has_value()); });
    const std::vector<Picture> sequence = testing::render_frames(size.width, size.height, size.threads, draws);
    for (size_t i = 0; i < sequence.size(); ++i) {
      const Picture fresh = testing::render(size.width, size.height, size.threads, draws[i]);
      size_t differing = 0;
      for (size_t b = 0; b < fresh.pixels.size(); ++b) differing += fresh.pixels[b] != sequence[i].pixels[b];
      EXPECT_EQ(differing, 0u) << "variant " << int(variants[i / 3]) << ", draw " << i % 3 + 1 << " at " << size.width << "x"
                               << size.height;
    }
  }
}

TEST(WholeFrame, TheAvx2AndTheBaselineKernelsDrawTheSameBytes) {
  if (!avx2_kernels_active()) GTEST_SKIP() << "this processor has no AVX2";
  // Sizes whose rows end in part of a vector of eight, the three frames on 1 and 8 threads.
  const TextContext text(testing::fonts_conf());
  const sample_frame::Variant variants[] = {sample_frame::Variant::Representative, sample_frame::Variant::GrainyBlur,
                                            sample_frame::Variant::MotionBlur};
  const struct {
    int width, height, threads;
  } sizes[] = {{1280, 720, 8}, {333, 187, 1}, {333, 187, 8}};
  struct Baseline {
    Baseline() { set_baseline_kernels_only(true); }
    ~Baseline() { set_baseline_kernels_only(false); }
  };
  for (const auto variant : variants) {
    for (const auto& size : sizes) {
      auto draw = [&](Canvas& canvas) { ASSERT_TRUE(sample_frame::draw(canvas, text, variant).has_value()); };
      const Picture wide = testing::render(size.width, size.height, size.threads, draw);
      Picture narrow;
      {
        const Baseline baseline;
        ASSERT_FALSE(avx2_kernels_active());
        narrow = testing::render(size.width, size.height, size.threads, draw);
      }
      ASSERT_TRUE(avx2_kernels_active());
      ASSERT_EQ(wide.pixels.size(), narrow.pixels.size());
      size_t differing = 0;
      for (size_t i = 0; i < wide.pixels.size(); ++i) differing += wide.pixels[i] != narrow.pixels[i];
      EXPECT_EQ(differing, 0u) << "variant " << int(variant) << " at " << size.width << "x" << size.height << " on "
                               << size.threads << " threads";
    }
  }
}

}  // namespace
}  // namespace ostrel::canvas
