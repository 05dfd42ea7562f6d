#pragma once
// The renderer: a render timeline in, video frames and audio blocks out, in time order.
//
//   auto renderer = Renderer::create(options);          // video half, audio half, or both
//   (*renderer)->set_timeline(timeline);
//   (*renderer)->seek(start);
//   while (auto out = co_await (*renderer)->render_next()) { ... }   // until nothing is left
//
// The renderer keeps its own position in each stream (a frame index for video, the audio half's
// sample cursor for audio); a later requested time jumps forward, going back needs a seek. A
// renderer is used by one thread at a time.
//
// Drawing belongs to a back end (RenderBackend: the render surface with its canvas and readback,
// the drawing stages, still pictures); without one, frames can be skipped but not rendered
// ("Render surface is not available"). The audio half is made by an AudioRendererFactory; without
// one, a renderer that needs audio cannot be made ("Audio renderer is not available").
#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/async/clock.hpp"
#include "ostrel/render/frame.hpp"
#include "ostrel/render/pipeline.hpp"
#include "ostrel/render/source_manager.hpp"
#include "ostrel/sample/audio.hpp"
#include "ostrel/sample/video.hpp"
#include "ostrel/shared_pool/pool.hpp"

namespace ostrel::render {

inline constexpr std::string_view kRendererVideoTarget = "ostrel_render::video";

enum class RenderMode : uint8_t { AudioOnly = 0, VideoOnly = 1, VideoAndAudio = 2 };

// Where things lie in a rendered frame, as fractions of the canvas (or of the source frame for
// the blur's rectangle), so independent of the source scale.
struct VideoLayerMetadata {
  std::string layer;
  float x_ratio = 0, y_ratio = 0, width_ratio = 0, height_ratio = 0;
  float border_radius_ratio = 0;  // corner radius over the smaller canvas side
  bool lock_aspect_ratio = false;
  bool overflow = false;
  CustomLayoutCornerShape corner_shape = CustomLayoutCornerShape::Regular;
  friend bool operator==(const VideoLayerMetadata&, const VideoLayerMetadata&) = default;
};
struct ScreenBlurMetadata {
  Rect layer_source_rect;
  Rect layer_source_projection;
  friend bool operator==(const ScreenBlurMetadata&, const ScreenBlurMetadata&) = default;
};
struct VideoMetadata {
  std::vector<VideoLayerMetadata> layers;
  std::optional<Rect> captions;
  std::optional<ScreenBlurMetadata> screen_blur;
  friend bool operator==(const VideoMetadata&, const VideoMetadata&) = default;
};

// The metadata of a frame drawn on a canvas of width x height.
VideoMetadata frame_video_metadata(const FrameContext& frame, int32_t width, int32_t height);

// The render surface of a video half: one canvas per frame, then the frame's pixels.
class RenderSurface {
 public:
  virtual ~RenderSurface() = default;
  virtual RenderResult<FrameCanvas*> begin_frame() = 0;
  // The frame just drawn, as a deferred sample; written into a buffer of `pool` when given.
  virtual RenderResult<sample::DeferredVideoSamplePtr> read_back(
      const std::shared_ptr<shared_pool::SharedPoolProducer>& pool) = 0;
};

// The drawing back end of a video half.
class RenderBackend {
 public:
  virtual ~RenderBackend() = default;
  virtual RenderResult<std::unique_ptr<RenderSurface>> create_surface(int32_t target_width, int32_t target_height) = 0;
  virtual FrameDrawing& drawing() = 0;
  virtual std::shared_ptr<const StillPictureDecoder> still_pictures() = 0;
  // The font collection of the captions and diagnostics stages.
  virtual std::shared_ptr<const void> font_collection() = 0;
};

// The audio half. Its position is its sample cursor divided by its sample rate.
class AudioRenderer {
 public:
  virtual ~AudioRenderer() = default;
  virtual void seek(double seconds) = 0;
  virtual double position() const = 0;
  // The next block (after jumping forward to `requested` when later), nothing at the end.
  virtual asio::awaitable<RenderResult<std::optional<sample::AudioSamplePtr>>> render(
      const RenderTimeline& timeline, double duration, std::optional<double> requested) = 0;
};

struct RendererOptions;
using AudioRendererFactory = std::function<RenderResult<std::unique_ptr<AudioRenderer>>(const RendererOptions&)>;

struct RendererOptions {
  std::optional<std::filesystem::path> deepfilternet_model_path;
  std::optional<std::filesystem::path> nnnoiseless_model_path;
  std::shared_ptr<shared_pool::SharedPoolProducer> shared_pool;
  uint32_t frame_rate = 60;
  uint32_t width = 1920, height = 1080;
  uint32_t sample_rate = 48000;  // the only rate the clip audio chains accept
  float source_scale = 1.0F;
  sample::AudioChannelLayout channels = sample::AudioChannelLayout::mono();
  bool realtime = false;
  bool limit_decode_size = false;
  bool limit_decode_rate = false;
  bool fast_preview = false;
  bool hardware_decoding = true;
  // Every frame is rendered after the one before it (an export, never a seek back): the video
  // sources keep no decoded frames from before the ones they showed last.
  bool forward_only = false;
  // A video medium whose decoder keeps failing fails the frame (the export), instead of leaving
  // its layer out of the frame (the preview).
  bool fail_on_unreadable_media = false;
  RenderMode render_mode = RenderMode::VideoAndAudio;

  std::shared_ptr<RenderBackend> backend;  // none: frames can only be skipped
  AudioRendererFactory audio;              // none: no audio half can be made
  async::Clock clock = async::Clock::steady();  // the source manager's collection clock
  DecoderOpener open_decoder;                   // empty: decode::open_decoder
};

// The canvas size: width and height divided by the scale in single precision, truncated toward
// zero (NaN 0, saturating); negative sizes fail ("Invalid target width for source manager",
// "Invalid target height for source manager").
RenderResult<std::pair<int32_t, int32_t>> render_target_size(uint32_t width, uint32_t height, float source_scale);

using RenderOutput = std::variant<sample::DeferredVideoSamplePtr, sample::AudioSamplePtr>;

struct VideoFrameOutput {
  sample::DeferredVideoSamplePtr sample;
  VideoMetadata metadata;
};

class Renderer {
 public:
  static RenderResult<std::unique_ptr<Renderer>> create(RendererOptions options);
  ~Renderer();

  // Replaces the timeline; positions and the previous frame stay.
  void set_timeline(Shared<RenderTimeline> timeline);
  void seek(double seconds);

  asio::awaitable<RenderResult<std::optional<VideoFrameOutput>>> render_video_frame(std::optional<double> requested);
  asio::awaitable<RenderResult<std::optional<sample::DeferredVideoSamplePtr>>> render_next_video_frame();
  asio::awaitable<RenderResult<std::optional<sample::AudioSamplePtr>>> render_audio(std::optional<double> requested);
  asio::awaitable<RenderResult<std::optional<RenderOutput>>> render_next();
  asio::awaitable<RenderResult<void>> skip_video_frame();
  void set_skip_transitions(bool on);

  std::optional<double> duration() const;
  // For tests and callers that pace themselves: the video half's next frame index.
  std::optional<uint32_t> frame_index() const;
  bool has_previous_frame() const;
  const VideoSourceManager* source_manager() const;

 private:
  struct VideoHalf;
  Renderer() = default;
  PipelineContext pipeline_context() const;

  std::unique_ptr<VideoHalf> video_;
  std::unique_ptr<AudioRenderer> audio_;
  Shared<RenderTimeline> timeline_;
  double duration_ = 0;
};

time::Time render_output_time(const RenderOutput& output);

}  // namespace ostrel::render
