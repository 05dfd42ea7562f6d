#pragma once
// The window manager as the main process sees it: the requests that other threads post to the
// window event loop through a `WindowHandle`, the resource manager with which resource handlers
// are registered, and the creation and run of the manager on the main thread.
//
// Until the WebView window manager exists, `create_window_manager` gives the headless manager of
// headless_window_manager.cpp: the same requests on an event loop of our own, with no windows on
// screen, ending on an exit request or on SIGINT/SIGTERM.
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
#include "process/main/ui_target.hpp"

namespace ostrel::window {

// A decoded video frame, shared and immutable. The window layer reads only its size.
class VideoSample {
 public:
  virtual ~VideoSample() = default;
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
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
}  // namespace request

using WindowRequest = std::variant<request::RunOnMain, request::UpdateFramebufferData, request::CreateWindow,
                                   request::FocusWindow, request::CloseWindow, request::Exit>;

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

// Copyable handle to the window event loop, safe from any thread.
class WindowHandle {
 public:
  explicit WindowHandle(std::shared_ptr<WindowEventQueue> queue) : queue_(std::move(queue)) {}
  const std::shared_ptr<WindowEventQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<WindowEventQueue> queue_;
};

// Posts without waiting. When the event loop is gone it logs "failed to send packet to window
// manager event loop: event loop closed" (error, target "ostrel_window::handle") and drops it.
void window_handle_send(const WindowHandle& handle, WindowRequestPacket packet);

// ---- resources ----------------------------------------------------------------------------------

struct ResourceRequest {
  std::string tag;
  std::string path;
};

struct ResourceResponse {
  uint16_t status = 200;
  std::string mime_type;
  std::string body;
};

// Serves the custom protocol's requests of the tags it accepts.
class ResourceHandler {
 public:
  virtual ~ResourceHandler() = default;
  // Exact comparison of the tag.
  virtual bool serves(std::string_view tag) const = 0;
  virtual asio::awaitable<ResourceResponse> handle(ResourceRequest request) = 0;
};
using SharedResourceHandler = std::shared_ptr<ResourceHandler>;

struct ResourceManagerRequest {
  SharedResourceHandler handler;  // register this handler
};

inline constexpr size_t kResourceManagerQueueCapacity = 32;

struct ResourceManagerHandle {
  async::Sender<ResourceManagerRequest> sender;
};

// Queues the registration, waiting for room; "failed to send resource manager request" once the
// resource manager has stopped. Does not wait for the registration to be processed.
asio::awaitable<std::expected<void, WindowError>> resource_manager_register_handler(
    const ResourceManagerHandle& manager, SharedResourceHandler handler);

// ---- the manager ----------------------------------------------------------------------------------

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
