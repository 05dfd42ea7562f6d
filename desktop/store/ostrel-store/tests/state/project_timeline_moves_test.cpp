// Moving segments, clip speeds and transcript text over a range.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "ostrel/log/log.hpp"
#include "project_timeline_fixture.hpp"

namespace ostrel::store {
namespace {

using test::range;
using test::reduce;
using test::sel;
using Move = cmd::ProjectTimelineMove;

// Where each segment of the project starts: "scene/id" -> start.
std::map<std::string, double> starts(const Project& project) {
  // Starts count from the beginning of the segment's own scene. With the scene in the key, a
  // segment that changes scene shows up as one key gone and another one added.
  std::map<std::string, double> out;
  for (const auto& [scene_id, scene] : project.scenes)
    for (const auto& [id, segment] : scene.timeline.segments) out[scene_id + "/" + id] = segment.start;
  return out;
}

// The fixture's starts with some entries changed ("scene/id" -> start) or removed (NAN).
std::map<std::string, double> moved(std::map<std::string, double> changes) {
  // This builds on the plain fixture. A test that adds segments to its project must begin with
  // starts() of that project instead, or its additions would count as differences.
  std::map<std::string, double> out = starts(test::timeline_project());
  for (const auto& [key, start] : changes) {
    // NaN compares unequal to everything, itself included, so a test with == would never find the
    // mark.
    if (std::isnan(start))
      out.erase(key);
    else
      out[key] = start;
  }
  return out;
}

// Marks a segment that must no longer be in its scene. moved() turns it into an erased key; left
// in an expected map as a value, it would make the comparison fail even against itself.
const double kGone = std::numeric_limits<double>::quiet_NaN();

// Target positions are absolute while the compared starts are relative to a scene: at(12) lies in
// scene B, which begins at 10 s, so the earliest segment lands at 2 there. In the first case "za"
// goes from 1 to 2, and "ba" shifts by the same 1 s, from 5 to 6.
TEST(MoveCases, MoveTheSelectionSoThatItsEarliestStartsThere) {
  Project base = test::timeline_project();
  const Root root = test::root_with(base);
  struct Case {
    const char* name;
    Move move;
    std::map<std::string, double> expected;
  };
  const Case cases[] = {
      {"two segments keep their distance", Move{test::at(2), {sel("A", "za"), sel("A", "ba")}},
       moved({{"A/za", 2}, {"A/ba", 6}})},
      {"entries of another scene are ignored", Move{test::at(2), {sel("A", "za"), sel("B", "vb"), sel("A", "ba")}},
       moved({{"A/za", 2}, {"A/ba", 6}})},
      {"an attached layout moves with the only clip it governs", Move{test::at(5), {sel("A", "vc")}},
       moved({{"A/vc", 5}, {"A/la", 5}})},
      {"into another scene: removed there, inserted here with the same ids",
       Move{test::at(12), {sel("A", "vc"), sel("A", "ac")}},
       moved({{"A/vc", kGone}, {"A/ac", kGone}, {"A/la", kGone}, {"B/vc", 2}, {"B/ac", 2}, {"B/la", 2}})},
      {"a relative position", Move{test::in_scene("B", 1), {sel("A", "za"), sel("A", "ba")}},
       moved({{"A/za", kGone}, {"A/ba", kGone}, {"B/za", 1}, {"B/ba", 5}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole maps are compared, so a segment that moves without being listed, or is left behind as
    // a copy, fails the case as well. The command runs on a copy of the root, so no case builds on
    // another.
    EXPECT_EQ(starts(test::after(root, c.move)), c.expected);
  }
}

// The timeline ends at 20 s with scene B (10 s to 20 s); a drop there or later lands in scene B
// where it was dropped, as a drop anywhere else does.
TEST(MoveCases, AtOrAfterTheTimelinesEnd) {
  const Root root = test::root_with(test::timeline_project());
  struct Case {
    const char* name;
    Move move;
    std::map<std::string, double> expected;
  };
  // Inside scene B the absolute times 20, 25 and 22 become 10, 15 and 12. "zb" keeps its 2 s
  // distance from "vb" and lands at 14, while "ab" is expected to stay at 0 although it shares
  // group "g2" with "vb". The relative 15 is kept as given and not cut back to the scene's 10 s.
  const Case cases[] = {
      {"from another scene to the end", Move{test::at(20), {sel("A", "za")}}, moved({{"A/za", kGone}, {"B/za", 10}})},
      {"within the last scene, past the end", Move{test::at(25), {sel("B", "zb")}}, moved({{"B/zb", 15}})},
      {"the last clip past the end takes its zoom along", Move{test::at(22), {sel("B", "vb")}},
       moved({{"B/vb", 12}, {"B/zb", 14}})},
      {"a relative position past the end of the last scene", Move{test::in_scene("B", 15), {sel("A", "za")}},
       moved({{"A/za", kGone}, {"B/za", 15}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(starts(test::after(root, c.move)), c.expected);
  }
}

TEST(MoveCases, AnAttachedLayoutStaysWhenItGovernsAClipLeftBehind) {
  Project base = test::timeline_project();
  // "vc2" covers 8 s to 10 s, within the layout's 4 s to 10 s, so "la" governs a second camera
  // clip that is not selected.
  test::add_video(base.scenes.at("A"), "vc2", 8, 2, VideoContentKind::Camera);
  const Root root = test::root_with(base);
  // Taken from the changed project, because moved() does not know "vc2". Only "A/vc" is altered,
  // which makes the comparison demand that "la" stays at 4.
  std::map<std::string, double> expected = starts(base);
  expected["A/vc"] = 5;
  EXPECT_EQ(starts(test::after(root, Move{test::at(5), {sel("A", "vc")}})), expected);
  // Across scenes the layout always goes with the rest.
  const Project across = test::after(root, Move{test::at(12), {sel("A", "vc")}});
  // Both scenes are checked: finding "la" in B alone would not show that it was taken out of A.
  EXPECT_TRUE(across.scenes.at("B").timeline.segments.contains("la"));
  EXPECT_FALSE(across.scenes.at("A").timeline.segments.contains("la"));
}

TEST(MoveCases, Refusals) {
  const Root root = test::root_with(test::timeline_project());
  // An entry that names no segment, so a selection made of it alone leaves the move without
  // anything to work on.
  const TimelineSelection global = TimelineSelection::Global{TimelineGlobalSelectionKind::Background};
  struct Case {
    const char* name;
    Move move;
    const char* error;
  };
  // Messages are compared in full. An unknown scene in the selection and one in the target
  // position differ only by a colon: "Scene not found: X" against "Scene not found X".
  const Case cases[] = {
      {"only global entries", Move{test::at(1), {global}}, "No selection provided for move operation"},
      {"a scene that the timeline lacks", Move{test::at(1), {sel("X", "za")}}, "Scene not found: X"},
      {"no selected segment in the scene", Move{test::at(1), {sel("A", "nope")}}, "No segments found in scene: A"},
      {"before the start of the timeline", Move{test::at(-1), {sel("A", "za")}},
       "No scene found in position: Absolute { project_time: -1.0 }"},
      {"a position in a scene that does not exist", Move{test::in_scene("X", 1), {sel("A", "za")}},
       "Scene not found X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto patches = reduce(root, c.move);
    // error() may be read only when there is no value, hence ASSERT. It returns from the test
    // function, so the remaining cases do not run after a failure here.
    ASSERT_FALSE(patches.has_value());
    EXPECT_EQ(patches.error().message, c.error);
  }
}

// Clip speed ------------------------------------------------------------------------------------

using Speed = cmd::ProjectTimelineClipSpeedUpdate;

// What a speed change may alter on a clip. An absent speed is unequal to a stored 1.0, so the
// cases can tell "never set" from "set to 1".
struct Timing {
  double duration;
  std::optional<double> speed;
  friend bool operator==(const Timing&, const Timing&) = default;
};

std::ostream& operator<<(std::ostream& out, const Timing& c) {
  return out << c.duration << "@" << (c.speed ? std::to_string(*c.speed) : "none");
}

// The id must name a video or audio clip: whatever is not video is read as audio.
Timing clip_of(const Project& project, const std::string& scene, const std::string& id) {
  const SceneTimelineSegment& segment = test::seg(project, scene, id);
  if (const auto* video = segment.kind.get_if<SceneTimelineSegmentKind::VideoClip>())
    return {segment.duration, video->speed};
  const auto* audio = segment.kind.get_if<SceneTimelineSegmentKind::AudioClip>();
  return {segment.duration, audio->speed};
}

// The played length of the medium stays the same, so the new duration is old duration * old speed
// / new speed. For "ac" that is 3 * 1.5 / 0.5 = 9. A speed that is zero, negative, infinite or not
// a number enters the formula as 1, whether it was stored or requested.
TEST(ClipSpeedCases, NewDurationsFromTheOldAndNewSpeeds) {
  Project base = test::timeline_project();
  SceneTimelineSegment& ac = base.scenes.at("A").timeline.segments.at("ac");
  // 3 s at speed 1.5 play 4.5 s of the medium, which is why the three cases that fall back to
  // speed 1 expect a duration of 4.5.
  ac.duration = 3;
  ac.kind.get_if<SceneTimelineSegmentKind::AudioClip>()->speed = 1.5;
  // The stored -2 must be read as 1, so doubling the speed takes "vc" from 6 s to 3 s.
  base.scenes.at("A").timeline.segments.at("vc").kind.get_if<SceneTimelineSegmentKind::VideoClip>()->speed = -2.0;
  const Root root = test::root_with(base);
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Speed command;
    std::string id;
    Timing expected;
  };
  // The id is the clip that is checked, not always the one selected: the last case selects the
  // video "va" and looks at the audio "aa" of the same group, which goes from 4 s to 2 s.
  const Case cases[] = {
      {"double speed halves a clip", Speed{2.0, {sel("A", "vb")}}, "vb", {5, 2.0}},
      {"1.5 to 0.5 triples it", Speed{0.5, {sel("A", "ac")}}, "ac", {9, 0.5}},
      {"a negative stored speed counts as 1", Speed{2.0, {sel("A", "vc")}}, "vc", {3, 2.0}},
      {"speed 0 counts as 1", Speed{0.0, {sel("A", "ac")}}, "ac", {4.5, 1.0}},
      {"infinity counts as 1", Speed{inf, {sel("A", "ac")}}, "ac", {4.5, 1.0}},
      {"not a number counts as 1", Speed{std::nan(""), {sel("A", "ac")}}, "ac", {4.5, 1.0}},
      {"one member changes its group", Speed{2.0, {sel("A", "va")}}, "aa", {2, 2.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const, so the scene id is corrected in a copy.
    Speed command = c.command;
    for (TimelineSelection& entry : command.selection)  // "vb" lives in scene B
      if (auto* s = entry.get_if<TimelineSelection::Segment>(); s->segment_id == "vb") s->scene_id = "B";
    const Project project = test::after(root, command);
    const std::string scene = c.id == "vb" ? "B" : "A";
    EXPECT_EQ(clip_of(project, scene, c.id), c.expected);
  }
}

TEST(ClipSpeedCases, SkipsWhatItCannotChange) {
  const Root root = test::root_with(test::timeline_project());
  // Layouts and zooms have no speed. Selecting only such segments is no error; the command
  // succeeds without a patch, just as it does for an empty selection.
  auto controls = reduce(root, Speed{2.0, {sel("A", "la"), sel("A", "za")}});
  ASSERT_TRUE(controls.has_value());
  EXPECT_TRUE(controls->empty());
  auto empty = reduce(root, Speed{2.0, {}});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Has to exist before the command runs in order to see its warnings.
  log::Capture capture;
  // The two entries that cannot be found come first, which shows that they are skipped with a
  // warning and do not stop "vc" from being changed. A move, by contrast, refuses an unknown
  // scene.
  const Project project = test::after(root, Speed{2.0, {sel("X", "vc"), sel("A", "gone"), sel("A", "vc")}});
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Received timeline clip speed update, but scene was not found X"));
  EXPECT_TRUE(
      capture.contains(log::Level::Warn, "Received timeline clip speed update, but segment was not found gone"));
  EXPECT_EQ(clip_of(project, "A", "vc"), (Timing{3, 2.0}));
}

// Transcript text ----------------------------------------------------------------------------------

using ChangeText = cmd::ProjectTimelineTranscriptionChangeText;

// The transcription must have succeeded. Tokens of all its segments are joined with single spaces,
// so the result does not show where one transcription segment ends.
std::string words_of(const Project& project, const std::string& media) {
  const auto& status = project.medias.at(media).transcription_status;
  std::string out;
  for (const TranscriptionSegment& segment : status->get_if<TranscriptionStatus::Success>()->transcription.segments)
    for (const TranscriptionToken& token : segment.tokens) out += (out.empty() ? "" : " ") + token.text;
  return out;
}

// Reads the tokens in the same order as words_of, so the entry at an index belongs to the word at
// that index.
std::vector<std::pair<double, double>> times_of(const Project& project, const std::string& media) {
  const auto& status = project.medias.at(media).transcription_status;
  std::vector<std::pair<double, double>> out;
  for (const TranscriptionSegment& segment : status->get_if<TranscriptionStatus::Success>()->transcription.segments)
    for (const TranscriptionToken& token : segment.tokens) out.emplace_back(token.start, token.end);
  return out;
}

TEST(TranscriptTextCases, ReplaceTheWordsUnderTheRange) {
  Project base = test::timeline_project();
  // Clip "ac" plays m-aa from 4 s on, right after clip "aa".
  auto& clip_ac = base.scenes.at("A").takes.at("take").clips.at("clip-ac");
  // With the offset of 4 s set below, timeline second 4 plays second 4 of "m-aa". The two clips
  // together play it without a gap, and a range across their border maps to one run of words.
  clip_ac.media = "m-aa";
  clip_ac.start_offset = 4;
  // Copied after the change to "clip-ac", so this project has it too.
  Project fast = base;
  fast.scenes.at("A").timeline.segments.at("aa").kind.get_if<SceneTimelineSegmentKind::AudioClip>()->speed = 2.0;
  // The command of the third case carries neither range nor selection, so these stored values must
  // be used. At double speed, 1 s to 2 s on the timeline is 2 s to 4 s of the medium, which are
  // the words "w2" and "w3".
  fast.timeline_range = range(1, 2);
  fast.timeline_selection = {sel("A", "aa")};
  struct Case {
    const char* name;
    const Project* project;
    ChangeText command;
    std::string words;
  };
  // In the second case the range 3 s to 5 s covers "w3" through "aa" and "w4" through "ac". The
  // selection lists the later clip first, yet the new words must come out in the order of the
  // medium.
  const Case cases[] = {
      {"one clip", &base, ChangeText{range(1, 3), std::vector{sel("A", "aa")}, "hello there"},
       "w0 hello there w3 w4 w5 w6 w7 w8 w9"},
      {"the end of one clip and the start of the next, one medium", &base,
       ChangeText{range(3, 5), std::vector{sel("A", "ac"), sel("A", "aa")}, "one two"},
       "w0 w1 w2 one two w5 w6 w7 w8 w9"},
      {"a clip at double speed, the project's range and selection", &fast,
       ChangeText{std::nullopt, std::nullopt, "fast"}, "w0 w1 fast w4 w5 w6 w7 w8 w9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Root root = test::root_with(*c.project);
    auto patches = reduce(root, c.command);
    ASSERT_TRUE(patches.has_value()) << patches.error().message;
    // Two clips of one medium still give a single patch, and it is addressed to the medium rather
    // than to a scene.
    ASSERT_EQ(patches->size(), 1u);
    EXPECT_EQ((*patches)[0].scope, Scope(Scope::Media{"p", "m-aa"}));
    Root changed = root;
    test::apply_all(changed, *patches);
    EXPECT_EQ(words_of(changed.projects.at("p"), "m-aa"), c.words);
    // As many new words as replaced tokens: each word takes the times of the token in its place.
    const auto before = times_of(*c.project, "m-aa");
    const auto after = times_of(changed.projects.at("p"), "m-aa");
    // The first two cases swap two words for two and keep ten tokens. The third puts one word in
    // place of two, leaving nine, so its times are not compared.
    if (after.size() == before.size()) {
      EXPECT_EQ(after, before);
    }
  }
}

TEST(TranscriptTextCases, NothingToChange) {
  Project base = test::timeline_project();
  // The segment "ac" stays on the timeline while the clip record it refers to is removed.
  base.scenes.at("A").takes.at("take").clips.erase("clip-ac");
  base.medias.at("m-ab").transcription_status = TranscriptionStatus::Failed{};
  // A second audio clip in scene B whose medium is gone.
  Scene& b = base.scenes.at("B");
  test::add_audio(b, "lost", 0, 10, AudioContentKind::SystemSound);
  // Only the clip record is added here. give_clip would also create the medium, which has to be
  // absent for this case.
  test::add_clip(b, "lost", "nowhere");
  const Root root = test::root_with(base);
  struct Case {
    const char* name;
    ChangeText command;
    // Null means that the command must succeed. A null warning only means that none is looked for,
    // not that the log must be empty.
    const char* error;
    const char* warning;
  };
  // One usable clip is enough: "aa" lets the second case succeed although "vb" starts at 10 s,
  // outside the range. In the third, the overlap would begin at 8 s but "aa" ends at 4 s, so the
  // end comes before the start. The log writes such times in ten-thousandths of a second, 4 s as
  // 40000.
  const Case cases[] = {
      {"video clips only", ChangeText{range(1, 3), std::vector{sel("A", "va")}, "x"}, "No durations provided", nullptr},
      {"a selected clip outside the range", ChangeText{range(1, 3), std::vector{sel("A", "aa"), sel("B", "vb")}, "x"},
       nullptr, nullptr},
      {"the range misses the selected clip", ChangeText{range(8, 9), std::vector{sel("A", "aa")}, "x"},
       "No durations provided", "Overlapping end time is before start time: 40000 (4s) 80000 (8s)"},
      {"a clip whose record is gone", ChangeText{range(5, 6), std::vector{sel("A", "ac")}, "x"},
       "No durations provided", "Clip not found for in transcript change text operation: ac"},
      {"a medium without a transcription", ChangeText{range(11, 12), std::vector{sel("B", "ab")}, "x"},
       "No durations provided", nullptr},
      {"a medium that is gone", ChangeText{range(11, 12), std::vector{sel("B", "lost")}, "x"}, "No durations provided",
       "Media not found for in transcript change text operation: nowhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    auto patches = reduce(root, c.command);
    if (c.error != nullptr) {
      ASSERT_FALSE(patches.has_value());
      EXPECT_EQ(patches.error().message, c.error);
    } else {
      EXPECT_TRUE(patches.has_value());
    }
    if (c.warning != nullptr) {
      EXPECT_TRUE(capture.contains(log::Level::Warn, c.warning)) << c.warning;
    }
  }
  // Neither the command nor the fixture project sets a range. That counts as nothing to do, not as
  // the "No durations provided" error.
  auto no_range = reduce(root, ChangeText{std::nullopt, std::nullopt, "x"});
  ASSERT_TRUE(no_range.has_value());
  EXPECT_TRUE(no_range->empty());
}

}  // namespace
}  // namespace ostrel::store
