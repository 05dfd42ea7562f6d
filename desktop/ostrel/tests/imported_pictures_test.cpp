// The pictures users bring, each through the tasks as a user's work takes it: imported into a
// project, given its thumbnail, then exported as the screen of a one-second take. Each row is
// checked by the colours where a viewer shows them, in the thumbnail and in the exported video's
// decoded frame: a panorama larger than the renderer draws, CMYK and YCCK JPEGs, a 16-bit grey
// PNG of known levels, phone photos with EXIF orientations 3, 6 and 8, a palette PNG with a
// transparent band, and a PNG under a JPEG's name. The files are made with libjpeg and libpng.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "media_checks.hpp"
#include "ostrel/async/runtime.hpp"
#include "ostrel/render/audio_renderer.hpp"
#include "ostrel/render/cpu_backend.hpp"
#include "ostrel/store/defaults.hpp"
#include "ostrel/task/kinds/kinds.hpp"
#include "ostrel/test_support/one_take_scene.hpp"
#include "ostrel/test_support/picture_files.hpp"
#include "ostrel/test_support/temp_dir.hpp"
#include "tasks/export_video.hpp"
#include "tasks/kinds.hpp"

namespace ostrel::app::tasks {
namespace {

namespace fs = std::filesystem;
namespace pf = ::ostrel::test_support::picture_files;
namespace mc = ::ostrel::test_support::media_checks;

// Colours of the pictures, as they are shown.
constexpr pf::Rgb kPictureRed{255, 0, 0}, kPictureBlue{0, 0, 255}, kPictureGreen{0, 255, 0},
    kPictureWhite{255, 255, 255};
// The project's background behind the picture.
constexpr mc::Rgb kBehind{40, 40, 60};

// Red, blue over green, white, for a picture of `w` x `h` as shown.
pf::PixelAt shown_quadrants(uint32_t w, uint32_t h) {
  return [w, h](uint32_t x, uint32_t y) {
    return y < h / 2 ? (x < w / 2 ? kPictureRed : kPictureBlue) : (x < w / 2 ? kPictureGreen : kPictureWhite);
  };
}

class ImportedPictures : public ::testing::Test {
 protected:
  static inline std::unique_ptr<test_support::TempDir> dir;

  static void SetUpTestSuite() {
    dir = std::make_unique<test_support::TempDir>("ostrel-imported-pictures");
    std::ofstream(path("deepfilternet.tar.gz")) << "";
    std::ofstream(path("nnnoiseless.rnn")) << "";
  }
  static void TearDownTestSuite() { dir.reset(); }
  static fs::path path(const std::string& name) { return dir->path() / name; }

  std::unique_ptr<async::Runtime> runtime = *async::Runtime::create({.worker_threads = 2});

  // The medium `file` as the screen of a one-second take, over the whole 1280 x 720 frame, on a
  // solid background.
  static store::Project project_of(const store::Media& medium) {
    store::Project project = store::project_new_default();
    project.id = "p1";
    project.name = "Pictures";
    project.render_target.width = 1280;
    project.render_target.height = 720;
    auto& source = project.sources["src-screen"];
    source.id = "src-screen";
    source.name = "Screen 1";
    source.kind = capture_support::SourceKind::Screen{};
    source.enabled = true;
    store::Media& m = project.medias["m-picture"] = medium;
    m.id = "m-picture";
    m.project_source = "src-screen";
    m.status = store::MediaStatus::Ready{};
    ::ostrel::test_support::OneTakeScene scene(project);
    scene.take().started_at = 100;
    scene.clip("c-picture", "m-picture").duration = 1.0;
    scene.segment("v-picture", 0, 1.0, scene.video("c-picture", store::VideoContentKind::Screen));
    scene.segment("l-picture", 0, 1.0,
                  store::SceneTimelineSegmentKind::Layout{store::LayoutKind::Custom{{store::CustomLayoutSource{
                      store::LayoutSource{store::VideoContentKind::Screen, 0}, 0, 0, 1, 1, 0, true, std::nullopt,
                      std::nullopt}}}});
    project.timeline.background.main_kind = store::BackgroundKind::Solid{store::RgbColor{40, 40, 60}};
    return project;
  }

  task::TaskOutcome export_project(store::Project project, const fs::path& output) {
    ExportVideoEnvironment e;
    e.backend = [] { return render::make_cpu_render_backend({.threads = 2}); };
    e.audio = render::audio::audio_renderer_factory();
    e.model_paths = [] {
      return std::expected<std::pair<fs::path, fs::path>, std::string>(
          std::pair{path("deepfilternet.tar.gz"), path("nnnoiseless.rnn")});
    };
    ::ostrel::tasks::ExportVideoTaskArgs a;
    a.project = std::move(project);
    a.output_path = task::TaskPath{output.string()};
    a.preferred_video_encoder = store::VideoEncoderKind::Hardware;
    a.resolution_multiplier = 0.5;
    a.fps = 30;
    auto request = std::make_shared<task::TaskRequest>();
    request->id = 9;
    request->kind = "export_video";
    request->args = task::make_task_args(std::move(a));
    task::TaskKindRegistry kinds;
    kinds.add<ExportVideoTask>(export_video_task_run(e));
    return runtime->block_on((*kinds.find("export_video"))(request, std::make_shared<task::NullTaskUpdateSink>()));
  }
};

// A still picture's pixels as packed RGB, decoded by the ffmpeg tool.
std::vector<uint8_t> still_pixels(const fs::path& file, int width, int height) {
  const std::string raw = mc::run_text("ffmpeg -hide_banner -loglevel error -i '" + file.string() +
                                       "' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
  EXPECT_EQ(raw.size(), size_t(width * height * 3));
  return std::vector<uint8_t>(raw.begin(), raw.end());
}

// Where to look in a picture as shown, at fractions of its width and height, and the colour
// expected there (a named colour, or levels within a tolerance).
struct Look {
  double x, y;
  std::string colour;
  mc::Rgb levels{-1, -1, -1};
};

void expect_looks(const std::vector<uint8_t>& frame, int width, int height, const std::vector<Look>& looks,
                  int tolerance, const char* where) {
  for (const Look& look : looks) {
    const mc::Rgb got = mc::pixel(frame, width, look.x, look.y, height);
    SCOPED_TRACE(std::string(where) + " at " + std::to_string(look.x) + ", " + std::to_string(look.y) + ": " +
                 std::to_string(got.r) + " " + std::to_string(got.g) + " " + std::to_string(got.b));
    if (look.levels.r >= 0) {
      EXPECT_NEAR(got.r, look.levels.r, tolerance);
      EXPECT_NEAR(got.g, look.levels.g, tolerance);
      EXPECT_NEAR(got.b, look.levels.b, tolerance);
    } else {
      EXPECT_EQ(mc::colour(got), look.colour);
    }
  }
}

TEST_F(ImportedPictures, EachImportsThumbnailsAndExportsAsAViewerShowsIt) {
  // Stored pictures of a shown 320 x 180.
  pf::write_jpeg(path("cmyk.jpg"), 320, 180, shown_quadrants(320, 180), {.colour = pf::JpegColour::Cmyk});
  pf::write_jpeg(path("ycck.jpg"), 320, 180, shown_quadrants(320, 180), {.colour = pf::JpegColour::Ycck});
  for (int o : {3, 6, 8}) {
    const bool swap = o != 3;
    pf::write_jpeg(path("orientation" + std::to_string(o) + ".jpg"), swap ? 180 : 320, swap ? 320 : 180,
                   pf::stored_for_orientation(o, 320, 180, shown_quadrants(320, 180)), {.orientation = o});
  }
  const uint8_t levels[4] = {40, 80, 170, 220};
  pf::write_grey16_png(path("grey16.png"), 320, 180,
                       [&](uint32_t x, uint32_t y) { return levels[(y < 90 ? 0 : 2) + (x < 160 ? 0 : 1)]; });
  // The top half a band of transparent magenta; green and white below.
  pf::write_palette_png(path("band.png"), 320, 180,
                        {{{255, 0, 255}, kPictureGreen, kPictureWhite},
                         {0},
                         [](uint32_t x, uint32_t y) { return uint8_t(y < 90 ? 0 : x < 160 ? 1 : 2); }});
  pf::write_rgb_png(path("png-named.jpg"), 320, 180, shown_quadrants(320, 180));
  // 20000 x 3000: red left, blue right; beyond the 16384 a side that the renderer draws.
  pf::write_jpeg(path("panorama.jpg"), 20000, 3000,
                 [](uint32_t x, uint32_t) { return x < 10000 ? kPictureRed : kPictureBlue; }, {.quality = 80});

  const std::vector<Look> quadrants = {{0.25, 0.25, "red"}, {0.75, 0.25, "blue"}, {0.25, 0.75, "green"},
                                       {0.75, 0.75, "white"}};
  const auto grey = [](int v) { return mc::Rgb{v, v, v}; };
  struct Row {
    std::string file;
    std::pair<uint32_t, uint32_t> thumbnail;
    std::vector<Look> in_thumbnail, in_export;
    int thumbnail_tolerance = 0, export_tolerance = 0;  // for levels
  };
  const std::vector<Row> rows = {
      {"cmyk.jpg", {400, 225}, quadrants, quadrants},
      {"ycck.jpg", {400, 225}, quadrants, quadrants},
      {"orientation3.jpg", {400, 225}, quadrants, quadrants},
      {"orientation6.jpg", {400, 225}, quadrants, quadrants},
      {"orientation8.jpg", {400, 225}, quadrants, quadrants},
      {"grey16.png",
       {400, 225},
       {{0.25, 0.25, "", grey(40)}, {0.75, 0.25, "", grey(80)}, {0.25, 0.75, "", grey(170)}, {0.75, 0.75, "", grey(220)}},
       {{0.25, 0.25, "", grey(40)}, {0.75, 0.25, "", grey(80)}, {0.25, 0.75, "", grey(170)}, {0.75, 0.75, "", grey(220)}},
       1,
       3},
      // The band over white in the thumbnail; the project's background shows through in the video.
      {"band.png",
       {400, 225},
       {{0.25, 0.25, "white"}, {0.75, 0.25, "white"}, {0.25, 0.75, "green"}, {0.75, 0.75, "white"}},
       {{0.25, 0.25, "", kBehind}, {0.75, 0.25, "", kBehind}, {0.25, 0.75, "green"}, {0.75, 0.75, "white"}},
       0,
       6},
      {"png-named.jpg", {400, 225}, quadrants, quadrants},
      // Fitted across the frame's width, in the middle of its height.
      {"panorama.jpg", {400, 60}, {{0.25, 0.5, "red"}, {0.75, 0.5, "blue"}}, {{0.25, 0.5, "red"}, {0.75, 0.5, "blue"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    // Import, as the import actor runs it: into the project's folder under a name of its own.
    ::ostrel::tasks::ImportMediaTaskArgs import;
    import.project_id = "p1";
    import.file_path.text = path(row.file).string();
    const fs::path imported = path("imported-" + row.file);
    import.target_path.text = imported.string();
    auto medium = runtime->block_on(import_media_run(import, std::make_shared<task::NullTaskUpdateSink>()));
    if (!medium) {
      ADD_FAILURE() << "import: " << medium.error().display();
      continue;
    }
    EXPECT_EQ(medium->tracks, std::vector<store::MediaTrack>{store::MediaTrack::Image});

    ::ostrel::tasks::ComputeThumbnailTaskArgs thumb;
    thumb.project_id = "p1";
    thumb.path.text = imported.string();
    auto shot = runtime->block_on(compute_thumbnail_run(thumb, std::make_shared<task::NullTaskUpdateSink>()));
    if (!shot) {
      ADD_FAILURE() << "thumbnail: " << shot.error().display();
    } else {
      const auto& t = shot->thumbnail;
      EXPECT_EQ(std::pair(t.width, t.height), row.thumbnail);
      const fs::path jpeg = path("thumbnail-" + row.file + ".jpg");
      std::ofstream(jpeg, std::ios::binary).write(reinterpret_cast<const char*>(t.bytes.data()), std::streamsize(t.bytes.size()));
      expect_looks(still_pixels(jpeg, int(t.width), int(t.height)), int(t.width), int(t.height), row.in_thumbnail,
                   row.thumbnail_tolerance, "thumbnail");
    }

    store::Media m;
    m.tracks = medium->tracks;
    m.location = imported.string();
    const fs::path video = path("export-" + row.file + ".mp4");
    auto exported = export_project(project_of(m), video);
    if (!exported) {
      ADD_FAILURE() << "export: " << exported.error().display();
      continue;
    }
    expect_looks(mc::frame_at(video, 0.5, 640, 360), 640, 360, row.in_export, row.export_tolerance, "export");
  }
}

}  // namespace
}  // namespace ostrel::app::tasks
