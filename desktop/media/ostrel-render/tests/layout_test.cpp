// Layout calculations on a canvas: the placements of each layout kind, the visible source
// region and the write-back into frame layers, against the worked figures of the layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ostrel/log/log.hpp"
#include "ostrel/render/captions_box.hpp"
#include "ostrel/render/layout.hpp"

namespace ostrel::render {
namespace {

// Without a kind the layer counts as neither screen nor camera, and the fit then depends on the
// aspect. Asked for Padding on a 16:9 canvas, a Screen of 2560 x 1600 is padded, but a 1280 x 720
// source with no kind is covered.
LayoutLayerInfo layer_info(std::string id, float w, float h, std::optional<TrackContentKind> kind = std::nullopt) {
  LayoutLayerInfo info;
  info.layer_id = std::move(id);
  info.source_size = {w, h};
  info.content_kind = kind;
  return info;
}

// The defaults describe a plain placement: square corners, free aspect, no overflow. A row may
// stop after the last value it needs, and the loop still compares the omitted ones with these
// defaults, so a flag that turns up unexpectedly fails the row.
struct ExpectedPlacement {
  std::string id;
  Rect bounds;
  float radius = 0;
  bool lock_aspect_ratio = false;
  bool overflow = false;
};

// Rows are filled by position and the expected placements come after the canvas size, so a row has
// to spell out width and height even when it wants 1920 x 1080.
struct LayoutCase {
  const char* rule;
  std::vector<LayoutLayerInfo> infos;
  LayoutKind kind;
  int width = 1920, height = 1080;
  std::vector<ExpectedPlacement> expected;
};

// Bounds are products of float fractions such as 0.7 x 1862.4, which have no exact float value,
// hence the tolerance of a hundredth of a pixel. The checks are non-fatal, so one wrong edge does
// not hide the others.
void expect_rect_near(const Rect& actual, const Rect& expected) {
  EXPECT_NEAR(actual.x, expected.x, 0.01);
  EXPECT_NEAR(actual.y, expected.y, 0.01);
  EXPECT_NEAR(actual.width, expected.width, 0.01);
  EXPECT_NEAR(actual.height, expected.height, 0.01);
}

const LayoutKind kScreenPadding{LayoutKind::Fullscreen{"Screen:0", LayoutFitBehavior::Padding}};
// The main layer is Screen:0 and the side layer Camera:0. An empty size is a case of its own: the
// table expects it to behave as adaptive sizing.
LayoutKind side_kind(std::optional<SideLayoutSizeBehavior> size, LayoutSidePosition position) {
  return LayoutKind{LayoutKind::Side{"Screen:0", std::move(size), "Camera:0", position}};
}
// The strip is a quarter of 1920 wide (480) and stands 48 from the canvas edges, so its height is
// 1080 - 96 = 984, and at the right it starts at 1920 - 48 - 480 = 1392. A 4:3 main 1388.8 wide
// would be centred at x 265.6. It moves by half the strip, 240, to 25.6 when the strip is at the
// right and to 505.6 when it is at the left.
LayoutKind floating_kind(LayoutSidePosition position) {
  return LayoutKind{LayoutKind::FloatingSide{"Screen:0", "Camera:0", position}};
}
LayoutKind corner_kind(std::optional<LayoutCornerShape> shape) {
  return LayoutKind{
      LayoutKind::Corner{"Screen:0", LayoutFitBehavior::Cover, "Camera:0", LayoutCorner::BottomRight, shape}};
}

// Each row's figures can be worked out by hand. Padding takes 24 from both ends of the height:
// 1080 - 48 = 1032. A 16:10 source is then 1032 x 1.6 = 1651.2 wide and centred at (1920 - 1651.2)
// / 2 = 134.4; a 4:3 source is 1376 wide, at 272. The radius of 19.2 is a hundredth of 1920.
TEST(LayoutCalculation, PlacementsOfEveryKind) {
  // The three screens differ in aspect because the adaptive side layout and the padding depend on
  // it. They share an id, so a layout kind built by the helpers fits whichever one a row passes.
  const LayoutLayerInfo screen16x10 = layer_info("Screen:0", 2560, 1600, TrackContentKind::Screen);
  const LayoutLayerInfo screen4x3 = layer_info("Screen:0", 1440, 1080, TrackContentKind::Screen);
  const LayoutLayerInfo screen16x9 = layer_info("Screen:0", 1920, 1080, TrackContentKind::Screen);
  const LayoutLayerInfo camera = layer_info("Camera:0", 1280, 720, TrackContentKind::Camera);
  // Two boxes and three gaps of 19.2 share the width: 1920 - 57.6 = 1862.4, of which the main
  // takes 0.7 = 1303.68 and the side the remaining 558.72. On the square canvas the gap is 10.8
  // and the same split runs down the height: 1080 - 32.4 = 1047.6 gives 733.32 and 314.28.
  const SideLayoutSizeBehavior fixed{SideLayoutSizeBehavior::Fixed{0.7F}};
  // Adaptive sizing gives the main the width its aspect needs at the height of 1041.6 left between
  // the gaps. A 4:3 main takes 1388.8 and leaves 1862.4 - 1388.8 = 473.6 for the side. A 16:9 main
  // would need about 1851.7 and leave under 11 pixels, so the floating layout takes over.
  const SideLayoutSizeBehavior adaptive{SideLayoutSizeBehavior::Adaptive{}};
  // Expected placements are listed with the main layer first, even where the side box stands to
  // its left, because they are compared by index. In the custom row 0.5 and 0.25 of the width give
  // x 960 and width 480, 0.25 and 0.5 of the height give y 270 and height 540, and the radius of
  // 108 is 0.1 of 1080.
  const LayoutCase cases[] = {
      {"padding keeps the source aspect inside a margin of 24",
       {screen16x10},
       kScreenPadding,
       1920,
       1080,
       {{"Screen:0", {134.4F, 24, 1651.2F, 1032}, 19.2F, true, true}}},
      {"cover fills the canvas",
       {screen16x10},
       LayoutKind{LayoutKind::Fullscreen{"Screen:0", LayoutFitBehavior::Cover}},
       1920,
       1080,
       {{"Screen:0", {0, 0, 1920, 1080}}}},
      {"automatic fit: a source of the canvas aspect is covered",
       {layer_info("Video:0", 1280, 720)},
       LayoutKind{LayoutKind::Fullscreen{"Video:0", LayoutFitBehavior::Padding}},
       1920,
       1080,
       {{"Video:0", {0, 0, 1920, 1080}}}},
      {"automatic fit: a 4:3 source is padded",
       {layer_info("Video:0", 1440, 1080)},
       LayoutKind{LayoutKind::Fullscreen{"Video:0", std::nullopt}},
       1920,
       1080,
       {{"Video:0", {272, 24, 1376, 1032}, 19.2F, true, true}}},
      {"a camera fullscreen always covers, whatever the fit",
       {camera},
       LayoutKind{LayoutKind::Fullscreen{"Camera:0", LayoutFitBehavior::Padding}},
       1920,
       1080,
       {{"Camera:0", {0, 0, 1920, 1080}}}},
      {"corner circle at the bottom right",
       {screen16x9, camera},
       corner_kind(LayoutCornerShape::Circle),
       1920,
       1080,
       {{"Screen:0", {0, 0, 1920, 1080}}, {"Camera:0", {1507.2F, 667.2F, 374.4F, 374.4F}, 1920, true, false}}},
      {"corner without a shape is a rounded rectangle",
       {screen16x9, camera},
       corner_kind(std::nullopt),
       1920,
       1080,
       {{"Screen:0", {0, 0, 1920, 1080}}, {"Camera:0", {1593.6F, 753.6F, 288, 288}, 19.2F, false, false}}},
      {"corner without its main layer in the frame places the corner only",
       {camera},
       corner_kind(std::nullopt),
       1920,
       1080,
       {{"Camera:0", {1593.6F, 753.6F, 288, 288}, 19.2F}}},
      {"side, fixed 0.7, side after the main",
       {screen16x9, camera},
       side_kind(fixed, LayoutSidePosition::After),
       1920,
       1080,
       {{"Screen:0", {19.2F, 19.2F, 1303.68F, 1041.6F}, 19.2F},
        {"Camera:0", {1342.08F, 19.2F, 558.72F, 1041.6F}, 19.2F}}},
      {"side, fixed 0.7, side before the main",
       {screen16x9, camera},
       side_kind(fixed, LayoutSidePosition::Before),
       1920,
       1080,
       {{"Screen:0", {597.12F, 19.2F, 1303.68F, 1041.6F}, 19.2F},
        {"Camera:0", {19.2F, 19.2F, 558.72F, 1041.6F}, 19.2F}}},
      {"side on a square canvas stacks the boxes",
       {screen16x9, camera},
       side_kind(fixed, LayoutSidePosition::After),
       1080,
       1080,
       {{"Screen:0", {10.8F, 10.8F, 1058.4F, 733.32F}, 10.8F},
        {"Camera:0", {10.8F, 754.92F, 1058.4F, 314.28F}, 10.8F}}},
      {"side, adaptive, with a 4:3 main",
       {screen4x3, camera},
       side_kind(adaptive, LayoutSidePosition::After),
       1920,
       1080,
       {{"Screen:0", {19.2F, 19.2F, 1388.8F, 1041.6F}, 19.2F, true},
        {"Camera:0", {1427.2F, 19.2F, 473.6F, 1041.6F}, 19.2F}}},
      {"side, adaptive, with a 16:9 main falls back to the floating side layout",
       {screen16x9, camera},
       side_kind(std::nullopt, LayoutSidePosition::After),
       1920,
       1080,
       {{"Screen:0", {0, 0, 1920, 1080}}, {"Camera:0", {1392, 48, 480, 984}, 19.2F}}},
      {"side, adaptive, without the main layer: the side box takes the canvas less the gaps",
       {camera},
       side_kind(adaptive, LayoutSidePosition::After),
       1920,
       1080,
       {{"Camera:0", {19.2F, 19.2F, 1881.6F, 1041.6F}, 19.2F}}},
      {"floating side before: the main is pushed away from the strip",
       {screen4x3, camera},
       floating_kind(LayoutSidePosition::Before),
       1920,
       1080,
       {{"Screen:0", {505.6F, 19.2F, 1388.8F, 1041.6F}, 19.2F, true}, {"Camera:0", {48, 48, 480, 984}, 19.2F}}},
      {"floating side after",
       {screen4x3, camera},
       floating_kind(LayoutSidePosition::After),
       1920,
       1080,
       {{"Screen:0", {25.6F, 19.2F, 1388.8F, 1041.6F}, 19.2F, true}, {"Camera:0", {1392, 48, 480, 984}, 19.2F}}},
      {"floating side without its main still places the strip",
       {camera},
       floating_kind(LayoutSidePosition::After),
       1920,
       1080,
       {{"Camera:0", {1392, 48, 480, 984}, 19.2F}}},
      {"custom boxes are fractions of the canvas",
       {screen16x9, camera},
       LayoutKind{LayoutKind::Custom{{CustomLayoutSource{"Camera:0", 0.5F, 0.25F, 0.25F, 0.5F, 0.1F, true, false,
                                                         CustomLayoutCornerShape::Squircle}}}},
       1920,
       1080,
       {{"Camera:0", {960, 270, 480, 540}, 108, true, false}}},
  };
  // The trace names the row in failures reported from inside expect_rect_near, whose own line
  // number would not tell which case was running.
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.rule);
    auto placements = calculate_layouts(c.infos, c.kind, c.width, c.height);
    ASSERT_TRUE(placements) << placements.error().message;
    // A fatal check, because the loop below indexes the placements by the expected count and would
    // read past the end of a shorter result. It also catches surplus placements, which the loop
    // would not visit.
    ASSERT_EQ(placements->size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      const CalculatedLayout& p = (*placements)[i];
      const ExpectedPlacement& e = c.expected[i];
      EXPECT_EQ(p.layer_id, e.id);
      expect_rect_near(p.bounds, e.bounds);
      EXPECT_NEAR(p.border_radius, e.radius, 0.01);
      EXPECT_EQ(p.lock_aspect_ratio, e.lock_aspect_ratio);
      EXPECT_EQ(p.overflow, e.overflow);
    }
  }
}

// A circle is made by its radius, as the 1920 in the table above shows, so its corner shape
// remains Regular. Squircle has to be passed on as a shape, since a radius alone cannot express
// it.
TEST(LayoutCalculation, CornerShapesOfTheCornerLayout) {
  // Screen:0 is absent on purpose: the main layer is then left out and index 0 is the corner
  // placement.
  const std::vector<LayoutLayerInfo> infos{layer_info("Camera:0", 100, 100)};
  auto squircle = calculate_corner_layout(infos, corner_kind(LayoutCornerShape::Squircle), 1920, 1080);
  ASSERT_TRUE(squircle);
  EXPECT_EQ(squircle->at(0).corner_shape, CustomLayoutCornerShape::Squircle);
  auto circle = calculate_corner_layout(infos, corner_kind(LayoutCornerShape::Circle), 1920, 1080);
  ASSERT_TRUE(circle);
  EXPECT_EQ(circle->at(0).corner_shape, CustomLayoutCornerShape::Regular);
}

// The focus is a fraction of the source, with 0, 0 at its top left and 1, 1 at its bottom right.
// The expected region is in source pixels.
struct RegionCase {
  const char* rule;
  Size2 source, destination;
  float zoom;
  std::optional<Vec2> focus;
  SourceRegion expected;
};

// The region takes the destination's aspect first and is then divided by the zoom. For 2560 x 1600
// on 16:9 the height becomes 2560 x 9 / 16 = 1440, leaving 80 at top and bottom. At zoom 2 a 1920
// x 1080 source shows 960 x 540; a focus of 1, 1 would centre it beyond the source, so the offset
// stops at 1920 - 960 = 960 and 1080 - 540 = 540.
TEST(LayoutCalculation, VisibleSourceRegion) {
  // Infinity and NaN need rows of their own: dividing by infinity would give an empty region, and
  // a NaN compares false with everything, so a plain "less than 1" test would let it through.
  const float inf = std::numeric_limits<float>::infinity();
  const RegionCase cases[] = {
      {"a taller source loses its top and bottom",
       {2560, 1600},
       {1920, 1080},
       1,
       std::nullopt,
       {{0, 80}, {2560, 1440}}},
      {"a zoom of 2 on the bottom-right corner", {1920, 1080}, {1920, 1080}, 2, Vec2{1, 1}, {{960, 540}, {960, 540}}},
      {"a zoom below 1 is no zoom", {1920, 1080}, {1920, 1080}, 0.5F, std::nullopt, {{0, 0}, {1920, 1080}}},
      {"an infinite zoom is no zoom", {1920, 1080}, {1920, 1080}, inf, std::nullopt, {{0, 0}, {1920, 1080}}},
      {"a NaN zoom is no zoom", {1920, 1080}, {1920, 1080}, std::nanf(""), std::nullopt, {{0, 0}, {1920, 1080}}},
      {"a focus outside the source is clamped", {1920, 1080}, {1920, 1080}, 2, Vec2{-3, 7}, {{0, 540}, {960, 540}}},
      {"a wider source loses its sides", {1920, 1080}, {1080, 1080}, 1, std::nullopt, {{420, 0}, {1080, 1080}}},
  };
  for (const RegionCase& c : cases) {
    const SourceRegion r = visible_source_region(c.source, c.destination, c.zoom, c.focus);
    EXPECT_NEAR(r.offset.x, c.expected.offset.x, 0.01) << c.rule;
    EXPECT_NEAR(r.offset.y, c.expected.offset.y, 0.01) << c.rule;
    EXPECT_NEAR(r.size.width, c.expected.size.width, 0.01) << c.rule;
    EXPECT_NEAR(r.size.height, c.expected.size.height, 0.01) << c.rule;
  }
}

// A kind that does not name a layer it needs is an error, unlike a kind that names a layer the
// frame lacks, which succeeds with fewer placements. Screen:0 is in the frame here, so a missing
// source cannot be the cause of these refusals.
TEST(LayoutCalculation, KindsWithoutTheirLayersAreRefused) {
  const std::vector<LayoutLayerInfo> infos{layer_info("Screen:0", 1920, 1080, TrackContentKind::Screen)};
  // The message is compared in full, including the printed form of the kind with None for empty
  // values, so a change to that formatting fails here.
  auto fullscreen =
      calculate_layouts(infos, LayoutKind{LayoutKind::Fullscreen{std::nullopt, std::nullopt}}, 1920, 1080);
  ASSERT_FALSE(fullscreen);
  EXPECT_EQ(fullscreen.error().message,
            "Invalid layout kind for video fullscreen: Fullscreen { layer: None, fit: None }");
  auto corner = calculate_layouts(
      infos,
      LayoutKind{LayoutKind::Corner{"Screen:0", std::nullopt, std::nullopt, LayoutCorner::TopLeft, std::nullopt}}, 1920,
      1080);
  ASSERT_FALSE(corner);
  EXPECT_EQ(corner.error().message, "Invalid layout kind for corner overlay");
  auto floating = calculate_layouts(
      infos, LayoutKind{LayoutKind::FloatingSide{"Screen:0", std::nullopt, LayoutSidePosition::After}}, 1920, 1080);
  ASSERT_FALSE(floating);
  EXPECT_EQ(floating.error().message, "Invalid layout kind for floating side");
  EXPECT_FALSE(calculate_layouts(
      infos, LayoutKind{LayoutKind::Side{std::nullopt, std::nullopt, "Camera:0", LayoutSidePosition::After}}, 1920,
      1080));
  // The calculator for one kind can be called directly, without the dispatch of calculate_layouts,
  // and must then refuse a kind that is not its own.
  EXPECT_FALSE(calculate_screen_fullscreen_layout(infos, LayoutKind{LayoutKind::Custom{}}, 1920, 1080));
}

// A named layer that is absent costs its own placement and one error in the log, while the call
// still succeeds. For fullscreen that leaves an empty list; for a custom layout the remaining
// sources are still placed.
TEST(LayoutCalculation, MissingLayersAreLoggedAndLeftOut) {
  log::Capture capture;
  const std::vector<LayoutLayerInfo> infos{layer_info("Camera:0", 1280, 720, TrackContentKind::Camera)};
  auto fullscreen = calculate_layouts(infos, LayoutKind{LayoutKind::Fullscreen{"Video:3", std::nullopt}}, 1920, 1080);
  ASSERT_TRUE(fullscreen);
  EXPECT_TRUE(fullscreen->empty());
  EXPECT_EQ(capture.count(log::Level::Error, "Main source not found for video fullscreen layout"), 1U);
  // The absent source comes first in the list, so the test also shows that the calculation goes on
  // after a miss instead of stopping there.
  CustomLayoutSource gone{"Screen:9", 0, 0, 1, 1, 0, false, false, CustomLayoutCornerShape::Regular};
  CustomLayoutSource here = gone;
  here.id = "Camera:0";
  auto custom = calculate_layouts(infos, LayoutKind{LayoutKind::Custom{{gone, here}}}, 1920, 1080);
  ASSERT_TRUE(custom);
  ASSERT_EQ(custom->size(), 1U);
  EXPECT_EQ(custom->at(0).layer_id, "Camera:0");
  EXPECT_EQ(capture.count(log::Level::Error, "Source 'Screen:9' not found when calculating custom layout"), 1U);
}

// Both outcomes are a success that holds no layout, so a caller has to test the inner value as
// well as the result. The warnings tell them apart: 2.5 lies beyond the segment from 0 to 1, while
// 0.5 lies inside it but the segment has no kind.
TEST(LayoutCalculation, LayoutAtTimeWarnsWithoutSegmentOrKind) {
  RenderTimeline timeline = render_timeline_default();
  timeline.layout = std::make_shared<const LayoutSegmentTrack>(
      LayoutSegmentTrack{{std::make_shared<const LayoutSegment>(LayoutSegment{std::nullopt, 0, 1, true})}});
  log::Capture capture;
  auto none = calculate_layout_at(timeline, 2.5, {}, 1920, 1080);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Unable to find layout at time 2.5"));
  auto no_kind = calculate_layout_at(timeline, 0.5, {}, 1920, 1080);
  ASSERT_TRUE(no_kind);
  EXPECT_FALSE(*no_kind);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Unable to find layout kind at time 0.5"));
}

// The write-back and the animation work on the geometry, and the id is what a placement is matched
// by, so these tests need nothing else of a render layer.
struct TestLayer : LayerGeometry {
  std::string id;
};

TestLayer loaded_layer(std::string id, Rect source) {
  TestLayer layer;
  layer.id = std::move(id);
  layer.source_rect = source;
  return layer;
}

// Without overflow the source is cropped: the offset 100, 50 is added to the loaded origin 10, 20,
// giving 110, 70. With overflow the source stays whole and the content grows by box size over
// visible size, here 960 / 960 = 1, so the full 1920 x 1080 is laid out and shifted by -480, -270.
TEST(LayoutWriteBack, CropsTheSourceOrGrowsTheContentWithOverflow) {
  CalculatedLayout cropping;
  cropping.layer_id = "Screen:0";
  cropping.bounds = {0, 0, 960, 540};
  cropping.source_offset = {100, 50};
  cropping.source_size = {800, 450};
  cropping.border_radius = 12;
  CalculatedLayout overflowing = cropping;
  overflowing.overflow = true;
  overflowing.source_offset = {480, 270};
  overflowing.source_size = {960, 540};  // a zoom of 2 on the centre of a 1920 x 1080 source

  // The loaded rectangle starts away from 0, 0 so that an offset which replaced the origin,
  // instead of being added to it, would show.
  std::vector<TestLayer> layers{loaded_layer("Screen:0", {10, 20, 1920, 1080})};
  apply_calculated_layouts(std::span(&cropping, 1), layers);
  EXPECT_EQ(layers[0].source_rect, (Rect{110, 70, 800, 450}));
  EXPECT_EQ(layers[0].content_rect, cropping.bounds);
  // The animated values are written at rest on the new target. Any movement comes later, from
  // animate_layer_geometry and the previous frame.
  EXPECT_EQ(layers[0].animated_source.x, AnimatedValue::settled(110));
  EXPECT_EQ(layers[0].animated_corner_radius, AnimatedValue::settled(12));
  EXPECT_EQ(layers[0].corner_radius_target, 12);

  // A fresh layer is needed because the first write-back has already cropped the source rectangle
  // of the old one.
  layers = {loaded_layer("Screen:0", {0, 0, 1920, 1080})};
  apply_calculated_layouts(std::span(&overflowing, 1), layers);
  EXPECT_EQ(layers[0].source_rect, (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(layers[0].content_rect, (Rect{-480, -270, 1920, 1080}));  // twice the box, around the focus
  EXPECT_EQ(layers[0].content_target, layers[0].content_rect);
  EXPECT_EQ(layers[0].bounds, overflowing.bounds);
  EXPECT_TRUE(layers[0].overflow);
}

// Two placements of one layer (a custom layout that names it twice): each crops from the source
// rectangle as loaded, so the second does not add its offset to the first one's.
TEST(LayoutWriteBack, RepeatedPlacementsCropFromTheirOwnOffsets) {
  CalculatedLayout first;
  first.layer_id = "Screen:0";
  first.bounds = {0, 0, 100, 100};
  first.source_offset = {300, 0};
  first.source_size = {1080, 1080};
  // The offsets 300 and 420 are chosen so that adding them up would show as x 720 instead of 420.
  // The boxes differ too, which reveals that the later placement wins.
  CalculatedLayout second = first;
  second.bounds = {200, 0, 100, 100};
  second.source_offset = {420, 0};
  const CalculatedLayout both[] = {first, second};
  std::vector<TestLayer> layers{loaded_layer("Screen:0", {0, 0, 1920, 1080})};
  log::Capture capture;
  // A placement with nothing but an id that no layer has. It is applied in a call of its own, and
  // the checks below show that it changes no geometry and leaves one warning.
  const CalculatedLayout stray = [] {
    CalculatedLayout p;
    p.layer_id = "Camera:5";
    return p;
  }();
  apply_calculated_layouts(std::span(both), layers);
  apply_calculated_layouts(std::span(&stray, 1), layers);
  EXPECT_EQ(layers[0].source_rect, (Rect{420, 0, 1080, 1080}));
  EXPECT_EQ(layers[0].bounds, second.bounds);
  EXPECT_EQ(capture.count(log::Level::Warn, "Layer not found for calculated layout: Camera:5"), 1U);
}

// The pipeline's step of layer bounds: from the previous frame's values of the same layer.
TEST(LayoutAnimation, LayerGeometryMovesFromThePreviousFrame) {
  // The target is a square crop from the middle of the source, (1920 - 1080) / 2 = 420, while the
  // previous frame shows the whole source at full width. Position, size and radius therefore all
  // have a distance to travel.
  CalculatedLayout placement;
  placement.layer_id = "Screen:0";
  placement.bounds = {0, 0, 1080, 1080};
  placement.source_offset = {420, 0};
  placement.source_size = {1080, 1080};
  placement.border_radius = 20;
  TestLayer previous = loaded_layer("Screen:0", {0, 0, 1920, 1080});
  CalculatedLayout wide = placement;
  wide.bounds = {0, 0, 1920, 1080};
  wide.source_offset = {0, 0};
  wide.source_size = {1920, 1080};
  wide.border_radius = 0;
  // The previous layer goes through the same write-back as the current one, so its animated values
  // rest on the wide layout and are a valid starting point for a spring.
  apply_calculated_layout(wide, previous.source_rect, previous);

  const AnimationKind jump{AnimationKind::Jump{}};
  const AnimationKind spring = default_layer_animation();
  // No previous frame: the layout's values at rest.
  TestLayer first = loaded_layer("Screen:0", {0, 0, 1920, 1080});
  apply_calculated_layout(placement, first.source_rect, first);
  animate_layer_geometry(first, nullptr, spring, spring, true, 30);
  EXPECT_EQ(first.animated_content.width.value, 1080.0F);
  EXPECT_EQ(first.animated_source.x.value, 420.0F);
  EXPECT_EQ(first.animated_corner_radius.value, 20.0F);

  // Same content size: the source moves with its kind, then takes the content's aspect (the
  // content jumped to a square, so the 1920 x 1080 source shrinks to 1080 x 1080, x + 420).
  TestLayer same = loaded_layer("Screen:0", {0, 0, 1920, 1080});
  apply_calculated_layout(placement, same.source_rect, same);
  // Undoes the crop that the write-back has just made. With the full source as its target, an x of
  // 420 and a width of 1080 can come only from fitting the source to the content's aspect.
  same.source_rect = {0, 0, 1920, 1080};
  animate_layer_geometry(same, &previous, jump, jump, true, 30);
  EXPECT_EQ(same.animated_content.width.value, 1080.0F);
  EXPECT_EQ(same.animated_source.x.value, 420.0F);
  EXPECT_EQ(same.animated_source.width.value, 1080.0F);

  // Another content size: the source shows its new rectangle at once while the content springs.
  TestLayer other = loaded_layer("Screen:0", {0, 0, 1920, 1080});
  apply_calculated_layout(placement, other.source_rect, other);
  // One step at 30 frames per second is too short for the spring to arrive, so the content width
  // and the radius are checked as lying between the old and the new value instead of against exact
  // figures.
  animate_layer_geometry(other, &previous, spring, spring, false, 30);
  EXPECT_EQ(other.animated_source.x.value, 420.0F);
  EXPECT_EQ(other.animated_source.width.value, 1080.0F);
  EXPECT_GT(other.animated_content.width.value, 1080.0F) << "still on its way from 1920";
  EXPECT_GT(other.animated_corner_radius.value, 0.0F);
  EXPECT_LT(other.animated_corner_radius.value, 20.0F);
}

struct CaptionsBoxCase {
  const char* rule;
  std::optional<CaptionsPosition> position;
  Rect expected;
};

// The default box is 70% of the width (1344), centred at x 288, and 12% of the height (129.6). Top
// and bottom keep 5% of the height, 54, from the edge: 1080 - 54 - 129.6 = 896.4. Center gives
// (1080 - 129.6) / 2 = 475.2. Custom ratios replace these figures altogether.
TEST(CaptionsBox, DefaultBoxByPosition) {
  const CaptionsBoxCase cases[] = {
      {"bottom", CaptionsPosition::Bottom{}, {288, 896.4F, 1344, 129.6F}},
      {"no position is placed like bottom", std::nullopt, {288, 896.4F, 1344, 129.6F}},
      {"top", CaptionsPosition::Top{}, {288, 54, 1344, 129.6F}},
      {"center", CaptionsPosition::Center{}, {288, 475.2F, 1344, 129.6F}},
      {"custom 0, 0, 1, 1 is the whole frame", CaptionsPosition::Custom{0, 0, 1, 1}, {0, 0, 1920, 1080}},
      {"custom ratios scale with the frame", CaptionsPosition::Custom{0.1F, 0.5F, 0.5F, 0.25F}, {192, 540, 960, 270}},
  };
  for (const CaptionsBoxCase& c : cases) {
    SCOPED_TRACE(c.rule);
    expect_rect_near(default_captions_box(c.position, 1920, 1080), c.expected);
  }
}

}  // namespace
}  // namespace ostrel::render
