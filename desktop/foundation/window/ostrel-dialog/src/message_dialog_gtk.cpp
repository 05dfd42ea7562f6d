// GtkMessageDialog behind the message dialog description.
#include "ostrel/dialog/message_dialog_gtk.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "ostrel/log/log.hpp"
#include "owner_gtk.hpp"

namespace ostrel::dialog {
namespace {

// Shows a message dialog on the loop thread and turns its closing response into an answer.
// show_message_dialog creates the promise with Cancel as fallback and queues a closure that builds
// the dialog. The closure moves the promise into a Pending record owned by the response signal's
// connection. on_response completes it and destroys the dialog, after which GLib frees the record.
struct Pending {
  DialogPromise<MessageBoxAnswer> promise;
};

// Only explicit OK, Yes and No responses map to themselves, so a response that is not listed can
// never count as consent.
MessageBoxAnswer answer_of_response(gint response) {
  switch (response) {
    case GTK_RESPONSE_OK: return MessageBoxAnswer::Ok;
    case GTK_RESPONSE_YES: return MessageBoxAnswer::Yes;
    case GTK_RESPONSE_NO: return MessageBoxAnswer::No;
    default: return MessageBoxAnswer::Cancel;  // Cancel, Escape, the close button
  }
}

// The promise is completed first, because destroying the dialog ends the connection that owns the
// record.
void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  pending->promise.complete(answer_of_response(response));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void free_pending(gpointer data, GClosure*) { delete static_cast<Pending*>(data); }

}  // namespace

DialogFuture<MessageBoxAnswer> show_message_dialog(const native_window::LoopThreadExecutor& executor,
                                                   MessageDialog d) {
  auto [promise, future] = make_dialog_future<MessageBoxAnswer>(MessageBoxAnswer::Cancel);
  // The closure and this function share one promise, so the fallback answer waits until both have
  // let go of it.
  auto shared = std::make_shared<DialogPromise<MessageBoxAnswer>>(std::move(promise));
  const bool queued = executor.try_execute([shared, d = std::move(d)]() mutable {
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (d.level == MessageBoxLevel::Warning) type = GTK_MESSAGE_WARNING;
    if (d.level == MessageBoxLevel::Error) type = GTK_MESSAGE_ERROR;
    GtkButtonsType buttons = GTK_BUTTONS_OK;
    if (d.buttons == MessageBoxButtons::OkCancel) buttons = GTK_BUTTONS_OK_CANCEL;
    if (d.buttons == MessageBoxButtons::YesNo) buttons = GTK_BUTTONS_YES_NO;
    // GTK has no ready-made set with Yes, No and Cancel, so the dialog starts without buttons and
    // they are added below.
    if (d.buttons == MessageBoxButtons::YesNoCancel) buttons = GTK_BUTTONS_NONE;
    // Passing the title through "%s" keeps percent signs in it literal; the description gets the
    // same treatment.
    GtkWidget* dialog = gtk_message_dialog_new(dialog_owner(d.parent, kDialogLogTarget), GTK_DIALOG_DESTROY_WITH_PARENT, type, buttons, "%s", d.title.c_str());
    if (!dialog) {
      ostrel::log::warn(kDialogLogTarget, "the message dialog could not be created; answering Cancel");
      return;  // the promise's fallback answers Cancel
    }
    if (!d.description.empty()) {
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", d.description.c_str());
    }
    if (d.buttons == MessageBoxButtons::YesNoCancel) {
      gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Yes", GTK_RESPONSE_YES, "_No", GTK_RESPONSE_NO, "_Cancel",
                             GTK_RESPONSE_CANCEL, nullptr);
    }
    gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    if (d.modality == MessageBoxModality::System) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    auto* pending = new Pending{std::move(*shared)};
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), pending, free_pending, GConnectFlags(0));
    gtk_widget_show(dialog);
  });
  if (!queued) {
    // The closure is gone; the promise answers Cancel as this returns.
    ostrel::log::warn(kDialogLogTarget, "the event loop ended before the message dialog was shown; answering Cancel");
  }
  return future;
}

}  // namespace ostrel::dialog
