/*
 * Carries out window requests and native window events on a map of windows, without knowing which
 * toolkit stands behind them. An event loop passes packets to handle_packet, which drops stale
 * ones and gives the rest to execute; a returned status tells the loop to end. Framebuffer samples
 * wait in pending_ until handle_redraw uploads them to the shared textures and draws the window
 * concerned. News for the rest of the program leaves as manager events. The class takes no locks,
 * so its calls belong on one thread. The free functions before it work out positions, sizes and
 * script text from plain values.
 */
#include "window/manager_core.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "ostrel/json/write.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::window {

namespace {
using namespace std::chrono_literals;
// Time one redraw may spend on uploads before the remaining samples are put back for a later one.
constexpr auto kUploadBudget = 30ms;
constexpr auto kSkipReportInterval = 10s;
constexpr auto kMetricsReportInterval = 60s;
// Gap between an anchored window and the monitor edges next to it.
constexpr double kAnchorMargin = 40;

// The primary monitor is the one that contains the desktop origin. Right and bottom edges are
// exclusive: a monitor at x = -1920 with width 1920 ends at 0 and does not match. The result
// points into the vector and is null when no monitor covers the origin.
const MonitorRect* primary_of(const std::vector<MonitorRect>& monitors) {
  for (const auto& m : monitors) {
    if (0 >= m.x && 0 >= m.y && 0 < m.x + m.width && 0 < m.y + m.height) return &m;
  }
  return nullptr;
}

// The whole window has to fit inside a single monitor; one that straddles two counts as outside.
// Touching edges are fine: on a 1920 wide monitor at 0, an 800 wide window fits at x = 1120 but
// not at 1121.
bool on_one_monitor(const std::vector<MonitorRect>& monitors, double x, double y, double w, double h) {
  return std::any_of(monitors.begin(), monitors.end(), [&](const MonitorRect& m) {
    return x >= m.x && y >= m.y && x + w <= m.x + m.width && y + h <= m.y + m.height;
  });
}

// Shortest decimal form that reads back the same, without exponent.
std::string ratio_text(double v) {
  // Infinity and NaN have no plain decimal form, so the script gets 0 instead.
  if (!std::isfinite(v)) return "0";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
  // Fixed notation of a very large or very small value, such as 1e100, does not fit in 64
  // characters and also ends as 0.
  if (ec != std::errc()) return "0";
  // Shortest round trip in fixed form: try increasing precision.
  for (int precision = 0; precision <= 17; ++precision) {
    char b[64];
    auto [e2, ec2] = std::to_chars(b, b + sizeof b, v, std::chars_format::fixed, precision);
    if (ec2 != std::errc()) break;
    double back = 0;
    std::from_chars(b, e2, back);
    if (back == v) return std::string(b, e2);
  }
  // Reached by values that need more than 17 decimals, such as 1e-20.
  return std::string(buffer, end);
}

// Gives the paths as the text of one JSON array, ready to stand as an argument in a script. A
// single path with bad bytes fails the whole list.
std::expected<std::string, std::string> paths_json(const std::vector<std::filesystem::path>& paths) {
  json::Array array;
  for (const auto& p : paths) {
    const std::string text = p.string();
    // Accept only well-formed UTF-8.
    json::Value value(text);
    size_t i = 0;
    while (i < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      // The high bits of the lead byte give the sequence length; 0 marks a byte that cannot start
      // one. For the bytes C3 A9, C3 >> 5 is 6, so the length is 2, and A9 >> 6 is 2, as a
      // continuation byte must be.
      size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
      // The length check also keeps the loop below from reading past the end when the text stops
      // in the middle of a sequence.
      if (n == 0 || i + n > text.size()) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
      for (size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) {
          return std::unexpected(std::string("path contains invalid UTF-8 characters"));
        }
      }
      i += n;
    }
    array.push_back(std::move(value));
  }
  return json::print(json::Value(std::move(array)));
}

}  // namespace

// Turns a requested position into the top left corner for a window of ww by wh. A target that does
// not fit on one monitor is replaced by the explicit position's fallback, if it has one, and
// otherwise by the centre of the primary monitor. When repositioned is given, it goes up by one
// for each rejected target, so a chain of fallbacks can add several.
std::expected<std::pair<double, double>, std::string> place_window(const WindowPosition& position,
                                                                   const std::vector<MonitorRect>& monitors,
                                                                   double ww, double wh, int* repositioned) {
  std::pair<double, double> target;
  const position::Explicit* explicit_position = std::get_if<position::Explicit>(&position.value);
  if (explicit_position) {
    target = {explicit_position->x, explicit_position->y};
  } else {
    const MonitorRect* primary = primary_of(monitors);
    // Anchored and top centre positions are relative to the primary monitor and fail without one.
    // An explicit position that fits gets by without it.
    if (!primary) return std::unexpected(std::string("Failed to get primary monitor"));
    const double mx = primary->x, my = primary->y, mw = primary->width, mh = primary->height;
    if (std::holds_alternative<position::TopCenter>(position.value)) {
      target = {mx + mw / 2 - ww / 2, my};
    } else {
      // On a 1920 by 1080 monitor at the origin, an 800 by 600 window gets (1080, 40) for 1, (40,
      // 440) for 2, (1080, 440) for 3, (560, 240) for 4 and (40, 40) for any other value.
      switch (std::get<position::Anchored>(position.value).anchor) {
        case 1: target = {mx + mw - ww - kAnchorMargin, my + kAnchorMargin}; break;
        case 2: target = {mx + kAnchorMargin, my + mh - wh - kAnchorMargin}; break;
        case 3: target = {mx + mw - ww - kAnchorMargin, my + mh - wh - kAnchorMargin}; break;
        case 4: target = {mx + mw / 2 - ww / 2, my + mh / 2 - wh / 2}; break;
        default: target = {mx + kAnchorMargin, my + kAnchorMargin}; break;
      }
    }
  }
  // Whole pixels, as the window is moved.
  target = {std::round(target.first), std::round(target.second)};
  // The test sees the rounded target, so what was checked is exactly what is returned.
  if (on_one_monitor(monitors, target.first, target.second, ww, wh)) return target;
  log::warn("ostrel_window::window", "Window position is outside of any display, repositioning it...");
  if (repositioned) ++*repositioned;
  if (explicit_position && explicit_position->fallback) {
    // The fallback goes through the same steps, including the fit test, and may carry a fallback
    // of its own.
    return place_window(*explicit_position->fallback, monitors, ww, wh, repositioned);
  }
  const MonitorRect* primary = primary_of(monitors);
  if (!primary) return std::unexpected(std::string("Failed to get primary monitor"));
  // This last resort is not tested for fit. A window larger than the monitor hangs over evenly:
  // 2000 wide on 1920 gives x = -40.
  return std::pair<double, double>{std::round(primary->x + primary->width / 2 - ww / 2),
                                   std::round(primary->y + primary->height / 2 - wh / 2)};
}

// A negative width or height means keep the current one, which is the client size divided by the
// scale. With a client area of 1600 by 1200 at scale 2, a request of 1000 by -1 gives 1000 by 600.
LogicalSize window_size_values(double client_width, double client_height, double scale, int32_t width,
                               int32_t height) {
  const double current_w = std::round(client_width / scale), current_h = std::round(client_height / scale);
  return LogicalSize{width < 0 ? current_w : double(width), height < 0 ? current_h : double(height)};
}

// A negative side keeps the current minimum, cut to a whole number in the unsigned 32-bit range,
// or becomes 10 when no minimum was set yet. With a current width of 320.7, -1 gives 320. Zero is
// a real value and is taken as it is.
LogicalSize window_min_size_values(std::optional<LogicalSize> current, int32_t width, int32_t height) {
  const auto keep = [&](double value) {
    if (!current) return 10.0;
    return std::trunc(std::clamp(value, 0.0, 4294967295.0));
  };
  return LogicalSize{width >= 0 ? double(width) : keep(current ? current->width : 0),
                     height >= 0 ? double(height) : keep(current ? current->height : 0)};
}

// Cuts a size to whole pixels and holds it between 1, or 0 for a minimum size, and the work area.
// held is set to true on any change, even a dropped fraction, and is not set back to false, so the
// caller must initialise it.
LogicalSize held_window_size(LogicalSize requested, LogicalSize work_area, bool minimum, bool* held) {
  // GDK keeps window sizes in 16 bits; a work area GDK could not report leaves that limit alone.
  constexpr double kGdkLimit = 32767;
  const auto hold = [&](double value, double area) {
    // An area below 1 counts as unknown. This test also keeps upper at 1 or more, so it cannot
    // fall below lower, which std::clamp requires.
    const double upper = area >= 1 ? std::min(area, kGdkLimit) : kGdkLimit;
    const double lower = minimum ? 0.0 : 1.0;
    // NaN would pass through the clamp, so it is caught first. A request of 5000.5 on a 1920 wide
    // area becomes 1920, and one of 0.9 becomes 1 unless it is a minimum.
    const double out = std::isnan(value) ? lower : std::clamp(std::trunc(value), lower, upper);
    if (held && out != value) *held = true;
    return out;
  };
  return LogicalSize{hold(requested.width, work_area.width), hold(requested.height, work_area.height)};
}

// Transparency 0 gives alpha 255 and 1 gives 0; the fraction is cut, so 0.5 gives 127. Values
// outside that range are clamped, and NaN counts as opaque.
uint8_t transparency_alpha(double t) {
  const double alpha = std::clamp((1.0 - t) * 255.0, 0.0, 255.0);
  return static_cast<uint8_t>(std::isnan(alpha) ? 255.0 : alpha);
}

// Halves round away from zero: 1001 client pixels at scale 2 give 501. The scale must not be zero.
int64_t logical_inner_width(double client_width, double scale) {
  return static_cast<int64_t>(std::llround(client_width / scale));
}

// Accepts a whole decimal number and nothing around it: "1280" and "+1280" give 1280, while
// "1280px", "12.5" and numbers beyond 32 bits give no value.
std::optional<int32_t> parse_inner_width(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  // std::from_chars does not accept a leading plus sign, so it is removed first.
  if (digits.front() == '+') digits.remove_prefix(1);
  int32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Differences of up to 10 pixels are tolerated: with a logical width of 1280, a reported 1270
// passes and 1269 counts as an issue.
bool is_scaling_issue(int32_t js_width, int64_t logical_width) { return std::llabs(js_width - logical_width) > 10; }

// Builds the script call that tells the page about a drag. Positions are sent as shares of the
// window: (200, 300) in an 800 by 600 window becomes onDragOver(0.25, 0.5). It fails only when a
// path cannot be written as JSON.
std::expected<std::string, std::string> drag_event_script(const DragDropEvent& event, double width, double height) {
  const auto ratios = [&](double x, double y) {
    // A side of zero length gives 0 rather than a division by zero.
    return ratio_text(width > 0 ? x / width : 0) + ", " + ratio_text(height > 0 ? y / height : 0);
  };
  if (const auto* enter = std::get_if<drag_event::Enter>(&event)) {
    auto paths = paths_json(enter->paths);
    if (!paths) return std::unexpected(paths.error());
    return "window.ostrel.fileDragDrop.onDragEnter(" + ratios(enter->x, enter->y) + ", " + *paths + ")";
  }
  if (const auto* over = std::get_if<drag_event::Over>(&event)) {
    return "window.ostrel.fileDragDrop.onDragOver(" + ratios(over->x, over->y) + ")";
  }
  if (const auto* drop = std::get_if<drag_event::Drop>(&event)) {
    auto paths = paths_json(drop->paths);
    if (!paths) return std::unexpected(paths.error());
    return "window.ostrel.fileDragDrop.onDrop(" + ratios(drop->x, drop->y) + ", " + *paths + ")";
  }
  // What remains after the three tests is a leave, which carries no position.
  return std::string("window.ostrel.fileDragDrop.onDragLeave()");
}

// ---- the core ---------------------------------------------------------------------------------------

WindowManagerCore::WindowManagerCore(ManagerCoreParts parts)
    : platform_(parts.platform),
      events_(std::move(parts.events)),
      post_(std::move(parts.post)),
      schedule_scaling_check_(std::move(parts.schedule_scaling_check)),
      watchdog_(std::move(parts.watchdog)),
      menus_([events = events_](const std::string& id) {
        // The callback holds its own copy of the sender, taken from the member because
        // parts.events has been moved from by then. It tells the menus whether the event could be
        // sent.
        auto sent = events.send(WindowManagerEvent{manager_event::MenuClicked{id}});
        return sent.has_value();
      }),
      gpu_(std::make_unique<FramebufferTextures>()) {
  log::info(kManagerLogTarget, "initializing GPU manager...");
  // Both report times start at construction, so the first reports come a full interval later at
  // the earliest.
  last_metrics_report_ = last_skip_report_ = platform_->now();
  metrics_.set_started(std::chrono::steady_clock::now());
}

// Windows go while the textures and menus they were given by reference still exist.
WindowManagerCore::~WindowManagerCore() { close_all(); }

void WindowManagerCore::close_all() {
  // Moved out first: a window's teardown may run code that looks at the map.
  auto windows = std::move(windows_);
  // A moved-from map is valid but its content is unspecified, so it is emptied explicitly before
  // any window is destroyed.
  windows_.clear();
  windows.clear();
}

// Returns null for an unknown id. The pointer is good only as long as the window stays in the map,
// so it must not be kept across a close.
ManagedWindow* WindowManagerCore::window(WindowId id) const {
  auto found = windows_.find(id);
  return found == windows_.end() ? nullptr : found->second.get();
}

std::optional<WindowId> WindowManagerCore::window_id_of(NativeWindowId native) const {
  for (const auto& [id, window] : windows_) {
    if (window->native_id() == native) return id;
  }
  return std::nullopt;
}

void WindowManagerCore::emit(WindowManagerEvent event) const { send_manager_event(events_, std::move(event)); }

// Returns a status once an Exit request was carried out and nothing for other packets, including
// dropped ones.
std::optional<int> WindowManagerCore::handle_packet(WindowRequestPacket packet) {
  // Recorded before the stale test, so a dropped request still shows the watchdog that the loop is
  // running.
  if (watchdog_) watchdog_record_event(*watchdog_, std::string(window_request_name(packet.request)));
  const auto now = platform_->now();
  // Checked when a packet arrives, not by a timer: the last skips of a burst are logged with a
  // later packet. The time moves on only with a report, so after a quiet spell the next skip is
  // reported with the packet that follows it.
  if (now - last_skip_report_ > kSkipReportInterval && skipped_ > 0) {
    log::warn(kManagerLogTarget, "Skipped {} window requests", skipped_);
    skipped_ = 0;
    last_skip_report_ = now;
  }
  if (is_stale_request(packet, now)) {
    ++skipped_;
    return std::nullopt;
  }
  std::optional<int> exit;
  execute(std::move(packet.request), exit);
  return exit;
}

// Carries out one request. The variant is visited by mutable reference so that payloads such as
// views and samples can be moved out. exit is written only by an Exit request.
void WindowManagerCore::execute(WindowRequest request, std::optional<int>& exit) {
  // Looks up the target window and logs a miss; an empty text makes the miss silent.
  const auto find = [&](WindowId id, std::string_view unknown) -> ManagedWindow* {
    ManagedWindow* w = window(id);
    if (!w && !unknown.empty()) log::warn(kManagerLogTarget, "{}{}", unknown, id);
    return w;
  };
  const auto failed = [](std::string_view message, const std::expected<void, std::string>& result) {
    if (!result) log::error(kManagerLogTarget, "{}{}", message, result.error());
  };
  std::visit(
      [&](auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, request::CreateWindow>) {
          create_window(r);
        } else if constexpr (std::is_same_v<T, request::UpdateFramebufferViews>) {
          if (auto* w = find(r.window_id, "Requested framebuffer update for unknown window id: ")) {
            failed("Unable to update framebuffer views: ", w->set_framebuffer_views(std::move(r.views)));
          }
        } else if constexpr (std::is_same_v<T, request::UpdateFramebufferData>) {
          // A fresh sample replaces the one still waiting for its channel, so slow redraws do not
          // pile up old frames. With channels 1 and 2 waiting, an update for 2 and 3 leaves the
          // old 1 and the new 2 and 3.
          std::erase_if(pending_, [&](const FramebufferData& waiting) {
            return std::any_of(r.framebuffers.begin(), r.framebuffers.end(),
                               [&](const auto& fresh) { return fresh.first == waiting.channel; });
          });
          for (auto& [channel, sample] : r.framebuffers) pending_.push_back(FramebufferData{channel, std::move(sample)});
          // Samples belong to channels, not windows, so every visible window is asked to repaint.
          // The upload itself waits for handle_redraw.
          for (auto& [id, w] : windows_) {
            if (w->is_visible()) w->request_repaint();
          }
        } else if constexpr (std::is_same_v<T, request::ToggleMaximizeWindow>) {
          if (auto* w = find(r.window_id, "Requested maximize for unknown window id: ")) w->toggle_maximize();
        } else if constexpr (std::is_same_v<T, request::StartDraggingWindow>) {
          if (auto* w = find(r.window_id, "Requested dragging for unknown window id: ")) {
            failed("Unable to start dragging: ", w->start_dragging());
          }
        } else if constexpr (std::is_same_v<T, request::OpenDevTools>) {
          // No developer tools in this build.
        } else if constexpr (std::is_same_v<T, request::ShowWindow>) {
          if (auto* w = find(r.window_id, "Requested show for unknown window id: ")) {
            w->show();
            emit(manager_event::WindowVisibilityChanged{r.window_id, true});
          }
        } else if constexpr (std::is_same_v<T, request::HideWindow>) {
          if (auto* w = find(r.window_id, "Requested hide for unknown window id: ")) {
            w->hide();
            emit(manager_event::WindowVisibilityChanged{r.window_id, false});
          }
        } else if constexpr (std::is_same_v<T, request::CloseWindow>) {
          auto found = windows_.find(r.window_id);
          if (found != windows_.end()) {
            // Take the window out of the map before destroying it, so code run by its teardown no
            // longer finds it there.
            auto closing = std::move(found->second);
            windows_.erase(found);
            closing.reset();
          }
          // Sent for an unknown id too, so a repeated close is answered like the first.
          emit(manager_event::WindowClosed{r.window_id});
        } else if constexpr (std::is_same_v<T, request::MinimizeWindow>) {
          if (auto* w = find(r.window_id, "Requested minimize for unknown window id: ")) w->minimize();
        } else if constexpr (std::is_same_v<T, request::UpdateAppMenu>) {
          failed("Unable to update app menu: ", menus_.update_app_menu(std::move(r.items)));
        } else if constexpr (std::is_same_v<T, request::ShowContextMenu>) {
          if (auto* w = find(r.window_id, "Requested context menu for unknown window id: ")) {
            auto built = menus_.build_context_menu(r.items);
            if (!built) {
              log::error(kManagerLogTarget, "Unable to show context menu: {}", built.error());
            } else {
              // The menu is a local of this branch and is gone after the call, so the window must
              // not hold on to the reference.
              w->show_context_menu(*built);
            }
          }
        } else if constexpr (std::is_same_v<T, request::ShowMenu>) {
          if (auto* w = find(r.window_id, "Requested show menu for unknown window id: ")) {
            w->show_menu(menus_.secondary());
          }
        } else if constexpr (std::is_same_v<T, request::SetMinSize>) {
          if (auto* w = find(r.window_id, "Requested set min size for unknown window id: ")) {
            w->set_min_size(r.width, r.height);
          }
        } else if constexpr (std::is_same_v<T, request::SetSize>) {
          if (auto* w = find(r.window_id, "Requested set size for unknown window id: ")) w->set_size(r.width, r.height);
        } else if constexpr (std::is_same_v<T, request::SetPosition>) {
          if (auto* w = find(r.window_id, "Requested set position for unknown window id: ")) {
            failed("Unable to set position: ", w->set_position(r.position));
          }
        } else if constexpr (std::is_same_v<T, request::SetTransparency>) {
          if (auto* w = find(r.window_id, "Requested set transparency for unknown window id: ")) {
            // A request without a value makes the window opaque.
            w->set_transparency(r.transparency.value_or(0.0));
          }
        } else if constexpr (std::is_same_v<T, request::WatchdogPing>) {
          // The watchdog saw the event already.
        } else if constexpr (std::is_same_v<T, request::Shortcut>) {
          failed("Unable to handle shortcut: ", menus_.handle_shortcut(r.ctrl, r.shift, r.meta, r.alt, r.code));
        } else if constexpr (std::is_same_v<T, request::Exit>) {
          log::info(kManagerLogTarget, "Exit requested with status {}", r.status);
          // The loop's last request: the loop closes its queue to the watchdog's pings and ends.
          if (watchdog_) watchdog_disarm(*watchdog_);
          // This just stores the status. The caller of handle_packet ends the loop, and the
          // windows stay open until the core closes them.
          exit = r.status;
        } else if constexpr (std::is_same_v<T, request::ActivateWindow>) {
          if (auto* w = find(r.window_id, "Requested activate for unknown window id: ")) w->activate();
        } else if constexpr (std::is_same_v<T, request::RefreshState>) {
          emit(manager_event::StaleSnapshot{r.window_id});
        } else if constexpr (std::is_same_v<T, request::SendIpc>) {
          // Without a target the message goes to all windows, and a failure in one does not stop
          // the others. A target that no longer exists is passed over silently.
          if (r.target) {
            if (auto* w = find(*r.target, "")) failed("Unable to send IPC message: ", w->send_ipc(r.message));
          } else {
            for (auto& [id, w] : windows_) failed("Unable to send IPC message: ", w->send_ipc(r.message));
          }
        } else if constexpr (std::is_same_v<T, request::RequestWebviewScalingErrorCheck>) {
          if (auto* w = find(r.window_id, "")) {
            // The window gets the posting function so that the check can queue a request later
            // instead of answering in this call.
            auto started = w->check_webview_scaling(post_);
            if (!started) log::warn(kManagerLogTarget, "Unable to check webview scaling error: {}", started.error());
          }
        } else if constexpr (std::is_same_v<T, request::RequestWebviewResizeWorkaround>) {
          if (auto* w = find(r.window_id, "")) {
            failed("Unable to request webview resize workaround: ", w->apply_resize_workaround());
          }
        } else if constexpr (std::is_same_v<T, request::NotifyDragEvent>) {
          if (auto* w = find(r.window_id, "")) {
            failed("Unable to notify drag event to window: ", w->notify_drag_event(r.event));
          }
        } else if constexpr (std::is_same_v<T, request::ResetGpu>) {
          reset_gpu();
        } else if constexpr (std::is_same_v<T, request::RunOnMain>) {
          // The job runs right here, so a slow one holds up the requests after it. An empty job is
          // skipped.
          if (r.job) r.job();
        }
      },
      request);
}

// Creates a window, connects it to the textures, sizes it, gives it the menu, registers it and
// then answers. Only a failure of the platform ends this early; surface and resize errors are
// logged and the window is kept.
void WindowManagerCore::create_window(request::CreateWindow& create) {
  // The id is used up even if creation fails, so a later window does not get the same one.
  const WindowId id = ++last_window_id_;
  const auto answer = [&](std::expected<WindowId, WindowError> result) {
    // The reply is optional; without it the outcome shows up only in the log.
    if (!create.reply) return;
    if (!create.reply->send(std::move(result))) {
      log::error(kManagerLogTarget, "Unable to send window creation result: {}", "channel closed");
    }
  };
  auto made = platform_->create_window(id, create.options);
  if (!made) {
    log::error(kManagerLogTarget, "Unable to create window: {}", made.error());
    answer(std::unexpected(WindowError{made.error()}));
    return;
  }
  ManagedWindow& window = **made;
  if (gpu_) {
    if (auto reset = window.reset_surface(*gpu_); !reset) {
      log::error(kManagerLogTarget, "Unable to reset GPU surface: {}", reset.error());
    }
  } else {
    log::warn(kManagerLogTarget, "Requested window creation without GPU manager");
  }
  if (auto resized = window.resize(); !resized) log::error(kManagerLogTarget, "Unable to resize window: {}", resized.error());
  window.attach_app_menu(menus_.primary());
  // Ownership passes to the map before the id is sent out, so the id already names a window when
  // the requester learns it.
  windows_.emplace(id, std::move(*made));
  answer(id);
}

// Frees the old textures before making new ones, so the two do not exist side by side. Each window
// then has to be handed the new object, as the one it got before is gone. Samples in pending_ are
// left alone and go to the new textures.
void WindowManagerCore::reset_gpu() {
  log::info(kManagerLogTarget, "Resetting GPU manager...");
  gpu_.reset();
  gpu_ = std::make_unique<FramebufferTextures>();
  for (auto& [id, window] : windows_) {
    if (auto reset = window->reset_surface(*gpu_); !reset) {
      log::error(kManagerLogTarget, "Unable to reset GPU surface: {}", reset.error());
    }
  }
}

// The size is read after the window has resized, so the event carries the new one. Nothing is
// emitted when the resize fails.
void WindowManagerCore::resize(WindowId id, ManagedWindow& window, bool report) {
  auto resized = window.resize();
  if (!resized) {
    log::error(kManagerLogTarget, "Unable to resize window: {}", resized.error());
  } else if (report) {
    const LogicalSize size = window.logical_size();
    emit(manager_event::WindowResized{id, size.width, size.height});
  }
}

void WindowManagerCore::handle_window_event(NativeWindowId native, const native_window::WindowEvent& event) {
  namespace we = native_window::window_event;
  const auto* resized = std::get_if<we::Resized>(&event);
  const auto* moved = std::get_if<we::Moved>(&event);
  const auto* close = std::get_if<we::CloseRequested>(&event);
  const auto* scale = std::get_if<we::ScaleFactorChanged>(&event);
  const auto* theme = std::get_if<we::ThemeChanged>(&event);
  const auto* fullscreen = std::get_if<we::FullscreenChanged>(&event);
  // Other kinds of event leave here, before the watchdog record and the search through the
  // windows.
  if (!resized && !moved && !close && !scale && !theme && !fullscreen) return;
  if (watchdog_) watchdog_record_event(*watchdog_, "WindowEvent");
  const auto id = window_id_of(native);
  const auto unknown = [&](std::string_view text) { log::warn(kManagerLogTarget, "{}{}", text, native.value); };
  if (resized) {
    if (!id) return unknown("Requested resize for unknown internal window id: ");
    // The id was found in the same map a moment ago, so window() cannot return null here or in the
    // branches below.
    resize(*id, *window(*id), true);
    // The callback may be empty, as it is in the headless manager. It is called even when the
    // resize failed.
    if (schedule_scaling_check_) schedule_scaling_check_(*id);
  } else if (moved) {
    if (!id) return unknown("Received move event for unknown internal window id: ");
    auto position = window(*id)->outer_position();
    if (!position) {
      log::error(kManagerLogTarget, "Unable to get window position: {}", position.error());
    } else {
      emit(manager_event::WindowMoved{*id, position->first, position->second});
    }
  } else if (close) {
    if (!id) return unknown("Requested close for unknown internal window id: ");
    // This only passes the wish on. The window stays until a CloseWindow request arrives.
    emit(manager_event::CloseWindowRequested{*id});
  } else if (scale) {
    if (!id) return unknown("Requested scale factor change for unknown internal window id: ");
    // A scale change resizes the window without a WindowResized event.
    resize(*id, *window(*id), false);
  } else if (theme) {
    if (!id) return unknown("Requested theme change for unknown internal window id: ");
    if (auto refreshed = window(*id)->refresh_theme(); !refreshed) {
      log::error(kManagerLogTarget, "Unable to refresh theme: {}", refreshed.error());
    }
  } else if (fullscreen) {
    if (!id) return unknown("Requested fullscreen change for unknown internal window id: ");
    window(*id)->update_fullscreen_status(fullscreen->fullscreen);
  }
}

// Uploads waiting samples first and then draws the one window named, so the drawing sees the
// newest data. The uploads happen even when the native id turns out to be unknown.
void WindowManagerCore::handle_redraw(NativeWindowId native) {
  if (watchdog_) watchdog_record_event(*watchdog_, "RedrawRequested");
  if (!gpu_) {
    log::warn(kManagerLogTarget, "Requested redraw without GPU manager");
    return;
  }
  const auto t0 = platform_->now();
  // The list moves to a local so that pending_ can take back what the time budget leaves over.
  auto waiting = std::move(pending_);
  pending_.clear();
  for (size_t i = 0; i < waiting.size(); ++i) {
    // The budget is checked between uploads and does not interrupt one. With uploads of 12 ms the
    // checks see 0, 12, 24 and 36 ms, so three samples go through and the rest return to pending_
    // in their old order.
    if (platform_->now() - t0 > kUploadBudget) {
      pending_.assign(std::make_move_iterator(waiting.begin() + static_cast<std::ptrdiff_t>(i)),
                      std::make_move_iterator(waiting.end()));
      break;
    }
    auto& entry = waiting[i];
    auto frame = entry.sample ? entry.sample->frame_data() : std::nullopt;
    if (!frame) continue;  // a frame without pixels for the views
    auto pushed = metrics_.record(MetricKind::PushChannelData,
                                  [&] { return gpu_->update_framebuffer_data(entry.channel, std::move(*frame)); });
    // A failed upload is logged and its sample dropped; the channel gets data again with its next
    // update.
    if (!pushed) log::error(kManagerLogTarget, "Unable to push channel data: {}", pushed.error());
  }
  if (const auto id = window_id_of(native)) {
    auto drawn = metrics_.record(MetricKind::Redraw, [&] { return window(*id)->redraw(); });
    if (!drawn) log::error(kManagerLogTarget, "Unable to redraw window: {}", drawn.error());
  } else {
    log::warn(kManagerLogTarget, "Requested redraw for unknown internal window id: {}", native.value);
  }
  const auto now = platform_->now();
  // Checked during redraws only, so a program that draws nothing logs no metrics.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - last_metrics_report_) >= kMetricsReportInterval) {
    log::info(kMetricsLogTarget, "{}", metrics_.report());
    last_metrics_report_ = now;
  }
}

// Sorts opened URLs into deep links and local files. Each URL is judged by itself: a bad one is
// logged and the next one is still handled.
void WindowManagerCore::handle_opened(const std::vector<std::string>& urls) {
  if (watchdog_) watchdog_record_event(*watchdog_, "Opened");
  for (const auto& url : urls) {
    const auto colon = url.find(':');
    std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
    // Schemes are compared in lower case, while a deep link event carries the URL as it came.
    // Taking the character as unsigned keeps bytes above 127 from reaching tolower as negative
    // numbers.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme == "ostrel" || scheme == "ostrel-dev") {
      emit(manager_event::DeepLinkRequested{url});
      continue;
    }
    // file:///path or file://localhost/path give a local path; another host a network share.
    std::optional<std::filesystem::path> path;
    std::string error = "not a file URL";
    // colon is a valid index here because an URL without one has an empty scheme. The form
    // file:/path, without the double slash, is refused.
    if (scheme == "file" && url.compare(colon, 3, "://") == 0) {
      const std::string rest = url.substr(colon + 3);
      const auto slash = rest.find('/');
      const std::string host = slash == std::string::npos ? rest : rest.substr(0, slash);
      const std::string encoded = slash == std::string::npos ? "/" : rest.substr(slash);
      std::string decoded;
      bool bad = false;
      for (size_t i = 0; i < encoded.size(); ++i) {
        // A percent sign needs two hex digits after it inside the string. One cut short at the
        // end, or followed by something else, makes the whole URL invalid.
        if (encoded[i] == '%' && i + 2 < encoded.size() + 0 && std::isxdigit(static_cast<unsigned char>(encoded[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(encoded[i + 2]))) {
          decoded.push_back(static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16)));
          // Skips the two digits; the loop's own step passes the percent sign.
          i += 2;
        } else if (encoded[i] == '%') {
          bad = true;
          break;
        } else {
          decoded.push_back(encoded[i]);
        }
      }
      if (bad) {
        error = "invalid percent-encoding";
      } else if (host.empty() || host == "localhost") {
        path = std::filesystem::path(decoded);
      } else {
        path = std::filesystem::path("//" + host + decoded);
      }
    }
    if (!path) {
      log::warn(kManagerLogTarget, "Unable to convert URL to file path: {}, {}", url, error);
      continue;
    }
    std::error_code ec;
    (void)std::filesystem::status(*path, ec);
    // The error_code forms do not throw on file system errors; a path whose state cannot be read
    // is treated like a missing one.
    if (ec || !std::filesystem::exists(*path, ec)) {
      log::warn(kManagerLogTarget, "Unable to open non-existing file: \"{}\"", path->string());
      continue;
    }
    emit(manager_event::OpenFileRequested{*path});
  }
}

}  // namespace ostrel::window
