/*
 * Takes still pictures of displays and windows through the X server. take_screenshots() converts
 * the sources to native targets, then grabs them in turn through a single shared-memory grabber.
 * Each grab reuses that memory, so the pixels are copied out and made opaque before
 * scale_screenshot() resizes them by dropping or repeating pixels. The permission checks at the
 * end ask nothing and report true; the privacy-settings functions only log an error and return
 * false.
 */
#include <xcb/composite.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ostrel/capture/screen.hpp"
#include "ostrel/capture/still.hpp"
#include "ostrel/capture/x11.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::capture {

namespace {
constexpr std::string_view kStillTarget = "ostrel_capture::linux::screenshot";
constexpr std::string_view kPermissionTarget = "ostrel_capture::linux::permission";

// Divides and drops the fraction: 1080 at scale 1.5 gives 720, 101 at scale 2 gives 50. NaN (0 /
// 0), negative and oversized results are handled first, because converting a float outside
// uint32_t's range is undefined.
uint32_t scaled_size(uint32_t size, float scale) {
  const float v = float(size) / scale;
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0f) return UINT32_MAX;
  return uint32_t(v);
}

Result<std::shared_ptr<const ScreenshotSample>> image(x11::Connection& conn, x11::ShmGrabber& grabber,
                                                      const NativeScreenSource::Value& source, float scale) {
  xcb_drawable_t drawable = conn.root();
  int32_t x = 0, y = 0;
  uint32_t w = 0, h = 0;
  xcb_pixmap_t pixmap = 0;
  if (auto* d = std::get_if<DisplaySource>(&source)) {
    // Clamped to the root: a monitor rectangle past it cannot be read.
    const int64_t sw = conn.screen()->width_in_pixels, sh = conn.screen()->height_in_pixels;
    // Both edges are clamped, in 64 bits so that x + width cannot overflow. On a root 1920 wide, x
    // = -100 with width 800 gives left 0 and w 700. A monitor wholly outside gets a size of 0,
    // which grab() rejects.
    const int64_t left = std::clamp<int64_t>(d->x, 0, sw), top = std::clamp<int64_t>(d->y, 0, sh);
    w = uint32_t(std::clamp<int64_t>(int64_t(d->x) + d->width, 0, sw) - left);
    h = uint32_t(std::clamp<int64_t>(int64_t(d->y) + d->height, 0, sh) - top);
    x = int32_t(left);
    y = int32_t(top);
  } else {
    const xcb_window_t window = std::get<WindowSource>(source).window;
    auto g = x11::reply<xcb_get_geometry_reply_t>(conn.get(), xcb_get_geometry_reply, xcb_get_geometry(conn.get(), window));
    if (!g) return std::unexpected(g.error().context("Failed to get window dimensions"));
    w = (*g)->width;
    h = (*g)->height;
    drawable = window;
    if (conn.has_extension(&xcb_composite_id)) {
      // The window's own pixmap shows it without the windows above it.
      xcb_composite_redirect_window(conn.get(), window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
      pixmap = xcb_generate_id(conn.get());
      // The checked call waits for the server's answer; if it refuses, the window itself is read
      // instead.
      if (x11::check(conn.get(), xcb_composite_name_window_pixmap_checked(conn.get(), window, pixmap))) {
        drawable = pixmap;
        // The named pixmap includes the window's border but w and h do not, so the contents start
        // border_width pixels in.
        x = y = (*g)->border_width;
      } else {
        pixmap = 0;
      }
    }
  }
  auto pixels = grabber.grab(drawable, x, y, w, h);
  // The pixels are already in shared memory. Cleaning up before the error test below covers a
  // failed grab too.
  if (pixmap) {
    xcb_free_pixmap(conn.get(), pixmap);
    xcb_composite_unredirect_window(conn.get(), std::get<WindowSource>(source).window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  }
  if (!pixels) return std::unexpected(pixels.error());
  // The fourth byte of a depth-24 image is padding (0): the copy makes the pixels opaque.
  std::vector<uint8_t> data(pixels->size());
  copy_opaque(*pixels, data.data(), false);
  return scale_screenshot(std::move(data), w, h, scale);
}

bool permission_opener(const char* what) {
  log::error(kPermissionTarget, "Failed to open {} privacy settings: not available on this desktop", what);
  return false;
}
}  // namespace

std::shared_ptr<const ScreenshotSample> scale_screenshot(std::vector<uint8_t> pixels, uint32_t width, uint32_t height,
                                                         float scale) {
  if (scale == 1.0f) return std::make_shared<const ScreenshotSample>(std::move(pixels), width, height);
  const uint32_t ow = scaled_size(width, scale), oh = scaled_size(height, scale);
  std::vector<uint8_t> out(size_t(ow) * oh * 4);
  for (uint32_t r = 0; r < oh; ++r) {
    // Picks one source row, rounded down: at scale 2 output row 3 reads row 6, at 0.5 rows 6 and 7
    // both read row 3. The min keeps float rounding from passing the last row.
    const uint32_t sr = std::min(uint32_t(float(r) * scale), height ? height - 1 : 0);
    for (uint32_t c = 0; c < ow; ++c) {
      const uint32_t sc = std::min(uint32_t(float(c) * scale), width ? width - 1 : 0);
      std::memcpy(&out[(size_t(r) * ow + c) * 4], &pixels[(size_t(sr) * width + sc) * 4], 4);
    }
  }
  return std::make_shared<const ScreenshotSample>(std::move(out), ow, oh);
}

Result<std::map<std::string, std::shared_ptr<const ScreenshotSample>>> take_screenshots(const ScreenshotRequest& request) {
  std::vector<NativeScreenSource::Value> targets;
  // One source of a foreign kind fails the whole request before the server is contacted, whereas a
  // grab that fails later costs only its own entry. The order of request.sources is kept, since
  // the loop below pairs both lists by index.
  for (const auto& s : request.sources) {
    auto v = downcast_screen_source(s);
    if (!v) return fail("Source is not a NativeScreenSource");
    targets.push_back(std::move(*v));
  }
  std::map<std::string, std::shared_ptr<const ScreenshotSample>> out;
  if (targets.empty()) return out;
  auto conn = x11::Connection::open();
  if (!conn) return std::unexpected(conn.error());
  x11::ShmGrabber grabber(**conn);
  for (size_t i = 0; i < targets.size(); ++i) {
    const std::string id = request.sources[i]->id();
    auto shot = image(**conn, grabber, targets[i], request.scale);
    if (!shot) {
      log::error(kStillTarget, "Failed to take screenshot for source '{}': {}", id, shot.error().alternate());
      continue;
    }
    out[id] = std::move(*shot);
  }
  return out;
}

void set_screenshot_dpi_awareness() {}

bool check_camera_permission() { return true; }
bool check_screen_capture_permission() { return true; }
bool check_microphone_permission() { return true; }
bool open_camera_privacy_settings() { return permission_opener("camera"); }
bool open_screen_capture_privacy_settings() { return permission_opener("screen capture"); }
bool open_microphone_privacy_settings() { return permission_opener("microphone"); }

}  // namespace ostrel::capture
