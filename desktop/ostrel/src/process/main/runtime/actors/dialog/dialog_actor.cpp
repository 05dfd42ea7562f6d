#include "process/main/runtime/actors/dialog/dialog_actor.hpp"

namespace ostrel::app::actors::dialog {

DialogActorHandle build_dialog_actor(runtime::StoreView store_view) {
  log_not_built(kActorName);
  return DialogActorHandle{false, std::move(store_view), std::make_shared<async::AsyncMutex<std::monostate>>()};
}

namespace {

// One dialog at a time: a second request waits until the first one is answered.
template <class Answer, class Show, class Params>
asio::awaitable<std::expected<Answer, ActorError>> show_one_at_a_time(const DialogActorHandle& handle,
                                                                      const Show& show, Params params) {
  if (!show) co_return std::unexpected(not_available(kActorName));
  auto held = co_await handle.lock->lock();
  auto answer = co_await show(std::move(params));
  co_return answer;
}

}  // namespace

asio::awaitable<std::expected<DialogAnswer, ActorError>> show_message_dialog(const DialogActorHandle& handle,
                                                                           MessageDialogParams params) {
  co_return co_await show_one_at_a_time<DialogAnswer>(handle, handle.show_message, std::move(params));
}

asio::awaitable<std::expected<SaveFileAnswer, ActorError>> show_save_file_dialog(const DialogActorHandle& handle,
                                                                               SaveFileDialogParams params) {
  co_return co_await show_one_at_a_time<SaveFileAnswer>(handle, handle.show_save_file, std::move(params));
}

asio::awaitable<std::expected<std::optional<std::string>, ActorError>> show_pick_folder_dialog(
    const DialogActorHandle& handle, std::optional<std::string> title) {
  co_return co_await show_one_at_a_time<std::optional<std::string>>(handle, handle.pick_folder, std::move(title));
}

asio::awaitable<std::expected<OpenFileAnswer, ActorError>> show_open_file_dialog(const DialogActorHandle& handle,
                                                                               OpenFileDialogParams params) {
  co_return co_await show_one_at_a_time<OpenFileAnswer>(handle, handle.show_open_file, std::move(params));
}

asio::awaitable<std::expected<PickFilesAnswer, ActorError>> show_pick_files_dialog(const DialogActorHandle& handle,
                                                                                 std::string title) {
  co_return co_await show_one_at_a_time<PickFilesAnswer>(handle, handle.pick_files, std::move(title));
}

}  // namespace ostrel::app::actors::dialog
