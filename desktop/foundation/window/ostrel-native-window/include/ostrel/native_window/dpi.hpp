#pragma once
// Scale factors, logical and physical sizes, and size constraints. A scale factor is physical
// per logical pixels (96 dots per inch is 1.0). Conversions to integers round half away from
// zero and saturate; a value that is not a number becomes 0.
//
//   SizeConstraints c{.min_width = PixelUnit::logical(400)};
//   Size s = clamp_to_constraints(c, Size::physical(300, 300), 1.25);   // 500 x 300
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "ostrel/native_window/events.hpp"

namespace ostrel::native_window {

inline constexpr uint32_t kBaseDpi = 96;
inline double dpi_to_scale_factor(uint32_t dpi) { return double(dpi) / double(kBaseDpi); }
// Positive and normal (not zero, subnormal, infinite or NaN).
bool is_valid_scale_factor(double scale);

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct Size {
  std::variant<PixelSize<uint32_t>, LogicalSize> value;
  static Size physical(uint32_t w, uint32_t h) { return Size{PixelSize<uint32_t>{w, h}}; }
  static Size logical(double w, double h) { return Size{LogicalSize{w, h}}; }
  bool operator==(const Size&) const = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};
struct Position {
  std::variant<PixelPosition<int32_t>, LogicalPosition> value;
  static Position physical(int32_t x, int32_t y) { return Position{PixelPosition<int32_t>{x, y}}; }
  static Position logical(double x, double y) { return Position{LogicalPosition{x, y}}; }
  bool operator==(const Position&) const = default;
};

struct PixelUnit {
  std::variant<int32_t, double> value;  // Physical pixels, or Logical units
  static PixelUnit physical(int32_t v) { return PixelUnit{v}; }
  static PixelUnit logical(double v) { return PixelUnit{v}; }
  bool operator==(const PixelUnit&) const = default;
};

struct SizeConstraints {
  std::optional<PixelUnit> min_width;
  std::optional<PixelUnit> min_height;
  std::optional<PixelUnit> max_width;
  std::optional<PixelUnit> max_height;
  bool operator==(const SizeConstraints&) const = default;
};

uint32_t round_to_u32(double v);
int32_t round_to_i32(double v);

// The size in physical pixels, clamped to the constraints. Contradictory constraints (a
// maximum below its minimum) give the minimum: the window never shrinks below what it needs.
Size clamp_to_constraints(const SizeConstraints& constraints, const Size& size, double scale_factor);
std::pair<PixelUnit, PixelUnit> size_to_pixel_units(const Size& size);
PixelSize<uint32_t> to_physical(const Size& size, double scale_factor);
// A physical position as it is; a logical one times the scale factor, rounded and saturated.
PixelPosition<int32_t> to_physical(const Position& position, double scale_factor);

}  // namespace ostrel::native_window
