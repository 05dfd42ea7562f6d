#pragma once
// The window manager as the main process sees it: the requests that other threads post to the
// window event loop through a `WindowHandle`, the events the manager reports on its broadcast
// channel, the commands the pages send on theirs, the resource manager with which resource
// handlers are registered, and the creation and run of the manager on the main thread.
//
// `create_window_manager` gives the GTK window manager (gtk_window_manager.cpp) when a display can
// be opened, and otherwise the headless manager of headless_window_manager.cpp: the same requests
// on an event loop of our own, with windows that exist only as ids. Both end on an exit request
// or on SIGINT/SIGTERM.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/async/broadcast.hpp"
#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/channel.hpp"
#include "ostrel/async/oneshot.hpp"
#include "ostrel/json/value.hpp"
#include "ostrel/window/bridge.hpp"
#include "ostrel/window/framebuffer.hpp"
#include "ostrel/window/resource.hpp"
#include "ostrel/window/window_menu.hpp"
#include "process/main/ui_target.hpp"

namespace ostrel::window {

inline constexpr std::string_view kManagerLogTarget = "ostrel_window::manager";
inline constexpr std::string_view kHandleLogTarget = "ostrel_window::handle";
// Capacity of the manager event and page command channels.
inline constexpr size_t kWindowChannelCapacity = 128;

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

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct WindowPosition;
namespace position {
// 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right, 4 centre (others: top-left), on the
// primary monitor, 40 physical pixels from its edges (none for the centre).
struct Anchored {
  uint8_t anchor = 0;
};
// Horizontally centred at the top edge of the primary monitor.
struct TopCenter {};
// The outer top-left corner in physical screen coordinates, and where to go instead when that
// lies outside every monitor (centred on the primary one without a fallback).
struct Explicit {
  double x = 0;
  double y = 0;
  std::shared_ptr<const WindowPosition> fallback;
};
}  // namespace position
struct WindowPosition {
  std::variant<position::Anchored, position::TopCenter, position::Explicit> value;
};

namespace content {
struct Html {
  std::string text;
};
// The application's page from the bundle folder, through the custom scheme.
struct App {
  std::filesystem::path folder;
};
struct Url {
  std::string url;
};
}  // namespace content
using WindowContent = std::variant<content::Html, content::App, content::Url>;

// What a new window is made with (the defaults are those the window actor starts from).
struct WindowOptions {
  std::optional<LogicalSize> size;
  std::optional<LogicalSize> min_size;
  std::optional<double> transparency;
  // Present: a framed window with this title. Absent: an undecorated window titled "Ostrel" whose
  // page draws its own title bar, with resize borders along its edges.
  std::optional<std::string> title = std::string("Window");
  // The page's root constant ("main", "recorder"...).
  std::optional<std::string> root;
  WindowContent content = content::Html{"content"};
  std::optional<WindowPosition> position;
  bool always_on_top = false;
  bool maximizable = true;
  bool resizable = true;
  bool exclude_from_capture = false;
  bool visible = true;
};

// One frame waiting for upload.
struct FramebufferData {
  std::string channel;
  VideoSampleRef sample;
};

// What the manager reports about its windows.
namespace manager_event {
struct OpenFileRequested {
  std::filesystem::path path;
};
struct DeepLinkRequested {
  std::string url;
};
struct CloseWindowRequested {
  WindowId window_id = 0;
};
struct CriticalError {
  std::string error;
};
struct MenuClicked {
  std::string menu_id;
};
struct WindowMoved {
  WindowId window_id = 0;
  double x = 0, y = 0;
};
struct WindowResized {
  WindowId window_id = 0;
  double width = 0, height = 0;
};
struct WindowVisibilityChanged {
  WindowId window_id = 0;
  bool visible = false;
};
struct WindowClosed {
  WindowId window_id = 0;
};
struct StaleSnapshot {
  WindowId window_id = 0;
};
}  // namespace manager_event
using WindowManagerEvent =
    std::variant<manager_event::OpenFileRequested, manager_event::DeepLinkRequested,
                 manager_event::CloseWindowRequested, manager_event::CriticalError, manager_event::MenuClicked,
                 manager_event::WindowMoved, manager_event::WindowResized, manager_event::WindowVisibilityChanged,
                 manager_event::WindowClosed, manager_event::StaleSnapshot>;
// The variant's name alone.
std::string_view window_manager_event_name(const WindowManagerEvent& event);

// A file drag over a page, with the position in the page's client coordinates (physical pixels).
namespace drag_event {
struct Enter {
  std::vector<std::filesystem::path> paths;
  double x = 0, y = 0;
};
struct Over {
  double x = 0, y = 0;
};
struct Drop {
  std::vector<std::filesystem::path> paths;
  double x = 0, y = 0;
};
struct Leave {};
}  // namespace drag_event
using DragDropEvent = std::variant<drag_event::Enter, drag_event::Over, drag_event::Drop, drag_event::Leave>;

namespace request {
struct CreateWindow {
  WindowOptions options;
  // Gets the new window's id or the creation error.
  std::optional<async::OneshotSender<std::expected<WindowId, WindowError>>> reply;
};
struct UpdateFramebufferViews {
  std::vector<FramebufferView> views;
  WindowId window_id = 0;
};
// Replaces the waiting frame of each listed channel; other channels keep theirs.
struct UpdateFramebufferData {
  FramebufferList framebuffers;
};
struct ToggleMaximizeWindow {
  WindowId window_id = 0;
};
struct StartDraggingWindow {
  WindowId window_id = 0;
};
struct OpenDevTools {};
struct ShowWindow {
  WindowId window_id = 0;
};
struct HideWindow {
  WindowId window_id = 0;
};
struct CloseWindow {
  WindowId window_id = 0;
};
struct MinimizeWindow {
  WindowId window_id = 0;
};
struct UpdateAppMenu {
  std::vector<WindowMenuItem> items;
};
struct ShowContextMenu {
  std::vector<WindowMenuItem> items;
  WindowId window_id = 0;
};
struct ShowMenu {
  WindowId window_id = 0;
};
// Logical pixels; a negative value keeps that dimension.
struct SetMinSize {
  int32_t width = 0, height = 0;
  WindowId window_id = 0;
};
struct SetSize {
  int32_t width = 0, height = 0;
  WindowId window_id = 0;
};
struct SetPosition {
  WindowPosition position;
  WindowId window_id = 0;
};
struct SetTransparency {
  std::optional<double> transparency;
  WindowId window_id = 0;
};
// Sent by the watchdog to see that the loop still handles requests.
struct WatchdogPing {};
struct Shortcut {
  bool ctrl = false, shift = false, meta = false, alt = false;
  std::string code;
};
// Ends the event loop; the main role then ends with `status`.
struct Exit {
  int status = 0;
};
struct ActivateWindow {
  WindowId window_id = 0;
};
struct RefreshState {
  WindowId window_id = 0;
};
// Delivers a message to the page of one window, or of every window.
struct SendIpc {
  std::optional<WindowId> target;
  json::Value message;
};
struct RequestWebviewScalingErrorCheck {
  WindowId window_id = 0;
};
struct RequestWebviewResizeWorkaround {
  WindowId window_id = 0;
};
struct NotifyDragEvent {
  DragDropEvent event;
  WindowId window_id = 0;
};
struct ResetGpu {};
// Runs `job` once on the event-loop thread.
struct RunOnMain {
  std::move_only_function<void()> job;
};
}  // namespace request

using WindowRequest =
    std::variant<request::CreateWindow, request::UpdateFramebufferViews, request::UpdateFramebufferData,
                 request::ToggleMaximizeWindow, request::StartDraggingWindow, request::OpenDevTools,
                 request::ShowWindow, request::HideWindow, request::CloseWindow, request::MinimizeWindow,
                 request::UpdateAppMenu, request::ShowContextMenu, request::ShowMenu, request::SetMinSize,
                 request::SetSize, request::SetPosition, request::SetTransparency, request::WatchdogPing,
                 request::Shortcut, request::Exit, request::ActivateWindow, request::RefreshState, request::SendIpc,
                 request::RequestWebviewScalingErrorCheck, request::RequestWebviewResizeWorkaround,
                 request::NotifyDragEvent, request::ResetGpu, request::RunOnMain>;

// The variant's name ("CreateWindow", "WatchdogPing"...): what logs and the watchdog show of a
// request, never its payload.
std::string_view window_request_name(const WindowRequest& request);

struct WindowRequestPacket {
  WindowRequest request;
  std::chrono::steady_clock::time_point forwarded_at;
};

// Stamps the request with the time of the call.
WindowRequestPacket window_request_packet_new(WindowRequest request);

// Frame data more than 100 ms old when it reaches the loop; no other request ever goes stale.
bool is_stale_request(const WindowRequestPacket& packet, std::chrono::steady_clock::time_point now);

// The way from the posting threads into the event loop. Packets wait in the queue (woken through
// an eventfd) unless a forwarder is installed, which hands each one straight to the event loop
// of the GTK manager. Once the loop has ended the queue is closed and refuses packets.
class WindowEventQueue {
 public:
  using Forwarder = std::function<bool(WindowRequestPacket&)>;
  static std::shared_ptr<WindowEventQueue> create();
  ~WindowEventQueue();
  WindowEventQueue(const WindowEventQueue&) = delete;
  WindowEventQueue& operator=(const WindowEventQueue&) = delete;

  // False when the queue is closed (or the forwarder refused); the packet is then dropped.
  bool push(WindowRequestPacket packet);
  std::optional<WindowRequestPacket> try_pop();
  // From now on packets go to `forwarder`; those already queued go first, in order.
  void set_forwarder(Forwarder forwarder);
  // Refuses later packets and destroys those still queued.
  void close();
  bool is_closed() const;
  // Readable while packets wait.
  int wake_fd() const { return wake_fd_; }

 private:
  explicit WindowEventQueue(int wake_fd) : wake_fd_(wake_fd) {}
  mutable std::mutex mutex_;
  std::deque<WindowRequestPacket> packets_;
  Forwarder forwarder_;
  bool closed_ = false;
  int wake_fd_ = -1;
};

// Copyable handle to the window event loop, safe from any thread: the way in, and the senders of
// the two broadcast channels through which consumers subscribe.
class WindowHandle {
 public:
  explicit WindowHandle(std::shared_ptr<WindowEventQueue> queue);
  WindowHandle(std::shared_ptr<WindowEventQueue> queue, async::BroadcastSender<WindowManagerEvent> events,
               async::BroadcastSender<PageCommand> page_commands)
      : queue_(std::move(queue)), events_(std::move(events)), page_commands_(std::move(page_commands)) {}
  const std::shared_ptr<WindowEventQueue>& queue() const { return queue_; }
  const async::BroadcastSender<WindowManagerEvent>& manager_events() const { return events_; }
  const async::BroadcastSender<PageCommand>& page_commands() const { return page_commands_; }

 private:
  std::shared_ptr<WindowEventQueue> queue_;
  async::BroadcastSender<WindowManagerEvent> events_;
  async::BroadcastSender<PageCommand> page_commands_;
};

// Posts without waiting. When the event loop is gone it logs "failed to send packet to window
// manager event loop: Tried to wake up a closed `EventLoop`" (error, target
// "ostrel_window::handle") and drops the packet.
void window_handle_send(const WindowHandle& handle, WindowRequestPacket packet);
void show_window(const WindowHandle& handle, WindowId id);
void hide_window(const WindowHandle& handle, WindowId id);
void close_window(const WindowHandle& handle, WindowId id);
void activate_window(const WindowHandle& handle, WindowId id);
// Encodes the payload and posts `SendIpc`; the encoding error is returned and nothing is sent.
std::expected<void, std::string> window_handle_send_ipc(const WindowHandle& handle, std::optional<WindowId> target,
                                                        const MainEventPayload& payload);

// Publishes one manager event; with nobody subscribed it is dropped with the error log
// "Unable to send manager event: channel closed".
void send_manager_event(const async::BroadcastSender<WindowManagerEvent>& sender, WindowManagerEvent event);

// Hands every page command the receiver gets to the command queue, until the token is cancelled
// or the channel closes; a lag is logged and the next command taken.
asio::awaitable<void> forward_page_commands(async::BroadcastReceiver<PageCommand> receiver,
                                            async::Sender<store::GenericCommand> commands,
                                            async::CancellationToken stop);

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

// What the manager is made with besides the UI target: whether SIGINT/SIGTERM end its loop
// (tests that run several managers in one process leave the signals alone), and the folder of
// the pages' storage.
struct WindowManagerSettings {
  bool exit_on_signals = true;
  // Where the pages' own storage goes; kept in memory only without one.
  std::optional<std::filesystem::path> web_data_dir;
};

// The headless manager, for a process that cannot open a display.
std::expected<struct WindowManagerParts, WindowError> create_headless_window_manager(app::MainUITarget target);
// The GTK manager on the display GTK opened; nullopt when no display can be opened.
std::optional<std::expected<struct WindowManagerParts, WindowError>> create_gtk_window_manager(
    app::MainUITarget target, std::string_view version, WindowManagerSettings settings = {});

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

// The window the main process opens at start-up for the UI target.
WindowOptions main_window_options(app::MainUITarget target);

}  // namespace ostrel::window
