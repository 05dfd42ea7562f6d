#pragma once
// The message dialog on GTK: shown on the loop thread (through the executor, so it may be asked
// for from any thread) as a non-blocking GtkMessageDialog; the button that closes it completes
// the returned future. A dialog that cannot be shown is logged at warn level and answers Cancel.
//
//   auto answer = show_message_dialog(executor, MessageDialog{}.set_buttons(MessageBoxButtons::YesNo));
//   answer.on_complete([](MessageBoxAnswer a) { ... });
#include "ostrel/dialog/dialog.hpp"
#include "ostrel/native_window/event_loop.hpp"

namespace ostrel::dialog {

inline constexpr std::string_view kDialogLogTarget = "ostrel_dialog::backend::gtk::message_dialog";

DialogFuture<MessageBoxAnswer> show_message_dialog(const native_window::LoopThreadExecutor& executor,
                                                   MessageDialog dialog);

}  // namespace ostrel::dialog
