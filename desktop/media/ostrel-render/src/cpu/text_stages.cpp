/*
 * Turns the caption sentence of a frame into groups of words, draws the group that is being
 * spoken, and draws a text overlay of diagnostics. The grouping stage measures words with a
 * paragraph builder and stores its result in the frame, and the drawing stage returns at once
 * while that list is empty, so grouping has to run first. Both stages take casing and fonts from
 * the same helpers, so the text that was measured is the text that is drawn. Drawn paragraphs come
 * from small caches keyed by text, style, alignment and width. The fonts and caches are used under
 * one lock, which is not recursive, so no stage may call another while holding it.
 */
#include "text_stages.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/render/video_source.hpp"

namespace ostrel::render {
namespace {

constexpr std::string_view kRenderCaptionsTarget =
    "ostrel_render::video::pipeline::transformers::render::render_captions";
// Used when a caption style names no families, and for the diagnostics text.
const std::vector<std::string> kCaptionDefaultFamilies = {"Helvetica", "Arial", "sans-serif"};
const canvas::Color kCaptionShadowColor{0x64000000u};

// The message is the one part carried over; the other two MediaError fields are left empty and
// zero.
sample::MediaError text_error(const canvas::CanvasError& error) { return sample::MediaError{error.message, {}, 0}; }

// The fonts of the back end that made the renderer's text context.
RenderResult<const canvas::TextContext*> text_fonts(const PipelineContext& context) {
  // The stages call this before they dereference context.text_context, so a missing context ends
  // in this error and not in a null access.
  if (!context.text_context || !context.text_context->font_collection) {
    return sample::media_fail("Unicode initialization error");
  }
  // The cast is unchecked: font_collection must really point to a canvas::TextContext, and the
  // returned pointer is borrowed from the pipeline context.
  return static_cast<const canvas::TextContext*>(context.text_context->font_collection.get());
}

float text_scale_of(const PipelineContext& context) {
  return context.text_context ? context.text_context->text_scale : 1.0F;
}

// Grouping and drawing both go through this, because upper case words are usually wider and a line
// measured in another casing could wrap when drawn.
std::string cased_caption_text(const CaptionsStyle& style, const std::string& text) {
  return style.casing_mode == CaptionsCasingMode::Uppercase ? canvas::upper_case(text) : text;
}

// Unicode code points of UTF-8 text: the bytes that do not continue a sequence.
size_t caption_characters(const std::string& text) {
  // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 for them. The two
  // bytes of "é", C3 A9, count as one character because A9 is skipped.
  return size_t(std::count_if(text.begin(), text.end(), [](char c) { return (uint8_t(c) & 0xC0) != 0x80; }));
}

// The drop shadow of caption text and boxes: black at alpha 100, 10 pixels down, sigma 20.
canvas::DropShadow caption_shadow(float s) {
  return {.offset = {0, 10 * s}, .sigma = 20 * s, .color = kCaptionShadowColor};
}

canvas::Rect caption_ltrb(float left, float top, float right, float bottom) { return {left, top, right, bottom}; }

// Appends to the key's runs as a paragraph builder does: one run per change of style.
void add_caption_run(ParagraphCache::Key& key, size_t style, std::string text) {
  // Neighbouring words of one style become one run, so the three words of a plain line make a
  // single run. The cache key then depends on the text and style changes and not on how the text
  // was split.
  if (!key.runs.empty() && key.runs.back().style == style) {
    key.runs.back().text += text;
  } else {
    key.runs.push_back({std::move(text), style});
  }
}

}  // namespace

canvas::Color caption_color(const RgbaColor& color) {
  return canvas::Color::argb_of(color.a, color.r, color.g, color.b);
}

// The three styles differ in colour alone, so a word keeps its width when it changes from future
// to accent to base and the line does not reflow during playback. Accent and future fall back to
// the text colour, which itself falls back to opaque white.
CaptionTextStyles build_caption_text_styles(const TextContext& text_context, const CaptionsStyle& style) {
  canvas::TextStyle common;
  common.font_size = style.text_size.value_or(80.0F) * text_context.text_scale;
  common.font_families = style.font_families.value_or(kCaptionDefaultFamilies);
  common.bold = style.bold.value_or(false);
  common.italic = style.italic.value_or(false);
  const canvas::Color text = style.text_color ? caption_color(*style.text_color) : canvas::Color{0xFFFFFFFFu};
  CaptionTextStyles styles{common, common, common};
  styles.base.color = text;
  styles.accent.color = style.accent_color ? caption_color(*style.accent_color) : text;
  styles.future.color = style.future_color ? caption_color(*style.future_color) : text;
  return styles;
}

// Looks the key up from the most recently used entry on, and builds and lays out the paragraph on
// a miss. The pointer stays valid until its entry is evicted, because list nodes do not move when
// others are spliced or added; a caller that holds two paragraphs needs a capacity of at least
// two. A failed builder leaves the cache as it was.
std::expected<const canvas::Paragraph*, canvas::CanvasError> ParagraphCache::get(const canvas::TextContext& fonts,
                                                                                 const Key& key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key == key) {
      // A hit moves to the front, which leaves the least recently used entry at the back, where
      // eviction takes it.
      entries_.splice(entries_.begin(), entries_, it);
      return &entries_.front().paragraph;
    }
  }
  auto builder = fonts.builder({.align = key.align});
  if (!builder) return std::unexpected(builder.error());
  for (const Run& run : key.runs) {
    // A run stores an index into the key's styles, so every index must be within that list.
    builder->push_style(key.styles.at(run.style));
    builder->add_text(run.text);
  }
  canvas::Paragraph paragraph = builder->build();
  paragraph.layout(key.width);
  // Counts misses; a hit returns before this.
  ++builds_;
  entries_.push_front(Entry{key, std::move(paragraph)});
  while (entries_.size() > std::max<size_t>(capacity_, 1)) entries_.pop_back();
  return &entries_.front().paragraph;
}

// Splits the sentence into groups that each fit on one line of the bounding box. Groups that are
// already there are kept, so a second call on the same frame changes nothing. The new list is
// built aside and moved in at the end, so an error on the way leaves the captions without groups
// and not with half of them.
RenderResult<void> CpuTextStages::calculate_captions_render_groups(const PipelineContext& context,
                                                                   FrameContext& frame) {
  if (!frame.captions || !frame.captions->groups.empty() || !frame.captions->bounding_box) return {};
  FrameCaptions& captions = *frame.captions;
  const CaptionsStyle style = captions.style ? *captions.style : CaptionsStyle{};
  static const std::vector<TranscriptSegment> kNoTokens;
  const std::vector<TranscriptSegment>& tokens = captions.sentence ? *captions.sentence : kNoTokens;
  std::vector<std::vector<TranscriptSegment>> groups;
  // One group per word needs no measuring, so this path takes no lock and works without a text
  // context.
  if (style.paragraph_mode == CaptionsParagraphMode::SingleWord) {
    for (const auto& token : tokens) groups.push_back({token});
    captions.groups = std::move(groups);
    return {};
  }

  // Fill: words join the line while the paragraph of the line so far stays on one line.
  std::lock_guard lock(mutex_);
  auto fonts = text_fonts(context);
  if (!fonts) return std::unexpected(fonts.error());
  const CaptionTextStyles styles = build_caption_text_styles(*context.text_context, style);
  std::optional<canvas::ParagraphBuilder> builder;
  // Starts an empty paragraph with the base style pushed. It runs once before the first word and
  // again at each break, since text that was added to a builder stays in it.
  auto start_line = [&]() -> RenderResult<void> {
    auto made = (*fonts)->builder({});
    if (!made) return std::unexpected(text_error(made.error()));
    builder.reset();
    builder.emplace(std::move(*made));
    builder->push_style(styles.base);
    return {};
  };
  if (auto started = start_line(); !started) return started;
  const float width = captions.bounding_box->width;
  std::vector<TranscriptSegment> current;
  for (const auto& token : tokens) {
    // The trailing space is the same one caption_runs adds, so the measured text matches the drawn
    // text.
    const std::string text = cased_caption_text(style, token.text) + " ";
    builder->add_text(text);
    canvas::Paragraph line = builder->build();
    line.layout(width);
    // With "one two" fitting and "one two three" wrapping, the groups become {one, two} and
    // {three}. The empty check lets a word that is wider than the box by itself still open a
    // group; the next word then sees two lines and starts another one, so no empty group is made.
    if (line.line_count() < 2 || current.empty()) {
      current.push_back(token);
      continue;
    }
    // The token opens the next group, and the line starts again from it alone.
    groups.push_back(std::move(current));
    current = {token};
    if (auto started = start_line(); !started) return started;
    builder->add_text(text);
  }
  // The last line has no following word to close it, so it is added here. An empty sentence leaves
  // no groups at all.
  if (!current.empty()) groups.push_back(std::move(current));
  captions.groups = std::move(groups);
  return {};
}

// Both ends are inclusive and the first match wins, so a time shared by the end of one group and
// the start of the next goes to the earlier group. In a gap between groups the result is null and
// no caption is drawn. The pointer refers into groups and lives as long as that list.
const std::vector<TranscriptSegment>* current_caption_group(const std::vector<std::vector<TranscriptSegment>>& groups,
                                                            double t) {
  for (const auto& candidate : groups) {
    if (!candidate.empty() && candidate.front().start_time <= t && t <= candidate.back().end_time) return &candidate;
  }
  return nullptr;
}

// Builds the cache keys for the text and its optional outline, and the character range of the
// current word. With words at 0-1, 1-2 and 2-3 seconds and t = 1.5, the first gets the base style,
// the second the accent and the third the future style if a future colour is set.
CaptionRuns caption_runs(const TextContext& text_context, const CaptionsStyle& style,
                         const std::vector<TranscriptSegment>& group, double t, float width) {
  const float s = text_context.text_scale;
  CaptionTextStyles styles = build_caption_text_styles(text_context, style);
  const canvas::DropShadow shadow = caption_shadow(s);
  // Text gets its own shadow when nothing is drawn behind it. With a background box, or a
  // highlight box behind the accent word, the box carries the shadow instead.
  if (!style.background_color) styles.base.shadow = styles.future.shadow = shadow;
  if (!style.background_color && !style.highlight_color) styles.accent.shadow = shadow;
  // These values index the styles list of the main key below, so the two orders must stay the
  // same.
  enum : size_t { kBase = 0, kAccent = 1, kFuture = 2 };
  CaptionRuns out;
  out.main = {.styles = {styles.base, styles.accent, styles.future},
              .runs = {},
              .align = canvas::TextAlign::Center,
              .width = width};
  // The outline copies the base font and repeats the text, width and alignment of the main key, so
  // both paragraphs break and sit alike when drawn at the same origin. Its one style has index 0.
  if (style.stroke_color) {
    canvas::TextStyle stroke = styles.base;
    stroke.shadow.reset();
    stroke.color = caption_color(*style.stroke_color);
    stroke.stroke_width = style.stroke_width.value_or(2.0F) * s;
    out.outline =
        ParagraphCache::Key{.styles = {stroke}, .runs = {}, .align = canvas::TextAlign::Center, .width = width};
  }
  size_t run_style = kBase;
  size_t offset = 0;
  for (const auto& token : group) {
    const std::string text = cased_caption_text(style, token.text) + " ";
    const bool current = token.start_time <= t && t <= token.end_time;
    if (current) run_style = kAccent;
    add_caption_run(out.main, run_style, text);
    if (out.outline) add_caption_run(*out.outline, 0, text);
    // The next word's colour follows from this one: still to come while this word lasts.
    run_style = t < token.end_time && style.future_color ? kFuture : kBase;
    const size_t n = caption_characters(token.text);
    // The range covers the word without its trailing space, and the next offset skips that space.
    // For "Hi there" the ranges are {0, 2} and {3, 8}. If two words share the time t, the later
    // one wins.
    if (current) out.current_range = {offset, offset + n};
    offset += n + 1;
  }
  return out;
}

// Draws from back to front: background box, highlight box, outline, then the text. Each later step
// covers the earlier ones, so the order must be kept.
RenderResult<void> CpuTextStages::render_captions(const PipelineContext& context, FrameContext& frame,
                                                  canvas::Canvas& canvas) {
  if (!frame.captions || frame.captions->groups.empty() || !frame.captions->bounding_box) return {};
  const FrameCaptions& captions = *frame.captions;
  const double t = frame.time;
  const std::vector<TranscriptSegment>* group = current_caption_group(captions.groups, t);
  if (!group) return {};

  std::lock_guard lock(mutex_);
  auto fonts = text_fonts(context);
  if (!fonts) return std::unexpected(fonts.error());
  const CaptionsStyle style = captions.style ? *captions.style : CaptionsStyle{};
  const float s = text_scale_of(context);
  const canvas::DropShadow shadow = caption_shadow(s);
  const Rect& box = *captions.bounding_box;
  CaptionRuns runs = caption_runs(*context.text_context, style, *group, t, box.width);
  ParagraphCache::Key& main = runs.main;
  std::optional<ParagraphCache::Key>& outline = runs.outline;
  const std::optional<std::pair<size_t, size_t>>& current_range = runs.current_range;

  // The outline first: the cache keeps the paragraph it returns last at its front.
  const canvas::Paragraph* outline_paragraph = nullptr;
  if (outline) {
    auto built = captions_.get(**fonts, *outline);
    if (!built) return std::unexpected(text_error(built.error()));
    outline_paragraph = *built;
  }
  auto built = captions_.get(**fonts, main);
  if (!built) return std::unexpected(text_error(built.error()));
  const canvas::Paragraph& paragraph = **built;
  const std::vector<float> baselines = paragraph.baselines();
  // The boxes below are sized from the first baseline, so a paragraph without lines has to stop
  // here. It counts as success with nothing drawn.
  if (paragraph.line_count() == 0 || baselines.empty()) {
    log::warn(kRenderCaptionsTarget, "No line metrics for captions paragraph at time {}", seconds_plain_text(t));
    return {};
  }
  // Centres the paragraph vertically in the bounding box; a paragraph taller than the box sticks
  // out equally above and below.
  const float y0 = box.y + (box.height - paragraph.height()) * 0.5F;
  const float tw = paragraph.max_intrinsic_width();
  const float b1 = baselines.front();
  auto fill = [&](canvas::Rect rect, float radius, const RgbaColor& color) -> RenderResult<void> {
    canvas::Paint paint;
    paint.fill = caption_color(color);
    paint.filters.emplace_back(shadow);
    auto drawn = canvas.draw_shape(canvas::Shape::rounded_rect(rect, radius, radius), paint);
    if (!drawn) return std::unexpected(text_error(drawn.error()));
    return {};
  };
  if (style.background_color) {
    // The text is centred in the box, so its left edge is found from its unwrapped width. With
    // box.x = 100, box.width = 1000, tw = 400 and s = 1, the text spans 400 to 800 and the
    // background 370 to 830, which is 30 on each side.
    const float left = box.x + (box.width - tw) * 0.5F - 30 * s, top = y0 - 30 * s;
    const float radius = style.border_radius.value_or(50.0F) * s;
    if (auto drawn =
            fill(caption_ltrb(left, top, left + tw + 60 * s, top + b1 + 60 * s), radius, *style.background_color);
        !drawn) {
      return drawn;
    }
  }
  if (style.highlight_color && current_range) {
    const auto rects = paragraph.range_rects(current_range->first, current_range->second);
    if (!rects.empty()) {
      // The rectangles are relative to the paragraph, so they are moved by the origin at which the
      // text is drawn.
      const float x1 = box.x + rects.front().left, y1 = y0 + rects.front().top;
      // A range can come back as several rectangles; the highlight spans from the left of the
      // first to the right of the last.
      const float w1 = rects.back().right - rects.front().left;
      const float left = x1 - 15 * s, top = y1 - 20 * s;
      if (auto drawn =
              fill(caption_ltrb(left, top, left + w1 + 30 * s, top + b1 + 40 * s), 10 * s, *style.highlight_color);
          !drawn) {
        return drawn;
      }
    }
  }
  if (outline_paragraph) {
    if (auto drawn = canvas.draw_paragraph(*outline_paragraph, {box.x, y0}); !drawn) {
      return std::unexpected(text_error(drawn.error()));
    }
  }
  if (auto drawn = canvas.draw_paragraph(paragraph, {box.x, y0}); !drawn)
    return std::unexpected(text_error(drawn.error()));
  return {};
}

RenderResult<void> CpuTextStages::render_diagnostics(const PipelineContext& context, FrameContext& frame,
                                                     canvas::Canvas& canvas) {
  if (frame.diagnostics.empty()) return {};
  std::lock_guard lock(mutex_);
  auto fonts = text_fonts(context);
  if (!fonts) return std::unexpected(fonts.error());
  const float s = text_scale_of(context);
  // The map's order is the keys' byte order, a prefix before its continuations.
  std::string text;
  // Each entry becomes a line such as "fps: 60", with no line break after the last one.
  for (const auto& [key, value] : frame.diagnostics) {
    if (!text.empty()) text += '\n';
    text += key + ": " + value;
  }
  canvas::TextStyle white;
  white.color = canvas::Color{0xFFFFFFFFu};
  white.font_size = 28 * s;
  white.font_families = kCaptionDefaultFamilies;
  const float m = 20 * s;
  // The margin is taken off both sides, so a target 1920 wide with s = 1 gives 1880. The floor of
  // zero keeps a tiny target from asking for a negative layout width.
  const float width = std::max(float(context.target_width) - 2 * m, 0.0F);
  auto built = diagnostics_.get(
      **fonts, {.styles = {white}, .runs = {{text, 0}}, .align = canvas::TextAlign::Left, .width = width});
  if (!built) return std::unexpected(text_error(built.error()));
  const canvas::Paragraph& paragraph = **built;
  canvas::Paint box;
  box.fill = canvas::Color{0x80000000u};
  // The box hugs short text and stops at the wrap width for long text. It is drawn first so that
  // the text lies on top.
  auto drawn = canvas.draw_shape(
      canvas::Shape::rect({m, m, m + std::min(paragraph.max_intrinsic_width(), width), m + paragraph.height()}), box);
  if (!drawn) return std::unexpected(text_error(drawn.error()));
  if (auto painted = canvas.draw_paragraph(paragraph, {m, m}); !painted) {
    return std::unexpected(text_error(painted.error()));
  }
  return {};
}

}  // namespace ostrel::render
