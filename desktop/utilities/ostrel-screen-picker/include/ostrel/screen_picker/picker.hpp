#pragma once
// The screen picker: one borderless window per monitor showing the region-drawing page, the
// state the native side pushes to every page, the events the pages send back, and the one
// result line the process prints.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel::screen_picker {

enum class ScreenPickerMode : uint8_t { Screen = 0, Window = 1, Region = 2 };
// Exact, lower case: "screen", "window", "region".
std::optional<ScreenPickerMode> parse_mode(std::string_view text);

struct RegionSelection {
  std::string display_id;
  int32_t logical_x = 0, logical_y = 0;
  uint32_t logical_width = 0, logical_height = 0;
  int32_t logical_absolute_x = 0, logical_absolute_y = 0;
  int32_t physical_x = 0, physical_y = 0;
  uint32_t physical_width = 0, physical_height = 0;
  int32_t physical_absolute_x = 0, physical_absolute_y = 0;
  friend bool operator==(const RegionSelection&, const RegionSelection&) = default;
};

struct ScreenSelection {};
struct WindowSelection {};
using ScreenPickerSelection = std::variant<ScreenSelection, WindowSelection, RegionSelection>;

struct Canceled {};
struct PickerError {
  std::string message;
};
using ScreenPickerResult = std::variant<ScreenPickerSelection, Canceled, PickerError>;

// The compact JSON line, without its "\n": {"Success":{"Region":{...}}}, "Canceled", {"Error":"..."}.
std::string result_line(const ScreenPickerResult& result);

struct StateWindow {
  int32_t id = 0;
  std::string display_id;
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
};

struct StateRegion {
  int32_t window_id = 0;
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  double scale_factor = 1.0;
};

struct ScreenPickerState {
  ScreenPickerMode mode = ScreenPickerMode::Region;
  std::vector<StateWindow> windows;
  std::optional<StateRegion> current_region;
  std::optional<float> region_aspect_ratio_lock;
};

// Compact JSON with the keys in order; non-finite numbers as null.
std::string state_json(const ScreenPickerState& state);
// "window.stateManager.updateState(" + the JSON as a quoted string + ")".
std::string state_script(const ScreenPickerState& state);

// The selection of a confirmed region drawn on a window: offsets from the monitor and products
// with the scale factor, truncated toward zero and saturated.
RegionSelection region_selection(const StateRegion& region, const StateWindow& window);

struct UiEvent {
  enum class Kind : uint8_t { Cancel, Confirm, UpdateRegion, UpdateRegionAspectRatioLock, Error };
  Kind kind = Kind::Cancel;
  StateRegion region;                   // UpdateRegion
  std::optional<float> aspect_ratio;    // UpdateRegionAspectRatioLock
  std::string error;                    // Error
};
std::expected<UiEvent, std::string> parse_ui_event(std::string_view text);

// The initialisation script of a page, with its window's index and the unit mode "physical".
std::string init_script(int32_t window_id);
// The embedded page (HTML with its style and script).
std::string_view page_html();

enum class LoopEvent : uint8_t { Cancel, ConfirmRegion, Error };

// The native side's state machine, independent of the windowing layer. `post` queues a loop
// event (handled on a later turn); `evaluate` runs a script in the page of one window.
class PickerCore {
 public:
  using Post = std::function<bool(LoopEvent, std::string)>;
  using Evaluate = std::function<bool(size_t window, const std::string& script)>;
  PickerCore(ScreenPickerMode mode, Post post, Evaluate evaluate)
      : post_(std::move(post)), evaluate_(std::move(evaluate)) {
    state_.mode = mode;
  }
  void add_window(StateWindow w) { state_.windows.push_back(std::move(w)); }
  const ScreenPickerState& state() const { return state_; }

  // The message of a page; errors are logged.
  void handle_ipc_message(std::string_view body);
  std::optional<std::string> handle_ui_event(const UiEvent& event);
  std::optional<std::string> push_state();
  // True when the loop ends; the outcome is then in outcome().
  bool handle_loop_event(LoopEvent event, const std::string& message);
  void window_closed() { done_ = true; }
  bool done() const { return done_; }
  // A selection, a cancellation (none) or the page's error.
  std::expected<std::optional<ScreenPickerSelection>, std::string> outcome() const;

 private:
  Post post_;
  Evaluate evaluate_;
  ScreenPickerState state_;
  std::optional<ScreenPickerSelection> selection_;
  std::optional<std::string> error_;
  bool done_ = false;
};

// Builds the windows (one per monitor) and runs their event loop. The windows live in a module
// of their own (GTK and WebKitGTK), loaded here: the web engine starts threads as soon as it is
// loaded, which no other role of the executable should have.
std::expected<std::optional<ScreenPickerSelection>, std::string> pick_screen(ScreenPickerMode mode);

// What the module's entry "ostrel_screen_picker_view_run" gets and fills.
struct ViewRun {
  ScreenPickerMode mode = ScreenPickerMode::Region;
  std::expected<std::optional<ScreenPickerSelection>, std::string> outcome = std::nullopt;
};
// "libostrel-screen-picker-view.so" beside the executable, else where the build put it.
std::vector<std::string> view_module_candidates();

}  // namespace ostrel::screen_picker
