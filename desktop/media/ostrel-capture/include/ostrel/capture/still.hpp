#pragma once
// Screenshots of displays and windows (BGRA in ordinary memory, downscaled by nearest
// neighbour), and the capture permissions, which a plain X11 desktop always grants.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/capture/screen.hpp"

namespace ostrel::capture {

class ScreenshotSample final : public sample::VideoSample {
 public:
  ScreenshotSample(std::vector<uint8_t> data, uint32_t width, uint32_t height)
      : data_(std::move(data)), width_(width), height_(height) {}
  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }
  Time time() const override { return Time{0, 1}; }
  // One BGRA plane of width x 4 bytes per row, borrowed from the sample.
  sample::VideoSampleLock lock() const override {
    return {sample::VideoPixelFormat::BGRA, {{data_, width_ * 4}}, nullptr};
  }
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
  uint32_t width_, height_;
};

// Nearest-neighbour resampling of BGRA pixels to width / scale x height / scale.
std::shared_ptr<const ScreenshotSample> scale_screenshot(std::vector<uint8_t> pixels, uint32_t width, uint32_t height,
                                                         float scale);

struct ScreenshotRequest {
  std::vector<SharedSource> sources;
  float scale = 1.0f;
};

// Sources whose image fails are left out (logged); "Source is not a NativeScreenSource" when a
// source of another kind is asked for.
Result<std::map<std::string, std::shared_ptr<const ScreenshotSample>>> take_screenshots(const ScreenshotRequest& request);

// Nothing to set on X11 (no per-monitor scaling of coordinates); kept for its callers.
void set_screenshot_dpi_awareness();

// Always true on a plain X11 desktop: there is no per-application permission to ask.
bool check_camera_permission();
bool check_screen_capture_permission();
bool check_microphone_permission();
// There is no settings page for these permissions: logged, and false.
bool open_camera_privacy_settings();
bool open_screen_capture_privacy_settings();
bool open_microphone_privacy_settings();

}  // namespace ostrel::capture
