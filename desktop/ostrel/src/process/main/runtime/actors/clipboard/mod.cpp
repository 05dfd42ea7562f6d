/*
 * Ignores its arguments, reports the actor's name through log_not_built and returns a handle that
 * is not available.
 */
#include "process/main/runtime/actors/clipboard/mod.hpp"

namespace ostrel::app::actors::clipboard {

ClipboardActor build_clipboard_actor(::ostrel::window::WindowHandle, runtime::StoreManagerHandle, runtime::CommandSender) {
  log_not_built(kActorName);
  return ClipboardActor{};
}

}  // namespace ostrel::app::actors::clipboard
