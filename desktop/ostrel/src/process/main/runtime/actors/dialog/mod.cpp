#include "process/main/runtime/actors/dialog/mod.hpp"

namespace ostrel::app::actors::dialog {

DialogActorHandle build_dialog_actor(runtime::StoreView store_view) {
  log_not_built(kActorName);
  return DialogActorHandle{false, std::move(store_view), std::make_shared<async::AsyncMutex<std::monostate>>()};
}

}  // namespace ostrel::app::actors::dialog

namespace ostrel::app::actors::dialog {

asio::awaitable<std::expected<MessageDialogResult, ActorError>> show_message_dialog(const DialogActorHandle& handle,
                                                                                    MessageDialog dialog) {
  if (!handle.built || !handle.message_dialog || !handle.lock) co_return std::unexpected(not_available(kActorName));
  auto held = co_await handle.lock->lock();
  co_return co_await handle.message_dialog(std::move(dialog));
}

}  // namespace ostrel::app::actors::dialog
