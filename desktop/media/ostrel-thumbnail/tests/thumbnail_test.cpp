/*
 * Tests thumbnails end to end, from still images, scripted frames, real videos and recordings cut
 * short, as well as their JSON form. Many of the pictures have four solid quadrants, so reading
 * one pixel in the middle of each shows a wrong turn, flip or channel order. The image and video
 * tests share a temporary directory whose source files are made once by the ffmpeg command, which
 * must be installed. Where exact control over frames is needed, a scripted source takes the
 * decoder's place and records the seeks and reads it gets.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../../ostrel-encode/tests/cut_recording.hpp"
#include "ostrel/test_support/picture_files.hpp"
#include "ostrel/thumbnail/thumbnail.hpp"
#include "ostrel/thumbnail/thumbnail_json.hpp"

namespace ostrel::thumbnail {
namespace {

namespace fs = std::filesystem;
using Rgb = std::array<int, 3>;

constexpr Rgb kRed{255, 0, 0}, kBlue{0, 0, 255}, kGreen{0, 255, 0}, kWhite{255, 255, 255};

// Reads a thumbnail's JPEG back.
RgbImage decode_jpeg_bytes(const std::vector<uint8_t>& bytes, const fs::path& scratch) {
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // it is read back.
  std::ofstream(scratch, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  auto image = decode_image_file(scratch);
  // An EXPECT, because a GoogleTest ASSERT can only be used in a function that returns void.
  EXPECT_TRUE(image.has_value());
  return image ? *image : RgbImage{};
}

// The quadrant colours of a picture: top-left, top-right, bottom-left, bottom-right, each read
// at the middle of its quadrant.
std::array<Rgb, 4> quadrants(const RgbImage& image) {
  std::array<Rgb, 4> out{};
  // Integer division: a 400 x 225 thumbnail is read at columns 100 and 300 and rows 56 and 168.
  const uint32_t xs[] = {image.width / 4, image.width * 3 / 4};
  const uint32_t ys[] = {image.height / 4, image.height * 3 / 4};
  for (int q = 0; q < 4; ++q) {
    // The remainder picks the column and the quotient the row, so q counts left to right, then
    // down.
    const uint8_t* p = image.at(xs[q % 2], ys[q / 2]);
    out[size_t(q)] = {p[0], p[1], p[2]};
  }
  return out;
}

void expect_colours(const std::array<Rgb, 4>& got, const std::array<Rgb, 4>& want, int tolerance) {
  for (size_t q = 0; q < 4; ++q)
    for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(got[q][c], want[q][c], tolerance) << "quadrant " << q << " channel " << c;
}

// Owns the directory of source files for all its tests. It is filled once for the suite, as each
// file costs a run of ffmpeg, and removed after the last test.
class Thumbnails : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps the directories of test runs going on at the same time apart.
    dir_ = new fs::path(fs::temp_directory_path() / ("ostrel-thumbnail-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    // Red, blue / green, white quadrants of 1920 x 1080, then `more` filters.
    auto quads = [](const std::string& more = "") {
      // Two pairs of 960 x 540 sources are joined side by side and the pairs then stacked. `more`
      // lands inside the quoted filter graph and so has to begin with a comma; encoder options go
      // after the returned text instead. In ffmpeg, lime is the full 0, 255, 0 that kGreen
      // expects, while its green is darker.
      return "-f lavfi -i color=c=red:s=960x540:d=0.04 -f lavfi -i color=c=blue:s=960x540:d=0.04 -f lavfi -i color=c=lime:s=960x540:d=0.04 "
             "-f lavfi -i color=c=white:s=960x540:d=0.04 -filter_complex '[0][1]hstack[t];[2][3]hstack[b];[t][b]vstack" +
             more + "' -frames:v 1";
    };
    for (const char* name : {"q.png", "q.jpg", "q.bmp", "q.tiff", "q.webp"}) ffmpeg(quads(), name);
    ffmpeg(quads() + " -c:v libwebp -lossless 1", "lossless.webp");
    // The picture is split in two because one copy is used up making the palette that the other is
    // then mapped to.
    ffmpeg(quads(",split[a][b];[a]palettegen[p];[b][p]paletteuse"), "q.gif");
    // Fully transparent pixels that keep their colours.
    ffmpeg(quads(",format=rgba,colorchannelmixer=aa=0"), "clear.png");
    ffmpeg(quads(",format=rgba,colorchannelmixer=aa=0") + " -c:v libwebp -lossless 1", "clear.webp");
    ffmpeg(quads(",format=rgba,colorchannelmixer=aa=0"), "clear.tiff");
    // A palette of the colours and its transparent entry, which every pixel takes.
    ffmpeg(quads(",format=rgba,colorchannelmixer=aa=0,split[a][b];[a]palettegen=reserve_transparent=1[p];[b][p]"
                 "paletteuse=alpha_threshold=128"),
           "clear.gif");
    ffmpeg("-f lavfi -i color=c=red:s=1080x1920:d=0.04 -frames:v 1", "portrait.png");
    // Taken for a video because of its capitals, this file would be turned by the rotation that
    // the format test asks for, and its size would give that away.
    fs::copy_file(path("q.png"), path("UPPER.PNG"));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static void ffmpeg(const std::string& args, const std::string& name) {
    // The arguments reach the shell as they are, so filter graphs bring their own quotes; only the
    // output path is quoted here.
    const std::string command = "ffmpeg -v error -y " + args + " '" + path(name).string() + "'";
    // A failure ends this helper but not its caller: it is recorded, and the files after it are
    // still made.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static fs::path path(const std::string& name) { return *dir_ / name; }
  static fs::path* dir_;
};
fs::path* Thumbnails::dir_ = nullptr;

TEST_F(Thumbnails, EachImageFormatFitsTheBox) {
  struct Row {
    const char* file;
    int tolerance;  // lossy formats
    // Rows that name no colours expect the four plain quadrants.
    std::array<Rgb, 4> colours{kRed, kBlue, kGreen, kWhite};
  };
  const Row rows[] = {{"q.png", 2},        {"q.jpg", 12}, {"q.bmp", 2},       {"q.tiff", 2}, {"q.webp", 40},
                      {"lossless.webp", 2}, {"q.gif", 12}, {"UPPER.PNG", 2},
                      // Fully transparent: the plain background, whatever colours the pixels keep.
                      {"clear.png", 2, {kWhite, kWhite, kWhite, kWhite}},
                      {"clear.webp", 2, {kWhite, kWhite, kWhite, kWhite}},
                      {"clear.tiff", 2, {kWhite, kWhite, kWhite, kWhite}},
                      {"clear.gif", 2, {kWhite, kWhite, kWhite, kWhite}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    ThumbnailArgs args;
    args.path = path(row.file);
    args.max_width = 400;
    args.max_height = 400;
    // Rotation, mirroring and time are for videos only.
    args.rotation = 90;
    args.mirror = true;
    args.time = 3;
    auto thumb = compute_thumbnail(args);
    ASSERT_TRUE(thumb.has_value()) << thumb.error().message;
    EXPECT_EQ(thumb->format, ThumbnailFormat::Jpeg);
    EXPECT_EQ(thumb->width, 400u);
    // 1920 x 1080 is wider than the square box, so it takes the full width, and 400 / 1.78 gives
    // 225.
    EXPECT_EQ(thumb->height, 225u);
    const RgbImage back = decode_jpeg_bytes(thumb->bytes, path("out.jpg"));
    EXPECT_EQ(back.width, 400u);
    EXPECT_EQ(back.height, 225u);
    // The extra 8 allows for the loss of the thumbnail's own JPEG on top of that of the source
    // format, so a PNG's 2 becomes 10.
    expect_colours(quadrants(back), row.colours, row.tolerance + 8);
  }
  // No box is set here, so the expected 225 x 400 relies on the default one.
  ThumbnailArgs portrait;
  portrait.path = path("portrait.png");
  auto thumb = compute_thumbnail(portrait);
  ASSERT_TRUE(thumb.has_value());
  EXPECT_EQ(std::pair(thumb->width, thumb->height), std::pair(225u, 400u));
}

// Pictures as cameras and editors write them, each shown as every viewer shows it: CMYK and
// YCCK JPEGs, 16-bit grey without colour chunks (sRGB levels, not linear light), EXIF
// orientations, a palette PNG with a transparent band, and a PNG under a JPEG's name.
TEST_F(Thumbnails, PicturesAreShownTheWayUpInTheirTrueColours) {
  namespace pf = test_support::picture_files;
  const auto quads = [](uint32_t w, uint32_t h) -> pf::PixelAt {
    // The size is captured by value because the returned painter is used after this call has
    // ended.
    return [w, h](uint32_t x, uint32_t y) {
      const Rgb c = y < h / 2 ? (x < w / 2 ? kRed : kBlue) : (x < w / 2 ? kGreen : kWhite);
      return pf::Rgb{uint8_t(c[0]), uint8_t(c[1]), uint8_t(c[2])};
    };
  };
  pf::write_jpeg(path("cmyk.jpg"), 320, 180, quads(320, 180), {.colour = pf::JpegColour::Cmyk});
  pf::write_jpeg(path("ycck.jpg"), 320, 180, quads(320, 180), {.colour = pf::JpegColour::Ycck});
  // These EXIF orientations are plain turns without a mirror. 6 and 8 are quarter turns, so their
  // files are stored as 180 x 320 for a picture shown as 320 x 180.
  for (int o : {3, 6, 8}) {
    const bool swap = o != 3;
    pf::write_jpeg(path("orientation" + std::to_string(o) + ".jpg"), swap ? 180 : 320, swap ? 320 : 180,
                   pf::stored_for_orientation(o, 320, 180, quads(320, 180)), {.orientation = o});
  }
  // One level per quadrant. Taken for linear light, they would come out much brighter than the
  // tolerance of 1 allows.
  const uint8_t levels[4] = {40, 80, 170, 220};
  pf::write_grey16_png(path("grey16.png"), 320, 180,
                       [&](uint32_t x, uint32_t y) { return levels[(y < 90 ? 0 : 2) + (x < 160 ? 0 : 1)]; });
  // A band over the top half whose palette colour is magenta and fully transparent.
  pf::write_palette_png(path("band.png"), 320, 180,
                        {{{255, 0, 255}, {0, 255, 0}, {255, 255, 255}},
                         {0},
                         [](uint32_t x, uint32_t y) { return uint8_t(y < 90 ? 0 : x < 160 ? 1 : 2); }});
  pf::write_rgb_png(path("png-named.jpg"), 320, 180, quads(320, 180));
  const Rgb g40{40, 40, 40}, g80{80, 80, 80}, g170{170, 170, 170}, g220{220, 220, 220};
  struct Row {
    const char* file;
    std::array<Rgb, 4> colours;
    int tolerance;
  };
  // The band row expects white in both upper quadrants: transparent pixels must show the
  // background and not the magenta of their palette entry.
  const Row rows[] = {
      {"cmyk.jpg", {kRed, kBlue, kGreen, kWhite}, 12},
      {"ycck.jpg", {kRed, kBlue, kGreen, kWhite}, 12},
      {"orientation3.jpg", {kRed, kBlue, kGreen, kWhite}, 12},
      {"orientation6.jpg", {kRed, kBlue, kGreen, kWhite}, 12},
      {"orientation8.jpg", {kRed, kBlue, kGreen, kWhite}, 12},
      {"grey16.png", {g40, g80, g170, g220}, 1},
      {"band.png", {kWhite, kWhite, kGreen, kWhite}, 2},
      {"png-named.jpg", {kRed, kBlue, kGreen, kWhite}, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    ThumbnailArgs args;
    args.path = path(row.file);
    auto thumb = compute_thumbnail(args);
    // Records the failure and goes on, so that one bad file does not hide the results of the rows
    // after it.
    if (!thumb) {
      ADD_FAILURE() << thumb.error().message;
      continue;
    }
    // 320 x 180 is enlarged to 400 x 225. If orientation 6 or 8 were ignored, the result would be
    // 225 x 400.
    EXPECT_EQ(std::pair(thumb->width, thumb->height), std::pair(400u, 225u)) << "landscape as shown";
    expect_colours(quadrants(decode_jpeg_bytes(thumb->bytes, path("out.jpg"))), row.colours, row.tolerance);
  }
}

TEST(FitWithin, KeepsTheAspectInsideTheBox) {
  struct Row {
    uint32_t w, h, box_w, box_h, out_w, out_h;
  };
  // For 3 x 2 the height is 1000 / 1.5 = 666.67, which rounds up to 667. A box of width 0 has
  // aspect 0, so every picture is wider than it and both sides come out as 0.
  const Row rows[] = {
      {1920, 1080, 400, 400, 400, 225}, {1080, 1920, 400, 400, 225, 400}, {400, 400, 400, 400, 400, 400},
      {100, 50, 400, 300, 400, 200},    {3, 2, 1000, 1000, 1000, 667},    {1920, 1080, 0, 400, 0, 0},
  };
  for (const auto& r : rows) EXPECT_EQ(fit_within(r.w, r.h, r.box_w, r.box_h), std::pair(r.out_w, r.out_h)) << r.w << "x" << r.h;
}

TEST_F(Thumbnails, BadImagesGiveErrorsNotCrashes) {
  auto write = [](const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream(path(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  };
  auto read = [](const std::string& name) {
    std::ifstream in(path(name), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  // A BMP header claiming 60000 x 60000 pixels of 24 bits, without them.
  std::vector<uint8_t> bmp(54, 0);
  // The header's fields are little-endian: the pixel data starts at 54, the info header is 40
  // bytes long, and there is one plane of 24 bits.
  bmp[0] = 'B';
  bmp[1] = 'M';
  bmp[10] = 54;
  bmp[14] = 40;
  // The bytes 0x60 and 0xEA make 0xEA60, which is 60000. They go into the width at 18 and the
  // height at 22, whose upper bytes are already 0.
  for (size_t at : {18u, 22u}) bmp[at] = 0x60, bmp[at + 1] = 0xEA;  // 60000
  bmp[26] = 1;
  bmp[28] = 24;
  write("huge.bmp", bmp);
  // A GIF whose logical screen is 65535 x 65535.
  write("huge.gif", {'G', 'I', 'F', '8', '9', 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0, 0, ',', 0, 0, 0, 0, 1, 0, 1, 0, 0,
                     2, 2, 0x4C, 0x01, 0, ';'});
  for (const char* name : {"q.png", "q.jpg", "q.gif", "q.tiff", "q.webp", "q.bmp"}) {
    auto bytes = read(name);
    // Keeps the first third, so the file begins like a real one and then stops. The noise file
    // below has the same length.
    bytes.resize(bytes.size() / 3);
    write(std::string("cut-") + name, bytes);
    // The fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 rng(42);
    for (auto& b : bytes) b = uint8_t(rng());
    write(std::string("noise-") + name, bytes);
  }
  struct Row {
    std::string file;
    std::string error;  // the message's start
  };
  // The huge rows expect the wording of check_image_size, so the claimed size has to be refused
  // before the lack of pixel data is noticed. The noise files keep their extensions and therefore
  // reach the decoder of the format they are named after.
  const Row rows[] = {
      {"huge.bmp", "Image dimensions 60000x60000 are not supported"},
      {"huge.gif", "Image dimensions 65535x65535 are not supported"},
      {"missing.png", "Failed to open image "},
      {"cut-q.png", "Failed to decode PNG image: "},
      {"cut-q.bmp", "Failed to decode BMP image: truncated pixel data"},
      {"noise-q.png", "Failed to decode PNG image: "},
      {"noise-q.jpg", "Failed to decode JPEG image: "},
      {"noise-q.gif", "Failed to decode GIF image: "},
      {"noise-q.tiff", "Failed to decode TIFF image: "},
      {"noise-q.webp", "Failed to decode WebP image: "},
      {"noise-q.bmp", "Failed to decode BMP image: "},
  };
  for (const auto& row : rows) {
    ThumbnailArgs args;
    args.path = path(row.file);
    auto thumb = compute_thumbnail(args);
    ASSERT_FALSE(thumb.has_value()) << row.file;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(thumb.error().message.rfind(row.error, 0), 0u) << row.file << ": " << thumb.error().message;
  }
  // Cut files of the formats that decode what they have may give a picture or an error; never a crash.
  for (const char* name : {"cut-q.jpg", "cut-q.gif", "cut-q.tiff", "cut-q.webp"}) {
    ThumbnailArgs args;
    args.path = path(name);
    (void)compute_thumbnail(args);
  }
  // A width of 0 makes fit_within return 0 x 0, which has to be refused before the resize.
  ThumbnailArgs empty_box;
  empty_box.path = path("q.png");
  empty_box.max_width = 0;
  auto thumb = compute_thumbnail(empty_box);
  ASSERT_FALSE(thumb.has_value());
  EXPECT_EQ(thumb.error().message, "Thumbnail size 0x0 for a box of 0x400 is not supported");
}

// ---- video frames, through a scripted source in place of the decoder ----

// A 1920 x 1080 frame of the four quadrant colours in `format`.
VideoFrame quad_frame(double time, FramePixelFormat format = FramePixelFormat::Bgra) {
  // Each row has 7680 bytes of pixels and 64 of padding, so code that took the rows to be packed
  // would shear the picture.
  constexpr uint32_t w = 1920, h = 1080, stride = w * 4 + 64;
  auto pixels = std::make_shared<std::vector<uint8_t>>(size_t(stride) * h, 0);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const Rgb c = y < h / 2 ? (x < w / 2 ? kRed : kBlue) : (x < w / 2 ? kGreen : kWhite);
      uint8_t* p = pixels->data() + size_t(y) * stride + size_t(x) * 4;
      const bool bgra = format == FramePixelFormat::Bgra;
      p[0] = uint8_t(bgra ? c[2] : c[0]);
      p[1] = uint8_t(c[1]);
      p[2] = uint8_t(bgra ? c[0] : c[2]);
      p[3] = 255;
    }
  }
  VideoFrame f;
  f.time = time;
  f.width = w;
  f.height = h;
  f.format = format;
  // The plane views the vector without copying it, and the owner set below keeps it alive, so
  // copies of a frame share their pixels.
  f.planes.push_back({*pixels, stride});
  f.owner = pixels;
  return f;
}

// Replays a list of samples and records what was asked of it. After the list it reports the end of
// input or, when endless, repeats the last sample, which needs a list that is not empty.
class ScriptedSource : public VideoFrameSource {
 public:
  explicit ScriptedSource(std::vector<NextSample> script, bool endless = false) : script_(std::move(script)), endless_(endless) {}
  Result<void> seek(double seconds) override {
    // Only recorded: a seek does not move the position in the script.
    seeks.push_back(seconds);
    return {};
  }
  Result<NextSample> next_sample() override {
    ++reads;
    if (next_ < script_.size()) return script_[next_++];
    if (endless_) return script_.back();
    return NextSample(EndOfInput{});
  }
  std::vector<double> seeks;
  int reads = 0;

 private:
  std::vector<NextSample> script_;
  size_t next_ = 0;
  bool endless_;
};

// An opener of `source`, which the test keeps to look at afterwards.
OpenVideoFrames source_of(std::shared_ptr<ScriptedSource> source, VideoFrameRequest* seen = nullptr) {
  return [source, seen](const VideoFrameRequest& request) -> Result<std::unique_ptr<VideoFrameSource>> {
    // compute_thumbnail owns the source it opens and destroys it on return. This wrapper takes
    // that fate and forwards to the shared source, whose counters the test can still read
    // afterwards.
    struct Borrowed : VideoFrameSource {
      explicit Borrowed(std::shared_ptr<ScriptedSource> s) : s(std::move(s)) {}
      Result<void> seek(double t) override { return s->seek(t); }
      Result<NextSample> next_sample() override { return s->next_sample(); }
      std::shared_ptr<ScriptedSource> s;
    };
    // Lets a test check the path, size limit and formats that were asked for.
    if (seen) *seen = request;
    return std::make_unique<Borrowed>(source);
  };
}

TEST_F(Thumbnails, VideoFramesAreTurnedMirroredAndCropped) {
  struct Row {
    const char* what;
    // Empty means that no rotation was asked for, which counts as 0.
    std::optional<int32_t> rotation;
    int32_t frame_rotation;
    bool mirror;
    std::optional<std::pair<uint32_t, uint32_t>> bounds;
    uint32_t width, height;
    std::array<Rgb, 4> colours;
  };
  const Row rows[] = {
      {"as decoded", std::nullopt, 0, false, std::nullopt, 400, 225, {kRed, kBlue, kGreen, kWhite}},
      {"asked 90 on a frame turned 90", 90, 90, false, std::nullopt, 400, 225, {kRed, kBlue, kGreen, kWhite}},
      {"asked -90: a counter-clockwise turn", -90, 0, false, std::nullopt, 225, 400, {kBlue, kWhite, kRed, kGreen}},
      {"asked 90", 90, 0, false, std::nullopt, 225, 400, {kGreen, kRed, kWhite, kBlue}},
      {"asked 180", 180, 0, false, std::nullopt, 400, 225, {kWhite, kGreen, kBlue, kRed}},
      {"45 is no quarter turn", 45, 0, false, std::nullopt, 400, 225, {kRed, kBlue, kGreen, kWhite}},
      {"mirrored", std::nullopt, 0, true, std::nullopt, 400, 225, {kBlue, kRed, kWhite, kGreen}},
      {"content bounds 1280 x 720: the top-left part", std::nullopt, 0, false, std::pair(1280u, 720u), 400, 225,
       {kRed, kBlue, kGreen, kWhite}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    VideoFrameRequest seen;
    // Only this frame carries the row's rotation and bounds, so in the rows that set them, picking
    // the first frame would show in the result.
    VideoFrame second = quad_frame(0.1);
    second.rotation = row.frame_rotation;
    second.content_bounds = row.bounds;
    auto opened = std::make_shared<ScriptedSource>(std::vector<NextSample>{quad_frame(0.0), OtherSample{}, second});
    OpenVideoFrames open = source_of(opened, &seen);
    ThumbnailArgs args;
    args.path = "/recordings/screen.mp4";
    args.rotation = row.rotation;
    args.mirror = row.mirror;
    args.max_width = 400;
    args.max_height = 300;
    auto thumb = compute_thumbnail(args, open);
    ASSERT_TRUE(thumb.has_value()) << thumb.error().message;
    EXPECT_EQ(seen.path, args.path);
    EXPECT_EQ(seen.max_dimension, 400u);
    EXPECT_EQ(seen.accepted, (std::vector{FramePixelFormat::Bgra, FramePixelFormat::Rgba}));
    EXPECT_TRUE(opened->seeks.empty());  // time 0: no seek, the frame at 0 is passed over
    // The table's sizes are for a 400 x 400 box, but the one used is 400 x 300. A portrait frame
    // is held by the height: 300 * 0.5625 = 168.75, which rounds to 169. Landscape results stay at
    // 225 high and fit as they are.
    const uint32_t box_h = row.height > row.width ? 300 : row.height;
    EXPECT_EQ(thumb->width, row.height > row.width ? 169u : row.width);
    EXPECT_EQ(thumb->height, box_h);
    const RgbImage back = decode_jpeg_bytes(thumb->bytes, path("frame.jpg"));
    // Red covers 960 x 540 of the 1280 x 720 crop, which is three quarters of each side. In the
    // thumbnail it ends at column 300, right where quadrants() would read, so points well inside
    // the red and white areas are read instead.
    if (row.bounds) {
      // The crop keeps the red quarter whole and parts of the others.
      EXPECT_NEAR(back.at(40, 40)[0], 255, 12);
      EXPECT_NEAR(back.at(380, 210)[2], 255, 12);
      EXPECT_NEAR(back.at(380, 210)[0], 255, 12);
    } else {
      expect_colours(quadrants(back), row.colours, 12);
    }
  }
}

TEST_F(Thumbnails, VideoFrameSearchAndFailures) {
  ThumbnailArgs args;
  args.path = "/recordings/screen.mov";
  {
    SCOPED_TRACE("a time after the last frame: the latest frame, within 100 samples");
    // The frame at 1.0 is not later than 5, so it only replaces the fallback each time until the
    // limit on samples ends the search.
    auto source = std::make_shared<ScriptedSource>(std::vector<NextSample>{quad_frame(1.0)}, true);
    args.time = 5;
    auto thumb = compute_thumbnail(args, source_of(source));
    ASSERT_TRUE(thumb.has_value()) << thumb.error().message;
    EXPECT_EQ(source->seeks, std::vector<double>{5});
    EXPECT_EQ(source->reads, 100);
  }
  struct Row {
    const char* what;
    std::vector<NextSample> script;
    std::string error;
  };
  VideoFrame nv12 = quad_frame(1.0);
  // Only the label changes. The pixels are not laid out as NV12, which does not matter because the
  // format is refused before a plane is read.
  nv12.format = FramePixelFormat::Nv12;
  VideoFrame small = quad_frame(1.0);
  // Shortens the view and not the vector behind it, so the frame claims more pixels than its plane
  // offers.
  small.planes[0].data = small.planes[0].data.first(1000);
  VideoFrame no_planes = quad_frame(1.0);
  no_planes.planes.clear();
  const Row rows[] = {
      {"audio only", {OtherSample{}, OtherSample{}}, "no video sample found"},
      {"nothing", {}, "no video sample found"},
      {"NV12", {nv12}, "Unsupported format: NV12"},
      {"pixel data smaller than the frame", {small}, "Video sample pixel data is smaller than its frame size"},
      {"no plane", {no_planes}, "Video sample has no pixel data"},
  };
  // Back to 0, so the rows below run without a seek.
  args.time = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto thumb = compute_thumbnail(args, source_of(std::make_shared<ScriptedSource>(row.script)));
    ASSERT_FALSE(thumb.has_value());
    EXPECT_EQ(thumb.error().message, row.error);
  }
  OpenVideoFrames failing = [](const VideoFrameRequest&) -> Result<std::unique_ptr<VideoFrameSource>> {
    return std::unexpected(ThumbnailError{"Failed to open the decoder"});
  };
  // The opener's error has to come through with its wording unchanged.
  EXPECT_EQ(compute_thumbnail(args, failing).error().message, "Failed to open the decoder");
}

// The decoder behind the default opener: a real file, a time in its middle, and the same
// stream tagged to be shown turned by 90 degrees (a copy: the tag survives only a stream copy).
TEST_F(Thumbnails, RealVideoThroughTheDecoder) {
  // Two seconds at 10 frames per second, so a time of 1 has frames on either side of it.
  ffmpeg("-f lavfi -i color=c=red:s=960x540:d=2 -f lavfi -i color=c=blue:s=960x540:d=2 -f lavfi "
         "-i color=c=lime:s=960x540:d=2 -f lavfi -i color=c=white:s=960x540:d=2 -filter_complex "
         "'[0][1]hstack[t];[2][3]hstack[b];[t][b]vstack,format=yuv420p' -r 10 -c:v libx264",
         "quads.mp4");
  ffmpeg("-i '" + path("quads.mp4").string() + "' -c copy -metadata:s:v:0 rotate=90", "turned.mp4");
  // The same picture as VP9 and as SVT-AV1 writes it: decoders whose frame threads can hold
  // back a packet until a frame has been taken out.
  ffmpeg("-i '" + path("quads.mp4").string() + "' -c:v libvpx-vp9 -deadline good -cpu-used 8", "quads.webm");
  ffmpeg("-i '" + path("quads.mp4").string() + "' -c:v libsvtav1 -preset 12", "quads_av1.mp4");
  struct Row {
    const char* file;
    std::optional<int32_t> rotation;
    uint32_t width, height;
  };
  // Asking for no turn undoes the tag's turn, so the tagged file comes out upright.
  const Row rows[] = {{"quads.mp4", std::nullopt, 400, 225}, {"quads.mp4", 0, 400, 225},
                      {"turned.mp4", std::nullopt, 225, 400}, {"turned.mp4", 180, 225, 400},
                      {"quads.webm", std::nullopt, 400, 225},   {"quads_av1.mp4", std::nullopt, 400, 225}};
  // For the tagged file, 180 less a quarter turn is still a quarter turn, so the expected size
  // stays portrait.
  for (const auto& row : rows) {
    // In the trace, -1 marks a row that asks for no rotation.
    SCOPED_TRACE(std::string(row.file) + " " + std::to_string(row.rotation.value_or(-1)));
    ThumbnailArgs args;
    args.path = path(row.file);
    args.time = 1;
    args.rotation = row.rotation;
    auto thumb = compute_thumbnail(args);
    ASSERT_TRUE(thumb.has_value()) << thumb.error().message;
    EXPECT_EQ(std::pair(thumb->width, thumb->height), std::pair(row.width, row.height));
    // Only landscape results have their colours checked, as a quarter turn moves the quadrants.
    // The tolerance is wide because the colours pass through lossy video coding, in some rows
    // twice, and then through JPEG.
    if (row.width == 400) {
      const RgbImage back = decode_jpeg_bytes(thumb->bytes, path("video.jpg"));
      expect_colours(quadrants(back), {kRed, kBlue, kGreen, kWhite}, 24);
    }
  }
  // A missing video must come back as an error with some text; its wording is left open.
  ThumbnailArgs missing;
  missing.path = path("missing.mp4");
  auto failed = compute_thumbnail(missing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().message.empty());
}

// A recording cut before its first whole frame is refused with the decoder's media error (the
// unknown pixel format would abort the process inside libswscale); cut later, the first frame
// makes the thumbnail.
TEST(CutRecordingThumbnail, RefusedBeforeTheFirstFrame) {
  media_test::TempDir dir;
  const auto cuts = media_test::write_cut_recordings(dir.path());
  // With no recordings the loop would check nothing and the test would pass.
  ASSERT_FALSE(cuts.empty());
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.name);
    ThumbnailArgs args;
    args.path = c.path;
    auto thumb = compute_thumbnail(args);
    // Each recording states whether it still holds a whole frame, and that decides which of the
    // two outcomes is expected.
    if (c.holds_frames) {
      ASSERT_TRUE(thumb.has_value()) << thumb.error().message;
      EXPECT_EQ(std::pair(thumb->width, thumb->height), std::pair(400u, 300u));
    } else {
      ASSERT_FALSE(thumb.has_value());
      // Searched for and not compared whole, since the message is a chain that may hold other text
      // around it.
      EXPECT_NE(thumb.error().message.find("Video stream has an unknown pixel format"), std::string::npos)
          << thumb.error().message;
    }
  }
}

TEST(ThumbnailJson, RoundTripsAndNamesWhatItExpected) {
  Thumbnail thumb{ThumbnailFormat::Jpeg, {0xFF, 0xD8, 7}, 400, 225};
  const std::string text = json::to_text(thumb);
  // Pins the exact text: the order of the fields, the format by name and the bytes as an array of
  // numbers, with 0xFF written as 255.
  EXPECT_EQ(text, R"({"format":"Jpeg","bytes":[255,216,7],"width":400,"height":225})");
  auto back = json::from_text<Thumbnail>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->bytes, thumb.bytes);
  EXPECT_EQ(std::pair(back->width, back->height), std::pair(400u, 225u));
  // Each row breaks one thing: the outer type, the format's name, a byte of 256, which is one more
  // than a u8 holds, and a missing field. The message has to name what was expected or absent.
  const std::pair<const char*, const char*> rows[] = {
      {R"("x")", "expected struct Thumbnail"},
      {R"({"format":"Png","bytes":[],"width":1,"height":1})", "unknown variant `Png`, expected `Jpeg`"},
      {R"({"format":"Jpeg","bytes":[256],"width":1,"height":1})", "expected u8"},
      {R"({"bytes":[],"width":1,"height":1})", "missing field `format`"},
  };
  for (const auto& [input, expected] : rows) {
    auto bad = json::from_text<Thumbnail>(input);
    ASSERT_FALSE(bad.has_value()) << input;
    // The expected words may stand anywhere in the error's text.
    EXPECT_NE(bad.error().text().find(expected), std::string::npos) << input << ": " << bad.error().text();
  }
}

}  // namespace
}  // namespace ostrel::thumbnail
