// The way into the window event loop from any thread, the manager's broadcast channels, the exit
// signals of the event loops and the choice between the GTK and the headless manager.
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "ostrel/async/select.hpp"
#include "ostrel/folders/folders.hpp"
#include "ostrel/log/log.hpp"
#include "window/window_manager.hpp"

namespace ostrel::window {

namespace {
constexpr std::string_view kClosedLoop = "Tried to wake up a closed `EventLoop`";
}

// The name is found by the variant's index, so the table must keep the order of WindowRequest's
// alternatives. The assertion catches a missing or extra name, but not two that are swapped.
std::string_view window_request_name(const WindowRequest& request) {
  static constexpr std::string_view kNames[] = {"CreateWindow",
                                                "UpdateFramebufferViews",
                                                "UpdateFramebufferData",
                                                "ToggleMaximizeWindow",
                                                "StartDraggingWindow",
                                                "OpenDevTools",
                                                "ShowWindow",
                                                "HideWindow",
                                                "CloseWindow",
                                                "MinimizeWindow",
                                                "UpdateAppMenu",
                                                "ShowContextMenu",
                                                "ShowMenu",
                                                "SetMinSize",
                                                "SetSize",
                                                "SetPosition",
                                                "SetTransparency",
                                                "WatchdogPing",
                                                "Shortcut",
                                                "Exit",
                                                "ActivateWindow",
                                                "RefreshState",
                                                "SendIPC",
                                                "RequestWebviewScalingErrorCheck",
                                                "RequestWebviewResizeWorkaround",
                                                "NotifyDragEvent",
                                                "ResetGPU",
                                                "RunOnMain"};
  static_assert(std::size(kNames) == std::variant_size_v<WindowRequest>);
  return kNames[request.index()];
}

// The table follows the order of WindowManagerEvent's alternatives; here too only its length is
// checked.
std::string_view window_manager_event_name(const WindowManagerEvent& event) {
  static constexpr std::string_view kNames[] = {
      "OpenFileRequested", "DeepLinkRequested", "CloseWindowRequested",    "CriticalError", "MenuClicked",
      "WindowMoved",       "WindowResized",     "WindowVisibilityChanged", "WindowClosed",  "StaleSnapshot"};
  static_assert(std::size(kNames) == std::variant_size_v<WindowManagerEvent>);
  return kNames[event.index()];
}

WindowRequestPacket window_request_packet_new(WindowRequest request) {
  return WindowRequestPacket{std::move(request), std::chrono::steady_clock::now()};
}

// Only framebuffer data goes stale; other requests are kept however old they are. The limit itself
// still passes: a frame forwarded at 0 ms is good at 100 ms and stale at 101 ms.
bool is_stale_request(const WindowRequestPacket& packet, std::chrono::steady_clock::time_point now) {
  return std::holds_alternative<request::UpdateFramebufferData>(packet.request) &&
         now - packet.forwarded_at > std::chrono::milliseconds(100);
}

// Returns null when the eventfd cannot be opened. It is non-blocking, so a write to it cannot
// stall the pushing thread.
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
    // With a forwarder set, the packet bypasses the queue and the eventfd, and the forwarder's
    // answer becomes the result. It is called with the mutex held, so it must not call back into
    // this queue.
    if (forwarder_) return forwarder_(packet);
    packets_.push_back(std::move(packet));
  }
  const uint64_t one = 1;
  // The packet is queued before the write, so a loop woken by it finds the packet. The result can
  // be ignored: a write refused because the counter is full means the descriptor is readable
  // already.
  ssize_t n = ::write(wake_fd_, &one, sizeof one);
  (void)n;
  return true;
}

// Takes the oldest packet, or nothing when the queue is empty. The eventfd's counter is left
// alone, so whoever waits on it has to read it separately.
std::optional<WindowRequestPacket> WindowEventQueue::try_pop() {
  std::optional<WindowRequestPacket> out;
  std::lock_guard lock(mutex_);
  if (packets_.empty()) return out;
  out.emplace(std::move(packets_.front()));
  packets_.pop_front();
  return out;
}

void WindowEventQueue::set_forwarder(Forwarder forwarder) {
  std::lock_guard lock(mutex_);
  forwarder_ = std::move(forwarder);
  if (!forwarder_) return;
  // Packets queued earlier go out first and under the lock, so no concurrent push can overtake
  // them. An empty forwarder returns above and puts the queue back to storing packets.
  while (!packets_.empty()) {
    (void)forwarder_(packets_.front());
    packets_.pop_front();
  }
}

// After this, push() returns false and try_pop() finds nothing. Waiting packets are dropped, not
// delivered.
void WindowEventQueue::close() {
  std::deque<WindowRequestPacket> dropped;
  Forwarder forwarder;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(packets_);
    forwarder.swap(forwarder_);
  }
  // Destroyed outside the lock: a job's reply slot may wake its waiter.
}

bool WindowEventQueue::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

WindowHandle::WindowHandle(std::shared_ptr<WindowEventQueue> queue)
    : queue_(std::move(queue)),
      events_(async::Broadcast<WindowManagerEvent>(kWindowChannelCapacity).sender),
      page_commands_(async::Broadcast<PageCommand>(kWindowChannelCapacity).sender) {}

// Callers get no result: a missing or closed queue costs the packet and leaves only a log entry.
void window_handle_send(const WindowHandle& handle, WindowRequestPacket packet) {
  if (!handle.queue() || !handle.queue()->push(std::move(packet))) {
    log::error(kHandleLogTarget, "failed to send packet to window manager event loop: {}", kClosedLoop);
  }
}

void show_window(const WindowHandle& handle, WindowId id) {
  window_handle_send(handle, window_request_packet_new(request::ShowWindow{id}));
}
void hide_window(const WindowHandle& handle, WindowId id) {
  window_handle_send(handle, window_request_packet_new(request::HideWindow{id}));
}
void close_window(const WindowHandle& handle, WindowId id) {
  window_handle_send(handle, window_request_packet_new(request::CloseWindow{id}));
}
void activate_window(const WindowHandle& handle, WindowId id) {
  window_handle_send(handle, window_request_packet_new(request::ActivateWindow{id}));
}

// An error means the payload could not be written as a message. Success means only that the packet
// was handed to window_handle_send(), which logs a closed loop but does not report it.
std::expected<void, std::string> window_handle_send_ipc(const WindowHandle& handle, std::optional<WindowId> target,
                                                        const MainEventPayload& payload) {
  auto value = write_main_event_payload(payload);
  if (!value) return std::unexpected(std::move(value.error()));
  window_handle_send(handle, window_request_packet_new(request::SendIpc{target, std::move(*value)}));
  return {};
}

void send_manager_event(const async::BroadcastSender<WindowManagerEvent>& sender, WindowManagerEvent event) {
  if (!sender.send(std::move(event))) log::error(kManagerLogTarget, "Unable to send manager event: channel closed");
}

// Runs until it is stopped or either channel closes. Commands are sent one at a time and awaited,
// so they arrive in the order they were received.
asio::awaitable<void> forward_page_commands(async::BroadcastReceiver<PageCommand> receiver,
                                            async::Sender<store::GenericCommand> commands,
                                            async::CancellationToken stop) {
  for (;;) {
    auto next = co_await async::select(stop, receiver);
    if (next.index() == 0) co_return;
    auto& received = std::get<1>(next);
    if (!received) {
      // Lagging loses the commands that were overwritten, but the receiver can still read the
      // later ones, so the loop goes on. Any other receive error ends it.
      if (received.error().is_lagged()) {
        log::warn(kIpcLogTarget, "Page commands were lost: {}", received.error().text());
        continue;
      }
      co_return;
    }
    auto sent = co_await commands.send(std::move(received->command), stop);
    if (!sent) {
      if (!sent.error().is_closed()) co_return;  // stopped
      log::error(kIpcLogTarget, "Failed to forward page command: {}", sent.error().text());
      co_return;
    }
  }
}

namespace {
int g_exit_signal_pipe[2] = {-1, -1};

// Runs in signal context, so it does no more than an async-signal-safe write. errno is restored
// because the interrupted code may be about to read it. The signal number fits the single byte:
// SIGINT is 2 and SIGTERM 15.
void exit_signal_handler(int signo) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  ssize_t n = ::write(g_exit_signal_pipe[1], &byte, 1);
  (void)n;
  errno = saved;
}
}  // namespace

// Gives two ways to learn of an exit signal, and the event loop has to watch both. The mask blocks
// the signals in the calling thread and in threads it starts later, which leaves them pending for
// the signalfd. A thread that does not block them runs the handler instead, which writes to the
// pipe.
std::expected<ExitSignalFds, WindowError> open_exit_signal_fds() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // pthread_sigmask returns its error code instead of setting errno, hence rc in the message.
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return std::unexpected(WindowError{std::string("unable to block the exit signals: ") + std::strerror(rc)});
  }
  const int signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) return std::unexpected(WindowError{std::string("unable to open a signalfd: ") + std::strerror(errno)});
  // The pipe is made once and shared by later calls, while each call opens a new signalfd. It must
  // exist before the handlers are installed below, since they write to it. Non-blocking mode keeps
  // a full pipe from hanging a handler.
  if (g_exit_signal_pipe[0] < 0 && ::pipe2(g_exit_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(signal_fd);
    return std::unexpected(WindowError{std::string("unable to open a pipe: ") + std::strerror(errno)});
  }
  struct sigaction action {};
  action.sa_handler = exit_signal_handler;
  sigemptyset(&action.sa_mask);
  // Lets many system calls interrupted by the handler resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  return ExitSignalFds{signal_fd, g_exit_signal_pipe[0]};
}

// Takes at most one signal per call and returns its number. 0 means that nothing could be read,
// such as when the non-blocking descriptor is empty.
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

// Any failure of the GTK manager leads to the headless one rather than to an error, so the caller
// sees an error only if that fails too. Without a runtime directory, web_data_dir keeps its
// default.
std::expected<WindowManagerParts, WindowError> create_window_manager(app::MainUITarget target,
                                                                     std::string_view version) {
  WindowManagerSettings settings;
  // The pages' storage in a folder of its own beside the application's files.
  if (auto runtime = folders::runtime_dir()) settings.web_data_dir = *runtime / "webview";
  if (auto gtk = create_gtk_window_manager(target, version, settings)) return std::move(*gtk);
  log::info(kManagerLogTarget, "No display can be opened: running without windows");
  return create_headless_window_manager(target);
}

// Takes ownership and destroys the manager before returning, so its destructor has finished by the
// time the caller acts on the status.
int window_manager_run(std::unique_ptr<WindowManager> manager) {
  int status = manager->run();
  manager.reset();
  return status;
}

WindowOptions main_window_options(app::MainUITarget target) {
  WindowOptions options;
  options.title = std::string("Ostrel");
  options.root = std::string("main");
  options.size = LogicalSize{1280, 800};
  options.min_size = LogicalSize{800, 500};
  // The bundled interface is given as app content with its origin; every other target is loaded
  // from its start URL.
  if (target == app::MainUITarget::Bundled) {
    options.content = content::App{app::ui_target_origin(target)};
  } else {
    options.content = content::Url{app::ui_target_start_url(target)};
  }
  return options;
}

}  // namespace ostrel::window
