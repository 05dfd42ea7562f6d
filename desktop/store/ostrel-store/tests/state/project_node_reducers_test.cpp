// The reducers of a project's timeline settings, background and playback, and of one project
// source, medium or wallpaper, reached through the project's dispatch.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "slice_test_support.hpp"

namespace ostrel::store {
namespace {

using test::command;

// NaN must be refused, while infinity is stored like other numbers: the first test expects kInf to
// come through in a captions style.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The root is taken as const, so a command shows its effect only through the patches it appends.
// The project is looked up with at(), which throws if the fixture has no "p".
ReduceResult dispatch(const Root& root, const GenericCommand& c, Patches& patches) {
  return project_dispatch_command(root.projects.at("p"), root, "p", c, patches);
}

// A root whose project "p" has non-default parts, so that every write shows.
Root busy_root() {
  // The at() calls below rely on the fixture already holding these entries. If one is missing they
  // throw, where operator[] would quietly add an empty entry and hide the mistake.
  Root root = test::fixture_root();
  Project& project = root.projects.at("p");
  project.timeline.cursor_style = CursorStyle::Mac;
  // The case "cursor size written again" sends this same 1.5, so the two numbers must stay equal.
  project.timeline.cursor_size_factor = 1.5;
  project.timeline.captions = CaptionsStyle{.text_size = 40.0};
  project.timeline.background.main_kind = BackgroundKind::Solid{RgbColor{10, 20, 30}};
  // Each of the five fields differs from what the playback case sends, so a field the reducer left
  // alone would show.
  project.playback = Playback{3.0, 10.0, 1.0, PlaybackStatus::Playing, VideoMetadata{}};
  ProjectSource& source = project.sources.at("ps");
  source.kind = SourceKind::Camera{};
  source.enabled = true;
  source.binded_source = "src";
  // "Old name" deliberately differs from the name of the app's source "src" set further down.
  // Binding to "src" again then has a visible effect, the name being refreshed.
  source.preferred_source_affinities = {"src", "Old name"};
  source.preferred_source_configuration = SourceConfiguration::Camera{1280, 720, 30.0};
  Media& media = project.medias.at("m");
  media.duration = 8.0;
  media.location = "/rec/m.mp4";
  // Set so that a location update without a cursor path has something to clear.
  media.cursor_tracking_location = "/rec/m.cursor";
  media.audio_stats = MediaAudioStats{-16.0, 0.9, -10.0, 30.0};
  media.transcription_status = TranscriptionStatus::Pending{};
  project.wallpapers.at("w").high_res_path = "/wall/w.jpg";
  // This is the app's own list of sources, apart from the project's. Binding takes the name from
  // here, and an id such as "usb-9" that is not in the list has none.
  Source& camera = root.app.sources.at("src");
  camera.kind = SourceKind::Camera{};
  camera.name = "Front camera";
  return root;
}

TEST(ProjectNodeReducers, EachCommandWritesItsFields) {
  // The infinite text size is intended: it shows that the captions check stops NaN but not
  // infinity.
  const CaptionsStyle captions{.position = CaptionsPosition::Custom{0.1, 0.8, 0.8, 0.1}, .text_size = kInf};
  const SourceConfiguration screen_region = SourceConfiguration::Screen{ScreenRegion{0, 0, 800, 600}};
  const char* timeline = "ProjectTimeline(ProjectTimelineScope { project_id: \"p\" })";
  const char* background = "ProjectBackground(ProjectBackgroundScope { project_id: \"p\" })";
  const char* playback = "Playback(PlaybackScope { project_id: \"p\" })";
  const char* source = "ProjectSource(ProjectSourceScope { project_source_id: \"ps\", project_id: \"p\" })";
  const char* media = "Media(MediaScope { project_id: \"p\", media_id: \"m\" })";
  const char* wallpaper = "Wallpaper(WallpaperScope { wallpaper_id: \"w\", project_id: \"p\" })";
  // Mind the order of the ids: the source and wallpaper scopes put their own id before the
  // project's, the medium scope puts the project first.
  const ProjectScope project_scope{"p"};
  const ProjectSourceScope source_scope{"ps", "p"};
  const MediaScope media_scope{"p", "m"};

  struct Case {
    const char* name;
    GenericCommand command;
    // A null function and an empty lambda mean different things. Null expects success with no
    // patch at all; the empty lambda expects one patch that leaves the project as it was, as when
    // 1.5 is written over 1.5.
    std::function<void(Project&)> change;  // null: no patch
    const char* scope;
  };
  const Case cases[] = {
      {"cursor style cleared", command(cmd::ProjectTimelineCursorStyleUpdate{std::nullopt}, project_scope),
       [](Project& p) { p.timeline.cursor_style.reset(); }, timeline},
      {"cursor style", command(cmd::ProjectTimelineCursorStyleUpdate{CursorStyle::Windows}, project_scope),
       [](Project& p) { p.timeline.cursor_style = CursorStyle::Windows; }, timeline},
      // Numbers are stored as given.
      {"cursor size", command(cmd::ProjectTimelineCursorSizeFactorUpdate{-2.0}, project_scope),
       [](Project& p) { p.timeline.cursor_size_factor = -2.0; }, timeline},
      {"cursor size written again", command(cmd::ProjectTimelineCursorSizeFactorUpdate{1.5}, project_scope),
       [](Project&) {}, timeline},
      {"hide camera on overlap", command(cmd::ProjectTimelineCursorHideCameraOnOverlapUpdate{true}, project_scope),
       [](Project& p) { p.timeline.cursor_hide_camera_on_overlap = true; }, timeline},
      {"hide when still", command(cmd::ProjectTimelineCursorHideWhenStillUpdate{true}, project_scope),
       [](Project& p) { p.timeline.cursor_hide_when_still = true; }, timeline},
      {"following mode",
       command(cmd::ProjectTimelineCursorFollowingModeUpdate{CursorFollowingMode::Tight}, project_scope),
       [](Project& p) { p.timeline.cursor_following_mode = CursorFollowingMode::Tight; }, timeline},
      {"captions", command(cmd::ProjectTimelineCaptionsUpdate{captions}, project_scope),
       [&](Project& p) { p.timeline.captions = captions; }, timeline},
      {"captions cleared", command(cmd::ProjectTimelineCaptionsUpdate{std::nullopt}, project_scope),
       [](Project& p) { p.timeline.captions.reset(); }, timeline},
      // Nothing checks that the medium exists.
      {"background of a medium",
       command(cmd::ProjectTimelineBackgroundMainKindUpdate{BackgroundKind::Media{"gone"}},
               ProjectBackgroundScope{"p"}),
       [](Project& p) { p.timeline.background.main_kind = BackgroundKind::Media{"gone"}; }, background},
      {"playback, all five fields", command(cmd::PlaybackUpdate{4.0, 12.0, 2.0, PlaybackStatus::End, std::nullopt}),
       [](Project& p) {
         // The command is built without a scope argument, yet the patch must name project "p". The
         // update replaces the playback as a whole, so its nullopt removes the video metadata.
         p.playback = Playback{4.0, 12.0, 2.0, PlaybackStatus::End, std::nullopt};
       },
       playback},
      {"source switched off", command(cmd::ProjectSourceEnabledUpdate{false}, source_scope),
       [](Project& p) { p.sources.at("ps").enabled = false; }, source},
      {"source bound to a listed source", command(cmd::ProjectSourceBindingUpdate{"src", std::nullopt}, source_scope),
       [](Project& p) {
         // binded_source is not touched here because it already holds "src". The affinities become
         // the id and the current name, so "Old name" gives way to "Front camera", and the
         // configuration goes because the command carries none.
         ProjectSource& s = p.sources.at("ps");
         s.preferred_source_affinities = {"src", "Front camera"};
         s.preferred_source_configuration.reset();
       },
       source},
      {"source bound to an unlisted source",
       command(cmd::ProjectSourceBindingUpdate{"usb-9", screen_region}, source_scope),
       [&](Project& p) {
         // The id is stored even though no listed source has it. Without a name to pair it with,
         // the affinities end up empty instead of keeping those of the former source.
         ProjectSource& s = p.sources.at("ps");
         s.binded_source = "usb-9";
         s.preferred_source_affinities.clear();
         s.preferred_source_configuration = screen_region;
       },
       source},
      {"source unbound", command(cmd::ProjectSourceBindingUpdate{std::nullopt, screen_region}, source_scope),
       [&](Project& p) {
         // Unbinding drops the source and its affinities, but the configuration sent along is
         // still stored: it does not depend on a source being bound.
         ProjectSource& s = p.sources.at("ps");
         s.binded_source.reset();
         s.preferred_source_affinities.clear();
         s.preferred_source_configuration = screen_region;
       },
       source},
      {"preferred configuration only",
       command(cmd::ProjectSourcePreferredSourceConfigurationUpdate{std::nullopt}, source_scope),
       [](Project& p) { p.sources.at("ps").preferred_source_configuration.reset(); }, source},
      {"media status", command(cmd::MediaStatusUpdate{MediaStatus::Recovering{0.5}}, media_scope),
       [](Project& p) { p.medias.at("m").status = MediaStatus::Recovering{0.5}; }, media},
      {"media duration cleared", command(cmd::MediaDurationUpdate{std::nullopt}, media_scope),
       [](Project& p) { p.medias.at("m").duration.reset(); }, media},
      {"media location clears the cursor tracking",
       command(cmd::MediaLocationUpdate{"/new.mp4", std::nullopt}, media_scope),
       [](Project& p) {
         // One command carries both paths, and both are written. A sender that wants to keep the
         // cursor tracking must send its path again, since nullopt removes it.
         p.medias.at("m").location = "/new.mp4";
         p.medias.at("m").cursor_tracking_location.reset();
       },
       media},
      {"media audio stats cleared", command(cmd::MediaAudioStatsUpdate{std::nullopt}, media_scope),
       [](Project& p) { p.medias.at("m").audio_stats.reset(); }, media},
      {"media transcription cleared", command(cmd::MediaTranscriptionStatusUpdate{std::nullopt}, media_scope),
       [](Project& p) { p.medias.at("m").transcription_status.reset(); }, media},
      {"media transcription failed",
       command(cmd::MediaTranscriptionStatusUpdate{TranscriptionStatus::Failed{"no model"}}, media_scope),
       [](Project& p) { p.medias.at("m").transcription_status = TranscriptionStatus::Failed{"no model"}; }, media},
      {"a missing medium", command(cmd::MediaDurationUpdate{1.0}, MediaScope{"p", "gone"}), nullptr, nullptr},
      {"a media command with a project scope", command(cmd::MediaDurationUpdate{1.0}, project_scope), nullptr, nullptr},
      {"wallpaper path cleared",
       command(cmd::ProjectWallpaperHighResPathUpdate{std::nullopt}, WallpaperScope{"w", "p"}),
       [](Project& p) { p.wallpapers.at("w").high_res_path.reset(); }, wallpaper},
      {"wallpaper path", command(cmd::ProjectWallpaperHighResPathUpdate{"/hd.jpg"}, WallpaperScope{"w", "p"}),
       [](Project& p) { p.wallpapers.at("w").high_res_path = "/hd.jpg"; }, wallpaper},
      {"another kind", command(cmd::RequestPlaybackPlay{}, project_scope), nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Root root = busy_root();
    Patches patches;
    // Commands that do not apply, such as one for a missing medium, one with the wrong scope or
    // one of another kind, must also succeed here. They differ from the rest only in leaving no
    // patch.
    ASSERT_TRUE(dispatch(root, c.command, patches));
    if (!c.change) {
      EXPECT_TRUE(patches.empty()) << debug_text(patches);
      continue;
    }
    // Fatal, because the next line reads patches[0]. One patch per command also means that fields
    // changed together, such as the three of a source binding, arrive in a single step.
    ASSERT_EQ(patches.size(), 1u) << debug_text(patches);
    EXPECT_EQ(debug_text(patches[0].scope), c.scope);
    // The expected project starts as a copy of the one before the command and gets just the case's
    // change. Comparing the whole project then catches a field that was forgotten as well as one
    // written by accident, and the debug text makes a mismatch readable.
    Project expected = root.projects.at("p");
    c.change(expected);
    EXPECT_EQ(debug_text(test::applied(root, patches).projects.at("p")), debug_text(expected));
  }
}

// A NaN from the pages would reach the renderer: the command is refused as a whole.
TEST(ProjectNodeReducers, NaNIsRefused) {
  struct Case {
    CommandKind kind;
    const char* error;
  };
  // Each captions case puts NaN in one field and leaves the others at their defaults, so a check
  // that skipped that field would let its case through. The last one has it inside the custom
  // position, so the check must also look into the position's own numbers.
  const Case cases[] = {
      {cmd::ProjectTimelineCursorSizeFactorUpdate{kNaN}, "Cursor size factor must be a number, got NaN"},
      {cmd::ProjectTimelineCaptionsUpdate{CaptionsStyle{.text_size = kNaN}}, "Captions style must not hold NaN"},
      {cmd::ProjectTimelineCaptionsUpdate{CaptionsStyle{.border_radius = kNaN}}, "Captions style must not hold NaN"},
      {cmd::ProjectTimelineCaptionsUpdate{CaptionsStyle{.stroke_width = kNaN}}, "Captions style must not hold NaN"},
      {cmd::ProjectTimelineCaptionsUpdate{CaptionsStyle{.position = CaptionsPosition::Custom{0.0, 0.0, kNaN, 0.1}}},
       "Captions style must not hold NaN"},
  };
  // One root serves all cases, since dispatch cannot change it; the patches are made anew for
  // each.
  const Root root = busy_root();
  for (const Case& c : cases) {
    Patches patches;
    auto result = dispatch(root, command(c.kind, ProjectScope{"p"}), patches);
    // Must be fatal: the next line asks for the error, which a successful result does not have.
    ASSERT_FALSE(result.has_value()) << debug_text(c.kind);
    EXPECT_EQ(result.error().message, c.error);
    // A refusal leaves nothing behind: a patch appended before the error was found would fail
    // here.
    EXPECT_TRUE(patches.empty());
  }
}

}  // namespace
}  // namespace ostrel::store
