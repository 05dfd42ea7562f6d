/*
 * Hands out the dialog handle and runs message and save-file requests through it, with one mutex
 * in the handle shared by both kinds.
 */
#include "process/main/runtime/actors/dialog/mod.hpp"

namespace ostrel::app::actors::dialog {

DialogActorHandle build_dialog_actor(runtime::StoreView store_view) {
  log_not_built(kActorName);
  return DialogActorHandle{false, std::move(store_view), std::make_shared<async::AsyncMutex<std::monostate>>()};
}

asio::awaitable<std::expected<DialogAnswer, ActorError>> show_message_dialog(const DialogActorHandle& handle,
                                                                           MessageDialogParams params) {
  // Checked before the lock is taken, so a handle without this callback fails at once instead of
  // queueing.
  if (!handle.show_message) co_return std::unexpected(not_available(kActorName));
  // One dialog at a time: a second request waits until the first box is answered.
  auto held = co_await handle.lock->lock();
  auto answer = co_await handle.show_message(std::move(params));
  co_return answer;
}

asio::awaitable<std::expected<SaveFileAnswer, ActorError>> show_save_file_dialog(const DialogActorHandle& handle,
                                                                               SaveFileDialogParams params) {
  if (!handle.show_save_file) co_return std::unexpected(not_available(kActorName));
  // This is the same mutex that message boxes use, so a save dialog also waits for an open message
  // box. `held` keeps it until the answer is in.
  auto held = co_await handle.lock->lock();
  auto answer = co_await handle.show_save_file(std::move(params));
  co_return answer;
}

}  // namespace ostrel::app::actors::dialog
