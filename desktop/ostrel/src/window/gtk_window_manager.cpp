// The window manager on GTK: the manager's event handler on the native event loop of the main
// thread, native windows holding each a WebKitGTK page over its video views, the application
// menu as their menu bars, resize bands along the edges of undecorated windows, and the threads
// that feed the loop (menu clicks, the scaling checks, the watchdog).
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "ostrel/json/write.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/menu/menu_gtk.hpp"
#include "ostrel/native_window/event_loop.hpp"
#include "ostrel/native_window/window.hpp"
#include "ostrel/window/app_window.hpp"
#include "ostrel/window/watchdog.hpp"
#include "window/file_drops.hpp"
#include "window/manager_core.hpp"
#include "window/resize_borders.hpp"
#include "window/scaling_manager.hpp"
#include "window/window_icon.hpp"


namespace ostrel::window {

namespace nw = native_window;

namespace {

// The loop's user event: a shared packet, so the event stays copyable.
struct PacketEvent {
  // The handler moves the packet out through this pointer, so a copy of the event looked at
  // afterwards shares an already emptied packet.
  std::shared_ptr<WindowRequestPacket> packet;
  // Compares the pointers, not the requests: two events are equal when they share one packet, or
  // when both hold none.
  bool operator==(const PacketEvent&) const = default;
};
using Loop = nw::EventLoop<PacketEvent>;

// Dark means that GTK's prefer-dark setting is on or that the theme's name contains "dark" in any
// letter case, so "Adwaita-dark" counts even with the setting off. Without default settings the
// answer is light.
bool theme_is_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  // g_object_get hands out its own copy of the theme name, which is why it is freed below; the
  // closing nullptr ends the property list.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  bool dark = prefer_dark;
  if (name) {
    std::string lower(name);
    // The step through unsigned char is needed because tolower is undefined for negative values,
    // which plain char gives for non-ASCII bytes.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    dark = dark || lower.find("dark") != std::string::npos;
    g_free(name);
  }
  return dark;
}

// Windows need a visual with an alpha channel for the video views to show through the
// transparent parts of the page; the visual must be set before the window is realised, which
// the native layer does while it builds the window. The hook gives it to windows built while
// `g_building_app_window` is set, at their first child (the native layer adds its box before
// realising).
bool g_building_app_window = false;

// An emission hook sees the "add" signal of all containers in the process, so it has to filter:
// the flag must be up, and the instance (the first signal parameter) must be a window that is not
// realised yet. It returns TRUE on each path because FALSE would remove the hook and later windows
// would get no alpha channel.
gboolean set_rgba_visual_hook(GSignalInvocationHint*, guint n, const GValue* params, gpointer) {
  if (!g_building_app_window || n == 0) return TRUE;
  GObject* instance = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (!GTK_IS_WINDOW(instance) || gtk_widget_get_realized(GTK_WIDGET(instance))) return TRUE;
  // A screen without an RGBA visual gives null here, and the window then keeps its default visual.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(instance)))) {
    gtk_widget_set_visual(GTK_WIDGET(instance), rgba);
  }
  return TRUE;
}

// The function-local static makes the registration happen once, at the first window; a second hook
// would only repeat the work at each "add".
void install_rgba_visual_hook() {
  static const bool installed = [] {
    g_signal_add_emission_hook(g_signal_lookup("add", GTK_TYPE_CONTAINER), 0, set_rgba_visual_hook, nullptr, nullptr);
    return true;
  }();
  (void)installed;
}

class GtkWindowManagerImpl;

// One application window: the native window, the page inside it and the helpers attached to both.
// It is built without a page, and create_window must call set_app before the other methods are
// used, since apart from resize and the destructor they dereference the page unchecked. The
// manager pointer is not owned and must stay valid until the destructor has run, because the
// destructor calls back into it.
class GtkManagedWindow final : public ManagedWindow {
 public:
  GtkManagedWindow(WindowId id, std::unique_ptr<nw::NativeWindow> native, bool exclude_from_capture,
                   std::optional<LogicalSize> min_size, GtkWindowManagerImpl* manager)
      : id_(id),
        native_(std::move(native)),
        exclude_from_capture_(exclude_from_capture),
        min_size_(min_size),
        manager_(manager) {}
  ~GtkManagedWindow() override;

  // The page arrives after construction because it is created inside the content container of a
  // native window that must already exist.
  void set_app(std::unique_ptr<AppWindow> app) { app_ = std::move(app); }
  AppWindow& app() { return *app_; }
  nw::NativeWindow& native() { return *native_; }
  void set_borders(std::unique_ptr<ResizeBorders> borders) { borders_ = std::move(borders); }
  void set_drops(std::unique_ptr<FileDrops> drops) { drops_ = std::move(drops); }

  NativeWindowId native_id() const override { return native_->id(); }
  bool is_visible() const override { return gtk_widget_get_visible(GTK_WIDGET(native_->gtk_window())); }
  void request_repaint() override { native_->request_redraw(); }
  std::expected<void, std::string> resize() override {
    // The page and the views follow the window's client area through the GTK layout.
    if (app_) app_->redraw();
    return {};
  }
  // The size includes the window manager's frame, unlike inner_size. GDK reports it in application
  // pixels, so no scale factor is applied here and set_position multiplies by it later. Before the
  // window has a GDK window the result is a default LogicalSize.
  LogicalSize logical_size() const override {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(native_->gtk_window()));
    if (!gdk) return {};
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    return LogicalSize{double(frame.width), double(frame.height)};
  }
  std::expected<std::pair<double, double>, std::string> outer_position() const override {
    const auto p = native_->outer_position();
    return std::pair<double, double>{double(p.x), double(p.y)};
  }
  std::expected<void, std::string> redraw() override {
    app_->redraw();
    return {};
  }
  std::expected<void, std::string> set_framebuffer_views(std::vector<FramebufferView> views) override {
    // The list is kept even when there is no GPU surface yet, so that reset_surface can apply it
    // later; it is copied here because the call below moves the argument away.
    views_ = views;
    if (gpu_) {
      app_->surface().update_framebuffer_views(std::move(views), *gpu_);
    } else {
      log::warn(kWebViewLogTarget, "Requested update framebuffer views without GPU surface");
    }
    native_->request_redraw();
    return {};
  }
  // The theme is read again at each call, then given to the page as a class on its body and to the
  // AppWindow as a flag, and a redraw is requested so the change shows.
  std::expected<void, std::string> refresh_theme() override {
    const bool dark = theme_is_dark();
    app_->run_script(dark ? "document.body.classList.add('dark');" : "document.body.classList.remove('dark');");
    app_->set_dark(dark);
    native_->request_redraw();
    return {};
  }
  void update_fullscreen_status(bool fullscreen) override {
    app_->run_script(std::string("window.ostrel.fullscreen.updateFullscreenStatus(") + (fullscreen ? "true" : "false") +
                     ")");
  }
  void set_maximizable(bool maximizable) { maximizable_ = maximizable; }
  // Two conditions must both hold: the option given at creation and the native window's own
  // MAXIMIZABLE flag. The new state is the opposite of the current MAXIMIZED flag.
  void toggle_maximize() override {
    const auto flags = native_->flags();
    if (!maximizable_ || !nw::has(flags, nw::WindowFlags::MAXIMIZABLE)) return;
    native_->set_maximized(!nw::has(flags, nw::WindowFlags::MAXIMIZED));
  }
  void minimize() override { native_->set_minimized(true); }
  // The request comes from the page through the queue, so no GTK button event is at hand. The
  // pointer's position in root coordinates is read from the seat instead, and the window manager
  // is asked to start a move as if button 1 had been pressed there.
  std::expected<void, std::string> start_dragging() override {
    GtkWidget* widget = GTK_WIDGET(native_->gtk_window());
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::unexpected(std::string("no pointer to drag the window with"));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(native_->gtk_window(), 1, x, y, GDK_CURRENT_TIME);
    return {};
  }
  void show() override { native_->set_visible(true); }
  void hide() override { native_->set_visible(false); }
  // Hidden and minimised windows are left as they are, so this does not bring them back; a window
  // that is already active is not focused again.
  void activate() override {
    const auto flags = native_->flags();
    if (!is_visible() || nw::has(flags, nw::WindowFlags::MINIMIZED)) return;
    if (gtk_window_is_active(native_->gtk_window())) return;
    native_->focus();
  }
  // The held value replaces min_size_, so the next request is worked out from the limit really in
  // force. The current inner size is then requested again in the physical pixels it was read in,
  // which avoids a conversion through the scale factor.
  void set_min_size(int32_t width, int32_t height) override {
    const LogicalSize values = held_size(window_min_size_values(min_size_, width, height), true, "set min size",
                                         width, height);
    min_size_ = values;
    native_->set_min_inner_size(nw::Size::logical(values.width, values.height));
    const auto inner = native_->inner_size();
    native_->set_inner_size(nw::Size::physical(inner.width, inner.height));
  }
  // The current inner size is physical while the request is in logical pixels, so the scale factor
  // goes along with it; the result is logical again. The minimum flag is false here and true in
  // set_min_size.
  void set_size(int32_t width, int32_t height) override {
    const auto inner = native_->inner_size();
    const LogicalSize values =
        held_size(window_size_values(inner.width, inner.height, native_->scale_factor(), width, height), false,
                  "set size", width, height);
    native_->set_inner_size(nw::Size::logical(values.width, values.height));
  }
  // The work area of the window's monitor, in logical pixels (none without a GDK window).
  LogicalSize work_area() const {
    // The monitor is looked for in order: the one the window is on, the display's primary one,
    // then the first one. The primary step can find nothing, since a display need not name a
    // primary monitor. Without a GDK window the default display is used and the search starts at
    // its primary monitor, so a default size is returned only when no monitor is found.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(native_->gtk_window()));
    GdkDisplay* display = gdk ? gdk_window_get_display(gdk) : gdk_display_get_default();
    GdkMonitor* monitor = nullptr;
    if (display && gdk) monitor = gdk_display_get_monitor_at_window(display, gdk);
    if (display && !monitor) monitor = gdk_display_get_primary_monitor(display);
    if (display && !monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return {};
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return LogicalSize{double(area.width), double(area.height)};
  }
  // A size a page asked for, held to what the window can show; a held request is logged with it.
  LogicalSize held_size(LogicalSize values, bool minimum, std::string_view what, int32_t width, int32_t height) {
    const LogicalSize area = work_area();
    bool held = false;
    const LogicalSize out = held_window_size(values, area, minimum, &held);
    if (held) {
      log::warn(kManagerLogTarget, "Window {}: the {} request {}x{} is held to {}x{} (the monitor's work area is {}x{})",
                id_, what, width, height, out.width, out.height, area.width, area.height);
    }
    return out;
  }
  // Monitors are in physical pixels and the frame in logical ones, so the frame is multiplied by
  // the scale factor before place_window compares them: an 820x630 frame at scale 2 is placed as
  // 1640x1260.
  std::expected<void, std::string> set_position(const WindowPosition& position) override {
    std::vector<MonitorRect> monitors;
    for (const auto& m : nw::available_monitors()) {
      monitors.push_back(MonitorRect{double(m.position.x), double(m.position.y), double(m.size.width),
                                     double(m.size.height)});
    }
    const double scale = native_->scale_factor();
    LogicalSize outer = logical_size();
    // A size asked for just before (SetSize, then SetPosition) is not on the X window yet: the
    // frame is placed with the inner size GTK is about to apply, so that an anchored window is
    // not pushed past the monitor's edge by its old size.
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(native_->gtk_window()))) {
      // Adding the difference between requested and current inner size keeps the decorations in
      // the sum. With an 800x630 frame around an 800x600 client area and 1000x700 requested, the
      // frame becomes 800+200 by 630+100, that is 1000x730.
      int requested_width = 0, requested_height = 0;
      gtk_window_get_size(native_->gtk_window(), &requested_width, &requested_height);
      outer.width += double(requested_width - gdk_window_get_width(gdk));
      outer.height += double(requested_height - gdk_window_get_height(gdk));
    }
    auto target = place_window(position, monitors, outer.width * scale, outer.height * scale);
    if (!target) return std::unexpected(target.error());
    // The conversion to int32_t cuts toward zero, so -10.7 becomes -10.
    native_->set_outer_position(nw::PixelPosition<int32_t>{int32_t(target->first), int32_t(target->second)});
    return {};
  }
  void set_transparency(double transparency) override {
    // GTK takes an opacity from 0 to 1, so the alpha is divided by 255.0; the floating-point
    // divisor matters, as an integer one could drop the fraction.
    gtk_widget_set_opacity(GTK_WIDGET(native_->gtk_window()), transparency_alpha(transparency) / 255.0);
  }
  std::expected<void, std::string> send_ipc(const json::Value& message) override {
    app_->forward(json::print(message));
    return {};
  }
  std::expected<void, std::string> notify_drag_event(const DragDropEvent& event) override {
    // The positions are the page's, so the ratios are of the page's size (a menu bar may sit
    // above it), in physical pixels.
    GtkWidget* view = GTK_WIDGET(app_->web_view());
    // Allocations are in application pixels, while the drag positions are physical. An 800 pixel
    // wide view at scale 2 is therefore passed on as 1600, so that a position of 400 lies a
    // quarter of the way across.
    const int scale = gtk_widget_get_scale_factor(view);
    auto script = drag_event_script(event, double(gtk_widget_get_allocated_width(view)) * scale,
                                    double(gtk_widget_get_allocated_height(view)) * scale);
    if (!script) return std::unexpected("Failed to notify drag event: " + script.error());
    app_->run_script(*script);
    return {};
  }
  // Asks the page for its own width and compares it with the native one when the answer arrives.
  // The callback holds copies of the id, width and scale and no pointer to this window, so the
  // window may be gone by then.
  std::expected<void, std::string> check_webview_scaling(std::function<bool(WindowRequestPacket)> post) override {
    const double scale = native_->scale_factor();
    const int64_t width = logical_inner_width(native_->inner_size().width, scale);
    app_->run_script("window.innerWidth", [id = id_, width, scale, post = std::move(post)](auto result) {
      // A failed script takes the same path as an answer: its error text does not parse as a width
      // and ends up in the log message below.
      const std::string text = result ? *result : result.error();
      const auto js = parse_inner_width(text);
      if (!js) {
        log::error(kWebViewLogTarget, "Failed to parse inner width for webview resize workaround: {}", text);
        return;
      }
      if (!is_scaling_issue(*js, width)) return;
      log::warn(kWebViewLogTarget,
                "Detected scaling issue with webview JS context. Window inner width: {}, JS inner width: {}, scale "
                "factor: {}",
                width, *js, scale);
      // The repair is requested by window id through the queue instead of being done here, so it
      // is handled as a packet on the loop. A false result means that the loop no longer takes
      // packets.
      if (!post(window_request_packet_new(request::RequestWebviewResizeWorkaround{id}))) {
        log::error(kManagerLogTarget, "Unable to send event for webview resize workaround: {}",
                   "Tried to wake up a closed `EventLoop`");
      }
    });
    return {};
  }
  // Asks for one pixel more than the present width, for instance 801 for a view of 800, then
  // withdraws the request. The -1 values are essential: GTK treats a size request as a minimum, so
  // a leftover one would keep the window from shrinking below it.
  std::expected<void, std::string> apply_resize_workaround() override {
    GtkWidget* view = GTK_WIDGET(app_->web_view());
    const int width = gtk_widget_get_allocated_width(view), height = gtk_widget_get_allocated_height(view);
    gtk_widget_set_size_request(view, width + 1, height);
    gtk_widget_set_size_request(view, -1, -1);
    gtk_widget_queue_resize(view);
    return {};
  }
  // Keeps a pointer to the textures, so they must outlive this window or be replaced by another
  // call: the destructor still uses them to clear the views. The page gets the textures first,
  // then the last list of views, which may have been set before any GPU surface existed.
  std::expected<void, std::string> reset_surface(FramebufferTextures& gpu) override {
    log::info(kWebViewLogTarget, "Resetting GPU surface for window {}", native_->id().value);
    gpu_ = &gpu;
    app_->set_textures(&gpu);
    app_->surface().update_framebuffer_views(views_, gpu);
    return {};
  }
  void attach_app_menu(menu::Menu& menu) override;
  void show_context_menu(const menu::Menu& menu) override;
  void show_menu(const menu::Menu& menu) override { show_context_menu(menu); }

  menu::MenuBar* bar() const { return bar_.get(); }

 private:
  menu::PredefinedActions actions();

  WindowId id_;
  std::unique_ptr<nw::NativeWindow> native_;
  std::unique_ptr<AppWindow> app_;
  // Null for windows with decorations, which are resized by their own frame.
  std::unique_ptr<ResizeBorders> borders_;
  std::unique_ptr<FileDrops> drops_;
  // Null until attach_app_menu succeeds; rebuild_menu_bars passes over windows without a bar.
  std::unique_ptr<menu::MenuBar> bar_;
  // Borrowed, and null until the first reset_surface.
  FramebufferTextures* gpu_ = nullptr;
  // The last list asked for, kept so that it can be applied again to a new surface.
  std::vector<FramebufferView> views_;
  bool exclude_from_capture_ = false;
  bool maximizable_ = true;
  std::optional<LogicalSize> min_size_;
  // Not owned; the manager destroys its core, and the windows with it, before its own members go.
  GtkWindowManagerImpl* manager_;
};

// Plays two parts: the window manager the caller runs, and the platform through which the core
// creates windows and reads the time. The core lives only inside run, so methods that can be
// reached outside that span check core_ first.
class GtkWindowManagerImpl final : public WindowManager, public ManagerPlatform {
 public:
  GtkWindowManagerImpl(std::unique_ptr<Loop> loop, WindowHandle handle, std::unique_ptr<WebViewHost> host,
                       app::MainUITarget target, std::string version, std::optional<ExitSignalFds> signals)
      : loop_(std::move(loop)),
        handle_(std::move(handle)),
        host_(std::move(host)),
        target_(target),
        version_(std::move(version)),
        signals_(signals) {
    auto proxy = loop_->create_proxy();
    // Packets pushed to the queue from any thread are wrapped and sent on through the loop's
    // proxy, which is how they reach the handler in run. The returned value tells the queue
    // whether the loop accepted the packet.
    handle_.queue()->set_forwarder([proxy](WindowRequestPacket& packet) {
      auto sent = proxy.send(PacketEvent{std::make_shared<WindowRequestPacket>(std::move(packet))});
      return sent.has_value();
    });
  }

  // The queue is closed first so that nothing new is accepted during teardown. The core goes while
  // windows_ still exists, because a window's destructor calls forget. The signal descriptor
  // belongs to the manager from construction on and is closed here.
  ~GtkWindowManagerImpl() override {
    handle_.queue()->close();
    core_.reset();
    if (signals_ && signals_->signal_fd >= 0) ::close(signals_->signal_fd);
  }

  // ---- the platform ----
  std::expected<std::unique_ptr<ManagedWindow>, std::string> create_window(WindowId id,
                                                                            const WindowOptions& options) override;
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }

  // Sets up the helpers, runs the loop until a packet yields an exit code, then takes things down
  // in a fixed order: watchdog, signal sources, queue, menu thread, windows, core. The lambdas
  // below refer to locals of this method, so their users must be gone before it returns.
  int run() override {
    log::info(kManagerLogTarget, "Running the GTK event loop");
    auto queue = handle_.queue();
    auto post = [queue](WindowRequestPacket packet) { return queue->push(std::move(packet)); };
    std::shared_ptr<WatchdogState> watchdog;
    // The core disarms the watchdog as it handles Exit, before the queue closes to the pings; the
    // thread is ended below once the loop has returned, before any of the teardown.
    std::unique_ptr<WatchdogThread> watchdog_thread;
    // A ping travels through the same queue and loop as other requests, so it is answered only if
    // the loop is really handling packets. A failure to start the watchdog is logged and the loop
    // runs without one.
    auto started = start_watchdog([queue]() -> std::expected<void, std::string> {
      if (!queue->push(window_request_packet_new(request::WatchdogPing{}))) {
        return std::unexpected(std::string("Tried to wake up a closed `EventLoop`"));
      }
      return {};
    });
    if (started) {
      watchdog_thread = std::move(*started);
      watchdog = watchdog_thread->state();
    } else {
      log::error(kManagerLogTarget, "failed to start the event loop watchdog: {}", started.error());
    }
    core_ = std::make_unique<WindowManagerCore>(ManagerCoreParts{this, handle_.manager_events(), post, {}, watchdog});
    core_->menus().primary().on_change = [this] { rebuild_menu_bars(); };
    menu::set_submenu_change_listener([this] { rebuild_menu_bars(); });
    auto scaling = start_scaling_manager(post);
    // The core keeps a reference to the local `scaling`; this holds because the core is reset
    // before this method returns.
    core_->set_schedule_scaling_check([&scaling](WindowId id) { schedule_scaling_check(scaling, id); });

    // Menu clicks reach the manager's subscribers from their own thread.
    std::atomic<bool> stop_menus{false};
    std::thread menus([events = handle_.manager_events(), &stop_menus] {
      while (!stop_menus.load()) {
        // The wait ends after 200 ms without a click so that the stop flag is looked at again;
        // without a limit the join at the end could block until the next click.
        if (auto clicked = menu::menu_event_receiver().recv(std::chrono::milliseconds(200))) {
          send_manager_event(events, manager_event::MenuClicked{clicked->id.value});
        }
      }
    });

    std::vector<guint> sources;
    if (signals_) {
      // Both sources are attached to GLib's default main context and carry a pointer to this
      // manager, which is why their ids are kept for removal after the loop.
      sources.push_back(g_unix_fd_add(signals_->signal_fd, G_IO_IN, on_signal, this));
      sources.push_back(g_unix_fd_add(signals_->pipe_fd, G_IO_IN, on_signal_pipe, this));
    }
    const int status = loop_->run([this](nw::Event<PacketEvent> event, const nw::EventLoopTarget&, nw::LoopControl& control) {
      // Once Exit is set it must stay: an event delivered afterwards would otherwise turn it back
      // into Wait and the loop would go on.
      if (!std::holds_alternative<nw::control::Exit>(control)) control = nw::control::Wait{};
      if (auto* user = std::get_if<nw::event::User<PacketEvent>>(&event.value)) {
        if (!user->value.packet) return;
        // A value from the core is the process's exit status and ends the loop. Closing the queue
        // right away makes later pushes fail, so senders learn that the loop is going instead of
        // waiting for a packet to be handled.
        if (auto exit = core_->handle_packet(std::move(*user->value.packet))) {
          handle_.queue()->close();
          control = nw::control::Exit{*exit};
        }
      } else if (auto* window = std::get_if<nw::event::Window>(&event.value)) {
        core_->handle_window_event(window->window_id, window->event);
      } else if (auto* redraw = std::get_if<nw::event::RedrawRequested>(&event.value)) {
        core_->handle_redraw(redraw->window_id);
      } else if (auto* opened = std::get_if<nw::event::Opened>(&event.value)) {
        core_->handle_opened(opened->urls);
      }
    });
    // The loop has ended: nothing it does from here on is watched.
    watchdog_thread.reset();
    // Sources left behind would stay in the main context with a pointer to this manager.
    for (guint source : sources) g_source_remove(source);
    // Covers a loop that ended without an Exit packet from the core, where the queue is still
    // open.
    handle_.queue()->close();
    stop_menus.store(true);
    // The thread refers to the local stop flag, so it must have ended before this method returns;
    // this takes up to about 200 ms when no click is waiting.
    menus.join();
    core_->menus().primary().on_change = nullptr;
    menu::set_submenu_change_listener(nullptr);
    // Windows go while the loop's context still exists.
    core_->close_all();
    core_.reset();
    return status;
  }

  // Called when the primary menu or a submenu changes. The bars are rebuilt from the menu, and a
  // bar without entries is hidden so it takes no space above the page.
  void rebuild_menu_bars() {
    if (!core_) return;
    const bool empty = core_->menus().primary().items().empty();
    for (GtkManagedWindow* window : windows_) {
      if (!window->bar()) continue;
      window->bar()->rebuild();
      gtk_widget_set_visible(window->bar()->widget(), !empty);
    }
  }
  // Erasing a window that is not in the list does nothing, so this may be called for windows that
  // had no menu bar. While core_.reset() runs, core_ is already null, so a window destroyed at
  // that point does not touch the menus of the core being destroyed.
  void forget(GtkManagedWindow* window) {
    std::erase(windows_, window);
    // A menu bar that goes takes the menu's listeners with it.
    if (core_) {
      core_->menus().primary().on_change = [this] { rebuild_menu_bars(); };
      menu::set_submenu_change_listener([this] { rebuild_menu_bars(); });
    }
  }
  // Adds without looking for duplicates, so attach_app_menu calls forget first. The pointer is raw
  // and must be taken out again by the window's destructor.
  void remember(GtkManagedWindow* window) { windows_.push_back(window); }
  void post(WindowRequest request) { window_handle_send(handle_, window_request_packet_new(std::move(request))); }
  const nw::EventLoopTarget& target() const { return loop_->target(); }

 private:
  static gboolean on_signal(gint fd, GIOCondition, gpointer data) {
    // The flag tells read_exit_signal which kind of descriptor it reads: true for the signal
    // descriptor, false for the pipe. G_SOURCE_CONTINUE keeps the source attached for further
    // signals.
    static_cast<GtkWindowManagerImpl*>(data)->exit_on_signal(read_exit_signal(fd, true));
    return G_SOURCE_CONTINUE;
  }
  static gboolean on_signal_pipe(gint fd, GIOCondition, gpointer data) {
    static_cast<GtkWindowManagerImpl*>(data)->exit_on_signal(read_exit_signal(fd, false));
    return G_SOURCE_CONTINUE;
  }
  void exit_on_signal(int signo) {
    // Zero means that the read gave no signal, and the loop goes on.
    if (signo == 0) return;
    log::info(kManagerLogTarget, "Received {}, ending the event loop", signo == SIGINT ? "SIGINT" : "SIGTERM");
    // Leaves through the same Exit packet as the menu's callback, so the core does its usual work
    // for an exit and the status is 0.
    post(request::Exit{0});
  }

  std::unique_ptr<Loop> loop_;
  WindowHandle handle_;
  std::unique_ptr<WebViewHost> host_;
  app::MainUITarget target_;
  std::string version_;
  std::optional<ExitSignalFds> signals_;
  // Set in run and reset before it returns; null at other times.
  std::unique_ptr<WindowManagerCore> core_;
  // Windows with a menu bar, not owned: attach_app_menu adds them and forget takes them out.
  std::vector<GtkManagedWindow*> windows_;
};

// The order matters. The bar goes before forget, which puts back the menu listeners that the bar
// takes with it. The GPU views are emptied while the page that shows them exists. Borders and
// drops hold on to widgets of the window and the page, so they go before those, and the native
// window that contains everything goes last.
GtkManagedWindow::~GtkManagedWindow() {
  bar_.reset();
  manager_->forget(this);
  if (app_ && gpu_) app_->surface().update_framebuffer_views({}, *gpu_);
  borders_.reset();
  drops_.reset();
  app_.reset();
  native_.reset();
}

menu::PredefinedActions GtkManagedWindow::actions() {
  // The callback posts a request instead of ending the loop on the spot, so the menu action
  // finishes before the exit is handled.
  return menu::default_predefined_actions(*native_, [manager = manager_] { manager->post(request::Exit{0}); });
}

// On failure the bar already attached, if there is one, stays in place, since bar_ is assigned
// only after the check.
void GtkManagedWindow::attach_app_menu(menu::Menu& menu) {
  auto bar = menu::MenuBar::attach(*native_, menu, actions());
  if (!bar) {
    log::error(kMenuLogTarget, "Unable to attach the application menu to window {}", id_);
    return;
  }
  bar_ = std::move(*bar);
  // Every window's bar follows the one menu.
  manager_->forget(this);
  // Coming after forget, this leaves one entry for the window even when a bar is attached a second
  // time; forget has also renewed the listeners that a replaced bar took with it.
  manager_->remember(this);
  gtk_widget_set_visible(bar_->widget(), !menu.items().empty());
}

void GtkManagedWindow::show_context_menu(const menu::Menu& menu) {
  menu::show_context_menu(*native_, menu, actions());
}

// Builds the window hidden, puts the page in it, attaches the helpers and shows it at the end.
// Failing to create the native window or the page ends the call with an error, and the half-built
// window is destroyed on the way out. Problems with position, theme or icon are logged and the
// window is still returned.
std::expected<std::unique_ptr<ManagedWindow>, std::string> GtkWindowManagerImpl::create_window(
    WindowId id, const WindowOptions& options) {
  nw::NativeWindowAttributes attributes;
  attributes.title = options.title.value_or("Ostrel");
  if (options.size) attributes.inner_size = nw::Size::logical(options.size->width, options.size->height);
  if (options.min_size) {
    attributes.constraints.min_width = nw::PixelUnit::logical(options.min_size->width);
    attributes.constraints.min_height = nw::PixelUnit::logical(options.min_size->height);
  }
  // The title decides the frame: a window created without one gets no decorations, keeps the
  // default name for its title, and receives the resize bands further down.
  attributes.decorations = options.title.has_value();
  attributes.resizable = options.resizable;
  attributes.visible = false;  // shown once its content is in
  attributes.always_on_top = options.always_on_top;
  // Files dragged onto the window are taken by its page's view (FileDrops below).
  attributes.accept_files = false;
  install_rgba_visual_hook();
  // Raised just around the native creation, so that other GTK windows, such as menus or dialogs,
  // keep their own visual. It is lowered before the result is checked, so a failure does not leave
  // it up.
  g_building_app_window = true;
  auto native = nw::NativeWindow::create(loop_->target(), attributes);
  g_building_app_window = false;
  if (!native) return std::unexpected(nw::error_text(native.error()));
  // The window paints no background of its own: the views show where the page is transparent.
  gtk_widget_set_app_paintable(GTK_WIDGET((*native)->gtk_window()), TRUE);
  auto window = std::make_unique<GtkManagedWindow>(id, std::move(*native), options.exclude_from_capture,
                                                   options.min_size, this);
  window->set_maximizable(options.maximizable);
  // Stays valid when `window` is moved into the result at the end, because the native window has
  // its own heap allocation.
  nw::NativeWindow& nwin = window->native();

  AppWindowContent content;
  // The origin starts as that of the manager's target; content from an app folder changes it to
  // the bundled one, while HTML text and plain URLs keep it.
  std::string allowed_origin = app::ui_target_page_origin(target_);
  if (const auto* html = std::get_if<content::Html>(&options.content)) {
    content.html = html->text;
  } else if (const auto* app_content = std::get_if<content::App>(&options.content)) {
    // An app folder is served at the bundled start address whatever the manager's target is, so a
    // manager running for Dev can still open one.
    content.url = app::ui_target_start_url(app::MainUITarget::Bundled);
    content.bundle_path = std::make_shared<const std::filesystem::path>(app_content->folder);
    allowed_origin = app::ui_target_page_origin(app::MainUITarget::Bundled);
  } else {
    content.url = std::get<content::Url>(options.content).url;
  }
  const bool dark = theme_is_dark();
  content.dark = dark;
  content.script = BridgeScriptValues{"linux", "x86_64", target_ == app::MainUITarget::Dev ? "dev" : "prod",
                                      options.root, version_, dark ? "dark" : "light"};
  // The callbacks hold the command channel and the queue, not the window or the manager, so a late
  // call from the page does not reach a destroyed object. When the other end is closed the page's
  // request gets an error back.
  BridgeContext bridge{
      id, allowed_origin,
      [commands = handle_.page_commands()](PageCommand command) -> std::expected<void, std::string> {
        if (!commands.send(std::move(command))) return std::unexpected(std::string("channel closed"));
        return {};
      },
      [queue = handle_.queue()](BridgeWindowRequest r) -> std::expected<void, std::string> {
        WindowRequest request = std::visit(
            [](auto& b) -> WindowRequest {
              using T = std::decay_t<decltype(b)>;
              if constexpr (std::is_same_v<T, bridge_request::UpdateFramebufferViews>) {
                return request::UpdateFramebufferViews{std::move(b.views), b.window_id};
              } else if constexpr (std::is_same_v<T, bridge_request::ToggleMaximizeWindow>) {
                return request::ToggleMaximizeWindow{b.window_id};
              } else if constexpr (std::is_same_v<T, bridge_request::StartDraggingWindow>) {
                return request::StartDraggingWindow{b.window_id};
              } else if constexpr (std::is_same_v<T, bridge_request::CloseWindow>) {
                return request::CloseWindow{b.window_id};
              } else if constexpr (std::is_same_v<T, bridge_request::MinimizeWindow>) {
                return request::MinimizeWindow{b.window_id};
              } else if constexpr (std::is_same_v<T, bridge_request::Shortcut>) {
                return request::Shortcut{b.ctrl, b.shift, b.meta, b.alt, std::move(b.code)};
              } else if constexpr (std::is_same_v<T, bridge_request::SetMinSize>) {
                return request::SetMinSize{b.width, b.height, b.window_id};
              } else if constexpr (std::is_same_v<T, bridge_request::SetSize>) {
                return request::SetSize{b.width, b.height, b.window_id};
              } else {
                // The last branch takes whatever alternative is not named above, so a new kind of
                // bridge request needs its own branch or it would be built as a RefreshState.
                return request::RefreshState{b.window_id};
              }
            },
            r);
        if (!queue->push(window_request_packet_new(std::move(request)))) {
          return std::unexpected(std::string("Tried to wake up a closed `EventLoop`"));
        }
        return {};
      }};
  auto app = AppWindow::create(*host_, GTK_CONTAINER(nwin.content()), std::move(content), std::move(bridge));
  if (!app) return std::unexpected(app.error());
  // Must come before the steps below that use the page: installing the drops and refresh_theme
  // both go through it.
  window->set_app(std::move(*app));
  // Files dragged onto the page reach it through the manager, like every other page script.
  window->set_drops(FileDrops::install(
      GTK_WIDGET(window->app().web_view()), [queue = handle_.queue(), id](DragDropEvent event) {
        if (!queue->push(window_request_packet_new(request::NotifyDragEvent{std::move(event), id}))) {
          log::error(kWebViewLogTarget, "Unable to send drag event to manager: {}",
                     "Tried to wake up a closed `EventLoop`");
        }
      }));
  if (!attributes.decorations) {
    window->set_borders(ResizeBorders::install(nwin.gtk_window()));
  }
  if (options.position) {
    // Placed while still hidden, so a visible window appears at its final position instead of
    // jumping there.
    if (auto placed = window->set_position(*options.position); !placed) {
      log::error(kWebViewLogTarget, "Failed to set initial position: {}", placed.error());
    }
  }
  if (options.transparency) window->set_transparency(*options.transparency);
  if (auto themed = window->refresh_theme(); !themed) {
    log::error(kWebViewLogTarget, "Failed to refresh theme: {}", themed.error());
  }
  // The icon: a failure is logged and the window goes on without one.
  if (auto icon = decode_window_icon(window_icon_png()); !icon) {
    log::error(kWebViewLogTarget, "Failed to load icon: {}", icon.error());
  } else if (auto refused = nw::check_icon_rgba(icon->rgba.size(), icon->width, icon->height)) {
    log::error(kWebViewLogTarget, "Failed to open icon: {}", nw::debug_text(*refused));
  } else {
    nwin.set_icon_rgba(std::move(icon->rgba), icon->width, icon->height, nullptr);
  }
  if (options.visible) nwin.set_visible(true);
  log::info(kManagerLogTarget, "Created window {} ({})", id, options.root.value_or("no root"));
  return std::unique_ptr<ManagedWindow>(std::move(window));
}

}  // namespace

// There are three outcomes. An empty optional means that the event loop could not be created; an
// error means that a later part, or opening the signal descriptors, failed; otherwise the caller
// gets the manager, a handle to its queue and the resource manager.
std::optional<std::expected<WindowManagerParts, WindowError>> create_gtk_window_manager(
    app::MainUITarget target, std::string_view version, WindowManagerSettings settings) {
  // The exit signals are blocked before GTK starts threads of its own.
  std::optional<ExitSignalFds> signals;
  if (settings.exit_on_signals) {
    auto opened = open_exit_signal_fds();
    if (!opened) return std::unexpected(opened.error());
    signals = *opened;
  }
  // For the failures before the manager exists. Once the manager is built it closes the signal
  // descriptor itself, so this must not be called after that point.
  const auto close_signals = [&] {
    if (signals) ::close(signals->signal_fd);
  };
  auto loop = Loop::create({.any_thread = true});
  if (!loop) {
    close_signals();
    return std::nullopt;
  }
  auto queue = WindowEventQueue::create();
  if (!queue) {
    close_signals();
    return std::unexpected(WindowError{std::string("unable to create the event loop's queue: ") + std::strerror(errno)});
  }
  WindowHandle handle(queue);
  auto resources = resource_manager_new({.protocol = {.allowed_origin = app::ui_target_page_origin(target),
                                                      .is_dev = target == app::MainUITarget::Dev}});
  if (!resources) {
    close_signals();
    return std::unexpected(WindowError{"failed to create resource manager"});
  }
  auto host = WebViewHost::create(*resources, settings.web_data_dir);
  if (!host) {
    close_signals();
    return std::unexpected(WindowError{host.error()});
  }
  // The handle is copied here and the original is moved to the caller below; both are built on the
  // same queue, so the caller's requests arrive in this manager's loop.
  auto manager = std::make_unique<GtkWindowManagerImpl>(std::move(*loop), handle, std::move(*host), target,
                                                        std::string(version), signals);
  return WindowManagerParts{std::move(manager), std::move(handle), ResourceManagerHandle{std::move(*resources)}};
}

}  // namespace ostrel::window
