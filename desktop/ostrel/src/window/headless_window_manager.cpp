// The window manager of a machine without the WebView host: the event loop of the main thread
// serves the window requests (jobs, framebuffer data, windows that exist only as ids, exit) and
// ends on an exit request or on SIGINT/SIGTERM, read through a signalfd.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "ostrel/log/log.hpp"
#include "window/window_manager.hpp"

namespace ostrel::window {

namespace {
constexpr std::string_view kHandleTarget = "ostrel_window::handle";
constexpr std::string_view kHeadlessWindowTarget = "ostrel_window::headless";
}  // namespace

std::string_view window_request_name(const WindowRequest& request) {
  static constexpr std::string_view kNames[] = {"RunOnMain", "UpdateFramebufferData", "CreateWindow", "FocusWindow",
                                                "CloseWindow", "Exit", "SendIPC", "WatchdogPing"};
  static_assert(std::size(kNames) == std::variant_size_v<WindowRequest>);
  return kNames[request.index()];
}

WindowRequestPacket window_request_packet_new(WindowRequest request) {
  return WindowRequestPacket{std::move(request), std::chrono::steady_clock::now()};
}

std::shared_ptr<WindowEventQueue> WindowEventQueue::create() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  return std::shared_ptr<WindowEventQueue>(new WindowEventQueue(fd));
}

WindowEventQueue::~WindowEventQueue() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool WindowEventQueue::push(WindowRequestPacket packet) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    packets_.push_back(std::move(packet));
  }
  const uint64_t one = 1;
  ssize_t n = ::write(wake_fd_, &one, sizeof one);
  (void)n;
  return true;
}

std::optional<WindowRequestPacket> WindowEventQueue::try_pop() {
  std::optional<WindowRequestPacket> out;
  std::lock_guard lock(mutex_);
  if (packets_.empty()) return out;
  out.emplace(std::move(packets_.front()));
  packets_.pop_front();
  return out;
}

void WindowEventQueue::close() {
  std::deque<WindowRequestPacket> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(packets_);
  }
  // Destroyed outside the lock: a job's reply slot may wake its waiter.
}

bool WindowEventQueue::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void window_handle_send(const WindowHandle& handle, WindowRequestPacket packet) {
  if (!handle.queue() || !handle.queue()->push(std::move(packet))) {
    log::error(kHandleTarget, "failed to send packet to window manager event loop: event loop closed");
  }
}

namespace {
int g_exit_signal_pipe[2] = {-1, -1};

void headless_exit_signal_handler(int signo) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  ssize_t n = ::write(g_exit_signal_pipe[1], &byte, 1);
  (void)n;
  errno = saved;
}
}  // namespace

std::expected<ExitSignalFds, WindowError> open_exit_signal_fds() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return std::unexpected(WindowError{std::string("unable to block the exit signals: ") + std::strerror(rc)});
  }
  const int signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) return std::unexpected(WindowError{std::string("unable to open a signalfd: ") + std::strerror(errno)});
  if (g_exit_signal_pipe[0] < 0 && ::pipe2(g_exit_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(signal_fd);
    return std::unexpected(WindowError{std::string("unable to open a pipe: ") + std::strerror(errno)});
  }
  struct sigaction action {};
  action.sa_handler = headless_exit_signal_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  return ExitSignalFds{signal_fd, g_exit_signal_pipe[0]};
}

int read_exit_signal(int fd, bool is_signal_fd) {
  if (is_signal_fd) {
    signalfd_siginfo info{};
    if (::read(fd, &info, sizeof info) == sizeof info) return static_cast<int>(info.ssi_signo);
    return 0;
  }
  unsigned char byte = 0;
  if (::read(fd, &byte, 1) == 1) return byte;
  return 0;
}

asio::awaitable<std::expected<void, WindowError>> resource_manager_register_handler(
    const ResourceManagerHandle& manager, SharedResourceHandler handler) {
  auto sent = co_await manager.manager.register_handler(std::move(handler));
  if (!sent) co_return std::unexpected(WindowError{sent.error()});
  co_return std::expected<void, WindowError>{};
}

namespace {

class HeadlessWindowManager final : public WindowManager {
 public:
  HeadlessWindowManager(std::shared_ptr<WindowEventQueue> queue, ExitSignalFds signals)
      : queue_(std::move(queue)), signal_fd_(signals.signal_fd), signal_pipe_(signals.pipe_fd) {}
  ~HeadlessWindowManager() override {
    queue_->close();
    if (signal_fd_ >= 0) ::close(signal_fd_);
  }

  int run() override {
    log::info(kHeadlessWindowTarget, "Running the headless event loop (no window is shown)");
    for (;;) {
      pollfd fds[3] = {{queue_->wake_fd(), POLLIN, 0}, {signal_fd_, POLLIN, 0}, {signal_pipe_, POLLIN, 0}};
      int n = ::poll(fds, 3, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        log::error(kHeadlessWindowTarget, "Event loop wait failed: {}", std::strerror(errno));
        return 1;
      }
      for (int i = 1; i <= 2; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        if (const int signo = read_exit_signal(fds[i].fd, i == 1)) {
          log::info(kHeadlessWindowTarget, "Received {}, ending the event loop", signo == SIGINT ? "SIGINT" : "SIGTERM");
          queue_->close();
          return 0;
        }
      }
      if (fds[0].revents & POLLIN) {
        uint64_t count = 0;
        ssize_t r = ::read(queue_->wake_fd(), &count, sizeof count);
        (void)r;
        while (auto packet = queue_->try_pop()) {
          if (auto status = handle(std::move(packet->request))) {
            queue_->close();
            return *status;
          }
        }
      }
    }
  }

 private:
  // The exit status when the request ends the loop.
  std::optional<int> handle(WindowRequest request) {
    if (auto* job = std::get_if<request::RunOnMain>(&request)) {
      if (job->job) job->job();
    } else if (auto* data = std::get_if<request::UpdateFramebufferData>(&request)) {
      std::erase_if(framebuffers_, [&](const auto& current) {
        for (const auto& [channel, sample] : data->framebuffers)
          if (channel == current.first) return true;
        return false;
      });
      for (auto& pair : data->framebuffers) framebuffers_.push_back(std::move(pair));
    } else if (auto* create = std::get_if<request::CreateWindow>(&request)) {
      const WindowId id = next_window_id_++;
      log::info(kHeadlessWindowTarget, "Created window {} ({})", id, create->options.label);
      windows_.emplace(id, std::move(create->options));
      (void)create->reply.send(id);
    } else if (auto* focus = std::get_if<request::FocusWindow>(&request)) {
      (void)focus->reply.send(known(focus->id));
    } else if (auto* close = std::get_if<request::CloseWindow>(&request)) {
      auto found = known(close->id);
      if (found) windows_.erase(close->id);
      (void)close->reply.send(std::move(found));
    } else if (std::holds_alternative<request::SendIpc>(request) ||
               std::holds_alternative<request::WatchdogPing>(request)) {
      // No page to deliver to; no watchdog runs here.
    } else if (auto* exit = std::get_if<request::Exit>(&request)) {
      log::info(kHeadlessWindowTarget, "Exit requested with status {}", exit->status);
      return exit->status;
    }
    return std::nullopt;
  }

  std::expected<void, WindowError> known(WindowId id) const {
    if (windows_.contains(id)) return {};
    return std::unexpected(WindowError{"Window not found: " + std::to_string(id)});
  }

  std::shared_ptr<WindowEventQueue> queue_;
  int signal_fd_ = -1;
  int signal_pipe_ = -1;
  WindowId next_window_id_ = 1;
  std::map<WindowId, WindowOptions> windows_;
  FramebufferList framebuffers_;
};

}  // namespace

std::expected<WindowManagerParts, WindowError> create_window_manager(app::MainUITarget target,
                                                                     std::string_view version) {
  if (auto gtk = create_gtk_window_manager(target, version)) return std::move(*gtk);
  log::info(kHeadlessWindowTarget, "No display can be opened: running without windows");
  return create_headless_window_manager(target);
}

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
  auto manager = std::make_unique<HeadlessWindowManager>(queue, *signals);
  return WindowManagerParts{std::move(manager), std::move(handle), ResourceManagerHandle{std::move(*resources)}};
}

int window_manager_run(std::unique_ptr<WindowManager> manager) {
  int status = manager->run();
  manager.reset();
  return status;
}

}  // namespace ostrel::window
