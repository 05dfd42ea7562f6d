/*
 * Turns layouts and caption styles into text keys, so that two values can be compared by their
 * strings. Each key lists the fields in a fixed order, with a word such as "null" where a field is
 * unset, so a field's place in the key tells what it is. Numbers go through preset_number_text,
 * which rounds away tiny differences. Changing a word, a separator or the order of fields changes
 * the keys, and they no longer equal any that were made before.
 */
#include "ostrel/store/preset_keys.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "ostrel/timeline_ops/tick.hpp"

namespace ostrel::store {
namespace {

// Puts the separator between parts only, so one part comes back unchanged and an empty list gives
// an empty string. Parts are not escaped.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// These words also decide the order of custom boxes in layout_kind_hash, so renaming one can
// reorder the boxes as well as change the text.
std::string_view kind_word(const LayoutSource& source) {
  if (!source.content_kind) return "null";
  return *source.content_kind == VideoContentKind::Camera ? "Camera" : "Screen";
}

std::string layer_word(const LayoutSource& source) { return std::to_string(source.layer_index); }

std::string_view fit_word(const std::optional<LayoutFitBehavior>& fit) {
  if (!fit) return "null";
  return *fit == LayoutFitBehavior::Cover ? "Cover" : "Padding";
}

std::string_view flag_word(bool value) { return value ? "true" : "false"; }

// Channels as plain decimals: (255, 212, 0, 255) gives "255:212:0:255".
std::string colour_text(const RgbaColor& c) {
  return join({std::to_string(c.r), std::to_string(c.g), std::to_string(c.b), std::to_string(c.a)}, ":");
}

// Writes "null" for an unset value, which keeps its place in the key; `write` runs only on a set
// value and may return anything a std::string can be built from.
template <class T, class Write>
std::string optional_text(const std::optional<T>& value, Write&& write) {
  return value ? std::string(write(*value)) : std::string("null");
}

// An unset shape and an explicit RoundedRect give the same word, so layouts that differ only in
// this share a key.
std::string corner_shape_word(const std::optional<LayoutCornerShape>& shape) {
  if (!shape) return "RoundedRect";
  switch (*shape) {
    case LayoutCornerShape::RoundedRect: return "RoundedRect";
    case LayoutCornerShape::Circle: return "Circle";
    case LayoutCornerShape::Squircle: return "Squircle";
  }
  return "RoundedRect";
}

std::string position_text(const CaptionsPosition& position) {
  switch (position.kind()) {
    case CaptionsPosition::Kind::Bottom: return "Bottom";
    case CaptionsPosition::Kind::Top: return "Top";
    case CaptionsPosition::Kind::Center: return "Center";
    case CaptionsPosition::Kind::Custom: break;
  }
  // Only Custom leaves the switch without returning, so the pointer is not null here.
  const auto& custom = *position.get_if<CaptionsPosition::Custom>();
  return join({"Custom", preset_number_text(custom.x_ratio), preset_number_text(custom.y_ratio),
               preset_number_text(custom.width_ratio), preset_number_text(custom.height_ratio)},
              ":");
}

}  // namespace

std::string preset_number_text(double value) {
  // Six decimals are kept: 0.1 + 0.2, stored as 0.30000000000000004, becomes 300000 / 1000000 and
  // so the same double as 0.3. Values that differ only beyond the sixth decimal can therefore
  // share a key.
  const double rounded = std::round(value * 1000000.0) / 1000000.0;
  return timeline_ops::shortest_decimal_text(rounded);
}

// An unset lock_aspect_ratio reads as "false", but an unset overflow gets a word of its own,
// "unknown", and so stays distinct from false.
std::string custom_layout_source_hash(const CustomLayoutSource& box) {
  return join({std::string(kind_word(box.source)), layer_word(box.source), preset_number_text(box.x_ratio),
               preset_number_text(box.y_ratio), preset_number_text(box.width_ratio),
               preset_number_text(box.height_ratio), preset_number_text(box.border_radius_ratio),
               std::string(flag_word(box.lock_aspect_ratio.value_or(false))),
               box.overflow ? std::string(flag_word(*box.overflow)) : std::string("unknown"),
               box.corner_shape == CustomLayoutCornerShape::Squircle ? "Squircle" : "Regular"},
              ":");
}

// The first word names the layout type, so keys of different types never meet. A corner layout
// with nothing set but a Camera corner, both at layer 0, gives
// "corner|null|0|null|RoundedRect|Camera|0".
std::string layout_kind_hash(const std::optional<LayoutKind>& layout) {
  if (!layout) return "auto";
  if (const auto* full = layout->get_if<LayoutKind::Fullscreen>())
    return join({"fullscreen", std::string(kind_word(full->source)), layer_word(full->source),
                 std::string(fit_word(full->fit))},
                "|");
  if (const auto* corner = layout->get_if<LayoutKind::Corner>())
    return join({"corner", std::string(kind_word(corner->main_source)), layer_word(corner->main_source),
                 std::string(fit_word(corner->main_fit)), corner_shape_word(corner->corner_shape),
                 std::string(kind_word(corner->corner_source)), layer_word(corner->corner_source)},
                "|");
  if (const auto* side = layout->get_if<LayoutKind::Side>()) {
    // Stays "adaptive" unless the size is Fixed, so an unset size and any other size behaviour
    // share this word.
    std::string size = "adaptive";
    if (side->main_size)
      if (const auto* fixed = side->main_size->get_if<SideLayoutSizeBehavior::Fixed>())
        size = "fixed:" + preset_number_text(fixed->ratio);
    return join({"side", std::string(kind_word(side->main_source)), layer_word(side->main_source), size,
                 std::string(kind_word(side->side_source)), layer_word(side->side_source)},
                "|");
  }
  // Boxes in a fixed order: by kind word (bytes compared) and then by signed layer index;
  // boxes that share both keep their list order.
  std::vector<const CustomLayoutSource*> boxes;
  // Custom is taken as the one type left after the three tests above. Pointers are sorted instead
  // of the boxes, since the layout is const and need not be copied.
  for (const CustomLayoutSource& box : layout->get_if<LayoutKind::Custom>()->sources) boxes.push_back(&box);
  std::stable_sort(boxes.begin(), boxes.end(), [](const CustomLayoutSource* a, const CustomLayoutSource* b) {
    const std::string_view ka = kind_word(a->source);
    const std::string_view kb = kind_word(b->source);
    // Capitals come before small letters in byte order, so the groups run Camera, Screen, null.
    if (ka != kb) return ka < kb;
    return a->source.layer_index < b->source.layer_index;
  });
  std::vector<std::string> keys;
  keys.reserve(boxes.size());
  for (const CustomLayoutSource* box : boxes) keys.push_back(custom_layout_source_hash(*box));
  // A layout without boxes gives "custom|".
  return "custom|" + join(keys, ";");
}

// An absent style gives "none", while a style with every field unset gives fifteen "null" entries.
std::string captions_style_hash(const std::optional<CaptionsStyle>& style) {
  if (!style) return "none";
  const CaptionsStyle& s = *style;
  auto number = [](double v) { return preset_number_text(v); };
  auto colour = [](const RgbaColor& c) { return colour_text(c); };
  auto flag = [](bool v) { return flag_word(v); };
  std::string fonts = "null";
  // An empty font list counts as unset. The order of the families is part of the key.
  if (s.font_families && !s.font_families->empty()) fonts = join(*s.font_families, ",");
  // With only bold set to true, the key is eleven "null" entries, then "true", then three more
  // "null" entries.
  return join({optional_text(s.position, position_text),
               optional_text(s.paragraph_mode,
                             [](CaptionsParagraphMode m) { return m == CaptionsParagraphMode::SingleWord ? "SingleWord" : "Fill"; }),
               optional_text(s.text_size, number), optional_text(s.text_color, colour),
               optional_text(s.future_color, colour), optional_text(s.background_color, colour),
               optional_text(s.border_radius, number), optional_text(s.accent_color, colour),
               optional_text(s.highlight_color, colour),
               optional_text(s.casing_mode,
                             [](CaptionsCasingMode m) { return m == CaptionsCasingMode::Original ? "Original" : "Uppercase"; }),
               fonts, optional_text(s.bold, flag), optional_text(s.italic, flag), optional_text(s.stroke_color, colour),
               optional_text(s.stroke_width, number)},
              "|");
}

}  // namespace ostrel::store
