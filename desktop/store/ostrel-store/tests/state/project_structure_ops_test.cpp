// The shared project operations and the default project.
#include <gtest/gtest.h>

#include <limits>

#include "ostrel/store/defaults.hpp"
#include "ostrel/store/project_ops.hpp"
#include "project_structure_fixture.hpp"

namespace ostrel::store {
namespace {

using namespace structure_test;

// Pins the values of a fresh project. The fixture of these tests starts from the same function and
// then sets the id, the name and its contents, so a changed default also changes what the other
// structure tests run on.
TEST(ProjectDefaults, NewProjectValues) {
  const Project p = project_new_default();
  // Two calls must agree, so the default may not contain anything that differs between calls, such
  // as a generated id or the current time.
  EXPECT_TRUE(p == project_new_default());
  EXPECT_TRUE(p.id.empty() && p.name.empty());
  EXPECT_TRUE(p.scenes.empty() && p.sources.empty() && p.medias.empty() && p.wallpapers.empty() && p.advices.empty());
  EXPECT_TRUE(p.timeline_selection.empty());
  EXPECT_EQ(p.storage_status, ProjectStorageStatus::New);
  EXPECT_EQ(p.active_tool, ActiveProjectTool::Script);
  EXPECT_EQ(p.timeline_tool, TimelineTool::Selection);
  EXPECT_TRUE(p.is_transcript_panel_active);
  EXPECT_FALSE(p.closing);
  EXPECT_FALSE(p.active_scene || p.active_edit_panel || p.active_layout_preset_category || p.take_preview_dialog ||
               p.timeline_range || p.recovery_dialog || p.export_video_dialog || p.export_recordings_dialog ||
               p.background_media_import_status || p.crop_dialog);
  EXPECT_TRUE(p.render_target == (RenderTarget{"youtube", 1920, 1080}));
  EXPECT_TRUE(p.playback == (Playback{0.0, 0.0, 1.0, PlaybackStatus::Paused, std::nullopt}));
  // The background names a wallpaper that the project's map does not hold.
  EXPECT_TRUE(p.timeline.background.main_kind ==
              BackgroundKind(BackgroundKind::Wallpaper{"wallpaper-otwl-wp001-22"}));
  // The project's timeline must equal what the stand-alone timeline default returns, so the two
  // functions cannot drift apart; the last check does the same for the background kind.
  EXPECT_TRUE(p.timeline == project_timeline_default());
  EXPECT_EQ(p.timeline.cursor_style, CursorStyle::Windows);
  EXPECT_EQ(p.timeline.cursor_size_factor, 1.0);
  EXPECT_FALSE(p.timeline.cursor_hide_camera_on_overlap || p.timeline.cursor_hide_when_still || p.timeline.captions);
  EXPECT_EQ(p.timeline.cursor_following_mode, CursorFollowingMode::Auto);
  EXPECT_TRUE(background_kind_default() == p.timeline.background.main_kind);
}

// Start is clip_start / speed and end is the clip's length / speed, both at 10000 units per
// second. At speed 2, a clip_start of 3 s gives 1.5 s = 15000 and a length of 10 s gives 5 s =
// 50000.
TEST(ClipSegmentMediaSpan, StartAndEndOnTheTimelineScale) {
  Project p = fixture_project();
  // "c-cam" gets a clip duration of its own; "c-mic" falls back to its medium's 10 s.
  p.scenes.at("s1").takes.at("t1").clips.at("c-cam").duration = 10.0;
  // Takes away the only length "c-scr" could fall back to, so that its end is unknown while its
  // start still follows from the segment.
  p.medias.at("m-scr").duration = std::nullopt;

  // The clip is found by its ids alone. Passing the audio clip "c-mic" in a video segment
  // therefore still gives its 10 s length, and "nope" finds no clip but keeps the start of 1 s.
  auto video = [](const std::string& clip_id, double clip_start, std::optional<double> speed) {
    SceneTimelineSegmentKind::VideoClip k;
    k.scene_id = "s1";
    k.take_id = "t1";
    k.clip_id = clip_id;
    k.clip_start = clip_start;
    k.speed = speed;
    return SceneTimelineSegmentKind{k};
  };
  struct Case {
    const char* name;
    SceneTimelineSegmentKind kind;
    ClipMediaSpan expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"speed 2 over a 10 s clip", video("c-cam", 3.0, 2.0), {15000, 50000}},
      {"speed 0 counts as 1", video("c-cam", 3.0, 0.0), {30000, 100000}},
      {"negative speed counts as 1", video("c-cam", 3.0, -2.0), {30000, 100000}},
      {"infinite speed counts as 1", video("c-cam", 3.0, inf), {30000, 100000}},
      {"no speed", video("c-cam", 3.0, std::nullopt), {30000, 100000}},
      {"clip without duration uses its medium", video("c-mic", 1.0, std::nullopt), {10000, 100000}},
      {"neither clip nor medium has a length", video("c-scr", 1.0, std::nullopt), {10000, std::nullopt}},
      {"clip that does not exist", video("nope", 1.0, std::nullopt), {10000, std::nullopt}},
      {"overlay kind", SceneTimelineSegmentKind::ScreenZoom{}, {std::nullopt, std::nullopt}},
  };
  // The end is measured from the beginning of the clip, not from clip_start: starting 3 s into a
  // 10 s clip without a speed still ends at 100000, not at 70000. A kind that plays no clip has
  // neither value.
  for (const Case& c : cases) EXPECT_TRUE(clip_segment_media_span(c.kind, p) == c.expected) << c.name;
}

// Sources are listed in the order the layout holds them, the main one first. A custom layout lists
// one source per box and keeps repeats, so two boxes showing camera 0 give two equal entries.
TEST(LayoutSources, ListsAndKeys) {
  const LayoutSource camera{VideoContentKind::Camera, 1};
  const LayoutSource screen{VideoContentKind::Screen, 0};
  const LayoutSource plain{std::nullopt, 0};
  struct Case {
    LayoutKind layout;
    std::vector<LayoutSource> expected;
  };
  const Case cases[] = {
      {LayoutKind::Fullscreen{screen, std::nullopt}, {screen}},
      {LayoutKind::Side{screen, std::nullopt, camera}, {screen, camera}},
      {LayoutKind::Corner{plain, camera, std::nullopt, std::nullopt}, {plain, camera}},
      {LayoutKind::Custom{{layout_box(0.1, 0.1, false), layout_box(0.2, 0.2, true)}},
       {LayoutSource{VideoContentKind::Camera, 0}, LayoutSource{VideoContentKind::Camera, 0}}},
      {LayoutKind::Custom{}, {}},
  };
  for (const Case& c : cases) EXPECT_TRUE(layout_sources_of_kind(c.layout) == c.expected) << debug_text(c.layout);

  // A key is the kind and the index joined by a colon. Without a kind the word depends on the
  // function, "Video" for layouts and "Audio" for sound, so the two cannot collide. The index is
  // printed as it is, even when negative.
  EXPECT_EQ(layout_source_key(plain), "Video:0");
  EXPECT_EQ(layout_source_key(camera), "Camera:1");
  EXPECT_EQ(layout_source_key(LayoutSource{VideoContentKind::Screen, 12}), "Screen:12");
  EXPECT_EQ(audio_source_key(AudioContentKind::SystemSound, 2), "SystemSound:2");
  EXPECT_EQ(audio_source_key(AudioContentKind::Microphone, 0), "Microphone:0");
  EXPECT_EQ(audio_source_key(std::nullopt, -1), "Audio:-1");
}

TEST(ProjectTimelineResolve, ForwardsTheResolution) {
  const Project p = fixture_project();
  const ResolvedTimeline a = project_timeline_resolve(p);
  const ResolvedTimeline b = resolve_project_timeline(p);
  // Fixes the count first, because the loop below would compare nothing if the resolution came
  // back empty.
  ASSERT_EQ(a.scenes.size(), 3u);
  EXPECT_EQ(a.duration, b.duration);
  for (size_t i = 0; i < a.scenes.size(); ++i) {
    EXPECT_EQ(a.scenes[i].scene, b.scenes[i].scene);
    EXPECT_EQ(a.scenes[i].absolute_start_time, b.scenes[i].absolute_start_time);
  }
}

}  // namespace
}  // namespace ostrel::store
