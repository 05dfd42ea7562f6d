/*
 * Stands in for the drawing and audio parts of a renderer, so that tests can check stage order,
 * output times and error handling without real drawing. One RecordingBackend acts as back end,
 * stage drawing and surface, which puts the calls from all three roles into a single ordered list.
 * Its `read_back` still allocates a full-size buffer, so the frames have real dimensions.
 * ScriptedAudio derives its silent blocks from a cursor alone and ignores the timeline's contents,
 * while `timeline_of` builds the immutable timeline that a test hands to the renderer.
 */
#pragma once
// A recording drawing back end and a scripted audio half for renderer tests, and a small render
// timeline of black layers (kinds without a path need no decoder).
#include <memory>
#include <string>
#include <vector>

#include "ostrel/render/frame_buffer.hpp"
#include "ostrel/render/renderer.hpp"

namespace ostrel::render::testing {

// Records every drawing call by its stage; `fail_stage` names one that fails with "boom".
class RecordingBackend final : public RenderBackend, public FrameDrawing, public RenderSurface {
 public:
  std::vector<std::string> calls;
  // Empty matches no stage name, so by default no stage fails. Only the stages that go through
  // `record` look at it; `begin_frame` and `read_back` do not.
  std::string fail_stage;
  int32_t surface_width = 0, surface_height = 0;

  // The size is kept because `read_back` computes its buffer from it, so a surface has to be
  // created before a frame is read back.
  RenderResult<std::unique_ptr<RenderSurface>> create_surface(int32_t w, int32_t h) override {
    surface_width = w;
    surface_height = h;
    // The caller owns and may destroy the surface it gets, so it receives a small forwarder and
    // not the back end itself. The forwarder holds a plain reference, so the back end has to
    // outlive it.
    return std::unique_ptr<RenderSurface>(new Forward(*this));
  }
  FrameDrawing& drawing() override { return *this; }
  std::shared_ptr<const StillPictureDecoder> still_pictures() override { return unavailable_still_picture_decoder(); }
  std::shared_ptr<const void> font_collection() override { return nullptr; }

  RenderResult<FrameCanvas*> begin_frame() override {
    calls.push_back("begin_frame");
    return &canvas_;
  }
  RenderResult<sample::DeferredVideoSamplePtr> read_back(
      const std::shared_ptr<shared_pool::SharedPoolProducer>& pool) override {
    calls.push_back("read_back");
    // Four bytes per RGBA pixel. The cast comes first so that the whole product is computed in 64
    // bits: 1920 x 1080 x 4 = 8294400.
    auto buffer = allocate_frame_buffer(pool, uint64_t(surface_width) * surface_height * 4);
    if (!buffer) return std::unexpected(buffer.error());
    auto frame = std::make_shared<const RenderedVideoFrame>(std::move(*buffer), surface_width, surface_height,
                                                            sample::VideoPixelFormat::RGBA);
    // The pixels exist already, so the deferred sample is ready at once and resolving it needs no
    // other thread.
    return sample::deferred_video_sample_ready(frame);
  }

  RenderResult<void> calculate_captions_render_groups(const PipelineContext&, FrameContext&) override {
    return record("calculate_captions_render_groups");
  }
  RenderResult<void> render_background(const PipelineContext&, FrameContext&, FrameCanvas&) override {
    return record("render_background");
  }
  // This stage runs once for each pass, and separate names let a test tell the two apart in the
  // list or fail just one.
  RenderResult<void> render_layers(const PipelineContext&, FrameContext&, FrameCanvas&, LayerPass pass) override {
    return record(pass == LayerPass::Screen ? "render_layers::Screen" : "render_layers::Content");
  }
  RenderResult<void> render_cursor(const PipelineContext&, FrameContext&, FrameCanvas&) override {
    return record("render_cursor");
  }
  RenderResult<void> render_captions(const PipelineContext&, FrameContext&, FrameCanvas&) override {
    return record("render_captions");
  }
  RenderResult<void> render_diagnostics(const PipelineContext&, FrameContext&, FrameCanvas&) override {
    return record("render_diagnostics");
  }

 private:
  class Forward final : public RenderSurface {
   public:
    explicit Forward(RecordingBackend& backend) : backend_(backend) {}
    RenderResult<FrameCanvas*> begin_frame() override { return backend_.begin_frame(); }
    RenderResult<sample::DeferredVideoSamplePtr> read_back(
        const std::shared_ptr<shared_pool::SharedPoolProducer>& pool) override {
      return backend_.read_back(pool);
    }

   private:
    RecordingBackend& backend_;
  };
  RenderResult<void> record(std::string stage) {
    // The call is noted before the failure check, so a failing stage also appears in `calls`.
    calls.push_back(stage);
    if (stage == fail_stage) return sample::media_fail("boom");
    return {};
  }
  FrameCanvas canvas_;
};

// Blocks of 1024 frames at 48000 Hz from its cursor; seeks move the cursor (negative and NaN to 0).
class ScriptedAudio final : public AudioRenderer {
 public:
  uint64_t cursor = 0;
  // The comparison is false for NaN as well as for negatives, so neither reaches the conversion to
  // unsigned, which would be undefined for them. Fractions of a frame are cut off.
  void seek(double seconds) override { cursor = seconds > 0 ? uint64_t(seconds * 48000) : 0; }
  double position() const override { return double(cursor) / 48000; }
  asio::awaitable<RenderResult<std::optional<sample::AudioSamplePtr>>> render(const RenderTimeline&, double duration,
                                                                              std::optional<double>) override {
    // Only the start of a block is compared with the duration, so the last block may run past it:
    // at 10 s the block at 479648 is still given and ends at 480672. At the end the cursor stays
    // put, so further calls report the end again.
    if (position() >= duration) co_return std::optional<sample::AudioSamplePtr>();
    auto block = std::make_shared<const sample::OwnedAudioSample>(std::vector<float>(1024, 0.0F),
                                                                  time::Time{int64_t(cursor), 48000}, 1, 48000);
    // Advances only after the block has taken its start time from the cursor.
    cursor += 1024;
    co_return std::optional<sample::AudioSamplePtr>(block);
  }
};

inline Shared<VideoSegment> black_segment(double start, double end) {
  VideoSegment segment;
  segment.kind = VideoSegmentKind(VideoSegmentKind::Image{std::nullopt});
  segment.segment_start_time = start;
  segment.segment_end_time = end;
  return std::make_shared<const VideoSegment>(segment);
}

inline LayoutKind fullscreen(std::string layer) {
  return LayoutKind(LayoutKind::Fullscreen{std::move(layer), std::nullopt});
}

// Video tracks of black segments (id, [start, end) pairs), a layout track and an audio track
// whose one segment ends at `audio_end` (none when 0).
struct TimelineShape {
  std::vector<std::pair<std::string, std::vector<std::pair<double, double>>>> video;
  std::vector<std::tuple<double, double, std::optional<LayoutKind>>> layout;
  double audio_end = 0;
};

inline Shared<RenderTimeline> timeline_of(const TimelineShape& shape) {
  RenderTimeline timeline = render_timeline_default();
  for (const auto& [id, ranges] : shape.video) {
    VideoTrack track;
    track.id = id;
    // `rfind` with position 0 tests for a prefix. Other ids keep the default content kind.
    if (id.rfind("Screen:", 0) == 0) track.content_kind = TrackContentKind::Screen;
    for (const auto& [a, b] : ranges) track.segments.push_back(black_segment(a, b));
    timeline.video.push_back(std::make_shared<const VideoTrack>(track));
  }
  LayoutSegmentTrack layout;
  for (const auto& [a, b, kind] : shape.layout) {
    layout.segments.push_back(std::make_shared<const LayoutSegment>(LayoutSegment{kind, a, b, true}));
  }
  // Set even when the shape lists no layouts, so the timeline then has an empty layout track.
  timeline.layout = std::make_shared<const LayoutSegmentTrack>(layout);
  if (shape.audio_end > 0) {
    AudioSegment segment;
    segment.segment_start_time = 0;
    segment.segment_end_time = shape.audio_end;
    AudioTrack track;
    track.id = "Microphone:0";
    track.segments.push_back(std::make_shared<const AudioSegment>(segment));
    timeline.audio.push_back(std::make_shared<const AudioTrack>(track));
  }
  return std::make_shared<const RenderTimeline>(timeline);
}

}  // namespace ostrel::render::testing
