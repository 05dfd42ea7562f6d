/*
 * Builds the state that a fresh store starts from. store_new() default-constructs the root and
 * replaces its app with app_new(), which fills in the two preset lists and leaves the rest of App
 * as constructed. Both lists are built anew on each call, so stores share nothing through them.
 * The small helpers fix the parts that the layout entries have in common.
 */
#include "ostrel/store/defaults.hpp"

#include <optional>
#include <string>
#include <utility>

namespace ostrel::store {
namespace {

// Every source in the layout presets sits at layer index 0; an unset kind is kept unset.
LayoutSource source(std::optional<VideoContentKind> kind) { return LayoutSource{kind, 0}; }

LayoutKind fullscreen(std::optional<VideoContentKind> kind, std::optional<LayoutFitBehavior> fit) {
  return LayoutKind::Fullscreen{source(kind), fit};
}

// The corner source is Camera in every preset; only the main source varies, and it may be unset.
LayoutKind corner(std::optional<VideoContentKind> main, std::optional<LayoutCornerShape> shape,
                  std::optional<LayoutFitBehavior> fit) {
  return LayoutKind::Corner{source(main), source(VideoContentKind::Camera), shape, fit};
}

// An unset size is not the same as a fixed one: layout_kind_hash writes "adaptive" for it and
// "fixed:0.7" for Fixed{0.7}.
LayoutKind side(std::optional<VideoContentKind> main, std::optional<SideLayoutSizeBehavior> size) {
  return LayoutKind::Side{source(main), std::move(size), source(VideoContentKind::Camera)};
}

RgbaColor rgba(int r, int g, int b, int a) { return RgbaColor{r, g, b, a}; }

}  // namespace

std::vector<LayoutKind> builtin_layout_presets() {
  using enum VideoContentKind;
  using enum LayoutFitBehavior;
  using enum LayoutCornerShape;
  return {
      fullscreen(Camera, std::nullopt),
      fullscreen(Screen, Cover),
      fullscreen(Screen, Padding),
      fullscreen(std::nullopt, std::nullopt),
      corner(Screen, Squircle, Cover),
      corner(Screen, Squircle, Padding),
      corner(Screen, Circle, Cover),
      corner(Screen, Circle, Padding),
      corner(std::nullopt, std::nullopt, std::nullopt),
      side(Screen, SideLayoutSizeBehavior::Fixed{0.7}),
      side(Screen, std::nullopt),
      side(std::nullopt, std::nullopt),
  };
}

std::vector<CaptionsStyle> builtin_captions_presets() {
  // The size must cover the highest index written below, 5, because operator[] neither checks nor
  // grows the vector. Fields that a block leaves out keep the value that CaptionsStyle gives them
  // on construction.
  std::vector<CaptionsStyle> out(6);
  const RgbaColor white = rgba(255, 255, 255, 255);
  const RgbaColor black = rgba(0, 0, 0, 255);

  out[0].text_size = 56.0;
  out[0].border_radius = 30.0;
  out[0].text_color = white;
  // The same white as the text at alpha 120 of 255, so about 47% opaque.
  out[0].future_color = rgba(255, 255, 255, 120);
  out[0].background_color = rgba(0, 0, 0, 160);

  out[1].text_size = 56.0;
  out[1].text_color = white;
  out[1].highlight_color = rgba(0, 153, 255, 255);
  out[1].bold = true;

  out[2].text_size = 56.0;
  out[2].text_color = white;
  out[2].accent_color = rgba(255, 212, 0, 255);
  out[2].casing_mode = CaptionsCasingMode::Uppercase;
  out[2].bold = true;

  out[3].text_size = 120.0;
  out[3].stroke_width = 20.0;
  out[3].text_color = white;
  out[3].stroke_color = black;
  // Order matters to captions_style_hash, which joins the families as listed.
  out[3].font_families = std::vector<std::string>{"Arial Black", "Arial", "sans-serif"};
  out[3].paragraph_mode = CaptionsParagraphMode::SingleWord;
  out[3].casing_mode = CaptionsCasingMode::Uppercase;
  out[3].bold = true;
  out[3].italic = true;

  out[4].text_size = 60.0;
  out[4].border_radius = 20.0;
  out[4].text_color = black;
  out[4].background_color = white;
  out[4].accent_color = rgba(0, 166, 255, 255);
  out[4].casing_mode = CaptionsCasingMode::Uppercase;
  out[4].bold = true;

  out[5].text_size = 56.0;
  out[5].stroke_width = 10.0;
  out[5].text_color = white;
  out[5].stroke_color = black;
  return out;
}

App app_new() {
  App app;
  app.builtin_layout_presets = builtin_layout_presets();
  app.builtin_captions_presets = builtin_captions_presets();
  return app;
}

Settings settings_new() { return Settings{}; }

Root store_new() {
  Root root;
  root.app = app_new();
  return root;
}

}  // namespace ostrel::store
