#pragma once
// The local capture service: resolves the requested sources, starts the audio meter and the
// capture manager, then serves one loop that takes its inputs in a fixed order of preference
// (cancellation, main messages, media updates, its own requests, capture errors, audio, camera
// and screen samples, capture events, the 1 s and 3 s timers, the still-frame timer). It reports
// readiness, status, previews, time-outs, capture errors and window warnings, and records takes
// (record/session).
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "ostrel/async/clock.hpp"
#include "ostrel/capture/manager.hpp"
#include "service/services/context.hpp"
#include "service/services/local_capture/record/encoder.hpp"
#include "service/types/send.hpp"

namespace ostrel::service::local_capture {

inline constexpr size_t kRequestQueueCapacity = 1024;
inline constexpr size_t kMediaUpdatesCapacity = 1024;
inline constexpr size_t kExtrasQueueCapacity = 100;
inline constexpr std::chrono::milliseconds kStartRetryDelay{10};
inline constexpr std::chrono::seconds kStartRetryLimit{5};
inline constexpr std::chrono::seconds kReadySourceTimeout{3};
inline constexpr std::chrono::seconds kInitializationTimeout{10};
inline constexpr std::chrono::milliseconds kCameraPreviewInterval{33};
inline constexpr std::chrono::milliseconds kScreenPreviewInterval{66};
// How often a recorded screen that shows a still picture gets its last frame again, so that its
// file gets a keyframe and a finished fragment about every second of media time.
inline constexpr std::chrono::milliseconds kStillFrameInterval{250};

struct CapturePermissions {
  bool camera = true;
  bool microphone = true;
  bool screen_capture = true;
};

// What the service takes from the machine; tests replace parts of it.
struct LocalCaptureEnvironment {
  // One snapshot of the machine's sources.
  std::function<capture::Result<std::vector<capture::NativeSourceEntry>>()> sources;
  // X11, PulseAudio and V4L2 ask for no permission: all granted.
  std::function<CapturePermissions()> permissions = [] { return CapturePermissions{}; };
  std::function<capture::Result<std::unique_ptr<capture::CaptureManager>>(capture::CaptureOptions)> create_manager =
      [](capture::CaptureOptions options) { return capture::CaptureManager::create(std::move(options)); };
  EncoderFactory encoders = default_encoder_factory();
  async::Clock clock = async::Clock::steady();
};

// One listing of the machine's sources (no source manager: nothing lists them again) and the
// real back ends.
LocalCaptureEnvironment default_local_capture_environment();

// The capture options of the authorised sources (screens, cameras, microphones, system sounds in
// the order given) and the queue capacities of the arguments' configuration.
capture::CaptureOptions local_capture_options(const LocalCaptureArgs& args,
                                              const std::vector<std::pair<capture::SharedSource,
                                                                          std::optional<LocalCaptureSourceConfiguration>>>& sources,
                                              bool sidekick);

asio::awaitable<ServiceResult> local_capture_service_main(LocalCaptureArgs args,
                                                          ServiceContext<LocalCaptureMainMessage> context,
                                                          LocalCaptureEnvironment environment);

}  // namespace ostrel::service::local_capture
