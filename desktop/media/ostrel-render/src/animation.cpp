// The animation engine's steps, in single precision as the frames are drawn.
#include "ostrel/render/animation.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::render {
namespace {

// A timed move goes on only while its target stays this close to the stored end; a larger change
// starts a new move from the current value.
constexpr float kTimedContinueTolerance = 1e-6F;
constexpr float kTimedDoneProgress = 0.999999F;
constexpr float kNewtonSlopeLimit = 1e-6F;

float clamp01(float v) { return std::clamp(v, 0.0F, 1.0F); }

// One semi-implicit Euler step of h seconds diverges when the spring is stiff or damped for
// the step (a = d·h/m at or above 2, or b = k·h²/m at or above 4 - 2a): at 10 frames a second the
// layer spring {30, 3.8, 0.2} swings wider on every frame and sends a layer off the canvas. Such
// a frame is divided into the fewest equal steps that stay well inside the stable region; a step
// that is stable already is taken whole, as before.
constexpr int kSpringMaxSteps = 64;

// Tries n = 1, 2, ... and returns the first count whose step passes both limits. For the spring
// {30, 3.8, 0.2} at 10 frames a second, one step gives a = 1.9, which fails the 1.8 limit; two
// steps of 0.05 s give a = 0.95 and b = 0.375, below 3.6 - 1.9 = 1.7, so the result is 2.
int spring_steps(float stiffness, float damping, float mass, float dt) {
  // Written as a negation so that a NaN mass is caught along with zero and negative ones. These
  // inputs have no meaningful step limit and get a single step.
  if (!(mass > 0) || !std::isfinite(stiffness) || !std::isfinite(damping) || !std::isfinite(dt) || dt <= 0) return 1;
  for (int n = 1; n < kSpringMaxSteps; ++n) {
    const float h = dt / float(n);
    const float a = damping * h / mass, b = stiffness * h * h / mass;
    if (a < 1.8F && b < 3.6F - 2.0F * a) return n;
  }
  return kSpringMaxSteps;
}

}  // namespace

// Easing curve from (0,0) to (1,1) with two control points. Newton's method finds the t whose x
// equals progress, starting at t = progress, and the result is y at that t. With controls (0.42,
// 0) and (0.58, 1), progress 0.5 is already solved by t = 0.5 and gives 0.5.
float cubic_bezier_ease(const CubicBezier& curve, float progress) {
  const float cx = 3.0F * curve.x1;
  const float bx = 3.0F * (curve.x2 - curve.x1) - cx;
  const float ax = 1.0F - cx - bx;
  const float cy = 3.0F * curve.y1;
  const float by = 3.0F * (curve.y2 - curve.y1) - cy;
  const float ay = 1.0F - cy - by;
  auto x_at = [&](float t) { return ((ax * t + bx) * t + cx) * t; };
  auto dx_at = [&](float t) { return 3.0F * ax * t * t + 2.0F * bx * t + cx; };
  auto y_at = [&](float t) { return ((ay * t + by) * t + cy) * t; };
  float t = clamp01(progress);
  for (int i = 0; i < 5; ++i) {
    const float slope = dx_at(t);
    // Dividing by a nearly flat slope would throw t to an end of the range, so the estimate
    // reached so far is kept.
    if (std::fabs(slope) < kNewtonSlopeLimit) break;
    t = clamp01(t - (x_at(t) - progress) / slope);
  }
  return clamp01(y_at(t));
}

// Moves one value by one frame. It starts from the previous frame's value, or from slot.from when
// there is none, and leaves in slot.state what the next frame needs to carry on.
void animation_step(float target, const AnimationKind& kind, const std::optional<AnimatedValue>& previous, float fps,
                    AnimatedValue& slot) {
  const float dt = 1.0F / fps;
  const float c = previous ? previous->value : slot.from;
  if (std::holds_alternative<AnimationKind::Jump>(kind.value)) {
    slot.value = target;
    slot.state = AnimationState{};
  } else if (const auto* spring = std::get_if<AnimationKind::Spring>(&kind.value)) {
    // Velocity carries over only from a spring state; after any other kind of animation the spring
    // starts at rest.
    float v = 0;
    if (previous) {
      if (const auto* s = std::get_if<AnimationState::Spring>(&previous->state.value)) v = s->velocity;
    }
    const int steps = spring_steps(spring->stiffness, spring->damping, spring->mass, dt);
    const float h = steps == 1 ? dt : dt / float(steps);
    float x = c;
    for (int i = 0; i < steps; ++i) {
      const float a = (-spring->damping * v - spring->stiffness * (x - target)) / spring->mass;
      v = v + a * h;
      x = x + v * h;
    }
    slot.value = x;
    slot.state = AnimationState{AnimationState::Spring{v}};
  } else if (const auto* constant = std::get_if<AnimationKind::ConstantSpeed>(&kind.value)) {
    const float step = constant->speed * dt;
    const float e = c < target ? c + step : c - step;
    // The step is cut off at the target, so the value cannot overshoot. When c already equals the
    // target, the second branch returns the target itself.
    if (target > c) {
      slot.value = e < target ? e : target;
    } else {
      slot.value = target < e ? e : target;
    }
    slot.state = AnimationState{};
  } else {
    const auto& timed = std::get<AnimationKind::Timed>(kind.value);
    // A new move has elapsed 0, so its first frame still shows the starting value c.
    AnimationState::Timed move{0.0F, c, target};
    if (previous) {
      if (const auto* p = std::get_if<AnimationState::Timed>(&previous->state.value);
          p && std::fabs(p->end - target) < kTimedContinueTolerance) {
        // The original start is kept, because easing from the current value on each frame would
        // bend the curve.
        move = AnimationState::Timed{p->elapsed + dt, p->start, p->end};
      }
    }
    const float progress = clamp01(move.elapsed / timed.duration);
    if (progress >= kTimedDoneProgress) {
      slot.value = target;
      slot.state = AnimationState{};
    } else {
      slot.value = move.start + (move.end - move.start) * cubic_bezier_ease(timed.easing, progress);
      slot.state = AnimationState{move};
    }
  }
}

void animate_rect(const RectTarget& target, const AnimationKind& position_kind, const AnimationKind& size_kind,
                  AnimatedRect& slots, const AnimatedRect* previous, float fps) {
  // Copies the previous slot out before the step writes, and gives none without a previous
  // rectangle, so that each side then starts from its own `from`.
  auto prev = [&](const AnimatedValue AnimatedRect::*member) -> std::optional<AnimatedValue> {
    if (!previous) return std::nullopt;
    return previous->*member;
  };
  animation_step(target.x, position_kind, prev(&AnimatedRect::x), fps, slots.x);
  animation_step(target.y, position_kind, prev(&AnimatedRect::y), fps, slots.y);
  animation_step(target.width, size_kind, prev(&AnimatedRect::width), fps, slots.width);
  animation_step(target.height, size_kind, prev(&AnimatedRect::height), fps, slots.height);
}

// Crops the source around its centre to the content's aspect ratio and never enlarges it. A 100 x
// 100 source for 1920 x 1080 content becomes 100 x 56.25 with y moved down by 21.875. Only the
// values change; the animation states stay as they were.
void correct_source_aspect(AnimatedRect& source, float content_width, float content_height) {
  const float a = content_width / content_height;
  const float w = source.width.value;
  const float h = source.height.value;
  float w2 = w;
  float h2 = h;
  if (a > w / h) {
    h2 = w / a;
  } else {
    w2 = h * a;
  }
  source.x.value += (w - w2) * 0.5F;
  source.y.value += (h - h2) * 0.5F;
  source.width.value = w2;
  source.height.value = h2;
}

AnimationKind screen_zoom_spring(CursorFollowingMode mode) {
  // With stiffness 15 and mass 0.2, critical damping is about 3.46: Tight at 2.5 arrives sooner
  // and swings slightly past, while 3.8 settles without overshoot.
  const float damping = mode == CursorFollowingMode::Tight ? 2.5F : 3.8F;
  return AnimationKind{AnimationKind::Spring{15.0F, damping, 0.2F}};
}

bool content_follows_zoom_spring(bool overflow, float zoom_factor, std::optional<double> last_zoomed_at, double time) {
  if (!overflow) return false;
  if (zoom_factor > 1.0F) return true;
  // Keeps the spring for 1.0 after the last zoomed time, so that the zoom's way back is still
  // followed: with 4.2 stored, it holds until just before 5.2.
  return last_zoomed_at && *last_zoomed_at + 1.0 > time;
}

}  // namespace ostrel::render
