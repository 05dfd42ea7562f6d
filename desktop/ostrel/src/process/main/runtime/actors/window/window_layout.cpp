// The options of the application windows and the recorder window's layouts.
#include <cmath>
#include <limits>

#include "process/main/runtime/actors/window/window_actor.hpp"

namespace ostrel::app::actors::window {

namespace w = ::ostrel::window;

// Flattens the layout into a small key of kind and variant that recorder_default_geometry switches
// on. Kinds 0 and 1 are the control bar without and with a script, 2 is Wide and 3 is Tall. A bar
// with a script and a microphone becomes {1, 1}, while Tall becomes {3, 0}, so each distinct
// layout has its own key.
RecorderLayoutKey recorder_layout_key(const RecorderWindowLayout& layout) {
  if (const auto* bar = std::get_if<layout::ControlBar>(&layout)) {
    const uint8_t variant = bar->accessory == RecorderAccessory::Camera       ? 0
                            : bar->accessory == RecorderAccessory::Microphone ? 1
                                                                               : 2;
    return RecorderLayoutKey{uint8_t(bar->has_script ? 1 : 0), variant};
  }
  if (std::holds_alternative<layout::Tall>(layout)) return RecorderLayoutKey{3, 0};
  return RecorderLayoutKey{2, 0};
}

// Key {0, 1} gives a bar of 250 by 82 and key {1, 0} one of 250 by 350, both anchored at the top
// right; the larger layouts are centred at the top. The kind numbers must stay in step with
// recorder_layout_key.
RecorderDefaultGeometry recorder_default_geometry(RecorderLayoutKey key) {
  const w::WindowPosition top_right{w::position::Anchored{1}};
  const w::WindowPosition top_center{w::position::TopCenter{}};
  switch (key.kind) {
    case 0: {
      static constexpr double kHeights[] = {250, 82, 48};
      // A variant above 2 falls back to the first height, which keeps the array read in bounds.
      return {250, kHeights[key.variant < 3 ? key.variant : 0], top_right};
    }
    case 1: {
      static constexpr double kHeights[] = {350, 250, 250};
      return {250, kHeights[key.variant < 3 ? key.variant : 0], top_right};
    }
    case 3:
      return {600, 800, top_center};
    // Takes kind 2 and also any kind that has no case of its own.
    default:
      return {1000, 700, top_center};
  }
}

w::WindowContent window_content_of(const UiLocation& location) {
  if (const auto* url = std::get_if<ui_location::Url>(&location)) return w::content::Url{url->url};
  return w::content::App{std::get<ui_location::Path>(location).path};
}

namespace {

// Every window starts from the manager's defaults with the title left unset (an undecorated
// window titled "Ostrel" whose page draws its own title bar), its route and its pages.
w::WindowOptions base_options(const UiLocation& location, std::string route) {
  w::WindowOptions options;
  options.title = std::nullopt;
  options.root = std::move(route);
  options.content = window_content_of(location);
  return options;
}

// The fallback travels inside the explicit position, so the default placement is still at hand
// next to the remembered coordinates. It sits behind a shared pointer because a WindowPosition
// cannot contain another one by value.
w::WindowPosition remembered_or(std::optional<std::pair<double, double>> position, w::WindowPosition fallback) {
  if (!position) return fallback;
  return w::WindowPosition{
      w::position::Explicit{position->first, position->second, std::make_shared<const w::WindowPosition>(fallback)}};
}

}  // namespace

w::WindowOptions main_window_options(const UiLocation& location) {
  auto options = base_options(location, "main");
  options.min_size = w::LogicalSize{600, 600};
  options.size = w::LogicalSize{1200, 800};
  return options;
}

w::WindowOptions teleprompter_window_options(const UiLocation& location,
                                             std::optional<std::pair<double, double>> remembered_position,
                                             std::optional<std::pair<double, double>> remembered_size,
                                             std::optional<double> transparency) {
  auto options = base_options(location, "teleprompter");
  options.min_size = w::LogicalSize{200, 200};
  // A remembered size is passed on as it is; it is not compared with the minimum size here.
  options.size = remembered_size ? w::LogicalSize{remembered_size->first, remembered_size->second}
                                 : w::LogicalSize{400, 400};
  options.position = remembered_or(remembered_position, w::WindowPosition{w::position::TopCenter{}});
  options.transparency = transparency;
  options.always_on_top = true;
  options.exclude_from_capture = true;
  return options;
}

// Position and size are overridden independently: key {0, 1} with only a remembered position keeps
// 250 by 82 at that position.
RecorderGeometry recorder_geometry(RecorderLayoutKey key, std::optional<std::pair<double, double>> remembered_position,
                                   std::optional<std::pair<double, double>> remembered_size) {
  auto defaults = recorder_default_geometry(key);
  RecorderGeometry out{defaults.width, defaults.height, remembered_or(remembered_position, defaults.placement)};
  if (remembered_size) {
    out.width = remembered_size->first;
    out.height = remembered_size->second;
  }
  return out;
}

w::WindowOptions recorder_window_options(const UiLocation& location, const RecorderGeometry& geometry) {
  auto options = base_options(location, "recorder");
  options.min_size = w::LogicalSize{250, 50};
  options.size = w::LogicalSize{geometry.width, geometry.height};
  options.position = geometry.placement;
  options.always_on_top = true;
  options.maximizable = false;
  options.exclude_from_capture = true;
  // The window starts hidden, so creating it does not yet put it on screen.
  options.visible = false;
  return options;
}

// Drops the fraction, so 82.9 becomes 82 and 0.5 becomes 0. NaN, zero and negative values give 0.
// The range checks must precede the cast, because converting a double that does not fit into
// int32_t is undefined behaviour.
int32_t whole_pixels(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  constexpr double kMax = double(std::numeric_limits<int32_t>::max());
  if (value >= kMax) return std::numeric_limits<int32_t>::max();
  return int32_t(value);
}

}  // namespace ostrel::app::actors::window
