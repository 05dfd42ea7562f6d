// The drawing stages of the CPU back end on hand-made frames, against golden PNGs of 320x180
// (written with OSTREL_UPDATE_GOLDEN=1 and checked by eye).
#include <gtest/gtest.h>

#include "canvas_test_support.hpp"
#include "ostrel/render/cpu_backend.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/render/frame_buffer.hpp"

namespace ostrel::render {
namespace {

namespace ct = ostrel::canvas::testing;

sample::VideoSamplePtr pattern_sample(int w, int h) {
  canvas::Picture p = ct::test_pattern(w, h);
  std::vector<sample::OwnedVideoSample::Plane> planes;
  planes.push_back({std::move(p.pixels), uint32_t(w) * 4});
  return std::make_shared<const sample::OwnedVideoSample>(uint32_t(w), uint32_t(h), time::Time{0, 1},
                                                          sample::VideoPixelFormat::RGBA, std::move(planes));
}

AnimatedRect settled_rect(float x, float y, float w, float h) {
  return {AnimatedValue::settled(x), AnimatedValue::settled(y), AnimatedValue::settled(w), AnimatedValue::settled(h)};
}

struct LayerSpec {
  std::string id;
  std::optional<TrackContentKind> kind;
  Rect source, content;
  float radius = 0;
  CustomLayoutCornerShape shape = CustomLayoutCornerShape::Regular;
  float opacity = 1;
  int32_t rotation = 0;
  bool mirrored = false;
  std::optional<LayerBlur> blur;
  std::optional<Rect> previous_content;  // the same layer in the previous frame
};

RenderLayer layer_of(const LayerSpec& spec, const sample::VideoSamplePtr& picture) {
  RenderLayer layer;
  layer.id = spec.id;
  layer.content_kind = spec.kind;
  layer.source_rect = spec.source;
  layer.content_rect = spec.content;
  layer.animated_source = settled_rect(spec.source.x, spec.source.y, spec.source.width, spec.source.height);
  layer.animated_content = settled_rect(spec.content.x, spec.content.y, spec.content.width, spec.content.height);
  layer.animated_corner_radius = AnimatedValue::settled(spec.radius);
  layer.corner_shape = spec.shape;
  layer.animated_opacity = AnimatedValue::settled(spec.opacity);
  layer.rotation = spec.rotation;
  layer.mirrored = spec.mirrored;
  layer.blur = spec.blur;
  layer.motion_blur_strength = spec.kind == TrackContentKind::Screen ? 0.25F : 0.75F;
  layer.sample = picture;
  return layer;
}

// The cursor sprite's box and tilt, and its box in the previous frame.
struct CursorSpec {
  Rect box;
  float rotation = 0;
  std::optional<Rect> previous;
};

struct Scene {
  const char* golden;
  BackgroundSegmentKind background;
  std::vector<LayerSpec> layers;
  bool fast_preview = false;
  std::optional<CursorSpec> cursor;
  sample::VideoSamplePtr background_picture;  // the loaded picture of an Image background
};

CursorState cursor_of(const Rect& box, float rotation, const sample::VideoSamplePtr& sprite) {
  CursorState cursor;
  cursor.x = AnimatedValue::settled(box.x);
  cursor.y = AnimatedValue::settled(box.y);
  cursor.width = AnimatedValue::settled(box.width);
  cursor.height = AnimatedValue::settled(box.height);
  cursor.rotation = AnimatedValue::settled(rotation);
  cursor.sprite = sprite;
  return cursor;
}

canvas::Picture draw_scene(const Scene& scene) {
  RenderTimeline timeline = render_timeline_default();
  BackgroundSegmentTrack backgrounds;
  backgrounds.segments.push_back(std::make_shared<const BackgroundSegment>(BackgroundSegment{scene.background, 0, 10}));
  timeline.background = std::make_shared<const BackgroundSegmentTrack>(backgrounds);

  const auto screen = pattern_sample(256, 144);
  const auto camera = pattern_sample(96, 96);
  FrameContext previous, frame;
  frame.time = 1;
  frame.backgrounds.push_back({scene.background, scene.background_picture});
  for (const auto& spec : scene.layers) {
    const auto& picture = spec.kind == TrackContentKind::Screen ? screen : camera;
    frame.layers.push_back(layer_of(spec, picture));
    LayerSpec before = spec;
    before.content = spec.previous_content.value_or(spec.content);
    previous.layers.push_back(layer_of(before, picture));
  }
  auto backend = make_cpu_render_backend();
  if (scene.cursor) {
    auto arrow = backend->still_pictures()->cursor_picture(CursorImage::MacArrow);
    EXPECT_TRUE(arrow.has_value());
    const auto sprite = std::make_shared<const StillImageSample>(*arrow);
    frame.cursor = cursor_of(scene.cursor->box, scene.cursor->rotation, sprite);
    if (scene.cursor->previous) previous.cursor = cursor_of(*scene.cursor->previous, 0, sprite);
  }
  PipelineContext context;
  context.frame_rate = 30;
  context.previous = &previous;
  context.timeline = &timeline;
  context.target_width = 320;
  context.target_height = 180;
  context.output_size = {320, 180};
  context.fast_preview = scene.fast_preview;

  auto surface = backend->create_surface(320, 180);
  EXPECT_TRUE(surface.has_value());
  auto canvas = (*surface)->begin_frame();
  EXPECT_TRUE(canvas.has_value());
  auto& drawing = backend->drawing();
  for (auto step : {0, 1, 2, 3}) {
    RenderResult<void> done;
    switch (step) {
      case 0: done = drawing.render_background(context, frame, **canvas); break;
      case 1: done = drawing.render_layers(context, frame, **canvas, LayerPass::Screen); break;
      case 2: done = drawing.render_cursor(context, frame, **canvas); break;
      default: done = drawing.render_layers(context, frame, **canvas, LayerPass::Content); break;
    }
    EXPECT_TRUE(done.has_value()) << step << ": " << (done ? "" : done.error().chain());
  }
  auto deferred = (*surface)->read_back(nullptr);
  EXPECT_TRUE(deferred.has_value());
  auto sample = (*deferred)->resolve(std::chrono::seconds(1));
  EXPECT_TRUE(sample.has_value());
  const auto lock = (*sample)->lock();
  return canvas::Picture{320, 180, std::vector<uint8_t>(lock.planes[0].data.begin(), lock.planes[0].data.end())};
}

const BackgroundSegmentKind kGradient(BackgroundSegmentKind::Gradient{RgbColor{40, 60, 120}, RgbColor{200, 120, 60}});
const BackgroundSegmentKind kSolid(BackgroundSegmentKind::Solid{RgbColor{30, 30, 40}});

TEST(CpuRenderDrawing, FramesMatchTheirGoldens) {
  const Scene scenes[] = {
      // An enlarged, sharpened screen with rounded corners and a shadow; a mirrored camera in a
      // squircle at 80% opacity above it; a plain rectangle camera (squircle of radius 0).
      {"cpu_layers",
       kGradient,
       {{"Screen:0", TrackContentKind::Screen, {32, 18, 192, 108}, {24, 14, 272, 140}, 12},
        {"Camera:0", TrackContentKind::Camera, {0, 0, 96, 96}, {220, 100, 80, 64}, 20,
         CustomLayoutCornerShape::Squircle, 0.8F, 0, true},
        {"Camera:1", std::nullopt, {0, 0, 96, 96}, {8, 120, 48, 48}, 0, CustomLayoutCornerShape::Squircle}}},
      // The three screen blur regions, side by side over one screen layer, without shadows.
      {"cpu_blur_regions",
       kSolid,
       {{"Screen:0", TrackContentKind::Screen, {0, 0, 256, 144}, {32, 18, 256, 144}, 8,
         CustomLayoutCornerShape::Regular, 1, 0, false, LayerBlur{{}, {40, 40, 70, 60}, ScreenBlurKind::Pixelated}},
        {"Camera:0", TrackContentKind::Camera, {0, 0, 96, 96}, {200, 30, 100, 100}, 0,
         CustomLayoutCornerShape::Regular, 1, 0, false, LayerBlur{{}, {210, 40, 40, 40}, ScreenBlurKind::Grainy}},
        {"Camera:1", TrackContentKind::Camera, {0, 0, 96, 96}, {120, 110, 60, 60}, 0,
         CustomLayoutCornerShape::Regular, 1, 0, false, LayerBlur{{}, {130, 120, 20, 20}, ScreenBlurKind::Black}}},
       true},
      // A camera moving right (motion blur, strength 0.75), a rotated one, and a screen layer
      // that moved by exactly one pixel on every edge (no blur).
      {"cpu_motion_rotation",
       kSolid,
       {{"Screen:0", TrackContentKind::Screen, {0, 0, 256, 144}, {10, 10, 128, 72}, 6, CustomLayoutCornerShape::Regular,
         1, 0, false, std::nullopt, Rect{9, 9, 128, 72}},
        {"Camera:0", TrackContentKind::Camera, {0, 0, 96, 96}, {160, 20, 64, 64}, 10, CustomLayoutCornerShape::Regular,
         1, 0, false, std::nullopt, Rect{130, 20, 64, 64}},
        {"Camera:1", TrackContentKind::Camera, {0, 0, 96, 96}, {60, 100, 64, 64}, 0, CustomLayoutCornerShape::Regular,
         1, 90}}},
      // Two arrows over the screen and under a camera: one tilted by 20 degrees about its
      // top-left corner, one moving left (motion blur) and half under the camera.
      {"cpu_cursor",
       kSolid,
       {{"Screen:0", TrackContentKind::Screen, {0, 0, 256, 144}, {20, 10, 280, 158}, 8},
        {"Camera:0", TrackContentKind::Camera, {0, 0, 96, 96}, {230, 100, 70, 60}, 8}},
       false,
       CursorSpec{{80, 40, 40, 40}, 20, std::nullopt}},
      {"cpu_cursor_moving",
       kSolid,
       {{"Screen:0", TrackContentKind::Screen, {0, 0, 256, 144}, {20, 10, 280, 158}, 8},
        {"Camera:0", TrackContentKind::Camera, {0, 0, 96, 96}, {230, 100, 70, 60}, 8}},
       false,
       CursorSpec{{210, 90, 40, 40}, 0, Rect{240, 90, 40, 40}}},
  };
  for (const auto& scene : scenes) {
    SCOPED_TRACE(scene.golden);
    ct::expect_golden(scene.golden, draw_scene(scene));
  }
}

// A layer that moved by one pixel has no motion blur, so the pixel just outside its left edge is
// as without movement; with 1.01 pixels it is smeared.
TEST(CpuRenderDrawing, MotionBlurStartsAboveOnePixel) {
  const auto moved_from = [](float previous_x) {
    return draw_scene({"", kSolid,
                       {{"Camera:0", TrackContentKind::Camera, {0, 0, 96, 96}, {100, 40, 96, 96}, 0,
                         CustomLayoutCornerShape::Regular, 1, 0, false, std::nullopt, Rect{previous_x, 40, 96, 96}}}});
  };
  const auto still = moved_from(100);
  struct Case {
    float previous_x;
    bool blurred;
  };
  for (const Case c : {Case{99, false}, Case{98.99F, true}, Case{101, false}, Case{80, true}}) {
    SCOPED_TRACE(c.previous_x);
    const auto picture = moved_from(c.previous_x);
    const uint8_t* got = ct::pixel(picture, 99, 80);
    const uint8_t* want = ct::pixel(still, 99, 80);
    EXPECT_EQ(!std::equal(got, got + 4, want), c.blurred);
  }
}

// A background picture of another aspect is cut to the canvas's aspect about its centre: a 4:3
// picture of 1600 x 1200 on a 16:9 canvas shows its rows 150 to 1050, a 2:1 picture its middle
// columns. Bands outside that part are red and green; inside, blue: every pixel of the frame is
// blue. A picture that failed to load leaves the frame black.
TEST(CpuRenderDrawing, BackgroundPicturesCoverTheCanvasAboutTheirCentre) {
  struct Case {
    const char* name;
    int width, height;
    int inner_from, inner_to;  // the blue band, along y for a tall picture, along x for a wide one
    bool tall;
  };
  const BackgroundSegmentKind image(BackgroundSegmentKind::Image{std::filesystem::path("/w/picture.png")});
  for (const Case& c : {Case{"4:3", 1600, 1200, 150, 1050, true}, Case{"2:1", 2000, 1000, 112, 1889, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> pixels(size_t(c.width) * c.height * 4);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        const int along = c.tall ? y : x;
        uint8_t* p = &pixels[(size_t(y) * c.width + x) * 4];
        p[0] = along < c.inner_from ? 255 : 0;
        p[1] = along >= c.inner_to ? 255 : 0;
        p[2] = along >= c.inner_from && along < c.inner_to ? 255 : 0;
        p[3] = 255;
      }
    }
    std::vector<sample::OwnedVideoSample::Plane> planes;
    planes.push_back({std::move(pixels), uint32_t(c.width) * 4});
    Scene scene{"", image, {}};
    scene.background_picture = std::make_shared<const sample::OwnedVideoSample>(
        uint32_t(c.width), uint32_t(c.height), time::Time{0, 1}, sample::VideoPixelFormat::RGBA, std::move(planes));
    const auto frame = draw_scene(scene);
    int off = 0;
    for (int y = 0; y < 180; ++y) {
      for (int x = 0; x < 320; ++x) {
        const uint8_t* p = ct::pixel(frame, x, y);
        if (p[0] > 4 || p[1] > 4 || p[2] < 251) ++off;
      }
    }
    EXPECT_EQ(off, 0);
  }
  log::Capture logs;
  const auto missing = draw_scene({"", image, {}});
  const uint8_t* p = ct::pixel(missing, 160, 90);
  EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{0, 0, 0, 255}));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "No sample found for background image when rendering"));
}

}  // namespace
}  // namespace ostrel::render
