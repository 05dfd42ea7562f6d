// Caption paragraphs: the layout measures (line count, baselines, height, widest line, range
// rectangles) as a golden table, greedy line filling, and captions drawn as the caption stage
// draws them (background box, highlight box, outline, text with shadows) in Fill and
// single-word grouping against goldens.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "canvas_test_support.hpp"

namespace ostrel::canvas {
namespace {

using testing::expect_golden;
using testing::render;

// The context is built on first use, when a test first asks for a builder, and then shared by the
// paragraphs of this file. All of them therefore resolve fonts through the same configuration.
const TextContext& text_context() {
  static const TextContext context(testing::fonts_conf());
  return context;
}

// Only size, colour and weight vary. The family list is the same for measured and drawn text, so
// changing it would shift the layout table as well as the caption goldens.
TextStyle style_of(float size, Color color, bool bold = false) {
  return TextStyle{.color = color, .font_size = size, .font_families = {"Helvetica", "Arial", "sans-serif"}, .bold = bold};
}

// One white run, laid out at `width` before it is returned, so a caller can read the measures
// straight away.
Paragraph paragraph_of(const std::string& text, float size, TextAlign align, float width, bool bold = false) {
  auto builder = text_context().builder({.align = align});
  EXPECT_TRUE(builder.has_value());
  builder->push_style(style_of(size, Color{0xFFFFFFFFu}, bold));
  builder->add_text(text);
  Paragraph p = builder->build();
  p.layout(width);
  return p;
}

// One row of the layout table. The range is half open and counts characters of `text`: in "Hello
// world " the range 6 to 11 is "world".
struct LayoutCase {
  const char* name;
  std::string text;
  float size;
  float width;
  bool bold;
  size_t range_begin, range_end;
};

// Gives one line of the golden table. The golden is compared as text, so a change of field order,
// labels or precision here calls for a new golden file, even when no measure has moved.
std::string describe(const LayoutCase& c) {
  const Paragraph p = paragraph_of(c.text, c.size, TextAlign::Center, c.width, c.bold);
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(2);
  out << c.name << " lines=" << p.line_count() << " height=" << p.height() << " max_width=" << p.max_intrinsic_width()
      << " baselines=";
  for (float b : p.baselines()) out << b << ";";
  out << " range=";
  // A range can give several rectangles, for instance when it runs over a line break, so they are
  // written one after the other.
  for (const Rect& r : p.range_rects(c.range_begin, c.range_end)) {
    out << "(" << r.left << "," << r.top << "," << r.right << "," << r.bottom << ")";
  }
  return out.str();
}

TEST(CaptionLayout, MeasuresMatchTheGoldenTable) {
  // The 720p row is the 1080p size and width times 2/3: 80 becomes 53.333 and 1344 becomes 896. In
  // the accents row, 5 to 10 is "crème" only when é counts as one character; counted in UTF-8
  // bytes, the word would begin at 6.
  const LayoutCase cases[] = {
      {"one_line", "Hello world ", 80, 1344, false, 6, 11},
      {"wraps_at_words", "The quick brown fox jumps over the lazy dog ", 80, 900, false, 16, 19},
      {"word_wider_than_the_box", "Incomprehensibilities ", 80, 400, false, 0, 5},
      {"bold_at_720p", "Bold words here ", 53.333f, 896, true, 5, 10},
      {"range_across_lines", "alpha beta gamma delta ", 80, 500, false, 6, 16},
      {"accents_count_as_one_character", "Café crème brûlée ", 80, 1344, false, 5, 10},
  };
  std::string table;
  for (const auto& c : cases) table += describe(c) + "\n";
  const auto path = testing::test_dir() / "golden" / "caption_layout.txt";
  // With the variable set to exactly "1" the table is written as the new golden and nothing is
  // compared. The null check must come first, since getenv gives null for an unset variable and a
  // std::string can't be made from that.
  if (const char* update = std::getenv("OSTREL_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(path) << table;
    return;
  }
  // A golden file that can't be opened reads as an empty string, so the comparison fails instead
  // of passing unnoticed.
  std::ifstream in(path);
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(table, golden.str());
}

TEST(CaptionLayout, LinesGrowWithTextAndStopAtTheBoxWidth) {
  // The greedy filling of a group: words join a line until the paragraph wraps to two lines.
  const Paragraph one = paragraph_of("Hello ", 80, TextAlign::Center, 1344);
  const Paragraph two = paragraph_of("Hello there ", 80, TextAlign::Center, 1344);
  EXPECT_EQ(one.line_count(), 1u);
  EXPECT_EQ(two.line_count(), 1u);
  EXPECT_GT(two.max_intrinsic_width(), one.max_intrinsic_width());
  // Four fifths of the width the two words need on one line: too narrow for both together, so the
  // second word must wrap.
  const Paragraph wrapped = paragraph_of("Hello there ", 80, TextAlign::Center, two.max_intrinsic_width() * 0.8f);
  EXPECT_EQ(wrapped.line_count(), 2u);
  // This has to stop the test on failure, because the next line indexes the second baseline.
  ASSERT_EQ(wrapped.baselines().size(), 2u);
  EXPECT_GT(wrapped.baselines()[1], wrapped.baselines()[0]);
  EXPECT_TRUE(paragraph_of("", 80, TextAlign::Center, 100).baselines().empty()) << "no text, no lines";
}

// ---- captions drawn as the caption stage draws them ----

struct Token {
  // The word without its trailing space; draw_caption adds the space and counts it in the offsets.
  std::string text;
  double start, end;
};

// An unset `future` or `accent` falls back to `text`. An unset `background`, `highlight` or
// `stroke` means that part isn't drawn at all.
struct CaptionLook {
  Color text{0xFFFFFFFFu};
  std::optional<Color> future;
  std::optional<Color> accent;
  std::optional<Color> background;
  std::optional<Color> highlight;
  std::optional<Color> stroke;
  bool uppercase = false;
};

// Works byte by byte and keeps the length, so offsets counted on the original text also fit the
// uppercase one. The cast is needed because std::toupper is undefined for negative char values.
std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The group of `tokens` current at `t`, laid out in the box and drawn.
void draw_caption(Canvas& canvas, const std::vector<Token>& tokens, double t, const CaptionLook& look, Rect box) {
  // Sizes below are given for a canvas whose shorter side is 1080. At 320 × 180 the scale is 1/6,
  // so the 80-unit text is about 13.3 pixels high.
  const float s = float(std::min(canvas.width(), canvas.height())) / 1080.0f;
  const DropShadow shadow{.offset = {0, 10 * s}, .sigma = 20 * s, .color = {0x64000000u}};
  TextStyle base = style_of(80 * s, look.text, true), accent = base, future = base;
  accent.color = look.accent.value_or(look.text);
  future.color = look.future.value_or(look.text);
  // With a background box, the box casts the shadow and the text casts none. With only a highlight
  // box, just the accented word goes without, since the box behind it casts one. The three styles
  // were copied before any shadow was set, so each has to be given its own.
  if (!look.background) base.shadow = future.shadow = shadow;
  if (!look.background && !look.highlight) accent.shadow = shadow;
  auto main = text_context().builder({.align = TextAlign::Center}).value();
  auto outline = text_context().builder({.align = TextAlign::Center}).value();
  TextStyle stroke = base;
  // The outline lies under the text, so a shadow left on it would be drawn in addition to the
  // text's own.
  stroke.shadow.reset();
  if (look.stroke) stroke.color = *look.stroke, stroke.stroke_width = 2 * s * 3;
  outline.push_style(stroke);
  main.push_style(base);
  // Where the next token begins in the paragraph's text. For "Every frame" the tokens cover 0 to 5
  // and 6 to 11; the extra 1 per token is the added space.
  size_t offset = 0;
  std::optional<std::pair<size_t, size_t>> current;
  for (const Token& token : tokens) {
    const std::string text = look.uppercase ? upper(token.text) : token.text;
    // Both ends count. At 0.4, where "Every" ends and "frame" starts, both take the accent and the
    // later one sets `current`. In a gap such as 0.85 no token is current and no highlight is
    // drawn.
    const bool is_current = token.start <= t && t <= token.end;
    if (is_current) main.push_style(accent);
    main.add_text(text + " ");
    // The outline gets the same words in the same order as the main text, so that its lines break
    // alike and it falls under the right letters.
    outline.add_text(text + " ");
    // This sets the style for the words after the token. At t = 1.0, "Every" and "frame" have
    // ended and leave the base style; "tells" ends at 1.2, so "a" and "story" take the future
    // colour.
    main.push_style(t < token.end && look.future ? future : base);
    if (is_current) current = {offset, offset + token.text.size()};
    offset += token.text.size() + 1;
  }
  Paragraph paragraph = main.build();
  paragraph.layout(box.width());
  // Centres the text vertically in the box; a paragraph taller than the box sticks out equally
  // above and below.
  const float y0 = box.top + (box.height() - paragraph.height()) * 0.5f;
  const float tw = paragraph.max_intrinsic_width();
  // Needs at least one line of text, since an empty paragraph has no baselines. The group must
  // therefore hold a token.
  const float b1 = paragraph.baselines().at(0);
  if (look.background) {
    // The padding is 30 × s on each side, 5 pixels at 320 × 180. Vertically the box runs from 30 ×
    // s above the text's top to 30 × s below its first baseline.
    const float left = box.left + (box.width() - tw) * 0.5f - 30 * s, top = y0 - 30 * s;
    canvas.draw_shape(Shape::rounded_rect({left, top, left + tw + 60 * s, top + b1 + 60 * s}, 50 * s, 50 * s),
                      Paint{.fill = *look.background, .filters = {shadow}})
        .value();
  }
  if (look.highlight && current) {
    const auto rects = paragraph.range_rects(current->first, current->second);
    // front() and back() below are undefined on an empty list.
    if (!rects.empty()) {
      const float x1 = box.left + rects.front().left, y1 = y0 + rects.front().top;
      // Spans from the first rectangle's left to the last one's right, so a word split into
      // several rectangles on one line still gets a single box.
      const float w1 = rects.back().right - rects.front().left;
      const float left = x1 - 15 * s, top = y1 - 20 * s;
      canvas.draw_shape(Shape::rounded_rect({left, top, left + w1 + 30 * s, top + b1 + 40 * s}, 10 * s, 10 * s),
                        Paint{.fill = *look.highlight, .filters = {shadow}})
          .value();
    }
  }
  // Drawn after the boxes and before the text, so the letters' fill covers the part of the outline
  // that runs inside them.
  if (look.stroke) {
    Paragraph o = outline.build();
    o.layout(box.width());
    canvas.draw_paragraph(o, {box.left, y0}).value();
  }
  canvas.draw_paragraph(paragraph, {box.left, y0}).value();
}

// An opaque gradient over the whole canvas, so translucent boxes and shadows blend with colours
// that differ from place to place.
void video_like_backdrop(Canvas& canvas) {
  canvas.draw_shape(Shape::rect({0, 0, float(canvas.width()), float(canvas.height())}),
                    Paint{.fill = LinearGradient{{0, 0}, {float(canvas.width()), float(canvas.height())},
                                                 Color::rgb(70, 110, 160), Color::rgb(200, 170, 120)}})
      .value();
}

TEST(CaptionDrawing, FillAndSingleWordGroupsMatchTheirGoldens) {
  const std::vector<Token> sentence = {
      {"Every", 0.0, 0.4}, {"frame", 0.4, 0.8}, {"tells", 0.9, 1.2}, {"a", 1.2, 1.3}, {"story", 1.3, 1.9}};
  // The times pick the current word: 1.0 falls in "tells", 0.5 in "frame" and 1.5 in "story". The
  // single-word group holds only "story" and is drawn at a time inside it.
  const struct {
    const char* name;
    std::vector<Token> group;
    double t;
    CaptionLook look;
  } cases[] = {
      {"captions_fill_shadowed", sentence, 1.0, {.future = Color{0xFFB0B0B0u}, .accent = Color{0xFFFFD040u}}},
      {"captions_fill_boxes", sentence, 0.5,
       {.accent = Color{0xFF202020u}, .background = Color{0xC0101018u}, .highlight = Color{0xFFFFD040u}}},
      {"captions_fill_outline_uppercase", sentence, 1.5,
       {.accent = Color{0xFF40E0FFu}, .stroke = Color{0xFF000000u}, .uppercase = true}},
      {"captions_single_word", {sentence[4]}, 1.5, {.accent = Color{0xFFFFD040u}, .highlight = Color{0xFF3050E0u}}},
  };
  // Its width of 224 pixels is 1344 at 1080p, the width used in the layout table.
  const Rect box{48, 149.4f, 272, 171};  // the bottom caption box of 1080p scaled to 320 × 180
  for (const auto& c : cases) {
    auto draw = [&](Canvas& canvas) {
      video_like_backdrop(canvas);
      // Raised by 60 pixels, the box spans 89.4 to 111 in height, near the middle of the picture.
      draw_caption(canvas, c.group, c.t, c.look, box.offset(0, -60));
    };
    const Picture one = render(320, 180, 1, draw);
    expect_golden(c.name, one);
    // Only the single-threaded picture is compared with the golden; exact equality here ties the
    // eight-thread result to it.
    EXPECT_EQ(one.pixels, render(320, 180, 8, draw).pixels) << c.name;
  }
}

// ---- paragraphs drawn frame after frame ----

struct TextFrame {
  std::string first = "Every frame ";
  std::string second = "tells a story";
  Color second_color{0xFFFFD000u};
  float width = 300;
  Point origin{12, 10};
  float turn = 0;                      // degrees, about the canvas's centre
  float shift = 0;                     // the canvas moved right, in pixels
  std::optional<float> stroke;         // the second run outlined
  bool shadow_first = false, shadow_second = false;
};

// With `kept` null the paragraph is built from `f`. Otherwise `kept` is drawn, and only the width,
// origin, turn and shift of `f` have an effect; its texts, colour, stroke and shadows are ignored.
// It returns void because ASSERT macros need that.
void draw_text_frame(Canvas& canvas, const TextFrame& f, Paragraph* kept) {
  auto builder = text_context().builder({.align = TextAlign::Center});
  ASSERT_TRUE(builder.has_value());
  TextStyle first = style_of(28, Color{0xFFFFFFFFu}, true);
  TextStyle second = style_of(28, f.second_color, true);
  if (f.shadow_first) first.shadow = DropShadow{{0, 3}, 2, Color{0x80000000u}};
  if (f.shadow_second) second.shadow = DropShadow{{0, 3}, 2, Color{0x80000000u}};
  second.stroke_width = f.stroke;
  builder->push_style(first);
  builder->add_text(f.first);
  builder->push_style(second);
  builder->add_text(f.second);
  std::optional<Paragraph> fresh;
  if (kept == nullptr) fresh = builder->build();
  Paragraph& p = kept != nullptr ? *kept : *fresh;
  // A kept paragraph is laid out again too, since the width may differ from the frame before.
  p.layout(f.width);
  canvas.save();
  // The argument of then_before is applied first: the drawing turns about the centre of the 320 ×
  // 120 canvas and is then shifted, so the shift stays horizontal whatever the turn.
  canvas.concat(Matrix::translate(f.shift, 0).then_before(Matrix::rotate_about(f.turn, {160, 60})));
  ASSERT_TRUE(canvas.draw_paragraph(p, f.origin).has_value());
  canvas.restore();
}

TEST(CaptionDrawing, ParagraphsDrawnFrameAfterFrameEqualTheSameDrawingMadeAnew) {
  // Takes the frame by value, so `base` stays as it is and each variant differs from it only by
  // its own change.
  const auto with = [](TextFrame f, const std::function<void(TextFrame&)>& change) {
    change(f);
    return f;
  };
  const TextFrame base;
  const TextFrame other_text = with(base, [](TextFrame& f) { f.second = "tells a tale"; });
  const TextFrame other_colour = with(base, [](TextFrame& f) { f.second_color = Color{0xFF40C0FFu}; });
  const TextFrame narrow = with(base, [](TextFrame& f) { f.width = 150; });
  const TextFrame moved = with(base, [](TextFrame& f) { f.origin = {12.5f, 14}; });
  // Moved by less than a pixel, and outlined a little thicker: the same pixels reached.
  const TextFrame nudged = with(base, [](TextFrame& f) { f.origin = {12.05f, 10.05f}; });
  const TextFrame shifted = with(base, [](TextFrame& f) { f.shift = 0.05f; });
  const TextFrame turned = with(base, [](TextFrame& f) { f.turn = 4; });
  const TextFrame outlined = with(base, [](TextFrame& f) { f.stroke = 1.5f; });
  const TextFrame thicker = with(base, [](TextFrame& f) { f.stroke = 3.0f; });
  const TextFrame a_little_thicker = with(base, [](TextFrame& f) { f.stroke = 1.55f; });
  // As long as "tells a story" and different only in the last letter, so comparing lengths alone
  // would miss the change.
  const TextFrame retold = with(base, [](TextFrame& f) { f.second = "tells a stork"; });
  const TextFrame all_shadowed = with(base, [](TextFrame& f) { f.shadow_first = f.shadow_second = true; });
  const TextFrame part_shadowed = with(base, [](TextFrame& f) { f.shadow_first = true; });
  const TextFrame other_part_shadowed = with(base, [](TextFrame& f) { f.shadow_second = true; });
  // A sequence such as base, changed, base checks both directions: the change must show, and the
  // return must not keep anything of it.
  const struct {
    const char* name;
    std::vector<TextFrame> frames;
    bool kept;  // one paragraph for every frame, laid out again for each
  } cases[] = {
      {"the same caption again", {base, base, base}, false},
      {"the text changes", {base, other_text, base}, false},
      {"a run's colour changes", {base, other_colour, base}, false},
      {"the wrapping width changes", {base, narrow, base}, false},
      {"a kept paragraph laid out at another width", {base, narrow, base}, true},
      {"the origin moves", {base, moved, base}, false},
      {"the origin moves by less than a pixel", {base, nudged, base}, false},
      {"the canvas moves by less than a pixel", {base, shifted, base}, false},
      {"a word of the same length", {base, retold, base}, false},
      {"the canvas turns", {base, turned, base}, false},
      {"a run is outlined, then thicker", {base, outlined, thicker, outlined, a_little_thicker, outlined}, false},
      {"shadows on every run, on some", {all_shadowed, part_shadowed, other_part_shadowed, all_shadowed}, false},
  };
  for (const auto& c : cases) {
    // Each case has its own surface, used for all its frames, so what one frame leaves behind can
    // reach the next frame but not the next case.
    auto surface = create_cpu_render_surface({.width = 320, .height = 120, .threads = 4});
    ASSERT_TRUE(surface.has_value());
    std::optional<Paragraph> kept;
    // Must match what draw_text_frame builds for `base`, because the comparison picture is built
    // from the frame itself. A kept case may therefore vary only layout and placement.
    if (c.kept) {
      auto builder = text_context().builder({.align = TextAlign::Center});
      ASSERT_TRUE(builder.has_value());
      builder->push_style(style_of(28, Color{0xFFFFFFFFu}, true));
      builder->add_text(base.first);
      builder->push_style(style_of(28, base.second_color, true));
      builder->add_text(base.second);
      kept = builder->build();
    }
    for (size_t i = 0; i < c.frames.size(); ++i) {
      const TextFrame& f = c.frames[i];
      auto canvas = (*surface)->begin_frame();
      ASSERT_TRUE(canvas.has_value());
      draw_text_frame(**canvas, f, kept ? &*kept : nullptr);
      auto frame = (*(*surface)->read_back())->resolve(std::chrono::seconds(1));
      ASSERT_TRUE(frame.has_value());
      // Copied into a vector so that the comparison covers the length as well as the bytes.
      const std::vector<uint8_t> got((*frame)->buffer.data, (*frame)->buffer.data + (*frame)->buffer.size);
      const Picture anew = render(320, 120, 4, [&](Canvas& canvas) { draw_text_frame(canvas, f, nullptr); });
      EXPECT_EQ(got, anew.pixels) << c.name << ", frame " << i;
    }
  }
}

}  // namespace
}  // namespace ostrel::canvas
