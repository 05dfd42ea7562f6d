// Screen focus, zoom and blur: the cursor at a media time, the transition flags of zoom
// segments, the following modes, the choice of the focus point, and the blur region's mapping.
#include <gtest/gtest.h>

#include "ostrel/render/focus.hpp"

namespace ostrel::render {
namespace {

// Without a manual point the focus is left to the cursor; with one, the point overrides it for the
// whole segment.
Shared<ScreenZoomSegment> zoom_segment(double start, double end, float factor,
                                       std::optional<FocusPoint> manual = std::nullopt) {
  return std::make_shared<const ScreenZoomSegment>(ScreenZoomSegment{start, end, factor, manual});
}

// The default timeline's properties are shared and immutable, so they are copied, changed and put
// back as a new object.
RenderTimeline zoom_timeline(std::vector<Shared<ScreenZoomSegment>> zooms,
                             CursorFollowingMode mode = CursorFollowingMode::Minimal) {
  RenderTimeline timeline = render_timeline_default();
  timeline.screen_zoom = std::make_shared<const ScreenZoomSegmentTrack>(ScreenZoomSegmentTrack{std::move(zooms)});
  GlobalProperties properties = *timeline.global_properties;
  properties.cursor_following_mode = mode;
  timeline.global_properties = std::make_shared<const GlobalProperties>(properties);
  return timeline;
}

// The expected value reads as zoom-in pending, prepare time, transition out. The segment index
// picks from zooms the very object that is passed to the function, so it has to be the one
// containing t.
struct TransitionCase {
  const char* rule;
  std::vector<Shared<ScreenZoomSegment>> zooms;
  std::size_t segment;  // the segment containing t
  double t;
  ZoomTransition expected;
};

TEST(ScreenZoom, TransitionFlags) {
  // The prepare time is the start of the zoom plus 0.3 s: 10.3 for a segment starting at 10, 5.3
  // for one starting at 5. The pending flag outlasts it, being still set at 10.35 and gone by
  // 10.5. Near a boundary the neighbour's factor decides the direction: from 2 down to 1.5 is a
  // transition out on both sides of 5, from 1.5 up to 2 is a zoom in already pending at 4.7,
  // before the first segment has ended.
  const TransitionCase cases[] = {
      {"zooming in from nothing is pending until 0.3 s in", {zoom_segment(10, 15, 2)}, 0, 10.1, {true, 10.3, false}},
      {"still pending at 10.35, the prepare time lies behind",
       {zoom_segment(10, 15, 2)},
       0,
       10.35,
       {true, 10.3, false}},
      {"after the start window nothing is pending", {zoom_segment(10, 15, 2)}, 0, 10.5, {}},
      {"the last 0.5 s before an end with nothing after zoom out",
       {zoom_segment(10, 15, 2)},
       0,
       14.6,
       {false, 0, true}},
      {"a factor of 1 with nothing around is no transition", {zoom_segment(10, 15, 1)}, 0, 10.1, {}},
      {"from 2 to 1.5: transition-out at the end of the first",
       {zoom_segment(0, 5, 2), zoom_segment(5, 10, 1.5F)},
       0,
       4.7,
       {false, 0, true}},
      {"from 2 to 1.5: transition-out at the start of the second",
       {zoom_segment(0, 5, 2), zoom_segment(5, 10, 1.5F)},
       1,
       5.2,
       {false, 0, true}},
      {"from 1.5 to 2: zoom-in pending from the next start",
       {zoom_segment(0, 5, 1.5F), zoom_segment(5, 10, 2)},
       0,
       4.7,
       {true, 5.3, false}},
      {"a factor difference of 0.00005 is no change",
       {zoom_segment(0, 5, 2), zoom_segment(5, 10, 2.00005F)},
       1,
       5.2,
       {}},
  };
  for (const TransitionCase& c : cases) {
    const RenderTimeline timeline = zoom_timeline(c.zooms);
    const ZoomTransition got = zoom_transition_at(timeline, *c.zooms[c.segment], c.t);
    EXPECT_EQ(got.zoom_in_pending, c.expected.zoom_in_pending) << c.rule;
    EXPECT_EQ(got.transition_out, c.expected.transition_out) << c.rule;
    // The prepare time carries meaning only while a zoom-in is pending, so the other cases leave
    // it unchecked.
    if (c.expected.zoom_in_pending) {
      EXPECT_NEAR(got.prepare_time, c.expected.prepare_time, 1e-9) << c.rule;
    }
  }
}

// Auto depends on the shape of the output. A square one gets the same settings as a tall one, so
// the second flag is on only in the wide case here.
TEST(ScreenZoom, FollowingModes) {
  EXPECT_EQ(following_settings(CursorFollowingMode::Auto, 1920, 1080), (FollowingSettings{true, true, 0.2F}));
  EXPECT_EQ(following_settings(CursorFollowingMode::Auto, 1080, 1920), (FollowingSettings{true, false, 0.2F}));
  EXPECT_EQ(following_settings(CursorFollowingMode::Auto, 1080, 1080), (FollowingSettings{true, false, 0.2F}));
  EXPECT_EQ(following_settings(CursorFollowingMode::Tight, 1920, 1080), (FollowingSettings{false, false, 0.0F}));
}

// The media time is fixed at 3.0 and is separate from the timeline time a case uses. The
// look-ahead test counts on this value when it expects a request for 3.2.
CursorSample sample_with(std::optional<Vec2> position, std::optional<Vec2> focus = std::nullopt,
                         std::optional<CursorSample::Cluster> cluster = std::nullopt) {
  CursorSample s;
  s.media_time = 3.0;
  s.position = position;
  s.focus_point = focus;
  s.cluster = cluster;
  return s;
}

// The expected state holds the source's name, the point, whether the dead zone held it, and
// whether it came from a look-ahead. The zoom defaults to 2, the factor of the segments used here,
// and only the case without a segment overrides it.
struct FocusCase {
  const char* rule;
  CursorFollowingMode mode;
  std::vector<Shared<ScreenZoomSegment>> zooms;
  double t;
  std::optional<CursorSample> sample;
  std::optional<FocusState> previous;
  FocusState expected;
  float zoom = 2.0F;
};

TEST(ScreenFocus, ChoiceOfThePoint) {
  const auto zoom2 = std::vector{zoom_segment(10, 15, 2)};
  // Serves as the previous frame's state. Cases that pass it can hold the old point; cases that
  // pass nothing have none to hold.
  const FocusState at_centre{"cursor_position", {0.5F, 0.5F}, false, false};
  // The two clusters share a point and differ only in horizontal extent. At zoom 2 half of the
  // width is visible, yet 0.4 is already refused while 0.3 is accepted, so a cluster has to stay
  // well inside the visible 0.5.
  const CursorSample::Cluster small{{0.2F, 0.3F}, {0.3F, 0.3F}};
  const CursorSample::Cluster wide{{0.2F, 0.3F}, {0.4F, 0.3F}};
  // Time 14.8 lies in the last 0.5 s of the segment, where zooming out holds the previous point,
  // while 12 is clear of both transition windows. In the dead zone cases the previous point is
  // (0.5, 0.5): a move of 0.09 across and 0.05 down is held, one of 0.11 across is taken. Once
  // taken, both coordinates follow, including the 0.05 down that was held before.
  const FocusCase cases[] = {
      {"a manual point wins",
       CursorFollowingMode::Minimal,
       {zoom_segment(10, 15, 2, FocusPoint{0.1F, 0.9F})},
       14.8,
       sample_with(Vec2{0.7F, 0.7F}),
       at_centre,
       {"manual", {0.1F, 0.9F}}},
      {"while zooming out the previous point is held",
       CursorFollowingMode::Medium,
       zoom2,
       14.8,
       sample_with(Vec2{0.9F, 0.9F}),
       at_centre,
       {"transition_out_change_prevention", {0.5F, 0.5F}}},
      {"Tight does not hold while zooming out",
       CursorFollowingMode::Tight,
       zoom2,
       14.8,
       sample_with(Vec2{0.9F, 0.9F}),
       at_centre,
       {"cursor_position", {0.9F, 0.9F}}},
      {"no cursor: the centre",
       CursorFollowingMode::Minimal,
       zoom2,
       12,
       std::nullopt,
       std::nullopt,
       {"default", {0.5F, 0.5F}}},
      {"a recorded focus point before the position",
       CursorFollowingMode::Medium,
       zoom2,
       12,
       sample_with(Vec2{0.9F, 0.9F}, Vec2{0.2F, 0.2F}),
       std::nullopt,
       {"focus_point", {0.2F, 0.2F}}},
      {"Tight ignores focus points and clusters",
       CursorFollowingMode::Tight,
       zoom2,
       12,
       sample_with(Vec2{0.9F, 0.9F}, Vec2{0.2F, 0.2F}, small),
       std::nullopt,
       {"cursor_position", {0.9F, 0.9F}}},
      {"a cluster that fits the visible share becomes the focus",
       CursorFollowingMode::Minimal,
       zoom2,
       12,
       sample_with(Vec2{0.9F, 0.9F}, std::nullopt, small),
       std::nullopt,
       {"cluster_point", {0.2F, 0.3F}}},
      {"a cluster too wide for it does not",
       CursorFollowingMode::Minimal,
       zoom2,
       12,
       sample_with(Vec2{0.9F, 0.9F}, std::nullopt, wide),
       std::nullopt,
       {"cursor_position", {0.9F, 0.9F}}},
      {"Medium does not follow clusters",
       CursorFollowingMode::Medium,
       zoom2,
       12,
       sample_with(Vec2{0.9F, 0.9F}, std::nullopt, small),
       std::nullopt,
       {"cursor_position", {0.9F, 0.9F}}},
      {"a move inside the dead zone is held",
       CursorFollowingMode::Minimal,
       zoom2,
       12,
       sample_with(Vec2{0.59F, 0.55F}),
       at_centre,
       {"cursor_position", {0.5F, 0.5F}, true}},
      {"a move beyond it is taken",
       CursorFollowingMode::Minimal,
       zoom2,
       12,
       sample_with(Vec2{0.61F, 0.55F}),
       at_centre,
       {"cursor_position", {0.61F, 0.55F}}},
      {"no candidate: the centre",
       CursorFollowingMode::Minimal,
       zoom2,
       12,
       sample_with(std::nullopt),
       std::nullopt,
       {"default", {0.5F, 0.5F}}},
      {"without a zoom segment the factor is 1",
       CursorFollowingMode::Tight,
       {},
       12,
       sample_with(Vec2{0.3F, 0.4F}),
       std::nullopt,
       {"cursor_position", {0.3F, 0.4F}},
       1.0F},
  };
  for (const FocusCase& c : cases) {
    const RenderTimeline timeline = zoom_timeline(c.zooms, c.mode);
    FocusInput input;
    input.timeline = &timeline;
    input.time = c.t;
    input.width = 1920;
    input.height = 1080;
    // The function takes plain pointers, with null for an absent state or sample. They point into
    // the case table, which outlives the call.
    input.previous = c.previous ? &*c.previous : nullptr;
    input.cursor_sample = c.sample ? &*c.sample : nullptr;
    const FocusResult got = calculate_screen_focus(input);
    // Comparing the whole state also checks the held and look-ahead flags, so a right point
    // reached by the wrong rule still fails.
    EXPECT_EQ(got.state, c.expected) << c.rule;
    EXPECT_EQ(got.focus_point, c.expected.point) << c.rule;
    EXPECT_EQ(got.zoom_factor, c.zoom) << c.rule;
    EXPECT_EQ(got.zoomed_in, c.zoom > 1.0F) << c.rule;
  }
}

// Before the prepare time the focus aims at where the cursor will be once the zoom has come in, so
// the picture need not shift again. No previous state is passed, so neither call can hold an old
// point.
TEST(ScreenFocus, LooksAheadBeforeZoomingIn) {
  const RenderTimeline timeline = zoom_timeline({zoom_segment(10, 15, 2)}, CursorFollowingMode::Medium);
  const CursorSample now = sample_with(Vec2{0.1F, 0.1F});
  std::vector<double> asked;
  FocusInput input;
  input.timeline = &timeline;
  input.width = 1920;
  input.height = 1080;
  input.cursor_sample = &now;
  // Records each request, which lets the test see both the time asked for and that a later call
  // asks for nothing.
  input.cursor_at = [&](double media_time) {
    asked.push_back(media_time);
    return sample_with(Vec2{0.8F, 0.6F});
  };
  input.time = 10.1;
  const FocusResult early = calculate_screen_focus(input);
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_NEAR(asked[0], 3.2, 1e-9);  // the sample's media time + (10.3 - 10.1)
  EXPECT_EQ(early.state, (FocusState{"cursor_position", {0.8F, 0.6F}, false, true}));
  // The zoom-in is still pending here, but its prepare time of 10.3 has passed, so the present
  // sample is used and the count stays at 1.
  input.time = 10.35;
  const FocusResult late = calculate_screen_focus(input);
  EXPECT_EQ(asked.size(), 1U);
  EXPECT_EQ(late.state, (FocusState{"cursor_position", {0.1F, 0.1F}, false, false}));
  // Skipping transitions reports a factor of 1 even though the time lies inside a segment of
  // factor 2.
  input.skip_transitions = true;
  EXPECT_EQ(calculate_screen_focus(input).zoom_factor, 1.0F);
}

TEST(ScreenFocus, VisibleShareOfTheLayout) {
  RenderTimeline timeline = render_timeline_default();
  timeline.layout =
      std::make_shared<const LayoutSegmentTrack>(LayoutSegmentTrack{{std::make_shared<const LayoutSegment>(
          LayoutSegment{LayoutKind::Fullscreen{"Screen:0", LayoutFitBehavior::Cover}, 0, 10, true})}});
  LayoutLayerInfo info;
  info.layer_id = "Screen:0";
  info.source_size = {2560, 1600};
  info.content_kind = TrackContentKind::Screen;
  const std::vector<LayoutLayerInfo> infos{info};
  // To cover 1920x1080, a 2560x1600 source is scaled by 0.75 to 1920x1200. Its full width shows
  // but only 1080 of 1200 rows, hence 0.9.
  const Vec2 share = visible_layout_share(timeline, 5, infos, 1920, 1080, "Screen:0", {2560, 1600});
  EXPECT_NEAR(share.x, 1.0F, 1e-6F);
  EXPECT_NEAR(share.y, 0.9F, 1e-6F);
  // After the segment's end at 10, and for a layer the layout does not name, the share falls back
  // to the whole source.
  EXPECT_EQ(visible_layout_share(timeline, 11, infos, 1920, 1080, "Screen:0", {2560, 1600}), (Vec2{1, 1}));
  EXPECT_EQ(visible_layout_share(timeline, 5, infos, 1920, 1080, "Camera:0", {2560, 1600}), (Vec2{1, 1}));
}

TEST(ScreenBlur, RegionOnTheLayer) {
  const Size2 frame{1920, 1080};
  const Rect source{480, 270, 960, 540};  // the centre quarter, zoomed 2
  const Rect content{0, 0, 1920, 1080};
  // The crop is a fraction of the frame, so it becomes (960, 540) with size 480x270. The layer
  // shows the source at twice its size, so the projection starts at (960 - 480) * 2 = 960 and (540
  // - 270) * 2 = 540, and is 960x540 large.
  auto inside = blur_region_on_layer(Crop{0.5F, 0.5F, 0.25F, 0.25F}, ScreenBlurKind::Black, frame, source, content);
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->source_rect, (Rect{960, 540, 480, 270}));
  EXPECT_EQ(inside->projection, (Rect{960, 540, 960, 540}));
  EXPECT_EQ(inside->kind, ScreenBlurKind::Black);
  // The crop covers 0 to 960 by 0 to 540, but the source starts at (480, 270). Only the shared
  // part is kept, and it lands in the layer's top left corner.
  auto clipped = blur_region_on_layer(Crop{0, 0, 0.5F, 0.5F}, ScreenBlurKind::Grainy, frame, source, content);
  ASSERT_TRUE(clipped);
  EXPECT_EQ(clipped->source_rect, (Rect{480, 270, 480, 270}));
  EXPECT_EQ(clipped->projection, (Rect{0, 0, 960, 540}));
  EXPECT_FALSE(blur_region_on_layer(Crop{0, 0, 0.1F, 0.1F}, ScreenBlurKind::Black, frame, source, content))
      << "entirely outside the source rectangle";
  // The crop ends at x 480, exactly where the source begins, leaving a region of no width. Unlike
  // the cursor overlap, touching does not count here.
  EXPECT_FALSE(blur_region_on_layer(Crop{0, 0, 0.25F, 0.5F}, ScreenBlurKind::Black, frame, source, content))
      << "touching it only along an edge";
}

TEST(CursorSampling, SampleAtAMediaTime) {
  cursor::CursorAnalysis analysis;
  analysis.positions = {{1.0, {0.1F, 0.2F}}, {2.0, {0.3F, 0.4F}}};
  analysis.shapes = {{1.5, cursor::CursorShape::Hand}};
  analysis.button_states = {{1.8, true}};
  analysis.clicks = {{2.2, {0.6F, 0.7F}}};
  analysis.segments = {{2.0, 3.0, {0.5F, 0.5F}, {0.1F, 0.2F}}};
  // Position and cluster are read slightly ahead: 2.01 reaches the position recorded at 2.0, and
  // 2.25 falls inside the segment from 2.0 to 3.0. Shape and button take the latest entry before
  // 1.95, and the focus point comes from the click that follows at 2.2.
  const CursorSample at = cursor_sample_at(analysis, 1.95);
  EXPECT_EQ(at.media_time, 1.95);
  EXPECT_EQ(at.position, (Vec2{0.3F, 0.4F})) << "the position 0.06 s later";
  EXPECT_EQ(at.focus_point, (Vec2{0.6F, 0.7F}));
  ASSERT_TRUE(at.cluster) << "the cluster 0.3 s later";
  EXPECT_EQ(at.cluster->extent, (Vec2{0.1F, 0.2F}));
  EXPECT_TRUE(at.pressed);
  EXPECT_EQ(at.cursor_shape, cursor::CursorShape::Hand);
  ASSERT_TRUE(at.still_time);
  // Stillness counts from the latest event of those recorded so far, here the button change at
  // 1.8, which gives 1.95 - 1.8 = 0.15.
  EXPECT_NEAR(*at.still_time, 0.15, 1e-9);
  const CursorSample before = cursor_sample_at(analysis, 0.5);
  EXPECT_FALSE(before.cursor_shape) << "no shape recorded yet";
  EXPECT_FALSE(before.still_time);
}

// A shape without a picture of its own, and no shape at all, both fall back to the arrow, so a
// caller gets a usable picture in each of these cases.
TEST(CursorSampling, PictureOfAShape) {
  EXPECT_EQ(cursor_picture_for(cursor::CursorShape::Hand), CursorPicture::PointingHand);
  EXPECT_EQ(cursor_picture_for(cursor::CursorShape::Text), CursorPicture::IBeam);
  EXPECT_EQ(cursor_picture_for(cursor::CursorShape::Reserved1), CursorPicture::Arrow);
  EXPECT_EQ(cursor_picture_for(cursor::CursorShape::Wait), CursorPicture::Arrow);
  EXPECT_EQ(cursor_picture_for(std::nullopt), CursorPicture::Arrow);
}

}  // namespace
}  // namespace ostrel::render
