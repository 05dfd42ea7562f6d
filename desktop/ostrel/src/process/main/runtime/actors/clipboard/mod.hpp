#pragma once
// The clipboard actor: copies editing content to the clipboard and pastes it back.
// It is a value built from other handles; its work is not built yet, so its start-up step is
// skipped and every request fails with "Clipboard actor is not available".

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "window/window_manager.hpp"
#include "process/main/runtime/actors/window/mod.hpp"

namespace ostrel::app::actors::clipboard {

inline constexpr std::string_view kActorName = "Clipboard";


struct ClipboardActor {
  bool built = false;

  bool available() const { return built; }
};

ClipboardActor build_clipboard_actor(::ostrel::window::WindowHandle window_manager, runtime::StoreManagerHandle store_manager, runtime::CommandSender command_sender);

}  // namespace ostrel::app::actors::clipboard
