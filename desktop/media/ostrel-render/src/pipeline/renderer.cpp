/*
 * Turns a timeline into timed output: video frames drawn on a back end's surface and audio blocks
 * from a separate audio half, either of which may be absent depending on the render mode. Creation
 * builds the halves, a timeline must be set before anything can be rendered, and seeking moves
 * both halves. Video time is held as a frame index, and a successful render or skip moves it on by
 * one. A video frame passes from pipeline context through the pipeline and the surface read-back
 * to a retimed sample with metadata, and its frame context is kept for the next one. When both
 * halves exist, the one that is further behind goes first.
 */
#include "ostrel/render/renderer.hpp"

#include <cmath>
#include <limits>

#include "ostrel/log/log.hpp"

namespace ostrel::render {
namespace {

constexpr std::string_view kSurfaceTarget = "ostrel_render::video::pipeline::surface";

// frame_rate x t clamped to [0, 4294967295] and truncated; NaN gives 0.
uint32_t frame_index_at(uint32_t frame_rate, double t) {
  // Converting an out-of-range double to an integer is undefined, so both ends are settled before
  // the cast. At 60 frames a second, t = 1.51 gives 90.6 and so frame 90.
  const double index = double(frame_rate) * t;
  // Written as a negated comparison so that NaN, which compares false with everything, also lands
  // here.
  if (!(index > 0)) return 0;
  if (index >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(index);
}

// f32 to i32 the saturating way: NaN 0, beyond the range its end.
int32_t truncate_to_i32(float v) {
  if (std::isnan(v)) return 0;
  // The bound is 2^31 because a float cannot hold 2147483647 exactly; the largest float below it
  // still fits the cast.
  if (v >= 2147483648.0F) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0F) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Layers with an empty content size are passed over because the caller divides by that width and
// height. The pointer refers into frame.layers and lasts as long as that vector is unchanged.
const RenderLayer* first_blurred_layer(const FrameContext& frame) {
  for (const auto& layer : frame.layers) {
    if (layer.blur && layer.content_size.width != 0 && layer.content_size.height != 0) return &layer;
  }
  return nullptr;
}

}  // namespace

// Divides the output size by the scale and drops the fraction: 1920x1080 at 1.5 gives 1280x720. A
// zero scale saturates to the largest int32, or gives 0 where the side is 0 too. A negative scale
// is what brings a side below zero and fails here.
RenderResult<std::pair<int32_t, int32_t>> render_target_size(uint32_t width, uint32_t height, float source_scale) {
  const int32_t w = truncate_to_i32(float(width) / source_scale);
  const int32_t h = truncate_to_i32(float(height) / source_scale);
  if (w < 0) return sample::media_fail("Invalid target width for source manager");
  if (h < 0) return sample::media_fail("Invalid target height for source manager");
  return std::pair{w, h};
}

// Rewrites pixel geometry as fractions of the target, so the metadata does not depend on the
// render size. The frame must already have been through the pipeline, which fills in the layers
// and captions read here.
VideoMetadata frame_video_metadata(const FrameContext& frame, int32_t width, int32_t height) {
  const float W = float(width), H = float(height);
  VideoMetadata out;
  // Corner radii are measured against the shorter side, so one number serves both axes: 54 pixels
  // on a 1920x1080 target becomes 0.05.
  const float smaller = float(std::min(width, height));
  for (const auto& layer : frame.layers) {
    out.layers.push_back({layer.id, layer.bounds.x / W, layer.bounds.y / H, layer.bounds.width / W,
                          layer.bounds.height / H, layer.corner_radius / smaller, layer.lock_aspect_ratio,
                          layer.overflow, layer.corner_shape});
  }
  if (const auto* layer = first_blurred_layer(frame)) {
    const float cw = float(layer->content_size.width), ch = float(layer->content_size.height);
    const auto& b = layer->blur->source_rect;
    ScreenBlurMetadata blur;
    blur.layer_source_rect = {b.x / cw, b.y / ch, b.width / cw, b.height / ch};
    const auto& C = layer->animated_content;
    const auto& S = layer->animated_source;
    // The divisors are checked first; if one is zero, the projection keeps its default value while
    // the source rectangle is still reported.
    if (W != 0 && H != 0 && S.width.value != 0 && S.height.value != 0) {
      const float sx = C.width.value / S.width.value, sy = C.height.value / S.height.value;
      // Maps a fraction of the layer's content to a fraction of the target, as an offset and a
      // scale. With content and target 1920 wide, a source at x 480 of width 960 and a destination
      // at x 0 of width 1920, sx is 2, the offset -0.5 and the scale 2. The source's left edge,
      // fraction 0.25, then lands at 0.
      blur.layer_source_projection = {(C.x.value - S.x.value * sx) / W, (C.y.value - S.y.value * sy) / H,
                                      sx * cw / W, sy * ch / H};
    }
    out.screen_blur = blur;
  }
  if (frame.captions && frame.captions->bounding_box) {
    const auto& box = *frame.captions->bounding_box;
    out.captions = Rect{box.x / W, box.y / H, box.width / W, box.height / H};
  }
  return out;
}

// The state that exists only when video is enabled; a null video_ is how the other methods know it
// is off. Members are destroyed in reverse order, so the surface goes before this struct lets go
// of its back end.
struct Renderer::VideoHalf {
  std::optional<FrameContext> previous_frame;
  std::unique_ptr<VideoSourceManager> source_manager;
  std::shared_ptr<RenderBackend> backend;
  std::unique_ptr<RenderSurface> surface;
  TextContext text_context;
  std::shared_ptr<shared_pool::SharedPoolProducer> shared_pool;
  uint32_t frame_rate = 60;
  float source_scale = 1.0F;
  PixelSize output_size;
  int32_t target_width = 0, target_height = 0;
  bool fast_preview = false;
  bool skip_transitions = false;
  bool fail_on_unreadable_media = false;
  // Index of the frame to be rendered next, not of the last one finished.
  uint32_t frame_index = 0;

  // Time is derived from the index instead of being summed up, so rounding errors do not build up
  // over a long render: index 90 at 60 frames a second is 1.5.
  double position() const { return double(frame_index) / double(frame_rate); }
  // Without a back end the pipeline still gets a drawing object, which lets frames be skipped on a
  // renderer that cannot draw.
  FrameDrawing& drawing() const { return backend ? backend->drawing() : unavailable_drawing(); }
};

// Defined after VideoHalf is complete, because deleting the video half needs the full type.
Renderer::~Renderer() = default;

// Builds the halves that the render mode asks for; an error in either one discards the whole
// renderer. Options are copied from, not moved from, so the audio factory further down still
// receives them intact.
RenderResult<std::unique_ptr<Renderer>> Renderer::create(RendererOptions options) {
  std::unique_ptr<Renderer> renderer(new Renderer());
  const bool video = options.render_mode != RenderMode::AudioOnly;
  const bool audio = options.render_mode != RenderMode::VideoOnly;
  if (video) {
    auto half = std::make_unique<VideoHalf>();
    // The size comes first because the decoders, the surface and the text scale all depend on it.
    auto size = render_target_size(options.width, options.height, options.source_scale);
    if (!size) return std::unexpected(size.error());
    half->target_width = size->first;
    half->target_height = size->second;
    DecoderSettings settings;
    settings.target_width = uint32_t(size->first);
    settings.target_height = uint32_t(size->second);
    settings.limit_decode_size = options.limit_decode_size;
    if (options.limit_decode_rate) settings.decode_rate_limit = options.frame_rate;
    settings.hardware_decoding = options.hardware_decoding;
    settings.forward_only = options.forward_only;
    settings.open_decoder = options.open_decoder;
    VideoSourceManager::Options manager;
    // The settings are moved away here, so they have to be complete by this point.
    manager.settings = std::move(settings);
    manager.clock = options.clock;
    half->backend = options.backend;
    if (half->backend) manager.pictures = half->backend->still_pictures();
    half->source_manager = std::make_unique<VideoSourceManager>(std::move(manager));
    // A missing back end is not an error. The surface stays null, which render_video_frame reports
    // as a failure, while skip_video_frame works without it.
    if (half->backend) {
      auto surface = half->backend->create_surface(size->first, size->second);
      if (!surface) return std::unexpected(surface.error());
      half->surface = std::move(*surface);
      half->text_context.font_collection = half->backend->font_collection();
    } else {
      log::warn(kSurfaceTarget, "No drawing back end: video frames can be skipped but not rendered");
    }
    // Text is sized relative to a shorter side of 1080: a 1280x720 target gives a scale of about
    // 0.667.
    half->text_context.text_scale = float(std::min(size->first, size->second)) / 1080.0F;
    half->shared_pool = options.shared_pool;
    half->frame_rate = options.frame_rate;
    half->source_scale = options.source_scale;
    // The size as requested, before division by the source scale; the target size above is the
    // divided one.
    half->output_size = {options.width, options.height};
    half->fast_preview = options.fast_preview;
    half->fail_on_unreadable_media = options.fail_on_unreadable_media;
    renderer->video_ = std::move(half);
  }
  if (audio) {
    if (!(options.channels == sample::AudioChannelLayout::mono())) {
      return sample::media_fail("AudioRenderer only supports mono audio at the moment");
    }
    if (!options.audio) return sample::media_fail("Audio renderer is not available");
    auto half = options.audio(options);
    if (!half) return std::unexpected(half.error());
    renderer->audio_ = std::move(*half);
  }
  return renderer;
}

// The duration is the latest end among the last segments of the video and audio tracks, which
// relies on the last segment of a track ending last. Tracks ending at 12.0 and 12.5 give 12.5;
// with no segments it is 0 and rendering ends at once. The frame index and previous frame are left
// as they are, so a change of position needs a seek.
void Renderer::set_timeline(Shared<RenderTimeline> timeline) {
  double duration = 0;
  for (const auto& track : timeline->video) {
    if (!track->segments.empty()) duration = std::max(duration, track->segments.back()->segment_end_time);
  }
  for (const auto& track : timeline->audio) {
    if (!track->segments.empty()) duration = std::max(duration, track->segments.back()->segment_end_time);
  }
  // Moved only after the loops, which still read from the parameter.
  timeline_ = std::move(timeline);
  duration_ = duration;
}

void Renderer::seek(double seconds) {
  if (video_) {
    double t = seconds;
    if (t < 0) {
      log::warn(kRendererVideoTarget, "Time must be >= 0 for rendering, but received {}", seconds_plain_text(t));
      t = 0;
    }
    video_->frame_index = frame_index_at(video_->frame_rate, t);
    // The frame before the jump is no neighbour of the next one, so the pipeline must not see it
    // as the previous frame.
    video_->previous_frame.reset();
  }
  // Audio receives the time as it was given; the clamp to 0 above applies to video alone.
  if (audio_) audio_->seek(seconds);
}

// Requires video_, which the callers check first. The context borrows pointers into this renderer,
// so it is built anew for each frame, and previous_frame must not be replaced while the pipeline
// is using it.
PipelineContext Renderer::pipeline_context() const {
  PipelineContext context;
  context.frame_rate = double(video_->frame_rate);
  context.previous = video_->previous_frame ? &*video_->previous_frame : nullptr;
  context.timeline = timeline_.get();
  context.source_manager = video_->source_manager.get();
  context.text_context = &video_->text_context;
  context.output_size = video_->output_size;
  context.target_width = video_->target_width;
  context.target_height = video_->target_height;
  context.skip_transitions = video_->skip_transitions;
  context.fast_preview = video_->fast_preview;
  context.fail_on_unreadable_media = video_->fail_on_unreadable_media;
  return context;
}

// Renders the frame at the current index, or jumps ahead first if a later time is requested; an
// earlier time is ignored and does not move back. An empty result means the end of the timeline. A
// failure leaves the index unadvanced, so the next call tries the same position.
asio::awaitable<RenderResult<std::optional<VideoFrameOutput>>> Renderer::render_video_frame(
    std::optional<double> requested) {
  using Out = RenderResult<std::optional<VideoFrameOutput>>;
  if (!video_) co_return Out(sample::media_fail("Video renderer is not enabled"));
  if (!timeline_) co_return Out(sample::media_fail("Unable to render video without a timeline"));
  double current = video_->position();
  if (requested && *requested > current) {
    if (std::fabs(*requested - current) > 0.1) {
      log::warn(kRendererVideoTarget, "Requested video samples after time {}, but current time is {}. Jumping",
                seconds_plain_text(*requested), seconds_plain_text(current));
    }
    // Unlike a seek, this jump keeps previous_frame. The index is rounded down to the frame grid:
    // a request for 1.51 at 60 frames a second renders frame 90, whose time is 1.5.
    video_->frame_index = frame_index_at(video_->frame_rate, *requested);
    current = *requested;
  }
  // The end is exclusive: with a duration of 2.0 at 60 frames a second the last frame is 119,
  // since 120 / 60 reaches the duration.
  if (current >= duration_) co_return Out(std::nullopt);
  const auto failed = [](const RenderError& error) { return Out(std::unexpected(error.wrap("Failed to render video frame"))); };
  if (!video_->surface) co_return failed(RenderError{"Render surface is not available"});
  auto canvas = video_->surface->begin_frame();
  if (!canvas) co_return failed(canvas.error());
  const auto context = pipeline_context();
  FrameContext frame;
  frame.time = video_->position();
  auto ran = co_await run_video_pipeline(context, frame, *canvas, video_->drawing());
  if (!ran) {
    co_return failed(ran.error().wrap("Failed to run render transformations at time " + seconds_plain_text(frame.time)));
  }
  auto pixels = video_->surface->read_back(video_->shared_pool);
  if (!pixels) co_return failed(pixels.error());
  // Taken before the frame is moved into previous_frame on the next step, after which its layers
  // are gone.
  auto metadata = frame_video_metadata(frame, video_->target_width, video_->target_height);
  video_->previous_frame = std::move(frame);
  // The rate becomes the int32 timescale of the sample's time, so a larger one cannot be
  // represented.
  if (video_->frame_rate > uint32_t(std::numeric_limits<int32_t>::max())) {
    co_return failed(RenderError{std::string(time::kConversionError)});
  }
  // Stamps the pixels with an exact fraction, such as 90/60, and so has to come before the index
  // is advanced.
  auto sample = sample::deferred_video_sample_retime(
      *pixels, time::Time{int64_t(video_->frame_index), int32_t(video_->frame_rate)});
  video_->frame_index += 1;
  co_return Out(VideoFrameOutput{std::move(sample), std::move(metadata)});
}

// Drops the metadata and keeps the sample, passing on the error and the end of the timeline
// unchanged.
asio::awaitable<RenderResult<std::optional<sample::DeferredVideoSamplePtr>>> Renderer::render_next_video_frame() {
  auto frame = co_await render_video_frame(std::nullopt);
  if (!frame) co_return std::unexpected(frame.error());
  if (!*frame) co_return std::optional<sample::DeferredVideoSamplePtr>();
  co_return std::optional<sample::DeferredVideoSamplePtr>(std::move((*frame)->sample));
}

asio::awaitable<RenderResult<std::optional<sample::AudioSamplePtr>>> Renderer::render_audio(
    std::optional<double> requested) {
  using Out = RenderResult<std::optional<sample::AudioSamplePtr>>;
  if (!audio_) co_return Out(sample::media_fail("Audio renderer is not enabled"));
  if (!timeline_) co_return Out(sample::media_fail("Unable to render audio without a timeline"));
  // Audio gets the duration shared by both halves, so it is measured against the same end as the
  // video even when its own tracks are shorter.
  co_return co_await audio_->render(*timeline_, duration_, requested);
}

asio::awaitable<RenderResult<std::optional<RenderOutput>>> Renderer::render_next() {
  using Out = RenderResult<std::optional<RenderOutput>>;
  if (!video_ && !audio_) co_return Out(sample::media_fail("At least one renderer (video or audio) must be enabled"));
  // A coroutine lambda reads its captures from the closure object, so both lambdas are named
  // locals that outlive the calls awaited below.
  const auto audio_block = [this]() -> asio::awaitable<Out> {
    auto block = co_await render_audio(std::nullopt);
    if (!block) co_return Out(std::unexpected(block.error()));
    if (!*block) co_return Out(std::nullopt);
    co_return Out(RenderOutput(std::move(**block)));
  };
  const auto video_frame = [this]() -> asio::awaitable<Out> {
    auto frame = co_await render_next_video_frame();
    if (!frame) co_return Out(std::unexpected(frame.error()));
    if (!*frame) co_return Out(std::nullopt);
    co_return Out(RenderOutput(std::move(**frame)));
  };
  if (!video_) co_return co_await audio_block();
  if (!audio_) co_return co_await video_frame();
  // Outputs in order of their start times; at equal times the video frame comes first.
  if (video_->position() > audio_->position()) {
    auto block = co_await audio_block();
    // An error or an actual output is returned; an empty result means audio has ended, so video
    // gets its turn. The caller therefore sees the end only when both halves are finished.
    if (!block || *block) co_return block;
    co_return co_await video_frame();
  }
  auto frame = co_await video_frame();
  if (!frame || *frame) co_return frame;
  co_return co_await audio_block();
}

// Runs the pipeline without a canvas and advances by one frame, with no read-back and no sample.
// It succeeds without doing anything when video is off or the timeline has ended. The frame
// context is discarded, so previous_frame stays as it was.
asio::awaitable<RenderResult<void>> Renderer::skip_video_frame() {
  if (!video_) co_return RenderResult<void>{};
  if (!timeline_) co_return RenderResult<void>(sample::media_fail("Unable to render video without a timeline"));
  if (video_->position() >= duration_) co_return RenderResult<void>{};
  const auto context = pipeline_context();
  FrameContext frame;
  frame.time = video_->position();
  auto ran = co_await run_video_pipeline(context, frame, nullptr, video_->drawing());
  if (!ran) {
    co_return RenderResult<void>(std::unexpected(
        ran.error()
            .wrap("Failed to run skip transformations at time " + seconds_plain_text(frame.time))
            .wrap("Failed to render video frame")));
  }
  video_->frame_index += 1;
  co_return RenderResult<void>{};
}

// Takes effect with the next frame, when the flag is copied into a new pipeline context.
void Renderer::set_skip_transitions(bool on) {
  if (video_) video_->skip_transitions = on;
}

// Empty until a timeline is set, which keeps that case apart from a timeline of length 0.
std::optional<double> Renderer::duration() const {
  if (!timeline_) return std::nullopt;
  return duration_;
}

std::optional<uint32_t> Renderer::frame_index() const {
  if (!video_) return std::nullopt;
  return video_->frame_index;
}

bool Renderer::has_previous_frame() const { return video_ && video_->previous_frame.has_value(); }

const VideoSourceManager* Renderer::source_manager() const { return video_ ? video_->source_manager.get() : nullptr; }

time::Time render_output_time(const RenderOutput& output) {
  if (const auto* video = std::get_if<sample::DeferredVideoSamplePtr>(&output)) return (*video)->time();
  return std::get<sample::AudioSamplePtr>(output)->time();
}

}  // namespace ostrel::render
