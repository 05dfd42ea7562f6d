/*
 * Turns messages from the picker page into one selection, and the result into a single line of
 * JSON. A message goes through parse_ui_event into PickerCore, which keeps the current region and
 * ratio lock and sends the whole state back to the windows as a script. Cancel, confirm and error
 * messages are only posted as loop events; they take effect when the host hands them to
 * handle_loop_event, after which outcome() tells how the picking ended. pick_screen runs none of
 * this itself: it loads the view module and calls its entry, which drives the core.
 */
#include <dlfcn.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ostrel/log/log.hpp"
#include "ostrel/screen_picker/page.hpp"
#include "ostrel/screen_picker/picker.hpp"

namespace ostrel::screen_picker {

namespace {
constexpr std::string_view kPickerTarget = "ostrel_screen_picker::picker";
using Json = nlohmann::ordered_json;

template <class T>
T saturate(double v) {
  // NaN has to be caught first: every comparison with it is false, so it would reach the cast
  // below, which is undefined for it.
  if (std::isnan(v)) return 0;
  // The bounds are tested in double before any cast, since casting an out-of-range double to an
  // integer is undefined. For an unsigned T the lower bound is 0, so -100.0 becomes 0.
  if (v <= double(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (v >= double(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return T(std::trunc(v));
}

// JSON has no form for NaN or infinity, so they go out as null and the page can still parse the
// state.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

const char* mode_name(ScreenPickerMode m) {
  switch (m) {
    case ScreenPickerMode::Screen: return "Screen";
    case ScreenPickerMode::Window: return "Window";
    case ScreenPickerMode::Region: return "Region";
  }
  return "Region";
}

// Gives a JSON string literal with its quotes, which also serves as a JavaScript literal. A plain
// dump() throws on invalid UTF-8, so the text must be valid already; state_json ensures that by
// replacing bad bytes.
std::string quoted(const std::string& text) { return Json(text).dump(); }

}  // namespace

// The match is exact and lower case: "region" is accepted, while "Region", the spelling mode_name
// gives the page, yields nullopt.
std::optional<ScreenPickerMode> parse_mode(std::string_view text) {
  if (text == "screen") return ScreenPickerMode::Screen;
  if (text == "window") return ScreenPickerMode::Window;
  if (text == "region") return ScreenPickerMode::Region;
  return std::nullopt;
}

std::string result_line(const ScreenPickerResult& result) {
  if (std::holds_alternative<Canceled>(result)) return "\"Canceled\"";
  if (auto* e = std::get_if<PickerError>(&result)) {
    Json j;
    j["Error"] = e->message;
    // The compact form (indent -1) escapes line breaks inside the message, so the result stays on
    // one line. The replace handler puts U+FFFD in place of invalid UTF-8, where the default
    // handler would throw.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  const auto& selection = std::get<ScreenPickerSelection>(result);
  // Starts as an explicit object because a default Json is null. A screen selection has no fields
  // and comes out as {"Success":{"Screen":{}}}.
  Json inner = Json::object();
  if (std::holds_alternative<ScreenSelection>(selection)) {
    inner["Screen"] = Json::object();
  } else if (std::holds_alternative<WindowSelection>(selection)) {
    inner["Window"] = Json::object();
  } else {
    const auto& r = std::get<RegionSelection>(selection);
    Json region;
    // ordered_json writes keys in the order they are inserted, so moving these lines changes the
    // output text.
    region["display_id"] = r.display_id;
    region["logical_x"] = r.logical_x;
    region["logical_y"] = r.logical_y;
    region["logical_width"] = r.logical_width;
    region["logical_height"] = r.logical_height;
    region["logical_absolute_x"] = r.logical_absolute_x;
    region["logical_absolute_y"] = r.logical_absolute_y;
    region["physical_x"] = r.physical_x;
    region["physical_y"] = r.physical_y;
    region["physical_width"] = r.physical_width;
    region["physical_height"] = r.physical_height;
    region["physical_absolute_x"] = r.physical_absolute_x;
    region["physical_absolute_y"] = r.physical_absolute_y;
    inner["Region"] = std::move(region);
  }
  Json j;
  j["Success"] = std::move(inner);
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string state_json(const ScreenPickerState& state) {
  Json j;
  j["mode"] = Json{{"kind", mode_name(state.mode)}};
  // Made an array up front so that a state without windows gives [] and not null.
  Json windows = Json::array();
  for (const auto& w : state.windows) {
    windows.push_back(Json{{"id", w.id}, {"display_id", w.display_id}, {"x", w.x}, {"y", w.y}, {"width", w.width},
                           {"height", w.height}});
  }
  j["windows"] = std::move(windows);
  if (state.current_region) {
    const auto& r = *state.current_region;
    j["current_region"] = Json{{"window_id", r.window_id}, {"x", r.x},           {"y", r.y},
                               {"width", r.width},         {"height", r.height}, {"scale_factor", finite_or_null(r.scale_factor)}};
  } else {
    // The key stays, with null as its value, so each push describes the full state and can also
    // tell the page that something is unset.
    j["current_region"] = nullptr;
  }
  j["region_aspect_ratio_lock"] =
      state.region_aspect_ratio_lock ? finite_or_null(double(*state.region_aspect_ratio_lock)) : Json(nullptr);
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string state_script(const ScreenPickerState& state) {
  // The state is encoded twice: updateState runs JSON.parse on its argument, so it must receive a
  // string. {"mode":1} would be passed as "{\"mode\":1}".
  return "window.stateManager.updateState(" + quoted(state_json(state)) + ")";
}

// The region's x and y are in the same space as the window's origin. With the window at x 1920, a
// region at 2020 has logical_x 100 and logical_absolute_x 2020; at scale 1.5 these become physical
// 150 and 3030.
RegionSelection region_selection(const StateRegion& region, const StateWindow& window) {
  RegionSelection s;
  s.display_id = window.display_id;
  // 32-bit subtractions, wrapping as the page's numbers may be anything.
  s.logical_x = int32_t(uint32_t(region.x) - uint32_t(window.x));
  s.logical_y = int32_t(uint32_t(region.y) - uint32_t(window.y));
  s.logical_width = region.width;
  s.logical_height = region.height;
  s.logical_absolute_x = region.x;
  s.logical_absolute_y = region.y;
  const double f = region.scale_factor;
  // Each value is scaled and truncated on its own, so edges may not add up: at 1.25, x 1 and width
  // 3 give 1 and 3, while the right edge 4 scales to 5.
  s.physical_x = saturate<int32_t>(double(s.logical_x) * f);
  s.physical_y = saturate<int32_t>(double(s.logical_y) * f);
  s.physical_width = saturate<uint32_t>(double(region.width) * f);
  s.physical_height = saturate<uint32_t>(double(region.height) * f);
  s.physical_absolute_x = saturate<int32_t>(double(region.x) * f);
  s.physical_absolute_y = saturate<int32_t>(double(region.y) * f);
  return s;
}

// Bad syntax, a missing field or a wrong type all come back as error text, so no JSON exception
// leaves this function. Extra fields are ignored and the order of keys does not matter.
std::expected<UiEvent, std::string> parse_ui_event(std::string_view text) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  try {
    // contains() is false for anything but an object, so without this test [] would be reported as
    // lacking `kind`.
    if (!j.is_object()) return std::unexpected(std::string("expected an object"));
    if (!j.contains("kind")) return std::unexpected(std::string("missing field `kind`"));
    const std::string kind = j.at("kind").get<std::string>();
    UiEvent e;
    if (kind == "Cancel") {
      e.kind = UiEvent::Kind::Cancel;
    } else if (kind == "Confirm") {
      e.kind = UiEvent::Kind::Confirm;
    } else if (kind == "UpdateRegion") {
      e.kind = UiEvent::Kind::UpdateRegion;
      // at() throws when a key is missing, and get() throws when a string stands in place of a
      // number. Both end in the catch below, so a partly filled event is not returned.
      const auto& r = j.at("region");
      e.region.window_id = r.at("window_id").get<int32_t>();
      e.region.x = r.at("x").get<int32_t>();
      e.region.y = r.at("y").get<int32_t>();
      e.region.width = r.at("width").get<uint32_t>();
      e.region.height = r.at("height").get<uint32_t>();
      e.region.scale_factor = r.at("scale_factor").get<double>();
    } else if (kind == "UpdateRegionAspectRatioLock") {
      e.kind = UiEvent::Kind::UpdateRegionAspectRatioLock;
      const auto& v = j.at("aspect_ratio_lock");
      // The key itself is required; null is the way to release the lock and leaves aspect_ratio
      // empty.
      if (!v.is_null()) e.aspect_ratio = v.get<float>();
    } else if (kind == "Error") {
      e.kind = UiEvent::Kind::Error;
      e.error = j.at("error").get<std::string>();
    } else {
      return std::unexpected("unknown variant `" + kind +
                             "`, expected one of `Cancel`, `Confirm`, `UpdateRegion`, `UpdateRegionAspectRatioLock`, `Error`");
    }
    return e;
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string init_script(int32_t window_id) {
  // States that arrive before the page has added a listener wait in the queue. The first listener
  // to register receives them in order and empties the queue.
  std::string script = R"JS(
window.WINDOW_ID = parseInt("###WINDOW_ID###", 10);
window.UNIT_MODE = "###UNIT_MODE###";
class ScreenPickerStateManager {
  constructor() { this.listeners = []; this.queue = []; }
  addStateListener(listener) {
    this.listeners.push(listener);
    if (this.queue.length) { const queued = this.queue; this.queue = []; queued.forEach((s) => listener(s)); }
  }
  removeStateListener(listener) { this.listeners = this.listeners.filter((l) => l !== listener); }
  updateState(text) {
    const state = JSON.parse(text);
    if (this.listeners.length === 0) { this.queue.push(state); return; }
    this.listeners.forEach((l) => l(state));
  }
}
window.stateManager = new ScreenPickerStateManager();
window.sendEvent = (event) => window.webkit.messageHandlers.picker.postMessage(JSON.stringify(event));
)JS";
  // The search resumes after the inserted text, so a replacement that contained the placeholder
  // would not be replaced again without end.
  auto replace = [&](std::string_view what, const std::string& with) {
    for (size_t at = script.find(what); at != std::string::npos; at = script.find(what, at + with.size())) {
      script.replace(at, what.size(), with);
    }
  };
  replace("###WINDOW_ID###", std::to_string(window_id));
  replace("###UNIT_MODE###", "physical");
  return script;
}

std::string_view page_html() { return kPickerPage; }

// Nothing is returned to the caller: failures are logged. A message that can't be parsed changes
// no state and causes no push.
void PickerCore::handle_ipc_message(std::string_view body) {
  auto event = parse_ui_event(body);
  if (!event) {
    log::error(kPickerTarget, "Error parsing IPC message: {}", event.error());
    return;
  }
  if (auto e = handle_ui_event(*event)) log::error(kPickerTarget, "Error processing IPC message: {}", *e);
}

std::optional<std::string> PickerCore::handle_ui_event(const UiEvent& event) {
  switch (event.kind) {
    case UiEvent::Kind::Cancel:
      // A refused post means the loop no longer takes events; returning here also skips the push
      // at the end.
      if (!post_(LoopEvent::Cancel, {})) return "Error sending cancel event: event loop closed";
      break;
    case UiEvent::Kind::Confirm:
      if (!post_(LoopEvent::ConfirmRegion, {})) return "Error sending confirm region event: event loop closed";
      break;
    case UiEvent::Kind::Error:
      if (!post_(LoopEvent::Error, event.error)) return "Error sending error event: event loop closed";
      break;
    // The window id is not checked here. An unknown one is stored and pushed like any other, and
    // shows up only on confirm.
    case UiEvent::Kind::UpdateRegion: state_.current_region = event.region; break;
    case UiEvent::Kind::UpdateRegionAspectRatioLock: state_.region_aspect_ratio_lock = event.aspect_ratio; break;
  }
  return push_state();
}

std::optional<std::string> PickerCore::push_state() {
  const std::string script = state_script(state_);
  // The callback gets the position in the window list, not the window's id, so a host must keep
  // its views in the order of add_window. The first failure ends the push, and the windows after
  // it miss this state.
  for (size_t i = 0; i < state_.windows.size(); ++i) {
    if (!evaluate_(i, script)) return "Failed to push the state to window " + std::to_string(i);
  }
  return std::nullopt;
}

// Returns true once picking is over. The host then stops its loop and reads outcome().
bool PickerCore::handle_loop_event(LoopEvent event, const std::string& message) {
  switch (event) {
    case LoopEvent::Cancel: done_ = true; break;
    case LoopEvent::Error:
      error_ = message;
      done_ = true;
      break;
    case LoopEvent::ConfirmRegion: {
      if (state_.mode != ScreenPickerMode::Region) break;  // nothing can be picked in these modes yet
      // Confirming before a region was drawn ends the picking with no selection, which outcome()
      // reports just like a cancel.
      if (!state_.current_region) {
        done_ = true;
        break;
      }
      const auto& region = *state_.current_region;
      auto it = std::find_if(state_.windows.begin(), state_.windows.end(),
                             [&](const StateWindow& w) { return w.id == region.window_id; });
      // Picking goes on after this, so the page can still send a region for a known window or
      // cancel.
      if (it == state_.windows.end()) {
        log::error(kPickerTarget, "Unable to find matching window for {}", region.window_id);
        break;
      }
      selection_ = region_selection(region, *it);
      done_ = true;
      break;
    }
  }
  return done_;
}

std::expected<std::optional<ScreenPickerSelection>, std::string> PickerCore::outcome() const {
  // An error wins over a selection. Without one, an empty optional means canceled.
  if (error_) return std::unexpected("UI Error: " + *error_);
  return selection_;
}

std::vector<std::string> view_module_candidates() {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overload doesn't throw; if the link can't be read, this candidate is left out.
  // The order matters, as pick_screen takes the first module that loads.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) out.push_back((exe.parent_path() / "libostrel-screen-picker-view.so").string());
#ifdef OSTREL_PICKER_VIEW_BUILD_PATH
  out.push_back(OSTREL_PICKER_VIEW_BUILD_PATH);
#endif
  return out;
}

std::expected<std::optional<ScreenPickerSelection>, std::string> pick_screen(ScreenPickerMode mode) {
  std::string why = "no module found";
  for (const auto& path : view_module_candidates()) {
    // Unreadable paths are skipped without touching `why`, so the final message keeps the last
    // real load failure.
    if (access(path.c_str(), R_OK) != 0) continue;
    // RTLD_NOW resolves the module's functions at load, so a missing library or symbol fails here
    // with a message and not in the middle of picking.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      // dlerror() clears the message as it returns it, so it is read once and kept.
      const char* e = dlerror();
      why = e ? e : "dlopen failed";
      continue;
    }
    // The module stays loaded: the web engine's threads live as long as the process.
    using Run = void (*)(ViewRun*);
    auto run = reinterpret_cast<Run>(dlsym(module, "ostrel_screen_picker_view_run"));
    // Unlike a failed load, a module without the entry ends the search; later candidates are not
    // tried.
    if (!run) return std::unexpected(std::string("The screen picker view is not available: no entry in ") + path);
    // Carries the mode in and the outcome back. It lives on this stack frame, so the entry must
    // finish writing before it returns.
    ViewRun request{mode};
    run(&request);
    return request.outcome;
  }
  return std::unexpected("The screen picker view is not available: " + why);
}

}  // namespace ostrel::screen_picker
