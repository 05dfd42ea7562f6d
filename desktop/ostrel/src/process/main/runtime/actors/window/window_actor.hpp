#pragma once
// The window actor: creates and manages the application windows through the window manager.
// It serves a bounded request queue of 8; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Window actor is not available".

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "ostrel/async/broadcast.hpp"
#include "ostrel/async/oneshot.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "window/window_manager.hpp"
#include "process/main/ui_target.hpp"

namespace ostrel::app::actors::window {

inline constexpr std::string_view kActorName = "Window";
inline constexpr size_t kRequestCapacity = 8;

// Creates the main window when none exists and answers with its id.
struct CreateMainWindow {
  async::OneshotSender<::ostrel::window::WindowId> reply;
};
// Requests without reply that the window actor hands to the window manager.
namespace request {
struct Exit {};
struct OpenDevtools {};
struct ResetGpu {};
// One more holder of the main window's invisibility: hidden while at least one is held.
struct AcquireInvisibilityLock {
  async::OneshotSender<std::monostate> reply;
};
struct ReleaseInvisibilityLock {};
// Shows the teleprompter window (creating it when there is none), then answers.
struct OpenTeleprompter {
  async::OneshotSender<std::monostate> reply;
};
// Requests without reply of the recorder and teleprompter windows.
struct CloseRecorder {};
struct FocusMainWindow {};
struct CloseTeleprompter {};
// Applies to the teleprompter window when it exists; dropped with a warning otherwise.
struct SetTeleprompterTransparency {
  std::optional<double> transparency;
};
// Whether the project's recording tool is selected: the recorder window is kept while it is.
struct SetRecordToolActive {
  bool active = false;
};
}  // namespace request

// What the recorder window is opened with; the window actor chooses the window's size from it.
enum class RecorderAccessory { Camera, Microphone, ControlsOnly };
namespace layout {
// A display or a window is recorded: a narrow bar of recording controls.
struct ControlBar {
  bool has_script = false;
  RecorderAccessory accessory = RecorderAccessory::ControlsOnly;
  friend bool operator==(const ControlBar&, const ControlBar&) = default;
};
struct Wide {
  friend bool operator==(const Wide&, const Wide&) = default;
};
// The first camera's picture is taller than wide.
struct Tall {
  friend bool operator==(const Tall&, const Tall&) = default;
};
}  // namespace layout
using RecorderWindowLayout = std::variant<layout::ControlBar, layout::Wide, layout::Tall>;

namespace request {
// Opens the recorder window (creating it when there is none) in the layout; no reply.
struct OpenRecorder {
  RecorderWindowLayout layout;
};
}  // namespace request
namespace request {
// Sends the page event AudioStatsUpdate {source_id, peak} to that one window; no reply.
struct SendAudioStats {
  uint32_t window_id = 0;
  float peak = 0;
  std::string source_id;
};
}  // namespace request
using WindowActorRequest = std::variant<CreateMainWindow, request::Exit, request::OpenDevtools, request::ResetGpu,
                                        request::AcquireInvisibilityLock, request::ReleaseInvisibilityLock,
                                        request::OpenTeleprompter, request::CloseRecorder, request::FocusMainWindow,
                                        request::CloseTeleprompter, request::SetTeleprompterTransparency,
                                        request::OpenRecorder, request::SetRecordToolActive, request::SendAudioStats>;

inline constexpr size_t kEventCapacity = 32;
// The window actor's broadcast of window life events.
namespace event {
struct WindowClosed {
  uint32_t window_id = 0;
};
}  // namespace event
struct WindowActorEvent {
  std::variant<event::WindowClosed> value;
};

struct WindowActorHandle {
  RequestSender<WindowActorRequest> requests{kActorName};
  // A second shared sender of the same queue, for the window manager's callbacks.
  RequestSender<WindowActorRequest> shared{kActorName};
  ShutdownSignal shutdown = ShutdownSignal::stopped();
  // The broadcast of window events; none while the actor is not built.
  std::optional<async::BroadcastSender<WindowActorEvent>> events;

  bool available() const { return requests.available(); }
  // Every event sent from now on; none while the actor is not built.
  std::optional<async::BroadcastReceiver<WindowActorEvent>> subscribe() const {
    if (!events) return std::nullopt;
    return events->subscribe();
  }
};

// Queues SendAudioStats, waiting for room; fails only when the window actor has ended (or is not
// built).
asio::awaitable<std::expected<void, ActorError>> window_actor_send_audio_stats(const WindowActorHandle& handle,
                                                                             uint32_t window_id,
                                                                             std::string source_id, float peak);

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

// Asks the window actor for one invisibility lock and waits for it.
asio::awaitable<std::expected<MainWindowInvisibilityLock, ActorError>> acquire_main_window_invisibility_lock(
    const WindowActorHandle& handle);

// Puts the create-main-window request on the queue and waits for the new window's id.
asio::awaitable<std::expected<::ostrel::window::WindowId, ActorError>> window_actor_create_main_window(
    const WindowActorHandle& handle);

WindowActorHandle spawn_window_actor(::ostrel::window::WindowHandle window_manager, runtime::CommandSender command_sender, runtime::StoreManagerHandle store_manager, MainUITarget ui_target);

}  // namespace ostrel::app::actors::window
