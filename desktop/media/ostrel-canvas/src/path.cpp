/*
 * Approximates a superellipse inscribed in a rectangle with 64 straight line segments.
 */
#include <algorithm>
#include <cmath>

#include "ostrel/canvas/canvas.hpp"

namespace ostrel::canvas {

Path Path::squircle(Rect rect, float radius) {
  const float w = rect.right - rect.left, h = rect.bottom - rect.top;
  const float half = std::isnan(w) ? h : std::min(w, h) * 0.5f;
  const float s = half > 0 ? std::min(1.0f, radius / half) : 0.0f;
  // The exponent falls from 10 at radius 0 to 2, an ellipse, once radius reaches half; s = 0.5
  // gives 6.
  const float n = (1.0f - s) * 8.0f + 2.0f;
  const float p = 2.0f / n;
  const float cx = rect.left + w / 2, cy = rect.top + h / 2, a = w / 2, b = h / 2;
  Path path;
  path.move_to({cx + a, cy});
  constexpr double kTwoPi = 6.283185307179586;
  for (int i = 1; i <= 64; ++i) {
    const float theta = float(i * kTwoPi / 64);
    const float c = std::cos(theta), sn = std::sin(theta);
    // A negative base with a fractional exponent gives NaN, so the sign is restored after pow.
    const float x = std::copysign(std::pow(std::abs(c), p), c);
    const float y = std::copysign(std::pow(std::abs(sn), p), sn);
    path.line_to({cx + x * a, cy + y * b});
  }
  return path;
}

}  // namespace ostrel::canvas
