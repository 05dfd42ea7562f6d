// The time queries: half-open containment, range overlap, sentences of the transcript, layer ids
// of layouts and the caption style key.
#include <gtest/gtest.h>

#include <cmath>

#include "ostrel/log/log.hpp"
#include "ostrel/render/queries.hpp"

namespace ostrel::render {
namespace {

Shared<AudioSegment> audio_at(double start, double end) {
  AudioSegment s;
  s.segment_start_time = start;
  s.segment_end_time = end;
  return std::make_shared<const AudioSegment>(s);
}

Shared<VideoSegment> video_at(double start, double end) {
  VideoSegment s;
  s.kind = VideoSegmentKind::Image{std::nullopt};
  s.segment_start_time = start;
  s.segment_end_time = end;
  return std::make_shared<const VideoSegment>(s);
}

// An empty word list still gives a caption track, only one with no segments, which is a different
// input from the default timeline.
RenderTimeline timeline_with_words(std::vector<TranscriptSegment> words) {
  RenderTimeline timeline = render_timeline_default();
  timeline.captions = std::make_shared<const Captions>(
      Captions{std::make_shared<const TranscriptSegmentTrack>(TranscriptSegmentTrack{std::move(words)}),
               std::make_shared<const CaptionsStyle>()});
  return timeline;
}

// A null sentence becomes an empty list, so an expected `{}` in the sentence table stands for no
// sentence at that time.
std::vector<std::string> sentence_texts(const RenderTimeline& timeline, double t) {
  std::vector<std::string> out;
  if (auto sentence = caption_sentence_at(timeline, t)) {
    for (const auto& word : *sentence) out.push_back(word.text);
  }
  return out;
}

TEST(TimelineQueries, SegmentsAreHalfOpen) {
  // The two segments touch at 2, so the shared boundary shows which side owns it.
  VideoTracks tracks{std::make_shared<const VideoTrack>(VideoTrack{"Screen:0", {video_at(0, 2), video_at(2, 5)}, {}})};
  log::Capture capture;
  // These comparisons are between shared pointers: the query has to hand back the very segment
  // stored in the track, not an equal copy.
  EXPECT_EQ(video_segment_at(tracks, 2.0, "Screen:0"), tracks[0]->segments[1]);
  EXPECT_EQ(video_segment_at(tracks, 1.999, "Screen:0"), tracks[0]->segments[0]);
  EXPECT_EQ(video_segment_at(tracks, 5.0, "Screen:0"), nullptr);
  // NaN lies in no segment, and like a time past the end it gives null without a log record.
  EXPECT_EQ(video_segment_at(tracks, std::nan(""), "Screen:0"), nullptr);
  EXPECT_EQ(capture.records().size(), 0U);  // no segment at t is not worth a message
  // An unknown layer is the case that does warn, so it has to come after the check that nothing
  // has been logged so far.
  EXPECT_EQ(video_segment_at(tracks, 1.0, "Camera:0"), nullptr);
  EXPECT_EQ(capture.count(log::Level::Warn, "Layer Camera:0 not found"), 1U);
}

TEST(TimelineQueries, AudioRangeKeepsOverlappingSegmentsUpToTheRangeEnd) {
  RenderTimeline timeline = render_timeline_default();
  // For the range 2 to 4, the segment 0-2 ends just as the range starts and 4-8 starts just as it
  // ends, so both stay out. 2-3 lies inside, and 3.5-6 counts although it runs past the range.
  timeline.audio.push_back(std::make_shared<const AudioTrack>(
      AudioTrack{"Microphone:0", {audio_at(0, 2), audio_at(2, 3), audio_at(3.5, 6), audio_at(4, 8)}}));
  const auto found = audio_segments_in_range(timeline, 2, 4, "Microphone:0");
  ASSERT_EQ(found.size(), 2U);
  EXPECT_EQ(found[0], timeline.audio[0]->segments[1]);
  EXPECT_EQ(found[1], timeline.audio[0]->segments[2]);
  log::Capture capture;
  // The range 0 to 1 is valid; it is the missing track that leads to an empty result and one
  // warning.
  EXPECT_TRUE(audio_segments_in_range(timeline, 0, 1, "Audio:3").empty());
  EXPECT_EQ(capture.count(log::Level::Warn, "Layer Audio:3 not found"), 1U);
}

TEST(TimelineQueries, LayoutSegmentComesWithTheOneBeforeIt) {
  RenderTimeline timeline = render_timeline_default();
  auto first = std::make_shared<const LayoutSegment>(LayoutSegment{std::nullopt, 0, 2, true});
  auto second = std::make_shared<const LayoutSegment>(LayoutSegment{std::nullopt, 2, 4, true});
  timeline.layout = std::make_shared<const LayoutSegmentTrack>(LayoutSegmentTrack{{first, second}});
  auto at_first = layout_segments_at(timeline, 1);
  ASSERT_TRUE(at_first);
  EXPECT_EQ(at_first->current, first);
  // With no earlier segment only `previous` is null. The result itself is still present, so
  // callers have to check the two separately.
  EXPECT_EQ(at_first->previous, nullptr);
  auto at_second = layout_segments_at(timeline, 2);
  ASSERT_TRUE(at_second);
  EXPECT_EQ(at_second->current, second);
  EXPECT_EQ(at_second->previous, first);
  // 4 is the exclusive end of the last segment, so there is no result at all, not even one that
  // carries the previous segment.
  EXPECT_FALSE(layout_segments_at(timeline, 4));
}

struct SentenceCase {
  const char* rule;
  std::vector<TranscriptSegment> words;
  double t;
  std::vector<std::string> expected;
};

TEST(TimelineQueries, CaptionSentences) {
  // The pauses in `abc` are 0.1 s each, too short to split, so only the full stop after B
  // separates the sentences.
  const std::vector<TranscriptSegment> abc{{"A", 0.0, 0.4}, {"B.", 0.5, 0.9}, {"C", 1.0, 1.3}};
  // Each row isolates one rule. In the gap rows the pause runs from the end of one word to the
  // start of the next: 0.55 - 0.2 = 0.35 s splits, while 0.5 - 0.2 = 0.3 s does not. The time 1.3
  // equals the end of C, so the end of a word is exclusive here too.
  const SentenceCase cases[] = {
      {"a word ending in a full stop ends the sentence", abc, 0.2, {"A", "B."}},
      {"between words the next word to come is taken", abc, 0.95, {"C"}},
      {"after the last word there is no sentence", abc, 1.3, {}},
      {"a gap of more than 0.3 s splits", {{"a", 0.0, 0.2}, {"b", 0.55, 0.9}}, 0.1, {"a"}},
      {"a gap of exactly 0.3 s does not split", {{"a", 0.0, 0.2}, {"b", 0.5, 0.9}}, 0.1, {"a", "b"}},
      {"a full stop before a closing parenthesis does not end it",
       {{"(so.)", 0.0, 0.2}, {"then", 0.3, 0.5}},
       0.4,
       {"(so.)", "then"}},
      {"trailing white space is trimmed before the test", {{"yes! ", 0.0, 0.2}, {"no", 0.3, 0.5}}, 0.4, {"no"}},
      {"a question mark ends it backwards too",
       {{"why?", 0.0, 0.2}, {"so", 0.3, 0.5}, {"on", 0.6, 0.7}},
       0.65,
       {"so", "on"}},
  };
  for (const SentenceCase& c : cases) {
    // The rule text is printed on a mismatch, and since this is an EXPECT the remaining rows still
    // run.
    EXPECT_EQ(sentence_texts(timeline_with_words(c.words), c.t), c.expected) << c.rule;
  }
  EXPECT_EQ(caption_sentence_at(render_timeline_default(), 0.0), nullptr);
  EXPECT_EQ(caption_sentence_at(timeline_with_words({}), 0.0), nullptr);
}

TEST(TimelineQueries, LayoutLayerIds) {
  using Ids = std::vector<std::string_view>;
  // Optional layers that are absent add no id, not even an empty one. The result holds string
  // views, and comparing it within the same expression keeps the temporary layout alive while they
  // are read.
  EXPECT_EQ(layout_layer_ids(LayoutKind{
                LayoutKind::Corner{"Screen:0", std::nullopt, std::nullopt, LayoutCorner::BottomRight, std::nullopt}}),
            (Ids{"Screen:0"}));
  EXPECT_EQ(
      layout_layer_ids(LayoutKind{LayoutKind::Side{"Screen:0", std::nullopt, "Camera:0", LayoutSidePosition::After}}),
      (Ids{"Screen:0", "Camera:0"}));
  EXPECT_EQ(layout_layer_ids(LayoutKind{LayoutKind::FloatingSide{std::nullopt, "Camera:0", LayoutSidePosition::After}}),
            (Ids{"Camera:0"}));
  EXPECT_EQ(layout_layer_ids(LayoutKind{LayoutKind::Fullscreen{std::nullopt, std::nullopt}}), Ids{});
  EXPECT_EQ(layout_layer_ids(LayoutKind{LayoutKind::Custom{}}), Ids{});
  CustomLayoutSource a{"Screen:0", 0, 0, 1, 1, 0, false, true, CustomLayoutCornerShape::Regular};
  CustomLayoutSource b = a;
  b.id = "Camera:0";
  // Custom sources keep their order and their repeats: a, b, a gives three ids, so callers that
  // need distinct layers have to remove duplicates themselves.
  EXPECT_EQ(layout_layer_ids(LayoutKind{LayoutKind::Custom{{a, b, a}}}), (Ids{"Screen:0", "Camera:0", "Screen:0"}));
}

TEST(TimelineQueries, CaptionStyleKey) {
  CaptionsStyle base;
  base.position = CaptionsPosition::Custom{0.1F, 0.8F, 0.8F, 0.1F};
  base.text_size = 80.0F;
  base.font_families = std::vector<std::string>{"Helvetica"};
  const std::uint64_t key = captions_style_key(base);
  // A copy has its own string storage, so an equal key shows that the key depends on contents and
  // not on addresses.
  EXPECT_EQ(captions_style_key(CaptionsStyle(base)), key);

  CaptionsStyle near = base;
  // The sum is a different float from 0.1F, since floats near 0.1 lie less than 0.00000001 apart.
  // The keys match only because ratios are not taken by their bits.
  near.position = CaptionsPosition::Custom{0.1F + 0.0000001F, 0.8F, 0.8F, 0.1F};
  EXPECT_EQ(captions_style_key(near), key) << "custom ratios closer than a millionth share a key";

  CaptionsStyle size = base;
  // `nextafter` gives the smallest change a float can make, so any rounding of the size would make
  // the two keys equal.
  size.text_size = std::nextafter(80.0F, 100.0F);
  EXPECT_NE(captions_style_key(size), key) << "sizes enter by their bits";

  CaptionsStyle families = base;
  // Joined together the two names read "Helvetica" again, so a key built from the running text
  // alone would collide with the base.
  families.font_families = std::vector<std::string>{"Helvet", "ica"};
  EXPECT_NE(captions_style_key(families), key) << "families enter by count and text";

  CaptionsStyle absent = base;
  // `base` leaves `bold` unset, so this compares an explicit false with no value.
  absent.bold = false;
  EXPECT_NE(captions_style_key(absent), key) << "an absent field differs from a present one";
}

}  // namespace
}  // namespace ostrel::render
