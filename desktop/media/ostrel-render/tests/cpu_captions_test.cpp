// The text stages of the CPU back end: the caption text styles, grouping a sentence into Fill
// lines or single words, the runs of the group of the moment (which word is current, which are
// still to come), the paragraph cache, and the captions and the diagnostics overlay drawn
// against golden PNGs of 480x270 (fonts pinned to DejaVu by tests/cpu/fonts.conf).
#include <gtest/gtest.h>

#include <functional>

#include "canvas_test_support.hpp"
#include "ostrel/render/captions_box.hpp"
#include "ostrel/render/cpu_backend.hpp"
#include "ostrel/render/cpu_captions.hpp"

namespace ostrel::render {
namespace {

namespace ct = ostrel::canvas::testing;

// One thread and a pinned font configuration keep line breaks and pixels the same from machine to
// machine, which the exact line counts and the goldens below rely on.
std::shared_ptr<RenderBackend> pinned_backend() {
  return make_cpu_render_backend({.threads = 1, .fontconfig_file = ct::fonts_conf()});
}

// Times are in the same unit as the frame's time. The words carry no spaces of their own: the
// caption code appends one after each word, as the expected runs such as "[Every ]" show.
std::vector<TranscriptSegment> words(std::initializer_list<std::tuple<const char*, double, double>> list) {
  std::vector<TranscriptSegment> out;
  for (const auto& [text, start, end] : list) out.push_back(TranscriptSegment{text, start, end});
  return out;
}

// The times are chosen for their edges: "frame" ends at 0.8 and "tells" starts at 0.9, which
// leaves a pause, while other neighbours meet exactly, such as "Every" and "frame" at 0.4.
// Changing them breaks the expectations at 0.8, 0.85 and 1.9.
const std::vector<TranscriptSegment> kSentence =
    words({{"Every", 0.0, 0.4}, {"frame", 0.4, 0.8}, {"tells", 0.9, 1.2}, {"a", 1.2, 1.3}, {"story", 1.3, 1.9}});

// A sentence long enough for several lines of the 1080p bottom box (1344 pixels at 80 pixels).
const std::vector<TranscriptSegment> kLongSentence = words({{"Recording", 0.0, 0.5},
                                                            {"the", 0.5, 0.6},
                                                            {"screen", 0.6, 1.0},
                                                            {"is", 1.0, 1.1},
                                                            {"only", 1.1, 1.4},
                                                            {"the", 1.4, 1.5},
                                                            {"beginning", 1.5, 2.0},
                                                            {"of", 2.0, 2.1},
                                                            {"every", 2.1, 2.4},
                                                            {"good", 2.4, 2.7},
                                                            {"tutorial", 2.7, 3.2},
                                                            {"we", 3.2, 3.3},
                                                            {"make", 3.3, 3.6},
                                                            {"together", 3.6, 4.2}});

// The arguments run red, green, blue, alpha, but the styles hold the colour with alpha in the top
// byte: rgba(10, 20, 30, 128) is expected back as 0x800A141E.
RgbaColor rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) { return RgbaColor{r, g, b, a}; }

// The back end and the context that a test passes to the drawing stages. The context points at
// this object's own text and timeline, so a Stage must stay where it was built: a copy's context
// would still point into the source object.
struct Stage {
  std::shared_ptr<RenderBackend> backend = pinned_backend();
  TextContext text;
  PipelineContext context;
  RenderTimeline timeline = render_timeline_default();

  Stage(int width, int height) {
    // Text scales with the shorter side of the canvas against 1080. A 1920x1080 stage has scale 1,
    // and a 480x270 one has 0.25, so the default text size of 80 becomes 20 pixels there.
    text = {backend->font_collection(), float(std::min(width, height)) / 1080.0F};
    context.text_context = &text;
    context.timeline = &timeline;
    context.target_width = width;
    context.target_height = height;
    context.output_size = {uint32_t(width), uint32_t(height)};
    context.frame_rate = 30;
  }
};

// The groups are left empty, so the first grouping call on the frame has to work them out.
// Sentence and style are copied into shared objects, so the frame does not depend on the lifetime
// of the arguments.
FrameContext frame_with_captions(const Stage& stage, const std::vector<TranscriptSegment>& sentence,
                                 const CaptionsStyle& style, double t) {
  FrameContext frame;
  frame.time = t;
  frame.captions.emplace();
  frame.captions->sentence = std::make_shared<const std::vector<TranscriptSegment>>(sentence);
  frame.captions->style = std::make_shared<const CaptionsStyle>(style);
  // The box follows from the style's position and the canvas size. It is optional and belongs to
  // this frame alone, so a test can narrow or reset it before grouping.
  frame.captions->bounding_box =
      default_captions_box(style.position, stage.context.target_width, stage.context.target_height);
  return frame;
}

// Drops the times so that groups compare as plain words. The frame must have captions, since the
// optional is read without a check.
std::vector<std::vector<std::string>> group_texts(const FrameContext& frame) {
  std::vector<std::vector<std::string>> out;
  for (const auto& group : frame.captions->groups) {
    auto& texts = out.emplace_back();
    for (const auto& token : group) texts.push_back(token.text);
  }
  return out;
}

// The expected size is the text size, or 80 when absent, times the scale: 80 * 720 / 1080 gives
// 53.33, and 100 * 0.5 gives 50.
TEST(CaptionTextStyles, SizesScaleWithTheCanvasAndAbsentFieldsTakeTheirDefaults) {
  const struct {
    const char* name;
    float scale;
    CaptionsStyle style;
    float size;
    uint32_t base, accent, future;
    bool bold, italic;
    std::vector<std::string> families;
  } cases[] = {
      {"1080p defaults",
       1.0F,
       {},
       80.0F,
       0xFFFFFFFF,
       0xFFFFFFFF,
       0xFFFFFFFF,
       false,
       false,
       {"Helvetica", "Arial", "sans-serif"}},
      {"720p defaults",
       720.0F / 1080.0F,
       {},
       53.333332F,
       0xFFFFFFFF,
       0xFFFFFFFF,
       0xFFFFFFFF,
       false,
       false,
       {"Helvetica", "Arial", "sans-serif"}},
      {"colours with their own alpha; accent and future follow the text colour",
       1.0F,
       CaptionsStyle{.text_size = 40.0F, .text_color = rgba(10, 20, 30, 128), .bold = true},
       40.0F,
       0x800A141E,
       0x800A141E,
       0x800A141E,
       true,
       false,
       {"Helvetica", "Arial", "sans-serif"}},
      {"all three colours, italic, own families",
       0.5F,
       CaptionsStyle{.text_size = 100.0F,
                     .future_color = rgba(1, 2, 3),
                     .accent_color = rgba(4, 5, 6),
                     .font_families = std::vector<std::string>{"DejaVu Serif"},
                     .bold = false,
                     .italic = true},
       50.0F,
       0xFFFFFFFF,
       0xFF040506,
       0xFF010203,
       false,
       true,
       {"DejaVu Serif"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The font collection is null because building the styles takes only the scale and the caption
    // style. No text is measured here.
    const CaptionTextStyles styles = build_caption_text_styles(TextContext{nullptr, c.scale}, c.style);
    // Base, accent and future may differ only in colour, so size, weight, slant and families are
    // checked on the three alike.
    for (const auto* style : {&styles.base, &styles.accent, &styles.future}) {
      EXPECT_FLOAT_EQ(style->font_size, c.size);
      EXPECT_EQ(style->bold, c.bold);
      EXPECT_EQ(style->italic, c.italic);
      EXPECT_EQ(style->font_families, c.families);
      // Shadows are not decided at this stage. They appear on the styles that caption_runs
      // returns, where the background and highlight colours are taken into account.
      EXPECT_FALSE(style->shadow);
    }
    EXPECT_EQ(styles.base.color.argb, c.base);
    EXPECT_EQ(styles.accent.color.argb, c.accent);
    EXPECT_EQ(styles.future.color.argb, c.future);
  }
}

// At 1920x1080 the scale is 1, so the text is laid out at its full 80 pixels. The time is 0
// throughout, yet the groups cover the whole sentence: grouping does not depend on which word is
// current.
TEST(CaptionGroups, SingleWordAndFillGrouping) {
  Stage stage(1920, 1080);
  auto& drawing = stage.backend->drawing();
  {
    SCOPED_TRACE("single words: one group per word");
    auto frame = frame_with_captions(stage, kSentence, {.paragraph_mode = CaptionsParagraphMode::SingleWord}, 0);
    ASSERT_TRUE(drawing.calculate_captions_render_groups(stage.context, frame).has_value());
    EXPECT_EQ(group_texts(frame),
              (std::vector<std::vector<std::string>>{{"Every"}, {"frame"}, {"tells"}, {"a"}, {"story"}}));
  }
  {
    SCOPED_TRACE("fill: a short sentence is one line");
    // A style that names no paragraph mode is grouped by line. The five words fit the box together
    // and so come out as one group.
    auto frame = frame_with_captions(stage, kSentence, {}, 0);
    ASSERT_TRUE(drawing.calculate_captions_render_groups(stage.context, frame).has_value());
    EXPECT_EQ(group_texts(frame), (std::vector<std::vector<std::string>>{{"Every", "frame", "tells", "a", "story"}}));
  }
  // Upper-case text has other widths than the transcript's, so its lines can break at other words.
  // Both casings are run to show that grouping measures the text as it is drawn.
  for (const bool uppercase : {false, true}) {
    SCOPED_TRACE(uppercase ? "fill, upper case" : "fill");
    CaptionsStyle style{.paragraph_mode = CaptionsParagraphMode::Fill};
    if (uppercase) style.casing_mode = CaptionsCasingMode::Uppercase;
    auto frame = frame_with_captions(stage, kLongSentence, style, 0);
    ASSERT_TRUE(drawing.calculate_captions_render_groups(stage.context, frame).has_value());
    const auto groups = group_texts(frame);
    // The exact number of lines is left open, but with fewer than two groups the check on the next
    // group's first word would never run.
    ASSERT_GE(groups.size(), 2u);
    // Every word in order, no empty group, each group one line of the box, and no group could
    // have taken the next group's first word.
    std::vector<std::string> joined;
    // The cast is unchecked and holds only while the back end's font collection is a
    // canvas::TextContext. The pointer is borrowed from the stage, which outlives it here.
    const auto* fonts = static_cast<const canvas::TextContext*>(stage.text.font_collection.get());
    const CaptionTextStyles styles = build_caption_text_styles(stage.text, style);
    // Measures independently of the grouping code: the words are laid out with the base style in
    // the frame's own box, and the lines are counted. Style, casing and trailing spaces must match
    // what the captions use, or the counts would describe another text.
    auto lines_of = [&](const std::vector<std::string>& texts) {
      auto builder = fonts->builder({}).value();
      builder.push_style(styles.base);
      for (const auto& text : texts) builder.add_text((uppercase ? canvas::upper_case(text) : text) + " ");
      auto paragraph = builder.build();
      // The line count depends on the width, so the layout has to come before it is read.
      paragraph.layout(frame.captions->bounding_box->width);
      return paragraph.line_count();
    };
    for (size_t i = 0; i < groups.size(); ++i) {
      ASSERT_FALSE(groups[i].empty());
      joined.insert(joined.end(), groups[i].begin(), groups[i].end());
      EXPECT_EQ(lines_of(groups[i]), 1u) << i;
      // The last group has no successor, so nothing can be said about whether it was filled up.
      if (i + 1 < groups.size()) {
        auto more = groups[i];
        more.push_back(groups[i + 1].front());
        // One word more must spill onto a second line. A count of 1 would mean that the group was
        // closed too early, with room left for that word.
        EXPECT_EQ(lines_of(more), 2u) << i;
      }
    }
    std::vector<std::string> all;
    for (const auto& token : kLongSentence) all.push_back(token.text);
    // Joining the groups must give back the sentence, so a word lost, repeated or moved at a line
    // break shows up here.
    EXPECT_EQ(joined, all);
    // Each group keeps the transcript's words, not their upper-cased text.
    EXPECT_EQ(frame.captions->groups.front().front().text, "Recording");
  }
  {
    SCOPED_TRACE("fill: a first word wider than the box is a group of its own");
    auto frame = frame_with_captions(
        stage, words({{"Incomprehensibilities", 0, 1}, {"are", 1, 1.2}, {"rare", 1.2, 1.5}}), {}, 0);
    // At 80 pixels the first word alone is wider than 300. It must still be placed, without an
    // empty group before it, even though it does not fit.
    frame.captions->bounding_box->width = 300;
    ASSERT_TRUE(drawing.calculate_captions_render_groups(stage.context, frame).has_value());
    const auto groups = group_texts(frame);
    ASSERT_GE(groups.size(), 2u);
    EXPECT_EQ(groups.front(), std::vector<std::string>{"Incomprehensibilities"});
    for (const auto& group : groups) EXPECT_FALSE(group.empty());
  }
  {
    SCOPED_TRACE("groups already there are kept; without a box nothing is grouped");
    auto frame = frame_with_captions(stage, kSentence, {}, 0);
    // One word is preset where grouping afresh would give all five, so the result tells whether
    // the preset was kept. Playback relies on this to carry groups from one frame to the next.
    frame.captions->groups = {{kSentence[0]}};
    ASSERT_TRUE(drawing.calculate_captions_render_groups(stage.context, frame).has_value());
    EXPECT_EQ(group_texts(frame), (std::vector<std::vector<std::string>>{{"Every"}}));
    auto unboxed = frame_with_captions(stage, kSentence, {}, 0);
    // A missing box is not an error: the call succeeds and leaves the groups empty.
    unboxed.captions->bounding_box.reset();
    ASSERT_TRUE(drawing.calculate_captions_render_groups(stage.context, unboxed).has_value());
    EXPECT_TRUE(unboxed.captions->groups.empty());
  }
  {
    SCOPED_TRACE("without fonts");
    // Only this copy loses its text context. The stage's own context is untouched, and the drawing
    // stages remain the same object.
    PipelineContext no_fonts = stage.context;
    no_fonts.text_context = nullptr;
    auto frame = frame_with_captions(stage, kSentence, {}, 0);
    auto grouped = drawing.calculate_captions_render_groups(no_fonts, frame);
    ASSERT_FALSE(grouped.has_value());
    EXPECT_EQ(grouped.error().message, "Unicode initialization error");
  }
}

// The runs of the group at a time, written as "text|style" with style b(ase), a(ccent), f(uture).
std::string runs_text(const CaptionRuns& runs) {
  std::string out;
  for (const auto& run : runs.main.runs) {
    if (!out.empty()) out += ' ';
    // The run's style is an index into the styles of the main paragraph, in the order base,
    // accent, future, so it also picks the letter. Another order of the styles, or a fourth one,
    // would need this string changed.
    out += "[" + run.text + "]" + "baf"[run.style];
  }
  return out;
}

// Neighbouring words of one style are joined into a single run. The range gives the current word's
// first character and the one past its last, without the trailing space: "Every " takes six
// characters, so "frame" is 6 to 11.
TEST(CaptionRunsAtATime, TheCurrentWordAndTheWordsAfterIt) {
  const CaptionsStyle future{.future_color = rgba(150, 150, 150), .accent_color = rgba(255, 200, 0)};
  const CaptionsStyle no_future{.accent_color = rgba(255, 200, 0)};
  const struct {
    const char* name;
    CaptionsStyle style;
    double t;
    std::string runs;
    std::optional<std::pair<size_t, size_t>> range;
  } cases[] = {
      {"first word", future, 0.2, "[Every ]a [frame tells a story ]f", std::pair<size_t, size_t>{0, 5}},
      // Each word's colour is decided by the word before it: the one after a word ending now is
      // base, the ones after a word still to come are future again.
      {"a word ending now is current; the next word is base", future, 0.8, "[Every ]b [frame ]a [tells ]b [a story ]f",
       std::pair<size_t, size_t>{6, 11}},
      {"a pause: the next word is already base", future, 0.85, "[Every frame tells ]b [a story ]f", std::nullopt},
      {"without a future colour everything else is base", no_future, 1.0, "[Every frame ]b [tells ]a [a story ]b",
       std::pair<size_t, size_t>{12, 17}},
      {"the last end is still the group's", future, 1.9, "[Every frame tells a ]b [story ]a",
       std::pair<size_t, size_t>{20, 25}},
  };
  const TextContext text{nullptr, 1.0F};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // At 0.8 "frame" is current because a word's end still belongs to it. "tells" is base as the
    // word before it has ended, and "a" is future as "tells" ends only at 1.2. At 0.85 no word is
    // current, so there is no range.
    const CaptionRuns runs = caption_runs(text, c.style, kSentence, c.t, 1344);
    EXPECT_EQ(runs_text(runs), c.runs);
    EXPECT_EQ(runs.current_range, c.range);
    // None of these styles has a stroke colour, and without one there is no outline paragraph.
    EXPECT_FALSE(runs.outline);
  }
  {
    SCOPED_TRACE("upper case: the range counts the transcript's characters");
    // The sharp s is one character, two bytes in UTF-8 and two letters in upper case. "straße "
    // counts seven characters, so "ok" is 7 to 9, whereas counting bytes or upper-cased letters
    // would give 8 to 10.
    const auto group = words({{"straße", 0, 1}, {"ok", 1, 2}});
    const CaptionRuns runs = caption_runs(
        text, {.casing_mode = CaptionsCasingMode::Uppercase, .stroke_color = rgba(0, 0, 0)}, group, 1.5, 500);
    EXPECT_EQ(runs_text(runs), "[STRASSE ]b [OK ]a");
    EXPECT_EQ(runs.current_range, (std::pair<size_t, size_t>{7, 9}));
    ASSERT_TRUE(runs.outline);
    // The outline is the whole text in one run with one style, so unlike the main paragraph it is
    // not split where the current word changes.
    ASSERT_EQ(runs.outline->runs.size(), 1u);
    EXPECT_EQ(runs.outline->runs[0].text, "STRASSE OK ");
    // The style gives a stroke colour but no width, so 2 is the default at scale 1.
    EXPECT_FLOAT_EQ(*runs.outline->styles[0].stroke_width, 2.0F);
    EXPECT_FALSE(runs.outline->styles[0].shadow);
  }
  {
    SCOPED_TRACE("shadows: none on text over a background; the accent keeps none under a highlight");
    const auto plain = caption_runs(text, {}, kSentence, 0.2, 1344).main.styles;
    EXPECT_TRUE(plain[0].shadow && plain[1].shadow && plain[2].shadow);
    // The highlight removes the shadow from the accent style alone, index 1, since only the
    // current word has the box behind it. A background lies behind the whole line and removes it
    // from the three styles.
    const auto highlighted = caption_runs(text, {.highlight_color = rgba(0, 0, 255)}, kSentence, 0.2, 1344).main.styles;
    EXPECT_TRUE(highlighted[0].shadow && highlighted[2].shadow);
    EXPECT_FALSE(highlighted[1].shadow);
    const auto boxed = caption_runs(text, {.background_color = rgba(0, 0, 0)}, kSentence, 0.2, 1344).main.styles;
    EXPECT_FALSE(boxed[0].shadow || boxed[1].shadow || boxed[2].shadow);
  }
  {
    SCOPED_TRACE("the group of a time");
    // A group lasts from its first word's start to its last word's end, both included: here 0.0 to
    // 0.8 and 0.9 to 1.9. Times between or after them have no group, which is reported as null.
    const std::vector<std::vector<TranscriptSegment>> groups = {{kSentence[0], kSentence[1]},
                                                                {kSentence[2], kSentence[3], kSentence[4]}};
    // The result points into the vector passed in, so it is compared by address and is valid only
    // as long as that vector is unchanged.
    EXPECT_EQ(current_caption_group(groups, 0.8), &groups[0]);
    EXPECT_EQ(current_caption_group(groups, 0.85), nullptr);
    EXPECT_EQ(current_caption_group(groups, 0.9), &groups[1]);
    EXPECT_EQ(current_caption_group(groups, 1.9), &groups[1]);
    EXPECT_EQ(current_caption_group(groups, 1.95), nullptr);
  }
}

// With room for two paragraphs, the one used longest ago gives way. After a, b and a again, c
// pushes out b, so a is still found at 3 builds and b costs a fourth. Dropping the oldest built
// instead would have lost a.
TEST(CaptionParagraphCache, BuildsAParagraphOncePerKey) {
  const canvas::TextContext fonts(ct::fonts_conf());
  ParagraphCache cache(2);
  const canvas::TextStyle style{.font_size = 20};
  const ParagraphCache::Key a{.styles = {style}, .runs = {{"one ", 0}}, .width = 200};
  ParagraphCache::Key b = a;
  // The second key differs from the first only in its text and the third only in its width, so
  // either difference alone must lead to a paragraph of its own.
  b.runs[0].text = "two ";
  ParagraphCache::Key c = a;
  c.width = 100;
  const struct {
    const ParagraphCache::Key* key;
    size_t builds;
  } steps[] = {{&a, 1}, {&a, 1}, {&b, 2}, {&a, 2}, {&c, 3}, {&a, 3}, {&b, 4}};
  for (const auto& step : steps) {
    auto paragraph = cache.get(fonts, *step.key);
    ASSERT_TRUE(paragraph.has_value());
    // The text shows that the right paragraph came back, and the build count shows whether it was
    // reused or made anew.
    EXPECT_EQ((*paragraph)->text(), step.key->runs[0].text);
    EXPECT_EQ(cache.builds(), step.builds);
  }
}

// Draws the frame on a gradient and returns its pixels. It changes its arguments: the stage's
// timeline gets the background, and the frame gets its backgrounds and, where it has captions,
// their groups, which a caller can pass on to the next frame. A frame without captions or
// diagnostics shows just the gradient.
canvas::Picture draw_frame(Stage& stage, FrameContext& frame) {
  BackgroundSegmentTrack backgrounds;
  const BackgroundSegmentKind gradient(
      BackgroundSegmentKind::Gradient{RgbColor{70, 110, 160}, RgbColor{200, 170, 120}});
  backgrounds.segments.push_back(std::make_shared<const BackgroundSegment>(BackgroundSegment{gradient, 0, 100}));
  // The context holds a pointer to this timeline, so the new background reaches the drawing stages
  // without touching the context.
  stage.timeline.background = std::make_shared<const BackgroundSegmentTrack>(backgrounds);
  // The null stands for the loaded picture, which a gradient does not need.
  frame.backgrounds = {{gradient, nullptr}};
  const int w = stage.context.target_width, h = stage.context.target_height;
  auto surface = stage.backend->create_surface(w, h);
  // These checks are EXPECT because gtest's fatal ASSERT macros return without a value and cannot
  // be used in a function that returns a picture.
  EXPECT_TRUE(surface.has_value());
  auto canvas = (*surface)->begin_frame();
  EXPECT_TRUE(canvas.has_value());
  auto& drawing = stage.backend->drawing();
  // The order matters: grouping fills in what the captions are drawn from, and the background has
  // to be painted before the text that lies over it. The calls are wrapped so that they run one by
  // one in the loop below.
  const std::function<RenderResult<void>()> steps[] = {
      [&] { return drawing.calculate_captions_render_groups(stage.context, frame); },
      [&] { return drawing.render_background(stage.context, frame, **canvas); },
      [&] { return drawing.render_captions(stage.context, frame, **canvas); },
      [&] { return drawing.render_diagnostics(stage.context, frame, **canvas); },
  };
  for (const auto& step : steps) {
    auto done = step();
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().chain());
  }
  auto deferred = (*surface)->read_back(nullptr);
  EXPECT_TRUE(deferred.has_value());
  auto sample = (*deferred)->resolve(std::chrono::seconds(1));
  EXPECT_TRUE(sample.has_value());
  const auto lock = (*sample)->lock();
  // The pixels are copied while the lock is held, since the sample and the surface go away when
  // this function returns.
  return canvas::Picture{w, h, std::vector<uint8_t>(lock.planes[0].data.begin(), lock.planes[0].data.end())};
}

// The times pick the current word: 1.0 is in "tells", 0.5 in "frame", 1.5 in "story", and 2.2 in
// "every" of the long sentence. At this canvas size the scale is 0.25, so a text size of 64 is
// drawn at 16 pixels.
TEST(CaptionDrawing, FillAndSingleWordCaptionsMatchTheirGoldens) {
  const struct {
    const char* golden;
    std::vector<TranscriptSegment> sentence;
    CaptionsStyle style;
    double t;
  } cases[] = {
      // Spoken words white, the current one yellow, the rest grey; all with shadows.
      {"captions_fill_shadowed", kSentence,
       CaptionsStyle{.future_color = rgba(176, 176, 176), .accent_color = rgba(255, 208, 64), .bold = true}, 1.0},
      // A translucent box behind the line and a yellow box behind the current word.
      {"captions_fill_boxes", kSentence,
       CaptionsStyle{.background_color = rgba(16, 16, 24, 192),
                     .accent_color = rgba(32, 32, 32),
                     .highlight_color = rgba(255, 208, 64),
                     .bold = true},
       0.5},
      // Upper case with a black outline, the last word current, at the top of the canvas.
      {"captions_fill_outline_uppercase", kSentence,
       CaptionsStyle{.position = CaptionsPosition(CaptionsPosition::Top{}),
                     .accent_color = rgba(64, 224, 255),
                     .casing_mode = CaptionsCasingMode::Uppercase,
                     .bold = true,
                     .stroke_color = rgba(0, 0, 0),
                     .stroke_width = 8.0F},
       1.5},
      // The long sentence in Fill lines: the second line's group, italic, at 0.8 of the size.
      {"captions_fill_second_line", kLongSentence,
       CaptionsStyle{.text_size = 64.0F, .accent_color = rgba(255, 208, 64), .italic = true}, 2.2},
      // One word at a time, a blue box behind it.
      {"captions_single_word", kSentence,
       CaptionsStyle{.paragraph_mode = CaptionsParagraphMode::SingleWord,
                     .border_radius = 10.0F,
                     .accent_color = rgba(255, 208, 64),
                     .highlight_color = rgba(48, 80, 224)},
       1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    // A new stage for each case brings a new back end, so no paragraph cached for one golden can
    // affect the next.
    Stage stage(480, 270);
    auto frame = frame_with_captions(stage, c.sentence, c.style, c.t);
    ct::expect_golden(c.golden, draw_frame(stage, frame));
  }
}

TEST(CaptionDrawing, NothingBetweenGroupsAndTheSameFramesFromTheCache) {
  // A frame between two groups shows only the background.
  Stage stage(480, 270);
  // In single-word mode the pause at 0.85 lies between two groups, so nothing may be drawn. In
  // Fill mode the same pause falls inside the sentence's one group.
  auto between = frame_with_captions(stage, kSentence, {.paragraph_mode = CaptionsParagraphMode::SingleWord}, 0.85);
  FrameContext bare;
  bare.time = 0.85;
  EXPECT_EQ(draw_frame(stage, between).pixels, draw_frame(stage, bare).pixels);

  // Frames of one sentence drawn by one back end (which reuses its paragraphs from frame to
  // frame) equal the frames a fresh back end draws at each time.
  const CaptionsStyle style{.future_color = rgba(176, 176, 176), .accent_color = rgba(255, 208, 64)};
  // This stage lives through the whole loop, so its back end keeps its paragraphs from one time to
  // the next.
  Stage playing(480, 270);
  std::optional<FrameContext> previous;
  // The list has two times within one word, word ends at 0.8 and 1.9, the pause at 0.85, and a
  // jump back to 0.2, where a paragraph left over from a later time would show.
  for (const double t : {0.1, 0.2, 0.5, 0.8, 0.85, 0.2, 1.25, 1.9}) {
    SCOPED_TRACE(t);
    auto frame = frame_with_captions(playing, kSentence, style, t);
    if (previous) frame.captions->groups = previous->captions->groups;  // as the load stage keeps them
    const auto drawn = draw_frame(playing, frame);
    // The reference is drawn by a back end that has drawn nothing before and groups the sentence
    // itself, so the comparison covers both the reused paragraphs and the carried-over groups.
    Stage fresh(480, 270);
    auto alone = frame_with_captions(fresh, kSentence, style, t);
    EXPECT_EQ(drawn.pixels, draw_frame(fresh, alone).pixels);
    // The frame is kept only after drawing, because draw_frame is what fills its groups in the
    // first round.
    previous = std::move(frame);
  }
}

TEST(DiagnosticsDrawing, EntriesInKeyOrderOverADarkBox) {
  Stage stage(480, 270);
  FrameContext frame;
  frame.time = 1;
  // The entries are listed out of order on purpose. By key they run a, ab, b, decode, fps, with
  // "a" before the longer key that begins with it.
  frame.diagnostics = {{"fps", "59.9"}, {"decode", "2 ms"}, {"b", "2"}, {"a", "1"}, {"ab", "prefix after its stem"}};
  ct::expect_golden("diagnostics", draw_frame(stage, frame));

  // The earlier draw needed fonts, so the missing text context goes into a copy. The calls below
  // then fail or succeed on that alone.
  PipelineContext no_fonts = stage.context;
  no_fonts.text_context = nullptr;
  auto surface = stage.backend->create_surface(480, 270);
  ASSERT_TRUE(surface.has_value());
  auto canvas = (*surface)->begin_frame();
  ASSERT_TRUE(canvas.has_value());
  auto drawn = stage.backend->drawing().render_diagnostics(no_fonts, frame, **canvas);
  ASSERT_FALSE(drawn.has_value());
  EXPECT_EQ(drawn.error().message, "Unicode initialization error");
  // With no entries the stage succeeds even without fonts, so frames without diagnostics do not
  // depend on a text context. The entries are cleared last because the failing call above needs
  // them.
  frame.diagnostics.clear();
  EXPECT_TRUE(stage.backend->drawing().render_diagnostics(no_fonts, frame, **canvas).has_value());
}

}  // namespace
}  // namespace ostrel::render
