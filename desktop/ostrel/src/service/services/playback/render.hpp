#pragma once
// The two renderer threads of the playback service and the handle through which the service and
// its playback session reach them.
//
//   auto handle = spawn_playback_renderers(executor, video_factory, audio_factory);
//   co_await (*handle)->video().send(RendererRequest::set_timeline(timeline));
//
// Each thread ("video_renderer", "audio_renderer") builds its renderer on itself, runs a
// single-threaded event loop of its own and serves one bounded request channel. It draws only
// when the session seeks or asks for data, and only while the session's sample channel has room:
// a burst renders consecutive frames (blocks) until the channel is full or 8 ms have passed, then
// requests are read again. The last reference to the handle sends both threads Terminate (from a
// task on the service's runtime) and detaches them; nobody joins them.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "ostrel/async/channel.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/playback/session.hpp"
#include "ostrel/render/renderer.hpp"
#include "ostrel/service/gen/playback.hpp"

namespace ostrel::service::playback {

inline constexpr std::string_view kPlaybackTarget = "ostrel::service::services::playback";
inline constexpr std::string_view kRenderTarget = "ostrel::service::services::playback::render";
inline constexpr size_t kRendererRequestCapacity = 8;
inline constexpr std::chrono::nanoseconds kBurstBudget{8'000'000};
inline constexpr double kUrgentTolerance = 0.1;
inline constexpr std::string_view kRenderHandleId = "renderer";

using VideoSampleSender = ostrel::playback::PlaybackSender<ostrel::playback::VideoPayload>;
using AudioSampleSender = ostrel::playback::PlaybackSender<ostrel::playback::AudioPayload>;

struct RendererRequest {
  struct SetTimeline {
    render::Shared<render::RenderTimeline> timeline;
  };
  struct RegisterVideoSource {
    VideoSampleSender samples;
    std::optional<VideoSampleSender> urgent;
  };
  struct RegisterAudioSource {
    AudioSampleSender samples;
  };
  struct SetParameter {
    std::string key;
    std::string value;
  };
  struct SetRenderFactor {
    uint64_t factor = 1;
  };
  struct Seek {
    double time = 0;
    uint32_t seek_id = 0;
  };
  struct Request {
    double time = 0;
  };
  struct Terminate {};
  std::variant<SetTimeline, RegisterVideoSource, RegisterAudioSource, SetParameter, SetRenderFactor, Seek, Request,
               Terminate>
      value;
};

// What the renderer loops use of a renderer; the real one wraps render::Renderer, tests script
// their own.
class PlaybackRenderer {
 public:
  virtual ~PlaybackRenderer() = default;
  virtual void set_timeline(render::Shared<render::RenderTimeline> timeline) = 0;
  virtual void seek(double seconds) = 0;
  virtual void set_skip_transitions(bool on) = 0;
  virtual asio::awaitable<render::RenderResult<std::optional<render::VideoFrameOutput>>> render_video_frame(
      std::optional<double> requested) = 0;
  // Advances the animated state by one frame without drawing (nothing at the end, or without a
  // video half).
  virtual asio::awaitable<render::RenderResult<void>> skip_video_frame() = 0;
  virtual asio::awaitable<render::RenderResult<std::optional<sample::AudioSamplePtr>>> render_audio(
      std::optional<double> requested) = 0;
};

using PlaybackRendererFactory = std::function<render::RenderResult<std::unique_ptr<PlaybackRenderer>>()>;

// A renderer made from the options, on the calling thread.
PlaybackRendererFactory renderer_factory_from_options(render::RendererOptions options);

// The frame geometry in the form the service sends (32-bit ratios).
VideoMetadata service_video_metadata(const render::VideoMetadata& metadata);

// What a frame carries through the session: the service's metadata of it.
struct RenderedFrameAttachment {
  std::shared_ptr<const VideoMetadata> metadata;
};

// The loops; each returns success when it ends normally (request channel closed, Terminate,
// sample channel closed) and otherwise the error that ended it. `clock` times the bursts.
asio::awaitable<render::RenderResult<void>> playback_render_loop(PlaybackRendererFactory make,
                                                                 async::Receiver<RendererRequest> requests,
                                                                 async::Clock clock);
asio::awaitable<render::RenderResult<void>> playback_audio_render_loop(PlaybackRendererFactory make,
                                                                       async::Receiver<RendererRequest> requests,
                                                                       async::Clock clock);

// Thread bodies: raise the thread's priority (best effort), run the loop on a private event
// loop, log "Video renderer error: ..." / "Audio renderer error: ..." when it fails.
void video_renderer_thread_main(PlaybackRendererFactory make, async::Receiver<RendererRequest> requests,
                                async::Clock clock);
void audio_renderer_thread_main(PlaybackRendererFactory make, async::Receiver<RendererRequest> requests,
                                async::Clock clock);

// 8 when speed + 0.01 >= 8, else 4, 2 or 1 the same way (1 also for NaN).
uint64_t render_factor_for_speed(double speed);

class PlaybackRenderHandle final : public ostrel::playback::PlaybackVideoSource,
                                   public ostrel::playback::PlaybackAudioSource {
 public:
  PlaybackRenderHandle(asio::any_io_executor executor, async::Sender<RendererRequest> audio,
                       async::Sender<RendererRequest> video, std::thread audio_thread, std::thread video_thread);
  ~PlaybackRenderHandle() override;

  std::string id() const override { return std::string(kRenderHandleId); }
  asio::awaitable<sample::MediaResult<void>> seek(ostrel::playback::PlaybackSourceKind kind, double time,
                                                  uint32_t generation) override;
  asio::awaitable<sample::MediaResult<void>> request_buffer(ostrel::playback::PlaybackSourceKind kind,
                                                            double time) override;
  asio::awaitable<sample::MediaResult<void>> start_video(VideoSampleSender samples, VideoSampleSender urgent) override;
  asio::awaitable<sample::MediaResult<void>> start_audio(AudioSampleSender samples) override;

  // Waits for room; fails when that renderer has ended (the request is dropped).
  asio::awaitable<sample::MediaResult<void>> send_video(RendererRequest request) const;
  asio::awaitable<sample::MediaResult<void>> send_audio(RendererRequest request) const;

 private:
  friend sample::MediaResult<std::shared_ptr<PlaybackRenderHandle>> spawn_playback_renderers(
      asio::any_io_executor, PlaybackRendererFactory, PlaybackRendererFactory, async::Clock,
      std::optional<async::Sender<int>>);
  asio::any_io_executor executor_;
  async::Sender<RendererRequest> audio_;
  async::Sender<RendererRequest> video_;
  std::thread audio_thread_;
  std::thread video_thread_;
};

// Starts "video_renderer", then "audio_renderer". Each thread, as its last act, sends one value
// on `finished` when given (the service waits for both before its process exits).
sample::MediaResult<std::shared_ptr<PlaybackRenderHandle>> spawn_playback_renderers(
    asio::any_io_executor executor, PlaybackRendererFactory video, PlaybackRendererFactory audio,
    async::Clock clock = async::Clock::steady(), std::optional<async::Sender<int>> finished = std::nullopt);

// SetParameter to the audio renderer, then to the video renderer.
asio::awaitable<sample::MediaResult<void>> set_renderer_parameter(const PlaybackRenderHandle& handle, std::string key,
                                                                  std::string value);
// SetRenderFactor to the video renderer only.
asio::awaitable<sample::MediaResult<void>> set_render_factor(const PlaybackRenderHandle& handle, uint64_t factor);

}  // namespace ostrel::service::playback
