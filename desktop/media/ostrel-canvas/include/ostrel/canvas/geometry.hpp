#pragma once
// Plain geometry and colour of the canvas: points, rectangles by their edges, 2-D affine
// matrices and 32-bit ARGB colours. Canvas geometry is float in canvas pixels, origin top left,
// y downwards, never rounded to whole pixels.
#include <cmath>
#include <cstdint>
#include <string>

namespace ostrel::canvas {

struct CanvasError {
  std::string message;
  friend bool operator==(const CanvasError&, const CanvasError&) = default;
};

struct Point {
  float x = 0;
  float y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// A rectangle by its edges; width and height may be negative for an inverted one.
struct Rect {
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;

  static Rect from_xywh(float x, float y, float w, float h) { return {x, y, x + w, y + h}; }
  float width() const { return right - left; }
  float height() const { return bottom - top; }
  bool empty() const { return !(right > left && bottom > top); }
  Rect offset(float dx, float dy) const { return {left + dx, top + dy, right + dx, bottom + dy}; }
  Rect outset(float d) const { return {left - d, top - d, right + d, bottom + d}; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Whole-pixel rectangle [x0, x1) x [y0, y1).
struct PixelRect {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;
  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// x' = a·x + c·y + e, y' = b·x + d·y + f.
struct Matrix {
  float a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

  static Matrix translate(float dx, float dy) { return {1, 0, 0, 1, dx, dy}; }
  static Matrix scale(float sx, float sy) { return {sx, 0, 0, sy, 0, 0}; }
  // Degrees, clockwise on screen (y down).
  static Matrix rotate(float degrees) {
    const double r = double(degrees) * 3.14159265358979323846 / 180.0;
    const float s = float(std::sin(r));
    const float co = float(std::cos(r));
    return {co, s, -s, co, 0, 0};
  }
  static Matrix rotate_about(float degrees, Point p) {
    return translate(p.x, p.y).then_before(rotate(degrees)).then_before(translate(-p.x, -p.y));
  }
  // this × other: `other` is applied first, then this.
  Matrix then_before(const Matrix& o) const {
    return {a * o.a + c * o.b, b * o.a + d * o.b, a * o.c + c * o.d, b * o.c + d * o.d, a * o.e + c * o.f + e,
            b * o.e + d * o.f + f};
  }
  // `this` first, then `o`.
  Matrix then(const Matrix& o) const { return o.then_before(*this); }
  Point map(Point p) const { return {a * p.x + c * p.y + e, b * p.x + d * p.y + f}; }
  bool axis_aligned() const { return b == 0 && c == 0; }
  bool translate_only() const { return a == 1 && b == 0 && c == 0 && d == 1; }
  // False when the matrix cannot be inverted.
  bool invert(Matrix* out) const {
    const double det = double(a) * d - double(b) * c;
    if (det == 0 || !std::isfinite(det)) return false;
    const double id = 1.0 / det;
    out->a = float(d * id);
    out->b = float(-b * id);
    out->c = float(-c * id);
    out->d = float(a * id);
    out->e = float((double(c) * f - double(d) * e) * id);
    out->f = float((double(b) * e - double(a) * f) * id);
    return true;
  }
  friend bool operator==(const Matrix&, const Matrix&) = default;
};

// 32-bit ARGB, not premultiplied: 0xAARRGGBB.
struct Color {
  uint32_t argb = 0xFF000000u;
  constexpr uint8_t alpha() const { return uint8_t(argb >> 24); }
  constexpr uint8_t red() const { return uint8_t(argb >> 16); }
  constexpr uint8_t green() const { return uint8_t(argb >> 8); }
  constexpr uint8_t blue() const { return uint8_t(argb); }
  static constexpr Color rgb(uint8_t r, uint8_t g, uint8_t b) { return {0xFF000000u | (uint32_t(r) << 16) | (uint32_t(g) << 8) | b}; }
  static constexpr Color argb_of(uint8_t a, uint8_t r, uint8_t g, uint8_t b) {
    return {(uint32_t(a) << 24) | (uint32_t(r) << 16) | (uint32_t(g) << 8) | b};
  }
  friend bool operator==(const Color&, const Color&) = default;
};

}  // namespace ostrel::canvas
