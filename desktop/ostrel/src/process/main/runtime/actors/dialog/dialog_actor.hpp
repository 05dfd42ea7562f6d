#pragma once
// The dialog actor: shows native message boxes and file dialogs for the command handlers and the
// other actors. A handle only: each operation runs in the caller's task and waits, without
// blocking the runtime, for the dialog that the window manager's event loop shows (GTK). Message
// boxes are shown one at a time (a second one waits, with a warning, until the first is closed);
// file and folder dialogs are not serialised. A dialog that cannot be shown answers Cancel or
// nothing, as for a user who cancelled.

#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/async/lock.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "window/window_manager.hpp"

namespace ostrel::app::actors::dialog {

inline constexpr std::string_view kActorName = "Dialog";
inline constexpr std::string_view kTarget = "ostrel::process::main::runtime::actors::dialog";


enum class MessageDialogLevel { Info, Warning, Error };
enum class MessageDialogButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class DialogAnswer { Ok, Cancel, Yes, No };

// One native message box.
struct MessageDialogParams {
  std::string title;
  std::string description;
  MessageDialogLevel level = MessageDialogLevel::Info;
  MessageDialogButtons buttons = MessageDialogButtons::Ok;
  // System-modal.
  bool critical = false;
};

using ShowMessageDialog =
    std::function<asio::awaitable<std::expected<DialogAnswer, ActorError>>(MessageDialogParams params)>;

// A folder picker: the chosen folder, or none when the user cancelled.
using PickFolderDialog = std::function<asio::awaitable<std::expected<std::optional<std::string>, ActorError>>(
    std::optional<std::string> title)>;

// A native save dialog: the folder it starts in, the proposed file name and the file types.
struct FileDialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};
struct SaveFileDialogParams {
  std::string title;
  std::string default_file_name;
  std::vector<FileDialogFilter> filters;
  std::optional<std::filesystem::path> starting_folder;
};
// The chosen path, or none when the user cancelled.
using SaveFileAnswer = std::optional<std::filesystem::path>;
using ShowSaveFileDialog =
    std::function<asio::awaitable<std::expected<SaveFileAnswer, ActorError>>(SaveFileDialogParams params)>;

// A native open dialog for one file.
struct OpenFileDialogParams {
  std::string title;
  std::vector<FileDialogFilter> filters;
  std::optional<std::filesystem::path> starting_folder;
};
// The chosen file, or none when the user cancelled.
using OpenFileAnswer = std::optional<std::filesystem::path>;
using ShowOpenFileDialog =
    std::function<asio::awaitable<std::expected<OpenFileAnswer, ActorError>>(OpenFileDialogParams params)>;
// A native open dialog for any number of files of any type: the chosen files, or none when the
// user cancelled.
using PickFilesAnswer = std::optional<std::vector<std::filesystem::path>>;
using PickFilesDialog =
    std::function<asio::awaitable<std::expected<PickFilesAnswer, ActorError>>(std::string title)>;

struct DialogActorHandle {
  bool built = false;
  runtime::StoreView store_view;
  // One dialog at a time.
  std::shared_ptr<async::AsyncMutex<std::monostate>> lock;
  // Shows a message box and answers with the button pressed; absent until the dialogs are built.
  ShowMessageDialog show_message{};
  PickFolderDialog pick_folder{};

  // Shows a save dialog; absent until the dialogs are built.
  ShowSaveFileDialog show_save_file{};
  // The open dialogs; absent until the dialogs are built.
  ShowOpenFileDialog show_open_file{};
  PickFilesDialog pick_files{};

  bool available() const { return built; }
};

// The debug form of the parameters, as the log lines show them:
// MessageDialogParams { title: "...", description: "...", buttons: YesNo, level: Warning, critical: false }
std::string message_dialog_params_debug(const MessageDialogParams& params);

// The dialogs shown by the window manager's event loop, reached through its handle. Each call
// makes a handle with a message-box lock of its own.
DialogActorHandle build_dialog_actor(runtime::StoreView store_view, ::ostrel::window::WindowHandle window);

// The folder picker; fails with "Dialog actor is not available" on a handle without dialogs.
asio::awaitable<std::expected<std::optional<std::string>, ActorError>> show_pick_folder_dialog(
    const DialogActorHandle& handle, std::optional<std::string> title);

// Shows one message box at a time; fails with "Dialog actor is not available" on a handle
// without dialogs.
asio::awaitable<std::expected<DialogAnswer, ActorError>> show_message_dialog(const DialogActorHandle& handle,
                                                                           MessageDialogParams params);
// The save dialog (not serialised with other dialogs).
asio::awaitable<std::expected<SaveFileAnswer, ActorError>> show_save_file_dialog(const DialogActorHandle& handle,
                                                                               SaveFileDialogParams params);

// The open dialogs; both fail with "Dialog actor is not available" on a handle without dialogs.
asio::awaitable<std::expected<OpenFileAnswer, ActorError>> show_open_file_dialog(const DialogActorHandle& handle,
                                                                               OpenFileDialogParams params);
asio::awaitable<std::expected<PickFilesAnswer, ActorError>> show_pick_files_dialog(const DialogActorHandle& handle,
                                                                                 std::string title);

}  // namespace ostrel::app::actors::dialog
