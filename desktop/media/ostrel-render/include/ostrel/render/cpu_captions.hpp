#pragma once
// The text of the CPU back end: the three text styles of a captions style, and the paragraph
// cache that lets the caption stage shape a group's text once instead of on every frame.
//
//   TextContext text{fonts, float(std::min(W, H)) / 1080.0F};
//   CaptionTextStyles styles = build_caption_text_styles(text, *captions.style);
//   // styles.base.font_size == 80 * text.text_scale when the style has no text size
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/canvas/text.hpp"
#include "ostrel/render/frame.hpp"

namespace ostrel::render {

// Base (words already spoken), accent (the current word) and future (words still to come): the
// same font, size and weight, in the style's three colours.
struct CaptionTextStyles {
  canvas::TextStyle base, accent, future;
};

CaptionTextStyles build_caption_text_styles(const TextContext& text_context, const CaptionsStyle& style);

// The colour of a caption style's RGBA bytes as the canvas draws it (with its own alpha).
canvas::Color caption_color(const RgbaColor& color);

// Built and laid-out paragraphs by what they were built from: the text of each run, the style of
// each run and the layout width. A caption group changes look only when a word starts or ends,
// so the frames in between draw the paragraph of an earlier frame without shaping it again.
// The least recently used entry goes when the cache is full.
class ParagraphCache {
 public:
  struct Run {
    std::string text;
    size_t style = 0;  // index into the key's styles
    friend bool operator==(const Run&, const Run&) = default;
  };
  struct Key {
    std::vector<canvas::TextStyle> styles;
    std::vector<Run> runs;
    canvas::TextAlign align = canvas::TextAlign::Left;
    float width = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };

  explicit ParagraphCache(size_t capacity = 16) : capacity_(capacity) {}

  // The paragraph of `key`, built and laid out by `fonts` on a miss. Fails with the builder's
  // error ("Unicode initialization error" without text shaping).
  std::expected<const canvas::Paragraph*, canvas::CanvasError> get(const canvas::TextContext& fonts, const Key& key);

  size_t builds() const { return builds_; }

 private:
  struct Entry {
    Key key;
    canvas::Paragraph paragraph;
  };
  size_t capacity_;
  size_t builds_ = 0;
  std::list<Entry> entries_;  // most recently used first
};

// The first group whose span (its first word's start to its last word's end, both included)
// holds `t`; none between groups and outside the sentence.
const std::vector<TranscriptSegment>* current_caption_group(const std::vector<std::vector<TranscriptSegment>>& groups,
                                                            double t);

// What the caption stage lays out for a group at `t`: the main paragraph (styles base, accent,
// future in this order; each word and a space, the current word in the accent style, a word after
// one still being spoken in the future style when the style has a future colour, otherwise in
// the base style), the outline paragraph when the style has a stroke colour, and the characters
// of the current word (counted on the transcript's text, before upper-casing).
struct CaptionRuns {
  ParagraphCache::Key main;
  std::optional<ParagraphCache::Key> outline;
  std::optional<std::pair<size_t, size_t>> current_range;
};
CaptionRuns caption_runs(const TextContext& text_context, const CaptionsStyle& style,
                         const std::vector<TranscriptSegment>& group, double t, float width);

}  // namespace ostrel::render
