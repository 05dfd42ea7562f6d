#pragma once
// Paragraph layout and text drawing on Pango, HarfBuzz and fontconfig: styled runs, wrapping at
// a width (at words, inside a word only when it alone is too wide), left or centred lines, and
// the measures the caption and diagnostic stages need (line count, baselines, height, the
// widest line unwrapped, the rectangles of a character range).
//
//   TextContext text;                      // the system's fonts, or a fontconfig file of its own
//   auto builder = text.builder({.align = TextAlign::Center});
//   builder->push_style(base);
//   builder->add_text("Hello ");
//   Paragraph paragraph = builder->build();
//   paragraph.layout(1344);
//   canvas.draw_paragraph(paragraph, {288, 900});
//
// A context and its paragraphs are used on one thread at a time.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/canvas/canvas.hpp"
#include "ostrel/canvas/geometry.hpp"

namespace ostrel::canvas {

struct TextStyle {
  Color color{0xFFFFFFFFu};
  float font_size = 16;  // pixels
  std::vector<std::string> font_families{"sans-serif"};
  bool bold = false;
  bool italic = false;
  // Glyphs drawn with this shadow below them.
  std::optional<DropShadow> shadow;
  // Glyphs stroked with this width in `color` instead of filled.
  std::optional<float> stroke_width;
  friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

enum class TextAlign : uint8_t { Left, Center };

struct ParagraphStyle {
  TextAlign align = TextAlign::Left;
};

struct ParagraphRun {
  size_t byte_begin = 0;
  size_t byte_end = 0;
  size_t style = 0;  // index into the paragraph's styles
};

class TextContext;

// The text in upper case by the Unicode rules (a character may become several: "ß" gives "SS");
// bytes that are not UTF-8 become U+FFFD.
std::string upper_case(std::string_view utf8);

class Paragraph {
 public:
  Paragraph(Paragraph&&) noexcept;
  Paragraph& operator=(Paragraph&&) noexcept;
  ~Paragraph();

  // Breaks the text into lines of at most `width` pixels.
  void layout(float width);

  size_t line_count() const;
  float height() const;
  // Width of the text laid out on one line, without wrapping.
  float max_intrinsic_width() const;
  // Baseline of each line from the paragraph's top.
  std::vector<float> baselines() const;
  // The rectangles (one per line touched) of the characters [begin, end), counted in Unicode
  // code points, relative to the paragraph's top-left corner; each as high as its line's
  // glyphs (ascent to descent of its fonts), as wide as its characters.
  std::vector<Rect> range_rects(size_t begin, size_t end) const;

  const std::string& text() const;
  const std::vector<TextStyle>& styles() const;
  const std::vector<ParagraphRun>& runs() const;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  friend class ParagraphBuilder;
  explicit Paragraph(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class ParagraphBuilder {
 public:
  ParagraphBuilder(ParagraphBuilder&&) noexcept;
  ~ParagraphBuilder();

  // The style of the text added from now on.
  void push_style(const TextStyle& style);
  void add_text(std::string_view utf8);
  // The paragraph of everything added so far (the builder stays usable).
  Paragraph build() const;

 private:
  friend class TextContext;
  struct State;
  explicit ParagraphBuilder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class TextContext {
 public:
  // The fonts the system's fontconfig set-up lists, or only those of `fontconfig_file`.
  explicit TextContext(std::optional<std::filesystem::path> fontconfig_file = std::nullopt);
  ~TextContext();
  TextContext(const TextContext&) = delete;
  TextContext& operator=(const TextContext&) = delete;

  // Fails with "Unicode initialization error" when no text shaping is available.
  std::expected<ParagraphBuilder, CanvasError> builder(ParagraphStyle style) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ostrel::canvas
