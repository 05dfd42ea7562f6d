#pragma once
// The still picture of one capture source: a half-size screenshot as an 8-bit RGB PNG.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ostrel/sample/video.hpp"
#include "tasks/kinds.hpp"

namespace ostrel::app::tasks {

inline constexpr std::string_view kSourceThumbnailTarget = "ostrel::tasks::source_thumbnail";

// The RGB bytes (rows from the top, no padding) of a BGRA or RGBA plane whose rows are
// `bytes_per_row` apart; "Unsupported format: NV12" for any other format.
std::expected<std::vector<uint8_t>, std::string> screenshot_to_rgb(sample::VideoPixelFormat format,
                                                                   std::span<const uint8_t> plane,
                                                                   size_t bytes_per_row, uint32_t width,
                                                                   uint32_t height);
// A PNG of 8-bit RGB pixels: fastest compression, adaptive row filters.
std::expected<std::vector<uint8_t>, std::string> encode_rgb_png(std::span<const uint8_t> rgb, uint32_t width,
                                                                uint32_t height);

}  // namespace ostrel::app::tasks
