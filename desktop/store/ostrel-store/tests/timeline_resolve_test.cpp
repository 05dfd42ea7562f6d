/*
 * Checks how a project's scenes and segments become one resolved timeline: scene spans, clip
 * layers, layouts, effects and backgrounds, plus the position, range and track lookups made on the
 * result. A typical test builds a small project with the fixture calls, runs
 * resolve_project_timeline on it and compares plain strings or ticks, so a mismatch prints
 * readable values. Times go in as seconds and come out as whole ticks, 10000 to the second. The
 * result reaches scenes and segments through pointers, so the tests keep the project in a local
 * variable while they read it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/store/preset_keys.hpp"
#include "video_content_kinds.hpp"
#include "ostrel/store/timeline_resolve.hpp"
#include "timeline_fixture.hpp"

namespace ostrel::store {
namespace {

using namespace test;
using test_kinds::Camera;
using test_kinds::Screen;

// The target's shape decides the default layout and its fit, so tests that compare layout strings
// set it explicitly. With 1920x1080 a lone screen clip gives a fit of `null`; a square or tall
// target would give `Cover`.
Project project_with_target(std::int32_t width, std::int32_t height) {
  Project project;
  project.render_target.width = width;
  project.render_target.height = height;
  return project;
}

// "id start-end" per scene.
std::vector<std::string> scene_spans(const ResolvedTimeline& t) {
  std::vector<std::string> out;
  for (const auto& s : t.scenes)
    out.push_back(s.scene->id + " " + std::to_string(s.absolute_start_time) + "-" + std::to_string(s.absolute_end_time));
  return out;
}

// The segment ids of each layer of a video content kind.
std::vector<std::vector<std::string>> layer_ids(const ResolvedTimeline& t, std::optional<VideoContentKind> kind) {
  // The outer index is the layer's position within this content kind, starting at 0, not the
  // timeline-wide number that resolved_segment_layer returns.
  std::vector<std::vector<std::string>> out;
  const auto it = t.video_layers.find(kind);
  // A kind without clips has no entry in the map, so it yields an empty list here, where `at`
  // would throw.
  if (it == t.video_layers.end()) return out;
  for (const auto& layer : it->second) {
    auto& ids = out.emplace_back();
    for (const auto& placed : layer) ids.push_back(placed.segment->id);
  }
  return out;
}

// "start-end key [model] @scene" per layout segment.
std::vector<std::string> layouts(const ResolvedTimeline& t) {
  std::vector<std::string> out;
  for (const auto& l : t.layouts) {
    std::string text = std::to_string(l.absolute_start_time) + "-" + std::to_string(l.absolute_end_time) + " " +
                       layout_kind_hash(l.kind);
    // A model is set only where a placed layout segment supplies the span; automatically chosen
    // spans have none, so the brackets tell the two apart in the expected strings.
    if (l.model != nullptr) text += " [" + l.model->id + "]";
    text += " @" + l.scene->id;
    out.push_back(text);
  }
  return out;
}

TEST(TimelineResolve, SceneSpansFollowTheRunningSumOfSceneLengths) {
  struct Case {
    const char* name;
    std::function<void(Project&)> build;
    std::vector<std::string> expected;
  };
  // The first case separates two ways of rounding. Scene a ends at 10000.4 ticks, rounded to
  // 10000, and b at 20000.8, rounded to 20001. Rounding each length first and then adding would
  // give 20000.
  const std::vector<Case> cases = {
      {"each boundary is the rounded running sum",
       [](Project& p) {
         add_audio(add_scene(p, "a", "a"), "x", 0, 1.00004, Microphone);
         add_video(add_scene(p, "b", "b"), "y", 0, 1.00004, Screen);
       },
       {"a 0-10000", "b 10000-20001"}},
      {"a scene without clips lasts 3 s; effects do not count",
       [](Project& p) {
         // The layout is 10 s long, yet the scene still gets the 3 s default, so b starts at
         // 30000.
         add_layout(add_scene(p, "a", "a"), "l", 0, 10, std::nullopt);
         // The length is the latest clip end, 0.5 + 1.5 = 2 s, not the clip's duration, hence
         // 30000 + 20000 = 50000.
         add_audio(add_scene(p, "b", "b"), "x", 0.5, 1.5, std::nullopt);
       },
       {"a 0-30000", "b 30000-50000"}},
      {"clips ending before 0 give a length of 0; a NaN end is ignored",
       [](Project& p) {
         // This clip ends at -2 + 1 = -1 s. The scene has a clip, so the 3 s default does not
         // apply, and the negative end is raised to 0.
         add_video(add_scene(p, "a", "a"), "x", -2, 1, Camera);
         Scene& b = add_scene(p, "b", "b");
         // The end, 0 + NaN, is NaN and must not spread into the running sum; clip z alone sets
         // the length of 2 s.
         add_video(b, "y", 0, std::nan(""), Camera);
         add_video(b, "z", 0, 2, Camera);
       },
       {"a 0-0", "b 0-20000"}},
      {"scenes in seq order, then id order",
       [](Project& p) {
         // Scenes z and b share the seq "a", so their ids decide and b comes first; m follows
         // because of its later seq. Each scene is empty and lasts the default 3 s.
         add_scene(p, "z", "a");
         add_scene(p, "m", "b");
         add_scene(p, "b", "a");
       },
       {"b 0-30000", "z 30000-60000", "m 60000-90000"}},
  };
  for (const auto& c : cases) {
    Project project;
    c.build(project);
    const auto t = resolve_project_timeline(project);
    EXPECT_EQ(scene_spans(t), c.expected) << c.name;
    // `back` needs at least one scene, which each case above adds. The empty project has a test of
    // its own.
    EXPECT_EQ(t.duration, t.scenes.back().absolute_end_time) << c.name;
  }
}

TEST(TimelineResolve, ProjectWithoutScenesIsEmpty) {
  const Project project;
  const auto t = resolve_project_timeline(project);
  EXPECT_TRUE(t.scenes.empty() && t.layouts.empty() && t.backgrounds.empty() && t.video_layers.empty() &&
              t.audio_layers.empty() && t.segment_layers.empty());
  EXPECT_EQ(t.duration, 0);
  // The cap is the duration, here 0, so 5 s comes back as 0. Negative positions have no lower
  // limit and keep their value, as the next check shows.
  EXPECT_EQ(resolve_timeline_position(t, TimelinePosition::Absolute{5.0}), 0);
  EXPECT_EQ(resolve_timeline_position(t, TimelinePosition::Absolute{-1.0}), -10000);
  // A relative position needs its scene, so it gives an error instead of falling back to 0.
  EXPECT_EQ(resolve_timeline_position(t, TimelinePosition::Relative{"s", 0.0}).error().message, "Scene not found s");
}

// Clips are placed one at a time, by lower order and then by earlier start, each into the first
// layer with room. The expected lists therefore show both the sorting and the overlap rule: b at 4
// s starts before a ends at 5 s and needs a second layer, while b at 5 s only touches a and shares
// its layer.
TEST(TimelineResolve, ClipsGoToTheFirstLayerWhereTheyOverlapNothing) {
  struct Clip {
    const char* id;
    double start, duration;
    std::int32_t order;
  };
  struct Case {
    const char* name;
    std::vector<Clip> clips;
    std::vector<std::vector<std::string>> expected;
  };
  const std::vector<Case> cases = {
      {"touching clips share a layer", {{"a", 0, 5, 0}, {"b", 5, 3, 0}}, {{"a", "b"}}},
      {"overlapping clips do not", {{"a", 0, 5, 0}, {"b", 4, 4, 0}}, {{"a"}, {"b"}}},
      {"equal order: the earlier start first", {{"a", 1, 4, 0}, {"b", 0, 5, 0}}, {{"b"}, {"a"}}},
      {"the lower order first, whatever its start", {{"a", 0, 5, 1}, {"b", 3, 2, 0}}, {{"b"}, {"a"}}},
      {"negative order before zero", {{"a", 0, 5, 0}, {"b", 3, 2, -1}}, {{"b"}, {"a"}}},
  };
  for (const auto& c : cases) {
    Project project;
    Scene& scene = add_scene(project, "s", "a");
    // The id is the key in the scene's segment map, so ids within one case must differ or a later
    // clip would overwrite an earlier one.
    for (const auto& clip : c.clips) add_video(scene, clip.id, clip.start, clip.duration, Camera, clip.order);
    const auto t = resolve_project_timeline(project);
    EXPECT_EQ(layer_ids(t, Camera), c.expected) << c.name;
  }
}

TEST(TimelineResolve, AContentKindHasAtMostThirtyLayers) {
  Project project;
  Scene& scene = add_scene(project, "s", "a");
  // These 31 clips cover the same 5 s, so each needs a layer of its own and the last finds none
  // left. Two digits keep text order equal to numeric order (unpadded, c10 sorts before c2), which
  // makes c30 the last one whether ids or insertion order settle the tie.
  for (int i = 0; i <= 30; ++i) add_video(scene, fmt::format("c{:02}", i), 0, 5, Camera);
  add_video(scene, "screen", 0, 5, Screen);  // another content kind has layers of its own
  const auto t = resolve_project_timeline(project);
  ASSERT_EQ(t.video_layers.at(Camera).size(), 30u);
  EXPECT_EQ(t.video_layers.at(Camera)[29][0].segment->id, "c29");
  // A clip beyond the limit is left out of the number map altogether, and the lookup below reports
  // 0 for it. Real layer numbers start at 1, so 0 cannot be mistaken for a layer.
  EXPECT_FALSE(t.segment_layers.contains("c30"));
  EXPECT_EQ(resolved_segment_layer(t, "c30"), 0u);
  EXPECT_EQ(resolved_segment_layer(t, "c00"), 1u);
  // Numbering runs on across content kinds: the cameras use 1 to 30, so the first screen layer is
  // 31.
  EXPECT_EQ(resolved_segment_layer(t, "screen"), 31u);
}

TEST(TimelineResolve, ClipEndsNeverPassTheirSceneEnd) {
  // Start and duration round up separately to 1 tick each, the scene's length of 0.0001 s to 1.
  Project project;
  // Both values are half a tick. Adding the rounded start and duration would put the end at 1 + 1
  // = 2, past the scene's end at 1, so the end is cut to 1. The clip then has no length but still
  // holds its place in the layer.
  add_video(add_scene(project, "s", "a"), "v", 0.00005, 0.00005, Screen);
  const auto t = resolve_project_timeline(project);
  const auto& placed = t.video_layers.at(Screen)[0][0];
  EXPECT_EQ(t.scenes[0].absolute_end_time, 1);
  EXPECT_EQ(placed.absolute_start_time, 1);
  EXPECT_EQ(placed.absolute_end_time, 1);
}

// One screen and one camera, both on layer 0, are combined: a corner layout on wide and square
// targets, side by side on tall ones, in whichever order the spans are listed. The other non-empty
// sets go fullscreen with the span of the highest layer, which is also the last one listed. A
// fullscreen source has no fit on a wide target and `Cover` otherwise; -5x-3 counts as not wide
// because -5 is less than -3.
TEST(TimelineResolve, DefaultLayoutDependsOnCoveringClipsAndTargetShape) {
  const SourceSpan camera0{Camera, 0, 0, 10};
  const SourceSpan camera1{Camera, 1, 0, 10};
  const SourceSpan screen0{Screen, 0, 0, 10};
  const SourceSpan unknown2{std::nullopt, 2, 0, 10};
  struct Case {
    std::vector<const SourceSpan*> covering;
    std::int32_t width, height;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, 1920, 1080, "auto"},
      {{&screen0, &camera0}, 1920, 1080, "corner|Screen|0|null|Squircle|Camera|0"},
      {{&camera0, &screen0}, 1080, 1080, "corner|Screen|0|Cover|Circle|Camera|0"},
      {{&screen0, &camera0}, 1080, 1920, "side|Screen|0|fixed:0.7|Camera|0"},
      {{&screen0, &camera0, &unknown2}, 1920, 1080, "fullscreen|null|2|null"},
      {{&camera0, &camera1}, 1080, 1920, "fullscreen|Camera|1|null"},
      {{&screen0}, 1920, 1080, "fullscreen|Screen|0|null"},
      {{&screen0}, 1080, 1080, "fullscreen|Screen|0|Cover"},
      {{&screen0}, 1080, 1920, "fullscreen|Screen|0|Cover"},
      {{&screen0}, -5, -3, "fullscreen|Screen|0|Cover"},  // compared as signed numbers
  };
  for (const auto& c : cases)
    EXPECT_EQ(layout_kind_hash(choose_default_layout(c.covering, c.width, c.height)), c.expected)
        << c.width << "x" << c.height << " " << c.expected;
  // The chosen corner layout has no main fit at all (not a default one).
  const auto corner = choose_default_layout({&screen0, &camera0}, 1920, 1080);
  // Dereferencing both the optional and `get_if` relies on getting a corner layout, which this
  // pair on a wide target gives, as in the second table row.
  EXPECT_FALSE(corner->get_if<LayoutKind::Corner>()->main_fit.has_value());
}

// Each change in the set of covering clips starts a new layout span, and a stretch between clips
// that no clip covers becomes `auto`.
TEST(TimelineResolve, AutomaticLayoutsCoverTheClipsAndTheirGaps) {
  Project project = project_with_target(1920, 1080);
  Scene& a = add_scene(project, "a", "a");
  add_audio(a, "mic", 0, 5, Microphone);  // makes scene a 5 s long
  add_video(a, "v1", 1, 1, Screen);
  add_video(a, "v2", 3, 1, Screen);
  // Scene b starts at 50000, so v3 runs from 60000 to 70000. The gap since v2 is 40000 to 60000:
  // it crosses the scene boundary at 50000 without being split there and belongs to scene a, where
  // it begins.
  add_video(add_scene(project, "b", "b"), "v3", 1, 1, Screen);
  const auto t = resolve_project_timeline(project);
  // Nothing before the first clip; the gap from scene a into scene b is one segment of scene a.
  EXPECT_EQ(layouts(t), (std::vector<std::string>{
                            "10000-20000 fullscreen|Screen|0|null @a",
                            "20000-30000 auto @a",
                            "30000-40000 fullscreen|Screen|0|null @a",
                            "40000-60000 auto @a",
                            "60000-70000 fullscreen|Screen|0|null @b",
                        }));
}

// Spans of up to 0.2 s, that is 2000 ticks, are merged into the span before them, so brief gaps do
// not make the layout flicker to `auto`.
TEST(TimelineResolve, ShortLayoutSegmentsAreAbsorbedIntoThePreviousOne) {
  struct Clip {
    double start, duration;
    VideoContentKind kind;
  };
  struct Case {
    const char* name;
    std::vector<Clip> clips;
    std::vector<std::string> expected;
  };
  // In the first case the gap from 10000 to 11500 is 1500 ticks long and goes to the span before
  // it. The two screen spans now touch and have equal layouts, yet they stay separate. The first
  // span of a timeline has no predecessor to absorb it, so it stays however short. The last two
  // cases pin the limit: 2000 ticks are absorbed, 2001 are kept.
  const std::vector<Case> cases = {
      {"a 0.15 s gap extends the segment before it",
       {{0, 1, Screen}, {1.15, 1.85, Screen}},
       {"0-11500 fullscreen|Screen|0|null @s", "11500-30000 fullscreen|Screen|0|null @s"}},
      {"a short first segment is kept",
       {{0, 0.15, Screen}, {0.15, 1.85, Camera}},
       {"0-1500 fullscreen|Screen|0|null @s", "1500-20000 fullscreen|Camera|0|null @s"}},
      {"exactly 0.2 s is absorbed",
       {{0, 1, Screen}, {1.2, 1.8, Screen}},
       {"0-12000 fullscreen|Screen|0|null @s", "12000-30000 fullscreen|Screen|0|null @s"}},
      {"2001 ticks are kept",
       {{0, 1, Screen}, {1.2001, 1.7999, Screen}},
       {"0-10000 fullscreen|Screen|0|null @s", "10000-12001 auto @s", "12001-30000 fullscreen|Screen|0|null @s"}},
  };
  for (const auto& c : cases) {
    Project project = project_with_target(1920, 1080);
    Scene& scene = add_scene(project, "s", "a");
    int n = 0;
    // Counting up gives each clip its own id. The clips of a case do not overlap, so they stay on
    // layer 0 and the expected strings all name that layer.
    for (const auto& clip : c.clips) add_video(scene, "v" + std::to_string(n++), clip.start, clip.duration, clip.kind);
    EXPECT_EQ(layouts(resolve_project_timeline(project)), c.expected) << c.name;
  }
}

// The placed segment covers 2 s to 3 s of a 10 s clip, so the chosen layout is cut into 0-20000
// and 30000-100000 around it. Without a layout of its own the placed segment still wins, and its
// span reads `auto` instead of showing the screen clip beneath.
TEST(TimelineResolve, LayoutSegmentsOverrideTheChosenLayout) {
  struct Case {
    const char* name;
    std::optional<LayoutKind> placed;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a placed layout splits the chosen one",
       fullscreen(Camera, 0, LayoutFitBehavior::Padding),
       {"0-20000 fullscreen|Screen|0|null @s", "20000-30000 fullscreen|Camera|0|Padding [L] @s",
        "30000-100000 fullscreen|Screen|0|null @s"}},
      {"a placed segment without layout still covers",
       std::nullopt,
       {"0-20000 fullscreen|Screen|0|null @s", "20000-30000 auto [L] @s", "30000-100000 fullscreen|Screen|0|null @s"}},
  };
  for (const auto& c : cases) {
    Project project = project_with_target(1920, 1080);
    Scene& scene = add_scene(project, "s", "a");
    add_video(scene, "v", 0, 10, Screen);
    add_layout(scene, "L", 2, 1, c.placed);
    EXPECT_EQ(layouts(resolve_project_timeline(project)), c.expected) << c.name;
  }
}

TEST(TimelineResolve, LayoutSegmentOutsideEverySceneIsDroppedWithAWarning) {
  Project project = project_with_target(1920, 1080);
  Scene& scene = add_scene(project, "s", "a");
  add_video(scene, "v", 0, 10, Screen);
  // The layout does not lengthen the scene, which stays 0 to 100000. A scene's end is not part of
  // it, so a start at 100000 belongs to no scene.
  add_layout(scene, "late", 10, 1, fullscreen(Camera, 0));  // starts at the scene's end
  // The capture has to exist before the timeline is resolved, since the warning is logged during
  // that call.
  log::Capture capture;
  const auto t = resolve_project_timeline(project);
  EXPECT_EQ(layouts(t), (std::vector<std::string>{"0-100000 fullscreen|Screen|0|null @s"}));
  const auto records = capture.records();
  // This has to stop the test on a mismatch, because the checks below index `records[0]`.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "ostrel_store::store::project::timeline::resolve");
  // Only the beginning and the end of the message are compared, which leaves the segment's
  // remaining fields in between free to change.
  EXPECT_TRUE(records[0].message.starts_with(
      "Layout segment not associated with any scene: AbsoluteLayoutSegment { model: Some(SceneTimelineSegment { id: "
      "\"late\""))
      << records[0].message;
  EXPECT_TRUE(records[0].message.ends_with(
      "absolute_start_time: 100000 (10s), absolute_end_time: 110000 (11s) }"))
      << records[0].message;
}

// One scene of 5 s with two camera layers, a screen layer, a microphone layer, and one layout,
// zoom and blur segment.
Project layered_project() {
  Project project = project_with_target(1920, 1080);
  Scene& scene = add_scene(project, "s", "a");
  add_video(scene, "cam1", 0, 5, Camera);
  // It overlaps cam1 from 1 s to 2 s, which forces a second camera layer.
  add_video(scene, "cam2", 1, 1, Camera);
  add_video(scene, "scr", 0, 5, Screen);
  add_audio(scene, "mic", 0, 5, Microphone);
  add_layout(scene, "L", 0, 1, fullscreen(Screen, 0));
  // The zoom runs from 4 s to 7 s although the scene ends at 5 s. Effects do not count towards the
  // scene's length, so the overhang remains.
  add_segment(scene, "Z", 4, 3, SceneTimelineSegmentKind::ScreenZoom{});
  add_segment(scene, "B", 0, 1, SceneTimelineSegmentKind::ScreenBlur{});
  project.timeline.background.main_kind = BackgroundKind::Wallpaper{"w1"};
  return project;
}

TEST(TimelineResolve, EffectsBackgroundAndLayerNumbers) {
  const Project project = layered_project();
  const auto t = resolve_project_timeline(project);
  ASSERT_EQ(t.screen_zooms.size(), 1u);
  // Effect segments are not cut at their scene's end.
  EXPECT_EQ(t.screen_zooms[0].absolute_start_time, 40000);
  EXPECT_EQ(t.screen_zooms[0].absolute_end_time, 70000);
  ASSERT_EQ(t.screen_blurs.size(), 1u);
  EXPECT_EQ(t.screen_blurs[0].segment->id, "B");
  // One background spans the whole scene, 0 to 50000, and takes the project-wide kind set in
  // layered_project.
  ASSERT_EQ(t.backgrounds.size(), 1u);
  EXPECT_EQ(t.backgrounds[0].kind, BackgroundKind{BackgroundKind::Wallpaper{"w1"}});
  EXPECT_EQ(t.backgrounds[0].absolute_start_time, 0);
  EXPECT_EQ(t.backgrounds[0].absolute_end_time, 50000);
  EXPECT_EQ(t.backgrounds[0].scene->id, "s");
  // Video layers (camera before screen), then audio layers, then layouts, zooms and blurs.
  const std::map<std::string, std::uint32_t> expected = {{"cam1", 1}, {"cam2", 2}, {"scr", 3}, {"mic", 4},
                                                         {"L", 5},    {"Z", 6},    {"B", 7}};
  // Comparing whole maps also proves that no other segment received a number. Copying the ids into
  // strings gives both maps the same key type.
  std::map<std::string, std::uint32_t> actual;
  for (const auto& [id, layer] : t.segment_layers) actual[std::string(id)] = layer;
  EXPECT_EQ(actual, expected);
}

TEST(TimelineResolve, TracksListLayersThenSegmentLists) {
  const Project project = layered_project();
  const auto t = resolve_project_timeline(project);
  std::vector<TrackKind> kinds;
  for (const auto& track : resolved_tracks(t)) kinds.push_back(track.kind);
  using K = TrackKind;
  EXPECT_EQ(kinds, (std::vector<K>{K::VideoLayer, K::VideoLayer, K::VideoLayer, K::AudioLayer, K::Layouts,
                                   K::ScreenZooms, K::ScreenBlurs}));
  // Index 1 is the zoom track, as the segment tracks leave out the video and audio layers and
  // begin with the layouts.
  const auto zooms = track_items(resolved_segment_tracks(t)[1]);
  ASSERT_EQ(zooms.size(), 1u);
  EXPECT_EQ(zooms[0].kind, K::ScreenZooms);
  EXPECT_EQ(zooms[0].scene()->id, "s");
  using O = timeline_ops::RangeOverlap;
  // The zoom covers 40000 to 70000. A range of 50000 to 90000 overlaps its end by 70000 - 50000 =
  // 20000 ticks; the next range stops at 40000, where the zoom starts, and touching is no overlap.
  EXPECT_EQ(track_item_overlap(zooms[0], 50000, 90000), (O{O::Kind::End, 20000}));
  EXPECT_EQ(track_item_overlap(zooms[0], 0, 40000), (O{O::Kind::NoOverlap, 0}));
  const auto layout_items = track_items(resolved_segment_tracks(t)[0]);
  ASSERT_FALSE(layout_items.empty());
  EXPECT_EQ(layout_items[0].absolute_start_time(), 0);
  // The resolved timeline does hold a background here, but a background track offers no items.
  EXPECT_EQ(track_items(ResolvedTrack{K::Backgrounds, &t.backgrounds}).size(), 0u);
}

// Scenes s1 [0, 5 s) and s2 [5 s, 8 s).
Project two_scenes() {
  // The clips set both lengths, so the boundary lies at 50000 and the duration is 80000, figures
  // the tests below depend on.
  Project project;
  add_audio(add_scene(project, "s1", "a"), "a1", 0, 5, Microphone);
  add_audio(add_scene(project, "s2", "b"), "a2", 0, 3, Microphone);
  return project;
}

TEST(TimelineResolve, PositionsResolveToTicksCappedAtTheDuration) {
  const Project project = two_scenes();
  const auto t = resolve_project_timeline(project);
  struct Case {
    TimelinePosition position;
    std::expected<Tick, std::string> expected;
  };
  // A relative position is its scene's start plus the offset, and only the sum is capped at 80000.
  // An offset of 1 s in s2 gives 50000 + 10000 = 60000, and -7 s gives -20000, before the
  // project's start.
  const std::vector<Case> cases = {
      {TimelinePosition::Absolute{1e12}, 80000},
      {TimelinePosition::Relative{"s1", 1e6}, 80000},  // not limited to its scene
      {TimelinePosition::Absolute{-1}, -10000},        // no lower bound
      {TimelinePosition::Relative{"s2", 1}, 60000},
      {TimelinePosition::Relative{"s2", -7}, -20000},
      {TimelinePosition::Relative{"nope", 1}, std::unexpected("Scene not found nope")},
  };
  for (const auto& c : cases) {
    const auto r = resolve_timeline_position(t, c.position);
    if (c.expected)
      EXPECT_EQ(r, *c.expected);
    else
      EXPECT_EQ(r.error().message, c.expected.error());
  }
  // A range whose end lies before its start is returned as it is, neither swapped nor rejected.
  const TimelineRange backwards{TimelinePosition::Absolute{6}, TimelinePosition::Absolute{1}};
  EXPECT_EQ(resolve_timeline_range(t, backwards), (TickRange{60000, 10000}));
  // Both ends name unknown scenes, and the error reports the start, which shows that it is
  // resolved first.
  const TimelineRange bad{TimelinePosition::Relative{"x", 0}, TimelinePosition::Relative{"y", 0}};
  EXPECT_EQ(resolve_timeline_range(t, bad).error().message, "Scene not found x");
  EXPECT_EQ(scenes_in_range(t, bad).error().message, "Scene not found x");
}

TEST(TimelineResolve, SceneAtPositionFollowsTheBoundaryRule) {
  const Project project = two_scenes();
  const auto t = resolve_project_timeline(project);
  using B = BoundaryInclusion;
  struct Case {
    TimelinePosition position;
    B inclusion;
    const char* scene;  // null: none
    Tick time;
  };
  // When a scene is found, the time counts from that scene's start; otherwise it is the absolute
  // project time. At 5 s the rule picks the side: s2 at 0, or s1 at 50000. If both ends count,
  // both scenes match and the earlier one wins; if neither counts, no scene matches. A relative
  // position names its scene directly, so 9 s stays in s2 although that scene lasts only 3 s.
  const std::vector<Case> cases = {
      {TimelinePosition::Absolute{5}, B::StartInclusive, "s2", 0},
      {TimelinePosition::Absolute{5}, B::EndInclusive, "s1", 50000},
      {TimelinePosition::Absolute{5}, B::BothInclusive, "s1", 50000},
      {TimelinePosition::Absolute{5}, B::BothExclusive, nullptr, 50000},
      {TimelinePosition::Absolute{0}, B::EndInclusive, nullptr, 0},
      {TimelinePosition::Absolute{9}, B::StartInclusive, nullptr, 90000},  // not capped
      {TimelinePosition::Relative{"s2", 9}, B::BothExclusive, "s2", 90000},  // the rule does not apply
  };
  for (const auto& c : cases) {
    const auto found = find_scene_at_position(t, c.position, c.inclusion);
    if (c.scene == nullptr) {
      EXPECT_EQ(found.scene, nullptr) << static_cast<int>(c.inclusion);
    } else {
      ASSERT_NE(found.scene, nullptr) << static_cast<int>(c.inclusion);
      EXPECT_EQ(found.scene->scene->id, c.scene);
    }
    EXPECT_EQ(found.time, c.time) << static_cast<int>(c.inclusion);
  }
  // Unlike resolve_timeline_position, this lookup reports an unknown scene as a null pointer, not
  // as an error.
  EXPECT_EQ(find_scene_at_position(t, TimelinePosition::Relative{"gone", 1}, B::BothInclusive).scene, nullptr);
}

TEST(TimelineResolve, ScenesInRangeAndSelection) {
  const Project project = two_scenes();
  const auto t = resolve_project_timeline(project);
  auto ids = [](const std::vector<const ResolvedScene*>& scenes) {
    std::vector<std::string> out;
    for (const auto* s : scenes) out.push_back(s->scene->id);
    return out;
  };
  auto range = [](double a, double b) { return TimelineRange{TimelinePosition::Absolute{a}, TimelinePosition::Absolute{b}}; };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(*scenes_in_range(t, range(0, 5))), V{"s1"});  // ends where s2 starts
  EXPECT_EQ(ids(*scenes_in_range(t, range(4.9, 5.1))), (V{"s1", "s2"}));
  // The range starts exactly where the last scene ends, so it meets no scene and the result is an
  // empty list, not an error.
  EXPECT_EQ(ids(*scenes_in_range(t, range(8, 9))), V{});
  const std::vector<TimelineSelection> selection = {
      TimelineSelection::Global{TimelineGlobalSelectionKind::Captions},
      TimelineSelection::Segment{"s2", "a2"},
      TimelineSelection::Segment{"s1", "a1"},
      TimelineSelection::Segment{"s1", "other"},
  };
  // The range alone gives s1, and the selected segment a2 adds s2. The result is in timeline order
  // without duplicates, although the selection lists s2 first and names s1 twice.
  EXPECT_EQ(ids(*scenes_in_range_or_selection(t, range(0, 1), selection)), (V{"s1", "s2"}));
  // A global selection belongs to no scene, so it adds nothing to the empty range.
  EXPECT_EQ(ids(*scenes_in_range_or_selection(t, range(8, 9), {selection[0]})), V{});
}

}  // namespace
}  // namespace ostrel::store
