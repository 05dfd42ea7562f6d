#pragma once
// The dialog actor: shows file and message dialogs, one at a time.
// It is a value built from other handles; its work is not built yet, so its start-up step is
// skipped and every request fails with "Dialog actor is not available".

#include <expected>
#include <functional>
#include <string>
#include <variant>

#include "ostrel/async/lock.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::dialog {

inline constexpr std::string_view kActorName = "Dialog";


enum class MessageDialogLevel { Info, Warning, Error };
enum class MessageDialogButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class MessageDialogResult { Yes, No, Ok, Cancel };

struct MessageDialog {
  std::string title;
  std::string text;
  bool system_modal = false;
  MessageDialogLevel level = MessageDialogLevel::Info;
  MessageDialogButtons buttons = MessageDialogButtons::Ok;
};

// Shows one native message box and gives the button pressed.
using MessageDialogPresenter =
    std::function<asio::awaitable<std::expected<MessageDialogResult, ActorError>>(MessageDialog)>;

struct DialogActorHandle {
  bool built = false;
  runtime::StoreView store_view;
  // One dialog at a time.
  std::shared_ptr<async::AsyncMutex<std::monostate>> lock;
  MessageDialogPresenter message_dialog;

  bool available() const { return built; }
};

// One message dialog at a time: a second caller waits for the first to close. Fails with
// "Dialog actor is not available" while the dialogs are not built.
asio::awaitable<std::expected<MessageDialogResult, ActorError>> show_message_dialog(const DialogActorHandle& handle,
                                                                                    MessageDialog dialog);

DialogActorHandle build_dialog_actor(runtime::StoreView store_view);

}  // namespace ostrel::app::actors::dialog
