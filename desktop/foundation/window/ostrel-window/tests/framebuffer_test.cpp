// Native video views: which frames are kept, which views drawn, the fitting maths and the
// composed pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "ostrel/window/framebuffer.hpp"

namespace ostrel::window {
namespace {

// The ratios are fractions of the window's width and height. The argument order differs from
// FramebufferView's: here mode and rotation come before mirrored, so that the most used options
// can be given without the rest.
FramebufferView view_of(std::string channel, double x, double y, double w, double h,
                        std::optional<ViewSizingMode> mode = std::nullopt, int32_t rotation = 0, bool mirrored = false) {
  return FramebufferView{std::move(channel), x, y, w, h, mirrored, mode, rotation};
}

// A packed 4-byte-per-pixel frame owning its bytes.
FrameData packed_frame(FramePixelFormat format, uint32_t width, uint32_t height, const std::vector<Rgba8>& pixels,
                       uint32_t stride = 0) {
  // A stride of 0 means tightly packed rows. A larger one leaves zero bytes after each row's
  // pixels; a non-zero one must be at least width * 4, or a row would be written over the next.
  if (stride == 0) stride = width * 4;
  auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(stride) * height, 0);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // An empty list gives opaque black. Otherwise the list must hold width * height pixels in
      // row order, as the index is not checked.
      const Rgba8 p = pixels.empty() ? Rgba8{0, 0, 0, 255} : pixels[y * width + x];
      uint8_t* out = bytes->data() + y * stride + x * 4;
      if (format == FramePixelFormat::Rgba) {
        out[0] = p.r, out[1] = p.g, out[2] = p.b, out[3] = p.a;
      } else {
        out[0] = p.b, out[1] = p.g, out[2] = p.r, out[3] = p.a;
      }
    }
  }
  FrameData frame;
  frame.format = format;
  frame.width = width;
  frame.height = height;
  // The plane holds a bare pointer into the vector's bytes. The owner set below shares the vector
  // and keeps that pointer valid after this function returns and when the frame is moved or
  // copied.
  frame.planes = {FramePlane{bytes->data(), bytes->size(), stride}};
  frame.owner = bytes;
  return frame;
}

// A frame of one colour: a full-size Y plane, then a plane of U and V byte pairs with half the
// rows. For 16x8 that is 128 bytes of Y and 64 of UV, 192 in all. Both dimensions must be even for
// the planes to add up.
FrameData nv12_frame(uint32_t width, uint32_t height, uint8_t y, uint8_t u, uint8_t v) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(width) * height * 3 / 2);
  std::memset(bytes->data(), y, static_cast<size_t>(width) * height);
  // Starts right behind the Y plane and writes one U, V pair per step.
  for (size_t i = static_cast<size_t>(width) * height; i < bytes->size(); i += 2) (*bytes)[i] = u, (*bytes)[i + 1] = v;
  FrameData frame;
  frame.format = FramePixelFormat::Nv12;
  frame.width = width;
  frame.height = height;
  // Both planes have a stride of `width`: a UV row has half as many samples across, but two bytes
  // for each.
  frame.planes = {FramePlane{bytes->data(), static_cast<size_t>(width) * height, width},
                  FramePlane{bytes->data() + static_cast<size_t>(width) * height,
                             static_cast<size_t>(width) * height / 2, width}};
  frame.owner = bytes;
  return frame;
}

TEST(FramebufferPlacement, FitsAsThePageAsked) {
  struct Row {
    const char* name;
    FramebufferView view;
    uint32_t tw, th;
    int32_t texture_rotation;
    uint32_t w, h;
    ViewPlacement expected;
  };
  // Contain: 1920x1080 in 400x400 becomes 400x225, with (400 - 225) / 2 = 87.5 above it. Fill:
  // only 1080 / 1920 = 0.5625 of the width fits, so crop_x is the whole cut share, 0.4375, both
  // sides together. A quarter turn swaps the picture's sides before fitting. The offset view
  // covers 400x200 at (400, 100); a square picture becomes 200x200 there, centred at x = 400 + 100
  // = 500.
  const Row rows[] = {
      {"contain wide in square", view_of("c", 0, 0, 1, 1, ViewSizingMode::Contain), 1920, 1080, 0, 400, 400,
       {0, 87.5f, 400, 225, 0, 0, 0}},
      {"absent mode is contain", view_of("c", 0, 0, 1, 1), 1920, 1080, 0, 400, 400, {0, 87.5f, 400, 225, 0, 0, 0}},
      {"fill wide in square", view_of("c", 0, 0, 1, 1, ViewSizingMode::Fill), 1920, 1080, 0, 400, 400,
       {0, 0, 400, 400, 0.4375f, 0, 0}},
      {"fill tall in square", view_of("c", 0, 0, 1, 1, ViewSizingMode::Fill), 1080, 1920, 0, 400, 400,
       {0, 0, 400, 400, 0, 0.4375f, 0}},
      {"fill same aspect", view_of("c", 0, 0, 1, 1, ViewSizingMode::Fill), 800, 800, 0, 400, 400,
       {0, 0, 400, 400, 0, 0, 0}},
      {"rotation -90 swaps", view_of("c", 0, 0, 1, 1, ViewSizingMode::Contain, -90), 1920, 1080, 0, 400, 400,
       {87.5f, 0, 225, 400, 0, 0, -90}},
      {"texture rotation cancels", view_of("c", 0, 0, 1, 1, ViewSizingMode::Contain, 90), 1920, 1080, 90, 400, 400,
       {0, 87.5f, 400, 225, 0, 0, 0}},
      {"offset view", view_of("c", 0.5, 0.25, 0.5, 0.5), 100, 100, 0, 800, 400, {500, 100, 200, 200, 0, 0, 0}},
  };
  for (const auto& row : rows) {
    const auto got = place_view(row.view, row.tw, row.th, row.texture_rotation, row.w, row.h);
    EXPECT_FLOAT_EQ(got.origin_x, row.expected.origin_x) << row.name;
    EXPECT_FLOAT_EQ(got.origin_y, row.expected.origin_y) << row.name;
    EXPECT_FLOAT_EQ(got.size_x, row.expected.size_x) << row.name;
    EXPECT_FLOAT_EQ(got.size_y, row.expected.size_y) << row.name;
    EXPECT_NEAR(got.crop_x, row.expected.crop_x, 1e-5) << row.name;
    EXPECT_NEAR(got.crop_y, row.expected.crop_y, 1e-5) << row.name;
    // The view's rotation less the texture's, left signed: -90 stays -90 and is not turned into
    // 270 here.
    EXPECT_EQ(got.rotation_difference, row.expected.rotation_difference) << row.name;
  }
  // The result lies in 0 to 359. C++'s % keeps the sign of the dividend, -450 % 360 being -90, so
  // negative angles need another 360 added to reach 270.
  EXPECT_EQ(normalise_rotation(-90), 270);
  EXPECT_EQ(normalise_rotation(-450), 270);
  EXPECT_EQ(normalise_rotation(720), 0);
}

TEST(FramebufferPlacement, Nv12Conversion) {
  EXPECT_EQ(nv12_to_rgb(16, 128, 128), (Rgba8{0, 0, 0, 255}));
  // 1.164 * (235 - 16) is 254.9, which gives 254 or 255 depending on rounding, so either is
  // accepted.
  const auto white = nv12_to_rgb(235, 128, 128);
  EXPECT_GE(white.r, 254);
  EXPECT_GE(white.g, 254);
  EXPECT_GE(white.b, 254);
  EXPECT_EQ(clear_colour(true), (Rgba8{10, 10, 10, 255}));
  EXPECT_EQ(clear_colour(false), (Rgba8{255, 255, 255, 255}));
}

// A frame is kept only if its channel has an entry in the textures, and entries come from a
// surface's views. The steps build on each other: the same textures and surface go through the
// whole test.
TEST(FramebufferTextureRules, KeepsFramesOnlyForShownChannels) {
  FramebufferTextures textures;
  // No view shows "camera" yet. The update still succeeds, because dropping a frame that nobody
  // shows is not an error.
  ASSERT_TRUE(textures.update_framebuffer_data("camera", packed_frame(FramePixelFormat::Bgra, 4, 4, {})));
  EXPECT_EQ(textures.texture("camera"), nullptr);

  FramebufferSurface surface(1);
  surface.update_framebuffer_views({view_of("camera", 0, 0, 1, 1)}, textures);
  auto padded = packed_frame(FramePixelFormat::Bgra, 1280, 720, {});
  // Odd bounds are rounded down to even ones, so 1279x719 is kept as 1278x718, for BGRA as well as
  // for NV12.
  padded.content_bounds = std::pair<uint32_t, uint32_t>{1279, 719};
  ASSERT_TRUE(textures.update_framebuffer_data("camera", std::move(padded)));
  ASSERT_NE(textures.texture("camera"), nullptr);
  EXPECT_EQ(textures.texture("camera")->width, 1278u);
  EXPECT_EQ(textures.texture("camera")->height, 718u);

  // A row stride wider than the picture is read row by row.
  ASSERT_TRUE(textures.update_framebuffer_data("camera", packed_frame(FramePixelFormat::Bgra, 1280, 720, {}, 5184)));
  // 1280 * 4 is 5120, so each row has 64 bytes of padding. The frame's own stride has to be kept,
  // as one worked out from the width would shift every row after the first.
  EXPECT_EQ(textures.texture("camera")->frame.planes[0].bytes_per_row, 5184u);

  // Format change replaces the frame; the channel going out of every view drops it.
  ASSERT_TRUE(textures.update_framebuffer_data("camera", nv12_frame(64, 32, 16, 128, 128)));
  EXPECT_EQ(textures.texture("camera")->format, FramePixelFormat::Nv12);
  // Taking away the last view of a channel that has a frame removes both the frame and the entry,
  // so the channel list becomes empty.
  surface.update_framebuffer_views({}, textures);
  EXPECT_EQ(textures.texture("camera"), nullptr);
  EXPECT_TRUE(textures.channels().empty());

  // A channel that lost its last view before any frame keeps its entry: a late frame is kept.
  surface.update_framebuffer_views({view_of("player", 0, 0, 1, 1)}, textures);
  surface.update_framebuffer_views({}, textures);
  // The update without views removed nothing here, as "player" had no frame then. Its entry
  // therefore still accepts this one, and the next update without views drops it.
  ASSERT_TRUE(textures.update_framebuffer_data("player", packed_frame(FramePixelFormat::Rgba, 2, 2, {})));
  EXPECT_NE(textures.texture("player"), nullptr);
  surface.update_framebuffer_views({}, textures);
  EXPECT_EQ(textures.texture("player"), nullptr);
}

// Each frame is built valid and then spoilt in one respect, so that the check it is meant for is
// the one that answers. The messages are compared in full.
TEST(FramebufferTextureRules, RefusesFramesThatCannotBeDrawn) {
  FramebufferTextures textures;
  FramebufferSurface surface(1);
  surface.update_framebuffer_views({view_of("c", 0, 0, 1, 1)}, textures);
  // Built 642 wide and then relabelled 641, so the planes are large enough and only the odd width
  // is wrong.
  auto odd = nv12_frame(642, 480, 16, 128, 128);
  odd.width = 641;
  // The bytes are far too few for 100001x10 as well, so the expected message also shows that the
  // dimension limit is checked before the buffer size.
  auto huge = packed_frame(FramePixelFormat::Bgra, 2, 2, {});
  huge.width = 100001;
  huge.height = 10;
  auto no_planes = packed_frame(FramePixelFormat::Rgba, 2, 2, {});
  no_planes.planes.clear();
  auto one_plane = nv12_frame(4, 4, 16, 128, 128);
  one_plane.planes.resize(1);
  auto no_y = nv12_frame(4, 4, 16, 128, 128);
  no_y.planes.clear();
  // A row of four pixels needs 16 bytes. The total length is left at 64, so only the stride is
  // wrong.
  auto short_rows = packed_frame(FramePixelFormat::Bgra, 4, 4, {});
  short_rows.planes[0].bytes_per_row = 8;
  // Four rows of 16 bytes need 64, and the plane now claims 60.
  auto short_buffer = packed_frame(FramePixelFormat::Bgra, 4, 4, {});
  short_buffer.planes[0].length = 60;
  // The UV plane of a 4x4 frame has two rows of four bytes, 8 in all, so 7 is one short.
  auto short_uv = nv12_frame(4, 4, 16, 128, 128);
  short_uv.planes[1].length = 7;
  struct Row {
    FrameData frame;
    std::string_view error;
  };
  // Not const, because the loop moves each frame out of its row. A row's frame must not be used
  // after that.
  Row rows[] = {
      {std::move(odd), "NV12 requires even dimensions, got 641x480"},
      {std::move(huge), "Sample dimensions too large: 100001x10"},
      {std::move(no_planes), "missing plane 0 for RGBA/BGRA"},
      {std::move(one_plane), "missing plane 1 (UV) for NV12"},
      {std::move(no_y), "missing plane 0 (Y) for NV12"},
      {std::move(short_rows), "RGBA upload: source buffer too small for requested dimensions"},
      {std::move(short_buffer), "RGBA upload: source buffer too small (need 64, have 60)"},
      {std::move(short_uv), "NV12 upload: UV source buffer too small (need 8, have 7)"},
  };
  // A good frame goes in first, so the loop can check that a refusal neither removes nor replaces
  // it.
  ASSERT_TRUE(textures.update_framebuffer_data("c", packed_frame(FramePixelFormat::Rgba, 2, 2, {})));
  for (auto& row : rows) {
    const auto result = textures.update_framebuffer_data("c", std::move(row.frame));
    ASSERT_FALSE(result.has_value()) << row.error;
    EXPECT_EQ(result.error(), row.error);
    // A refused frame leaves the previous one in place.
    ASSERT_NE(textures.texture("c"), nullptr);
    EXPECT_EQ(textures.texture("c")->width, 2u);
  }
  // Rounded down to even sizes, bounds of 1x1 leave no picture at all. That counts as success,
  // unlike the refusals above.
  auto empty = packed_frame(FramePixelFormat::Rgba, 2, 2, {});
  empty.content_bounds = std::pair<uint32_t, uint32_t>{1, 1};
  EXPECT_TRUE(textures.update_framebuffer_data("c", std::move(empty)));
}

// Twelve views go in. Sorted by channel, the first eight are a, a, ab, b, c, d, e and f; the limit
// counts both views of "a", and only then do they become one, so seven remain and "g" is not moved
// up.
TEST(FramebufferTextureRules, DrawsAtMostEightViewsByChannelName) {
  FramebufferTextures textures;
  FramebufferSurface surface(7);
  std::vector<FramebufferView> views;
  for (const char* name : {"j", "b", "i", "a", "h", "c", "g", "d", "f", "e"}) views.push_back(view_of(name, 0, 0, 1, 1));
  views.push_back(view_of("ab", 0, 0, 1, 1));
  views.push_back(view_of("a", 0.5, 0, 0.5, 1));
  surface.update_framebuffer_views(views, textures);
  std::vector<std::string> names;
  for (const auto& view : surface.drawn_views()) names.push_back(view.channel);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "ab", "b", "c", "d", "e", "f"}));
  // Of two views on one channel the one given later wins: x 0.5, not 0. The order of equal names
  // must therefore survive the sorting.
  EXPECT_EQ(surface.drawn_views().front().x_ratio, 0.5);
  // Only the channels that are drawn get an entry, so those cut by the limit have none.
  EXPECT_EQ(textures.channels().size(), 7u);
}

// The composed window as tightly packed BGRA rows. at() swaps the bytes back into an Rgba8 and
// does not check its range, so callers keep x below width and y below height.
struct Picture {
  uint32_t width, height;
  std::vector<uint8_t> bgra;
  Rgba8 at(uint32_t x, uint32_t y) const {
    const uint8_t* p = bgra.data() + (static_cast<size_t>(y) * width + x) * 4;
    return Rgba8{p[2], p[1], p[0], p[3]};
  }
};

// The buffer starts as 0xcd bytes, so a pixel that the composer leaves out shows up as a wrong
// colour instead of passing for black. A new composer for every call means that nothing carries
// over from an earlier picture.
Picture compose(const FramebufferSurface& surface, const FramebufferTextures& textures, bool dark, uint32_t w,
                uint32_t h, size_t threads = 1) {
  FramebufferComposer composer(threads);
  Picture picture{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 0xcd)};
  composer.compose(surface, textures, dark, w, h, picture.bgra.data(), static_cast<size_t>(w) * 4);
  return picture;
}

// 4x4 in four 2x2 blocks: red, green / blue, white.
std::vector<Rgba8> quadrants() {
  const Rgba8 red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255}, white{255, 255, 255, 255};
  std::vector<Rgba8> out;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) out.push_back(y < 2 ? (x < 2 ? red : green) : (x < 2 ? blue : white));
  }
  return out;
}

// Contain makes the 4x4 picture 40x40 at x 20 to 60, so a quadrant is 20 pixels wide and (30, 10)
// is the middle of the top left one. Fill scales it to 80x80 and shows the middle 40 rows, with
// the colours changing at y = 20. The quarter view covers x 40 to 80 and y 0 to 20 with its
// picture at x 50 to 70: (42, 10) is a band inside the view and takes the view's background, (60,
// 30) lies outside and takes the clear colour.
TEST(FramebufferComposition, PlacesOrientsAndColoursPixels) {
  const Rgba8 red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255}, white{255, 255, 255, 255};
  const Rgba8 light_bg = view_background_colour(false);
  const Rgba8 dark_bg = view_background_colour(true);
  struct Probe {
    uint32_t x, y;
    Rgba8 colour;
  };
  struct Row {
    const char* name;
    FramebufferView view;
    FramePixelFormat format;
    bool dark;
    std::vector<Probe> probes;
  };
  // The target is 80x40; quadrant probes sit in the middle of each quadrant's block.
  const Row rows[] = {
      {"contain leaves side bands", view_of("v", 0, 0, 1, 1, ViewSizingMode::Contain), FramePixelFormat::Bgra, false,
       {{10, 20, light_bg}, {70, 20, light_bg}, {30, 10, red}, {50, 10, green}, {30, 30, blue}, {50, 30, white}}},
      {"rgba bytes", view_of("v", 0, 0, 1, 1, ViewSizingMode::Contain), FramePixelFormat::Rgba, true,
       {{10, 20, dark_bg}, {30, 10, red}, {50, 30, white}}},
      {"fill crops top and bottom", view_of("v", 0, 0, 1, 1, ViewSizingMode::Fill), FramePixelFormat::Bgra, false,
       {{10, 2, red}, {60, 2, green}, {10, 37, blue}, {60, 37, white}}},
      {"mirrored", view_of("v", 0, 0, 1, 1, ViewSizingMode::Contain, 0, true), FramePixelFormat::Bgra, false,
       {{30, 10, green}, {50, 10, red}, {30, 30, white}, {50, 30, blue}}},
      // Turned a quarter clockwise: the bottom-left block comes to the top left.
      {"rotated 90", view_of("v", 0, 0, 1, 1, ViewSizingMode::Contain, 90), FramePixelFormat::Bgra, false,
       {{30, 10, blue}, {50, 10, red}, {30, 30, white}, {50, 30, green}}},
      {"rotated 180", view_of("v", 0, 0, 1, 1, ViewSizingMode::Contain, 180), FramePixelFormat::Bgra, false,
       {{30, 10, white}, {50, 10, blue}, {30, 30, green}, {50, 30, red}}},
      {"rotated -90", view_of("v", 0, 0, 1, 1, ViewSizingMode::Contain, -90), FramePixelFormat::Bgra, false,
       {{30, 10, green}, {50, 10, white}, {30, 30, red}, {50, 30, blue}}},
      // Mirror first, then rotation.
      {"mirrored then rotated 90", view_of("v", 0, 0, 1, 1, ViewSizingMode::Contain, 90, true), FramePixelFormat::Bgra,
       false, {{30, 10, red}, {50, 10, blue}, {30, 30, green}, {50, 30, white}}},
      {"quarter view", view_of("v", 0.5, 0, 0.5, 0.5, ViewSizingMode::Contain), FramePixelFormat::Bgra, false,
       {{10, 20, clear_colour(false)}, {42, 10, light_bg}, {55, 5, red}, {65, 15, white}, {60, 30, clear_colour(false)}}},
  };
  for (const auto& row : rows) {
    FramebufferTextures textures;
    FramebufferSurface surface(1);
    // The view has to be set before the frame arrives, or the frame would be dropped and the
    // placeholder drawn.
    surface.update_framebuffer_views({row.view}, textures);
    ASSERT_TRUE(textures.update_framebuffer_data("v", packed_frame(row.format, 4, 4, quadrants())));
    // Composed on one thread as the reference. The comparison below uses three, which cannot share
    // 40 rows evenly, so bands of unequal height are covered too.
    const auto picture = compose(surface, textures, row.dark, 80, 40);
    for (const auto& probe : row.probes) {
      EXPECT_EQ(picture.at(probe.x, probe.y), probe.colour) << row.name << " at " << probe.x << "," << probe.y;
    }
    // Bands of rows on several threads give the same picture.
    EXPECT_EQ(compose(surface, textures, row.dark, 80, 40, 3).bgra, picture.bgra) << row.name;
  }
}

TEST(FramebufferComposition, Nv12PlaceholderAndEmptyWindows) {
  FramebufferTextures textures;
  FramebufferSurface surface(1);
  // Empty window: the clear colour everywhere.
  auto picture = compose(surface, textures, true, 16, 8);
  // ASSERT stops at the first wrong pixel instead of reporting up to 128 of them.
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 16; ++x) ASSERT_EQ(picture.at(x, y), clear_colour(true));
  }
  // A view without a frame yet: the 1x1 black placeholder, fitted like any picture.
  surface.update_framebuffer_views({view_of("p", 0, 0, 1, 1)}, textures);
  picture = compose(surface, textures, false, 16, 8);
  // The square placeholder becomes 8x8 at x 4 to 12, so (8, 4) is inside it and (1, 4) is in the
  // left band.
  EXPECT_EQ(picture.at(8, 4), (Rgba8{0, 0, 0, 255}));
  EXPECT_EQ(picture.at(1, 4), view_background_colour(false));
  // NV12 frames are converted with the studio-range coefficients.
  ASSERT_TRUE(textures.update_framebuffer_data("p", nv12_frame(16, 8, 235, 128, 128)));
  picture = compose(surface, textures, false, 16, 8);
  EXPECT_GE(picture.at(8, 4).r, 254);
  ASSERT_TRUE(textures.update_framebuffer_data("p", nv12_frame(16, 8, 81, 90, 240)));
  picture = compose(surface, textures, false, 16, 8);
  // Worked out by the conversion function, so the composer is checked against it first; the fixed
  // colour below then pins the function itself. Its negative green and blue are clamped to 0.
  const auto expected = nv12_to_rgb(81, 90, 240);
  const auto got = picture.at(8, 4);
  EXPECT_EQ(got, expected);
  // 1.164 (81 - 16) + 1.596 (240 - 128) = 254.4; 1.164 * 65 - 0.392 * -38 - 0.813 * 112 = -0.3;
  // 1.164 * 65 + 2.017 * -38 = -0.99.
  EXPECT_EQ(expected, (Rgba8{254, 0, 0, 255}));
}

// Drawing order follows the channel name, not the list: "b" is given first and still ends up on
// top of "a".
TEST(FramebufferComposition, LaterChannelCoversEarlierAndAlphaIsPremultiplied) {
  FramebufferTextures textures;
  FramebufferSurface surface(1);
  surface.update_framebuffer_views({view_of("b", 0.25, 0, 0.5, 1, ViewSizingMode::Fill), view_of("a", 0, 0, 1, 1,
                                                                                                  ViewSizingMode::Fill)},
                                   textures);
  ASSERT_TRUE(textures.update_framebuffer_data(
      "a", packed_frame(FramePixelFormat::Rgba, 2, 2, std::vector<Rgba8>(4, Rgba8{255, 0, 0, 255}))));
  // Not premultiplied on input. The composer scales green by alpha, 200 * 128 / 255 = 100.4, and
  // writes 100, while alpha stays 128.
  ASSERT_TRUE(textures.update_framebuffer_data(
      "b", packed_frame(FramePixelFormat::Rgba, 2, 2, std::vector<Rgba8>(4, Rgba8{0, 200, 0, 128}))));
  const auto picture = compose(surface, textures, false, 40, 10);
  // "b" covers x 10 to 30 of the 40 columns, so x = 2 shows "a" alone and x = 20 lies where both
  // overlap.
  EXPECT_EQ(picture.at(2, 5), (Rgba8{255, 0, 0, 255}));
  // No blending: the later view's pixels replace what is under them.
  EXPECT_EQ(picture.at(20, 5), (Rgba8{0, 100, 0, 128}));
}

}  // namespace
}  // namespace ostrel::window

namespace ostrel::window {
namespace {

// An unscaled picture takes the direct paths (texel for texel, chroma columns in pairs); turned
// half round it takes the general one, which samples the same texels: both pictures agree once
// one is turned back, up to a step of the chroma weights (a few levels once converted) that the turned coordinates round
// differently. A noisy picture, so that any misplaced tap shows far beyond that.
TEST(FramebufferComposition, UnscaledPicturesMatchTheGeneralSampling) {
  for (const FramePixelFormat format : {FramePixelFormat::Nv12, FramePixelFormat::Rgba, FramePixelFormat::Bgra}) {
    // Both even, as NV12 requires. The window below has the same size, so the picture is drawn
    // unscaled and without bands.
    const uint32_t w = 96, h = 54;
    // Only a starting frame: format, size, planes and owner are all set again below.
    FrameData frame = format == FramePixelFormat::Nv12 ? nv12_frame(w, h, 0, 0, 0) : nv12_frame(w, h * 8 / 3, 0, 0, 0);
    auto bytes = std::make_shared<std::vector<uint8_t>>(format == FramePixelFormat::Nv12 ? size_t(w) * h * 3 / 2
                                                                                         : size_t(w) * h * 4);
    // A fixed seed, set anew for each format, so a failure can be repeated with the same bytes.
    uint32_t seed = 12345;
    // The unsigned product wraps modulo 2^32, which is well defined. Bits 16 to 23 are taken
    // because the lowest bits of such a generator repeat after very few steps.
    for (auto& b : *bytes) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    if (format != FramePixelFormat::Nv12) {
      // Opaque alpha keeps premultiplying from changing the colours. A random low alpha would
      // darken both pictures and hide differences.
      for (size_t i = 3; i < bytes->size(); i += 4) (*bytes)[i] = 255;
    }
    frame.format = format;
    frame.width = w;
    frame.height = h;
    // From here until the planes are set, the old planes point into a buffer that may already be
    // freed, so nothing may read the frame in between.
    frame.owner = bytes;
    if (format == FramePixelFormat::Nv12) {
      frame.planes = {FramePlane{bytes->data(), size_t(w) * h, w},
                      FramePlane{bytes->data() + size_t(w) * h, size_t(w) * h / 2, w}};
    } else {
      frame.planes = {FramePlane{bytes->data(), bytes->size(), w * 4}};
    }
    Picture pictures[2];
    for (int turned = 0; turned < 2; ++turned) {
      FramebufferTextures textures;
      FramebufferSurface surface(1);
      // Half a turn does not swap the sides, so both passes have the same placement and differ
      // only in how they sample.
      surface.update_framebuffer_views(
          {FramebufferView{"p", 0, 0, 1, 1, false, ViewSizingMode::Contain, turned ? 180 : 0}}, textures);
      // Passed without a move, since the second pass needs the same frame again.
      ASSERT_TRUE(textures.update_framebuffer_data("p", frame));
      pictures[turned] = compose(surface, textures, true, w, h, 2);
    }
    size_t differing = 0;
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        // Half a turn takes (x, y) to (w - 1 - x, h - 1 - y), so (0, 0) is compared with (95, 53).
        const Rgba8 a = pictures[0].at(x, y), b = pictures[1].at(w - 1 - x, h - 1 - y);
        const auto far = [](uint8_t p, uint8_t q) { return std::abs(int(p) - int(q)) > 8; };
        // Colours may differ by up to 8 levels, alpha not at all. Counting gives one failure per
        // format instead of up to 5184.
        if (far(a.r, b.r) || far(a.g, b.g) || far(a.b, b.b) || a.a != b.a) ++differing;
      }
    }
    EXPECT_EQ(differing, 0u) << static_cast<int>(format);
  }
}

}  // namespace
}  // namespace ostrel::window
