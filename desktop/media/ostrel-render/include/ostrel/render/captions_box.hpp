#pragma once
// The default box of a frame's captions, in canvas pixels: 0.7 W wide and 0.12 H high,
// centred horizontally, 0.05 H from the bottom (Bottom, and a style without a position), 0.05 H
// from the top (Top) or in the middle (Center); a Custom position gives its own rectangle scaled
// by the canvas. 32-bit arithmetic.
#include <optional>

#include "ostrel/render/layout.hpp"

namespace ostrel::render {

Rect default_captions_box(const std::optional<CaptionsPosition>& position, int width, int height);

}  // namespace ostrel::render
