// Takes on scene timelines (adding, removing), the timeline tool, and the take commands.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "ostrel/log/log.hpp"
#include "project_structure_fixture.hpp"

namespace ostrel::store {
namespace {

using namespace structure_test;
using VideoClip = SceneTimelineSegmentKind::VideoClip;
using AudioClip = SceneTimelineSegmentKind::AudioClip;

// The fixture with take "tk" in scene "s3" made of one clip "k-<media>" per listed media.
Project with_take(const std::vector<std::string>& media_ids) {
  // Media ids are not looked up here. A take can therefore refer to a medium that the project does
  // not have.
  Project p = fixture_project();
  Take take;
  take.id = "tk";
  // The map key and the id inside the clip must be the same string, and the tests rely on the "k-"
  // prefix to find the segment made from a given medium.
  for (const std::string& m : media_ids) take.clips.emplace("k-" + m, clip("k-" + m, m));
  p.scenes.at("s3").takes.emplace("tk", take);
  return p;
}

// The scene named here is the one that owns the take. The scene that receives the segments comes
// from the scope of the command.
cmd::ProjectTimelineTakeAddToScene add(const std::string& take_scene, const std::string& take, bool replace = false) {
  return {take_scene, take, replace};
}

// The segments of a scene that the command added (ids not in `before`).
std::vector<SceneTimelineSegment> added_segments(const Project& before, const Project& after_, const std::string& scene) {
  // New segments get ids that cannot be predicted, so they are found by comparing ids before and
  // after. A segment that was merely changed in place is not reported.
  std::vector<SceneTimelineSegment> out;
  for (const auto& [id, seg] : after_.scenes.at(scene).timeline.segments)
    if (!before.scenes.at(scene).timeline.segments.contains(id)) out.push_back(seg);
  return out;
}

// The segment must be a video or an audio clip. The result refers into it, so it must not outlive
// the segment.
const std::string& clip_id_of(const SceneTimelineSegment& s) {
  if (const auto* v = s.kind.get_if<VideoClip>()) return v->clip_id;
  return s.kind.get_if<AudioClip>()->clip_id;
}

// Follows the same rules as `clip_id_of`; an empty value means that the segment collapses with
// nothing.
const std::optional<std::string>& collapse_of(const SceneTimelineSegment& s) {
  if (const auto* v = s.kind.get_if<VideoClip>()) return v->collapse_group_id;
  return s.kind.get_if<AudioClip>()->collapse_group_id;
}

// Groups are compared as sets of clip ids because the group ids are created by the command. A clip
// that collapses with nothing appears in no set.
TEST(AddTakeToScene, CollapseGroupsByRecordedSources) {
  using Groups = std::set<std::set<std::string>>;
  struct Case {
    std::vector<std::string> media;
    Groups groups;
  };
  // Camera pairs with microphone, and screen with system sound. Without a camera, the microphone
  // joins the screen's group instead. A camera that has no microphone prevents the screen and the
  // system sound from pairing too, as the case with camera, screen and system sound shows.
  const Case cases[] = {
      {{"m-cam", "m-mic", "m-scr", "m-sys"}, {{"k-m-cam", "k-m-mic"}, {"k-m-scr", "k-m-sys"}}},
      {{"m-cam", "m-mic", "m-scr"}, {{"k-m-cam", "k-m-mic"}}},
      {{"m-mic", "m-scr", "m-sys"}, {{"k-m-mic", "k-m-scr", "k-m-sys"}}},
      {{"m-mic", "m-scr"}, {{"k-m-mic", "k-m-scr"}}},
      {{"m-scr", "m-sys"}, {{"k-m-scr", "k-m-sys"}}},
      {{"m-vid", "m-aud"}, {{"k-m-vid", "k-m-aud"}}},
      // Recorded slots take precedence over imported video and audio.
      {{"m-scr", "m-sys", "m-vid", "m-aud"}, {{"k-m-scr", "k-m-sys"}}},
      // A camera without a microphone collapses with nothing.
      {{"m-cam", "m-scr", "m-sys"}, {}},
      {{"m-cam"}, {}},
      {{"m-vid", "m-img"}, {}},
  };
  for (const Case& c : cases) {
    const Project p = with_take(c.media);
    // The take lives in "s3" and is placed in "s2", so the scope and the command name different
    // scenes.
    const Project result = after(structure_root(p), project_command(add("s3", "tk"), scene_scope("s2")));
    const auto segments = added_segments(p, result, "s2");
    ASSERT_EQ(segments.size(), c.media.size()) << c.media.front();
    std::map<std::string, std::set<std::string>> by_group;
    std::set<std::optional<std::string>> take_groups;
    for (const SceneTimelineSegment& s : segments) {
      // Segments without a collapse group are left out, otherwise they would form a false group of
      // their own.
      if (collapse_of(s)) by_group[*collapse_of(s)].insert(clip_id_of(s));
      take_groups.insert(s.group);
      // Matching takes of "s2" come from other sources, so everything goes after them.
      EXPECT_EQ(s.start, 0.0);
      EXPECT_FALSE(s.edited);
      EXPECT_EQ(s.order, 0);
      EXPECT_GT(s.created_at, 1.7e9);
      EXPECT_EQ(s.id.size(), 36u);
    }
    Groups groups;
    // The ids have done their work of sorting the clips and are dropped; only the membership is
    // compared.
    for (const auto& [id, members] : by_group) groups.insert(members);
    EXPECT_EQ(groups, c.groups) << c.media.front() << " x" << c.media.size();
    // Apart from the collapse groups, all segments of one placed take share a single plain group,
    // and it must be set even when the take has just one clip.
    ASSERT_EQ(take_groups.size(), 1u);
    EXPECT_TRUE(take_groups.begin()->has_value());
  }
}

// Looks at how each kind of medium turns into a segment: its content kind, the filters it starts
// with, and where its duration comes from. The clip's own duration comes first, then what the
// medium has left, and an image gets a fixed length.
TEST(AddTakeToScene, SegmentKindsAndDurations) {
  Project p = with_take({"m-cam", "m-mic", "m-sys", "m-img", "m-vid"});
  Take& take = p.scenes.at("s3").takes.at("tk");
  take.clips.at("k-m-vid").start_offset = 2.0;  // no clip duration: the medium's rest
  // Shorter than the medium, which shows that a duration set on the clip wins.
  take.clips.at("k-m-cam").duration = 4.0;
  // A second clip on the same image, so that only the media track set on the next line differs
  // from "k-m-img".
  take.clips.emplace("k-img-audio", clip("k-img-audio", "m-img"));
  take.clips.at("k-img-audio").media_track = MediaTrack::Audio;
  Root root = structure_root(p);
  // Should reach the microphone segment and leave the system sound alone; both are checked below.
  root.settings.enable_enhance_voice_by_default = true;

  const Project result = after(root, project_command(add("s3", "tk"), scene_scope("s3")));
  std::map<std::string, SceneTimelineSegment> by_clip;
  // Keyed by clip id because segment ids are new. The five media and the extra image clip make the
  // six entries expected below.
  for (const SceneTimelineSegment& s : added_segments(p, result, "s3")) by_clip.emplace(clip_id_of(s), s);
  ASSERT_EQ(by_clip.size(), 6u);

  const auto& cam = *by_clip.at("k-m-cam").kind.get_if<VideoClip>();
  EXPECT_EQ(by_clip.at("k-m-cam").duration, 4.0);
  EXPECT_EQ(cam.content_kind, VideoContentKind::Camera);
  EXPECT_EQ(cam.mirrored, true);
  EXPECT_EQ(cam.scene_id, "s3");
  EXPECT_EQ(cam.take_id, "tk");
  EXPECT_EQ(cam.clip_start, 0.0);
  // Optional settings must be unset, not filled with neutral values, so that the segment carries
  // no setting that nobody chose.
  EXPECT_FALSE(cam.crop || cam.speed);

  const auto& mic = *by_clip.at("k-m-mic").kind.get_if<AudioClip>();
  EXPECT_EQ(mic.content_kind, AudioContentKind::Microphone);
  EXPECT_EQ(mic.voice_enhancement_filter, true);
  EXPECT_FALSE(mic.volume_filter || mic.noise_cancelling_filter || mic.noise_cancelling_mode || mic.speed);
  const auto& sys = *by_clip.at("k-m-sys").kind.get_if<AudioClip>();
  EXPECT_EQ(sys.content_kind, AudioContentKind::SystemSound);
  // The voice enhancement default is meant for microphones. Here the value is unset, which is not
  // the same as false.
  EXPECT_EQ(sys.voice_enhancement_filter, std::nullopt);

  // Imported media carry no content kind; an image lasts 3 s, as video unless its clip says audio.
  EXPECT_EQ(by_clip.at("k-m-vid").duration, 8.0);
  // The duration checked above is the 10 s medium less the start offset of 2 s.
  EXPECT_EQ(by_clip.at("k-m-vid").kind.get_if<VideoClip>()->content_kind, std::nullopt);
  EXPECT_EQ(by_clip.at("k-m-img").duration, 3.0);
  EXPECT_TRUE(by_clip.at("k-m-img").kind.is<VideoClip>());
  EXPECT_EQ(by_clip.at("k-img-audio").duration, 3.0);
  EXPECT_TRUE(by_clip.at("k-img-audio").kind.is<AudioClip>());
}

// Two takes match when they were recorded from the same sources. Segments of a matching take
// already on the timeline either push the new ones behind them or, with the replace flag, are
// removed to make room.
TEST(AddTakeToScene, MatchingTakesAreFollowedOrReplaced) {
  // A second take of "s1" recorded from the camera and the microphone, like "t1".
  Project p = fixture_project();
  Take t1b;
  t1b.id = "t1b";
  t1b.clips.emplace("b-cam", clip("b-cam", "m-cam"));
  t1b.clips.emplace("b-mic", clip("b-mic", "m-mic"));
  p.scenes.at("s1").takes.emplace("t1b", t1b);
  // Makes one segment of the old take end later than the rest, so the test can tell the latest end
  // from the end of any other segment.
  p.scenes.at("s1").timeline.segments.at("v-cam").duration = 11.5;  // ends at 12.5 s
  const Root root = structure_root(p);

  const Project kept = after(root, project_command(add("s1", "t1b", false), scene_scope("s1")));
  // Both new segments start at the same point, 1 + 11.5 = 12.5 s, so camera and microphone stay in
  // step.
  for (const SceneTimelineSegment& s : added_segments(p, kept, "s1")) EXPECT_EQ(s.start, 12.5);
  // Six segments from the fixture plus the two new ones.
  EXPECT_EQ(kept.scenes.at("s1").timeline.segments.size(), 8u);

  const Project replaced = after(root, project_command(add("s1", "t1b", true), scene_scope("s1")));
  std::set<std::string> ids;
  for (const auto& [id, s] : replaced.scenes.at("s1").timeline.segments) ids.insert(id);
  // The old take's clip segments go; layout and zoom segments stay.
  EXPECT_TRUE(ids.contains("lay") && ids.contains("zoom"));
  // The whole old take goes, including its screen and system sound, which the new take has no
  // clips for.
  EXPECT_FALSE(ids.contains("v-cam") || ids.contains("a-mic") || ids.contains("v-scr") || ids.contains("a-sys"));
  for (const SceneTimelineSegment& s : added_segments(p, replaced, "s1")) EXPECT_EQ(s.start, 0.0);

  // Imported media never match: "t2" goes to 0 in "s1" and nothing is removed.
  const Project imported = after(root, project_command(add("s2", "t2", true), scene_scope("s1")));
  // Six existing segments plus two from "t2". The replace flag is set, so a false match would have
  // lowered this count.
  EXPECT_EQ(imported.scenes.at("s1").timeline.segments.size(), 8u);
  for (const SceneTimelineSegment& s : added_segments(p, imported, "s1")) EXPECT_EQ(s.start, 0.0);
}

TEST(AddTakeToScene, SegmentsOfATakeInAnotherSceneNeverMatch) {
  // "s3" holds a take "t1" of its own (same sources as "s1"'s "t1") and, on its timeline, a
  // clip segment of "s1"'s "t1": only segments of "s3"'s own takes may match.
  Project p = fixture_project();
  // The copy keeps the id "t1", so both scenes now own a take with the same id. Comparing take ids
  // alone would confuse them; the scene id stored in the clip tells them apart.
  Take own = p.scenes.at("s1").takes.at("t1");
  p.scenes.at("s3").takes.emplace("t1", own);
  p.scenes.at("s3").timeline.segments.emplace("foreign", segment("foreign", 0, 9, video_clip("s1", "t1", "c-cam")));
  // Run with the replace flag, so a wrong match would delete "foreign" instead of just shifting
  // the new segments.
  const Project result = after(structure_root(p), project_command(add("s1", "t1", true), scene_scope("s3")));
  EXPECT_TRUE(result.scenes.at("s3").timeline.segments.contains("foreign"));
}

// Each extra clip is broken in one way. A clip that cannot be placed is logged and dropped, and
// the command still places the others.
TEST(AddTakeToScene, UnusableClipsAreLoggedAndSkipped) {
  Project p = with_take({"m-cam", "m-vid"});
  Take& take = p.scenes.at("s3").takes.at("tk");
  take.clips.emplace("k-none", clip("k-none", "m-none"));
  take.clips.emplace("k-late", clip("k-late", "m-aud"));
  // The time left is 10 - 12 = -2 s, so the clip has nothing to show.
  take.clips.at("k-late").start_offset = 12.0;  // past the end of its 10 s medium
  p.medias.emplace("m-nosrc", media("m-nosrc", MediaTrack::Video, "gone"));
  take.clips.emplace("k-nosrc", clip("k-nosrc", "m-nosrc"));
  // The last argument leaves the medium without a duration. The clip has none either, so no length
  // can be worked out.
  p.medias.emplace("m-nodur", media("m-nodur", MediaTrack::Video, std::nullopt, std::nullopt));
  take.clips.emplace("k-nodur", clip("k-nodur", "m-nodur"));
  Media no_tracks = media("m-notracks", MediaTrack::Video, std::nullopt);
  // Without tracks the medium gives no hint whether to place it as video or as audio.
  no_tracks.tracks.clear();
  p.medias.emplace(no_tracks.id, no_tracks);
  take.clips.emplace("k-notracks", clip("k-notracks", "m-notracks"));

  log::Capture logs;
  const Project result = after(structure_root(p), project_command(add("s3", "tk"), scene_scope("s3")));
  std::set<std::string> placed;
  for (const SceneTimelineSegment& s : added_segments(p, result, "s3")) placed.insert(clip_id_of(s));
  // A media whose project source is gone still plays, without a content kind.
  EXPECT_EQ(placed, (std::set<std::string>{"k-m-cam", "k-m-vid", "k-nosrc"}));
  // A missing medium is reported twice: this warning names the clip, and the error on the next
  // line names only the medium.
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Clip k-none is attached to a media that does not exist m-none"));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Source take references a media that does not exist: m-none"));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Media m-nosrc references a source that does not exist: gone"));
  EXPECT_TRUE(
      logs.contains(log::Level::Error, "Source take references a media that does not have a duration: m-nodur"));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Media m-notracks has no tracks"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Clip k-late leaves no time to place on the timeline"));
}

// In each case one link of the lookup is broken and the others are valid, so the error can be tied
// to that link. A failed lookup must not leave patches behind.
TEST(AddTakeToScene, ResolutionErrors) {
  const Root root = structure_root();
  struct Case {
    GenericCommand command;
    const char* error;
  };
  // A take scope also names a scene, yet it is refused. In the last case scene "s2" exists, but
  // "t1" belongs to "s1".
  const Case cases[] = {
      {project_command(add("s1", "t1"), take_scope("s1", "t1")), "Expected a scene scope for take add command"},
      {project_command(add("s1", "t1"), scene_scope("nope")), "Target scene not found"},
      {project_command(add("nope", "t1"), scene_scope("s1")), "Source scene not found"},
      {project_command(add("s2", "t1"), scene_scope("s1")), "Source take not found"},
  };
  for (const Case& c : cases) {
    const Outcome out = reduce(root, c.command);
    EXPECT_EQ(error_of(out), c.error);
    EXPECT_TRUE(out.patches.empty()) << c.error;
  }
}

// The starts of a scene's segments by id.
std::map<std::string, double> starts(const Project& p, const std::string& scene) {
  std::map<std::string, double> out;
  for (const auto& [id, s] : p.scenes.at(scene).timeline.segments) out.emplace(id, s.start);
  return out;
}

TEST(RemoveTakeFromScene, RemovesTheTakeAndClosesTheLeadingGap) {
  struct Case {
    const char* name;
    std::vector<SceneTimelineSegment> timeline;
    std::map<std::string, double> expected;
  };
  // The take counts as a match by scene id and take id together, here "s3" and "tk".
  const auto mine = [](const std::string& id, double start, double duration) {
    return segment(id, start, duration, video_clip("s3", "tk", "k"));
  };
  const auto other = [](const std::string& id, double start, double duration) {
    return segment(id, start, duration, audio_clip("s3", "other", "k"));
  };
  // The gap is measured over all kinds of segments: with a layout at 1 and a clip at 3, the shift
  // is 1 and not 3. It is closed even when the take had nothing on the timeline.
  const Case cases[] = {
      {"the rest moves to 0", {mine("a", 0, 5), other("b", 5, 3)}, {{"b", 0.0}}},
      {"a gap of exactly 0.1 s stays", {mine("a", 0, 5), other("b", 0.1, 3)}, {{"b", 0.1}}},
      {"a gap of 0.15 s closes", {mine("a", 0, 5), other("b", 0.15, 3), other("c", 1, 1)}, {{"b", 0.0}, {"c", 0.85}}},
      {"control segments count",
       {mine("a", 0, 5), other("b", 3, 3), segment("l", 1, 1, SceneTimelineSegmentKind::Layout{})},
       {{"b", 2.0}, {"l", 0.0}}},
      {"only the take", {mine("a", 0, 5), mine("b", 1, 5)}, {}},
      {"same take id in another scene stays",
       {mine("a", 0, 5), segment("b", 0, 3, video_clip("s2", "tk", "k"))},
       {{"b", 0.0}}},
      {"take not on the timeline", {other("b", 2, 3), other("c", 4, 1)}, {{"b", 0.0}, {"c", 2.0}}},
  };
  for (const Case& c : cases) {
    // The plain fixture has no take "tk" in "s3", so the command must work from the timeline
    // segments alone. The timeline of "s3" is empty too, which lets each case list the full
    // result.
    Project p = fixture_project();
    for (const SceneTimelineSegment& s : c.timeline) p.scenes.at("s3").timeline.segments.emplace(s.id, s);
    const Root root = structure_root(p);
    const GenericCommand remove =
        project_command(cmd::ProjectTimelineTakeRemoveFromScene{"s3", "tk"}, scene_scope("s3"));
    const Outcome out = reduce(root, remove);
    ASSERT_TRUE(out.result) << c.name;
    // Removal and shift arrive together in a single patch, so no state in between is visible.
    EXPECT_EQ(out.patches.size(), 1u) << c.name;
    const Project result = after(root, remove);
    EXPECT_EQ(starts(result, "s3"), c.expected) << c.name;
  }

  const Root root = structure_root();
  EXPECT_EQ(error_of(reduce(
                root, project_command(cmd::ProjectTimelineTakeRemoveFromScene{"s1", "t1"}, take_scope("s1", "t1")))),
            "Expected a scene scope for take remove command");
  EXPECT_EQ(
      error_of(reduce(root, project_command(cmd::ProjectTimelineTakeRemoveFromScene{"s1", "t1"}, scene_scope("x")))),
      "Target scene not found");
}

TEST(TimelineTool, AlwaysWritesTheTool) {
  Project p = fixture_project();
  p.timeline_tool = TimelineTool::Cut;
  // The project already uses this tool, and the patch is still written.
  const Outcome out = reduce(structure_root(p), project_command(cmd::ProjectTimelineToolUpdate{TimelineTool::Cut}));
  ASSERT_EQ(out.patches.size(), 1u);
  EXPECT_EQ(out.patches[0].kind.get_if<ProjectPatch>()->timeline_tool, TimelineTool::Cut);
  EXPECT_EQ(after(structure_root(), project_command(cmd::ProjectTimelineToolUpdate{TimelineTool::Cut})).timeline_tool,
            TimelineTool::Cut);
}

// Lets the take tests check the project patch without fixing how many other patches a command
// returns.
size_t project_patches(const Patches& patches) {
  size_t n = 0;
  for (const GenericPatch& g : patches) n += g.kind.is<ProjectPatch>() ? 1 : 0;
  return n;
}

TEST(TakeCreate, AddsTheMediaOfTheTake) {
  const Root root = structure_root();
  // Reuses the id of an existing medium with another track and no source, to show that the
  // incoming medium replaces the stored one as a whole.
  Media replacement = media("m-cam", MediaTrack::Audio, std::nullopt);
  cmd::TakeCreate create{Take{}, {media("m-new", MediaTrack::Video, "cam"), replacement}};
  create.take.id = "t9";
  const Outcome out = reduce(root, project_command(create, scene_scope("s3")));
  ASSERT_TRUE(out.result);
  // Both media travel in one project patch.
  EXPECT_EQ(project_patches(out.patches), 1u);
  const Project result = after(root, project_command(create, scene_scope("s3")));
  EXPECT_TRUE(result.medias.contains("m-new"));
  EXPECT_TRUE(result.medias.at("m-cam") == replacement);

  cmd::TakeCreate empty;
  empty.take.id = "t9";
  // A take without media needs no change to the project itself, so there is no project patch.
  EXPECT_EQ(project_patches(reduce(root, project_command(empty, scene_scope("s3"))).patches), 0u);
}

TEST(TakeDelete, RemovesTheTakesClipSegmentsEverywhere) {
  Project p = fixture_project();
  // A segment in another scene that plays the same take; leaving it behind would make it refer to
  // a take that is gone.
  p.scenes.at("s2").timeline.segments.emplace("copy", segment("copy", 0, 1, video_clip("s1", "t1", "c-cam")));
  const Root root = structure_root(p);
  const Outcome out = reduce(root, project_command(cmd::TakeDelete{}, take_scope("s1", "t1")));
  ASSERT_TRUE(out.result);
  const Project result = after(root, project_command(cmd::TakeDelete{}, take_scope("s1", "t1")));
  // The layout and the zoom keep their starts of 1 and 2. Unlike removing a take from a scene,
  // deleting it does not close the leading gap.
  EXPECT_EQ(starts(result, "s1"), (std::map<std::string, double>{{"lay", 1.0}, {"zoom", 2.0}}));
  EXPECT_FALSE(result.scenes.at("s2").timeline.segments.contains("copy"));
  // Down from four to the three segments that "s2" had at first.
  EXPECT_EQ(result.scenes.at("s2").timeline.segments.size(), 3u);

  // A scene scope lacks the take id. A project scope lacks both ids, and the scene id is the one
  // reported.
  EXPECT_EQ(error_of(reduce(root, project_command(cmd::TakeDelete{}, scene_scope("s1")))),
            "No take id in scope for take delete command");
  EXPECT_EQ(error_of(reduce(root, project_command(cmd::TakeDelete{}, project_scope()))),
            "No scene id in scope for take delete command");
}

// The take changes its owner and its clip segments follow it. They are moved, not copied: ids,
// durations and groups stay, while the start and the scene id inside the clip change.
TEST(TakeMoveToScene, AppendsTheClipsAfterTheDestination) {
  const Root root = structure_root();
  const GenericCommand move = project_command(cmd::TakeMoveToScene{"s2"}, take_scope("s1", "t1"));
  const Outcome out = reduce(root, move);
  ASSERT_TRUE(out.result);
  // Only the first four patches have a fixed order here; others may follow them. The check is
  // fatal because the loop below indexes those four.
  ASSERT_GE(out.patches.size(), 4u);
  const PatchKind::Kind order[] = {PatchKind::Kind::SceneTimeline, PatchKind::Kind::Scene, PatchKind::Kind::Scene,
                                   PatchKind::Kind::SceneTimeline};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(out.patches[i].kind.kind(), order[i]) << i;

  const Project result = after(root, move);
  EXPECT_FALSE(result.scenes.at("s1").takes.contains("t1"));
  EXPECT_TRUE(result.scenes.at("s2").takes.at("t1") == root.projects.at(kProject).scenes.at("s1").takes.at("t1"));
  // The source timeline closes its 1 s gap; "s2" ended at 6 s.
  EXPECT_EQ(starts(result, "s1"), (std::map<std::string, double>{{"lay", 0.0}, {"zoom", 1.0}}));
  const auto& moved = result.scenes.at("s2").timeline.segments.at("v-cam");
  // The earliest segment of the take lands exactly where "s2" ended.
  EXPECT_EQ(moved.start, 6.0);
  EXPECT_EQ(moved.duration, 5.0);
  // The group id survives, whereas a paste gives its segments new groups.
  EXPECT_EQ(moved.group, "g1");
  // Must name the new owner, because "s1" no longer has the take. A pasted clip, by contrast,
  // keeps its source scene.
  EXPECT_EQ(moved.kind.get_if<VideoClip>()->scene_id, "s2");
  EXPECT_EQ(moved.kind.get_if<VideoClip>()->content_kind, VideoContentKind::Camera);
}

// The take moves as a block. Its earliest segment is at 2 and "s2" ends at 10, so each start grows
// by 8: 2.5 becomes 10.5, 4 becomes 12 and 7 becomes 15.
TEST(TakeMoveToScene, KeepsSpacingAndSmallGaps) {
  Project p = fixture_project();
  auto& segs = p.scenes.at("s1").timeline.segments;
  segs.at("v-cam").start = 2.0;
  segs.at("a-mic").start = 4.0;
  segs.at("v-scr").start = 7.0;
  segs.at("a-sys").start = 2.5;
  // Becomes the earliest segment left in "s1". A gap of 0.05 s is below the 0.1 s limit, so
  // nothing there moves.
  segs.at("lay").start = 0.05;
  segs.at("zoom").start = 3.0;
  p.scenes.at("s2").timeline.segments.at("full").duration = 5.0;  // "s2" ends at 10 s
  const Project result = after(structure_root(p), project_command(cmd::TakeMoveToScene{"s2"}, take_scope("s1", "t1")));
  EXPECT_EQ(starts(result, "s1"), (std::map<std::string, double>{{"lay", 0.05}, {"zoom", 3.0}}));
  const auto s2 = starts(result, "s2");
  EXPECT_EQ(s2.at("v-cam"), 10.0);
  EXPECT_EQ(s2.at("a-sys"), 10.5);
  EXPECT_EQ(s2.at("a-mic"), 12.0);
  EXPECT_EQ(s2.at("v-scr"), 15.0);
}

// A take that is on no timeline still changes scenes, and the source timeline is still tidied: its
// segments at 2, 5 and 2 move to 0, 3 and 0.
TEST(TakeMoveToScene, TakeWithoutSegmentsStillMoves) {
  Project p = fixture_project();
  Take t3;
  t3.id = "t3";
  p.scenes.at("s2").takes.emplace("t3", t3);
  const Project result = after(structure_root(p), project_command(cmd::TakeMoveToScene{"s3"}, take_scope("s2", "t3")));
  EXPECT_TRUE(result.scenes.at("s3").takes.contains("t3"));
  EXPECT_FALSE(result.scenes.at("s2").takes.contains("t3"));
  // "s2" started at 2 s: its gap closes.
  EXPECT_EQ(starts(result, "s2"), (std::map<std::string, double>{{"a2", 0.0}, {"full", 3.0}, {"v2", 0.0}}));
}

TEST(TakeMoveToScene, Errors) {
  const Root root = structure_root();
  struct Case {
    GenericCommand command;
    const char* error;
  };
  // The scope names the scene and the take to move, and the command names the destination. In the
  // last case "t2" does exist, but in "s2", and the lookup is limited to the source scene.
  const Case cases[] = {
      {project_command(cmd::TakeMoveToScene{"s2"}, project_scope()), "No scene id in scope for take move command"},
      {project_command(cmd::TakeMoveToScene{"s2"}, scene_scope("s1")), "No take id in scope for take move command"},
      {project_command(cmd::TakeMoveToScene{"s2"}, take_scope("x", "t1")), "Source scene not found"},
      {project_command(cmd::TakeMoveToScene{"x"}, take_scope("s1", "t1")), "Destination scene not found"},
      {project_command(cmd::TakeMoveToScene{"s2"}, take_scope("s1", "t2")), "Take not found in source scene"},
  };
  for (const Case& c : cases) {
    const Outcome out = reduce(root, c.command);
    EXPECT_EQ(error_of(out), c.error);
    // A move touches two scenes, so a failure must leave both as they were.
    EXPECT_TRUE(out.patches.empty()) << c.error;
  }
}

}  // namespace
}  // namespace ostrel::store
