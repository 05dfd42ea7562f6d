#pragma once
// The file dialogs on GTK: each pick operation takes the whole description, shows a non-blocking
// GtkFileChooserDialog on the loop thread (through the executor, so it may be asked for from any
// thread) and returns at once; the dialog's response completes the future. Several dialogs may
// be open at once. Cancel, Escape, closing the dialog and every failure answer "nothing chosen"
// (none); failures are logged at warn level first.
//
//   auto path = file_dialog_pick_file(executor, FileDialog{}.add_filter("Video", {"mp4", "mov"}));
//   path.on_complete([](const std::optional<std::filesystem::path>& p) { ... });
#include <filesystem>
#include <optional>
#include <vector>

#include "ostrel/dialog/dialog.hpp"
#include "ostrel/native_window/event_loop.hpp"

namespace ostrel::dialog {

inline constexpr std::string_view kFileDialogLogTarget = "ostrel_dialog::backend::gtk::file_dialog";

using PathAnswer = std::optional<std::filesystem::path>;
using PathsAnswer = std::optional<std::vector<std::filesystem::path>>;

DialogFuture<PathAnswer> file_dialog_pick_file(const native_window::LoopThreadExecutor& executor, FileDialog dialog);
DialogFuture<PathsAnswer> file_dialog_pick_files(const native_window::LoopThreadExecutor& executor,
                                                 FileDialog dialog);
// Filters and the file name are not used by the folder picker.
DialogFuture<PathAnswer> file_dialog_pick_folder(const native_window::LoopThreadExecutor& executor,
                                                 FileDialog dialog);
DialogFuture<PathAnswer> file_dialog_save_file(const native_window::LoopThreadExecutor& executor, FileDialog dialog);

}  // namespace ostrel::dialog
