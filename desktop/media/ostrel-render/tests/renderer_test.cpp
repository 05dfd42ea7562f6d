/*
 * Drives a Renderer through seeks, requests, skips and failures, and checks the frame times,
 * output order, drawing calls and error chains that come out. Most tests build a Rig, set a
 * timeline, seek, and then run one render coroutine to its end on the rig's own io_context. The
 * recording back end shows which stages ran, and the scripted audio cursor decides when audio is
 * due. The last tests check the size of the render target, the contents of a finished frame and
 * the ratios in its metadata.
 */
#include "ostrel/render/renderer.hpp"

#include <gtest/gtest.h>

#include "ostrel/log/log.hpp"
#include "render_fakes.hpp"
#include "scripted_decoder.hpp"

namespace ostrel::render {
namespace {

using testing::RecordingBackend;
using testing::run_until_done;
using testing::ScriptedAudio;
using testing::timeline_of;

// A renderer with the recording back end and, unless video only, the scripted audio half.
struct Rig {
  explicit Rig(RenderMode mode = RenderMode::VideoAndAudio, uint32_t fps = 30, bool with_backend = true) {
    RendererOptions options;
    options.frame_rate = fps;
    options.render_mode = mode;
    if (with_backend) options.backend = backend;
    // The factory captures `this` and fills in `audio`, so a Rig has to stay where it was built
    // while the factory can still be called. The renderer owns the audio half; `audio` is only a
    // view of it and stays null if the factory is never called.
    options.audio = [this](const RendererOptions&) -> RenderResult<std::unique_ptr<AudioRenderer>> {
      auto half = std::make_unique<ScriptedAudio>();
      audio = half.get();
      return std::unique_ptr<AudioRenderer>(std::move(half));
    };
    auto made = Renderer::create(std::move(options));
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().chain());
    renderer = std::move(*made);
  }
  // No value can mean the end of the timeline or an error, but an error also records a test
  // failure, so the two do not pass for each other.
  std::optional<time::Time> frame(std::optional<double> requested = std::nullopt) {
    auto out = run_until_done(io, renderer->render_video_frame(requested));
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().chain());
    if (!out || !*out) return std::nullopt;
    return (*out)->sample->time();
  }

  asio::io_context io;
  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
  ScriptedAudio* audio = nullptr;
  // Declared last and so destroyed first, while the back end and the io_context still exist.
  std::unique_ptr<Renderer> renderer;
};

// At 30 fps this gives frames 0 to 299; frame 300 would start at the duration.
testing::TimelineShape ten_seconds() {
  return {{{"Screen:0", {{0, 10}}}}, {{0, 10, testing::fullscreen("Screen:0")}}, 0};
}

TEST(RendererPositions, SeeksJumpsAndTheEnd) {
  struct Row {
    const char* rule;
    double seek;
    std::optional<double> requested;
    std::optional<int64_t> frame;  // none: nothing rendered (the end)
    bool jump_warning;
  };
  // Positions are rounded down to a frame: 1.05 s x 30 = 31.5 gives frame 31. A request only moves
  // the renderer forward, so asking for 0.5 s after a seek to 1.0 s still gives frame 30. The last
  // row shows that the jump warning also comes when the request lies past the end and nothing is
  // rendered.
  const Row rows[] = {
      {"a seek to 2.0 at 30 fps renders frame 60", 2.0, std::nullopt, 60, false},
      {"a request 0.05 s ahead jumps without a warning", 1.0, 1.05, 31, false},
      {"a request far ahead jumps with a warning", 1.0, 5.0, 150, true},
      {"a request behind renders the renderer's own next frame", 1.0, 0.5, 30, false},
      {"a negative seek starts at 0", -1.0, std::nullopt, 0, false},
      {"at the duration nothing is rendered", 10.0, std::nullopt, std::nullopt, false},
      {"a request beyond the duration renders nothing", 1.0, 12.0, std::nullopt, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rule);
    Rig rig(RenderMode::VideoOnly);
    rig.renderer->set_timeline(timeline_of(ten_seconds()));
    // Capturing has to start before the seek, because the warning about a negative time belongs to
    // the row's expectations.
    log::Capture logs;
    rig.renderer->seek(row.seek);
    auto time = rig.frame(row.requested);
    ASSERT_EQ(time.has_value(), row.frame.has_value());
    if (time) {
      EXPECT_EQ(*time, (time::Time{*row.frame, 30}));
    }
    EXPECT_EQ(logs.contains(log::Level::Warn, "Requested video samples after time"), row.jump_warning);
    // Checked on every row, so a seek that is not negative must also stay free of this warning.
    EXPECT_EQ(logs.contains(log::Level::Warn, "Time must be >= 0 for rendering, but received -1"), row.seek < 0);
  }
}

TEST(RendererPositions, ConsecutiveFramesCountUpAndASeekForgetsThePreviousFrame) {
  Rig rig(RenderMode::VideoOnly);
  rig.renderer->set_timeline(timeline_of(ten_seconds()));
  rig.renderer->seek(2.0);
  EXPECT_EQ(rig.frame(), (time::Time{60, 30}));
  EXPECT_EQ(rig.frame(), (time::Time{61, 30}));
  EXPECT_TRUE(rig.renderer->has_previous_frame());
  rig.renderer->seek(3.0);
  EXPECT_FALSE(rig.renderer->has_previous_frame());
  // The index moves with the seek itself, 3.0 s x 30 = 90, before any frame is rendered there.
  EXPECT_EQ(rig.renderer->frame_index(), 90u);
}

TEST(RendererPositions, DurationIsTheLatestEndOfAnyTrack) {
  Rig rig;
  // The audio ends at 12.5 s, after the last video segment at 10 s, so the audio sets the
  // duration.
  rig.renderer->set_timeline(timeline_of({{{"Screen:0", {{0, 4}, {4, 10}}}}, {}, 12.5}));
  EXPECT_EQ(rig.renderer->duration(), 12.5);
  rig.renderer->set_timeline(timeline_of({}));
  EXPECT_EQ(rig.renderer->duration(), 0.0);
  auto out = run_until_done(rig.io, rig.renderer->render_next());
  ASSERT_TRUE(out.has_value());
  // An empty timeline is not an error: the call succeeds and holds no output, just as at the
  // normal end.
  EXPECT_FALSE(*out);
}

TEST(RendererOutput, InOrderOfStartTimesWithVideoFirstOnATie) {
  struct Row {
    const char* rule;
    uint64_t audio_cursor;  // at 48000 Hz; video stands at 1.0 s
    bool video_first;
  };
  const Row rows[] = {
      {"audio at exactly 1.0 s: the video frame first", 48000, true},
      {"audio at 0.99 s: the audio block first", 47520, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rule);
    Rig rig;
    rig.renderer->set_timeline(timeline_of({{{"Screen:0", {{0, 10}}}}, {{0, 10, testing::fullscreen("Screen:0")}}, 10}));
    rig.renderer->seek(1.0);
    // Set after the seek, which moves the audio cursor as well and would overwrite it. Writing it
    // directly lets audio and video stand at different times.
    rig.audio->cursor = row.audio_cursor;
    auto out = run_until_done(rig.io, rig.renderer->render_next());
    ASSERT_TRUE(out.has_value() && *out) << (out ? "" : out.error().chain());
    EXPECT_EQ(std::holds_alternative<sample::DeferredVideoSamplePtr>(**out), row.video_first);
    const auto t = render_output_time(**out);
    // Each output keeps its own time base: video frame 30 is 30/30, while the audio block is
    // 47520/48000 = 0.99 s.
    EXPECT_EQ(t, (row.video_first ? time::Time{30, 30} : time::Time{int64_t(row.audio_cursor), 48000}));
  }
}

TEST(RendererOutput, BothStreamsRunToTheEndInTimeOrder) {
  Rig rig;
  // Both tracks end at 10 s, so neither stream outlasts the other by a whole segment.
  rig.renderer->set_timeline(timeline_of({{{"Screen:0", {{0, 10}}}}, {{0, 10, testing::fullscreen("Screen:0")}}, 10}));
  // 9.95 s: video frames 298 and 299, audio blocks at 477600, 478624 and 479648.
  rig.renderer->seek(9.95);
  std::vector<std::pair<bool, double>> outputs;  // (video, start in seconds)
  for (;;) {
    auto out = run_until_done(rig.io, rig.renderer->render_next());
    ASSERT_TRUE(out.has_value());
    // A successful result without an output marks the end of both streams together.
    if (!*out) break;
    const auto t = render_output_time(**out);
    outputs.emplace_back(std::holds_alternative<sample::DeferredVideoSamplePtr>(**out), double(t.value) / t.timescale);
  }
  // Two frames and three blocks, in the order video 9.933, audio 9.95, video 9.967, audio 9.971,
  // audio 9.993. Frame 300 and a block at 480672 would both start at or after 10 s.
  ASSERT_EQ(outputs.size(), 5u);
  EXPECT_EQ(std::count_if(outputs.begin(), outputs.end(), [](const auto& o) { return o.first; }), 2);
  // Equal times are allowed, since a tie between video and audio is legal.
  for (std::size_t i = 1; i < outputs.size(); ++i) EXPECT_LE(outputs[i - 1].second, outputs[i].second);
}

TEST(RendererStages, DrawingRunsInItsOrderAfterTheBookkeeping) {
  Rig rig(RenderMode::VideoOnly);
  rig.renderer->set_timeline(timeline_of(ten_seconds()));
  rig.renderer->seek(0);
  ASSERT_TRUE(rig.frame());
  // The order decides what covers what: the cursor is drawn over the screen layers but under the
  // content layers, and captions go over both. The caption groups are computed before any of the
  // drawing stages.
  const std::vector<std::string> expected = {"begin_frame",           "calculate_captions_render_groups",
                                             "render_background",     "render_layers::Screen",
                                             "render_cursor",         "render_layers::Content",
                                             "render_captions",       "render_diagnostics",
                                             "read_back"};
  EXPECT_EQ(rig.backend->calls, expected);
}

TEST(RendererStages, ASkippedFrameDrawsNothingAndKeepsThePreviousFrame) {
  Rig rig(RenderMode::VideoOnly);
  rig.renderer->set_timeline(timeline_of(ten_seconds()));
  rig.renderer->seek(0);
  auto skipped = run_until_done(rig.io, rig.renderer->skip_video_frame());
  ASSERT_TRUE(skipped.has_value()) << skipped.error().chain();
  EXPECT_EQ(rig.renderer->frame_index(), 1u);
  EXPECT_FALSE(rig.renderer->has_previous_frame());
  // Skipping still computes the caption groups but never begins a frame or reads one back. The
  // list is compared before the next frame is rendered, which would add its own calls.
  EXPECT_EQ(rig.backend->calls, std::vector<std::string>{"calculate_captions_render_groups"});
  // The skip used up frame 0, so the next rendered frame is 1.
  EXPECT_EQ(rig.frame(), (time::Time{1, 30}));
}

TEST(RendererErrors, AFailingStageIsWrappedOutermostFirst) {
  Rig rig(RenderMode::VideoOnly);
  rig.backend->fail_stage = "render_layers::Screen";
  rig.renderer->set_timeline(timeline_of(ten_seconds()));
  rig.renderer->seek(2.0);
  auto out = run_until_done(rig.io, rig.renderer->render_video_frame(std::nullopt));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "Failed to render video frame");
  // The causes run from the outside in: the frame's time (60 / 30 = 2), the stage, then the back
  // end's own message. The position is given in seconds, not as a frame index.
  EXPECT_EQ(out.error().causes, (std::vector<std::string>{"Failed to run render transformations at time 2",
                                                          "render::render_layers::Screen", "boom"}));
  // The failed frame is not counted, and the renderer stays usable.
  EXPECT_EQ(rig.renderer->frame_index(), 60u);
  EXPECT_FALSE(rig.renderer->has_previous_frame());
  rig.backend->fail_stage.clear();
  // With the fault cleared, the same frame 60 is rendered, so a caller can retry without seeking
  // again.
  EXPECT_EQ(rig.frame(), (time::Time{60, 30}));
}

TEST(RendererErrors, ALayerWhoseSourceCannotBeMadeFailsTheLoadStage) {
  Rig rig(RenderMode::VideoOnly);
  // Timeline, track and segment are shared as const, so the change is made on copies of each
  // level, which are then wrapped again from the inside out.
  RenderTimeline timeline = *timeline_of(ten_seconds());
  VideoSegment image = *timeline.video[0]->segments[0];
  // A path makes the layer need a decoded picture, which the recording back end cannot supply. The
  // black segments used elsewhere have no path and so avoid this.
  image.kind = VideoSegmentKind(VideoSegmentKind::Image{std::filesystem::path("/m/photo.png")});
  VideoTrack track = *timeline.video[0];
  track.segments = {std::make_shared<const VideoSegment>(image)};
  timeline.video = {std::make_shared<const VideoTrack>(track)};
  rig.renderer->set_timeline(std::make_shared<const RenderTimeline>(timeline));
  rig.renderer->seek(0.5);
  // A skip loads its layers too, so a source that cannot be made fails even when nothing would be
  // drawn.
  auto skipped = run_until_done(rig.io, rig.renderer->skip_video_frame());
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(skipped.error().chain(),
            "Failed to render video frame: Failed to run skip transformations at time 0.5: load:load_layers: "
            "Image decoding is not available");
}

TEST(RendererErrors, TheRendererRefusesWhatItCannotDo) {
  {
    Rig audio_only(RenderMode::AudioOnly);
    auto out = run_until_done(audio_only.io, audio_only.renderer->render_video_frame(std::nullopt));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message, "Video renderer is not enabled");
    audio_only.renderer->set_skip_transitions(true);  // nothing to change
  }
  {
    Rig video_only(RenderMode::VideoOnly);
    auto out = run_until_done(video_only.io, video_only.renderer->render_audio(std::nullopt));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message, "Audio renderer is not enabled");
    // Video is enabled in this rig, so the call gets past the mode check and fails on the timeline
    // that was never set.
    auto none = run_until_done(video_only.io, video_only.renderer->render_video_frame(std::nullopt));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message, "Unable to render video without a timeline");
  }
  {
    Rig without_drawing(RenderMode::VideoOnly, 30, false);
    without_drawing.renderer->set_timeline(timeline_of(ten_seconds()));
    auto out = run_until_done(without_drawing.io, without_drawing.renderer->render_video_frame(std::nullopt));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().chain(), "Failed to render video frame: Render surface is not available");
    // Skipping needs no surface, so it works in a renderer that has no back end.
    EXPECT_TRUE(run_until_done(without_drawing.io, without_drawing.renderer->skip_video_frame()).has_value());
  }
  RendererOptions stereo;
  stereo.render_mode = RenderMode::AudioOnly;
  stereo.channels = sample::AudioChannelLayout::stereo();
  // These options have no audio factory either, yet the error names the channels, so the layout is
  // checked before the missing factory.
  auto refused = Renderer::create(stereo);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "AudioRenderer only supports mono audio at the moment");
  RendererOptions no_audio;
  // The default mode includes audio, so leaving out the factory is refused when the renderer is
  // created and not at the first audio call.
  auto missing = Renderer::create(no_audio);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Audio renderer is not available");
}

TEST(RenderTarget, SizeIsTheOutputOverTheScale) {
  EXPECT_EQ(*render_target_size(1920, 1080, 1.5F), (std::pair<int32_t, int32_t>{1280, 720}));
  EXPECT_EQ(*render_target_size(1920, 1080, 2.0F), (std::pair<int32_t, int32_t>{960, 540}));
  // A NaN scale gives a size of 0 x 0 and no error, while a negative scale is refused, with the
  // width named first.
  EXPECT_EQ(*render_target_size(1920, 1080, std::nanf("")), (std::pair<int32_t, int32_t>{0, 0}));
  EXPECT_EQ(render_target_size(1920, 1080, -1.0F).error().message, "Invalid target width for source manager");
  Rig rig(RenderMode::VideoOnly);
  // No frame has been rendered yet, so the surface is made while the renderer is being created.
  EXPECT_EQ(rig.backend->surface_width, 1920);
}

TEST(RenderedFrames, TimeOfTheWrapperAndTheFrameItself) {
  Rig rig(RenderMode::VideoOnly);
  rig.renderer->set_timeline(timeline_of(ten_seconds()));
  rig.renderer->seek(3.0);
  auto out = run_until_done(rig.io, rig.renderer->render_video_frame(std::nullopt));
  ASSERT_TRUE(out && *out);
  EXPECT_EQ((*out)->sample->time(), (time::Time{90, 30}));
  // The back end's sample is ready from the start, so the one-second limit is not used up here.
  auto frame = (*out)->sample->resolve(std::chrono::seconds(1));
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ((*frame)->time(), (time::Time{90, 30}));
  // `try_resolve` does not wait: the outer result reports failure and the inner optional tells
  // whether the frame is there yet, so both are checked.
  auto inner = (*(*out)->sample).try_resolve();
  ASSERT_TRUE(inner && *inner);
  // The planes are read through this lock, so it stays in scope for the checks on them.
  auto lock = (**inner)->lock();
  // Four bytes per pixel with no padding: 1920 x 4 = 7680 per row, and 1080 rows give 8294400
  // bytes.
  EXPECT_EQ(lock.planes[0].bytes_per_row, 1920u * 4);
  EXPECT_EQ(lock.planes[0].data.size(), 1920u * 1080 * 4);
  EXPECT_FALSE((**inner)->shared_descriptor());  // no pool: the pixels travel inline
  // The layer's box as fractions of the canvas.
  ASSERT_EQ((*out)->metadata.layers.size(), 1u);
  EXPECT_EQ((*out)->metadata.layers[0].layer, "Screen:0");
  EXPECT_FALSE((*out)->metadata.captions);
}

TEST(FrameMetadata, RatiosOfTheCanvasAndTheBlurProjection) {
  FrameContext frame;
  RenderLayer layer;
  layer.id = "Screen:0";
  layer.bounds = {192, 108, 960, 540};
  layer.corner_radius = 54;
  // The size of the source picture. The blur rectangle is given in these pixels, not in those of
  // the canvas.
  layer.content_size = {1000, 500};
  layer.blur = LayerBlur{{100, 50, 200, 100}, {}, ScreenBlurKind::Black};
  // The source shows 500 x 250 of the 1000 x 500 picture, half of it each way, and the content box
  // puts that on 960 x 540 canvas pixels.
  layer.animated_source = {AnimatedValue::settled(0), AnimatedValue::settled(0), AnimatedValue::settled(500),
                           AnimatedValue::settled(250)};
  layer.animated_content = {AnimatedValue::settled(192), AnimatedValue::settled(108), AnimatedValue::settled(960),
                            AnimatedValue::settled(540)};
  frame.layers.push_back(layer);
  frame.captions.emplace();
  frame.captions->bounding_box = Rect{288, 896.4F, 1344, 129.6F};
  auto metadata = frame_video_metadata(frame, 1920, 1080);
  ASSERT_EQ(metadata.layers.size(), 1u);
  EXPECT_FLOAT_EQ(metadata.layers[0].x_ratio, 0.1F);
  EXPECT_FLOAT_EQ(metadata.layers[0].width_ratio, 0.5F);
  // The radius is measured against the canvas height: 54 / 1080 = 0.05.
  EXPECT_FLOAT_EQ(metadata.layers[0].border_radius_ratio, 0.05F);
  ASSERT_TRUE(metadata.screen_blur);
  // Fractions of the source picture: 100 / 1000, 50 / 500, 200 / 1000 and 100 / 500.
  EXPECT_EQ(metadata.screen_blur->layer_source_rect, (Rect{0.1F, 0.1F, 0.2F, 0.2F}));
  // Half the source shown on 960 x 540: the whole frame would cover 1920 x 1080 from (192, 108).
  const auto& projection = metadata.screen_blur->layer_source_projection;
  EXPECT_FLOAT_EQ(projection.x, 0.1F);
  EXPECT_FLOAT_EQ(projection.width, 1.0F);
  EXPECT_FLOAT_EQ(projection.height, 1.0F);
  ASSERT_TRUE(metadata.captions);
  // 288 / 1920 = 0.15 and 1344 / 1920 = 0.7, so the caption box is scaled by the canvas just as
  // the layers are.
  EXPECT_FLOAT_EQ(metadata.captions->x, 0.15F);
  EXPECT_FLOAT_EQ(metadata.captions->width, 0.7F);
}

}  // namespace
}  // namespace ostrel::render
