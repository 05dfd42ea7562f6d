#pragma once
// The application's window icon: a 256 x 256 RGBA PNG compiled into the program, decoded at
// every window creation.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace ostrel::window {

struct DecodedIcon {
  std::vector<uint8_t> rgba;  // width * height * 4 bytes, not premultiplied
  uint32_t width = 0;
  uint32_t height = 0;
};

// The PNG bytes built into the program.
std::span<const uint8_t> window_icon_png();

// Decodes PNG (or any image GdkPixbuf reads) bytes to tightly packed RGBA.
std::expected<DecodedIcon, std::string> decode_window_icon(std::span<const uint8_t> bytes);

}  // namespace ostrel::window
