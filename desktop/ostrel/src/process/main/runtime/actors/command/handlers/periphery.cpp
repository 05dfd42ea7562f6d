// The handlers at the edge of the application: the desktop's openers, deep links, the projects
// folder, feedback, permissions, transcription requests and model preloads, the settings that
// actors keep, and the automatic source bindings.
#include "process/main/runtime/actors/command/handlers/periphery.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "ostrel/async/blocking.hpp"
#include "ostrel/async/oneshot.hpp"
#include "ostrel/json/text_reader.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/shell/open.hpp"
#include "ostrel/store/gen/lookup.hpp"
#include "ostrel/store/manager.hpp"
#include "process/main/runtime/actors/launcher/launcher_actor.hpp"
#include "process/main/runtime/heuristics/source_binding.hpp"
#include "process/main/runtime/selectors/source.hpp"
#include "util/wait.hpp"

namespace ostrel::app::actors::command::handlers {

namespace cmd = store::cmd;
namespace fs = std::filesystem;

namespace {

// The launcher's outcome as a handler's: its error becomes the handler's.
HandlerResult launched(const std::expected<void, ContextError>& outcome) {
  // The awaited launcher call carries no value on success, so success becomes an empty
  // HandlerResult and only an error has content to pass on.
  if (!outcome) return handler_error(outcome.error());
  return HandlerResult{};
}

bool is_directory(const fs::path& path) {
  // The error_code overload reports a missing or unreadable path as false instead of throwing out
  // of a handler. It follows links, so a link to a folder counts as a folder here, unlike in
  // check_page_projects_folder.
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Waits until the settings are loaded and answers the chosen projects folder.
asio::awaitable<std::expected<std::optional<std::string>, ContextError>> loaded_override_projects_dir(
    runtime::StoreView store_view, async::Clock clock) {
  using Chosen = Condition<std::optional<std::string>>;
  // The probe can run several times, so it holds its own copy of the store view and reads afresh
  // on each run. What read() hands out is released when the probe returns, not kept across the
  // wait.
  auto loaded = [store_view]() -> asio::awaitable<Chosen> {
    auto store = co_await store_view.store->read();
    // Before loading, an empty override would look the same as "no folder chosen"; not_ready keeps
    // the two apart.
    if (!store->root.settings.loaded) co_return Chosen::not_ready();
    co_return Chosen::ready(store->root.settings.override_projects_dir);
  };
  // The wait is bounded by kSettingsLoadedWait, five seconds; its error is handed to the caller
  // unchanged.
  co_return co_await wait_for_condition(clock, kSettingsLoadedWait, std::move(loaded));
}

// Takes the sender by reference, so the actor handle must outlive the await; the callers here
// await the call at once. They also build the request as a named local first, for the compiler
// reason given in handle_page_projects_folder. Keep both habits in new callers.
template <class Request>
asio::awaitable<HandlerResult> queue(const RequestSender<Request>& sender, Request request) {
  co_return co_await queue_to(sender, std::move(request));
}

// Formats the codes for the log: en and da give ["en", "da"], and an empty list gives [].
std::string quoted_list(const std::vector<std::string>& codes) {
  std::string out = "[";
  for (size_t i = 0; i < codes.size(); ++i) out += (i ? ", \"" : "\"") + codes[i] + "\"";
  return out + "]";
}

// Same layout as quoted_list but without quotes, for example [Parakeet, Whisper]. The name is a
// string_view, hence the conversion to std::string before it is appended.
std::string model_list(const std::vector<store::TranscriptionModel>& models) {
  std::string out = "[";
  for (size_t i = 0; i < models.size(); ++i) out += (i ? ", " : "") + std::string(transcription_model_name(models[i]));
  return out + "]";
}

// Queues the module's preload without waiting for the download.
asio::awaitable<HandlerResult> preload_modules(const module::ModuleActorHandle& module,
                                               const std::vector<ModuleId>& modules) {
  // Queued one by one in the list's order. The first failure ends the loop, and modules queued
  // before it stay queued; an empty list succeeds without sending anything.
  for (ModuleId id : modules) {
    // The request needs a reply sender, but nobody here reads the reply: the receiving half dies
    // at the end of the iteration. Success of this function therefore means "queued", not
    // "downloaded".
    async::Oneshot<std::expected<void, ActorError>> unused;
    module::ModuleActorRequest preload{module::Preload{static_cast<std::uint32_t>(id), std::move(unused.sender)}};
    auto sent = co_await queue(module.requests, std::move(preload));
    if (!sent) co_return sent;
  }
  co_return HandlerResult{};
}

// Text for the log alone. A set sound that is not Beep prints as Sticks, so a new sound needs its
// own case here.
std::string countdown_sound_text(const std::optional<store::CountdownSound>& sound) {
  if (!sound) return "None";
  return *sound == store::CountdownSound::Beep ? "Some(Beep)" : "Some(Sticks)";
}

asio::awaitable<HandlerResult> set_countdown_sound(const sound_effect::SoundEffectActorHandle& sound_effect,
                                                   std::optional<store::CountdownSound> sound) {
  // An unset sound is sent on as well, not skipped, so that the actor also hears when the setting
  // is cleared.
  sound_effect::SoundEffectActorRequest set{sound_effect::SetCountdownSound{sound}};
  co_return co_await queue(sound_effect.requests, std::move(set));
}

}  // namespace

// ---- the desktop's openers ----

asio::awaitable<HandlerResult> handle_open_url(std::string url, shell::Launcher launch) {
  // The handle is built for this one call around the given launcher. The call is awaited to its
  // outcome, so a refusal or a failed launch reaches the caller, unlike in the handlers that
  // merely queue a request.
  launcher::LauncherActorHandle handle{std::move(launch)};
  co_return launched(co_await launcher::launcher_open_url(std::move(handle), std::move(url)));
}

asio::awaitable<HandlerResult> handle_open_folder(std::string path, shell::Launcher launch) {
  launcher::LauncherActorHandle handle{std::move(launch)};
  // The path is not checked here; a caller that wants a check does it first, as
  // handle_focus_project_folder does.
  fs::path folder = std::move(path);
  co_return launched(co_await launcher::launcher_open_folder(std::move(handle), std::move(folder)));
}

asio::awaitable<HandlerResult> handle_open_file_in_folder(std::string path, shell::Launcher launch) {
  launcher::LauncherActorHandle handle{std::move(launch)};
  fs::path file = std::move(path);
  co_return launched(co_await launcher::launcher_open_file_in_folder(std::move(handle), std::move(file)));
}

asio::awaitable<HandlerResult> handle_deep_link_open(std::string url, deep_link::DeepLinkActorHandle deep_link) {
  // The request carries no reply channel, so the result tells whether the link was queued, not
  // whether it could be opened.
  deep_link::DeepLinkActorRequest open{deep_link::request::Open{std::move(url)}};
  co_return co_await queue(deep_link.requests, std::move(open));
}

// ---- the projects folder ----

std::string projects_folder_missing_text(const std::string& folder) {
  return "The projects folder could not be found in '" + folder +
         "'. If using a removable drive, make sure it's connected. Otherwise, try to change the location. Until "
         "then, new projects will be saved in the default location.";
}

// A missing folder is not a failure of this handler: it is reported through a store command. The
// handler itself fails when the settings do not load in time or the command cannot be sent.
asio::awaitable<HandlerResult> handle_settings_override_projects_dir_validate(runtime::StoreView store_view,
                                                                             async::Clock clock,
                                                                             runtime::CommandSender sender) {
  auto chosen = co_await loaded_override_projects_dir(std::move(store_view), std::move(clock));
  if (!chosen) co_return handler_error(chosen.error().message);
  std::optional<std::string> error;
  // The first dereference opens the expected, the second the optional. With no folder chosen there
  // is nothing to look for and the error stays empty.
  if (*chosen && !is_directory(**chosen)) error = projects_folder_missing_text(**chosen);
  // Sent in both cases: an empty error is how the store learns that the folder is there, or that
  // none is chosen.
  store::GenericCommand outcome = runtime::command_of(cmd::AppOverrideProjectsDirValidationErrorUpdate{error});
  co_return co_await send_command(sender, std::move(outcome));
}

asio::awaitable<HandlerResult> handle_settings_override_projects_dir_reset(runtime::CommandSender sender) {
  // nullopt means "no override", the same state that validation accepts without looking at the
  // disk.
  store::GenericCommand reset = runtime::command_of(cmd::SettingsOverrideProjectsDirUpdate{std::nullopt});
  co_return co_await send_command(sender, std::move(reset));
}

std::expected<void, std::string> check_page_projects_folder(const fs::path& folder) {
  // A relative path would be resolved against the working directory of the process, which the page
  // does not know.
  if (!folder.is_absolute()) return std::unexpected(std::string("The path is not absolute"));
  std::error_code ec;
  // symlink_status looks at the entry itself. With status, a link to a folder would appear as the
  // folder and the link test below could never match.
  const auto status = fs::symlink_status(folder, ec);
  // Any error in reading the status, a denied access for instance, is reported with the same text
  // as a missing folder.
  if (ec || !fs::exists(status)) return std::unexpected(std::string("The folder does not exist"));
  // Must come before the folder test: a link's own status is not a directory, so it would
  // otherwise be refused with the wrong reason.
  if (fs::is_symlink(status)) return std::unexpected(std::string("The path is a link"));
  if (!fs::is_directory(status)) return std::unexpected(std::string("The path is not a folder"));
  return {};
}

asio::awaitable<HandlerResult> handle_page_projects_folder(store::GenericCommand command, std::string folder,
                                                           runtime::StoreManagerHandle store_manager) {
  // Named, not a temporary of the co_await expression: g++ 12 mishandles those.
  auto check = [folder]() { return check_page_projects_folder(folder); };
  // The result has two layers: the outer one fails when the job on the pool fails, the inner one
  // holds the verdict of the check. Both have to pass before the store is touched. The job works
  // on its own copy of the folder, as the texts below still need the name.
  auto checked = co_await async::spawn_blocking(std::move(check));
  if (!checked) co_return handler_error(std::string(checked.error().text()));
  if (!*checked)
    co_return handler_error(fmt::format("Refused the projects folder {}: {}", log::outside(folder), checked->error()));
  // The page's command is applied as it came, through the store manager, and the result is
  // awaited; the log line below is thus written only for a change that the store accepted.
  auto changed = co_await store::store_manager_apply_command(store_manager, std::move(command));
  if (!changed) co_return handler_error(store::store_error_display(changed.error()));
  log::info(kCommandTarget, "Projects folder set by a page to {}", log::outside(folder));
  co_return HandlerResult{};
}

// The command is taken by reference and read again after a suspension, so the caller must keep it
// alive until the await is done.
asio::awaitable<std::optional<std::string>> refuse_page_settings_folder(runtime::StoreView store_view,
                                                                        const store::GenericCommand& command) {
  if (!command.source_window) co_return std::nullopt;
  const auto* update = command.kind.get_if<store::cmd::SettingsUpdate>();
  // Clearing the folder needs no check, because no path is named.
  if (!update || !update->settings.override_projects_dir) co_return std::nullopt;
  // Refers into the command, not to a copy; it stays valid for as long as the command does.
  const std::string& wanted = *update->settings.override_projects_dir;
  {
    auto store = co_await store_view.store->read();
    // The comparison is of the exact text: with "/data/projects" set, "/data/projects/" counts as
    // another folder and is checked. The unchanged folder passes even if its drive is currently
    // absent, so other settings can still be saved. The block ends the read before the disk is
    // asked.
    if (store->root.settings.override_projects_dir == wanted) co_return std::nullopt;
  }
  // One status of the path, on the loop's thread: the command keeps its place among the page's
  // settings commands.
  auto checked = check_page_projects_folder(wanted);
  if (checked) co_return std::nullopt;
  co_return fmt::format("Refused the projects folder {}: {}", log::outside(wanted), checked.error());
}

asio::awaitable<HandlerResult> handle_focus_project_folder(std::string project_path, shell::Launcher launch) {
  // Tests the path before it is moved from below. A path that is no folder is logged and the
  // command still succeeds, so the caller sees no error.
  if (!is_directory(project_path)) {
    log::error(kCommandTarget, "Project path is not a directory: {}", project_path);
    co_return HandlerResult{};
  }
  // The project folder is passed as the "file": its parent is shown with the project selected,
  // rather than the project's contents.
  co_return co_await handle_open_file_in_folder(std::move(project_path), std::move(launch));
}

asio::awaitable<HandlerResult> handle_open_projects_folder(path::PathActorHandle paths, shell::Launcher launch) {
  // As in handle_focus_project_folder, a failure to find the folder is logged and not returned; a
  // failure to open it is returned.
  auto folder = co_await path::projects_directory(std::move(paths));
  if (!folder) {
    log::error(kCommandTarget, "Error getting projects directory: {}", folder.error().text());
    co_return HandlerResult{};
  }
  std::string path = folder->string();
  co_return co_await handle_open_folder(std::move(path), std::move(launch));
}

// ---- feedback ----

asio::awaitable<HandlerResult> handle_feedback_reporting_attachment_add(dialog::DialogActorHandle dialog,
                                                                        feedback_report::FeedbackReportActorHandle feedback,
                                                                        runtime::CommandSender sender) {
  std::string title = "Select attachments";
  // Three outcomes: an error of the dialog, no choice at all, or a list of files.
  auto chosen = co_await dialog::show_pick_files_dialog(dialog, std::move(title));
  if (!chosen) co_return handler_error(chosen.error().message);
  // Without a choice the draft is left alone and no command is sent.
  if (!*chosen) co_return HandlerResult{};
  std::vector<std::string> kept;
  bool too_large = false;
  for (const auto& file : **chosen) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;  // vanished, or not a file: left out silently
    // The file can vanish between the two calls, so the size has its own error test below and such
    // a file is skipped too.
    const auto size = fs::file_size(file, ec);
    if (ec) continue;
    // The limit itself is allowed: 209715200 bytes are kept, 209715201 are skipped.
    if (size > kFeedbackAttachmentLimit) {
      log::warn(kCommandTarget, "File {} is larger than 200MB, skipping attachment in feedback reporting",
                file.string());
      // A flag, not a list: however many files are too large, the user gets one warning at the
      // end.
      too_large = true;
      continue;
    }
    // This string is the file's identity from here on: the same text goes into the picked set and
    // into the draft, and handle_feedback_reporting_send looks it up again.
    kept.push_back(json::lossy_utf8(file.string()));
  }
  // Remembered before the command is sent, so that a path added here never stands in the draft
  // without being known as picked. Reversed, a send in between could drop a file the user did
  // choose.
  feedback.picked->add(kept);
  store::GenericCommand add = runtime::command_of(cmd::FeedbackReportingAttachmentAdd{kept});
  auto sent = co_await send_command(sender, std::move(add));
  // The warning comes after the kept files are added, so an open dialog does not hold them back. A
  // failed send ends here without the warning.
  if (!sent || !too_large) co_return sent;
  dialog::MessageDialogParams params{
      "File too large",
      "Some of the files you selected are too large to be attached to the feedback report (maximum size is 200MB). "
      "These files will not be attached.",
      dialog::MessageDialogLevel::Warning, dialog::MessageDialogButtons::Ok, false};
  auto shown = co_await dialog::show_message_dialog(dialog, std::move(params));
  if (!shown) co_return handler_error(shown.error().message);
  co_return HandlerResult{};
}

asio::awaitable<HandlerResult> handle_feedback_reporting_send(runtime::StoreView store_view,
                                                              feedback_report::FeedbackReportActorHandle feedback) {
  // Status and draft are copied in one read, so they belong to the same state, and the store is
  // not held while the files are examined.
  std::optional<store::FeedbackReportingStatus> status;
  std::optional<store::FeedbackReportDraft> draft;
  {
    auto store = co_await store_view.store->read();
    status = store->root.feedback_reporting.status;
    draft = store->root.feedback_reporting.draft;
  }
  // A second send during a running one is ignored and counts as success. A status that is unset or
  // anything but Pending lets the report through.
  if (status && status->is<store::FeedbackReportingStatus::Pending>()) {
    log::warn(kCommandTarget, "Feedback reporting is already in progress, skipping");
    co_return HandlerResult{};
  }
  feedback_report::FeedbackReport report;
  if (draft) {
    // Fields the user left open get defaults: a bug report with an empty description. Without a
    // draft the report is queued as it was constructed.
    report.kind = draft->kind.value_or(store::FeedbackReportKind::Bug);
    report.description = draft->description.value_or("");
    report.email = draft->email;
    for (const auto& path : draft->attachment_paths) {
      std::error_code ec;
      // From here on, each attachment that fails a test is logged and left out; the report is
      // still sent with the rest.
      const auto file = fs::status(path, ec);
      if (ec || !fs::exists(file)) {
        log::warn(kCommandTarget, "Attachment path does not exist, skipping it for feedback reporting: {}", path);
        continue;
      }
      // Looks up the string exactly as the draft holds it, so changing the form of the path in the
      // attachment handler would make the lookup miss.
      if (!feedback.picked->contains(path)) {
        log::warn(kCommandTarget, "Attachment path was not chosen in the picker, skipping it for feedback reporting: {}",
                  path);
        continue;
      }
      // The size is asked only of a regular file. For other kinds the 0 is a placeholder that the
      // next test discards, and ec then reports a failed file_size alone, since an earlier error
      // has already skipped the file.
      const auto size = fs::is_regular_file(file) ? fs::file_size(path, ec) : 0;
      if (!fs::is_regular_file(file) || ec) {
        log::warn(kCommandTarget, "Attachment path is not a regular file, skipping it for feedback reporting: {}", path);
        continue;
      }
      // Measured again because the file may have grown since it was picked.
      if (size > kFeedbackAttachmentLimit) {
        log::warn(kCommandTarget, "File {} is larger than 200MB, skipping attachment in feedback reporting", path);
        continue;
      }
      report.attachment_paths.emplace_back(path);
    }
  }
  // The handler ends when the report is queued; the outcome of the upload is not part of its
  // result.
  feedback_report::FeedbackReportActorRequest upload{feedback_report::request::Upload{std::move(report)}};
  co_return co_await queue(feedback.requests, std::move(upload));
}

// ---- permissions ----

asio::awaitable<HandlerResult> handle_app_permissions_refresh(permission::PermissionActorHandle permission) {
  permission::PermissionActorRequest refresh{permission::request::Refresh{}};
  co_return co_await queue(permission.requests, std::move(refresh));
}

asio::awaitable<HandlerResult> handle_app_permissions_request(permission::PermissionKind kind,
                                                              permission::PermissionActorHandle permission) {
  // Runs on this handler's task, not in the permission actor: it never waits behind a check.
  if (!permission.available()) co_return handler_error(not_available(permission::kActorName).message);
  // Awaits the request itself, so its error becomes the handler's, whereas the refresh above ends
  // as soon as it is queued.
  auto asked = co_await permission::request_permissions(permission, kind);
  if (!asked) co_return handler_error(asked.error().message);
  co_return HandlerResult{};
}

asio::awaitable<HandlerResult> refresh_permissions_after_source_enabled(std::string project_id,
                                                                        std::string project_source_id,
                                                                        runtime::StoreView store_view,
                                                                        permission::PermissionActorHandle permission) {
  // Stays false for an unknown project, an unknown source or a source of another kind; in all
  // three cases the handler succeeds without a refresh. Only the flag leaves the read, which is
  // over before the request is queued.
  bool system_sound = false;
  {
    auto store = co_await store_view.store->read();
    if (const store::Project* project = store::root_get_project(store->root, project_id))
      if (auto source = project->sources.find(project_source_id); source != project->sources.end())
        system_sound = source->second.kind.is<capture_support::SourceKind::SystemSound>();
  }
  if (!system_sound) co_return HandlerResult{};
  log::info(kCommandTarget, "Refreshing permissions after enabling system sound source");
  co_return co_await handle_app_permissions_refresh(std::move(permission));
}

// ---- transcription ----

asio::awaitable<HandlerResult> handle_project_transcribe_medias(std::string project_id, std::vector<std::string> medias,
                                                                transcription::TranscriptionActorHandle transcription) {
  // The ids are wrapped as an explicit list and not checked against the project here. The result
  // covers the queueing, not the transcription.
  transcription::TranscriptionActorRequest transcribe{transcription::request::TranscribeProjectMedias{
      std::move(project_id), transcription::selection::Listed{std::move(medias)}}};
  co_return co_await queue(transcription.requests, std::move(transcribe));
}

asio::awaitable<HandlerResult> handle_cancel_transcriptions(std::string project_id, std::vector<std::string> medias,
                                                            transcription::TranscriptionActorHandle transcription) {
  // Goes to the same request queue as the transcribe request and, like it, returns without waiting
  // for the work to stop.
  transcription::TranscriptionActorRequest cancel{
      transcription::request::CancelTranscriptions{std::move(project_id), std::move(medias)}};
  co_return co_await queue(transcription.requests, std::move(cancel));
}

asio::awaitable<HandlerResult> handle_cancel_all_transcriptions(transcription::TranscriptionActorHandle transcription) {
  transcription::TranscriptionActorRequest cancel{transcription::request::CancelAllTranscriptions{}};
  co_return co_await queue(transcription.requests, std::move(cancel));
}

// ---- transcription model preload ----

std::vector<ModuleId> transcription_model_modules(store::TranscriptionModel model) {
  // No default case, so a compiler can warn when a model is added without its modules. A value
  // outside the enum falls through to an empty list, which preload_modules accepts as nothing to
  // do.
  switch (model) {
    case store::TranscriptionModel::Whisper:
      return {ModuleId::WhisperModelGgmlSmallQ5};
    case store::TranscriptionModel::WhisperLargeV3Turbo:
      // This model is split over two modules, so both have to be listed for it to be complete.
      return {ModuleId::WhisperModelGgmlLargeV3TurboQ5P1, ModuleId::WhisperModelGgmlLargeV3TurboQ5P2};
    case store::TranscriptionModel::Parakeet:
      return {ModuleId::ParakeetModelV3EncoderP1, ModuleId::ParakeetModelV3EncoderP2, ModuleId::ParakeetModelV3Decoder,
              ModuleId::ParakeetModelV3Nemo, ModuleId::ParakeetModelV3Vocab};
  }
  return {};
}

std::string_view transcription_model_name(store::TranscriptionModel model) {
  switch (model) {
    case store::TranscriptionModel::Whisper:
      return "Whisper";
    case store::TranscriptionModel::Parakeet:
      return "Parakeet";
    case store::TranscriptionModel::WhisperLargeV3Turbo:
      return "WhisperLargeV3Turbo";
  }
  return "";
}

// Example: en, da, de, fr give Parakeet, WhisperLargeV3Turbo, then nothing new for de, then
// Whisper. An empty list of languages gives no models.
std::vector<store::TranscriptionModel> transcription_processors_for_languages(const std::vector<std::string>& languages) {
  // Codes are compared exactly, so "en" matches but "en-US" does not and falls back to Whisper.
  static constexpr std::string_view kParakeet[] = {"en", "es", "de", "it", "nl", "pt", "ru", "sv"};
  std::vector<store::TranscriptionModel> out;
  for (const auto& code : languages) {
    store::TranscriptionModel model = store::TranscriptionModel::Whisper;
    if (std::find(std::begin(kParakeet), std::end(kParakeet), code) != std::end(kParakeet))
      model = store::TranscriptionModel::Parakeet;
    else if (code == "da")
      model = store::TranscriptionModel::WhisperLargeV3Turbo;
    // A linear search is enough, as the result can hold no more than the three models.
    if (std::find(out.begin(), out.end(), model) == out.end()) out.push_back(model);
  }
  return out;
}

asio::awaitable<HandlerResult> preload_transcription_models_request(runtime::StoreView store_view,
                                                                    module::ModuleActorHandle module) {
  std::vector<std::string> languages;
  std::optional<store::TranscriptionModel> chosen;
  {
    auto store = co_await store_view.store->read();
    languages = store->root.settings.transcription_languages;
    chosen = store->root.settings.transcription_model;
  }
  // A model set by the user overrides what the languages suggest, so nothing is inferred here; its
  // modules are queued by preload_transcription_model_modules.
  if (chosen) {
    log::info(kCommandTarget, "Transcription languages {}, but model has been explicitly specified: {}",
              quoted_list(languages), transcription_model_name(*chosen));
    co_return HandlerResult{};
  }
  const auto models = transcription_processors_for_languages(languages);
  log::info(kCommandTarget, "Transcription languages {}, inferred best models: {}. Preloading modules...",
            quoted_list(languages), model_list(models));
  // A fixed order, whatever the languages' order: the small model first, the large ones last.
  for (auto model : {store::TranscriptionModel::Whisper, store::TranscriptionModel::WhisperLargeV3Turbo,
                     store::TranscriptionModel::Parakeet}) {
    // With en and fr the inferred list is Parakeet, Whisper, but the loop queues Whisper's module
    // first and Parakeet's five after it.
    if (std::find(models.begin(), models.end(), model) == models.end()) continue;
    // A named local because preload_modules takes the list by reference and uses it across its
    // suspensions.
    const auto modules = transcription_model_modules(model);
    auto preloaded = co_await preload_modules(module, modules);
    // A failed queueing ends the whole preload, so the models later in the order are not tried.
    if (!preloaded) co_return preloaded;
  }
  co_return HandlerResult{};
}

asio::awaitable<HandlerResult> preload_transcription_model_modules(std::optional<store::TranscriptionModel> model,
                                                                   module::ModuleActorHandle module,
                                                                   runtime::CommandSender sender) {
  // Without a model the choice depends on the languages, which this handler does not read; it
  // sends the command that asks for the inferred preload instead of queueing modules itself.
  if (!model) {
    log::info(kCommandTarget, "Transcription model unset, no modules to preload");
    store::GenericCommand preload = runtime::command_of(cmd::RequestPreloadTranscriptionModels{});
    co_return co_await send_command(sender, std::move(preload));
  }
  log::info(kCommandTarget, "Transcription model set to {}, preloading modules...", transcription_model_name(*model));
  const auto modules = transcription_model_modules(*model);
  co_return co_await preload_modules(module, modules);
}

// ---- settings and tools that actors keep ----

asio::awaitable<HandlerResult> apply_settings_update(std::optional<store::CountdownSound> sound,
                                                     sound_effect::SoundEffectActorHandle sound_effect) {
  // Sets the sound silently; the preview belongs to apply_countdown_sound_setting, so an update of
  // other settings plays nothing.
  co_return co_await set_countdown_sound(sound_effect, sound);
}

asio::awaitable<HandlerResult> apply_countdown_sound_setting(std::optional<store::CountdownSound> sound,
                                                             sound_effect::SoundEffectActorHandle sound_effect) {
  log::info(kCommandTarget, "Updating countdown sound to {}", countdown_sound_text(sound));
  auto set = co_await set_countdown_sound(sound_effect, sound);
  // The sound is set before the player is opened on the same queue, so that the preview uses the
  // new choice. If setting fails, no preview is started.
  if (!set) co_return set;
  // The receiving end moves into the request below; the sending end stays in this coroutine and is
  // destroyed when it returns.
  async::Channel<std::monostate> ticks(sound_effect::kCountdownTickCapacity);
  sound_effect::SoundEffectActorRequest open{sound_effect::CountdownSound{std::move(ticks.receiver)}};
  auto opened = co_await queue(sound_effect.requests, std::move(open));
  // Without an opened player nobody would take the tick, so the queueing error is returned before
  // one is sent.
  if (!opened) co_return opened;
  // One tick plays the preview; the player ends when the sending end goes.
  auto ticked = co_await ticks.sender.send(std::monostate{});
  // The send fails when the receiving end is already gone, for example when the request was
  // dropped unplayed.
  if (!ticked) co_return handler_error("channel closed");
  co_return HandlerResult{};
}

asio::awaitable<HandlerResult> apply_active_project_tool(store::ActiveProjectTool tool, window::WindowActorHandle window) {
  // The window actor learns just one bit: Record turns it on, and a change to any other tool turns
  // it off.
  window::WindowActorRequest set{window::request::SetRecordToolActive{tool == store::ActiveProjectTool::Record}};
  co_return co_await queue(window.requests, std::move(set));
}

// ---- automatic source bindings ----

asio::awaitable<HandlerResult> handle_sources_refresh_auto_bindings(runtime::StoreView store_view,
                                                                    runtime::CommandSender sender) {
  // Computed under the read and sent after it: the commands are meant to change the same store, so
  // they must not be sent while the read is still held.
  heuristics::SourceAutoBindings bindings;
  {
    auto store = co_await store_view.store->read();
    bindings = heuristics::compute_auto_source_bindings(store->root);
  }
  for (auto& [project_id, project_bindings] : bindings) {
    // A project without bindings gets no command, rather than an empty batch. Two projects with
    // two and zero bindings cause one command.
    if (project_bindings.empty()) continue;
    std::vector<store::SourceBindingUpdate> updates;
    for (auto& [project_source, source] : project_bindings) updates.push_back({project_source, source});
    store::GenericCommand batch = runtime::command_of(cmd::ProjectSourceBindingBatchUpdate{std::move(updates)});
    // The batch itself names no project; the scope is what ties it to one, so it has to be set
    // before the command is moved away.
    batch.scope = store::Scope(store::ProjectScope{project_id});
    auto sent = co_await send_command(sender, std::move(batch));
    // Each project has its own command, so a failure here leaves the batches sent before it in
    // effect and skips the remaining projects.
    if (!sent) co_return sent;
  }
  co_return HandlerResult{};
}

}  // namespace ostrel::app::actors::command::handlers
