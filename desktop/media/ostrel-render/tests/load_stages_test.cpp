/*
 * Runs the stages that fill a frame from a timeline, and then the whole video pipeline, and checks
 * the layers, opacities, captions and log lines they leave behind. The fixture builds a context
 * from its timeline and its optional previous frame, then passes one frame through the load stages
 * in a fixed order, so later stages see what earlier ones added. Much of the behaviour depends on
 * the previous frame: what is carried over, what fades out and what need not be loaded again. The
 * runner tests build their own context and have no drawing available, so a frame can succeed only
 * without a canvas.
 */
#include "ostrel/render/load_stages.hpp"

#include <gtest/gtest.h>

#include "ostrel/log/log.hpp"
#include "ostrel/render/pipeline.hpp"
#include "ostrel/render/source_manager.hpp"
#include "render_fakes.hpp"
#include "scripted_decoder.hpp"

namespace ostrel::render {
namespace {

using testing::run_until_done;
using testing::timeline_of;

// The load stages over black layers, with a previous frame the test writes.
class LoadStages : public ::testing::Test {
 protected:
  // Has to come before run_loads, which hands the stages a plain pointer to this timeline. Tests
  // that need more than the shape can express assign the timeline themselves.
  void use(testing::TimelineShape shape) { timeline = timeline_of(shape); }
  // The carrying and exiting stages follow load_layers because they compare the previous frame
  // with what has been loaded. Failures are recorded with EXPECT, since the fatal ASSERT forms
  // cannot be used in a function that returns a value; the later stages therefore still run after
  // a failed one.
  FrameContext run_loads(double time) {
    PipelineContext context;
    context.frame_rate = 30;
    // A null previous frame marks the first frame, which is a different case from a previous frame
    // that has no layers. The pointer goes into the fixture's own copy, which outlives the run.
    context.previous = previous ? &*previous : nullptr;
    context.timeline = timeline.get();
    context.source_manager = &manager;
    context.target_width = 1920;
    context.target_height = 1080;
    FrameContext frame;
    frame.time = time;
    EXPECT_TRUE(run_until_done(io, load_layers(context, frame)).has_value());
    EXPECT_TRUE(preserve_missing_layers(context, frame).has_value());
    EXPECT_TRUE(load_exiting_layers(context, frame).has_value());
    EXPECT_TRUE(run_until_done(io, load_cursor(context, frame)).has_value());
    EXPECT_TRUE(run_until_done(io, load_backgrounds(context, frame)).has_value());
    EXPECT_TRUE(load_captions(context, frame).has_value());
    return frame;
  }
  // The load time is what matters here: a layer's age is the frame's time minus this value, and
  // the age decides whether a missing or departing layer is still shown.
  static RenderLayer layer(std::string id, double loaded_at) {
    RenderLayer out;
    out.id = std::move(id);
    out.loaded_at = loaded_at;
    return out;
  }
  // Keeps the order of the layers and marks the departing ones, so one comparison covers presence,
  // stacking order and the exiting flag.
  static std::vector<std::string> ids(const FrameContext& frame) {
    std::vector<std::string> out;
    for (const auto& l : frame.layers) out.push_back(l.id + (l.exiting ? " exiting" : ""));
    return out;
  }

  asio::io_context io;
  VideoSourceManager manager{VideoSourceManager::Options{}};
  Shared<RenderTimeline> timeline;
  std::optional<FrameContext> previous;
};

// Being named by the layout is what separates this case from a departing layer: the layer is still
// wanted but has no clip to show, so its last picture stands in, without the exiting mark.
TEST_F(LoadStages, ALayerWithoutItsFrameIsCarriedForHalfASecondInclusive) {
  // The layout names Screen:0 and Camera:0; Screen:0 has no clip after 10.0 s.
  LayoutKind corner(LayoutKind::Corner{"Screen:0", std::nullopt, "Camera:0", LayoutCorner::BottomRight, std::nullopt});
  // Camera:0 has a clip throughout and is loaded normally in both rows, which shows where a
  // carried Screen:0 is inserted. The limit is exact, because 10.5 - 10.0 is exactly 0.5 in
  // binary.
  use({{{"Screen:0", {{0, 10}}}, {"Camera:0", {{0, 20}}}}, {{0, 20, corner}}, 0});
  struct Row {
    const char* rule;
    double time;
    std::vector<std::string> layers;
  };
  const Row rows[] = {
      {"age 0.5 is carried, before the next id of the layout", 10.5, {"Screen:0", "Camera:0"}},
      {"age 0.51 is not", 10.51, {"Camera:0"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rule);
    // The previous frame is rebuilt for each row, so the ages are counted from 10.0 again and
    // nothing passes from one row to the next.
    previous.emplace();
    previous->time = 10.0;
    previous->layers = {layer("Screen:0", 10.0), layer("Camera:0", 10.0)};
    log::Capture logs;
    auto frame = run_loads(row.time);
    EXPECT_EQ(ids(frame), row.layers);
    // The missing clip is reported even in the row where the carried layer hides the gap.
    EXPECT_TRUE(logs.contains(log::Level::Warn, "Unable to find clip at time"));
  }
}

// The limit is exclusive here, unlike the one for a layer the layout still names: at age 0.5 a
// carried layer stays but a departing one is gone. The row at 9.9 gives an age of -0.1, as after a
// seek backwards, and a negative age must not count as recent.
TEST_F(LoadStages, ALayerThatLeftTheLayoutFadesOutBeneathTheOthersForLessThanHalfASecond) {
  use({{{"Camera:0", {{0, 20}}}}, {{0, 20, testing::fullscreen("Camera:0")}}, 0});
  struct Row {
    const char* rule;
    double time;
    std::vector<std::string> layers;
  };
  const Row rows[] = {
      {"at age 0.49 both departing layers stay, in their order, beneath", 10.49,
       {"Screen:0 exiting", "Video:0 exiting", "Camera:0"}},
      {"at age 0.5 they are gone", 10.5, {"Camera:0"}},
      {"a layer loaded after the frame's time is not shown", 9.9, {"Camera:0"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rule);
    previous.emplace();
    previous->layers = {layer("Screen:0", 10.0), layer("Video:0", 10.0), layer("Camera:0", 10.0)};
    auto frame = run_loads(row.time);
    EXPECT_EQ(ids(frame), row.layers);
    // Departing layers head for transparent and the rest for opaque. This is the target, not the
    // opacity at this moment.
    for (const auto& l : frame.layers) EXPECT_EQ(l.target_opacity, l.exiting ? 0.0F : 1.0F);
  }
}

// A first frame has nothing to fade from, so its layers show at once. Once there is a previous
// frame, a layer that was not in it starts at 0 so that it can fade in.
TEST_F(LoadStages, NewLayersStartOpaqueOnAFirstFrameAndTransparentLater) {
  use({{{"Camera:0", {{0, 20}}}}, {{0, 20, testing::fullscreen("Camera:0")}}, 0});
  auto first = run_loads(1.0);
  ASSERT_EQ(first.layers.size(), 1u);
  EXPECT_EQ(first.layers[0].animated_opacity.value, 1.0F);
  EXPECT_EQ(first.layers[0].loaded_at, 1.0);
  EXPECT_EQ(first.layers[0].content_size, (PixelSize{1, 1}));
  EXPECT_EQ(first.layers[0].source_rect, (Rect{0, 0, 1, 1}));
  EXPECT_EQ(first.layers[0].motion_blur_strength, 0.75F);
  EXPECT_FALSE(first.layers[0].content_kind);
  previous.emplace();  // a previous frame without this layer
  auto later = run_loads(1.1);
  ASSERT_EQ(later.layers.size(), 1u);
  EXPECT_EQ(later.layers[0].animated_opacity.value, 0.0F);
  // With the layer now in the previous frame, the load gives it 1 although that frame held 0. The
  // transparent start belongs to the frame in which a layer first appears.
  previous = later;
  auto next = run_loads(1.2);
  EXPECT_EQ(next.layers[0].animated_opacity.value, 1.0F);
}

// Camera:0 has a clip until 20, but the layout ends at 5, and a clip alone does not bring a layer
// into the frame. The previous layer is 0.2 s old at 5.2 and so still fades out. The count of 2
// covers the whole run of load stages.
TEST_F(LoadStages, WithoutALayoutBothStagesWarnAndThePreviousLayersDepart) {
  use({{{"Camera:0", {{0, 20}}}}, {{0, 5, testing::fullscreen("Camera:0")}}, 0});
  previous.emplace();
  previous->layers = {layer("Camera:0", 5.0)};
  log::Capture logs;
  auto frame = run_loads(5.2);
  EXPECT_EQ(ids(frame), std::vector<std::string>{"Camera:0 exiting"});
  EXPECT_EQ(logs.count(log::Level::Warn, "Unable to find layout at time 5.2"), 2u);
}

// Camera:0 would load without trouble, yet the frame must stay empty: the stage does not leave
// behind the layers that succeeded before or beside the failing one.
TEST_F(LoadStages, OneLayerWhoseSourceCannotBeMadeFailsTheStageAndAddsNoLayer) {
  LayoutKind corner(LayoutKind::Corner{"Camera:0", std::nullopt, "Screen:0", LayoutCorner::BottomRight, std::nullopt});
  RenderTimeline edited = *timeline_of({{{"Camera:0", {{0, 20}}}, {"Screen:0", {{0, 20}}}}, {{0, 20, corner}}, 0});
  // Segments, tracks and timelines are shared as const, so an edit copies the segment, puts it
  // into a copied track and the track into a copied timeline. Index 1 is Screen:0, the second
  // track of the shape.
  VideoSegment image = *edited.video[1]->segments[0];
  image.kind = VideoSegmentKind(VideoSegmentKind::Image{std::filesystem::path("/m/photo.png")});
  VideoTrack track = *edited.video[1];
  track.segments = {std::make_shared<const VideoSegment>(image)};
  edited.video[1] = std::make_shared<const VideoTrack>(track);
  timeline = std::make_shared<const RenderTimeline>(edited);
  // The context is built by hand because run_loads expects its stages to succeed, and here the
  // failure is the result under test.
  PipelineContext context;
  context.timeline = timeline.get();
  context.source_manager = &manager;
  FrameContext frame;
  frame.time = 1.0;
  auto loaded = run_until_done(io, load_layers(context, frame));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message, "Image decoding is not available");
  EXPECT_TRUE(frame.layers.empty());
}

// Style and shape together select the picture. A sample without a known shape falls back to the
// arrow of its style.
TEST(CursorPictures, ChosenByStyleAndShape) {
  EXPECT_EQ(cursor_image_for(CursorStyle::Windows, cursor::CursorShape::Text), CursorImage::WindowsIBeam);
  EXPECT_EQ(cursor_image_for(CursorStyle::Mac, std::nullopt), CursorImage::MacArrow);
  EXPECT_EQ(cursor_image_for(CursorStyle::Mac, cursor::CursorShape::Hand), CursorImage::MacPointingHand);
  EXPECT_EQ(cursor_image_for(CursorStyle::Windows, cursor::CursorShape::Arrow), CursorImage::WindowsArrow);
}

// A background that cannot be read is logged but does not fail the stage: it stays in the frame
// without a sample. While the background is unchanged the next frame takes that entry over,
// failure included, so a missing file is not tried again, or logged again, on each frame.
TEST_F(LoadStages, AnUnchangedBackgroundIsTakenOverWithoutLoadingIt) {
  RenderTimeline edited = *timeline_of({});
  BackgroundSegmentTrack backgrounds;
  backgrounds.segments.push_back(std::make_shared<const BackgroundSegment>(BackgroundSegment{
      BackgroundSegmentKind(BackgroundSegmentKind::Image{std::filesystem::path("/m/wall.png")}), 0, 10}));
  edited.background = std::make_shared<const BackgroundSegmentTrack>(backgrounds);
  timeline = std::make_shared<const RenderTimeline>(edited);
  log::Capture logs;
  auto first = run_loads(1.0);
  ASSERT_EQ(first.backgrounds.size(), 1u);
  EXPECT_FALSE(first.backgrounds[0].sample);
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to get source for background image /m/wall.png. Error: "));
  // Clearing the log leaves just the second run's messages for the last check.
  logs.clear();
  previous = first;
  auto second = run_loads(1.1);
  ASSERT_EQ(second.backgrounds.size(), 1u);
  EXPECT_FALSE(logs.contains(log::Level::Error, "Failed to get source"));  // not read again
}

TEST_F(LoadStages, ACaptionSentenceIsReusedWhileItsTimeLasts) {
  RenderTimeline edited = *timeline_of({});
  TranscriptSegmentTrack transcript;
  transcript.segments = {{"Hello", 3.0, 3.5}, {"there.", 3.6, 4.2}, {"Next", 4.25, 5.0}};
  edited.captions = std::make_shared<const Captions>(
      Captions{std::make_shared<const TranscriptSegmentTrack>(transcript), std::make_shared<const CaptionsStyle>()});
  timeline = std::make_shared<const RenderTimeline>(edited);
  // The box 1, 2, 3, 4 is a marker no placement would produce, so finding it proves reuse. The
  // style key is made from the same default style the timeline uses, so a changed style cannot be
  // what forces a lookup.
  auto at_4_2 = [&] {
    previous.emplace();
    previous->captions.emplace();
    previous->captions->start = 3.0;
    previous->captions->end = 4.2;
    previous->captions->style_key = captions_style_key(CaptionsStyle{});
    previous->captions->bounding_box = Rect{1, 2, 3, 4};
  };
  at_4_2();
  auto reused = run_loads(4.2);
  ASSERT_TRUE(reused.captions);
  EXPECT_EQ(reused.captions->bounding_box, (Rect{1, 2, 3, 4}));
  at_4_2();
  auto looked_up = run_loads(4.25);
  ASSERT_TRUE(looked_up.captions);
  // A new sentence arrives without a box; placing one is left to a later step, such as
  // place_default_captions_box.
  EXPECT_FALSE(looked_up.captions->bounding_box);
  EXPECT_EQ(looked_up.captions->start, 4.25);
  EXPECT_EQ(looked_up.captions->end, 5.0);
}

// Runs one frame through three states in turn: without captions none are created, captions without
// a box get the default one, and a box already there, perhaps from an earlier frame, is left as it
// is.
TEST(DefaultCaptionsBox, PlacedOnlyWhenMissing) {
  FrameContext frame;
  place_default_captions_box(1920, 1080, frame);
  EXPECT_FALSE(frame.captions);
  frame.captions.emplace();
  frame.captions->style = std::make_shared<const CaptionsStyle>();
  place_default_captions_box(1920, 1080, frame);
  ASSERT_TRUE(frame.captions->bounding_box);
  EXPECT_FLOAT_EQ(frame.captions->bounding_box->x, 288.0F);
  EXPECT_FLOAT_EQ(frame.captions->bounding_box->y, 896.4F);
  EXPECT_FLOAT_EQ(frame.captions->bounding_box->width, 1344.0F);
  EXPECT_FLOAT_EQ(frame.captions->bounding_box->height, 129.6F);
  frame.captions->bounding_box = Rect{1, 2, 3, 4};
  place_default_captions_box(1920, 1080, frame);
  EXPECT_EQ(frame.captions->bounding_box, (Rect{1, 2, 3, 4}));
}

// With a null canvas the run stops before drawing and succeeds even though the drawing functions
// are unavailable. An empty canvas is enough to make it go on, and it then fails at the
// background, with the stage's name in front of the error.
TEST(StageRunner, WithoutACanvasTheBookkeepingEndsTheFrame) {
  asio::io_context io;
  VideoSourceManager manager{VideoSourceManager::Options{}};
  auto timeline = timeline_of({{{"Camera:0", {{0, 20}}}}, {{0, 20, testing::fullscreen("Camera:0")}}, 0});
  PipelineContext context;
  context.frame_rate = 30;
  context.timeline = timeline.get();
  context.source_manager = &manager;
  context.target_width = 1920;
  context.target_height = 1080;
  FrameContext frame;
  frame.time = 1.0;
  auto done = run_until_done(io, run_video_pipeline(context, frame, nullptr, unavailable_drawing()));
  ASSERT_TRUE(done.has_value()) << done.error().chain();
  ASSERT_EQ(frame.layers.size(), 1u);
  // The layout placed the layer (a 1 x 1 picture fitted on 1920 x 1080) and the animations settled.
  EXPECT_GT(frame.layers[0].bounds.width, 0.0F);
  EXPECT_EQ(frame.layers[0].animated_opacity.value, 1.0F);
  FrameCanvas canvas;
  FrameContext drawn;
  drawn.time = 1.0;
  auto refused = run_until_done(io, run_video_pipeline(context, drawn, &canvas, unavailable_drawing()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().chain(), "render::render_background: Drawing is not available");
}

// The segment runs from 2 to 8, so 5.0 is inside and 9.0 outside. Neither frame has a previous
// one, so no earlier zoom affects the values. The time of the last zoom is the frame's own time
// while zoomed and empty otherwise.
TEST(StageRunner, AZoomSegmentZoomsTheScreenOnItsManualPoint) {
  asio::io_context io;
  VideoSourceManager manager{VideoSourceManager::Options{}};
  RenderTimeline edited = *timeline_of({{{"Screen:0", {{0, 20}}}}, {{0, 20, testing::fullscreen("Screen:0")}}, 0});
  ScreenZoomSegmentTrack zooms;
  zooms.segments.push_back(std::make_shared<const ScreenZoomSegment>(
      ScreenZoomSegment{2, 8, 2.0F, FocusPoint{0.25F, 0.75F}}));
  edited.screen_zoom = std::make_shared<const ScreenZoomSegmentTrack>(zooms);
  auto timeline = std::make_shared<const RenderTimeline>(edited);
  PipelineContext context;
  context.frame_rate = 30;
  context.timeline = timeline.get();
  context.source_manager = &manager;
  context.target_width = 1920;
  context.target_height = 1080;
  struct Row {
    const char* rule;
    double time;
    float zoom;
    std::optional<double> last_zoomed_at;
  };
  const Row rows[] = {
      {"inside the segment the screen zooms on the manual point", 5.0, 2.0F, 5.0},
      {"outside it the screen is not zoomed", 9.0, 1.0F, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rule);
    FrameContext frame;
    frame.time = row.time;
    auto done = run_until_done(io, run_video_pipeline(context, frame, nullptr, unavailable_drawing()));
    ASSERT_TRUE(done.has_value()) << done.error().chain();
    ASSERT_EQ(frame.layers.size(), 1u);
    const auto& screen = frame.layers[0];
    EXPECT_EQ(screen.zoom_factor, row.zoom);
    EXPECT_EQ(screen.last_zoomed_at, row.last_zoomed_at);
    // A focus is present even at zoom 1, where its reason is "default". The check is fatal because
    // the next line reads through the optional.
    ASSERT_TRUE(screen.focus_state);
    EXPECT_EQ(screen.focus_state->reason, row.zoom > 1 ? "manual" : "default");
  }
}

// Without a screen layer, the focus and zoom, blur and zoom-spring stages act on the first layer
// that carries cursor data; a screen layer, when there is one, is chosen over it; a frame with
// neither is left alone.
TEST(StageRunner, TheScreenStagesFallBackToTheFirstLayerWithCursorData) {
  // The stages are called directly on layers made by hand, so this timeline needs just the zoom
  // and the blur. Both run from 0 to 10 and cover the frame's time of 1.0.
  RenderTimeline edited = render_timeline_default();
  ScreenZoomSegmentTrack zooms;
  zooms.segments.push_back(std::make_shared<const ScreenZoomSegment>(ScreenZoomSegment{0, 10, 2.0F, std::nullopt}));
  edited.screen_zoom = std::make_shared<const ScreenZoomSegmentTrack>(zooms);
  ScreenBlurSegmentTrack blurs;
  blurs.segments.push_back(std::make_shared<const ScreenBlurSegment>(
      ScreenBlurSegment{0, 10, Crop{0.25F, 0.25F, 0.5F, 0.5F}, ScreenBlurKind::Black}));
  edited.screen_blur = std::make_shared<const ScreenBlurSegmentTrack>(blurs);
  PipelineContext context;
  context.frame_rate = 30;
  context.timeline = &edited;
  context.target_width = 1920;
  context.target_height = 1080;
  // The source is 400 x 200 and the content 1920 x 960, the same 2:1 aspect, with the animated
  // values at rest on both, so nothing but the stages under test can change a layer.
  const auto layer = [](std::string id, std::optional<TrackContentKind> kind, bool cursor) {
    RenderLayer out;
    out.id = std::move(id);
    out.content_kind = kind;
    out.content_size = {400, 200};
    out.source_rect = {0, 0, 400, 200};
    out.content_rect = {0, 0, 1920, 960};
    out.animated_source = {AnimatedValue::settled(0), AnimatedValue::settled(0), AnimatedValue::settled(400),
                           AnimatedValue::settled(200)};
    out.animated_content = {AnimatedValue::settled(0), AnimatedValue::settled(0), AnimatedValue::settled(1920),
                            AnimatedValue::settled(960)};
    if (cursor) {
      CursorSample sample;
      sample.position = Vec2{0.5F, 0.5F};
      out.cursor_sample = sample;
    }
    return out;
  };
  struct Row {
    const char* rule;
    std::vector<RenderLayer> layers;
    std::optional<std::size_t> chosen;
  };
  // The first row has two layers with cursor data, to show that the earlier one wins. In the
  // second the screen layer comes last and has no cursor data, so neither order nor cursor can
  // explain the choice.
  const Row rows[] = {
      {"the first layer with cursor data",
       {layer("Camera:0", TrackContentKind::Camera, false), layer("Video:0", std::nullopt, true),
        layer("Video:1", std::nullopt, true)},
       1},
      {"a screen layer before it",
       {layer("Video:0", std::nullopt, true), layer("Screen:0", TrackContentKind::Screen, false)},
       1},
      {"neither", {layer("Camera:0", TrackContentKind::Camera, false), layer("Video:0", std::nullopt, false)},
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rule);
    FrameContext frame;
    frame.time = 1.0;
    // A copy, because the stages change the layers in place.
    frame.layers = row.layers;
    ASSERT_TRUE(calculate_screen_focus_and_zoom(context, frame).has_value());
    ASSERT_TRUE(refine_screen_animations(context, frame).has_value());
    ASSERT_TRUE(blur_screen_layer(context, frame).has_value());
    for (std::size_t i = 0; i < frame.layers.size(); ++i) {
      SCOPED_TRACE(frame.layers[i].id);
      // An empty optional is unequal to every index, so in the row that chooses nothing the checks
      // below expect each layer to be untouched.
      const bool chosen = row.chosen == i;
      const auto& l = frame.layers[i];
      EXPECT_EQ(l.zoom_factor, chosen ? 2.0F : 1.0F);
      EXPECT_EQ(l.focus_state.has_value(), chosen);
      EXPECT_EQ(l.last_zoomed_at, chosen ? std::optional<double>(1.0) : std::nullopt);
      EXPECT_EQ(l.blur.has_value(), chosen);
      if (chosen) {
        // The blur's crop is a fraction of the source: 0.25 of 400 and 200 gives 100, 50, and half
        // of each gives 200 x 100. The zoom of 2 does not enter into it.
        EXPECT_EQ(l.blur->source_rect, (Rect{100, 50, 200, 100}));
      }
      const auto* spring = std::get_if<AnimationKind::Spring>(&l.source_animation.value);
      ASSERT_NE(spring, nullptr);
      EXPECT_EQ(spring->stiffness, chosen ? 15.0F : 30.0F) << "the zoom spring only on the chosen layer";
    }
  }
}

}  // namespace
}  // namespace ostrel::render
