#include "ostrel/render/cpu_backend.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "render_fakes.hpp"
#include "scripted_decoder.hpp"

namespace ostrel::render {
namespace {

using testing::run_until_done;

struct Rgb {
  int r, g, b;
};

// A 160x90 recording at 10 frames a second: its left half red, its right half blue.
struct SplitMedium {
  SplitMedium() {
    char pattern[] = "/tmp/ostrel-render-cpu-XXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    file = dir / "split.mp4";
    const std::string command =
        "ffmpeg -v error -y -f lavfi -i color=c=0xff0000:s=80x90:r=10 -f lavfi -i color=c=0x0000ff:s=80x90:r=10 "
        "-filter_complex hstack -t 3 -c:v libx264 -g 10 -pix_fmt yuv420p " + file.string();
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  ~SplitMedium() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir, file;
};

Shared<RenderTimeline> split_timeline(const std::filesystem::path& file, BackgroundSegmentKind background) {
  RenderTimeline timeline = render_timeline_default();
  VideoSegment segment;
  segment.kind = VideoSegmentKind(VideoSegmentKind::Video{file, std::nullopt, false});
  segment.segment_start_time = 0;
  segment.segment_end_time = 3;
  VideoTrack track;
  track.id = "Screen:0";
  track.content_kind = TrackContentKind::Screen;
  track.segments.push_back(std::make_shared<const VideoSegment>(segment));
  timeline.video.push_back(std::make_shared<const VideoTrack>(track));
  LayoutSegmentTrack layout;
  // The recording in the middle half of the canvas, corner radius 0.1 of the shorter side.
  const CustomLayoutSource middle{"Screen:0", 0.25F, 0.25F, 0.5F, 0.5F, 0.1F, false, false,
                                  CustomLayoutCornerShape::Regular};
  layout.segments.push_back(std::make_shared<const LayoutSegment>(
      LayoutSegment{LayoutKind(LayoutKind::Custom{{middle}}), 0, 3, true}));
  timeline.layout = std::make_shared<const LayoutSegmentTrack>(layout);
  BackgroundSegmentTrack backgrounds;
  backgrounds.segments.push_back(std::make_shared<const BackgroundSegment>(BackgroundSegment{background, 0, 3}));
  timeline.background = std::make_shared<const BackgroundSegmentTrack>(backgrounds);
  return std::make_shared<const RenderTimeline>(timeline);
}

Rgb pixel_at(const sample::VideoSample& frame, int x, int y) {
  const auto lock = frame.lock();
  const uint8_t* p = lock.planes[0].data.data() + size_t(y) * lock.planes[0].bytes_per_row + size_t(x) * 4;
  return {p[0], p[1], p[2]};
}

void expect_near(Rgb got, Rgb want, int tolerance, const char* where) {
  SCOPED_TRACE(where);
  EXPECT_NEAR(got.r, want.r, tolerance);
  EXPECT_NEAR(got.g, want.g, tolerance);
  EXPECT_NEAR(got.b, want.b, tolerance);
}

struct BackgroundCase {
  const char* name;
  BackgroundSegmentKind kind;
  Rgb top_left, bottom_right;  // the canvas's corner pixels
};

// Three seconds of a real recording at 10 frames a second, drawn on a 320x180 canvas in the
// middle half of the canvas with rounded corners: every frame shows the background in the canvas
// corners and in the layer's cut corners, and the recording's two halves inside the layer.
TEST(CpuRenderFrames, ARealRecordingOverItsBackground) {
  SplitMedium medium;
  const BackgroundCase cases[] = {
      {"solid", BackgroundSegmentKind(BackgroundSegmentKind::Solid{RgbColor{0, 128, 0}}), {0, 128, 0}, {0, 128, 0}},
      // From the top-left corner to the bottom-right one.
      {"gradient", BackgroundSegmentKind(BackgroundSegmentKind::Gradient{RgbColor{250, 250, 0}, RgbColor{0, 0, 250}}),
       {250, 250, 0}, {0, 0, 250}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RendererOptions options;
    options.frame_rate = 10;
    options.width = 320;
    options.height = 180;
    options.render_mode = RenderMode::VideoOnly;
    options.hardware_decoding = false;
    options.backend = make_cpu_render_backend();
    auto renderer = Renderer::create(std::move(options));
    ASSERT_TRUE(renderer.has_value()) << renderer.error().chain();
    (*renderer)->set_timeline(split_timeline(medium.file, c.kind));
    int frames = 0;
    for (;;) {
      auto out = run_until_done(io, (*renderer)->render_video_frame(std::nullopt));
      ASSERT_TRUE(out.has_value()) << out.error().chain();
      if (!*out) break;
      ++frames;
      auto frame = (*out)->sample->resolve(std::chrono::seconds(1));
      ASSERT_TRUE(frame.has_value()) << frame.error().chain();
      ASSERT_EQ((*frame)->width(), 320u);
      ASSERT_EQ((*frame)->height(), 180u);
      ASSERT_EQ((*out)->metadata.layers.size(), 1u);
      const auto& f = **frame;
      // The layer lies at (80, 45) - (240, 135) with corners of radius 18.
      expect_near(pixel_at(f, 0, 0), c.top_left, 3, "canvas, top left");
      expect_near(pixel_at(f, 319, 179), c.bottom_right, 3, "canvas, bottom right");
      expect_near(pixel_at(f, 100, 90), {255, 0, 0}, 12, "left half of the layer");
      expect_near(pixel_at(f, 220, 90), {0, 0, 255}, 12, "right half of the layer");
      expect_near(pixel_at(f, 86, 51), {255, 0, 0}, 12, "inside the rounded top-left corner");
      // Both halves of the picture are without green; the backgrounds, even under the layer's
      // shadow, are not.
      EXPECT_GT(pixel_at(f, 81, 46).g, 40) << "the cut top-left corner shows no picture";
      EXPECT_GT(pixel_at(f, 238, 133).g, 40) << "the cut bottom-right corner shows no picture";
    }
    EXPECT_EQ(frames, 30);
  }
}

}  // namespace
}  // namespace ostrel::render
