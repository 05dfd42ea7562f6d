// Saturating rounding and constraint clamping.
#include "ostrel/native_window/dpi.hpp"

#include <cmath>
#include <limits>

#include "ostrel/log/fatal.hpp"

namespace ostrel::native_window {
namespace {

// Turns logical sizes and positions into whole physical pixels by multiplying with the scale
// factor, and fits a requested size between optional bounds. Values that are already physical are
// not scaled. Results pass through rounding that saturates at the integer limits, which lets an
// absent bound be written as an extreme double.
double scaled(double v, double scale) {
  if (!is_valid_scale_factor(scale)) ostrel::fatal("assertion failed: validate_scale_factor(scale_factor)");
  return v * scale;
}
double unit_to_physical(const std::optional<PixelUnit>& unit, double absent, double scale) {
  if (!unit) return scaled(absent, scale);
  if (const auto* p = std::get_if<int32_t>(&unit->value)) return double(*p);
  return scaled(std::get<double>(unit->value), scale);
}

}  // namespace

// The sign test drops negatives; isnormal drops zero, subnormals, infinities and NaN.
bool is_valid_scale_factor(double scale) { return scale > 0 && std::isnormal(scale); }

uint32_t round_to_u32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // half away from zero
  if (r <= 0) return 0;
  // The limits are tested before the cast because converting an out-of-range double to an integer
  // is undefined.
  if (r >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return uint32_t(r);
}

int32_t round_to_i32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  if (r >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  return int32_t(r);
}

PixelSize<uint32_t> to_physical(const Size& size, double scale) {
  if (const auto* p = std::get_if<PixelSize<uint32_t>>(&size.value)) return *p;
  const auto& l = std::get<LogicalSize>(size.value);
  return {round_to_u32(scaled(l.width, scale)), round_to_u32(scaled(l.height, scale))};
}

Size clamp_to_constraints(const SizeConstraints& c, const Size& size, double scale) {
  constexpr double kLowest = std::numeric_limits<double>::lowest();
  constexpr double kHighest = std::numeric_limits<double>::max();
  // An absent minimum becomes a huge negative number and rounds to 0; an absent maximum saturates
  // at the largest uint32_t.
  const double min_w = round_to_u32(unit_to_physical(c.min_width, kLowest, scale));
  const double min_h = round_to_u32(unit_to_physical(c.min_height, kLowest, scale));
  double max_w = round_to_u32(unit_to_physical(c.max_width, kHighest, scale));
  double max_h = round_to_u32(unit_to_physical(c.max_height, kHighest, scale));
  // When the bounds conflict the minimum wins: min 500 with max 300 gives 500.
  if (max_w < min_w) max_w = min_w;
  if (max_h < min_h) max_h = min_h;
  double w = 0;
  double h = 0;
  if (const auto* p = std::get_if<PixelSize<uint32_t>>(&size.value)) {
    w = p->width;
    h = p->height;
  } else {
    const auto& l = std::get<LogicalSize>(size.value);
    w = scaled(l.width, scale);
    h = scaled(l.height, scale);
  }
  // The bounds are whole numbers, so rounding after the clamp cannot leave the range.
  return Size::physical(round_to_u32(std::min(std::max(w, min_w), max_w)), round_to_u32(std::min(std::max(h, min_h), max_h)));
}

std::pair<PixelUnit, PixelUnit> size_to_pixel_units(const Size& size) {
  if (const auto* p = std::get_if<PixelSize<uint32_t>>(&size.value)) {
    // Physical units are signed, so a width above 2147483647 is held at that value.
    return {PixelUnit::physical(round_to_i32(double(p->width))), PixelUnit::physical(round_to_i32(double(p->height)))};
  }
  const auto& l = std::get<LogicalSize>(size.value);
  return {PixelUnit::logical(l.width), PixelUnit::logical(l.height)};
}

PixelPosition<int32_t> to_physical(const Position& position, double scale_factor) {
  if (const auto* p = std::get_if<PixelPosition<int32_t>>(&position.value)) return *p;
  const auto& l = std::get<LogicalPosition>(position.value);
  // Signed rounding keeps positions left of or above the origin: -10.5 at scale 1 gives -11.
  return {round_to_i32(l.x * scale_factor), round_to_i32(l.y * scale_factor)};
}

}  // namespace ostrel::native_window
