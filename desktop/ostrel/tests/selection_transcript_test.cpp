/*
 * Checks the text copied for a selected stretch of the timeline, and the word and pause blocks
 * collected for it. Most cases build a two-scene project, set a range, resolve the timeline and
 * then ask for the text, in that order, because the timeline passed in has to match the changed
 * project. The answer has three forms that the tests keep apart: a text, an empty optional when
 * there is nothing to copy, and an error. The last test skips the project and feeds a hand-built
 * timeline to the block collector.
 */
#include <gtest/gtest.h>

#include "ostrel/clipboard/selection_transcript.hpp"
#include "timeline_fixture.hpp"

namespace ostrel::clipboard {
namespace {

using namespace store;
using namespace store::test;
using Abs = TimelinePosition::Absolute;

// Scene "a" (unnamed, first) and scene "b" ("Intro"), 4 s each, each speaking its medium.
Project two_scenes(std::vector<Token> first_words, std::vector<Token> second_words, double length = 4.0) {
  Project project;
  // The tests start from the edit tool because the others copy nothing, whatever the range.
  project.active_tool = ActiveProjectTool::Edit;
  Scene& a = add_scene(project, "a", "a");
  add_audio(a, "seg-a", 0, length, AudioContentKind::Microphone);
  add_clip(a, "seg-a", "m1");
  Scene& b = add_scene(project, "b", "b");
  b.name = "Intro";
  add_audio(b, "seg-b", 0, length, AudioContentKind::Microphone);
  add_clip(b, "seg-b", "m2");
  add_transcribed_media(project, "m1", {first_words});
  add_transcribed_media(project, "m2", {second_words});
  return project;
}

// Leaves the range set on the caller's project. A failure is recorded here and also returned as a
// text of its own, so that it cannot pass for the empty optional of a case that expects no copy.
std::optional<std::string> copy_text(Project& project, double from, double to) {
  project.timeline_range = TimelineRange{Abs{from}, Abs{to}, std::nullopt};
  auto timeline = resolve_project_timeline(project);
  auto text = selection_transcript_text(project, timeline);
  EXPECT_TRUE(text) << text.error().message;
  return text ? *text : std::optional<std::string>("<error>");
}

TEST(SelectionTranscript, OneSceneHasNoHeadingAndNoTrailingSpace) {
  auto project = two_scenes({{"hello", 0.5, 1.0}, {"world", 1.2, 1.6}}, {{"second", 0.5, 1.0}});
  EXPECT_EQ(copy_text(project, 0.0, 2.0), "hello world");
  // The entries are chosen with the ends as resolved: a range whose start lies after its end
  // selects none.
  EXPECT_EQ(copy_text(project, 2.0, 0.0), std::nullopt);
  // A range of no length selects nothing, even at 1.0, where "hello" ends.
  EXPECT_EQ(copy_text(project, 1.0, 1.0), std::nullopt);
}

TEST(SelectionTranscript, SeveralScenesGetHeadingsAndWordlessOnesAreLeftOut) {
  auto project = two_scenes({{"hello", 0.5, 1.0}, {"world", 1.2, 1.6}}, {{"second", 0.5, 1.0}});
  // A word keeps the space after it unless it is the last of the whole text, hence the space
  // before the blank line.
  EXPECT_EQ(copy_text(project, 0.0, 8.0), "# Scene 1\n\nhello world \n\n# Intro\n\nsecond");
  auto quiet = two_scenes({{"hello", 0.5, 1.0}}, {});
  // The range still covers two scenes, so the first keeps its heading although the second has no
  // words and is dropped.
  EXPECT_EQ(copy_text(quiet, 0.0, 8.0), "# Scene 1\n\nhello");
  auto silent = two_scenes({}, {});
  EXPECT_EQ(copy_text(silent, 0.0, 8.0), std::nullopt);
}

TEST(SelectionTranscript, LongPausesBecomeParagraphBreaks) {
  // 3.2 s between the words: the pause runs 0.1 s after and before them, 3.0 s: a break.
  auto wide = two_scenes({{"a", 0.0, 0.5}, {"b", 3.7, 4.0}}, {}, 5.0);
  EXPECT_EQ(copy_text(wide, 0.0, 5.0), "a \n\nb");
  // Here the gap is 3.0 s, from 0.5 to 3.5, which leaves a pause of 2.8 s after the 0.1 s at each
  // side: too short for a break.
  auto narrow = two_scenes({{"a", 0.0, 0.5}, {"b", 3.5, 4.0}}, {}, 5.0);
  EXPECT_EQ(copy_text(narrow, 0.0, 5.0), "a b");
}

TEST(SelectionTranscript, OnlyTheEditToolWithARangeCopiesAndBadScenesFail) {
  auto project = two_scenes({{"hello", 0.5, 1.0}}, {});
  for (auto tool : {ActiveProjectTool::Script, ActiveProjectTool::Record}) {
    project.active_tool = tool;
    EXPECT_EQ(copy_text(project, 0.0, 2.0), std::nullopt);
  }
  project.active_tool = ActiveProjectTool::Edit;
  // Without a range the call succeeds with an empty optional; value() would throw if it were an
  // error.
  project.timeline_range.reset();
  auto timeline = resolve_project_timeline(project);
  EXPECT_EQ(selection_transcript_text(project, timeline).value(), std::nullopt);
  // A position relative to a scene that does not exist is an error, not an empty selection, and it
  // comes out of the transcript call.
  project.timeline_range = TimelineRange{TimelinePosition::Relative{"gone", 0.0}, Abs{1.0}, std::nullopt};
  timeline = resolve_project_timeline(project);
  auto failed = selection_transcript_text(project, timeline);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Scene not found gone");
}

TEST(SelectionTranscript, BlocksClipWordsToTheirEntryAndAddPauses) {
  ResolvedTimeline timeline;
  Scene s1, s2;
  s1.id = "x";
  s2.id = "y";
  s2.name = "Named";
  // Times here are whole numbers with 10000 to the second, so each entry lasts 10 s and the 0.1 s
  // beside a word is 1000.
  timeline.scenes = {{&s1, 0, 100000}, {&s2, 100000, 200000}};
  // "across" straddles the border at 100000 between the two entries.
  std::vector<TranscriptWord> words = {{"early", 60000, 70000}, {"across", 95000, 105000}, {"late", 180000, 185000}};
  auto blocks = collect_selection_transcript_blocks(timeline, {&timeline.scenes[0], &timeline.scenes[1]}, words);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].label, "Scene 1");
  EXPECT_EQ(blocks[1].label, "Named");
  using K = TranscriptItem::Kind;
  // Entry 1: a pause before "early" (it starts 6 s in), "early", a pause to "across", which is
  // clipped to the entry and belongs to it alone.
  EXPECT_EQ(blocks[0].items, (std::vector<TranscriptItem>{{K::Pause, "", 0, 59000},
                                                          {K::Word, "early", 60000, 70000},
                                                          {K::Pause, "", 71000, 94000},
                                                          {K::Word, "across", 95000, 100000}}));
  // "across" runs on to 105000, but this entry ignores that part: its first pause starts at its
  // own edge, 100000, and ends 1000 before "late". The closing pause starts right at the word's
  // end, 185000, and fills the entry.
  EXPECT_EQ(blocks[1].items, (std::vector<TranscriptItem>{{K::Pause, "", 100000, 179000},
                                                          {K::Word, "late", 180000, 185000},
                                                          {K::Pause, "", 185000, 200000}}));
}

}  // namespace
}  // namespace ostrel::clipboard
