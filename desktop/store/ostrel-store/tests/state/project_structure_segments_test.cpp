// Audio and video properties of selected segments, and pasting copied segments.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/store/project_ops.hpp"
#include "project_structure_fixture.hpp"

namespace ostrel::store {
namespace {

using namespace structure_test;
using VideoClip = SceneTimelineSegmentKind::VideoClip;
using AudioClip = SceneTimelineSegmentKind::AudioClip;

// Neither id is checked here, so a test can select a scene or a segment that does not exist.
TimelineSelection pick(const std::string& scene_id, const std::string& segment_id) {
  return TimelineSelection::Segment{scene_id, segment_id};
}

// All six commands run against one mixed selection. An entry of the wrong kind is passed over
// silently, while a missing scene and a missing segment each cost a warning and do not stop the
// rest. That leaves one patch per command: "a-mic" for the audio commands, "v-cam" for the video
// ones.
TEST(SegmentProperties, EachCommandRewritesItsClipKind) {
  const Root root = structure_root();
  // "lay" exists but is neither a video nor an audio clip, so it must be skipped by both families
  // of commands without a warning.
  const std::vector<TimelineSelection> selection = {
      TimelineSelection::Global{TimelineGlobalSelectionKind::Background},
      pick("s1", "v-cam"), pick("s1", "a-mic"), pick("gone", "x"), pick("s1", "nope"), pick("s1", "lay")};
  const CropRect crop{0.1, 0.2, 0.5, 0.6};
  struct Case {
    const char* name;
    CommandKind kind;
    std::string changed;  // the one segment that gets a patch
    // Applied to a copy of the fixture's segment. Since whole segments are compared afterwards, a
    // command that also touched another field would fail the case.
    std::function<void(SceneTimelineSegmentKind&)> expected_change;
    const char* scene_message;
    const char* segment_message;
  };
  // The volume of 0.0 and the voice enhancement of false show that such values are stored as real
  // settings and not treated as unset. The strength of -0.5 shows that a negative level is neither
  // clamped nor refused.
  const Case cases[] = {
      {"volume", cmd::ProjectTimelineAudioVolumeUpdate{0.0, selection}, "a-mic",
       [](SceneTimelineSegmentKind& k) { k.get_if<AudioClip>()->volume_filter = 0.0; },
       "Received timeline audio volume update, but scene was not found gone",
       "Received timeline audio volume update, but audio segment was not found nope"},
      {"noise cancelling strength", cmd::ProjectTimelineAudioNoiseCancellingStrengthUpdate{-0.5, selection}, "a-mic",
       [](SceneTimelineSegmentKind& k) { k.get_if<AudioClip>()->noise_cancelling_filter = -0.5; },
       "Received timeline audio noise cancelling strength update, but scene was not found gone",
       "Received timeline audio noise cancelling strength update, but audio segment was not found nope"},
      {"noise cancelling mode", cmd::ProjectTimelineAudioNoiseCancellingModeUpdate{NoiseCancellingMode::Quality, selection},
       "a-mic", [](SceneTimelineSegmentKind& k) { k.get_if<AudioClip>()->noise_cancelling_mode = NoiseCancellingMode::Quality; },
       "Received timeline audio noise cancelling mode update, but scene was not found gone",
       "Received timeline audio noise cancelling mode update, but audio segment was not found nope"},
      {"voice enhancement", cmd::ProjectTimelineAudioVoiceEnhancementUpdate{false, selection}, "a-mic",
       [](SceneTimelineSegmentKind& k) { k.get_if<AudioClip>()->voice_enhancement_filter = false; },
       "Received timeline audio voice enhancement update, but scene was not found gone",
       "Received timeline audio voice enhancement update, but audio segment was not found nope"},
      {"crop", cmd::ProjectTimelineVideoCropUpdate{crop, selection}, "v-cam",
       [crop](SceneTimelineSegmentKind& k) { k.get_if<VideoClip>()->crop = crop; },
       "Received timeline video crop update, but scene was not found gone",
       "Received timeline video crop update, but video segment was not found nope"},
      {"mirrored", cmd::ProjectTimelineVideoMirroredUpdate{true, selection}, "v-cam",
       [](SceneTimelineSegmentKind& k) { k.get_if<VideoClip>()->mirrored = true; },
       "Received timeline video mirrored update, but scene was not found gone",
       "Received timeline video mirrored update, but video segment was not found nope"},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the record count below limited to this one command.
    log::Capture logs;
    const Outcome out = reduce(root, project_command(c.kind));
    ASSERT_TRUE(out.result) << c.name;
    // This has to be fatal, because the next line indexes the first patch.
    ASSERT_EQ(out.patches.size(), 1u) << c.name;
    EXPECT_TRUE(out.patches[0].scope == Scope(SceneTimelineSegmentScope{kProject, "s1", c.changed})) << c.name;
    EXPECT_TRUE(logs.contains(log::Level::Warn, c.scene_message)) << c.name;
    EXPECT_TRUE(logs.contains(log::Level::Warn, c.segment_message)) << c.name;
    // Exactly two records: one for scene "gone" and one for segment "nope". The global entry,
    // "lay" and the clip of the other kind add none. The count is taken before `after` handles the
    // command a second time.
    EXPECT_EQ(logs.records().size(), 2u) << c.name;

    const Project result = after(root, project_command(c.kind));
    // The expectation starts from the state before the command, not from the result, so unintended
    // changes cannot slip into both sides.
    SceneTimelineSegment expected = root.projects.at(kProject).scenes.at("s1").timeline.segments.at(c.changed);
    c.expected_change(expected.kind);
    EXPECT_TRUE(result.scenes.at("s1").timeline.segments.at(c.changed) == expected) << c.name;
  }
}

TEST(SegmentProperties, EdgeCases) {
  Project p = fixture_project();
  // A reference into `p`, so the crop and speed set through it are in place when the root is built
  // from `p`.
  auto& cam = *p.scenes.at("s1").timeline.segments.at("v-cam").kind.get_if<VideoClip>();
  cam.crop = CropRect{0.1, 0.1, 0.5, 0.5};
  // A second non-default field, so that clearing the crop can be told apart from resetting the
  // whole clip.
  cam.speed = 2.0;
  const Root root = structure_root(p);

  // Nothing selected, or only global entries: nothing appended, nothing logged.
  log::Capture logs;
  EXPECT_TRUE(reduce(root, project_command(cmd::ProjectTimelineAudioVolumeUpdate{1.0, {}})).patches.empty());
  EXPECT_TRUE(reduce(root, project_command(cmd::ProjectTimelineVideoMirroredUpdate{
                               true, {TimelineSelection::Global{TimelineGlobalSelectionKind::Captions}}}))
                  .patches.empty());
  // The capture was opened before both commands above, so this covers the empty selection as well
  // as the global entry.
  EXPECT_TRUE(logs.records().empty());

  // A crop of none clears the crop and keeps the rest of the kind.
  const Project cleared =
      after(root, project_command(cmd::ProjectTimelineVideoCropUpdate{std::nullopt, {pick("s1", "v-cam")}}));
  // `cam` still holds the crop and the speed of 2.0. Only the crop is removed from the
  // expectation, so the speed must survive the command.
  VideoClip expected = cam;
  expected.crop = std::nullopt;
  EXPECT_TRUE(*cleared.scenes.at("s1").timeline.segments.at("v-cam").kind.get_if<VideoClip>() == expected);

  // A segment named twice gets two identical patches.
  const Outcome twice = reduce(
      root, project_command(cmd::ProjectTimelineAudioVolumeUpdate{0.5, {pick("s1", "a-mic"), pick("s1", "a-mic")}}));
  // Duplicates are not merged. Both patches are computed from the same unchanged root, which is
  // why they come out equal.
  ASSERT_EQ(twice.patches.size(), 2u);
  EXPECT_TRUE(twice.patches[0] == twice.patches[1]);
}

// NaN fails the whole command with an error and no patch, although the selected segment exists and
// has the right kind. Infinity is accepted, so the check is for NaN and not for finite values.
TEST(SegmentProperties, FilterLevelsThatAreNotNumbersAreRefused) {
  const Root root = structure_root();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Outcome volume =
      reduce(root, project_command(cmd::ProjectTimelineAudioVolumeUpdate{nan, {pick("s1", "a-mic")}}));
  EXPECT_EQ(error_of(volume), "Timeline audio volume is not a number");
  EXPECT_TRUE(volume.patches.empty());
  const Outcome strength =
      reduce(root, project_command(cmd::ProjectTimelineAudioNoiseCancellingStrengthUpdate{nan, {pick("s1", "a-mic")}}));
  EXPECT_EQ(error_of(strength), "Timeline audio noise cancelling strength is not a number");
  // Other out-of-range values are stored as they come.
  const double inf = std::numeric_limits<double>::infinity();
  // Infinity equals itself, so the stored value can be compared directly on the next line.
  const Project big = after(root, project_command(cmd::ProjectTimelineAudioVolumeUpdate{inf, {pick("s1", "a-mic")}}));
  EXPECT_EQ(big.scenes.at("s1").timeline.segments.at("a-mic").kind.get_if<AudioClip>()->volume_filter, inf);
}

// Paste -----------------------------------------------------------------------------------------

SceneTimelineSegmentClipboardPayload copied(double start, double duration, SceneTimelineSegmentKind kind,
                                            std::optional<std::string> group = std::nullopt) {
  // The start is relative to the place of pasting, not to the scene it was copied from: a start of
  // 2 pasted at 2.0 s lands at 4.0 s.
  return {start, duration, std::move(kind), std::move(group)};
}

// The segments that the paste added to a scene, in the order of the new selection.
std::vector<SceneTimelineSegment> pasted(const Project& result, const std::string& scene) {
  // Relies on a paste replacing the selection with exactly the segments it created. Each entry
  // must be a segment entry, because the pointer is dereferenced without a check.
  std::vector<SceneTimelineSegment> out;
  for (const TimelineSelection& entry : result.timeline_selection) {
    const auto& s = *entry.get_if<TimelineSelection::Segment>();
    // A non-fatal check is needed here: the fatal gtest macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_EQ(s.scene_id, scene);
    out.push_back(result.scenes.at(s.scene_id).timeline.segments.at(s.segment_id));
  }
  return out;
}

// Absolute start of a scene in seconds.
double scene_start(const Project& p, const std::string& id) {
  // The resolver counts in units of 1/10000 s, so 60000 becomes 6.0.
  for (const ResolvedScene& s : project_timeline_resolve(p).scenes)
    if (s.scene->id == id) return static_cast<double>(s.absolute_start_time) / 10000.0;
  // Records a failure and carries on, so a misspelled scene id fails the test even though 0 is a
  // plausible start.
  ADD_FAILURE() << id;
  return 0;
}

TEST(PasteSegments, AtThePlayhead) {
  Project p = fixture_project();
  const double s2 = scene_start(p, "s2");
  // Two seconds into "s2". Pasted starts are local to the scene, so they are expected from 2.0 and
  // not from this absolute time.
  p.playback.time = s2 + 2.0;
  const Root root = structure_root(p);
  // The copies come from two groups and one ungrouped segment: "old-a" twice, "old-b" once, none
  // once. That is the least that shows both sharing and separation of the new group ids.
  const cmd::ProjectTimelinePasteSegments payload{{
      copied(0, 1.5, video_clip("s1", "t1", "c-cam"), "old-a"),
      copied(2, 0.5, audio_clip("s1", "t1", "c-mic"), "old-a"),
      copied(1, 1, SceneTimelineSegmentKind::ScreenZoom{}, "old-b"),
      copied(1, 1, SceneTimelineSegmentKind::ScreenBlur{}),
  }};
  const Outcome out = reduce(root, project_command(payload));
  ASSERT_TRUE(out.result);
  // One timeline patch carries all four segments, and the project patch after it carries the new
  // selection.
  ASSERT_EQ(out.patches.size(), 2u);
  EXPECT_EQ(out.patches[0].kind.kind(), PatchKind::Kind::SceneTimeline);
  EXPECT_EQ(out.patches[1].kind.kind(), PatchKind::Kind::Project);

  const Project result = after(root, project_command(payload));
  const auto segs = pasted(result, "s2");
  ASSERT_EQ(segs.size(), 4u);
  EXPECT_EQ(segs[0].start, 2.0);
  // Playhead 2.0 plus copied start 2 gives 4.0, so the spacing between the copies is kept.
  EXPECT_EQ(segs[1].start, 4.0);
  EXPECT_EQ(segs[0].duration, 1.5);
  EXPECT_EQ(segs[1].duration, 0.5);
  for (const SceneTimelineSegment& s : segs) {
    EXPECT_TRUE(s.edited);
    EXPECT_EQ(s.order, 0);
    EXPECT_GT(s.created_at, 1.7e9);
    // Each pasted segment needs an id that the scene does not already use, otherwise it would
    // overwrite an existing entry of the map.
    EXPECT_FALSE(p.scenes.at("s2").timeline.segments.contains(s.id));
  }
  // Groups are renamed consistently: one new id per old id, none stays none.
  ASSERT_TRUE(segs[0].group && segs[2].group);
  // Comparing the optionals directly is enough here, because the assertion above has shown that
  // the first one is set.
  EXPECT_EQ(segs[0].group, segs[1].group);
  EXPECT_NE(*segs[0].group, "old-a");
  EXPECT_NE(segs[0].group, segs[2].group);
  EXPECT_EQ(segs[3].group, std::nullopt);
  // The source clip stays named as copied.
  EXPECT_EQ(segs[0].kind.get_if<VideoClip>()->clip_id, "c-cam");
  // The segment now lies in "s2", but the take it plays still belongs to "s1", so the scene id
  // inside the clip must not follow the paste.
  EXPECT_EQ(segs[0].kind.get_if<VideoClip>()->scene_id, "s1");
  // Existing segments are not touched.
  for (const auto& [id, s] : p.scenes.at("s2").timeline.segments)
    EXPECT_TRUE(result.scenes.at("s2").timeline.segments.at(id) == s);
}

// Collapse groups get new ids just as plain groups do, and the renaming spans clip kinds: a video
// and an audio segment that shared "cg" share one new id, while "cg2" gets a different one.
TEST(PasteSegments, CollapseGroupsAreRenamedTogether) {
  Project p = fixture_project();
  SceneTimelineSegmentKind video = video_clip("s1", "t1", "c-cam");
  video.get_if<VideoClip>()->collapse_group_id = "cg";
  SceneTimelineSegmentKind audio = audio_clip("s1", "t1", "c-mic");
  audio.get_if<AudioClip>()->collapse_group_id = "cg";
  SceneTimelineSegmentKind other = audio_clip("s1", "t1", "c-sys");
  other.get_if<AudioClip>()->collapse_group_id = "cg2";
  const Project result =
      after(structure_root(p), project_command(cmd::ProjectTimelinePasteSegments{
                                   {copied(0, 1, video), copied(0, 1, audio), copied(0, 1, other)}}));
  const auto segs = pasted(result, "s1");
  ASSERT_EQ(segs.size(), 3u);
  const auto& a = segs[0].kind.get_if<VideoClip>()->collapse_group_id;
  const auto& b = segs[1].kind.get_if<AudioClip>()->collapse_group_id;
  const auto& c = segs[2].kind.get_if<AudioClip>()->collapse_group_id;
  // `b` needs no check of its own: once `a` is set, being equal to it proves that `b` is set too.
  ASSERT_TRUE(a && c);
  EXPECT_EQ(a, b);
  EXPECT_NE(*a, "cg");
  EXPECT_NE(a, c);
}

TEST(PasteSegments, SceneBoundariesAndTheEnd) {
  Project p = fixture_project();
  const double s2 = scene_start(p, "s2");
  const cmd::ProjectTimelinePasteSegments payload{{copied(0, 1, SceneTimelineSegmentKind::ScreenZoom{})}};

  p.playback.time = s2;  // on the boundary: the later scene
  // The playhead stands exactly where "s2" starts, so the local position is 0.0 and not the very
  // end of "s1".
  const Project boundary = after(structure_root(p), project_command(payload));
  EXPECT_EQ(pasted(boundary, "s2").size(), 1u);
  EXPECT_EQ(pasted(boundary, "s2")[0].start, 0.0);

  p.playback.time = static_cast<double>(project_timeline_resolve(p).duration) / 10000.0;
  // With something selected beforehand, the absence of patches also shows that a paste at the end
  // of the timeline leaves the old selection alone. The command itself still succeeds.
  p.timeline_selection = {pick("s1", "lay")};
  const Outcome at_end = reduce(structure_root(p), project_command(payload));
  ASSERT_TRUE(at_end.result);
  EXPECT_TRUE(at_end.patches.empty());

  // Nothing to paste: only the selection patch, which empties the selection.
  p.playback.time = 0;
  // "lay" is still selected from the step above, so emptying the selection is a real change.
  const Outcome empty = reduce(structure_root(p), project_command(cmd::ProjectTimelinePasteSegments{}));
  ASSERT_EQ(empty.patches.size(), 1u);
  EXPECT_TRUE(
      after(structure_root(p), project_command(cmd::ProjectTimelinePasteSegments{})).timeline_selection.empty());
}

TEST(PasteSegments, IntoTheTimelineRange) {
  Project p = fixture_project();
  // The range is 4 s long and starts at 1.0 s. A paste into it starts from the range and takes its
  // lengths from there, not from the copied durations.
  p.timeline_range = TimelineRange{TimelinePosition::Absolute{1.0}, TimelinePosition::Absolute{5.0}, std::nullopt};
  const Root root = structure_root(p);
  SceneTimelineSegmentKind late = audio_clip("s1", "t1", "c-mic");
  late.get_if<AudioClip>()->clip_start = 8.0;
  SceneTimelineSegmentKind early = audio_clip("s1", "t1", "c-mic");
  // Starting 1 s into the 10 s clip leaves 9 s, more than the range holds, so here the range sets
  // the limit.
  early.get_if<AudioClip>()->clip_start = 1.0;
  const cmd::ProjectTimelinePasteSegments payload{{
      copied(0, 9, late),
      copied(0.05, 9, early),
      copied(3.0, 1, SceneTimelineSegmentKind::ScreenZoom{}),  // too far into the copy: skipped
      copied(0, 0.5, SceneTimelineSegmentKind::ScreenZoom{}),
  }};
  const Project result = after(root, project_command(payload));
  const auto segs = pasted(result, "s1");
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].start, 1.0);
  EXPECT_EQ(segs[0].duration, 2.0);  // what is left of the 10 s clip after 8 s
  // Range start 1.0 plus the small copied offset of 0.05.
  EXPECT_EQ(segs[1].start, 1.05);
  // The smaller of the 4 s range and the 9 s left of the clip. The offset of 0.05 is not
  // subtracted, so this segment ends at 5.05 s.
  EXPECT_EQ(segs[1].duration, 4.0);
  // This is the fourth copy, since the third was skipped. Its copied duration of 0.5 s grows to
  // the length of the range.
  EXPECT_EQ(segs[2].duration, 4.0);  // overlays fill the range
  EXPECT_TRUE(result.timeline_range == p.timeline_range);

  // A range that names a scene that is gone fails the command.
  p.timeline_range->start = TimelinePosition::Relative{"gone", 0.0};
  // The end of the range is still valid, but one position that cannot be resolved is enough to
  // fail the paste.
  EXPECT_EQ(error_of(reduce(structure_root(p), project_command(payload))), "Scene not found gone");

  // A reversed range has no length to fill: nothing is pasted.
  p.timeline_range = TimelineRange{TimelinePosition::Absolute{5.0}, TimelinePosition::Absolute{1.0}, std::nullopt};
  // The length would be 1 - 5 = -4 s. The command does not fail; it leaves an empty selection,
  // which is what `pasted` reads.
  EXPECT_TRUE(pasted(after(structure_root(p), project_command(payload)), "s1").empty());
}

}  // namespace
}  // namespace ostrel::store
