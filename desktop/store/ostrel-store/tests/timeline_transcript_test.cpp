/*
 * Checks how spoken words are taken from transcribed media and placed in project time. Each test
 * links audio segments through a take and clip to a medium with tokens, resolves the timeline,
 * generates the transcript and compares words whose start and end are in ticks, 10000 to the
 * second. The cases cover the mapping of word times, the choice between overlapping audio
 * segments, words split by a cut, and records that cannot be found.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/store/timeline_transcript.hpp"
#include "timeline_fixture.hpp"

namespace ostrel::store {
namespace {

using namespace test;
using Words = std::vector<TranscriptWord>;
constexpr auto SystemSound = AudioContentKind::SystemSound;

// An audio segment of scene `scene` playing medium `media` from `clip_start`.
SceneTimelineSegment& add_spoken(Scene& scene, const std::string& id, double start, double duration,
                                 std::optional<AudioContentKind> kind, const std::string& media,
                                 double clip_start = 0.0, std::int32_t order = 0) {
  // add_audio and add_clip derive the same take id and "clip-" id from the segment's id, which
  // lets the segment find its clip. The medium itself has to be added separately by the test.
  SceneTimelineSegment& segment = add_audio(scene, id, start, duration, kind, order);
  audio_kind(segment).clip_start = clip_start;
  add_clip(scene, id, media);
  return segment;
}

Words transcript(const Project& project) {
  // The timeline is resolved anew on each call, so a test may edit the project and call this
  // again.
  return generate_scene_transcript(project, resolve_project_timeline(project));
}

TEST(SceneTranscript, WordsOfOneSegmentMappedToProjectTime) {
  struct Case {
    const char* name;
    std::vector<std::vector<Token>> tokens;
    double speed;
    Words expected;
  };
  // The segment lasts 4 s, so its words must fit 0 to 40000. At speed 2, media time 2.0 to 3.0
  // becomes 1.0 to 1.5 s. Of a 1 s word starting at 3.9, exactly a tenth fits before the end and
  // it stays, cut at 40000; starting at 3.95, only a twentieth fits and it is dropped. A
  // zero-length word gets the gap to the next word as its length, but no more than 2000 ticks.
  const std::vector<Case> cases = {
      {"words keep their own lengths", {{{"a", 0.5, 1.0}, {"b", 1.25, 2.0}}}, 1.0, {{"a", 5000, 10000}, {"b", 12500, 20000}}},
      {"a zero-length word lasts up to the next word",
       {{{"a", 1.0, 1.0}, {"b", 1.05, 1.5}}}, 1.0, {{"a", 10000, 10500}, {"b", 10500, 15000}}},
      {"at most 0.2 s, also as the last word of its segment",
       {{{"a", 1.0, 1.0}, {"b", 2.0, 2.5}}, {{"c", 3.0, 3.0}}}, 1.0,
       {{"a", 10000, 12000}, {"b", 20000, 25000}, {"c", 30000, 32000}}},
      {"a zero-length word with the next word at its own time is dropped",
       {{{"a", 1.0, 1.0}, {"b", 1.0, 1.5}}}, 1.0, {{"b", 10000, 15000}}},
      {"a word longer than the gap to the next keeps its length",
       {{{"a", 1.0, 1.4}, {"b", 1.2, 1.5}}}, 1.0, {{"a", 10000, 14000}, {"b", 12000, 15000}}},
      {"speed 2 halves the timeline length", {{{"a", 2.0, 3.0}}}, 2.0, {{"a", 10000, 15000}}},
      {"a cut word stays when a tenth of it shows", {{{"a", 3.5, 4.5}, {"b", 3.9, 4.9}}}, 1.0, {{"a", 35000, 40000}, {"b", 39000, 40000}}},
      {"and goes when less shows", {{{"a", 3.95, 4.95}}}, 1.0, {}},
      {"words before the segment start are cut or dropped", {{{"a", -1.0, -0.5}, {"b", -0.5, 0.5}}}, 1.0, {{"b", 0, 5000}}},
  };
  for (const auto& c : cases) {
    Project project;
    Scene& scene = add_scene(project, "s", "a");
    audio_kind(add_spoken(scene, "seg", 0, 4, Microphone, "m")).speed = c.speed;
    add_transcribed_media(project, "m", c.tokens);
    EXPECT_EQ(transcript(project), c.expected) << c.name;
  }
}

TEST(SceneTranscript, ClipStartOffsetAndSceneStartPlaceTheWords) {
  Project project;
  add_audio(add_scene(project, "first", "a"), "pad", 0, 10, std::nullopt);  // no clip: logged, skipped
  Scene& scene = add_scene(project, "s", "b");
  add_spoken(scene, "seg", 2, 3, Microphone, "m", /*clip_start=*/1.0);
  // This must follow add_spoken, which sets the offset to 0. Media time at the segment's start is
  // then 1 + 3 = 4 s, so "early" has ended before it. "word" at 5.0 comes 1 s after the segment's
  // start at 12 s, giving 130000.
  scene.takes["take"].clips["clip-seg"].start_offset = 3.0;  // media time 4 s at the segment start
  add_transcribed_media(project, "m", {{{"early", 3.0, 3.5}, {"word", 5.0, 5.5}}});
  log::Capture capture;
  // The segment starts at 10 + 2 s in project time.
  EXPECT_EQ(transcript(project), (Words{{"word", 130000, 135000}}));
  EXPECT_TRUE(capture.contains(log::Level::Error, "Take 'take' not found in scene 'first' while generating transcript"));
}

TEST(SceneTranscript, OneAudioSegmentSpeaksAtEachMoment) {
  struct Seg {
    const char* id;
    double start, duration;
    std::optional<AudioContentKind> kind;
    std::int32_t order;
  };
  struct Case {
    const char* name;
    std::vector<Seg> segments;
    std::vector<std::string> media_heard;  // the text of the words, one per segment's medium
  };
  // A segment that loses an overlap is silent throughout, not only where it overlaps: "sys" runs
  // from 1 s to 4 s and "mic" ends at 2 s, yet "sys" is not heard afterwards. The same holds for
  // "late" against "early".
  const std::vector<Case> cases = {
      {"microphone over system sound, which then says nothing at all",
       {{"mic", 0, 2, Microphone, 0}, {"sys", 1, 3, SystemSound, 0}}, {"mic"}},
      {"no stated kind between the two",
       {{"sys", 0, 4, SystemSound, 0}, {"any", 0, 4, std::nullopt, 0}}, {"any"}},
      {"among equals the higher order",
       {{"low", 0, 4, Microphone, 1}, {"high", 0, 4, Microphone, 2}}, {"high"}},
      {"then the earlier start",
       {{"late", 1, 3, Microphone, 0}, {"early", 0, 2, Microphone, 0}}, {"early"}},
      {"touching segments both speak",
       {{"one", 0, 2, Microphone, 0}, {"two", 2, 2, SystemSound, 0}}, {"one", "two"}},
  };
  for (const auto& c : cases) {
    Project project;
    Scene& scene = add_scene(project, "s", "a");
    for (const auto& seg : c.segments) {
      // With the clip start equal to the segment's start, media time equals project time, so the 4
      // s word spans each segment and every segment that speaks contributes exactly one word.
      add_spoken(scene, seg.id, seg.start, seg.duration, seg.kind, seg.id, /*clip_start=*/seg.start, seg.order);
      // Each medium says its own name throughout.
      add_transcribed_media(project, seg.id, {{{seg.id, 0.0, 4.0}}});
    }
    std::vector<std::string> heard;
    for (const auto& word : transcript(project)) heard.push_back(word.text);
    EXPECT_EQ(heard, c.media_heard) << c.name;
  }
}

TEST(SceneTranscript, MicrophoneOfACameraTakeIsPreferred) {
  Project project;
  Scene& scene = add_scene(project, "s", "a");
  add_spoken(scene, "loud", 0, 4, Microphone, "loud", 0, /*order=*/9);
  // Its order is 0 against 9 for "loud", so it can win only through the collapse group it shares
  // with the camera clip.
  audio_kind(add_spoken(scene, "cam-mic", 0, 4, Microphone, "cam-mic")).collapse_group_id = "g";
  add_video(scene, "cam", 0, 4, VideoContentKind::Camera).kind.get_if<SceneTimelineSegmentKind::VideoClip>()->collapse_group_id = "g";
  add_transcribed_media(project, "loud", {{{"loud", 0.0, 1.0}}});
  add_transcribed_media(project, "cam-mic", {{{"camera", 0.0, 1.0}}});
  EXPECT_EQ(transcript(project), (Words{{"camera", 0, 10000}}));

  // A screen recording of the same group does not count.
  scene.timeline.segments["cam"].kind.get_if<SceneTimelineSegmentKind::VideoClip>()->content_kind = VideoContentKind::Screen;
  // Without a camera in the group the preference is gone, and the higher order of "loud" decides
  // again.
  EXPECT_EQ(transcript(project), (Words{{"loud", 0, 10000}}));
}

TEST(SceneTranscript, AWordAcrossACutShowsOnceWhereMoreOfItShows) {
  struct Case {
    double word_start, word_end;
    Words expected;
  };
  // The cut is at 1 s. For 0.8 to 1.3 the left part shows 0.2 s and the right 0.3 s, so the right
  // one is kept; for 0.6 to 1.1 it is 0.4 s against 0.1 s. The smaller parts exceed a tenth of the
  // word, so it is this rule that removes them, not the one for cut words.
  const std::vector<Case> cases = {
      {0.8, 1.3, {{"w", 10000, 13000}}},  // the later part shows more
      {0.6, 1.1, {{"w", 6000, 10000}}},   // the earlier part shows more
      {0.75, 1.25, {{"w", 7500, 10000}}}, // a tie keeps the earlier part
  };
  for (const auto& c : cases) {
    Project project;
    Scene& scene = add_scene(project, "s", "a");
    add_spoken(scene, "left", 0, 1, Microphone, "m", 0.0);
    add_spoken(scene, "right", 1, 1, Microphone, "m", 1.0);
    add_transcribed_media(project, "m", {{{"w", c.word_start, c.word_end}}});
    EXPECT_EQ(transcript(project), c.expected) << c.word_start;
  }
}

TEST(SceneTranscript, SegmentsAreCutToTheirSceneSpan) {
  Project project;
  Scene& scene = add_scene(project, "s", "a");
  add_spoken(scene, "seg", 0, 4, Microphone, "m");
  // With a duration of -1 it ends at 4 s, which leaves the scene's length at 4 s while its start
  // lies beyond that.
  add_spoken(scene, "after", 5, -1, Microphone, "m2");  // starts after the scene's end
  add_transcribed_media(project, "m", {{{"one", 1.0, 2.0}, {"two", 2.5, 3.5}}});
  add_transcribed_media(project, "m2", {{{"never", 0.0, 1.0}}});
  auto timeline = resolve_project_timeline(project);
  ASSERT_EQ(timeline.scenes[0].absolute_end_time, 40000);
  // A scene normally reaches as far as its clips, so the end is moved by hand to make "seg" stick
  // out. "two" would run to 35000 and is cut at 30000.
  timeline.scenes[0].absolute_end_time = 30000;
  EXPECT_EQ(generate_scene_transcript(project, timeline), (Words{{"one", 10000, 20000}, {"two", 25000, 30000}}));
}

TEST(SceneTranscript, MissingRecordsAreLoggedAndSkipped) {
  struct Case {
    const char* name;
    std::function<void(Project&)> break_it;
    std::string message;
  };
  // Each case breaks one link in the chain from segment to scene, take, clip and medium. The
  // segments do not overlap, so "good" must keep its word whichever link of "bad" is broken.
  const std::vector<Case> cases = {
      {"scene", [](Project& p) { audio_kind(p.scenes["s"].timeline.segments["bad"]).scene_id = "gone"; },
       "Scene 'gone' not found while generating transcript"},
      {"take", [](Project& p) { audio_kind(p.scenes["s"].timeline.segments["bad"]).take_id = "gone"; },
       "Take 'gone' not found in scene 's' while generating transcript"},
      {"clip", [](Project& p) { p.scenes["s"].takes["take"].clips.erase("clip-bad"); },
       "Clip 'clip-bad' not found in take 'take' while generating transcript"},
      {"media", [](Project& p) { p.medias.erase("bad-media"); },
       "Media 'bad-media' not found while generating transcript"},
  };
  for (const auto& c : cases) {
    Project project;
    Scene& scene = add_scene(project, "s", "a");
    add_spoken(scene, "good", 0, 2, Microphone, "m");
    add_spoken(scene, "bad", 2, 2, Microphone, "bad-media");
    add_transcribed_media(project, "m", {{{"kept", 0.5, 1.0}}});
    add_transcribed_media(project, "bad-media", {{{"lost", 0.0, 4.0}}});
    c.break_it(project);
    // Started after the project is built and broken, so that the single expected record comes from
    // resolving the timeline and generating the transcript.
    log::Capture capture;
    EXPECT_EQ(transcript(project), (Words{{"kept", 5000, 10000}})) << c.name;
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_EQ(records[0].target, "ostrel_store::store::project::timeline::transcript");
    EXPECT_EQ(records[0].message, c.message);
  }
}

TEST(SceneTranscript, UnfinishedTranscriptionsGiveNoWordsAndNoLog) {
  Project project;
  Scene& scene = add_scene(project, "s", "a");
  add_spoken(scene, "a", 0, 1, Microphone, "pending");
  add_spoken(scene, "b", 1, 1, Microphone, "none");
  // No take clip is created for this video, and still nothing is logged: the transcript does not
  // look up the records of video segments.
  add_video(scene, "v", 0, 2, VideoContentKind::Screen);
  project.medias["pending"].transcription_status = TranscriptionStatus::Pending{0.5};
  // Creating the entry matters, since a medium that cannot be found would log an error. It exists
  // here without a finished transcription, which is an ordinary state and stays silent.
  project.medias["none"].id = "none";
  log::Capture capture;
  EXPECT_EQ(transcript(project), Words{});
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace ostrel::store
