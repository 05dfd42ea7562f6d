#include "ostrel/render/cpu_backend.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "ostrel/async/testing.hpp"
#include "ostrel/cursor_format/cursor_format.hpp"
#include "ostrel/render/build.hpp"
#include "ostrel/store/defaults.hpp"
#include "ostrel/store/gen/types.hpp"
#include "ostrel/store/store_engine.hpp"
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
        "-filter_complex hstack -t 3 -c:v libx264 -g 10 -pix_fmt yuv420p " +
        file.string();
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
  const CustomLayoutSource middle{
      "Screen:0", 0.25F, 0.25F, 0.5F, 0.5F, 0.1F, false, false, CustomLayoutCornerShape::Regular};
  layout.segments.push_back(
      std::make_shared<const LayoutSegment>(LayoutSegment{LayoutKind(LayoutKind::Custom{{middle}}), 0, 3, true}));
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
      {"gradient",
       BackgroundSegmentKind(BackgroundSegmentKind::Gradient{RgbColor{250, 250, 0}, RgbColor{0, 0, 250}}),
       {250, 250, 0},
       {0, 0, 250}},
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

// Frames drawn straight into slots of a shared pool: each frame names its slot, a frame held by
// its reader keeps its pixels while the next ones are drawn, and released slots are used again.
TEST(CpuRenderFrames, FramesAreDrawnIntoSlotsOfTheSharedPool) {
  asio::io_context io;
  shared_pool::SharedPoolConfig config = shared_pool::shared_pool_config_default();
  config.reuse_delay_ms = 0;
  auto pool = shared_pool::shared_pool_producer_new(config);
  RendererOptions options;
  options.frame_rate = 10;
  options.width = 64;
  options.height = 36;
  options.render_mode = RenderMode::VideoOnly;
  options.backend = make_cpu_render_backend();
  options.shared_pool = pool;
  auto renderer = Renderer::create(std::move(options));
  ASSERT_TRUE(renderer.has_value()) << renderer.error().chain();
  // A background of its own colour in each tenth of a second.
  RenderTimeline timeline = render_timeline_default();
  BackgroundSegmentTrack backgrounds;
  for (int i = 0; i < 10; ++i) {
    const auto level = uint8_t(20 * i);
    backgrounds.segments.push_back(std::make_shared<const BackgroundSegment>(BackgroundSegment{
        BackgroundSegmentKind(BackgroundSegmentKind::Solid{RgbColor{level, 0, 0}}), i / 10.0, (i + 1) / 10.0}));
  }
  timeline.background = std::make_shared<const BackgroundSegmentTrack>(backgrounds);
  // The length of the timeline is its video's: one second of a track that no layout shows.
  VideoSegment black;
  black.kind = VideoSegmentKind(VideoSegmentKind::Image{std::nullopt});
  black.segment_end_time = 1;
  VideoTrack track;
  track.id = "Camera:0";
  track.segments.push_back(std::make_shared<const VideoSegment>(black));
  timeline.video.push_back(std::make_shared<const VideoTrack>(track));
  (*renderer)->set_timeline(std::make_shared<const RenderTimeline>(timeline));
  auto next = [&]() -> sample::VideoSamplePtr {
    auto out = run_until_done(io, (*renderer)->render_video_frame(std::nullopt));
    EXPECT_TRUE(out.has_value() && *out);
    if (!out || !*out) return nullptr;
    auto frame = (*out)->sample->resolve(std::chrono::seconds(1));
    EXPECT_TRUE(frame.has_value());
    return frame ? *frame : nullptr;
  };
  const auto held = next();
  ASSERT_TRUE(held);
  for (int i = 1; i < 10; ++i) {
    SCOPED_TRACE(i);
    const auto frame = next();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->shared_descriptor().has_value()) << "the frame names its pool slot";
    EXPECT_EQ(pixel_at(*frame, 10, 10).r, 20 * i);
    EXPECT_EQ(pixel_at(*held, 10, 10).r, 0) << "the held first frame keeps its pixels";
  }
  ASSERT_TRUE(held->shared_descriptor().has_value());
  // One slot for the held frame, and the few the others passed between them.
  EXPECT_LE(pool->slot_count(64 * 36 * 4), 4u);
}

// ---- a project of the store, built into a render timeline and rendered ----

namespace st = ostrel::store;

// The media of a small project, made with the ffmpeg tool: the split screen recording (160x90,
// left red, right blue) with a cursor file holding the pointer still at (120, 45), a yellow
// 64x64 camera.
struct ProjectMedia {
  ProjectMedia() {
    camera = screen.dir / "camera.mp4";
    const std::string command =
        "ffmpeg -v error -y -f lavfi -i color=c=0xffff00:s=64x64:r=10 -t 3 -c:v libx264 -g 10 "
        "-pix_fmt yuv420p " +
        camera.string();
    EXPECT_EQ(std::system(command.c_str()), 0);
    cursor = screen.dir / "split.cursor";
    auto file = cursor::cursor_file_create(cursor);
    EXPECT_TRUE(file.has_value());
    for (int i = 0; i <= 30; ++i) {
      const cursor::CursorEvent event{
          time::Time{i, 10}, 120, 45, 160, 90, cursor::CursorShape::Arrow, cursor::CursorEventKind::Move};
      EXPECT_TRUE(cursor::cursor_file_write_event(*file, event).has_value());
    }
  }
  SplitMedium screen;
  std::filesystem::path camera, cursor;
};

st::SceneTimelineSegment& add_project_segment(st::Scene& scene, const std::string& id, double start, double duration,
                                              st::SceneTimelineSegmentKind kind) {
  st::SceneTimelineSegment& segment = scene.timeline.segments[id];
  segment.id = id;
  segment.start = start;
  segment.duration = duration;
  segment.kind = std::move(kind);
  return segment;
}

// One scene of 3 s: the screen recording in the middle half of the canvas (rounded corners), the
// camera in a square box at the top right, a microphone whose transcript says "Hello world.",
// and a zoom of 2 on the left quarter of the screen from 1 s to 2 s.
st::Project recorded_project(const ProjectMedia& media) {
  st::Project project = st::project_new_default();
  project.id = "p1";
  project.name = "Recorded";
  auto add_media = [&](const std::string& id, st::MediaTrack track, std::filesystem::path location) -> st::Media& {
    st::Media& m = project.medias[id];
    m.id = id;
    m.tracks = {track};
    m.location = location.string();
    return m;
  };
  st::Media& screen = add_media("m-screen", st::MediaTrack::Video, media.screen.file);
  screen.cursor_tracking_location = media.cursor.string();
  screen.hidden_cursor = true;  // the recording has no cursor of its own: the renderer draws it
  add_media("m-camera", st::MediaTrack::Video, media.camera);
  st::Media& mic = add_media("m-mic", st::MediaTrack::Audio, media.screen.dir / "mic.wav");
  st::Transcription transcription;
  transcription.segments.push_back(st::TranscriptionSegment{{{"Hello", 0.2, 0.9}, {"world.", 0.9, 1.6}}});
  mic.transcription_status = st::TranscriptionStatus::Success{transcription};

  st::Scene& scene = project.scenes["s1"];
  scene.id = "s1";
  scene.seq.value = "O";
  st::Take& take = scene.takes["t1"];
  take.id = "t1";
  for (const char* id : {"screen", "camera", "mic"}) {
    st::Clip& clip = take.clips[std::string("c-") + id];
    clip.id = std::string("c-") + id;
    clip.media = std::string("m-") + id;
    clip.start_offset = 0;
  }
  auto video = [](const char* clip_id, st::VideoContentKind kind) {
    st::SceneTimelineSegmentKind::VideoClip clip;
    clip.scene_id = "s1";
    clip.take_id = "t1";
    clip.clip_id = clip_id;
    clip.content_kind = kind;
    return clip;
  };
  add_project_segment(scene, "v-screen", 0, 3, video("c-screen", st::VideoContentKind::Screen));
  add_project_segment(scene, "v-camera", 0, 3, video("c-camera", st::VideoContentKind::Camera));
  st::SceneTimelineSegmentKind::AudioClip voice;
  voice.scene_id = "s1";
  voice.take_id = "t1";
  voice.clip_id = "c-mic";
  voice.content_kind = st::AudioContentKind::Microphone;
  add_project_segment(scene, "a-mic", 0, 3, voice);
  const st::CustomLayoutSource screen_box{
      {st::VideoContentKind::Screen, 0}, 0.25, 0.25, 0.5, 0.5, 0.1, std::nullopt, std::nullopt, std::nullopt};
  const st::CustomLayoutSource camera_box{
      {st::VideoContentKind::Camera, 0}, 0.8, 0.05, 0.15, 48.0 / 180.0, 0, std::nullopt, std::nullopt, std::nullopt};
  add_project_segment(scene, "l-custom", 0, 3,
                      st::SceneTimelineSegmentKind::Layout{st::LayoutKind::Custom{{screen_box, camera_box}}});
  add_project_segment(
      scene, "z-left", 1, 1,
      st::SceneTimelineSegmentKind::ScreenZoom{st::ScreenZoom{2.0, st::ScreenZoomFocusPoint::Position{0.25, 0.5}}});
  return project;
}

// The store holding the project, changed by the commands the editor sends: a grey background, the
// Mac cursor, captions at the bottom.
st::Store store_with_project(st::Project project) {
  st::Store store{st::store_new(), 0};
  store.root.projects["p1"] = std::move(project);
  st::CaptionsStyle captions;
  captions.position = st::CaptionsPosition::Bottom{};
  const st::CommandKind commands[] = {
      st::cmd::ProjectTimelineBackgroundMainKindUpdate{st::BackgroundKind::Solid{st::RgbColor{60, 60, 60}}},
      st::cmd::ProjectTimelineCursorStyleUpdate{st::CursorStyle::Mac},
      st::cmd::ProjectTimelineCaptionsUpdate{captions},
  };
  for (const auto& kind : commands) {
    st::GenericCommand command;
    command.kind = kind;
    command.scope = st::Scope(st::ProjectScope{"p1"});
    auto patches = st::store_handle_command(store, command);
    EXPECT_TRUE(patches.has_value());
    auto records = st::number_patch_records(store.patch_sequence, std::move(*patches));
    EXPECT_TRUE(records.has_value());
    EXPECT_TRUE(st::store_apply_patch_records(store, *records));
  }
  return store;
}

void write_ppm(const sample::VideoSample& frame, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << frame.width() << " " << frame.height() << "\n255\n";
  for (int y = 0; y < int(frame.height()); ++y) {
    for (int x = 0; x < int(frame.width()); ++x) {
      const Rgb p = pixel_at(frame, x, y);
      out.put(char(p.r)).put(char(p.g)).put(char(p.b));
    }
  }
}

// Bright pixels (all channels above 200) in the rectangle: caption text, never the backgrounds,
// the red and blue halves, the yellow camera or the cursor's black arrow.
int white_pixels(const sample::VideoSample& frame, int x0, int y0, int x1, int y1) {
  int count = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const Rgb p = pixel_at(frame, x, y);
      if (p.r > 200 && p.g > 200 && p.b > 200) ++count;
    }
  }
  return count;
}

// Three seconds of the project through the store, the render timeline builder and the renderer:
// in every frame the canvas corners show the background, the layers their pictures inside their
// corners, and the background in the screen's cut corners; the cursor sits on its recorded place
// while the screen is not zoomed; the zoom shows the screen's red left half across the layer;
// the caption's words show in the caption box while they are spoken, and nothing there after.
TEST(CpuRenderFrames, AProjectOfTheStoreBuiltAndRendered) {
  ProjectMedia media;
  asio::io_context io;
  auto provider = std::make_shared<PlaybackStoreProvider>(store_with_project(recorded_project(media)), "p1");
  auto adapter = async::testing::run_to_end(io, build_render_timeline(provider, false));
  ASSERT_TRUE(adapter.has_value()) << adapter.error().message;
  EXPECT_EQ(adapter->duration, 3.0);

  RendererOptions options;
  options.frame_rate = 10;
  options.width = 320;
  options.height = 180;
  options.render_mode = RenderMode::VideoOnly;
  options.hardware_decoding = false;
  options.backend = make_cpu_render_backend({.threads = 2, .fontconfig_file = OSTREL_RENDER_CPU_FONTS});
  auto renderer = Renderer::create(std::move(options));
  ASSERT_TRUE(renderer.has_value()) << renderer.error().chain();
  (*renderer)->set_timeline(std::make_shared<const RenderTimeline>(adapter->timeline));
  int frames = 0;
  for (;;) {
    auto out = run_until_done(io, (*renderer)->render_video_frame(std::nullopt));
    ASSERT_TRUE(out.has_value()) << out.error().chain();
    if (!*out) break;
    const int index = frames++;
    const double t = index / 10.0;
    SCOPED_TRACE(t);
    auto frame = (*out)->sample->resolve(std::chrono::seconds(1));
    ASSERT_TRUE(frame.has_value()) << frame.error().chain();
    const auto& f = **frame;
    // OSTREL_DUMP_FRAMES=<folder> writes each frame there as a PPM picture, to look at.
    if (const char* folder = std::getenv("OSTREL_DUMP_FRAMES"))
      write_ppm(f, fmt::format("{}/frame-{:02}.ppm", folder, index));
    ASSERT_EQ((*out)->metadata.layers.size(), 2u);
    expect_near(pixel_at(f, 0, 0), {60, 60, 60}, 3, "canvas, top left");
    // The camera lies at (256, 9) - (304, 57), square corners, above the screen.
    expect_near(pixel_at(f, 257, 10), {255, 255, 0}, 12, "the camera's top-left corner");
    expect_near(pixel_at(f, 302, 55), {255, 255, 0}, 12, "the camera's bottom-right corner");
    if (t < 1.0) {
      // Before the zoom the screen lies at (80, 45) - (240, 135), corners of radius 18.
      expect_near(pixel_at(f, 319, 179), {60, 60, 60}, 3, "canvas, bottom right");
      expect_near(pixel_at(f, 254, 7), {60, 60, 60}, 6, "outside the camera's top-left corner");
      EXPECT_LT(pixel_at(f, 81, 46).r, 90) << "the screen's cut top-left corner shows no picture";
      EXPECT_LT(pixel_at(f, 238, 133).b, 90) << "the screen's cut bottom-right corner shows no picture";
      expect_near(pixel_at(f, 86, 51), {255, 0, 0}, 12, "inside the screen's rounded top-left corner");
      expect_near(pixel_at(f, 230, 125), {0, 0, 255}, 12, "inside the screen's rounded bottom-right corner");
      expect_near(pixel_at(f, 100, 70), {255, 0, 0}, 12, "left half of the screen");
      expect_near(pixel_at(f, 220, 70), {0, 0, 255}, 12, "right half of the screen");
      // The cursor at (120, 45) of the recording lands on (200, 90): its dark arrow is there.
      EXPECT_LT(pixel_at(f, 201, 92).b, 100) << "the cursor's arrow covers the blue screen at its place";
      expect_near(pixel_at(f, 215, 110), {0, 0, 255}, 12, "beside the cursor");
    }
    if (t >= 1.6 && t < 2.0) {
      // Zoomed twice on the left quarter, the screen grows past the canvas's right edge, its left
      // quarter in the canvas's middle: red reaches across the middle, blue the right edge.
      expect_near(pixel_at(f, 200, 70), {255, 0, 0}, 12, "zoomed: red across the middle");
      expect_near(pixel_at(f, 300, 120), {0, 0, 255}, 12, "zoomed: blue at the right edge");
      expect_near(pixel_at(f, 319, 140), {0, 0, 255}, 12, "zoomed: the screen reaches the canvas's edge");
      EXPECT_GT(pixel_at(f, 100, 12).r, 200) << "zoomed: the screen fills the canvas's height";
    }
    // The bottom caption box: (48, 149.4) - (272, 171).
    const int caption = white_pixels(f, 48, 149, 272, 172);
    if (t >= 0.2 && t <= 1.6) {
      EXPECT_GT(caption, 20) << "caption words are drawn while they are spoken";
    } else if (t >= 1.7) {
      EXPECT_EQ(caption, 0) << "no caption after the sentence";
    }
  }
  EXPECT_EQ(frames, 30);
}

}  // namespace
}  // namespace ostrel::render
