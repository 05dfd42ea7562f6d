// The built-in cursor pictures, drawn with Cairo from a few shapes each: an arrow, an I-beam
// and a pointing hand, in two looks (dark with a light rim, light with a dark rim). Each shape
// is placed so that its working point (the arrow's tip, the beam's middle, the fingertip) lies
// on the hotspot of the table below.
#include <cairo.h>

#include <cmath>
#include <functional>

#include "ostrel/canvas/cursor_pictures.hpp"

namespace ostrel::canvas {

namespace {

struct CursorEntry {
  std::string_view name;
  int width, height;
  float hotspot_x, hotspot_y;
};

constexpr CursorEntry kCursorEntries[6] = {
    {"MacArrow", 510, 690, 9.0f / 34.0f, 37.0f / 230.0f},
    {"MacIBeam", 270, 540, 9.0f / 14.0f, 95.0f / 159.0f},
    {"MacPointingHand", 555, 549, 61.0f / 185.0f, 35.0f / 183.0f},
    {"WindowsArrow", 510, 690, 9.0f / 34.0f, 37.0f / 230.0f},
    {"WindowsIBeam", 270, 540, 9.0f / 14.0f, 95.0f / 159.0f},
    {"WindowsPointingHand", 555, 549, 69.0f / 185.0f, 32.0f / 183.0f},
};

const CursorEntry& entry_of(CursorImage image) { return kCursorEntries[size_t(image)]; }

void rounded_box(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::min({r, w / 2, h / 2});
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Draws the shapes stroked wide in the rim colour, then filled in the body colour, so the rim
// follows the outline of their union.
void rimmed(cairo_t* cr, const std::function<void()>& shapes, double rim, double body_grey, double rim_grey) {
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  shapes();
  cairo_set_source_rgb(cr, rim_grey, rim_grey, rim_grey);
  cairo_set_line_width(cr, rim * 2);
  cairo_stroke_preserve(cr);
  cairo_fill(cr);
  shapes();
  cairo_set_source_rgb(cr, body_grey, body_grey, body_grey);
  cairo_fill(cr);
}

void draw_arrow(cairo_t* cr, double tip_x, double tip_y, bool dark) {
  // The classic arrow, 12 by 19 units, tip at the origin.
  const double u = 19.5;
  static constexpr double kPoints[][2] = {{0, 0}, {0, 16}, {3.9, 12.4}, {6.6, 18.6}, {9.3, 17.4}, {6.6, 11.3}, {11.6, 11.3}};
  auto shapes = [&] {
    cairo_move_to(cr, tip_x + kPoints[0][0] * u, tip_y + kPoints[0][1] * u);
    for (const auto& p : kPoints) cairo_line_to(cr, tip_x + p[0] * u, tip_y + p[1] * u);
    cairo_close_path(cr);
  };
  rimmed(cr, shapes, 1.2 * u, dark ? 0.0 : 1.0, dark ? 1.0 : 0.0);
}

void draw_ibeam(cairo_t* cr, double cx, double cy, bool dark) {
  const double half_height = 190, stem = 20, serif = 62, serif_thickness = 20;
  auto shapes = [&] {
    rounded_box(cr, cx - stem / 2, cy - half_height, stem, 2 * half_height, 4);
    rounded_box(cr, cx - serif, cy - half_height - serif_thickness / 2, 2 * serif, serif_thickness, 8);
    rounded_box(cr, cx - serif, cy + half_height - serif_thickness / 2, 2 * serif, serif_thickness, 8);
    rounded_box(cr, cx - serif * 0.6, cy - serif_thickness / 2, serif * 1.2, serif_thickness, 6);
  };
  rimmed(cr, shapes, dark ? 16 : 12, dark ? 0.0 : 1.0, dark ? 1.0 : 0.0);
}

void draw_hand(cairo_t* cr, double tip_x, double tip_y, bool dark) {
  // The index finger points up from the fingertip; three bent fingers, the palm and the thumb.
  const double finger = 74;
  auto shapes = [&] {
    const double left = tip_x - finger / 2;
    rounded_box(cr, left, tip_y, finger, 250, finger / 2);
    for (int i = 0; i < 3; ++i) {
      const double x = left + finger * (1 + i) - 6 * i;
      rounded_box(cr, x, tip_y + 140 + 10 * i, finger, 150 - 12 * i, finger / 2);
    }
    rounded_box(cr, left - 10, tip_y + 200, finger * 4 - 8, 200, 70);
    cairo_new_sub_path(cr);
    cairo_save(cr);
    cairo_translate(cr, left - 30, tip_y + 240);
    cairo_rotate(cr, -0.7);
    rounded_box(cr, -finger / 2, -20, finger, 170, finger / 2);
    cairo_restore(cr);
  };
  rimmed(cr, shapes, dark ? 14 : 12, 1.0, 0.0);
}

}  // namespace

std::string_view cursor_image_name(CursorImage image) { return entry_of(image).name; }

CursorPictureSize cursor_picture_size(CursorImage image) { return {entry_of(image).width, entry_of(image).height}; }

Point cursor_hotspot(CursorImage image) { return {entry_of(image).hotspot_x, entry_of(image).hotspot_y}; }

Picture draw_cursor_picture(CursorImage image) {
  const CursorEntry& entry = entry_of(image);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, entry.width, entry.height);
  cairo_t* cr = cairo_create(surface);
  const double hx = double(entry.hotspot_x) * entry.width, hy = double(entry.hotspot_y) * entry.height;
  switch (image) {
    case CursorImage::MacArrow: draw_arrow(cr, hx, hy, true); break;
    case CursorImage::WindowsArrow: draw_arrow(cr, hx, hy, false); break;
    case CursorImage::MacIBeam: draw_ibeam(cr, hx, hy, true); break;
    case CursorImage::WindowsIBeam: draw_ibeam(cr, hx, hy, false); break;
    case CursorImage::MacPointingHand: draw_hand(cr, hx, hy, false); break;
    case CursorImage::WindowsPointingHand: draw_hand(cr, hx, hy, true); break;
  }
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  Picture picture{entry.width, entry.height, std::vector<uint8_t>(size_t(entry.width) * size_t(entry.height) * 4)};
  const uint8_t* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < entry.height; ++y) {
    const uint32_t* src = reinterpret_cast<const uint32_t*>(data + size_t(y) * size_t(stride));
    uint8_t* dst = picture.pixels.data() + size_t(y) * size_t(entry.width) * 4;
    for (int x = 0; x < entry.width; ++x) {
      dst[x * 4 + 0] = uint8_t(src[x] >> 16);
      dst[x * 4 + 1] = uint8_t(src[x] >> 8);
      dst[x * 4 + 2] = uint8_t(src[x]);
      dst[x * 4 + 3] = uint8_t(src[x] >> 24);
    }
  }
  cairo_surface_destroy(surface);
  return picture;
}

}  // namespace ostrel::canvas
