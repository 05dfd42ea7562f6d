#pragma once
// The window manager's event handling without the toolkit: window ids, the request table, stale
// frame requests, the frames waiting for upload and their per-redraw budget, the native window
// events, opened URLs and the manager events they give. The GTK manager drives it from its event
// loop with GTK windows behind `ManagedWindow`; the headless manager with windows that are only
// ids; the tests with recording fakes.
//
// Also here: the arithmetic of the window operations (sizes, minimum sizes, transparency,
// placement on the monitors, the scaling check, drag scripts), which the windows use.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/menu/menu.hpp"
#include "ostrel/native_window/events.hpp"
#include "ostrel/window/watchdog.hpp"
#include "ostrel/window/window_menu.hpp"
#include "window/window_manager.hpp"

namespace ostrel::window {

using NativeWindowId = native_window::WindowId;

// ---- the arithmetic of the window operations -------------------------------------------------------

// A monitor's full rectangle in physical pixels.
struct MonitorRect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const MonitorRect&, const MonitorRect&) = default;
};

// Where `set_window_position` puts a window of outer size `window_width` x `window_height`: the
// target of the position, or, when the window would not lie wholly on one monitor, the target of
// the fallback (recursively) or the centre of the primary monitor (the one holding (0, 0)).
// `repositioned` counts the times the window was found outside every monitor.
std::expected<std::pair<double, double>, std::string> place_window(const WindowPosition& position,
                                                                   const std::vector<MonitorRect>& monitors,
                                                                   double window_width, double window_height,
                                                                   int* repositioned = nullptr);

// The new logical inner size of `SetSize` on a window of client size `client_width` x
// `client_height` (physical) at `scale`: a negative value keeps the current logical size.
LogicalSize window_size_values(double client_width, double client_height, double scale, int32_t width,
                               int32_t height);
// The new logical minimum size of `SetMinSize`: a negative value keeps the current minimum of
// that dimension (10 when the window has no minimum in either dimension).
LogicalSize window_min_size_values(std::optional<LogicalSize> current, int32_t width, int32_t height);
// A logical size a page asked for, held to what the window can show: each side at most the
// monitor's work area (and GDK's 32767), a minimum size from 0, an inner size from 1. `held` is
// set when a side had to change.
LogicalSize held_window_size(LogicalSize requested, LogicalSize work_area, bool minimum, bool* held = nullptr);
// The constant alpha of a window of transparency `t`: (1 - t) * 255, limited to 0..255, truncated.
uint8_t transparency_alpha(double t);
// The logical inner width the scaling check compares with the page's: round(width / scale).
int64_t logical_inner_width(double client_width, double scale);
// The page's "window.innerWidth" result text as a signed 32-bit integer (sign, then digits).
std::optional<int32_t> parse_inner_width(std::string_view text);
// More than 10 pixels apart.
bool is_scaling_issue(int32_t js_width, int64_t logical_width);
// The page script of a drag event over a client area of `width` x `height` physical pixels.
std::expected<std::string, std::string> drag_event_script(const DragDropEvent& event, double width, double height);

// ---- the windows as the manager sees them --------------------------------------------------------

// The operations the manager calls on one window. A missing GPU surface is never an error: such
// operations log their warning and succeed.
class ManagedWindow {
 public:
  virtual ~ManagedWindow() = default;
  virtual NativeWindowId native_id() const = 0;
  virtual bool is_visible() const = 0;
  // An internal-paint invalidation: the loop then delivers RedrawRequested.
  virtual void request_repaint() = 0;
  virtual std::expected<void, std::string> resize() = 0;
  virtual LogicalSize logical_size() const = 0;
  virtual std::expected<std::pair<double, double>, std::string> outer_position() const = 0;
  virtual std::expected<void, std::string> redraw() = 0;
  virtual std::expected<void, std::string> set_framebuffer_views(std::vector<FramebufferView> views) = 0;
  virtual std::expected<void, std::string> refresh_theme() = 0;
  virtual void update_fullscreen_status(bool fullscreen) = 0;
  virtual void toggle_maximize() = 0;
  virtual void minimize() = 0;
  virtual std::expected<void, std::string> start_dragging() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void activate() = 0;
  virtual void set_min_size(int32_t width, int32_t height) = 0;
  virtual void set_size(int32_t width, int32_t height) = 0;
  virtual std::expected<void, std::string> set_position(const WindowPosition& position) = 0;
  virtual void set_transparency(double transparency) = 0;
  virtual std::expected<void, std::string> send_ipc(const json::Value& message) = 0;
  virtual std::expected<void, std::string> notify_drag_event(const DragDropEvent& event) = 0;
  // Starts the check; its result posts `RequestWebviewResizeWorkaround` through `post` later.
  virtual std::expected<void, std::string> check_webview_scaling(std::function<bool(WindowRequestPacket)> post) = 0;
  virtual std::expected<void, std::string> apply_resize_workaround() = 0;
  // Drops the window's surface and makes one on `gpu` (with the window's views).
  virtual std::expected<void, std::string> reset_surface(FramebufferTextures& gpu) = 0;
  // The application menu (the menu manager's primary menu) as the window's menu bar.
  virtual void attach_app_menu(menu::Menu& menu) = 0;
  virtual void show_context_menu(const menu::Menu& menu) = 0;
  virtual void show_menu(const menu::Menu& menu) = 0;
};

// What the manager needs of its toolkit besides the windows.
class ManagerPlatform {
 public:
  virtual ~ManagerPlatform() = default;
  virtual std::expected<std::unique_ptr<ManagedWindow>, std::string> create_window(WindowId id,
                                                                                    const WindowOptions& options) = 0;
  virtual std::chrono::steady_clock::time_point now() const = 0;
};

struct ManagerCoreParts {
  ManagerPlatform* platform = nullptr;
  async::BroadcastSender<WindowManagerEvent> events;
  // Posts into the manager's own loop (the event-loop proxy); false when the loop is gone.
  std::function<bool(WindowRequestPacket)> post;
  // Hands a resized window to the scaling manager; may be empty.
  std::function<void(WindowId)> schedule_scaling_check;
  // Told about every event the loop delivers, and disarmed as the loop handles Exit; may be null.
  std::shared_ptr<WatchdogState> watchdog;
};

class WindowManagerCore {
 public:
  explicit WindowManagerCore(ManagerCoreParts parts);
  ~WindowManagerCore();

  // One request from the loop; an exit status when it asked the loop to end.
  std::optional<int> handle_packet(WindowRequestPacket packet);
  void handle_window_event(NativeWindowId native, const native_window::WindowEvent& event);
  void handle_redraw(NativeWindowId native);
  void handle_opened(const std::vector<std::string>& urls);
  // Drops every window (their pages and surfaces go with them).
  void close_all();

  void set_schedule_scaling_check(std::function<void(WindowId)> schedule) {
    schedule_scaling_check_ = std::move(schedule);
  }
  std::shared_ptr<WatchdogState> watchdog() const { return watchdog_; }

  // For the tests and the GTK manager's look-ups.
  ManagedWindow* window(WindowId id) const;
  std::optional<WindowId> window_id_of(NativeWindowId native) const;
  size_t pending_frame_count() const { return pending_.size(); }
  const std::vector<FramebufferData>& pending_frames() const { return pending_; }
  int skipped_requests() const { return skipped_; }
  FramebufferTextures* gpu() const { return gpu_.get(); }
  MenuManager& menus() { return menus_; }

 private:
  void execute(WindowRequest request, std::optional<int>& exit);
  void create_window(request::CreateWindow& create);
  void reset_gpu();
  void resize(WindowId id, ManagedWindow& window, bool report);
  void emit(WindowManagerEvent event) const;

  ManagerPlatform* platform_;
  async::BroadcastSender<WindowManagerEvent> events_;
  std::function<bool(WindowRequestPacket)> post_;
  std::function<void(WindowId)> schedule_scaling_check_;
  std::shared_ptr<WatchdogState> watchdog_;
  MenuManager menus_;
  std::unique_ptr<FramebufferTextures> gpu_;
  std::vector<FramebufferData> pending_;
  std::chrono::steady_clock::time_point last_metrics_report_;
  std::chrono::steady_clock::time_point last_skip_report_;
  EventLoopMetrics metrics_;
  std::map<WindowId, std::unique_ptr<ManagedWindow>> windows_;
  int skipped_ = 0;
  WindowId last_window_id_ = 0;
};

}  // namespace ostrel::window
