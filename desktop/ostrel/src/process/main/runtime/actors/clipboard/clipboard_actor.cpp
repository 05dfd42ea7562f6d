/*
 * Builds the clipboard handle as a plain value that takes over the three given handles and is
 * marked built, so it is available at once.
 */
#include "process/main/runtime/actors/clipboard/clipboard_actor.hpp"

namespace ostrel::app::actors::clipboard {

ClipboardActor build_clipboard_actor(::ostrel::window::WindowHandle window_manager,
                                     runtime::StoreManagerHandle store_manager, runtime::CommandSender command_sender) {
  return ClipboardActor{true, std::move(window_manager), std::move(store_manager), std::move(command_sender)};
}

}  // namespace ostrel::app::actors::clipboard
