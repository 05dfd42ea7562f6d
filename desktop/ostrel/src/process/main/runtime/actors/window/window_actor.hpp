#pragma once
// The window actor: the owner of the application windows (main, recorder, teleprompter) and the
// only way by which store changes reach the pages. Its loop serves four sources at once: the
// requests of its handles (a bounded queue of 8), the window manager's events, the commands the
// pages send (stamped with the sending window and handed to the command actor) and a stop
// request. Every window it creates gets a store forwarder of its own: one full snapshot first,
// then one patch message per batch of records and one history message per history change; a
// forwarder that falls behind, and a page that reports a stale state, get a fresh snapshot.
// Log target "ostrel::process::main::runtime::actors::window".

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/async/broadcast.hpp"
#include "ostrel/async/oneshot.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "process/main/ui_target.hpp"
#include "window/window_manager.hpp"

namespace ostrel::app::actors::window {

inline constexpr std::string_view kActorName = "Window";
inline constexpr std::string_view kTarget = "ostrel::process::main::runtime::actors::window";
inline constexpr size_t kRequestCapacity = 8;
inline constexpr size_t kEventCapacity = 32;

using WindowId = ::ostrel::window::WindowId;

// Creates the main window when none exists and answers with its id (a second request is
// released without an answer).
struct CreateMainWindow {
  async::OneshotSender<WindowId> reply;
};
namespace request {
// Passed on to the window manager.
struct Exit {};
struct OpenDevtools {};
struct ResetGpu {};
// One more holder of the main window's invisibility: hidden while at least one is held.
struct AcquireInvisibilityLock {
  async::OneshotSender<std::monostate> reply;
};
struct ReleaseInvisibilityLock {};
// Creates the teleprompter window when there is none, then answers with its id.
struct OpenTeleprompter {
  async::OneshotSender<WindowId> reply;
};
// The recording workflow no longer asks for the recorder window.
struct CloseRecorder {};
struct FocusMainWindow {};
struct CloseTeleprompter {};
// Applies to the teleprompter window when it exists; dropped with a warning otherwise.
struct SetTeleprompterTransparency {
  std::optional<double> transparency;
};
// Whether the project's recording tool is selected: the recorder window exists (hidden) while it
// is.
struct SetRecordToolActive {
  bool active = false;
};
// The level of one source, for the page of one window.
struct SendAudioStatsUpdate {
  WindowId window = 0;
  float peak = 0;
  std::string source_id;
};
// Menus, passed on to the window manager.
struct UpdateAppMenu {
  std::vector<::ostrel::window::WindowMenuItem> items;
};
struct ShowContextMenu {
  WindowId window = 0;
  std::vector<::ostrel::window::WindowMenuItem> items;
};
struct ShowMenu {
  WindowId window = 0;
};
}  // namespace request

// What the recorder window is opened with; it picks the window's size and placement.
enum class RecorderAccessory { Camera, Microphone, ControlsOnly };
namespace layout {
// A display or a window is recorded: a narrow bar of recording controls, taller with the
// scene's script, and with room for the camera's picture or the microphone's level.
struct ControlBar {
  bool has_script = false;
  RecorderAccessory accessory = RecorderAccessory::ControlsOnly;
  friend bool operator==(const ControlBar&, const ControlBar&) = default;
};
// Only cameras are recorded, the first one wider than tall (or of unknown shape).
struct Wide {
  friend bool operator==(const Wide&, const Wide&) = default;
};
// The first camera's picture is taller than wide.
struct Tall {
  friend bool operator==(const Tall&, const Tall&) = default;
};
}  // namespace layout
using RecorderWindowLayout = std::variant<layout::ControlBar, layout::Wide, layout::Tall>;

// The layout as a pair of small numbers: `kind` 0 (control bar), 1 (control bar with the
// script), 2 (wide) or 3 (tall), and `variant` 0 (camera), 1 (microphone) or 2 (controls only)
// for the control bars, 0 otherwise. It keys the remembered recorder geometry.
struct RecorderLayoutKey {
  uint8_t kind = 2;
  uint8_t variant = 0;
  friend auto operator<=>(const RecorderLayoutKey&, const RecorderLayoutKey&) = default;
};
RecorderLayoutKey recorder_layout_key(const RecorderWindowLayout& layout);

// The recorder window's size and placement when nothing is remembered for its layout.
struct RecorderDefaultGeometry {
  double width = 0;
  double height = 0;
  ::ostrel::window::WindowPosition placement;
};
RecorderDefaultGeometry recorder_default_geometry(RecorderLayoutKey key);

namespace request {
// The recording workflow asks for the recorder window in this layout; no reply.
struct OpenRecorder {
  RecorderWindowLayout layout;
};
}  // namespace request
using WindowActorRequest =
    std::variant<CreateMainWindow, request::Exit, request::OpenDevtools, request::ResetGpu,
                 request::AcquireInvisibilityLock, request::ReleaseInvisibilityLock, request::OpenTeleprompter,
                 request::CloseRecorder, request::FocusMainWindow, request::CloseTeleprompter,
                 request::SetTeleprompterTransparency, request::OpenRecorder, request::SetRecordToolActive,
                 request::SendAudioStatsUpdate, request::UpdateAppMenu, request::ShowContextMenu, request::ShowMenu>;

// What the actor broadcasts to its subscribers (the menu actor, the store forwarders).
namespace event {
struct MenuItemClicked {
  std::string id;
  friend bool operator==(const MenuItemClicked&, const MenuItemClicked&) = default;
};
struct WindowClosed {
  WindowId window_id = 0;
  friend bool operator==(const WindowClosed&, const WindowClosed&) = default;
};
struct StaleSnapshot {
  WindowId window_id = 0;
  friend bool operator==(const StaleSnapshot&, const StaleSnapshot&) = default;
};
}  // namespace event
using WindowActorEvent = std::variant<event::MenuItemClicked, event::WindowClosed, event::StaleSnapshot>;

// The windows the actor knows to be open, shared with the store forwarders: a forwarder whose
// window is no longer here after it missed events ends.
class OpenWindows {
 public:
  void add(WindowId id);
  void remove(WindowId id);
  bool contains(WindowId id) const;

 private:
  mutable std::mutex mutex_;
  std::set<WindowId> ids_;
};

struct WindowActorHandle {
  RequestSender<WindowActorRequest> requests{kActorName};
  // A second sender of the same queue (kept for the callers that hold it apart).
  RequestSender<WindowActorRequest> shared{kActorName};
  // The actor's event broadcast; absent while the actor is not running.
  std::optional<async::BroadcastSender<WindowActorEvent>> events;
  ShutdownSignal shutdown = ShutdownSignal::stopped();

  bool available() const { return requests.available(); }
  // A receiver of the events broadcast from now on; an actor that is not running gives a
  // receiver whose channel is closed.
  async::BroadcastReceiver<WindowActorEvent> subscribe() const;
};

// Keeps the main window hidden while it lives; giving it up sends the release from a task of its
// own, whatever path the holder leaves by.
class MainWindowInvisibilityLock {
 public:
  MainWindowInvisibilityLock(WindowActorHandle window, asio::any_io_executor executor)
      : window_(std::make_unique<WindowActorHandle>(std::move(window))), executor_(std::move(executor)) {}
  MainWindowInvisibilityLock(MainWindowInvisibilityLock&&) noexcept = default;
  MainWindowInvisibilityLock& operator=(MainWindowInvisibilityLock&&) = delete;
  ~MainWindowInvisibilityLock();

 private:
  std::unique_ptr<WindowActorHandle> window_;
  asio::any_io_executor executor_;
};

// Asks the window actor for one invisibility lock and waits until the main window's hide has
// been asked of the window manager.
asio::awaitable<std::expected<MainWindowInvisibilityLock, ActorError>> acquire_main_window_invisibility_lock(
    const WindowActorHandle& handle);

// Puts the create-main-window request on the queue and waits for the new window's id.
asio::awaitable<std::expected<WindowId, ActorError>> window_actor_create_main_window(const WindowActorHandle& handle);

// Opens the teleprompter window (or finds the open one) and waits for its id.
asio::awaitable<std::expected<WindowId, ActorError>> open_teleprompter_window(const WindowActorHandle& handle);

// Requests without answer; each waits for room in the queue.
asio::awaitable<std::expected<void, ActorError>> window_actor_focus_main_window(const WindowActorHandle& handle);
asio::awaitable<std::expected<void, ActorError>> send_audio_stats_update(const WindowActorHandle& handle,
                                                                        WindowId window, std::string source_id,
                                                                        float peak);
asio::awaitable<std::expected<void, ActorError>> update_app_menu(const WindowActorHandle& handle,
                                                                std::vector<::ostrel::window::WindowMenuItem> items);
asio::awaitable<std::expected<void, ActorError>> show_context_menu(const WindowActorHandle& handle, WindowId window,
                                                                  std::vector<::ostrel::window::WindowMenuItem> items);
asio::awaitable<std::expected<void, ActorError>> show_menu(const WindowActorHandle& handle, WindowId window);

// Where a window's pages come from (resolve_ui_location) and the window manager's options of
// each application window.
::ostrel::window::WindowContent window_content_of(const UiLocation& location);
::ostrel::window::WindowOptions main_window_options(const UiLocation& location);
// `remembered_*` are where the user last put a teleprompter window in this process.
::ostrel::window::WindowOptions teleprompter_window_options(const UiLocation& location,
                                                            std::optional<std::pair<double, double>> remembered_position,
                                                            std::optional<std::pair<double, double>> remembered_size,
                                                            std::optional<double> transparency);
// The recorder's size and placement for its layout, remembered or by default.
struct RecorderGeometry {
  double width = 0;
  double height = 0;
  ::ostrel::window::WindowPosition placement;
};
RecorderGeometry recorder_geometry(RecorderLayoutKey key, std::optional<std::pair<double, double>> remembered_position,
                                   std::optional<std::pair<double, double>> remembered_size);
::ostrel::window::WindowOptions recorder_window_options(const UiLocation& location, const RecorderGeometry& geometry);
// A logical size cut to whole pixels for `SetSize`: not a number gives 0, the range is 0 to
// 2147483647.
int32_t whole_pixels(double value);

// What the actor is started with.
struct WindowActorStart {
  asio::any_io_executor executor;
  ::ostrel::window::WindowHandle window_manager;
  runtime::CommandSender command_sender;
  runtime::StoreManagerHandle store_manager;
  MainUITarget ui_target = MainUITarget::Bundled;
  // Reports a failed request, event or page command to the crash-report service (the default
  // sends it there).
  std::function<void(const ActorError&)> report;
  // Where the pages come from, resolved for every window; by default from `ui_target`.
  std::function<std::expected<UiLocation, std::string>()> resolve_location;
};

// Starts the actor's loop on the executor and hands out its handle.
WindowActorHandle spawn_window_actor(WindowActorStart start);
WindowActorHandle spawn_window_actor(asio::any_io_executor executor, ::ostrel::window::WindowHandle window_manager,
                                     runtime::CommandSender command_sender, runtime::StoreManagerHandle store_manager,
                                     MainUITarget ui_target);

}  // namespace ostrel::app::actors::window
