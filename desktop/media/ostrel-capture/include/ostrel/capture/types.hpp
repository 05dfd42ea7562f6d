#pragma once
// The options of a capture run and the items of its five broadcast channels.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/async/broadcast.hpp"
#include "ostrel/capture/error.hpp"
#include "ostrel/capture/sample.hpp"
#include "ostrel/capture/source.hpp"

namespace ostrel::capture {

struct ScreenCaptureRegion {
  int32_t x = 0, y = 0, width = 0, height = 0;
  // "ScreenCaptureRegion { x: 1, y: 2, width: 3, height: 4 }".
  std::string debug() const;
  friend bool operator==(const ScreenCaptureRegion&, const ScreenCaptureRegion&) = default;
};

struct ScreenCaptureSpec {
  SharedSource source;
  std::optional<ScreenCaptureRegion> region;
  uint32_t frame_rate = 60;
  bool preserve_original_cursor = false;
  bool standard_capture = false;
  bool legacy_capture = false;
};

struct CameraCaptureSpec {
  SharedSource source;
  std::optional<CameraConfiguration> config;
};

struct MicrophoneCaptureSpec {
  SharedSource source;
  bool enable_native_dsp = false;
};

struct SystemSoundCaptureSpec {
  SharedSource source;
};

struct CaptureOptions {
  unsigned __int128 pool_reuse_delay_ms = 500;
  std::vector<sample::VideoPixelFormat> pixel_formats = {sample::VideoPixelFormat::BGRA};
  std::vector<CameraCaptureSpec> cameras;
  std::vector<MicrophoneCaptureSpec> microphones;
  std::vector<ScreenCaptureSpec> screens;
  std::vector<SystemSoundCaptureSpec> system_sounds;
  size_t audio_queue_capacity = 20;
  size_t camera_queue_capacity = 6;
  size_t screen_queue_capacity = 4;
  bool enable_screen_capture_refresh = true;
};

CaptureOptions capture_options_default();

struct CaptureSample {
  std::variant<std::shared_ptr<const sample::VideoSample>, std::shared_ptr<const sample::AudioSample>> value;
  const sample::VideoSample* video() const {
    auto* v = std::get_if<0>(&value);
    return v ? v->get() : nullptr;
  }
  const sample::AudioSample* audio() const {
    auto* a = std::get_if<1>(&value);
    return a ? a->get() : nullptr;
  }
};

struct CapturePacket {
  SharedSource source;
  CaptureSample sample;
};

enum class CursorEventKind : uint8_t { Pressed = 0, Released = 1, Moved = 2 };

enum class CursorShape : uint8_t {
  Arrow = 0,
  IBeam = 2,
  Crosshair = 3,
  PointingHand = 4,
  Move = 7,
  NotAllowed = 8,
  Wait = 10,
  Progress = 11,
  Help = 12,
  ResizeLeftRight = 15,
  ResizeUpDown = 16,
  ResizeNwse = 17,
  ResizeNesw = 18,
};

struct CursorEvent {
  SharedSource source;
  Time time;
  float x = 0, y = 0, width = 0, height = 0;
  uint8_t shape = 0;
  uint8_t kind = 0;
};

struct WindowBounds {
  int32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const WindowBounds&, const WindowBounds&) = default;
};

struct WindowEventKind {
  enum class Kind : uint8_t { Initialized = 0, Bounds = 1, Closed = 2 };
  Kind kind = Kind::Closed;
  WindowBounds bounds;  // Initialized and Bounds
  friend bool operator==(const WindowEventKind&, const WindowEventKind&) = default;
};

struct WindowEvent {
  SharedSource source;
  WindowEventKind kind;
};

struct CaptureEvent {
  std::variant<CursorEvent, WindowEvent> value;
};

struct CaptureErrorPacket {
  SharedSource source;
  std::shared_ptr<const CaptureBackendError> error;
};

using PacketSender = async::BroadcastSender<CapturePacket>;
using EventSender = async::BroadcastSender<CaptureEvent>;
using ErrorSender = async::BroadcastSender<CaptureErrorPacket>;
using PacketReceiver = async::BroadcastReceiver<CapturePacket>;
using EventReceiver = async::BroadcastReceiver<CaptureEvent>;
using ErrorReceiver = async::BroadcastReceiver<CaptureErrorPacket>;
using SharedPool = std::shared_ptr<shared_pool::SharedPoolProducer>;

// The capacity a channel asked for c keeps: c rounded up to the next power of two (at least 1).
size_t channel_capacity(size_t requested);

// The supervision of a back-end thread that ended with an error: logs "<prefix><error>" at error
// level under `target` and, with an error sender, reports the error for the source; a report
// with no receiver is logged as "<failed_send_prefix>channel closed".
void report_thread_error(std::string_view target, const std::string& logged, const ErrorSender* errors,
                         const SharedSource& source, const Error& error, std::string_view failed_send_prefix);

}  // namespace ostrel::capture
