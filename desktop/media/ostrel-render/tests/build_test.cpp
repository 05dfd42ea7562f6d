// Building render timelines from a small project of the store: the whole result against a
// golden text, the mapping rules one by one, and the playback service's store copy, whose
// timeline follows the patch records of real commands.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ostrel/async/testing.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/render/build.hpp"
#include "ostrel/render/queries.hpp"
#include "ostrel/store/defaults.hpp"
#include "ostrel/store/gen/types.hpp"
#include "ostrel/store/store_engine.hpp"

#ifndef OSTREL_RENDER_GOLDEN
#error "OSTREL_RENDER_GOLDEN names the folder of the golden data"
#endif

namespace ostrel::render {
namespace {

namespace st = ostrel::store;

// Sets up projects in memory with small helpers, converts them and queries the result. Most tests
// take small_project, change the one part their rule concerns and call
// convert_timeline_to_render_timeline, often with a log capture around it. The provider tests go
// the asynchronous way instead: a command on the main store gives numbered patch records, the
// provider applies them to its store, and a rebuild renews the adapter's timeline. Records must be
// applied in sequence on both sides, or the next ones are refused. The helpers file each entry
// under its own id and do not check references, which the tests of dangling ids rely on.
st::Media& add_media(st::Project& project, const std::string& id, std::vector<st::MediaTrack> tracks,
                     std::optional<std::string> location) {
  st::Media& media = project.medias[id];
  media.id = id;
  media.tracks = std::move(tracks);
  media.location = std::move(location);
  return media;
}

// Returns the stored segment for further changes. Times are in seconds; `order` decides which
// segment is placed into a lane first, before the start time does.
st::SceneTimelineSegment& add_segment(st::Scene& scene, const std::string& id, double start, double duration,
                                      st::SceneTimelineSegmentKind kind, std::int32_t order = 0) {
  st::SceneTimelineSegment& segment = scene.timeline.segments[id];
  segment.id = id;
  segment.start = start;
  segment.duration = duration;
  segment.kind = std::move(kind);
  segment.order = order;
  return segment;
}

// Creates the take on first use and adds to it afterwards. The medium is not looked up, so a clip
// can name one that does not exist.
void add_clip(st::Scene& scene, const std::string& take_id, const std::string& clip_id, const std::string& media_id,
              double start_offset) {
  st::Take& take = scene.takes[take_id];
  take.id = take_id;
  st::Clip& clip = take.clips[clip_id];
  clip.id = clip_id;
  clip.media = media_id;
  clip.start_offset = start_offset;
}

// The scene is fixed to s1, so a test that needs another one overwrites scene_id afterwards.
// Without a content kind the clip is of no particular kind, as for the still image.
st::SceneTimelineSegmentKind::VideoClip video_clip(const std::string& clip_id, std::optional<st::VideoContentKind> kind,
                                                   const std::string& take_id = "t1") {
  st::SceneTimelineSegmentKind::VideoClip clip;
  clip.scene_id = "s1";
  clip.take_id = take_id;
  clip.clip_id = clip_id;
  clip.content_kind = kind;
  return clip;
}

st::SceneTimelineSegmentKind::AudioClip audio_clip(const std::string& clip_id) {
  st::SceneTimelineSegmentKind::AudioClip clip;
  clip.scene_id = "s1";
  clip.take_id = "t1";
  clip.clip_id = clip_id;
  clip.content_kind = st::AudioContentKind::Microphone;
  return clip;
}

st::LayoutSource source_of(std::optional<st::VideoContentKind> kind, std::int32_t index) { return {kind, index}; }

// One scene of 4 s: two screen recordings and a camera over each other, a microphone with a
// transcript, a still image, a layout in each half, a zoom and a blur, captions and a solid
// background whose red channel lies outside 0..255.
st::Project small_project() {
  // Later tests lean on details of this project: the ids, the 4 s length, the two layout segments
  // with the prefix l-, the order of the tracks in m-screen2 and the words of the transcript. A
  // change here also changes the golden text.
  st::Project project = st::project_new_default();
  project.id = "p1";
  project.name = "Demo";
  st::Media& screen = add_media(project, "m-screen", {st::MediaTrack::Video}, "/media/screen.mp4");
  screen.cursor_tracking_location = "/media/screen.cursor";
  screen.hidden_cursor = true;
  screen.rotation = -90;
  // The image track comes second on purpose: the background test uses this medium to show that any
  // track counts, not just the first.
  add_media(project, "m-screen2", {st::MediaTrack::Video, st::MediaTrack::Image}, "/media/second.mp4");
  add_media(project, "m-camera", {st::MediaTrack::Video, st::MediaTrack::Audio}, std::nullopt);
  add_media(project, "m-still", {st::MediaTrack::Image}, "/media/still.png");
  st::Media& mic = add_media(project, "m-mic", {st::MediaTrack::Audio}, "/media/mic.wav");
  mic.audio_stats = st::MediaAudioStats{-20.5, 0.9, -10, std::nullopt};
  st::Transcription transcription;
  // Word times are in seconds. The first word covers 0.2 s, the moment that the test without
  // caption style asks about.
  transcription.segments.push_back(st::TranscriptionSegment{{{"Hello", 0.0, 0.4}, {"world.", 0.5, 0.9}}});
  mic.transcription_status = st::TranscriptionStatus::Success{transcription};

  st::Scene& scene = project.scenes["s1"];
  scene.id = "s1";
  scene.seq.value = "O";
  add_clip(scene, "t1", "c-screen", "m-screen", 1.0);
  add_clip(scene, "t1", "c-screen2", "m-screen2", 0.0);
  add_clip(scene, "t1", "c-camera", "m-camera", 0.0);
  add_clip(scene, "t1", "c-still", "m-still", 0.0);
  add_clip(scene, "t1", "c-mic", "m-mic", 0.0);

  // Start, speed, mirroring and crop all differ from a plain clip, so that the golden text shows
  // each of them.
  auto screen_clip = video_clip("c-screen", st::VideoContentKind::Screen);
  screen_clip.clip_start = 0.5;
  screen_clip.speed = 1.5;
  screen_clip.mirrored = true;
  screen_clip.crop = st::CropRect{0.1, 0, 0.8, 1};
  add_segment(scene, "v-screen", 0, 4, screen_clip);
  // Runs from 1 to 3 s, over v-screen, so it cannot share the first screen lane and opens the
  // second.
  add_segment(scene, "v-screen2", 1, 2, video_clip("c-screen2", st::VideoContentKind::Screen), 1);
  // Overlaps both screen segments, so it opens a third screen lane, whose only segment names a
  // take that does not exist: the lane stays, without segments.
  add_segment(scene, "v-gone", 1.5, 1, video_clip("c-screen", st::VideoContentKind::Screen, "gone"), 2);
  add_segment(scene, "v-camera", 0, 4, video_clip("c-camera", st::VideoContentKind::Camera));
  add_segment(scene, "v-still", 0, 2, video_clip("c-still", std::nullopt));
  auto voice = audio_clip("c-mic");
  voice.volume_filter = -3.0;
  voice.noise_cancelling_filter = 0.75;
  voice.noise_cancelling_mode = st::NoiseCancellingMode::Quality;
  voice.voice_enhancement_filter = true;
  add_segment(scene, "a-mic", 0, 4, voice);

  add_segment(scene, "l-corner", 0, 2,
              st::SceneTimelineSegmentKind::Layout{st::LayoutKind::Corner{
                  source_of(st::VideoContentKind::Screen, 0), source_of(st::VideoContentKind::Camera, 0),
                  st::LayoutCornerShape::Circle, std::nullopt}});
  st::CustomLayoutSource screen_box{
      source_of(st::VideoContentKind::Screen, 1), 0, 0, 0.5, 1, 0.02, true, std::nullopt, std::nullopt};
  st::CustomLayoutSource camera_box{
      source_of(st::VideoContentKind::Camera, 0), 0.5, 0, 0.5, 1, 0, std::nullopt, std::nullopt,
      st::CustomLayoutCornerShape::Squircle};
  // Follows the corner layout without a gap, so the layout track has two segments; the selection
  // tests read their transitions in this order.
  add_segment(scene, "l-custom", 2, 2,
              st::SceneTimelineSegmentKind::Layout{st::LayoutKind::Custom{{screen_box, camera_box}}});
  add_segment(scene, "z-manual", 1, 1,
              st::SceneTimelineSegmentKind::ScreenZoom{
                  st::ScreenZoom{std::nullopt, st::ScreenZoomFocusPoint::Position{0.25, 0.75}}});
  // A zoom segment without any zoom settings, next to one that has them.
  add_segment(scene, "z-empty", 3, 0.5, st::SceneTimelineSegmentKind::ScreenZoom{std::nullopt});
  add_segment(scene, "b-black", 2.5, 1,
              st::SceneTimelineSegmentKind::ScreenBlur{st::ScreenBlur{0.1, 0.2, 0.3, 0.4, st::ScreenBlurKind::Black}});

  // Comes out as 255, 0, 128: values above the range go to its top, negative ones to 0.
  project.timeline.background.main_kind = st::BackgroundKind::Solid{st::RgbColor{300, -5, 128}};
  project.timeline.cursor_style = st::CursorStyle::Windows;
  project.timeline.cursor_size_factor = 1.25;
  project.timeline.cursor_following_mode = st::CursorFollowingMode::Medium;
  st::CaptionsStyle style;
  style.position = st::CaptionsPosition::Bottom{};
  style.text_color = st::RgbaColor{-5, 300, 255, 0};
  style.text_size = 0.1;
  project.timeline.captions = style;
  return project;
}

std::string golden_text(const std::string& name) {
  // Read in binary so that line ends stay as stored. A file that cannot be opened gives an empty
  // text, and the problem shows up as a mismatch in the comparison.
  std::ifstream in(std::filesystem::path(OSTREL_RENDER_GOLDEN) / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(RenderTimelineBuild, SmallProjectAgainstGoldenText) {
  log::Capture capture;
  auto converted = convert_timeline_to_render_timeline(small_project(), false);
  ASSERT_TRUE(converted);
  // The segments that reach furthest end at 4 s; the layouts, zooms and blur do not extend the
  // project.
  EXPECT_EQ(converted->duration, 4.0);
  auto text = render_timeline_json(converted->timeline);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, golden_text("built_timeline.json"));
  // One report for the one segment with a missing take; the count would rise if the segment were
  // visited twice.
  EXPECT_EQ(capture.count(log::Level::Error, "Take 'gone' not found in scene 's1'. Skipping segment."), 1U);
}

TEST(RenderTimelineBuild, ColourChannelsAreClampedEverywhere) {
  auto converted = convert_timeline_to_render_timeline(small_project(), false);
  ASSERT_TRUE(converted);
  const auto& background = converted->timeline.background->segments.at(0)->kind;
  EXPECT_EQ(background, (BackgroundSegmentKind{BackgroundSegmentKind::Solid{RgbColor{255, 0, 128}}}));
  const auto style = captions_style(converted->timeline);
  ASSERT_TRUE(style);
  // The input was -5, 300, 255, 0. Values already on the edge of the range stay as they are, the
  // last channel included.
  EXPECT_EQ(style->text_color, (RgbaColor{0, 255, 255, 0}));
}

struct BackgroundCase {
  const char* rule;
  st::BackgroundKind kind;
  BackgroundSegmentKind expected;
};

TEST(RenderTimelineBuild, Backgrounds) {
  // The common fallback: a background that cannot be resolved still gives a solid colour, never an
  // empty track or an error.
  const BackgroundSegmentKind black = BackgroundSegmentKind::Solid{RgbColor{0, 0, 0}};
  const BackgroundCase cases[] = {
      {"gradient channels", st::BackgroundKind::Gradient{{1, 2, 3}, {256, 255, -1}},
       BackgroundSegmentKind::Gradient{{1, 2, 3}, {255, 255, 0}}},
      {"a wallpaper with only its thumbnail uses it", st::BackgroundKind::Wallpaper{"w-thumb"},
       BackgroundSegmentKind::Image{std::filesystem::path("/w/thumb.jpg")}},
      {"the high resolution picture first", st::BackgroundKind::Wallpaper{"w-both"},
       BackgroundSegmentKind::Image{std::filesystem::path("/w/high.jpg")}},
      {"a wallpaper without paths is black", st::BackgroundKind::Wallpaper{"w-none"}, black},
      {"an unknown wallpaper is black", st::BackgroundKind::Wallpaper{"w-unknown"}, black},
      {"a medium with an image track anywhere", st::BackgroundKind::Media{"m-screen2"},
       BackgroundSegmentKind::Image{std::filesystem::path("/media/second.mp4")}},
      {"a medium without an image track is black", st::BackgroundKind::Media{"m-screen"}, black},
      {"a medium without a location is black", st::BackgroundKind::Media{"m-noloc"}, black},
      {"no medium is black", st::BackgroundKind::Media{std::nullopt}, black},
  };
  // One project serves all cases, and only main_kind changes between them, so the extra wallpapers
  // and the extra medium can be added once.
  st::Project project = small_project();
  project.wallpapers["w-thumb"] = st::Wallpaper{"w-thumb", "/w/thumb.jpg", std::nullopt};
  project.wallpapers["w-both"] = st::Wallpaper{"w-both", "/w/thumb.jpg", "/w/high.jpg"};
  project.wallpapers["w-none"] = st::Wallpaper{"w-none", std::nullopt, std::nullopt};
  // Has an image track, so that the black result can only come from the missing location.
  add_media(project, "m-noloc", {st::MediaTrack::Image}, std::nullopt);
  for (const BackgroundCase& c : cases) {
    project.timeline.background.main_kind = c.kind;
    auto converted = convert_timeline_to_render_timeline(project, false);
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->timeline.background->segments.at(0)->kind, c.expected) << c.rule;
  }
}

TEST(RenderTimelineBuild, WithoutCaptionStyleThereAreNoCaptions) {
  st::Project project = small_project();
  project.timeline.captions = std::nullopt;
  auto converted = convert_timeline_to_render_timeline(project, false);
  ASSERT_TRUE(converted);
  EXPECT_EQ(captions_style(converted->timeline), nullptr);
  // At 0.2 s the transcript has the word Hello, so the missing sentence is due to the missing
  // style and not to a gap in the speech.
  EXPECT_EQ(caption_sentence_at(converted->timeline, 0.2), nullptr);
}

TEST(RenderTimelineBuild, LaneSegmentStartingBeforeThePreviousEndIsReported) {
  st::Project project = small_project();
  st::Scene& scene = project.scenes["s1"];
  // Placed by order before start: v-late (order 0) goes first into lane 0 at 2..3, then v-early
  // (order 1) fits in front of it at 0..1, listed after it.
  scene.timeline.segments.clear();
  add_segment(scene, "v-late", 2, 1, video_clip("c-screen", st::VideoContentKind::Screen), 0);
  add_segment(scene, "v-early", 0, 1, video_clip("c-screen", st::VideoContentKind::Screen), 1);
  log::Capture capture;
  auto converted = convert_timeline_to_render_timeline(project, false);
  ASSERT_TRUE(converted);
  // Times in the message are counts of 1/10000 s: v-late ends at 3 s, which is 30000, and v-early
  // after it in the list starts at 0. The report does not drop anything, so both segments are
  // still in the track.
  EXPECT_EQ(capture.count(log::Level::Error,
                          "Segment v-early has a start time 0 that is less than the previous segment's end time 30000"),
            1U);
  const auto track = video_track_by_id(converted->timeline.video, "Screen:0");
  ASSERT_TRUE(track);
  EXPECT_EQ(track->segments.size(), 2U);
}

// One way to break the chain from scene to take to clip to medium. The three ids go into a video
// and an audio segment alike.
struct DanglingCase {
  const char* rule;
  std::string scene_id, take_id, clip_id;
  std::string message;  // logged once per lane kind
};

// A clip segment whose scene, take, clip or medium is missing is skipped with its message, in a
// video lane and in an audio lane alike; the lane's track stays, and the next segment of the
// lane is still converted, its times the resolved counts over 10000.
TEST(RenderTimelineBuild, DanglingReferencesSkipTheirSegmentOnly) {
  // Each case breaks the chain one link further on, with the links before it intact, so each
  // lookup has to report for itself.
  const DanglingCase cases[] = {
      {"missing scene", "s-gone", "t1", "c-screen", "Scene 's-gone' not found. Skipping segment."},
      {"missing take", "s1", "t-gone", "c-screen", "Take 't-gone' not found in scene 's1'. Skipping segment."},
      {"missing clip", "s1", "t1", "c-gone", "Clip 'c-gone' not found in take 't1'. Skipping segment."},
      {"missing medium", "s1", "t1", "c-orphan", "Media 'm-gone' not found"},
  };
  for (const DanglingCase& c : cases) {
    SCOPED_TRACE(c.rule);
    st::Project project = small_project();
    st::Scene& scene = project.scenes["s1"];
    // Added in every case but named by the last one only: a clip that exists while its medium does
    // not.
    add_clip(scene, "t1", "c-orphan", "m-gone", 0.0);
    // Leaves the scene with just the four segments below, so that the counts of messages, tracks
    // and segments are exact.
    scene.timeline.segments.clear();
    auto video = video_clip(c.clip_id, st::VideoContentKind::Screen, c.take_id);
    video.scene_id = c.scene_id;
    add_segment(scene, "v-dangling", 0, 1, video);
    // Starts after the dangling segment would have ended, so both fit into the same lane and the
    // kept one shows that the lane goes on.
    add_segment(scene, "v-kept", 1.2345, 1, video_clip("c-screen", st::VideoContentKind::Screen));
    auto audio = audio_clip(c.clip_id);
    audio.scene_id = c.scene_id;
    audio.take_id = c.take_id;
    add_segment(scene, "a-dangling", 0, 1, audio);
    add_segment(scene, "a-kept", 1.2345, 1, audio_clip("c-mic"));
    log::Capture capture;
    auto converted = convert_timeline_to_render_timeline(project, false);
    ASSERT_TRUE(converted);
    // Once for the video lane, once for the audio lane (the transcript's own messages differ).
    const auto records = capture.records();
    // Compares whole messages, level and target by hand, so that the similar messages about the
    // transcript do not count.
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [&](const auto& r) {
                              return r.level == log::Level::Error && r.target == kBuildLogTarget && r.message == c.message;
                            }),
              2);
    const auto screen = video_track_by_id(converted->timeline.video, "Screen:0");
    ASSERT_TRUE(screen);
    ASSERT_EQ(screen->segments.size(), 1U);
    // 1.2345 s resolves to the count 12345. The expected value comes from the same division, so
    // exact equality is right here.
    EXPECT_EQ(screen->segments[0]->segment_start_time, 12345 / 10000.0);
    ASSERT_EQ(converted->timeline.audio.size(), 1U);
    EXPECT_EQ(converted->timeline.audio[0]->id, "Microphone:0");
    ASSERT_EQ(converted->timeline.audio[0]->segments.size(), 1U);
    EXPECT_EQ(converted->timeline.audio[0]->segments[0]->path, std::filesystem::path("/media/mic.wav"));
    // Neither kept segment starts before the end of a converted one: no overlap report.
    EXPECT_EQ(capture.count(log::Level::Error, "that is less than the previous segment's end time"), 0U);
  }
}

// One flag per layout segment, in track order. Needs a timeline that has a layout track.
std::vector<bool> transitions(const RenderTimeline& timeline) {
  std::vector<bool> out;
  for (const auto& segment : timeline.layout->segments) out.push_back(segment->transition);
  return out;
}

// Layouts the resolution chose (no Layout segment of the user) have no segment a selection could
// name: they keep their transition.
TEST(RenderTimelineBuild, ChosenLayoutsKeepTheirTransition) {
  st::Project project = small_project();
  // Takes out both layout segments of the user, so that the resolution has to choose the layouts
  // itself.
  std::erase_if(project.scenes["s1"].timeline.segments,
                [](const auto& entry) { return entry.first.starts_with("l-"); });
  // Two real selections, a video segment and the background, neither of which names a layout. With
  // an empty selection the test would show nothing.
  project.timeline_selection = {st::TimelineSelection::Segment{"s1", "v-screen"},
                                st::TimelineSelection::Global{st::TimelineGlobalSelectionKind::Background}};
  auto converted = convert_timeline_to_render_timeline(project, true);
  ASSERT_TRUE(converted);
  // Without this check the loop below would pass on an empty track.
  ASSERT_FALSE(converted->timeline.layout->segments.empty());
  for (bool transition : transitions(converted->timeline)) EXPECT_TRUE(transition);
}

st::GenericCommand project_command(st::CommandKind kind) {
  st::GenericCommand c;
  c.kind = std::move(kind);
  c.scope = st::Scope(st::ProjectScope{"p1"});
  return c;
}

// Works out what the command would change and numbers the records from the store's current
// sequence. The store is const and stays as it was, so the caller has to apply the records before
// asking for the next ones.
std::vector<st::GenericPatchRecord> records_of(const st::Store& store, const st::GenericCommand& command) {
  auto patches = st::store_handle_command(store, command);
  EXPECT_TRUE(patches);
  auto records = st::number_patch_records(store.patch_sequence, std::move(*patches));
  EXPECT_TRUE(records);
  return *records;
}

// The playback service's copy of the store: commands of the main store arrive as patch records,
// and the selection-aware timeline follows them.
TEST(PlaybackStoreProvider, TimelineFollowsAppliedRecords) {
  asio::io_context io;
  st::Store main_store{st::store_new(), 0};
  main_store.root.projects["p1"] = small_project();
  // Made after the project is in the store, so the provider starts with p1 at sequence 0, level
  // with the main store.
  auto provider = std::make_shared<PlaybackStoreProvider>(main_store, "p1");

  auto adapter = async::testing::run_to_end(io, build_render_timeline(provider, true));
  ASSERT_TRUE(adapter);
  EXPECT_EQ(adapter->duration, 4.0);
  // Nothing is selected yet, so both layouts keep their transition even in the selection-aware
  // timeline.
  EXPECT_EQ(transitions(adapter->timeline), (std::vector<bool>{true, true}));

  // Selecting the corner layout segment: the records change the selection, and the rebuilt
  // timeline shows that layout without its transition.
  const auto select = records_of(
      main_store,
      project_command(st::cmd::ProjectTimelineSelectionUpdate{
          std::vector<st::TimelineSelection>{st::TimelineSelection::Segment{"s1", "l-corner"}}, std::nullopt}));
  ASSERT_FALSE(select.empty());
  auto changed = async::testing::run_to_end(io, provider->apply_patch_records(select));
  ASSERT_TRUE(changed);
  // The value tells whether the selection changed, which is apart from whether the records could
  // be applied.
  EXPECT_TRUE(*changed);
  // Renews the adapter in place from the provider and the mode it was built with; until this call
  // its timeline shows the old state.
  auto rebuilt = async::testing::run_to_end(io, rebuild_render_timeline(*adapter));
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(transitions(adapter->timeline), (std::vector<bool>{false, true}));
  // The main store has to catch up too. Otherwise the next command would be numbered from the old
  // sequence, and the provider would refuse its records.
  ASSERT_TRUE(st::store_apply_patch_records(main_store, select));

  // A change that leaves the selection alone reports no selection change.
  const auto cursor =
      records_of(main_store, project_command(st::cmd::ProjectTimelineCursorStyleUpdate{st::CursorStyle::Mac}));
  changed = async::testing::run_to_end(io, provider->apply_patch_records(cursor));
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  ASSERT_TRUE(async::testing::run_to_end(io, rebuild_render_timeline(*adapter)));
  EXPECT_EQ(global_properties(adapter->timeline)->cursor_style, CursorStyle::Mac);

  // Without selection awareness the selection is not shown.
  auto plain = async::testing::run_to_end(io, build_render_timeline(provider, false));
  ASSERT_TRUE(plain);
  EXPECT_EQ(transitions(plain->timeline), (std::vector<bool>{true, true}));

  // Records that do not follow on are refused.
  auto gap = select;
  // Moves the first record ten places on, which leaves a hole after the sequence the provider has
  // reached.
  gap[0].sequence += 10;
  auto refused = async::testing::run_to_end(io, provider->apply_patch_records(gap));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Patch sequence is not contiguous");
}

TEST(PlaybackStoreProvider, MissingProjectGivesTheDefaultTimeline) {
  asio::io_context io;
  auto provider = std::make_shared<PlaybackStoreProvider>(st::Store{st::store_new(), 0}, "p-missing");
  log::Capture capture;
  auto adapter = async::testing::run_to_end(io, build_render_timeline(provider, true));
  // A missing project is not an error: the build succeeds, warns once and gives a timeline of
  // length 0.
  ASSERT_TRUE(adapter);
  EXPECT_EQ(adapter->duration, 0.0);
  EXPECT_EQ(capture.count(log::Level::Warn, "Project not found, using default timeline"), 1U);
  // Compared as text, which covers all that the JSON holds in one check.
  EXPECT_EQ(render_timeline_json(adapter->timeline).value(), render_timeline_json(render_timeline_default()).value());
}

TEST(ProjectProvider, ConvertsTheCopyItHolds) {
  asio::io_context io;
  auto provider = std::make_shared<ProjectProvider>(std::make_shared<const st::Project>(small_project()));
  auto adapter = async::testing::run_to_end(io, build_render_timeline(provider, false));
  ASSERT_TRUE(adapter);
  EXPECT_EQ(adapter->duration, 4.0);
  // Mode and provider are kept in the adapter because a rebuild is given nothing else.
  EXPECT_FALSE(adapter->selection_aware);
  EXPECT_EQ(adapter->provider, provider);
}

}  // namespace
}  // namespace ostrel::render
