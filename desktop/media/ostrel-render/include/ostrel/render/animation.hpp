#pragma once
// The animation engine: every moving quantity of a frame is an AnimatedValue advanced exactly one
// frame per rendered frame, from the same value in the previous frame toward its target, by a
// spring, at a constant speed, along a timed easing curve, or at once. All arithmetic is 32-bit
// and allocation-free; the step length is dt = 1 / fps.
//
//   AnimatedValue opacity = AnimatedValue::settled(0.0F);
//   animation_step(1.0F, kOpacityAnimation, previous_opacity, 30.0F, opacity);
//
// The layer helpers at the end are the arithmetic of the pipeline's animation stages: the
// screen's zoom spring, and the aspect correction of an animated source rectangle.
#include <optional>
#include <variant>

#include "ostrel/render/gen/timeline.hpp"

namespace ostrel::render {

// A cubic Bezier easing curve from (0, 0) to (1, 1) with control points (x1, y1), (x2, y2).
struct CubicBezier {
  float x1 = 0, y1 = 0, x2 = 1, y2 = 1;
  friend bool operator==(const CubicBezier&, const CubicBezier&) = default;
};

struct AnimationKind {
  struct Spring {
    float stiffness = 0, damping = 0, mass = 1;
    friend bool operator==(const Spring&, const Spring&) = default;
  };
  struct ConstantSpeed {
    float speed = 0;  // value units per second
    friend bool operator==(const ConstantSpeed&, const ConstantSpeed&) = default;
  };
  struct Timed {
    float duration = 0;  // seconds
    CubicBezier easing;
    friend bool operator==(const Timed&, const Timed&) = default;
  };
  struct Jump {
    friend bool operator==(const Jump&, const Jump&) = default;
  };
  std::variant<Spring, ConstantSpeed, Timed, Jump> value;
  friend bool operator==(const AnimationKind&, const AnimationKind&) = default;
};

struct AnimationState {
  struct Spring {
    float velocity = 0;  // value units per second
    friend bool operator==(const Spring&, const Spring&) = default;
  };
  struct Timed {
    float elapsed = 0, start = 0, end = 0;
    friend bool operator==(const Timed&, const Timed&) = default;
  };
  struct Settled {
    friend bool operator==(const Settled&, const Settled&) = default;
  };
  std::variant<Spring, Timed, Settled> value{Settled{}};
  friend bool operator==(const AnimationState&, const AnimationState&) = default;
};

struct AnimatedValue {
  AnimationState state;
  float from = 0;   // where a move starts when there is no previous frame
  float value = 0;  // the value drawn
  // Settled at v, from = value = v: what a stage that "sets" a value makes of it.
  static AnimatedValue settled(float v) { return AnimatedValue{AnimationState{}, v, v}; }
  friend bool operator==(const AnimatedValue&, const AnimatedValue&) = default;
};

struct AnimatedRect {
  AnimatedValue x, y, width, height;
  friend bool operator==(const AnimatedRect&, const AnimatedRect&) = default;
};

// The kinds a freshly loaded layer moves with.
inline constexpr AnimationKind::Spring kLayerSpring{30.0F, 3.8F, 0.2F};
inline constexpr float kFadeSpeed = 10.0F / 3.0F;  // a full fade takes 0.3 s
inline AnimationKind default_layer_animation() { return AnimationKind{kLayerSpring}; }
inline AnimationKind default_opacity_animation() { return AnimationKind{AnimationKind::ConstantSpeed{kFadeSpeed}}; }

// One frame of motion of `slot` toward `target`. The current position is the previous frame's
// value when one is given, else the slot's own `from`. Overwrites the slot's state and value.
//   Jump: the target at once.  Spring: semi-implicit Euler from the previous velocity (0 without
//   a previous spring state); never settles by itself.  ConstantSpeed: speed * dt toward the
//   target, landing on it exactly and never passing it.  Timed: continues the previous move while
//   its end is within 1e-6 of the target, otherwise restarts from the current value with elapsed
//   0; settles on the target once the progress reaches 0.999999.
void animation_step(float target, const AnimationKind& kind, const std::optional<AnimatedValue>& previous, float fps,
                    AnimatedValue& slot);

// The eased progress of `curve` at `progress` (clamped to [0, 1]): x inverted by at most five
// Newton steps, the result clamped to [0, 1], so curves whose y leaves [0, 1] never overshoot.
float cubic_bezier_ease(const CubicBezier& curve, float progress);

struct RectTarget {
  float x = 0, y = 0, width = 0, height = 0;
};

// Steps x, y with `position_kind` and width, height with `size_kind`, in that order, each from
// the matching previous value when a previous rectangle is given.
void animate_rect(const RectTarget& target, const AnimationKind& position_kind, const AnimationKind& size_kind,
                  AnimatedRect& slots, const AnimatedRect* previous, float fps);

// Shrinks the animated source rectangle about its centre to the aspect of the content
// rectangle (content_width / content_height), so a frame is never stretched while the two
// rectangles move differently. Only the values change, not the states.
void correct_source_aspect(AnimatedRect& source, float content_width, float content_height);

// The softer spring of the screen's zoom: stiffness 15, damping 2.5 when the cursor following
// mode is Tight and 3.8 otherwise, mass 0.2.
AnimationKind screen_zoom_spring(CursorFollowingMode mode);

// Whether the screen layer's content rectangle (and corner radius) moves with the zoom spring:
// only with overflow, while zoomed in (zoom_factor > 1) or within 1 s after the last zoomed-in
// frame (last_zoomed_at + 1 > time).
bool content_follows_zoom_spring(bool overflow, float zoom_factor, std::optional<double> last_zoomed_at, double time);

}  // namespace ostrel::render
