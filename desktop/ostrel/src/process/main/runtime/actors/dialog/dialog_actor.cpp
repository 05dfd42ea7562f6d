/*
 * Bridges coroutines on the caller's side to GTK dialogs that must run on the event loop's thread.
 * `build_dialog_actor` fills a handle with closures; each one prepares a dialog and gives it to
 * `on_event_loop`, which posts a job to the window and awaits a oneshot channel for the answer.
 * The `show_*` functions are the entry points: they refuse a handle whose closure is absent, and
 * the message box one also holds the handle's lock while its box is open.
 */
#include "process/main/runtime/actors/dialog/dialog_actor.hpp"

#include <glib.h>

#include <memory>

#include "ostrel/async/oneshot.hpp"
#include "ostrel/dialog/file_dialog_gtk.hpp"
#include "ostrel/dialog/message_dialog_gtk.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/native_window/event_loop.hpp"

namespace ostrel::app::actors::dialog {

namespace {

namespace dlg = ::ostrel::dialog;
namespace nw = ::ostrel::native_window;

// Quotes and backslashes get a backslash in front and a line break is written as `\n`, so the text
// stays on one log line across such breaks.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string_view buttons_name(MessageDialogButtons b) {
  switch (b) {
    case MessageDialogButtons::Ok: return "Ok";
    case MessageDialogButtons::OkCancel: return "OkCancel";
    case MessageDialogButtons::YesNo: return "YesNo";
    case MessageDialogButtons::YesNoCancel: return "YesNoCancel";
  }
  return "Ok";
}

std::string_view level_name(MessageDialogLevel l) {
  switch (l) {
    case MessageDialogLevel::Info: return "Info";
    case MessageDialogLevel::Warning: return "Warning";
    case MessageDialogLevel::Error: return "Error";
  }
  return "Info";
}

// Maps by name, so the two enums need not list their answers in the same order. A value outside
// the enum counts as Cancel.
DialogAnswer answer_of(dlg::MessageBoxAnswer a) {
  switch (a) {
    case dlg::MessageBoxAnswer::Yes: return DialogAnswer::Yes;
    case dlg::MessageBoxAnswer::No: return DialogAnswer::No;
    case dlg::MessageBoxAnswer::Ok: return DialogAnswer::Ok;
    case dlg::MessageBoxAnswer::Cancel: return DialogAnswer::Cancel;
  }
  return DialogAnswer::Cancel;
}

// The event loop's thread reached from a job that runs there: the GTK loop runs on the default
// main context, so a queue on that context, made on that thread, runs closures on it.
nw::LoopThreadExecutor loop_executor() {
  // One queue per thread, made at the first call and then reused for later dialogs. The call
  // belongs inside a job that already runs on the loop's thread, since a call elsewhere would make
  // another queue there.
  thread_local std::shared_ptr<nw::LoopQueue> queue = std::make_shared<nw::LoopQueue>(g_main_context_default());
  return nw::LoopThreadExecutor(queue);
}

// Starts a dialog on the event loop's thread and waits for its answer. When the loop is gone
// (the job is dropped unrun) or the dialog is lost, the answer is `fallback`.
template <class T, class Start>
asio::awaitable<T> on_event_loop(const ::ostrel::window::WindowHandle& window, T fallback, Start start) {
  async::Oneshot<T> result;
  // The job alone holds the reply: a job dropped unrun closes the channel.
  auto reply = std::make_shared<async::OneshotSender<T>>(std::move(result.sender));
  ::ostrel::window::request::RunOnMain job{[reply = std::move(reply), start = std::move(start)]() mutable {
    auto future = start(loop_executor());
    // The callback shares ownership of the sender, which keeps the channel open after the job
    // itself has returned. If the callback is dropped without running, the last owner goes, `recv`
    // comes back empty and the caller gets `fallback`. The result of `send` is ignored because the
    // waiting coroutine may be gone by then.
    future.on_complete([reply](const T& value) { std::ignore = reply->send(value); });
  }};
  ::ostrel::window::window_handle_send(window, ::ostrel::window::window_request_packet_new(std::move(job)));
  auto answered = co_await result.receiver.recv();
  if (!answered) co_return fallback;
  co_return std::move(*answered);
}

// Sets only what was given: an absent folder or title leaves the dialog's own default. Filters are
// added in the caller's order.
dlg::FileDialog file_dialog(const std::vector<FileDialogFilter>& filters, const std::optional<std::filesystem::path>& folder,
                            std::optional<std::string> title) {
  dlg::FileDialog d;
  for (const auto& f : filters) d = std::move(d).add_filter(f.name, f.extensions);
  if (folder) d = std::move(d).set_directory(*folder);
  if (title) d = std::move(d).set_title(std::move(*title));
  return d;
}

}  // namespace

std::string message_dialog_params_debug(const MessageDialogParams& p) {
  return "MessageDialogParams { title: " + debug_quoted(p.title) + ", description: " + debug_quoted(p.description) +
         ", buttons: " + std::string(buttons_name(p.buttons)) + ", level: " + std::string(level_name(p.level)) +
         ", critical: " + (p.critical ? "true" : "false") + " }";
}

DialogActorHandle build_dialog_actor(runtime::StoreView store_view, ::ostrel::window::WindowHandle window) {
  DialogActorHandle h{true, std::move(store_view), std::make_shared<async::AsyncMutex<std::monostate>>()};
  // The closure owns a copy of `window`, but its coroutine reaches that copy through the closure
  // stored in the handle. The handle must therefore stay alive, and its closure in place, until
  // the awaited call has finished. The same holds for the closures below.
  h.show_message = [window](MessageDialogParams p) -> asio::awaitable<std::expected<DialogAnswer, ActorError>> {
    // Level and buttons are cast by number, not mapped by name, so these enums must keep the same
    // order as their counterparts in the dialog library. Adding or moving an enumerator on one
    // side alone would show the wrong box.
    dlg::MessageDialog box = dlg::MessageDialog{}
                                 .set_title(p.title)
                                 .set_description(p.description)
                                 .set_level(static_cast<dlg::MessageBoxLevel>(p.level))
                                 .set_buttons(static_cast<dlg::MessageBoxButtons>(p.buttons))
                                 .set_modality(p.critical ? dlg::MessageBoxModality::System
                                                          : dlg::MessageBoxModality::Application);
    auto start = [box = std::move(box)](const nw::LoopThreadExecutor& x) mutable {
      return dlg::show_message_dialog(x, std::move(box));
    };
    auto shown = on_event_loop(window, dlg::MessageBoxAnswer::Cancel, std::move(start));
    auto answer = co_await std::move(shown);
    co_return answer_of(answer);
  };
  h.pick_folder = [window](std::optional<std::string> title)
      -> asio::awaitable<std::expected<std::optional<std::string>, ActorError>> {
    auto start = [d = file_dialog({}, std::nullopt, std::move(title))](const nw::LoopThreadExecutor& x) mutable {
      return dlg::file_dialog_pick_folder(x, std::move(d));
    };
    // The fallback is an empty answer, so a lost dialog looks the same to the caller as a
    // cancelled one.
    auto shown = on_event_loop(window, dlg::PathAnswer{}, std::move(start));
    auto chosen = co_await std::move(shown);
    if (!chosen) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(chosen->string());
  };
  h.show_save_file = [window](SaveFileDialogParams p) -> asio::awaitable<std::expected<SaveFileAnswer, ActorError>> {
    // An empty title is turned into nullopt so that `set_title` is not called; an empty file name
    // is likewise left unset.
    dlg::FileDialog d = file_dialog(p.filters, p.starting_folder, p.title.empty() ? std::nullopt : std::optional(p.title));
    if (!p.default_file_name.empty()) d = std::move(d).set_file_name(p.default_file_name);
    auto start = [d = std::move(d)](const nw::LoopThreadExecutor& x) mutable {
      return dlg::file_dialog_save_file(x, std::move(d));
    };
    auto shown = on_event_loop(window, dlg::PathAnswer{}, std::move(start));
    co_return co_await std::move(shown);
  };
  h.show_open_file = [window](OpenFileDialogParams p) -> asio::awaitable<std::expected<OpenFileAnswer, ActorError>> {
    auto start = [d = file_dialog(p.filters, p.starting_folder, p.title.empty() ? std::nullopt : std::optional(p.title))](
                     const nw::LoopThreadExecutor& x) mutable { return dlg::file_dialog_pick_file(x, std::move(d)); };
    auto shown = on_event_loop(window, dlg::PathAnswer{}, std::move(start));
    co_return co_await std::move(shown);
  };
  h.pick_files = [window](std::string title) -> asio::awaitable<std::expected<PickFilesAnswer, ActorError>> {
    auto start = [d = file_dialog({}, std::nullopt, std::move(title))](const nw::LoopThreadExecutor& x) mutable {
      return dlg::file_dialog_pick_files(x, std::move(d));
    };
    auto shown = on_event_loop(window, dlg::PathsAnswer{}, std::move(start));
    co_return co_await std::move(shown);
  };
  return h;
}

namespace {

// `Answer` must be named by the caller because it cannot be deduced from the arguments. Testing
// `show` first matters: calling an empty `std::function` would throw instead of returning an
// `ActorError`.
template <class Answer, class Show, class Params>
asio::awaitable<std::expected<Answer, ActorError>> show_unserialised(const Show& show, Params params) {
  if (!show) co_return std::unexpected(not_available(kActorName));
  auto shown = show(std::move(params));
  co_return co_await std::move(shown);
}

}  // namespace

// The handle is taken by reference and the body starts only when awaited, so the caller must keep
// the handle alive until the answer arrives.
asio::awaitable<std::expected<DialogAnswer, ActorError>> show_message_dialog(const DialogActorHandle& handle,
                                                                           MessageDialogParams params) {
  // This check also protects the lock: a default-made handle has a null `lock`, and
  // `build_dialog_actor` sets both together.
  if (!handle.show_message) co_return std::unexpected(not_available(kActorName));
  // Built before `params` is moved into the closure, because the second log line needs it after a
  // possible wait.
  const std::string debug = message_dialog_params_debug(params);
  ::ostrel::log::info(kTarget, "Requested to show message dialog: {}", debug);
  // Trying first lets the warning appear only when another box is open. Either way the guard ends
  // up in `held`, a local of this coroutine, so the lock stays taken until the answer is in and
  // the coroutine ends.
  auto held = handle.lock->try_lock();
  if (!held) {
    ::ostrel::log::warn(kTarget, "Message dialog mutex is locked, waiting for it to be unlocked");
    auto waited = co_await handle.lock->lock();
    held.emplace(std::move(waited));
  }
  ::ostrel::log::info(kTarget, "Showing message dialog: {}", debug);
  auto shown = handle.show_message(std::move(params));
  auto answer = co_await std::move(shown);
  co_return answer;
}

asio::awaitable<std::expected<SaveFileAnswer, ActorError>> show_save_file_dialog(const DialogActorHandle& handle,
                                                                               SaveFileDialogParams params) {
  co_return co_await show_unserialised<SaveFileAnswer>(handle.show_save_file, std::move(params));
}

asio::awaitable<std::expected<std::optional<std::string>, ActorError>> show_pick_folder_dialog(
    const DialogActorHandle& handle, std::optional<std::string> title) {
  co_return co_await show_unserialised<std::optional<std::string>>(handle.pick_folder, std::move(title));
}

asio::awaitable<std::expected<OpenFileAnswer, ActorError>> show_open_file_dialog(const DialogActorHandle& handle,
                                                                               OpenFileDialogParams params) {
  co_return co_await show_unserialised<OpenFileAnswer>(handle.show_open_file, std::move(params));
}

// Like the save, open and folder dialogs, this takes no lock, so it can appear while a message box
// is open.
asio::awaitable<std::expected<PickFilesAnswer, ActorError>> show_pick_files_dialog(const DialogActorHandle& handle,
                                                                                 std::string title) {
  co_return co_await show_unserialised<PickFilesAnswer>(handle.pick_files, std::move(title));
}

}  // namespace ostrel::app::actors::dialog
