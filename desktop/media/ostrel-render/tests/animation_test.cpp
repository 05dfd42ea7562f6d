// The animation engine frame by frame: springs, constant speed, timed moves with their easing,
// and the layer helpers (zoom spring, aspect correction).
#include <gtest/gtest.h>

#include <cmath>

#include "ostrel/render/animation.hpp"

namespace ostrel::render {
namespace {

// Runs `frames` steps of one value from `from` toward `target`, each from the previous frame.
std::vector<AnimatedValue> run_frames(float from, float target, const AnimationKind& kind, float fps, int frames) {
  std::vector<AnimatedValue> out;
  std::optional<AnimatedValue> previous;
  for (int i = 0; i < frames; ++i) {
    AnimatedValue slot = AnimatedValue::settled(target);
    slot.from = from;
    animation_step(target, kind, previous, fps, slot);
    out.push_back(slot);
    previous = slot;
  }
  return out;
}

TEST(AnimationEngine, SpringFirstStepAndRest) {
  const AnimationKind spring = default_layer_animation();
  const auto moving = run_frames(0, 100, spring, 60, 1);
  EXPECT_NEAR(std::get<AnimationState::Spring>(moving[0].state.value).velocity, 250.0F, 1e-3F);
  EXPECT_NEAR(moving[0].value, 4.1667F, 1e-4F);
  // At its target without a previous state it stays there with velocity 0, and never settles.
  const auto resting = run_frames(7, 7, spring, 60, 3);
  for (const AnimatedValue& v : resting) {
    EXPECT_EQ(v.value, 7.0F);
    EXPECT_EQ(std::get<AnimationState::Spring>(v.state.value).velocity, 0.0F);
  }
}

// Every spring of the renderer comes to rest at its target at every frame rate a project can be
// rendered at; a single step per frame swings wider on every frame at 10 frames a second for the
// layer spring, so such frames are divided into stable steps. Where one step is stable it is
// taken whole (the first step at 30 fps is the formula's).
TEST(AnimationEngine, SpringsComeToRestAtLowFrameRates) {
  const AnimationKind springs[] = {default_layer_animation(),
                                   screen_zoom_spring(CursorFollowingMode::Auto),
                                   screen_zoom_spring(CursorFollowingMode::Tight),
                                   AnimationKind{AnimationKind::Spring{15.0F, 1.8F, 0.1F}},
                                   AnimationKind{AnimationKind::Spring{14.0F, 1.5F, 0.1F}},
                                   AnimationKind{AnimationKind::Spring{2.0F, 0.5F, 0.1F}}};
  for (const auto& spring : springs) {
    for (const float fps : {2.0F, 5.0F, 10.0F, 12.0F, 15.0F, 24.0F, 30.0F, 60.0F, 120.0F}) {
      SCOPED_TRACE(testing::Message() << std::get<AnimationKind::Spring>(spring.value).stiffness << " at " << fps);
      const auto frames = run_frames(0, 100, spring, fps, int(fps * 6));
      for (const auto& v : frames) EXPECT_LT(std::fabs(v.value), 250.0F);
      EXPECT_NEAR(frames.back().value, 100.0F, 0.5F);
    }
  }
  const auto first = run_frames(0, 100, default_layer_animation(), 30, 1);
  EXPECT_NEAR(first[0].value, 30.0F * 100.0F / 0.2F / 30.0F / 30.0F, 1e-3F);
}

TEST(AnimationEngine, ConstantSpeedLandsExactlyAndNeverPasses) {
  const AnimationKind fade = default_opacity_animation();
  const auto in = run_frames(0, 1, fade, 30, 12);
  for (int i = 0; i < 8; ++i) EXPECT_LT(in[i].value, 1.0F) << "frame " << i + 1;
  EXPECT_NEAR(in[0].value, 1.0F / 9.0F, 1e-6F);
  for (int i = 8; i < 12; ++i) EXPECT_EQ(in[i].value, 1.0F) << "frame " << i + 1;
  // Down from 1 the single-precision steps leave a remainder of a few 1e-8 after nine frames;
  // the tenth lands on 0 exactly, and no frame goes below it.
  const auto out = run_frames(1, 0, fade, 30, 12);
  for (const AnimatedValue& v : out) EXPECT_GE(v.value, 0.0F);
  EXPECT_GT(out[7].value, 0.0F);
  EXPECT_LT(out[8].value, 1e-6F);
  EXPECT_EQ(out[9].value, 0.0F);
  EXPECT_EQ(out[11].value, 0.0F);
  EXPECT_EQ(out[11].state, AnimationState{});
}

TEST(AnimationEngine, JumpTakesTheTarget) {
  const auto jumped = run_frames(0, 42, AnimationKind{AnimationKind::Jump{}}, 30, 1);
  EXPECT_EQ(jumped[0].value, 42.0F);
  EXPECT_EQ(jumped[0].state, AnimationState{});
}

TEST(AnimationEngine, TimedMovesContinueOrRestart) {
  const AnimationKind timed{AnimationKind::Timed{0.5F, CubicBezier{0, 0, 1, 1}}};
  const auto frames = run_frames(0, 10, timed, 10, 6);
  EXPECT_EQ(frames[0].value, 0.0F) << "the first frame of a move shows its start";
  EXPECT_NEAR(frames[1].value, 2.0F, 1e-4F);
  EXPECT_NEAR(frames[4].value, 8.0F, 1e-4F);
  EXPECT_EQ(frames[5].value, 10.0F);
  EXPECT_EQ(frames[5].state, AnimationState{});

  // A target within 1e-6 of the move's end continues it; a larger change restarts from the value.
  AnimatedValue slot = AnimatedValue::settled(10);
  animation_step(10.0F + 5e-7F, timed, frames[2], 10, slot);
  EXPECT_NEAR(std::get<AnimationState::Timed>(slot.state.value).elapsed, 0.3F, 1e-6F);
  animation_step(20.0F, timed, frames[2], 10, slot);
  const auto restarted = std::get<AnimationState::Timed>(slot.state.value);
  EXPECT_EQ(restarted.elapsed, 0.0F);
  EXPECT_EQ(restarted.start, frames[2].value);
  EXPECT_EQ(slot.value, frames[2].value);
}

TEST(AnimationEngine, CubicBezierEase) {
  const CubicBezier linear{0.3F, 0.3F, 0.7F, 0.7F};
  for (float p : {0.0F, 0.1F, 0.25F, 0.5F, 0.9F, 1.0F}) EXPECT_NEAR(cubic_bezier_ease(linear, p), p, 1e-5F) << p;
  const CubicBezier overshoot{0.3F, 1.8F, 0.6F, 1.6F};
  for (float p = 0; p <= 1.0F; p += 0.05F) EXPECT_LE(cubic_bezier_ease(overshoot, p), 1.0F) << p;
  const CubicBezier ease{0.42F, 0, 0.58F, 1};
  EXPECT_EQ(cubic_bezier_ease(ease, 0), 0.0F);
  EXPECT_NEAR(cubic_bezier_ease(ease, 1), 1.0F, 1e-6F);
  EXPECT_NEAR(cubic_bezier_ease(ease, 0.5F), 0.5F, 1e-4F);
  EXPECT_LT(cubic_bezier_ease(ease, 0.2F), 0.2F);
}

TEST(AnimationEngine, RectStepsPositionAndSizeWithTheirKinds) {
  AnimatedRect slots{AnimatedValue::settled(0), AnimatedValue::settled(0), AnimatedValue::settled(0),
                     AnimatedValue::settled(0)};
  const AnimatedRect previous = slots;
  animate_rect(RectTarget{10, 20, 30, 40}, AnimationKind{AnimationKind::Jump{}}, default_opacity_animation(), slots,
               &previous, 30);
  EXPECT_EQ(slots.x.value, 10.0F);
  EXPECT_EQ(slots.y.value, 20.0F);
  EXPECT_NEAR(slots.width.value, 1.0F / 9.0F, 1e-6F);
  EXPECT_NEAR(slots.height.value, 1.0F / 9.0F, 1e-6F);
}

TEST(AnimationEngine, SourceAspectFollowsTheContent) {
  AnimatedRect source{AnimatedValue::settled(0), AnimatedValue::settled(0), AnimatedValue::settled(1920),
                      AnimatedValue::settled(1080)};
  source.x.state = AnimationState{AnimationState::Spring{3}};
  correct_source_aspect(source, 500, 500);
  EXPECT_EQ(source.x.value, 420.0F);
  EXPECT_EQ(source.y.value, 0.0F);
  EXPECT_EQ(source.width.value, 1080.0F);
  EXPECT_EQ(source.height.value, 1080.0F);
  EXPECT_EQ(source.x.state, AnimationState{AnimationState::Spring{3}}) << "states are left as they are";
  correct_source_aspect(source, 1000, 250);
  EXPECT_EQ(source.height.value, 270.0F);
  EXPECT_EQ(source.y.value, 405.0F);
}

TEST(AnimationEngine, ScreenZoomSpring) {
  EXPECT_EQ(screen_zoom_spring(CursorFollowingMode::Tight), (AnimationKind{AnimationKind::Spring{15, 2.5F, 0.2F}}));
  EXPECT_EQ(screen_zoom_spring(CursorFollowingMode::Auto), (AnimationKind{AnimationKind::Spring{15, 3.8F, 0.2F}}));
  EXPECT_TRUE(content_follows_zoom_spring(true, 2.0F, std::nullopt, 5.0));
  EXPECT_TRUE(content_follows_zoom_spring(true, 1.0F, 4.5, 5.0)) << "zoom ended 0.5 s ago";
  EXPECT_FALSE(content_follows_zoom_spring(true, 1.0F, 4.0, 5.0)) << "zoom ended 1 s ago";
  EXPECT_FALSE(content_follows_zoom_spring(false, 2.0F, 4.9, 5.0)) << "without overflow";
}

}  // namespace
}  // namespace ostrel::render
