#pragma once
// The renderer's drawing interface. A frame is drawn as shapes (rectangles, rounded rectangles,
// paths such as the squircle) filled with a paint: a solid colour, a two-colour linear gradient
// or a picture mapped by a matrix. A paint may carry a chain of image filters that act on the
// drawn shape as a whole, in canvas pixels, in order: unsharp mask, the screen blur regions
// (pixelation, grainy blur, black region), motion blur and the drop shadow. Text is drawn as a
// laid-out `Paragraph` (text.hpp).
//
//   auto surface = create_cpu_render_surface({.width = 1920, .height = 1080, .threads = 8});
//   Canvas& canvas = **(*surface)->begin_frame();
//   canvas.clear(Color::rgb(20, 20, 30));
//   Paint paint;
//   paint.fill = ImageFill{picture.view(), mapping, Sampling::CatmullRom};
//   paint.filters = {Unsharp{}, DropShadow{.offset = {0, 20}, .sigma = 20, .color = {0x64000000}}};
//   canvas.draw_shape(Shape::rounded_rect(content, 24, 24), paint);
//   auto frame = (*surface)->read_back();
//
// Colours are unpremultiplied ARGB; pixels everywhere are premultiplied 8-bit. The canvas keeps
// a stack of states (matrix, clip); `save`/`restore` bracket changes.
#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "ostrel/canvas/geometry.hpp"
#include "ostrel/canvas/picture.hpp"

namespace ostrel::canvas {

class Paragraph;

// A polygon path: one or more closed contours of straight segments.
struct Path {
  std::vector<std::vector<Point>> contours;

  void move_to(Point p) { contours.push_back({p}); }
  void line_to(Point p) {
    if (contours.empty()) contours.emplace_back();
    contours.back().push_back(p);
  }
  // The superellipse inscribed in `rect` whose exponent falls from 10 (square corners) to 2 (an
  // ellipse) as `radius` grows to half the shorter side; 64 segments.
  static Path squircle(Rect rect, float radius);
};

struct RoundedRect {
  Rect rect;
  float rx = 0;
  float ry = 0;
};

struct Shape {
  std::variant<Rect, RoundedRect, Path> geometry;

  static Shape rect(Rect r) { return {r}; }
  static Shape rounded_rect(Rect r, float rx, float ry) { return {RoundedRect{r, rx, ry}}; }
  static Shape path(Path p) { return {std::move(p)}; }
};

enum class Sampling : uint8_t {
  Linear,      // bilinear, no mipmaps
  CatmullRom,  // bicubic with B = 0, C = 0.5
  Nearest,
};

// A picture as a paint: `mapping` takes picture pixels to the shape's coordinates (before the
// canvas matrix). The picture repeats in both directions outside itself. The pixels must stay
// alive until the draw returns.
struct ImageFill {
  PictureView picture;
  Matrix mapping;
  Sampling sampling = Sampling::Linear;
  // Set for a still picture: its pixels never change while this owner lives. The canvas keeps
  // what a filterless rectangle of it drew onto a cleared frame, and a later frame that draws
  // it the same way first gets those bytes back instead of sampling it again.
  std::shared_ptr<const void> still_owner;
};

// From `start` in `start_color` to `end` in `end_color`, clamped beyond both ends.
struct LinearGradient {
  Point start;
  Point end;
  Color start_color;
  Color end_color;
};

// Sharpening by an unsharp mask over a 13-tap Gaussian.
struct Unsharp {
  float amount = 1.8f;
  float radius = 0.4f;
  float threshold = 0.0f;
  bool luma_only = true;
  Point pixel_step{1, 1};
  friend bool operator==(const Unsharp&, const Unsharp&) = default;
};

// Blocks of `block_size` pixels inside `rect` (x, y, width, height as left/top/right/bottom),
// anchored at the rectangle's top-left corner; edges included.
struct Pixelate {
  Rect rect;
  float block_size = 20;
  Point pixel_step{1, 1};
  friend bool operator==(const Pixelate&, const Pixelate&) = default;
};

// A hollow 40-sample spiral blur with per-pixel noise inside `rect` (far edges excluded).
struct GrainyBlur {
  Rect rect;
  Point pixel_step{1, 1};
  friend bool operator==(const GrainyBlur&, const GrainyBlur&) = default;
};

// Opaque black inside `rect`, edges included.
struct BlackRegion {
  Rect rect;
  Point pixel_step{1, 1};
  friend bool operator==(const BlackRegion&, const BlackRegion&) = default;
};

// Twenty samples along each pixel's motion from the previous rectangle to the current one,
// scaled by `strength`, kept inside the canvas.
struct MotionBlur {
  Rect current;
  Rect previous;
  float strength = 0.25f;
  Point image_size;
  friend bool operator==(const MotionBlur&, const MotionBlur&) = default;
};

// The shape's picture drawn again below itself, offset, blurred and tinted.
struct DropShadow {
  Point offset{0, 20};
  float sigma = 20;
  Color color{0x64000000u};
  friend bool operator==(const DropShadow&, const DropShadow&) = default;
};

using Filter = std::variant<Unsharp, Pixelate, GrainyBlur, BlackRegion, MotionBlur, DropShadow>;

struct Paint {
  std::variant<Color, LinearGradient, ImageFill> fill = Color{0xFF000000u};
  float opacity = 1.0f;
  bool anti_alias = true;
  // Applied in order to the drawn shape; the last one's result is composited.
  std::vector<Filter> filters;
};

class Canvas {
 public:
  virtual ~Canvas() = default;

  virtual int width() const = 0;
  virtual int height() const = 0;

  virtual void save() = 0;
  virtual void restore() = 0;
  // Applies `m` before the current matrix (to coordinates given from now on).
  virtual void concat(const Matrix& m) = 0;
  // Intersects the clip with a rectangle in current coordinates (its device bounds when the
  // matrix rotates it).
  virtual void clip_rect(Rect rect) = 0;
  virtual Matrix matrix() const = 0;

  void translate(float dx, float dy) { concat(Matrix::translate(dx, dy)); }
  void rotate(float degrees, Point about) { concat(Matrix::rotate_about(degrees, about)); }

  // Replaces every pixel inside the clip with `color`.
  virtual void clear(Color color) = 0;
  // Fills the shape with the paint (source over). A picture whose format or size cannot be
  // drawn fails with an error and draws nothing.
  virtual std::expected<void, CanvasError> draw_shape(const Shape& shape, const Paint& paint) = 0;
  // Draws a laid-out paragraph with its top-left corner at `origin`, each run with its own
  // style's colour, outline and shadow.
  virtual std::expected<void, CanvasError> draw_paragraph(const Paragraph& paragraph, Point origin) = 0;
};

}  // namespace ostrel::canvas
