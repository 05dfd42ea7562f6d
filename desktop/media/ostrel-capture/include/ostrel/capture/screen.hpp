#pragma once
// Displays and windows: their listing (RandR monitors, the EWMH client list), the frame
// arithmetic of a capture (rate limit, crop and even sizes), the screen samples in pool buffers,
// the refresher that makes a static screen still deliver frames, and the capture session of one
// display or window on a thread of its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "ostrel/capture/types.hpp"

namespace ostrel::capture {

namespace x11 {
class Connection;
}

// Displays first (RandR monitor order), then the windows (client list order), or an error.
// Windows of this process, hidden (_NET_WM_STATE_HIDDEN), override-redirect, unmapped and dock,
// desktop, tooltip, utility or notification windows are left out.
Result<std::vector<SharedSource>> list_screen_sources(x11::Connection& conn);
Result<std::vector<SharedSource>> list_screen_sources();
// A display's position and size in desktop units; a window's rectangle on the root.
Result<ScreenSourceBounds> screen_source_bounds(x11::Connection& conn, const NativeScreenSource::Value& source);

// A rectangle of a frame to copy, with even width and height.
struct CropRect {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  friend bool operator==(const CropRect&, const CropRect&) = default;
};

// The part of a frame of the given size that a sample keeps: the region clamped to the frame
// (a region is project data and may reach past it), then the width and height made even.
// "Capture region is outside the frame" when nothing of it is left, "Frame too small to capture"
// for a frame below 2 x 2.
Result<CropRect> capture_crop(uint32_t frame_width, uint32_t frame_height, const std::optional<ScreenCaptureRegion>& region);

// A sample of width x height BGRA pixels (alpha 255) in a pool buffer, width * 4 bytes per row,
// copied from BGRX rows of `src_stride` bytes. RGBA swaps the red and blue bytes. Rows past
// `src_rows` (a window smaller than its frame) are left black.
Result<std::shared_ptr<const ScreenCaptureSample>> screen_capture_sample_new(
    const uint8_t* src, uint32_t src_stride, uint32_t src_columns, uint32_t src_rows, uint32_t width, uint32_t height,
    Time time, sample::VideoPixelFormat format, std::optional<sample::VideoContentBounds> content, const SharedPool& pool);

// Makes X pixels (BGRX: the fourth byte is undefined) opaque BGRA in place, or RGBA when `swap`
// (red and blue exchanged), 16 bytes at a time. `pixels` holds whole 4-byte pixels.
void make_opaque_in_place(std::span<uint8_t> pixels, bool swap);
// The same in one copy: `src`'s pixels into `dst` (as many bytes), made opaque on the way.
void copy_opaque(std::span<const uint8_t> src, uint8_t* dst, bool swap);

// A sample over a pool buffer that already holds width x height pixels, width * 4 bytes per row
// (the display grab writes straight into the buffer). The size must match the buffer. Screen
// frames are opaque: the grab has the server copy them opaque (OpaqueRootGrabber) or makes the
// buffer's pixels opaque (make_opaque_in_place) first.
Result<std::shared_ptr<const ScreenCaptureSample>> screen_capture_sample_in(
    shared_pool::SharedBuffer buffer, uint32_t width, uint32_t height, Time time, sample::VideoPixelFormat format,
    std::optional<sample::VideoContentBounds> content);

// The rate limit of kept frames. Two rules: at least 1 / (1.15 x rate) between two kept frames
// (so a burst of changes is spread), and a budget that grows by one frame per 1 / rate and holds
// two frames at most (so that in the long run no more than the asked rate passes, while a source
// at the rate with jitter keeps every frame).
class FrameThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  // "Frame rate must be positive" for 0.
  static Result<FrameThrottle> make(uint32_t frame_rate);
  std::chrono::nanoseconds min_interval() const { return min_interval_; }
  // Whether a frame arriving at `t` is kept; a kept frame becomes the reference.
  bool keep(Clock::time_point t);
  // When the next frame may be kept (for a frame that arrived too early).
  std::optional<Clock::time_point> next_allowed() const;

 private:
  static constexpr int64_t kFrameCost = 1'000'000'000;  // budget of one frame, in ns x frames/s
  std::chrono::nanoseconds min_interval_{0};
  int64_t rate_ = 0;
  int64_t budget_ = 2 * kFrameCost;
  std::optional<Clock::time_point> last_kept_, last_seen_;
};

// The capture statistics of a session, one line every 2 seconds at most.
struct FrameStats {
  std::chrono::steady_clock::time_point since;
  int32_t frames = 0;
  int32_t skipped_frames = 0;
  // Counts an arrival; after 2 whole seconds returns the line (logged when info is enabled) and
  // restarts the window.
  std::optional<std::string> arrived(std::chrono::steady_clock::time_point now, const std::string& name, uint32_t frame_rate);
};

// The refresher's decision at one check: the inactivity to report (-1 when no frame ever
// arrived) when a refresh is due, nothing otherwise.
std::optional<float> refresher_decide(std::chrono::steady_clock::time_point now,
                                      std::optional<std::chrono::steady_clock::time_point> last_active,
                                      std::optional<std::chrono::steady_clock::time_point> last_refresh);

class ScreenRefresher;

// One display or window captured on the thread "screen-capture-<name>" with its own X
// connection. Frames arrive on XDamage notifications (a timer at the frame rate where the server
// has no DAMAGE); a window is read from its XComposite pixmap.
class ScreenCaptureSession {
 public:
  enum class Message : uint8_t { Start, Stop, Failed, RefreshFrameSize, Refresh, Drop };
  struct Control;

  // Blocks until the thread finished its set-up or failed ("Failed to receive thread ID" with
  // the set-up error as cause, after the thread's error was logged and reported).
  static Result<std::unique_ptr<ScreenCaptureSession>> create(const ScreenCaptureSpec& spec,
                                                              const std::vector<sample::VideoPixelFormat>& formats,
                                                              bool refresh, SharedPool pool, PacketSender screens,
                                                              ErrorSender errors);
  // Ends the thread (also one that never started) and waits for it.
  ~ScreenCaptureSession();

  Result<void> start();
  Result<void> stop();
  Result<void> refresh_frame_size();

 private:
  explicit ScreenCaptureSession(std::shared_ptr<Control> c) : control_(std::move(c)) {}
  std::shared_ptr<Control> control_;
  std::thread thread_;
};

}  // namespace ostrel::capture
