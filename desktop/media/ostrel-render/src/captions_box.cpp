// The default captions box.
#include "ostrel/render/captions_box.hpp"

namespace ostrel::render {

Rect default_captions_box(const std::optional<CaptionsPosition>& position, int width, int height) {
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  if (position) {
    if (const auto* custom = position->get_if<CaptionsPosition::Custom>()) {
      // The ratios are fractions of the frame size and aren't clamped, so a custom box may reach
      // past the edges.
      return Rect{custom->x_ratio * w, custom->y_ratio * h, custom->width_ratio * w, custom->height_ratio * h};
    }
  }
  const float bw = 0.7F * w;
  const float bh = 0.12F * h;
  const float x = (w - bw) * 0.5F;
  // On a 1920x1080 frame the box is 1344 by 129.6 at x 288; y is 896.4 here, 54 for Top and 475.2
  // for Center.
  float y = (h - bh) + h * -0.05F;
  if (position && position->kind() == CaptionsPosition::Kind::Top) y = h * 0.05F;
  if (position && position->kind() == CaptionsPosition::Kind::Center) y = (h - bh) * 0.5F;
  return Rect{x, y, bw, bh};
}

}  // namespace ostrel::render
