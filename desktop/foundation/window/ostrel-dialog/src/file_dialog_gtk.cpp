// GtkFileChooserDialog behind the file dialog description.
#include "ostrel/dialog/file_dialog_gtk.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "ostrel/log/log.hpp"
#include "owner_gtk.hpp"

namespace ostrel::dialog {
namespace {

// What one shown chooser answers with; the promise side's fallback is "nothing chosen".
struct FileChooserPending {
  // Read again when the user accepts, since only a save gets the default extension appended.
  FileDialogKind kind;
  std::optional<std::string> default_extension;
  // Exactly one of the two promises is set, by start_file_chooser: `several` for the multi-file
  // dialog, `one` for the other kinds. The response handler tests `several` and otherwise uses
  // `one` unchecked, so a record must never reach it with both empty.
  std::optional<DialogPromise<PathAnswer>> one;
  std::optional<DialogPromise<PathsAnswer>> several;
};

// Held by the closure handed to the loop thread. When the closure is dropped without running
// (the loop ended first), the promise inside answers "nothing chosen" and this says why.
struct FileChooserLaunch {
  // Becomes null when the record is moved on to show_file_chooser; still being set at destruction
  // therefore means that the closure never ran.
  std::unique_ptr<FileChooserPending> pending;
  ~FileChooserLaunch() {
    if (pending) {
      ostrel::log::warn(kFileDialogLogTarget, "the event loop ended before the file dialog was shown; nothing chosen");
    }
  }
};

// Stands in when the description has no title; the last return covers a value outside the enum.
const char* file_chooser_default_title(FileDialogKind kind) {
  switch (kind) {
    case FileDialogKind::PickFile: return "Open";
    case FileDialogKind::PickFiles: return "Open";
    case FileDialogKind::PickFolder: return "Select Folder";
    case FileDialogKind::SaveFile: return "Save As";
  }
  return "Open";
}

// A chosen entry as a local path; none (logged) when it has none (a remote location).
std::optional<std::filesystem::path> file_chooser_local_path(GFile* file) {
  // GLib hands over a newly allocated string here, and the same holds for the URI below, so each
  // is released with g_free, which accepts null.
  char* p = g_file_get_path(file);
  if (!p) {
    char* uri = g_file_get_uri(file);
    ostrel::log::warn(kFileDialogLogTarget, "the chosen location {} is not a local file; nothing chosen",
                      uri ? uri : "(unknown)");
    g_free(uri);
    return std::nullopt;
  }
  std::filesystem::path out(p);
  g_free(p);
  return out;
}

// Answers through the promise in the pending record, then destroys the dialog. Destroying it drops
// the signal connection and with it the record, so a promise not completed by then falls back to
// "nothing chosen".
void file_chooser_on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<FileChooserPending*>(data);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (response == GTK_RESPONSE_ACCEPT) {
    if (pending->several) {
      std::vector<std::filesystem::path> paths;
      // One entry without a local path spoils the whole answer: two local files and one remote
      // give none, not a list of two. The loop still runs on, so each such entry is logged.
      bool complete = true;
      GSList* files = gtk_file_chooser_get_files(chooser);
      for (GSList* l = files; l; l = l->next) {
        auto p = file_chooser_local_path(G_FILE(l->data));
        if (!p) complete = false;
        if (p) paths.push_back(std::move(*p));
      }
      // The list and a reference to each file belong to the caller, so both are released here.
      g_slist_free_full(files, g_object_unref);
      if (complete && !paths.empty()) {
        pending->several->complete(std::move(paths));
      } else if (paths.empty() && complete) {
        // Reached only when GTK returned no files; an entry that is not local was already logged
        // by file_chooser_local_path.
        ostrel::log::warn(kFileDialogLogTarget, "the file dialog was accepted without a selection; nothing chosen");
      }
    } else {
      GFile* file = gtk_file_chooser_get_file(chooser);
      if (file) {
        if (auto p = file_chooser_local_path(file)) {
          // The user may have typed a bare name: "take" with default mp4 is answered as
          // "take.mp4", while "take.mov" stays as it is.
          if (pending->kind == FileDialogKind::SaveFile) *p = with_default_extension(std::move(*p), pending->default_extension);
          pending->one->complete(std::move(*p));
        }
        g_object_unref(file);
      } else {
        ostrel::log::warn(kFileDialogLogTarget, "the file dialog was accepted without a selection; nothing chosen");
      }
    }
  }
  // Every other response (Cancel, Escape, the close button) and every failure above leaves the
  // promise to answer "nothing chosen" when the pending record goes with the dialog.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// GLib calls this when the signal's closure is released; it is the only place that deletes a
// record once it is connected.
void file_chooser_free_pending(gpointer data, GClosure*) { delete static_cast<FileChooserPending*>(data); }

// Builds, fills and shows one chooser, and must run on the loop thread because it calls GTK. It
// owns the pending record until the response signal is connected; returning before that destroys
// the record, which answers "nothing chosen".
void show_file_chooser(const FileChooserSetup& setup, std::optional<intptr_t> parent,
                       std::unique_ptr<FileChooserPending> pending) {
  // These defaults serve both open kinds, which differ only in the select-multiple setting.
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = "_Open";
  if (setup.kind == FileDialogKind::PickFolder) {
    action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    accept = "_Select";
  } else if (setup.kind == FileDialogKind::SaveFile) {
    action = GTK_FILE_CHOOSER_ACTION_SAVE;
    accept = "_Save";
  }
  const std::string title = setup.title.value_or(file_chooser_default_title(setup.kind));
  // The accept button, whatever its label, sends GTK_RESPONSE_ACCEPT, the one response the handler
  // treats as a choice. The null ends the variable list of buttons.
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), dialog_owner(parent, kFileDialogLogTarget), action, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
  if (!dialog) {
    ostrel::log::warn(kFileDialogLogTarget, "the file dialog could not be created; nothing chosen");
    return;  // the pending record's promise answers "nothing chosen"
  }
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Makes Enter trigger the accept button.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, setup.select_multiple);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, setup.confirm_overwrite);
  for (const auto& f : setup.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  if (setup.folder && !gtk_file_chooser_set_current_folder(chooser, setup.folder->c_str())) {
    // A folder that cannot be opened is no reason to fail: the dialog opens where GTK chooses.
    ostrel::log::debug(kFileDialogLogTarget, "the starting folder {} cannot be opened", setup.folder->string());
  }
  if (setup.file_name) {
    if (setup.kind == FileDialogKind::SaveFile) {
      // Sets the text of the name entry, so the file need not exist; GTK allows this call only for
      // choosers that save or create.
      gtk_file_chooser_set_current_name(chooser, setup.file_name->c_str());
    } else if (setup.folder) {
      // Open dialogs pre-select the named file of the starting folder.
      const auto full = *setup.folder / *setup.file_name;
      gtk_file_chooser_select_filename(chooser, full.c_str());
    }
  }
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Releasing the pointer passes ownership to the signal connection, whose notify function deletes
  // it. The handler is connected before the dialog is shown, so no response can come too early.
  g_signal_connect_data(dialog, "response", G_CALLBACK(file_chooser_on_response), pending.release(),
                        file_chooser_free_pending, GConnectFlags(0));
  gtk_widget_show(dialog);
}

// Common path of the four operations: stores the promise in a launch record, works out the setup
// on the calling thread, and leaves just the GTK work to the loop thread.
template <class Answer>
void start_file_chooser(const native_window::LoopThreadExecutor& executor, FileDialogKind kind, FileDialog dialog,
                        DialogPromise<Answer> promise) {
  // The shared pointer keeps the closure copyable although the record holds a unique pointer;
  // copies share one record, so at most one warning is logged.
  auto launch = std::make_shared<FileChooserLaunch>();
  launch->pending = std::make_unique<FileChooserPending>();
  launch->pending->kind = kind;
  // Chosen at compile time, because a promise of one answer type cannot be stored in the field of
  // the other.
  if constexpr (std::is_same_v<Answer, PathsAnswer>) {
    launch->pending->several.emplace(std::move(promise));
  } else {
    launch->pending->one.emplace(std::move(promise));
  }
  auto setup = file_chooser_setup(kind, dialog);
  // Copied before the setup is moved into the closure below; the response handler needs it after
  // the setup is gone.
  launch->pending->default_extension = setup.default_extension;
  // A loop that is gone drops the closure; the launch record then logs and answers nothing.
  (void)executor.try_execute([launch, setup = std::move(setup), parent = dialog.parent] {
    // The record is moved out on the first run, so running the closure again would show nothing.
    if (launch->pending) show_file_chooser(setup, parent, std::move(launch->pending));
  });
}

}  // namespace

// The null given to make_dialog_future is the fallback, the answer when the promise is dropped
// uncompleted.
DialogFuture<PathAnswer> file_dialog_pick_file(const native_window::LoopThreadExecutor& executor, FileDialog dialog) {
  auto [promise, future] = make_dialog_future<PathAnswer>(std::nullopt);
  start_file_chooser(executor, FileDialogKind::PickFile, std::move(dialog), std::move(promise));
  return future;
}

// A cancelled dialog answers none, never an empty list, as the response handler completes only
// with at least one path.
DialogFuture<PathsAnswer> file_dialog_pick_files(const native_window::LoopThreadExecutor& executor,
                                                 FileDialog dialog) {
  auto [promise, future] = make_dialog_future<PathsAnswer>(std::nullopt);
  start_file_chooser(executor, FileDialogKind::PickFiles, std::move(dialog), std::move(promise));
  return future;
}

DialogFuture<PathAnswer> file_dialog_pick_folder(const native_window::LoopThreadExecutor& executor,
                                                 FileDialog dialog) {
  auto [promise, future] = make_dialog_future<PathAnswer>(std::nullopt);
  start_file_chooser(executor, FileDialogKind::PickFolder, std::move(dialog), std::move(promise));
  return future;
}

DialogFuture<PathAnswer> file_dialog_save_file(const native_window::LoopThreadExecutor& executor, FileDialog dialog) {
  auto [promise, future] = make_dialog_future<PathAnswer>(std::nullopt);
  start_file_chooser(executor, FileDialogKind::SaveFile, std::move(dialog), std::move(promise));
  return future;
}

}  // namespace ostrel::dialog
