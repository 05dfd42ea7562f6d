#pragma once
// Canonical text keys of layout and captions presets: two presets count as the same preset
// exactly when their keys are equal. Floating-point values are rounded to six decimal places
// before they are written and the boxes of a custom layout are put into a fixed order, so
// presets that look alike compare equal. The keys live for one comparison; they are never
// stored, sent or parsed.
#include <optional>
#include <string>

#include "ostrel/store/gen/timeline.hpp"

namespace ostrel::store {

// "auto" for no layout.
std::string layout_kind_hash(const std::optional<LayoutKind>& layout);

// "none" for no style.
std::string captions_style_hash(const std::optional<CaptionsStyle>& style);

// The key of one box of a custom layout.
std::string custom_layout_source_hash(const CustomLayoutSource& box);

// A value rounded to six decimals (halves away from zero) in its shortest positional decimal
// form: 1/3 gives "0.333333", 1.0 gives "1", -0.0000001 gives "-0".
std::string preset_number_text(double value);

}  // namespace ostrel::store
