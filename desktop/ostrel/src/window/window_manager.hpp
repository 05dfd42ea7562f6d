#pragma once
// The window manager as the main process sees it: the requests that other threads post to the
// window event loop through a `WindowHandle`, the resource manager with which resource handlers
// are registered, and the creation and run of the manager on the main thread.
//
// `create_window_manager` gives the GTK window manager (gtk_window_manager.cpp) when a display can
// be opened, and otherwise the headless manager of headless_window_manager.cpp: the same requests
// on an event loop of our own, with no windows on screen. Both end on an exit request or on
// SIGINT/SIGTERM.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/async/channel.hpp"
#include "ostrel/async/oneshot.hpp"
#include "ostrel/window/bridge.hpp"
#include "ostrel/window/framebuffer.hpp"
#include "ostrel/window/resource.hpp"
#include "process/main/ui_target.hpp"

namespace ostrel::window {

// A decoded video frame, shared and immutable.
class VideoSample {
 public:
  virtual ~VideoSample() = default;
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
  // The pixels for drawing in a window's views; nullopt for a frame without pixel access.
  virtual std::optional<FrameData> frame_data() const { return std::nullopt; }
};
using VideoSampleRef = std::shared_ptr<const VideoSample>;

// Pairs of channel id and frame: the current picture of each named channel.
using FramebufferList = std::vector<std::pair<std::string, VideoSampleRef>>;

using WindowId = uint32_t;

struct WindowError {
  std::string message;
  friend bool operator==(const WindowError&, const WindowError&) = default;
};

struct WindowOptions {
  std::string label;  // "main" for the main window
  std::string title;
};

namespace request {
// Runs `job` once on the event-loop thread.
struct RunOnMain {
  std::move_only_function<void()> job;
};
// Replaces the current picture of each listed channel; other channels keep theirs.
struct UpdateFramebufferData {
  FramebufferList framebuffers;
};
struct CreateWindow {
  WindowOptions options;
  async::OneshotSender<std::expected<WindowId, WindowError>> reply;
};
struct FocusWindow {
  WindowId id = 0;
  async::OneshotSender<std::expected<void, WindowError>> reply;
};
struct CloseWindow {
  WindowId id = 0;
  async::OneshotSender<std::expected<void, WindowError>> reply;
};
// Ends the event loop; the main role then ends with `status`.
struct Exit {
  int status = 0;
};
// Sent by the watchdog to see that the loop still handles requests.
struct WatchdogPing {};
// Delivers a message (JSON text) to the page of one window, or of every window.
struct SendIpc {
  std::optional<WindowId> target;
  std::string message;
};
}  // namespace request

using WindowRequest = std::variant<request::RunOnMain, request::UpdateFramebufferData, request::CreateWindow,
                                   request::FocusWindow, request::CloseWindow, request::Exit, request::SendIpc,
                                   request::WatchdogPing>;

// The variant's name ("CreateWindow", "WatchdogPing"...): what logs and the watchdog show of a
// request, never its payload.
std::string_view window_request_name(const WindowRequest& request);

struct WindowRequestPacket {
  WindowRequest request;
  std::chrono::steady_clock::time_point forwarded_at;
};

// Stamps the request with the time of the call.
WindowRequestPacket window_request_packet_new(WindowRequest request);

// The queue between the posting threads and the event loop. The loop is woken through an
// eventfd; once the loop has ended the queue is closed and refuses packets.
class WindowEventQueue {
 public:
  static std::shared_ptr<WindowEventQueue> create();
  ~WindowEventQueue();
  WindowEventQueue(const WindowEventQueue&) = delete;
  WindowEventQueue& operator=(const WindowEventQueue&) = delete;

  // False when the queue is closed; the packet is then dropped.
  bool push(WindowRequestPacket packet);
  std::optional<WindowRequestPacket> try_pop();
  // Refuses later packets and destroys those still queued.
  void close();
  bool is_closed() const;
  // Readable while packets wait.
  int wake_fd() const { return wake_fd_; }

 private:
  explicit WindowEventQueue(int wake_fd) : wake_fd_(wake_fd) {}
  mutable std::mutex mutex_;
  std::deque<WindowRequestPacket> packets_;
  bool closed_ = false;
  int wake_fd_ = -1;
};

// Where the pages' commands go: the runtime connects its command queue once it runs; until then
// (and after it ended) a command is refused with "channel closed".
class PageCommandRelay {
 public:
  using Sink = std::function<std::expected<void, std::string>(PageCommand)>;
  void connect(Sink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
  }
  std::expected<void, std::string> send(PageCommand command) const {
    Sink sink;
    {
      std::lock_guard lock(mutex_);
      sink = sink_;
    }
    if (!sink) return std::unexpected(std::string("channel closed"));
    return sink(std::move(command));
  }

 private:
  mutable std::mutex mutex_;
  Sink sink_;
};

// Copyable handle to the window event loop, safe from any thread.
class WindowHandle {
 public:
  explicit WindowHandle(std::shared_ptr<WindowEventQueue> queue)
      : queue_(std::move(queue)), page_commands_(std::make_shared<PageCommandRelay>()) {}
  const std::shared_ptr<WindowEventQueue>& queue() const { return queue_; }
  const std::shared_ptr<PageCommandRelay>& page_commands() const { return page_commands_; }

 private:
  std::shared_ptr<WindowEventQueue> queue_;
  std::shared_ptr<PageCommandRelay> page_commands_;
};

// Posts without waiting. When the event loop is gone it logs "failed to send packet to window
// manager event loop: event loop closed" (error, target "ostrel_window::handle") and drops it.
void window_handle_send(const WindowHandle& handle, WindowRequestPacket packet);

// ---- resources ----------------------------------------------------------------------------------

// The resource manager of the custom scheme (ostrel/window/resource.hpp), as the runtime registers
// its handlers with it.
struct ResourceManagerHandle {
  ResourceManager manager;
};

// Queues the registration, waiting for room; "failed to send resource manager request" once the
// resource manager has stopped. Does not wait for the registration to be processed.
asio::awaitable<std::expected<void, WindowError>> resource_manager_register_handler(
    const ResourceManagerHandle& manager, SharedResourceHandler handler);

// ---- the manager ----------------------------------------------------------------------------------

// SIGINT and SIGTERM as readable file descriptors for the event loops: the signalfd takes them
// while every thread blocks them, and a handler takes them on a thread that does not (a library
// may start threads before the mask is set), writing the signal number into a pipe.
struct ExitSignalFds {
  int signal_fd = -1;
  int pipe_fd = -1;
};
std::expected<ExitSignalFds, WindowError> open_exit_signal_fds();
// The signal that arrived on one of the descriptors (SIGINT or SIGTERM), or 0.
int read_exit_signal(int fd, bool is_signal_fd);

// The headless manager, for a process that cannot open a display.
std::expected<struct WindowManagerParts, WindowError> create_headless_window_manager(app::MainUITarget target);
// The GTK manager on the display GTK opened; nullopt when no display can be opened.
std::optional<std::expected<struct WindowManagerParts, WindowError>> create_gtk_window_manager(
    app::MainUITarget target, std::string_view version);

class WindowManager {
 public:
  virtual ~WindowManager() = default;
  // Runs the event loop on the calling thread until the application quits; returns the exit
  // status of the main role (0 unless an exit request asked for another).
  virtual int run() = 0;
};

struct WindowManagerParts {
  std::unique_ptr<WindowManager> manager;
  WindowHandle handle;
  ResourceManagerHandle resources;
};

std::expected<WindowManagerParts, WindowError> create_window_manager(app::MainUITarget target,
                                                                     std::string_view version);

// Runs the manager on this thread and releases it; returns its exit status.
int window_manager_run(std::unique_ptr<WindowManager> manager);

}  // namespace ostrel::window
