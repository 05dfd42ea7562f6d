#pragma once
// The six cursor pictures built into the program, drawn by it at start-up (vector shapes
// rasterised once), with the point of each that sits on the cursor position.
#include <array>
#include <cstdint>
#include <string_view>

#include "ostrel/canvas/geometry.hpp"
#include "ostrel/canvas/picture.hpp"

namespace ostrel::canvas {

enum class CursorImage : uint8_t {
  MacArrow = 0,
  MacIBeam = 1,
  MacPointingHand = 2,
  WindowsArrow = 3,
  WindowsIBeam = 4,
  WindowsPointingHand = 5,
};

inline constexpr std::array<CursorImage, 6> kCursorImages{
    CursorImage::MacArrow,     CursorImage::MacIBeam,     CursorImage::MacPointingHand,
    CursorImage::WindowsArrow, CursorImage::WindowsIBeam, CursorImage::WindowsPointingHand};

// "MacArrow", ...
std::string_view cursor_image_name(CursorImage image);

struct CursorPictureSize {
  int width;
  int height;
};

// 510 × 690 for the arrows, 270 × 540 for the I-beams, 555 × 549 for the hands.
CursorPictureSize cursor_picture_size(CursorImage image);

// The hotspot as fractions of the picture's width and height.
Point cursor_hotspot(CursorImage image);

// The picture, premultiplied RGBA at its size. Drawn anew on each call; callers keep it.
Picture draw_cursor_picture(CursorImage image);

}  // namespace ostrel::canvas
