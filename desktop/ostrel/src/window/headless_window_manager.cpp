// The window manager of a machine without a display: the event loop of the main thread serves
// the window requests with windows that exist only as ids (jobs run, frames wait per channel,
// manager events are reported) and ends on an exit request or on SIGINT/SIGTERM, read through a
// signalfd.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ostrel/log/log.hpp"
#include "window/manager_core.hpp"

namespace ostrel::window {

namespace {
constexpr std::string_view kHeadlessWindowTarget = "ostrel_window::headless";

// Keeps just an id, a size and a flag and answers the other calls with success or nothing, so the
// core runs the same request paths as with real windows. A window created without a size counts as
// 800 by 600.
class HeadlessWindow final : public ManagedWindow {
 public:
  explicit HeadlessWindow(WindowId id, const WindowOptions& options)
      : id_(id), size_(options.size.value_or(LogicalSize{800, 600})), visible_(options.visible) {}
  // The id doubles as the native id, so a lookup by native id leads back to the same number.
  NativeWindowId native_id() const override { return NativeWindowId{static_cast<intptr_t>(id_)}; }
  // The answer ignores visible_, so the core does not ask this window to repaint when framebuffer
  // data arrives, and the samples stay in its pending list.
  bool is_visible() const override { return false; }  // nothing is ever painted
  void request_repaint() override {}
  std::expected<void, std::string> resize() override { return {}; }
  LogicalSize logical_size() const override { return size_; }
  std::expected<std::pair<double, double>, std::string> outer_position() const override {
    return std::pair<double, double>{0, 0};
  }
  std::expected<void, std::string> redraw() override { return {}; }
  std::expected<void, std::string> set_framebuffer_views(std::vector<FramebufferView>) override { return {}; }
  std::expected<void, std::string> refresh_theme() override { return {}; }
  void update_fullscreen_status(bool) override {}
  void toggle_maximize() override {}
  void minimize() override {}
  std::expected<void, std::string> start_dragging() override { return {}; }
  void show() override { visible_ = true; }
  void hide() override { visible_ = false; }
  void activate() override {}
  void set_min_size(int32_t, int32_t) override {}
  // The scale is 1, so client and logical pixels are the same. A negative value keeps that side:
  // set_size(1024, -1) on an 800 by 600 window gives 1024 by 600.
  void set_size(int32_t width, int32_t height) override {
    size_ = window_size_values(size_.width, size_.height, 1, width, height);
  }
  std::expected<void, std::string> set_position(const WindowPosition&) override { return {}; }
  void set_transparency(double) override {}
  std::expected<void, std::string> send_ipc(const json::Value&) override { return {}; }
  std::expected<void, std::string> notify_drag_event(const DragDropEvent&) override { return {}; }
  std::expected<void, std::string> check_webview_scaling(std::function<bool(WindowRequestPacket)>) override {
    return {};
  }
  std::expected<void, std::string> apply_resize_workaround() override { return {}; }
  std::expected<void, std::string> reset_surface(FramebufferTextures&) override { return {}; }
  void attach_app_menu(menu::Menu&) override {}
  void show_context_menu(const menu::Menu&) override {}
  void show_menu(const menu::Menu&) override {}

 private:
  WindowId id_;
  LogicalSize size_;
  bool visible_;
};

class HeadlessPlatform final : public ManagerPlatform {
 public:
  std::expected<std::unique_ptr<ManagedWindow>, std::string> create_window(WindowId id,
                                                                            const WindowOptions& options) override {
    log::info(kHeadlessWindowTarget, "Created window {} ({})", id, options.root.value_or("no root"));
    return std::make_unique<HeadlessWindow>(id, options);
  }
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
};

// Owns signal_fd_ from construction on and closes it in the destructor; a negative value means
// there is none.
class HeadlessWindowManager final : public WindowManager {
 public:
  HeadlessWindowManager(WindowHandle handle, ExitSignalFds signals)
      : handle_(std::move(handle)), signal_fd_(signals.signal_fd), signal_pipe_(signals.pipe_fd) {}
  ~HeadlessWindowManager() override {
    handle_.queue()->close();
    if (signal_fd_ >= 0) ::close(signal_fd_);
  }

  // Returns the status of an Exit request, 0 after a signal and 1 when waiting fails. Each of
  // these ways out closes the queue first.
  int run() override {
    log::info(kHeadlessWindowTarget, "Running the headless event loop (no window is shown)");
    auto queue = handle_.queue();
    // The core lives on this stack frame, so its windows are gone once run() returns, while
    // platform_, a member, outlives it. The empty scaling callback and the null watchdog are
    // allowed because the core tests both before use.
    WindowManagerCore core(ManagerCoreParts{&platform_, handle_.manager_events(),
                                            [queue](WindowRequestPacket p) { return queue->push(std::move(p)); },
                                            {}, nullptr});
    for (;;) {
      pollfd fds[3] = {{queue->wake_fd(), POLLIN, 0}, {signal_fd_, POLLIN, 0}, {signal_pipe_, POLLIN, 0}};
      // Waits without a timeout. poll() skips entries with a negative descriptor, so an absent
      // signal source needs no special case.
      int n = ::poll(fds, 3, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        log::error(kHeadlessWindowTarget, "Event loop wait failed: {}", std::strerror(errno));
        queue->close();
        return 1;
      }
      // Signals are looked at before packets, so an exit signal wins over requests that are still
      // queued. A result of 0 from the read means no exit signal, and the loop goes on.
      for (int i = 1; i <= 2; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        if (const int signo = read_exit_signal(fds[i].fd, i == 1)) {
          log::info(kHeadlessWindowTarget, "Received {}, ending the event loop", signo == SIGINT ? "SIGINT" : "SIGTERM");
          queue->close();
          return 0;
        }
      }
      if (fds[0].revents & POLLIN) {
        uint64_t count = 0;
        // Reset the wake descriptor before draining. In the other order, the wake of a packet
        // pushed between the last try_pop and the read would be swallowed, and the packet would
        // sit there until the next push.
        ssize_t r = ::read(queue->wake_fd(), &count, sizeof count);
        (void)r;
        while (auto packet = queue->try_pop()) {
          // A status comes back only for an Exit request; packets queued behind it are not run.
          if (auto status = core.handle_packet(std::move(*packet))) {
            queue->close();
            return *status;
          }
        }
      }
    }
  }

 private:
  WindowHandle handle_;
  HeadlessPlatform platform_;
  int signal_fd_ = -1;
  int signal_pipe_ = -1;
};

}  // namespace

// Until the manager is built nothing else owns the signal descriptor, so each failure after
// opening it closes it by hand.
std::expected<WindowManagerParts, WindowError> create_headless_window_manager(app::MainUITarget target) {
  auto signals = open_exit_signal_fds();
  if (!signals) return std::unexpected(signals.error());
  const int signal_fd = signals->signal_fd;
  auto queue = WindowEventQueue::create();
  if (!queue) {
    ::close(signal_fd);
    return std::unexpected(WindowError{std::string("unable to create the event loop's queue: ") + std::strerror(errno)});
  }
  // Handlers are registered as with windows; no page ever asks them anything.
  auto resources = resource_manager_new({.protocol = {.allowed_origin = app::ui_target_page_origin(target),
                                                      .is_dev = target == app::MainUITarget::Dev}});
  if (!resources) {
    ::close(signal_fd);
    return std::unexpected(WindowError{"failed to create resource manager"});
  }
  WindowHandle handle(queue);
  // From here on the manager's destructor closes the signal descriptor. The manager gets a copy of
  // the handle and the caller the original.
  auto manager = std::make_unique<HeadlessWindowManager>(handle, *signals);
  return WindowManagerParts{std::move(manager), std::move(handle), ResourceManagerHandle{std::move(*resources)}};
}

}  // namespace ostrel::window
