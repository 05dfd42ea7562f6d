#pragma once
// The representative frame of the compositor's tests and benchmark, drawn as the render stages
// draw a recording with a wallpaper: the wallpaper fitted to cover, the zoomed screen layer
// (Catmull-Rom, unsharp mask, rounded corners, drop shadow), a camera layer in a squircle with
// its shadow, the cursor with its shadow and tilt, and a caption with its shadow. Variants add
// a grainy blur region on the screen, or motion blur on moving layers and the cursor.
#include <cmath>
#include <cstdint>
#include <vector>

#include "ostrel/canvas/canvas.hpp"
#include "ostrel/canvas/cursor_pictures.hpp"
#include "ostrel/canvas/text.hpp"

namespace ostrel::canvas::sample_frame {

enum class Variant { Representative, GrainyBlur, MotionBlur };

inline Picture make_picture(int w, int h, uint8_t (*fn)(int x, int y, int c, int w, int h)) {
  Picture p{w, h, std::vector<uint8_t>(size_t(w) * size_t(h) * 4)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* px = &p.pixels[(size_t(y) * size_t(w) + size_t(x)) * 4];
      for (int c = 0; c < 3; ++c) px[c] = fn(x, y, c, w, h);
      px[3] = 255;
    }
  }
  return p;
}

// A 2560 × 1440 wallpaper of soft waves.
inline const Picture& wallpaper() {
  static const Picture p = make_picture(2560, 1440, [](int x, int y, int c, int w, int h) {
    const double u = double(x) / w, v = double(y) / h;
    const double wave = 0.5 + 0.5 * std::sin(u * 9 + v * 5 + c * 1.3) * std::cos(v * 7 - c);
    const double base[3] = {60 + 120 * u, 80 + 60 * v, 160 - 60 * u};
    return uint8_t(std::clamp(base[c] * (0.7 + 0.3 * wave), 0.0, 255.0));
  });
  return p;
}

// A 1920 × 1080 desktop: windows with title bars and lines of text-like marks.
inline const Picture& screen() {
  static const Picture p = make_picture(1920, 1080, [](int x, int y, int c, int, int) -> uint8_t {
    const int windows[3][4] = {{80, 60, 1100, 760}, {700, 300, 1820, 1000}, {1300, 80, 1860, 420}};
    for (int i = 2; i >= 0; --i) {
      const auto& r = windows[i];
      if (x < r[0] || x >= r[2] || y < r[1] || y >= r[3]) continue;
      if (y < r[1] + 36) return uint8_t(c == 2 ? 90 + 40 * i : 60 + 30 * i);  // title bar
      const int line = (y - r[1] - 36) % 24, col = (x - r[0]) % 9;
      const bool ink = line >= 6 && line < 18 && col < 6 && ((x * 7 + y / 24 * 13) % 11) > 2;
      return ink ? uint8_t(30 + c * 10) : uint8_t(245 - i * 5);
    }
    return uint8_t(c == 0 ? 40 : c == 1 ? 70 : 110);
  });
  return p;
}

// A 640 × 480 camera picture: a lit round shape before a dim room.
inline const Picture& camera() {
  static const Picture p = make_picture(640, 480, [](int x, int y, int c, int, int) {
    const double dx = (x - 320) / 150.0, dy = (y - 230) / 180.0;
    const double d = dx * dx + dy * dy;
    const double skin[3] = {225, 180, 150}, room[3] = {50, 60, 70};
    const double k = d < 1 ? 1 - d * 0.4 : 0;
    return uint8_t(std::clamp(k > 0 ? skin[c] * k : room[c] + 20 * std::sin(x * 0.05 + c), 0.0, 255.0));
  });
  return p;
}

inline const Picture& cursor() {
  static const Picture p = draw_cursor_picture(CursorImage::MacArrow);
  return p;
}

inline Matrix map_rect_to_rect(Rect src, Rect dst) {
  const float kx = dst.width() / src.width(), ky = dst.height() / src.height();
  return Matrix::translate(dst.left - kx * src.left, dst.top - ky * src.top).then_before(Matrix::scale(kx, ky));
}

inline DropShadow layer_shadow(float s) { return DropShadow{.offset = {0, 20 * s}, .sigma = 20 * s, .color = {0x64000000u}}; }

// A caption line of three words, the middle one current, with the caption stage's shadow, at
// `s` times the 1080p sizes and laid out to `width`.
inline std::expected<Paragraph, CanvasError> caption_paragraph(const TextContext& text, float s, float width) {
  auto builder = text.builder({.align = TextAlign::Center});
  if (!builder) return std::unexpected(builder.error());
  TextStyle base{.color = Color{0xFFFFFFFFu}, .font_size = 80 * s, .font_families = {"Helvetica", "Arial", "sans-serif"},
                 .bold = true, .shadow = DropShadow{.offset = {0, 10 * s}, .sigma = 20 * s, .color = {0x64000000u}}};
  TextStyle accent = base;
  accent.color = Color{0xFFFFD040u};
  builder->push_style(base);
  builder->add_text("Every frame ");
  builder->push_style(accent);
  builder->add_text("tells ");
  builder->push_style(base);
  builder->add_text("a story ");
  Paragraph paragraph = builder->build();
  paragraph.layout(width);
  return paragraph;
}

inline std::expected<void, CanvasError> draw(Canvas& canvas, const TextContext& text, Variant variant) {
  const float W = float(canvas.width()), H = float(canvas.height());
  const float s = std::min(W, H) / 1080.0f;
  const bool moving = variant == Variant::MotionBlur;
  const Point canvas_size{W, H};

  // Wallpaper, cover fit, centred.
  {
    const Picture& wp = wallpaper();
    const float a = W / H;
    Rect crop;
    if (a < float(wp.width) / float(wp.height)) {
      const float cw = a * float(wp.height);
      crop = Rect::from_xywh((float(wp.width) - cw) / 2, 0, cw, float(wp.height));
    } else {
      const float ch = float(wp.width) / a;
      crop = Rect::from_xywh(0, (float(wp.height) - ch) / 2, float(wp.width), ch);
    }
    // A still picture, as the background stage draws a wallpaper (the picture lives as long
    // as the process: an owner that owns nothing).
    const std::shared_ptr<const void> still(std::shared_ptr<const void>(), &wp);
    Paint paint{.fill = ImageFill{wp.view(), map_rect_to_rect(crop, {0, 0, W, H}), Sampling::Linear, still}};
    if (auto r = canvas.draw_shape(Shape::rect({0, 0, W, H}), paint); !r) return r;
  }

  // The screen layer, zoomed 1.6 times towards a point of the recording.
  const Rect content{W * 0.1f, H * 0.05f, W * 0.9f, H * 0.8f};
  {
    const Rect source = Rect::from_xywh(420, 220, 1920 / 1.6f, 1080 / 1.6f);
    Paint paint{.fill = ImageFill{screen().view(), map_rect_to_rect(source, content), Sampling::CatmullRom}};
    paint.filters.push_back(Unsharp{});
    if (variant == Variant::GrainyBlur) paint.filters.push_back(GrainyBlur{.rect = Rect::from_xywh(W * 0.3f, H * 0.3f, W * 0.35f, H * 0.25f)});
    if (moving) {
      paint.filters.push_back(MotionBlur{.current = content, .previous = content.offset(-30 * s, -10 * s).outset(-12 * s),
                                         .strength = 0.25f, .image_size = canvas_size});
    }
    paint.filters.push_back(layer_shadow(s));
    if (auto r = canvas.draw_shape(Shape::rounded_rect(content, 16 * s, 16 * s), paint); !r) return r;
  }

  // The cursor, above the screen and below the camera.
  {
    const float b = std::max(W, H) / 35.0f;
    const float h = b, w = float(cursor().width) / float(cursor().height) * b;
    const Point hot = cursor_hotspot(CursorImage::MacArrow);
    const Rect r = Rect::from_xywh(W * 0.45f - hot.x * w, H * 0.4f - hot.y * h, w, h);
    Paint paint{.fill = ImageFill{cursor().view(), map_rect_to_rect({0, 0, float(cursor().width), float(cursor().height)}, r),
                                  Sampling::Linear}};
    if (moving) paint.filters.push_back(MotionBlur{.current = r, .previous = r.offset(-40 * s, -12 * s), .strength = 0.75f, .image_size = canvas_size});
    paint.filters.push_back(layer_shadow(s));
    canvas.save();
    canvas.rotate(8, {r.left, r.top});
    auto drawn = canvas.draw_shape(Shape::rect(r), paint);
    canvas.restore();
    if (!drawn) return drawn;
  }

  // The camera in a squircle, bottom right.
  {
    const float side = H * 0.3f;
    const Rect cam{W - side * 1.333f - 40 * s, H - side - 40 * s, W - 40 * s, H - 40 * s};
    const Rect source{80, 0, 560, 360};  // the camera picture cropped to the layer's aspect
    Paint paint{.fill = ImageFill{camera().view(), map_rect_to_rect(source, cam), Sampling::Linear}};
    if (moving) paint.filters.push_back(MotionBlur{.current = cam, .previous = cam.offset(0, 60 * s), .strength = 0.75f, .image_size = canvas_size});
    paint.filters.push_back(layer_shadow(s));
    if (auto r = canvas.draw_shape(Shape::path(Path::squircle(cam, side * 0.25f)), paint); !r) return r;
  }

  // A caption line with its shadow, in the bottom caption box.
  {
    const Rect box{W * 0.15f, H * 0.83f, W * 0.85f, H * 0.95f};
    auto paragraph = caption_paragraph(text, s, box.width());
    if (!paragraph) return std::unexpected(paragraph.error());
    if (auto r = canvas.draw_paragraph(*paragraph, {box.left, box.top + (box.height() - paragraph->height()) * 0.5f}); !r)
      return r;
  }
  return {};
}

}  // namespace ostrel::canvas::sample_frame
