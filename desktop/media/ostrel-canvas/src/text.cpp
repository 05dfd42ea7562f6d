// Paragraphs on Pango: styled runs become attributes of one layout; lines wrap at words and
// inside a word only when it alone is too wide; glyph positions are not rounded and hinting is
// off, so measures are the same at any position. Drawing renders the layout with PangoCairo into
// an ARGB32 image over the paragraph's device bounds and composites it as a layer, after the
// shadow of the runs whose style has one.
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ostrel/canvas/text.hpp"
#include "raster_canvas.hpp"

namespace ostrel::canvas {

// One Impl is shared by the text context, its builders and every paragraph built from them, so the
// font map outlives the TextContext for as long as a paragraph still needs it.
struct TextContext::Impl {
  PangoFontMap* font_map = nullptr;
  FcConfig* config = nullptr;
  ~Impl() {
    // Both pointers may be null: the font map when it could not be created, the config when no
    // fontconfig file was given.
    if (font_map) g_object_unref(font_map);
    if (config) FcConfigDestroy(config);
  }
};

// What the builder gathers until build(): one string for the whole paragraph, with runs that point
// into it by byte offset and into `styles` by index.
struct ParagraphBuilder::State {
  std::shared_ptr<TextContext::Impl> context;
  ParagraphStyle style;
  std::string text;
  std::vector<TextStyle> styles;
  std::vector<ParagraphRun> runs;
  // Index into `styles` of the style that the next add_text uses; 0 is the default style that
  // TextContext::builder puts there.
  size_t current = 0;
};

// Owns the Pango objects of one paragraph. `text`, `styles` and `runs` stay beside the layout
// because attributes() needs them again for the shadow layout and text_layer compares them to
// recognise a drawing it has kept.
struct Paragraph::Impl {
  std::shared_ptr<TextContext::Impl> context;
  PangoContext* pango = nullptr;
  PangoLayout* layout = nullptr;
  // A copy of `layout` that shows only the runs with a shadow, made at the first draw that needs
  // it and kept, so drawing a shadowed paragraph again shapes nothing anew.
  PangoLayout* shadow_layout = nullptr;
  ParagraphStyle style;
  std::string text;
  std::vector<TextStyle> styles;
  std::vector<ParagraphRun> runs;
  // Measured once in build(), before any wrapping width is set, so later calls of layout() do not
  // change it.
  float intrinsic_width = 0;

  ~Impl() {
    if (shadow_layout) g_object_unref(shadow_layout);
    if (layout) g_object_unref(layout);
    if (pango) g_object_unref(pango);
  }
};

namespace {

// The caller frees the result. Families are joined with commas, which Pango reads as a list in
// order of preference.
PangoFontDescription* font_of(const TextStyle& style) {
  PangoFontDescription* desc = pango_font_description_new();
  std::string families;
  for (const auto& family : style.font_families) {
    if (!families.empty()) families += ',';
    families += family;
  }
  pango_font_description_set_family(desc, families.empty() ? "sans-serif" : families.c_str());
  // An absolute size is in device units rather than points, so the resolution of the context does
  // not scale it: a font_size of 16 becomes 16 * 1024 = 16384 Pango units.
  pango_font_description_set_absolute_size(desc, double(style.font_size) * PANGO_SCALE);
  pango_font_description_set_weight(desc, style.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(desc, style.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  return desc;
}

// Attributes of the runs; `visible(style)` decides which runs are drawn (others get alpha 0).
PangoAttrList* attributes(const Paragraph::Impl& p, const std::function<bool(const TextStyle&)>& visible) {
  // Hidden runs keep their font attributes and only lose their alpha, so the layout shapes and
  // wraps the same and the visible glyphs stay where they are in the full text.
  PangoAttrList* list = pango_attr_list_new();
  for (const ParagraphRun& run : p.runs) {
    const TextStyle& style = p.styles[run.style];
    // Offsets are bytes into the paragraph's text, with the end exclusive, just as ParagraphRun
    // stores them. The list takes ownership of the attribute, so nothing is freed here.
    auto add = [&](PangoAttribute* attr) {
      attr->start_index = guint(run.byte_begin);
      attr->end_index = guint(run.byte_end);
      pango_attr_list_insert(list, attr);
    };
    PangoFontDescription* desc = font_of(style);
    add(pango_attr_font_desc_new(desc));
    pango_font_description_free(desc);
    const Color c = style.color;
    // Pango colours have 16 bits a channel; multiplying by 257 maps the 8-bit range exactly, 0 to
    // 0 and 255 to 65535.
    add(pango_attr_foreground_new(guint16(c.red() * 257), guint16(c.green() * 257), guint16(c.blue() * 257)));
    const bool shown = !visible || visible(style);
    // Alpha 0 reads as "not set" to Pango; 1 of 65535 draws nothing in 8 bits.
    add(pango_attr_foreground_alpha_new(shown ? guint16(std::max(1, c.alpha() * 257)) : guint16(1)));
  }
  return list;
}

// These settings have to be on the context before a layout measures anything with it, which is why
// build() calls this ahead of pango_layout_new.
void set_font_options(PangoContext* context) {
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);
  // With rounding on, Pango would move advances to whole pixels, and widths would no longer scale
  // evenly with the font size.
  pango_context_set_round_glyph_positions(context, FALSE);
}

// Pango units in one pixel; measures taken from Pango are divided by it before they leave this
// code.
constexpr float kPango = float(PANGO_SCALE);

}  // namespace

// ---- TextContext ----

TextContext::TextContext(std::optional<std::filesystem::path> fontconfig_file) : impl_(std::make_shared<Impl>()) {
  impl_->font_map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
  if (fontconfig_file && impl_->font_map) {
    impl_->config = FcConfigCreate();
    // The config reaches the font map only when the file parsed and its fonts were scanned;
    // otherwise the font map keeps the configuration it already had.
    if (FcConfigParseAndLoad(impl_->config, reinterpret_cast<const FcChar8*>(fontconfig_file->c_str()), FcTrue) &&
        FcConfigBuildFonts(impl_->config)) {
      // The font map takes its own reference.
      pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(impl_->font_map), impl_->config);
    }
  }
}

TextContext::~TextContext() = default;

std::expected<ParagraphBuilder, CanvasError> TextContext::builder(ParagraphStyle style) const {
  // The constructor cannot return an error, so a font map that could not be created is reported
  // here, at the first attempt to use it.
  if (!impl_->font_map) return std::unexpected(CanvasError{"Unicode initialization error"});
  auto state = std::make_unique<ParagraphBuilder::State>();
  state->context = impl_;
  state->style = style;
  // Slot 0 always exists, so `current` is valid before any push_style, and build() can take the
  // layout's base font from styles.front().
  state->styles.push_back(TextStyle{});
  return ParagraphBuilder(std::move(state));
}

// ---- ParagraphBuilder ----

ParagraphBuilder::ParagraphBuilder(std::unique_ptr<State> state) : state_(std::move(state)) {}
ParagraphBuilder::ParagraphBuilder(ParagraphBuilder&&) noexcept = default;
ParagraphBuilder::~ParagraphBuilder() = default;

// Equal styles share one slot, so going back to an earlier style reuses its index and add_text can
// merge neighbouring runs. Despite the name there is no stack: the style stays current until
// another call replaces it.
void ParagraphBuilder::push_style(const TextStyle& style) {
  auto it = std::find(state_->styles.begin(), state_->styles.end(), style);
  if (it == state_->styles.end()) it = state_->styles.insert(state_->styles.end(), style);
  state_->current = size_t(it - state_->styles.begin());
}

// Each call is validated on its own, so a multi-byte character must not be split between two
// calls: each half would be repaired as broken bytes.
void ParagraphBuilder::add_text(std::string_view utf8) {
  if (utf8.empty()) return;
  const size_t begin = state_->text.size();
  // Text that is not valid UTF-8 is repaired, byte by byte, to U+FFFD.
  const char* end = nullptr;
  if (g_utf8_validate(utf8.data(), gssize(utf8.size()), &end)) {
    state_->text.append(utf8);
  } else {
    gchar* fixed = g_utf8_make_valid(utf8.data(), gssize(utf8.size()));
    state_->text.append(fixed);
    g_free(fixed);
  }
  auto& runs = state_->runs;
  // Text in an unchanged style extends the last run: "ab" and then "cd" give one run 0..4, not
  // 0..2 and 2..4. Run ends are taken from the stored text, because a repair can change its
  // length.
  if (!runs.empty() && runs.back().style == state_->current && runs.back().byte_end == begin) {
    runs.back().byte_end = state_->text.size();
  } else {
    runs.push_back({begin, state_->text.size(), state_->current});
  }
}

// Copies the state instead of moving it, so the builder can take more text and build again without
// touching paragraphs already built.
Paragraph ParagraphBuilder::build() const {
  auto impl = std::make_unique<Paragraph::Impl>();
  impl->context = state_->context;
  impl->style = state_->style;
  impl->text = state_->text;
  impl->styles = state_->styles;
  impl->runs = state_->runs;
  impl->pango = pango_font_map_create_context(state_->context->font_map);
  set_font_options(impl->pango);
  impl->layout = pango_layout_new(impl->pango);
  pango_layout_set_text(impl->layout, impl->text.c_str(), int(impl->text.size()));
  PangoAttrList* attrs = attributes(*impl, nullptr);
  pango_layout_set_attributes(impl->layout, attrs);
  pango_attr_list_unref(attrs);
  // The base font applies wherever no run attribute does, which includes a paragraph without text.
  PangoFontDescription* desc = font_of(impl->styles.front());
  pango_layout_set_font_description(impl->layout, desc);
  pango_font_description_free(desc);
  // The widest line unwrapped.
  pango_layout_set_width(impl->layout, -1);
  PangoRectangle logical;
  pango_layout_get_extents(impl->layout, nullptr, &logical);
  impl->intrinsic_width = float(logical.width) / kPango;
  // Wrapping is configured only after the intrinsic width has been read; it has no effect until
  // layout() sets a width of zero or more.
  pango_layout_set_wrap(impl->layout, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_alignment(impl->layout,
                             impl->style.align == TextAlign::Center ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
  return Paragraph(std::move(impl));
}

// ---- Paragraph ----

Paragraph::Paragraph(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Paragraph::Paragraph(Paragraph&&) noexcept = default;
Paragraph& Paragraph::operator=(Paragraph&&) noexcept = default;
Paragraph::~Paragraph() = default;

void Paragraph::layout(float width) {
  // Pango takes whole units, so 100.5 px becomes 102912. An infinite or NaN width gives -1, which
  // turns wrapping off, and a negative width counts as 0.
  const int pango_width = std::isfinite(width) ? int(std::max(0.0f, width) * kPango) : -1;
  // Setting the width a layout already has keeps its lines.
  if (pango_layout_get_width(impl_->layout) != pango_width) pango_layout_set_width(impl_->layout, pango_width);
  // The shadow layout must break its lines exactly like the main one, or shadows would fall beside
  // their glyphs; both change width together.
  if (impl_->shadow_layout && pango_layout_get_width(impl_->shadow_layout) != pango_width) {
    pango_layout_set_width(impl_->shadow_layout, pango_width);
  }
}

size_t Paragraph::line_count() const {
  // Pango gives an empty layout one line with the height of the base font, so empty text is
  // answered here, as in height() and baselines().
  if (impl_->text.empty()) return 0;
  return size_t(pango_layout_get_line_count(impl_->layout));
}

float Paragraph::height() const {
  if (impl_->text.empty()) return 0;
  PangoRectangle logical;
  pango_layout_get_extents(impl_->layout, nullptr, &logical);
  return float(logical.height) / kPango;
}

float Paragraph::max_intrinsic_width() const { return impl_->intrinsic_width; }

std::vector<float> Paragraph::baselines() const {
  std::vector<float> out;
  if (impl_->text.empty()) return out;
  PangoLayoutIter* iter = pango_layout_get_iter(impl_->layout);
  do {
    out.push_back(float(pango_layout_iter_get_baseline(iter)) / kPango);
  } while (pango_layout_iter_next_line(iter));
  pango_layout_iter_free(iter);
  return out;
}

std::vector<Rect> Paragraph::range_rects(size_t begin, size_t end) const {
  std::vector<Rect> out;
  const std::string& text = impl_->text;
  const glong chars = g_utf8_strlen(text.c_str(), glong(text.size()));
  begin = std::min(begin, size_t(chars));
  end = std::min(end, size_t(chars));
  if (begin >= end) return out;
  const int b0 = int(g_utf8_offset_to_pointer(text.c_str(), glong(begin)) - text.c_str());
  const int b1 = int(g_utf8_offset_to_pointer(text.c_str(), glong(end)) - text.c_str());
  PangoLayoutIter* iter = pango_layout_get_iter(impl_->layout);
  do {
    PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
    const int l0 = line->start_index, l1 = line->start_index + line->length;
    const int s0 = std::max(b0, l0), s1 = std::min(b1, l1);
    // In a do-while loop `continue` still evaluates the condition, so a line outside the range is
    // skipped and the iterator moves on.
    if (s0 >= s1) continue;
    PangoRectangle line_logical;
    pango_layout_iter_get_line_extents(iter, nullptr, &line_logical);
    const int baseline = pango_layout_iter_get_baseline(iter);
    // Ascent and descent of the fonts on the line (the line's logical box minus its spacing).
    int* ranges = nullptr;
    int n = 0;
    // A line can yield several ranges, since with mixed left-to-right and right-to-left text a
    // contiguous run of bytes need not be contiguous on screen. The array holds n pairs of left
    // and right edges and is freed below.
    pango_layout_line_get_x_ranges(line, s0, s1, &ranges, &n);
    PangoRectangle ink_line, logical_line;
    pango_layout_line_get_extents(line, &ink_line, &logical_line);
    // The line's box is relative to its baseline, so y is negative above it: with the baseline at
    // 20 px, y at -15 and a height of 20, the rectangle spans 5 to 25.
    const float top = float(baseline + logical_line.y) / kPango;
    const float bottom = float(baseline + logical_line.y + logical_line.height) / kPango;
    for (int i = 0; i < n; ++i) {
      out.push_back({float(ranges[2 * i]) / kPango, top, float(ranges[2 * i + 1]) / kPango, bottom});
    }
    g_free(ranges);
  } while (pango_layout_iter_next_line(iter));
  pango_layout_iter_free(iter);
  return out;
}

// The result can differ from the input in byte length, so byte offsets into the original do not
// carry over.
std::string upper_case(std::string_view utf8) {
  gchar* valid = g_utf8_make_valid(utf8.data(), gssize(utf8.size()));
  gchar* upper = g_utf8_strup(valid, -1);
  std::string out(upper);
  g_free(upper);
  g_free(valid);
  return out;
}

const std::string& Paragraph::text() const { return impl_->text; }
const std::vector<TextStyle>& Paragraph::styles() const { return impl_->styles; }
const std::vector<ParagraphRun>& Paragraph::runs() const { return impl_->runs; }

// ---- drawing ----

namespace {

// Renders the layout into a layer over `bounds`; strokes when `stroke` is given.
raster::Layer render_text_layer(ThreadPool& pool, PangoLayout* layout, const Matrix& m, Point origin, PixelRect bounds,
                                std::optional<float> stroke, Color stroke_color) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, bounds.width(), bounds.height());
  cairo_t* cr = cairo_create(surface);
  // Cairo applies the latest transform first: points go through `m` into canvas space and are then
  // shifted so that the corner of `bounds` lands on pixel 0,0 of the image.
  cairo_translate(cr, -bounds.x0, -bounds.y0);
  cairo_matrix_t cm{m.a, m.b, m.c, m.d, m.e, m.f};
  cairo_transform(cr, &cm);
  cairo_move_to(cr, origin.x, origin.y);
  if (stroke) {
    pango_cairo_layout_path(cr, layout);
    cairo_set_source_rgba(cr, stroke_color.red() / 255.0, stroke_color.green() / 255.0, stroke_color.blue() / 255.0,
                          stroke_color.alpha() / 255.0);
    // The width is set while `m` is in force, so the stroke scales with the canvas matrix like the
    // glyphs do.
    cairo_set_line_width(cr, *stroke);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
  } else {
    pango_cairo_show_layout(cr, layout);
  }
  cairo_destroy(cr);
  // Pending drawing must be in the image before its memory is read directly.
  cairo_surface_flush(surface);
  raster::Layer layer = raster::Layer::make(bounds);
  // The pointer belongs to the surface, which is therefore destroyed only after the rows are
  // copied. Rows are `stride` bytes apart, so the stride and not the width steps from row to row.
  const uint8_t* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  pool.for_rows(bounds.height(), [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const uint8_t* src = data + size_t(y) * size_t(stride);
      uint8_t* dst = layer.row(bounds.y0 + y);
      for (int x = 0; x < bounds.width(); ++x) {
        uint32_t p;  // premultiplied ARGB in a native word
        std::memcpy(&p, src + size_t(x) * 4, 4);
        // R, G, B, A in memory order: red and blue trade places.
        const uint32_t q = (p & 0xFF00FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16);
        std::memcpy(dst + size_t(x) * 4, &q, 4);
      }
    }
  });
  cairo_surface_destroy(surface);
  return layer;
}

}  // namespace

// Compares everything that can change a rendered pixel, so anything new that affects
// render_text_layer has to be added to TextDraw and to this test, or a stale layer would be
// reused. Floats must match exactly; a near miss only costs a new rendering.
bool RasterCanvas::TextDraw::same_drawing(const TextDraw& o) const {
  if (!(context == o.context && align == o.align && text == o.text && styles == o.styles && width == o.width &&
        shadowed_only == o.shadowed_only && matrix == o.matrix && origin == o.origin && bounds == o.bounds &&
        stroke == o.stroke && stroke_color == o.stroke_color && runs.size() == o.runs.size())) {
    return false;
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].byte_begin != o.runs[i].byte_begin || runs[i].byte_end != o.runs[i].byte_end ||
        runs[i].style != o.runs[i].style) {
      return false;
    }
  }
  return true;
}

// Keeps the latest layers, most recently used first; a fifth distinct drawing pushes out the one
// unused for longest. The returned reference points into the list and holds until its entry is
// dropped, so use it before asking for many more. With `shadowed_only` the shadow layout must
// already exist.
const raster::Layer& RasterCanvas::text_layer(const Paragraph& paragraph, bool shadowed_only, Point origin,
                                              PixelRect bounds, std::optional<float> stroke, Color stroke_color) {
  constexpr size_t kKeptTexts = 4;
  Paragraph::Impl& p = paragraph.impl();
  PangoLayout* layout = shadowed_only ? p.shadow_layout : p.layout;
  // The key copies the text, styles and runs, so a kept entry stays comparable after its paragraph
  // is gone. The wrapping width is part of it because the same text breaks differently at another
  // width.
  TextDraw key{p.context, p.style.align, p.text, p.styles, p.runs, pango_layout_get_width(layout), shadowed_only,
               states_.back().matrix, origin, bounds, stroke, stroke_color, {}};
  for (auto it = texts_.begin(); it != texts_.end(); ++it) {
    if (it->same_drawing(key)) {
      texts_.splice(texts_.begin(), texts_, it);
      return texts_.front().layer;
    }
  }
  key.layer = render_text_layer(*pool_, layout, key.matrix, origin, bounds, stroke, stroke_color);
  texts_.push_front(std::move(key));
  if (texts_.size() > kKeptTexts) texts_.pop_back();
  return texts_.front().layer;
}

std::expected<void, CanvasError> RasterCanvas::draw_paragraph(const Paragraph& paragraph, Point origin) {
  const Paragraph::Impl& p = paragraph.impl();
  const State& s = states_.back();
  if (p.text.empty() || s.clip.empty()) return {};
  PangoRectangle ink, logical;
  pango_layout_get_extents(p.layout, &ink, &logical);
  // Ink and logical boxes, outset by the widest stroke and a pixel of anti-aliasing.
  float stroke_reach = 0;
  std::optional<float> stroke;
  Color stroke_color;
  for (const auto& style : p.styles) {
    if (style.stroke_width) {
      stroke_reach = std::max(stroke_reach, *style.stroke_width);
      // One layout is stroked in one go, so the first style with a stroke supplies width and
      // colour, while the reach takes the widest of all.
      if (!stroke) stroke = style.stroke_width, stroke_color = style.color;
    }
  }
  const float x0 = std::min(ink.x, logical.x) / kPango, y0 = std::min(ink.y, logical.y) / kPango;
  const float x1 = std::max(ink.x + ink.width, logical.x + logical.width) / kPango;
  const float y1 = std::max(ink.y + ink.height, logical.y + logical.height) / kPango;
  const Rect local = Rect{origin.x + x0, origin.y + y0, origin.x + x1, origin.y + y1}.outset(stroke_reach + 2);
  const PixelRect canvas{0, 0, target_.width, target_.height};
  // Clipping to the canvas keeps the layer no larger than the target, however large the paragraph
  // is or however far it is scaled.
  const PixelRect bounds = raster::intersect(raster::round_out(raster::map_rect(s.matrix, local)), canvas);
  if (bounds.empty()) return {};
  // Reached only when some pixel may change; the returns above leave the target and `pristine_` as
  // they were.
  prepare_target();
  pristine_ = false;

  // The shadowed runs first, as their own layer; its shadow alone is drawn below the text.
  std::optional<DropShadow> shadow;
  for (const auto& run : p.runs) {
    // One shadow is drawn per paragraph: where runs have different ones, the last run's wins.
    if (p.styles[run.style].shadow) shadow = p.styles[run.style].shadow;
  }
  if (shadow && !stroke) {
    // With every run shadowed the shadowed runs' layer is the text's own: drawn once.
    const bool all_shadowed =
        std::all_of(p.runs.begin(), p.runs.end(), [&](const ParagraphRun& run) { return p.styles[run.style].shadow.has_value(); });
    if (all_shadowed) {
      const raster::Layer& text = text_layer(paragraph, false, origin, bounds, std::nullopt, {});
      raster::drop_shadow_onto(*pool_, *shadow, text, target_, s.clip, shadows_, false);
      raster::composite(*pool_, text, target_, s.clip);
      return {};
    }
    Paragraph::Impl& shaped = paragraph.impl();
    if (!shaped.shadow_layout) {
      // The copy carries over text, width, wrapping and alignment; only the attributes are
      // replaced. It is stored in the Impl of a const paragraph, so two threads must not draw the
      // same paragraph at once.
      shaped.shadow_layout = pango_layout_copy(p.layout);
      PangoAttrList* only_shadowed = attributes(p, [](const TextStyle& st) { return st.shadow.has_value(); });
      pango_layout_set_attributes(shaped.shadow_layout, only_shadowed);
      pango_attr_list_unref(only_shadowed);
    }
    const raster::Layer& glyphs = text_layer(paragraph, true, origin, bounds, std::nullopt, {});
    raster::drop_shadow_onto(*pool_, *shadow, glyphs, target_, s.clip, shadows_, false);
  }
  const raster::Layer& text = text_layer(paragraph, false, origin, bounds, stroke, stroke_color);
  raster::composite(*pool_, text, target_, s.clip);
  return {};
}

}  // namespace ostrel::canvas
