// The window manager on GTK: the window requests of other threads run on the GTK main loop, each
// window shows its page (the bundled application or the development server) through WebKitGTK
// with the native video views under it, and the pages' commands go to the runtime.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "ostrel/log/log.hpp"
#include "ostrel/window/app_window.hpp"
#include "ostrel/window/watchdog.hpp"
#include "window/window_manager.hpp"

namespace ostrel::window {

namespace {

constexpr std::string_view kGtkManagerTarget = "ostrel_window::manager";
constexpr uint32_t kDefaultWidth = 1280;
constexpr uint32_t kDefaultHeight = 800;

class GtkWindowManager;

struct ManagedWindow {
  WindowOptions options;
  GtkWidget* toplevel = nullptr;
  std::unique_ptr<AppWindow> app;
  int min_width = -1, min_height = -1;
};

class GtkWindowManager final : public WindowManager {
 public:
  GtkWindowManager(std::shared_ptr<WindowEventQueue> queue, std::shared_ptr<PageCommandRelay> page_commands,
                   std::unique_ptr<WebViewHost> host, app::MainUITarget target, std::string version,
                   ExitSignalFds signals)
      : queue_(std::move(queue)),
        page_commands_(std::move(page_commands)),
        host_(std::move(host)),
        target_(target),
        version_(std::move(version)),
        signal_fd_(signals.signal_fd),
        signal_pipe_(signals.pipe_fd) {}

  ~GtkWindowManager() override {
    queue_->close();
    windows_.clear();
    if (signal_fd_ >= 0) ::close(signal_fd_);
  }

  int run() override {
    log::info(kGtkManagerTarget, "Running the GTK event loop");
    metrics_.set_started(std::chrono::steady_clock::now());
    auto watchdog = start_watchdog([queue = queue_]() -> std::expected<void, std::string> {
      if (!queue->push(window_request_packet_new(request::WatchdogPing{}))) {
        return std::unexpected(std::string("EventLoopClosed"));
      }
      return {};
    });
    if (watchdog) {
      watchdog_ = std::move(*watchdog);
    } else {
      log::error(kGtkManagerTarget, "failed to start the event loop watchdog: {}", watchdog.error());
    }
    loop_ = g_main_loop_new(nullptr, FALSE);
    const guint wake = g_unix_fd_add(queue_->wake_fd(), G_IO_IN, on_wake, this);
    const guint signals = g_unix_fd_add(signal_fd_, G_IO_IN, on_signal, this);
    const guint signal_pipe = g_unix_fd_add(signal_pipe_, G_IO_IN, on_signal_pipe, this);
    g_main_loop_run(loop_);
    g_source_remove(wake);
    g_source_remove(signals);
    g_source_remove(signal_pipe);
    queue_->close();
    // Windows go while the loop's context still exists.
    for (auto& [id, window] : windows_) destroy(window);
    windows_.clear();
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    return status_;
  }

 private:
  static gboolean on_wake(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<GtkWindowManager*>(data);
    uint64_t count = 0;
    ssize_t r = ::read(fd, &count, sizeof count);
    (void)r;
    while (auto packet = self->queue_->try_pop()) {
      self->handle(std::move(packet->request));
      if (self->quitting_) break;
    }
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_signal(gint fd, GIOCondition, gpointer data) {
    static_cast<GtkWindowManager*>(data)->exit_on_signal(read_exit_signal(fd, true));
    return G_SOURCE_CONTINUE;
  }
  static gboolean on_signal_pipe(gint fd, GIOCondition, gpointer data) {
    static_cast<GtkWindowManager*>(data)->exit_on_signal(read_exit_signal(fd, false));
    return G_SOURCE_CONTINUE;
  }
  void exit_on_signal(int signo) {
    if (signo == 0) return;
    log::info(kGtkManagerTarget, "Received {}, ending the event loop", signo == SIGINT ? "SIGINT" : "SIGTERM");
    quit(0);
  }

  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkWindowManager*>(data);
    for (auto& [id, window] : self->windows_) {
      if (window.toplevel != widget) continue;
      if (window.options.label == "main") {
        // Closing the main window ends the application.
        log::info(kGtkManagerTarget, "The main window was closed");
        self->quit(0);
      } else {
        self->close_window(id);
      }
      break;
    }
    return TRUE;
  }

  void quit(int status) {
    if (quitting_) return;
    quitting_ = true;
    status_ = status;
    queue_->close();
    if (loop_) g_main_loop_quit(loop_);
  }

  void handle(WindowRequest request) {
    if (watchdog_) watchdog_record_event(*watchdog_, std::string(window_request_name(request)));
    if (auto* job = std::get_if<request::RunOnMain>(&request)) {
      if (job->job) job->job();
    } else if (auto* data = std::get_if<request::UpdateFramebufferData>(&request)) {
      update_frames(*data);
    } else if (auto* create = std::get_if<request::CreateWindow>(&request)) {
      (void)create->reply.send(create_window(std::move(create->options)));
    } else if (auto* focus = std::get_if<request::FocusWindow>(&request)) {
      auto found = windows_.find(focus->id);
      if (found != windows_.end()) gtk_window_present(GTK_WINDOW(found->second.toplevel));
      (void)focus->reply.send(known(focus->id));
    } else if (auto* close = std::get_if<request::CloseWindow>(&request)) {
      auto found = known(close->id);
      if (found) close_window(close->id);
      (void)close->reply.send(std::move(found));
    } else if (auto* ipc = std::get_if<request::SendIpc>(&request)) {
      for (auto& [id, window] : windows_) {
        if (!ipc->target || *ipc->target == id) window.app->forward(ipc->message);
      }
    } else if (auto* exit = std::get_if<request::Exit>(&request)) {
      log::info(kGtkManagerTarget, "Exit requested with status {}", exit->status);
      quit(exit->status);
    }
  }

  std::expected<void, WindowError> known(WindowId id) const {
    if (windows_.contains(id)) return {};
    return std::unexpected(WindowError{"Window not found: " + std::to_string(id)});
  }

  std::expected<WindowId, WindowError> create_window(WindowOptions options) {
    const WindowId id = next_window_id_++;
    GtkWidget* toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(toplevel), options.title.empty() ? "Ostrel" : options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(toplevel), kDefaultWidth, kDefaultHeight);
    gtk_widget_set_app_paintable(toplevel, TRUE);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(toplevel))) {
      gtk_widget_set_visual(toplevel, rgba);
    }
    g_signal_connect(toplevel, "delete-event", G_CALLBACK(on_delete), this);

    AppWindowContent content;
    content.url = app::ui_target_start_url(target_);
    if (target_ == app::MainUITarget::Bundled) {
      content.bundle_path = std::make_shared<const std::filesystem::path>(app::ui_target_origin(target_));
    }
    content.script = BridgeScriptValues{"linux", "x86_64", target_ == app::MainUITarget::Dev ? "dev" : "prod",
                                        options.label.empty() ? std::nullopt : std::optional<std::string>(options.label),
                                        version_, "dark"};
    BridgeContext bridge{id, app::ui_target_page_origin(target_),
                         [relay = page_commands_](PageCommand command) { return relay->send(std::move(command)); },
                         [this](BridgeWindowRequest r) -> std::expected<void, std::string> {
                           if (quitting_) return std::unexpected(std::string("event loop closed"));
                           // Control requests run after the current event, never inside the
                           // page's message callback.
                           auto* pending = new BridgeWindowRequest(std::move(r));
                           struct Call {
                             GtkWindowManager* self;
                             BridgeWindowRequest* request;
                           };
                           g_idle_add_full(
                               G_PRIORITY_DEFAULT,
                               [](gpointer data) -> gboolean {
                                 auto* call = static_cast<Call*>(data);
                                 call->self->handle_bridge(std::move(*call->request));
                                 return G_SOURCE_REMOVE;
                               },
                               new Call{this, pending},
                               [](gpointer data) {
                                 auto* call = static_cast<Call*>(data);
                                 delete call->request;
                                 delete call;
                               });
                           return {};
                         }};
    auto app = AppWindow::create(*host_, GTK_CONTAINER(toplevel), std::move(content), std::move(bridge));
    if (!app) {
      gtk_widget_destroy(toplevel);
      return std::unexpected(WindowError{app.error()});
    }
    (*app)->set_textures(&textures_);
    log::info(kGtkManagerTarget, "Created window {} ({})", id, options.label);
    gtk_widget_show_all(toplevel);
    windows_.emplace(id, ManagedWindow{std::move(options), toplevel, std::move(*app)});
    return id;
  }

  void handle_bridge(BridgeWindowRequest request) {
    std::visit(
        [&](auto& r) {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, bridge_request::Shortcut>) {
            log::debug(kGtkManagerTarget, "Shortcut {} from a page (no menu yet)", r.code);
          } else {
            auto found = windows_.find(r.window_id);
            if (found == windows_.end()) return;
            auto& window = found->second;
            GtkWindow* gtk = GTK_WINDOW(window.toplevel);
            if constexpr (std::is_same_v<T, bridge_request::UpdateFramebufferViews>) {
              window.app->surface().update_framebuffer_views(std::move(r.views), textures_);
              window.app->redraw();
            } else if constexpr (std::is_same_v<T, bridge_request::ToggleMaximizeWindow>) {
              if (gtk_window_is_maximized(gtk)) {
                gtk_window_unmaximize(gtk);
              } else {
                gtk_window_maximize(gtk);
              }
            } else if constexpr (std::is_same_v<T, bridge_request::StartDraggingWindow>) {
              GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window.toplevel));
              int x = 0, y = 0;
              if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
                gdk_device_get_position(pointer, nullptr, &x, &y);
              }
              gtk_window_begin_move_drag(gtk, 1, x, y, GDK_CURRENT_TIME);
            } else if constexpr (std::is_same_v<T, bridge_request::CloseWindow>) {
              close_window(r.window_id);
            } else if constexpr (std::is_same_v<T, bridge_request::MinimizeWindow>) {
              gtk_window_iconify(gtk);
            } else if constexpr (std::is_same_v<T, bridge_request::SetSize>) {
              int width = 0, height = 0;
              gtk_window_get_size(gtk, &width, &height);
              gtk_window_resize(gtk, r.width < 0 ? width : std::max(r.width, 1), r.height < 0 ? height : std::max(r.height, 1));
            } else if constexpr (std::is_same_v<T, bridge_request::SetMinSize>) {
              // A negative value keeps that side's minimum; no minimum at all means 10.
              if (r.width >= 0) window.min_width = r.width;
              if (r.height >= 0) window.min_height = r.height;
              GdkGeometry hints{};
              hints.min_width = window.min_width < 0 ? 10 : window.min_width;
              hints.min_height = window.min_height < 0 ? 10 : window.min_height;
              gtk_window_set_geometry_hints(gtk, nullptr, &hints, GDK_HINT_MIN_SIZE);
            } else if constexpr (std::is_same_v<T, bridge_request::RefreshState>) {
              log::debug(kGtkManagerTarget, "Window {} asked for the store again (no window actor yet)", r.window_id);
            }
          }
        },
        request);
  }

  void update_frames(request::UpdateFramebufferData& data) {
    for (auto& [channel, sample] : data.framebuffers) {
      if (!sample) continue;
      auto frame = sample->frame_data();
      if (!frame) continue;
      auto kept = metrics_.record(MetricKind::PushChannelData,
                                  [&] { return textures_.update_framebuffer_data(channel, std::move(*frame)); });
      if (!kept) log::warn(kGtkManagerTarget, "Failed to update framebuffer data: {}", kept.error());
    }
    for (auto& [id, window] : windows_) metrics_.record(MetricKind::Redraw, [&] { window.app->redraw(); });
    metrics_.report_if_due(std::chrono::steady_clock::now());
  }

  void close_window(WindowId id) {
    auto found = windows_.find(id);
    if (found == windows_.end()) return;
    destroy(found->second);
    windows_.erase(found);
  }

  void destroy(ManagedWindow& window) {
    if (window.app) window.app->surface().update_framebuffer_views({}, textures_);
    window.app.reset();
    if (window.toplevel) gtk_widget_destroy(window.toplevel);
    window.toplevel = nullptr;
  }

  std::shared_ptr<WindowEventQueue> queue_;
  std::shared_ptr<PageCommandRelay> page_commands_;
  std::unique_ptr<WebViewHost> host_;
  app::MainUITarget target_;
  std::string version_;
  int signal_fd_ = -1;
  int signal_pipe_ = -1;
  GMainLoop* loop_ = nullptr;
  bool quitting_ = false;
  int status_ = 0;
  WindowId next_window_id_ = 1;
  FramebufferTextures textures_;
  std::map<WindowId, ManagedWindow> windows_;
  std::shared_ptr<WatchdogState> watchdog_;
  EventLoopMetrics metrics_;
};

}  // namespace

std::optional<std::expected<WindowManagerParts, WindowError>> create_gtk_window_manager(app::MainUITarget target,
                                                                                        std::string_view version) {
  // The exit signals are blocked before GTK starts threads of its own.
  auto signals = open_exit_signal_fds();
  if (!signals) return std::unexpected(signals.error());
  const int signal_fd = signals->signal_fd;
  if (!gtk_init_check(nullptr, nullptr)) {
    ::close(signal_fd);
    return std::nullopt;
  }
  auto queue = WindowEventQueue::create();
  if (!queue) {
    ::close(signal_fd);
    return std::unexpected(WindowError{std::string("unable to create the event loop's queue: ") + std::strerror(errno)});
  }
  auto resources = resource_manager_new({.protocol = {.allowed_origin = app::ui_target_page_origin(target),
                                                      .is_dev = target == app::MainUITarget::Dev}});
  if (!resources) {
    ::close(signal_fd);
    return std::unexpected(WindowError{"failed to create resource manager"});
  }
  auto host = WebViewHost::create(*resources);
  if (!host) {
    ::close(signal_fd);
    return std::unexpected(WindowError{host.error()});
  }
  WindowHandle handle(queue);
  auto manager = std::make_unique<GtkWindowManager>(queue, handle.page_commands(), std::move(*host), target,
                                                    std::string(version), *signals);
  return WindowManagerParts{std::move(manager), std::move(handle), ResourceManagerHandle{std::move(*resources)}};
}

}  // namespace ostrel::window
