#pragma once
// The clipboard handles: what copy and paste need to reach the clipboard on the main thread, read
// the store and send the pasted commands. A value built from other handles, with no task.

#include <optional>

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "window/window_manager.hpp"
#include "process/main/runtime/actors/window/window_actor.hpp"

namespace ostrel::app::actors::clipboard {

inline constexpr std::string_view kActorName = "Clipboard";
inline constexpr std::string_view kClipboardTarget = "ostrel::process::main::runtime::actors::clipboard";


struct ClipboardActor {
  bool built = false;
  std::optional<::ostrel::window::WindowHandle> window;
  runtime::StoreManagerHandle store_manager;
  std::optional<runtime::CommandSender> command_sender;

  bool available() const { return built; }
};

ClipboardActor build_clipboard_actor(::ostrel::window::WindowHandle window_manager, runtime::StoreManagerHandle store_manager, runtime::CommandSender command_sender);

}  // namespace ostrel::app::actors::clipboard
