// Media into a project: the import of a file as a new take, its cancel, the background image,
// the high-resolution wallpaper file, and the screen zoom hints from the cursor recordings.
#include "process/main/runtime/actors/command/handlers/media.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include <sys/stat.h>

#include "ostrel/async/blocking.hpp"
#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/json/text_reader.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/lookup.hpp"
#include "ostrel/store/manager.hpp"
#include "ostrel/store/timeline_changes.hpp"
#include "ostrel/store/timeline_resolve.hpp"
#include "process/main/runtime/helpers/notification.hpp"
#include "tasks/import_media.hpp"

namespace ostrel::app::actors::command::handlers {

namespace cmd = store::cmd;
namespace fs = std::filesystem;

namespace {

// Wraps a command kind with the scope it acts on. Callers that leave out the third argument get a
// command without an interaction, which is how the status and notification commands below are
// sent.
store::GenericCommand in_scope(store::CommandKind kind, store::Scope scope,
                               std::optional<std::uint32_t> interaction = std::nullopt) {
  store::GenericCommand command = runtime::command_of(std::move(kind));
  command.scope = std::move(scope);
  command.interaction = interaction;
  return command;
}

// A failed send comes back as an error, but both callers in the media import just log a warning:
// by then the import has already ended and its outcome must not change because a notification
// stayed behind.
asio::awaitable<std::expected<void, ContextError>> notification_delete(const runtime::CommandSender& sender,
                                                                       const std::string& id) {
  store::GenericCommand remove = in_scope(cmd::NotificationDelete{}, store::Scope(store::NotificationScope{id}));
  auto sent = co_await sender.send(std::move(remove));
  if (!sent) co_return handler_error(ContextError::of(std::string(sent.error().text())));
  co_return std::expected<void, ContextError>{};
}

// Wall-clock time with its fraction of a second kept. It can jump when the system clock is set, so
// it serves as a time stamp and not for measuring durations.
double seconds_since_epoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A new take in which every track of the imported medium is one clip.
store::Take take_of_import(const fs::path& file, const store::Media& media) {
  // The clips refer to the medium by id and hold no copy of it. A medium with one video and one
  // audio track gives two clips with the same media id and different track values; a medium
  // without tracks gives a take without clips. The ids are new on each call, so importing one file
  // twice gives two independent takes.
  store::Take take;
  for (const auto& track : media.tracks) {
    store::Clip clip;
    clip.id = store::new_uuid_v4();
    clip.media = media.id;
    clip.media_track = track;
    // The map key must equal the clip's own id.
    take.clips.emplace(clip.id, clip);
  }
  take.id = store::new_uuid_v4();
  // A file name on disk can hold bytes that are not valid UTF-8, so it passes through the lossy
  // conversion before it becomes the take's name.
  take.name = json::lossy_utf8(file.filename().string());
  take.started_at = seconds_since_epoch();
  return take;
}

// Folds ASCII letters alone and ignores the locale: "JPG" becomes "jpg", while the bytes of
// multi-byte UTF-8 characters pass through unchanged.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// An empty status is a valid argument: it puts a project back to having no import status, which
// the background import needs when it is abandoned and none was set before.
store::GenericCommand background_status(const std::string& project_id,
                                        std::optional<store::BackgroundMediaImportStatus> status) {
  return in_scope(cmd::ProjectBackgroundMediaImportStatusUpdate{std::move(status)},
                  store::Scope(store::ProjectScope{project_id}));
}

// The read lock is held for the lookup and released on return, so the answer can be out of date at
// once. Callers that wait for something in between have to ask again.
asio::awaitable<bool> project_is_open(const runtime::StoreManagerHandle& store_manager, const std::string& project_id) {
  auto store = co_await store_manager->store->read();
  co_return store->root.projects.contains(project_id);
}

}  // namespace

// Hides the import actor behind a callable, so the handlers depend on the function type alone. The
// inner lambda is a coroutine that reads its captured actor from the closure object, so the
// importer must stay alive until the awaited import ends; the handlers ensure this by holding it
// as a by-value parameter.
MediaImporter media_importer(import_::ImportActor import) {
  return [import](fs::path file, std::string project_id,
                  import_::ImportProgress on_progress) -> asio::awaitable<std::expected<store::Media, ContextError>> {
    co_return co_await import_::run_media_import(import, std::move(file), std::move(project_id), std::move(on_progress));
  };
}

// Shared by the media import and the background import. It offers videos too, which is why the
// background handler tests the chosen file again with is_background_image.
dialog::FileDialogFilter media_files_filter() {
  return dialog::FileDialogFilter{"Media files", {"mp4", "mov", "jpg", "jpeg", "png"}};
}

// ---- media import ----

asio::awaitable<std::expected<void, ContextError>> report_media_import_progress(runtime::CommandSender sender,
                                                                               std::string notification_id,
                                                                               ::ostrel::task::TaskRequestId task_id,
                                                                               float progress) {
  // The cancel command carries a 32-bit id, so a larger task id cannot be put into the button.
  // 2147483647 still fits; 2147483648 would wrap to a negative number, which
  // handle_media_import_cancel refuses.
  if (task_id > static_cast<::ostrel::task::TaskRequestId>(std::numeric_limits<std::int32_t>::max()))
    co_return handler_error(ContextError::of("Failed to convert task id to i32 for media import cancel command"));
  store::NotificationAction cancel;
  cancel.label = "Cancel";
  cancel.command = store::Box<store::GenericCommand>(
      runtime::command_of(cmd::RequestMediaImportCancel{static_cast<std::int32_t>(task_id)}));
  store::NotificationUpdate change;
  change.progress = static_cast<double>(progress);
  // The button is set with each report because the task id first becomes known here: the
  // notification is created before the import starts and has no actions yet.
  change.actions = std::vector<store::NotificationAction>{std::move(cancel)};
  change.clear_description = true;
  auto updated = co_await runtime::helpers::notification_update(sender, notification_id, std::move(change));
  // A lost update is logged and still counts as success, so a notification problem is not reported
  // to the import as an error. An id that does not fit is the one case that returns an error.
  if (!updated) log::warn(kCommandTarget, "Failed to update import media notification progress: {}", updated.error().text());
  co_return std::expected<void, ContextError>{};
}

// Runs from choosing the file to placing the take: the notification exists just while the import
// runs, and the take is sent after the import has delivered its medium. Errors before the
// notification are returned to the wrapper; a failed import is shown in the notification instead.
asio::awaitable<HandlerResult> handle_media_import(MediaImportInput input, dialog::DialogActorHandle dialog,
                                                   MediaImporter import, runtime::CommandSender sender) {
  fs::path file;
  // A path in the command skips the dialog.
  if (input.file_path) {
    file = *input.file_path;
  } else {
    dialog::OpenFileDialogParams params{"Select media to import", {media_files_filter()}, std::nullopt};
    auto answer = co_await dialog::show_open_file_dialog(dialog, std::move(params));
    // The answer has two layers: the outer one fails when the dialog itself failed, the inner one
    // is empty when no file was chosen. Both end here before a notification exists, so there is
    // nothing to clean up.
    if (!answer) co_return handler_error(answer.error().message);
    if (!*answer) co_return handler_error("No file selected for media import");
    file = **answer;
  }
  // Tested before the notification and the import, since a finished import without a scene would
  // have nowhere to put its take.
  if (!input.into_scene) co_return handler_error("No scene scope in media import command");
  const std::string scene_id = *input.into_scene;

  runtime::helpers::NewNotification notification{"Importing media...", std::nullopt, store::NotificationKind::Info,
                                                 0.0, true, true, {}};
  auto notification_id = co_await runtime::helpers::notification_create(sender, std::move(notification));
  if (!notification_id) co_return handler_error(std::move(notification_id.error()));

  const std::string id = *notification_id;
  // The callback holds its own copies of the sender and the id, and the coroutine it returns takes
  // them by value again, so a report in progress does not depend on this lambda or on the
  // handler's locals.
  import_::ImportProgress on_progress = [sender, id](::ostrel::task::TaskRequestId task_id, float progress) {
    return report_media_import_progress(sender, id, task_id, progress);
  };
  auto media = co_await import(file, input.project_id, std::move(on_progress));
  // A failed import still ends the handler with success: the error is logged here and shown to the
  // user, so returning it would have the wrapper log it a second time.
  if (!media) {
    log::error(kCommandTarget, "Failed to import media: {}", media.error().text());
    // The user asked for a cancel, so its notification simply disappears. Other failures keep the
    // notification and turn it into a failure message.
    if (import_::import_was_cancelled(media.error())) {
      auto removed = co_await notification_delete(sender, id);
      if (!removed) log::warn(kCommandTarget, "Failed to delete import media notification: {}", removed.error().text());
    } else {
      store::NotificationUpdate change;
      change.title = "Import failed";
      change.description = "The media could not be imported. Please let us know if the problem persists.";
      change.kind = store::NotificationKind::Failure;
      change.clear_progress = true;
      // A list that is set but empty replaces the actions and so takes away the Cancel button,
      // which would point to a task that has ended. The progress is cleared for the same reason.
      change.actions = std::vector<store::NotificationAction>{};
      auto updated = co_await runtime::helpers::notification_update(sender, id, std::move(change));
      if (!updated)
        log::warn(kCommandTarget, "Failed to update import media notification progress: {}", updated.error().text());
    }
    co_return HandlerResult{};
  }
  // The import is over at this point, so a notification that cannot be deleted does not stop the
  // take from being created.
  auto removed = co_await notification_delete(sender, id);
  if (!removed)
    log::warn(kCommandTarget, "Failed to delete import media notification after successful import: {}",
              removed.error().text());

  store::Take take = take_of_import(file, *media);
  // Copied now because the take is moved into the create command, and the placing command below
  // still needs its id.
  const std::string take_id = take.id;
  const store::Scope scene(store::SceneScope{input.project_id, scene_id});
  store::GenericCommand create = in_scope(cmd::TakeCreate{std::move(take), {}}, scene);
  auto created = co_await send_command(sender, std::move(create));
  // Returns the error of a failed send, or plain success when the take should stay off the
  // timeline. The placing command names the take by id, so it has to be queued after the one that
  // creates it.
  if (!created || !input.add_to_timeline) co_return created;
  store::GenericCommand place = in_scope(cmd::ProjectTimelineTakeAddToScene{scene_id, take_id, false}, scene);
  co_return co_await send_command(sender, std::move(place));
}

// Uses lstat and not stat, because stat would follow a link at the end of the path and report its
// target, and the link test could then not match. An empty path and a failing lstat give the same
// reason, "File does not exist"; a folder ends at the last test.
std::expected<void, std::string> check_regular_file(const fs::path& location) {
  struct stat info {};
  if (location.empty() || ::lstat(location.c_str(), &info) != 0) return std::unexpected(std::string("File does not exist"));
  if (S_ISLNK(info.st_mode)) return std::unexpected(std::string("File is a link"));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("File is not a regular file"));
  return {};
}

// Goes from the cheap test to the costly one, and the first failure gives the reason. Reading the
// metadata opens the file and blocks, so this belongs on the pool for blocking work, where
// apply_after_file_checks runs it.
std::expected<void, std::string> check_media_location(const fs::path& location) {
  if (auto regular = check_regular_file(location); !regular) return regular;
  // The import's own checks: an extension it takes, and a file that reads as media.
  if (auto extension = tasks::accepted_import_extension(location); !extension) return std::unexpected(extension.error());
  if (auto metadata = tasks::extract_media_metadata(location); !metadata) return std::unexpected(metadata.error());
  return {};
}

namespace {

// The reason a file of a page is refused, with its path escaped: the text goes into the log.
std::expected<void, std::string> check_page_file(const PageFile& file) {
  // A cursor recording is not media and would fail the extension and metadata checks, so it just
  // has to be a regular file. Wallpaper images pass through the same checks as media.
  const bool regular_only = file.kind == PageFile::Kind::CursorTracking;
  auto checked = regular_only ? check_regular_file(file.path) : check_media_location(file.path);
  if (checked) return {};
  std::string_view what = "media location";
  if (file.kind == PageFile::Kind::CursorTracking) what = "cursor tracking location";
  if (file.kind == PageFile::Kind::WallpaperImage) what = "wallpaper image";
  return std::unexpected(fmt::format("Refused the {} {}: {}", what, log::outside(file.path), checked.error()));
}

// An absent path adds no entry, so an update that changes just one of the two paths has just that
// file checked.
void add_media_files(const std::optional<std::string>& location, const std::optional<std::string>& cursor,
                     std::vector<PageFile>& files) {
  if (location) files.push_back({PageFile::Kind::MediaLocation, *location});
  if (cursor) files.push_back({PageFile::Kind::CursorTracking, *cursor});
}

// The thumbnail and the high-resolution image are listed separately, because a wallpaper can have
// either one without the other.
void add_wallpaper_files(const store::Wallpaper& wallpaper, std::vector<PageFile>& files) {
  if (wallpaper.thumbnail_path) files.push_back({PageFile::Kind::WallpaperImage, *wallpaper.thumbnail_path});
  if (wallpaper.high_res_path) files.push_back({PageFile::Kind::WallpaperImage, *wallpaper.high_res_path});
}

}  // namespace

// Commands without a source window give an empty list, as do kinds that have no branch here. A
// command kind that carries file paths needs its own branch to have them listed.
// MediaLocationUpdate has none because handle_media_location_update builds its own list.
std::vector<PageFile> files_set_by_page(const store::GenericCommand& command) {
  std::vector<PageFile> files;
  if (!command.source_window) return files;
  if (const auto* create = command.kind.get_if<cmd::MediaCreate>()) {
    add_media_files(create->media.location, create->media.cursor_tracking_location, files);
  } else if (const auto* batch = command.kind.get_if<cmd::MediaBatchUpdate>()) {
    // The lists of all updates are joined into one: an update with both paths followed by one with
    // just a location gives three files.
    for (const auto& update : batch->updates) add_media_files(update.location, update.cursor_tracking_location, files);
  } else if (const auto* take = command.kind.get_if<cmd::TakeCreate>()) {
    for (const auto& media : take->medias) add_media_files(media.location, media.cursor_tracking_location, files);
  } else if (const auto* project = command.kind.get_if<cmd::ProjectCreate>()) {
    // A new project can bring media and wallpapers along, so both collections are walked.
    for (const auto& [id, media] : project->project.medias)
      add_media_files(media.location, media.cursor_tracking_location, files);
    for (const auto& [id, wallpaper] : project->project.wallpapers) add_wallpaper_files(wallpaper, files);
  } else if (const auto* wallpapers = command.kind.get_if<cmd::ProjectWallpapersUpdate>()) {
    for (const auto& [id, wallpaper] : wallpapers->wallpapers) add_wallpaper_files(wallpaper, files);
  } else if (const auto* high_res = command.kind.get_if<cmd::ProjectWallpaperHighResPathUpdate>()) {
    if (high_res->high_res_path) files.push_back({PageFile::Kind::WallpaperImage, *high_res->high_res_path});
  }
  return files;
}

namespace {

// Checks `files` on the pool for blocking work, then has the store apply `command`: a refused file
// fails the command with its reason and the store is unchanged.
asio::awaitable<HandlerResult> apply_after_file_checks(store::GenericCommand command, std::vector<PageFile> files,
                                                       runtime::StoreManagerHandle store_manager) {
  // Named, not a temporary of the co_await expression: g++ 12 mishandles those.
  auto check = [files = std::move(files)]() -> std::expected<void, std::string> {
    // Stops at the first refused file, so the error names that file and the later ones are not
    // read. An empty list passes.
    for (const auto& file : files)
      if (auto checked = check_page_file(file); !checked) return checked;
    return {};
  };
  // The result has two layers: the outer one fails when the pool could not run the check, the
  // inner one holds the verdict on the files.
  auto checked = co_await async::spawn_blocking(std::move(check));
  if (!checked) co_return handler_error(std::string(checked.error().text()));
  if (!*checked) co_return handler_error(checked->error());
  // Reached when the whole list has passed, so a command with one bad file among several changes
  // nothing. The command goes straight to the store manager and not through the command queue, and
  // so the store's own error can be returned.
  auto changed = co_await store::store_manager_apply_command(store_manager, std::move(command));
  if (!changed) co_return handler_error(store::store_error_display(changed.error()));
  co_return HandlerResult{};
}

}  // namespace

asio::awaitable<HandlerResult> handle_page_file_locations(store::GenericCommand command, std::vector<PageFile> files,
                                                          runtime::StoreManagerHandle store_manager) {
  // The name and the count are taken before the command and the files are moved away; the log line
  // at the end needs them.
  const std::string kind(store::command_kind_name(command.kind));
  const size_t count = files.size();
  auto applied = co_await apply_after_file_checks(std::move(command), std::move(files), std::move(store_manager));
  if (!applied) co_return applied;
  log::info(kCommandTarget, "Checked the {} file(s) that a page's command '{}' sets", count, kind);
  co_return HandlerResult{};
}

// Unlike files_set_by_page, this does not look at the source window: the paths are checked
// wherever the command came from.
asio::awaitable<HandlerResult> handle_media_location_update(store::GenericCommand command,
                                                            runtime::StoreManagerHandle store_manager) {
  std::vector<PageFile> files;
  // Keeps a copy for the log line, since the command is moved into the store call before that line
  // is written.
  std::string location;
  if (const auto* update = command.kind.get_if<cmd::MediaLocationUpdate>()) {
    location = update->location;
    files.push_back({PageFile::Kind::MediaLocation, update->location});
    if (update->cursor_tracking_location) files.push_back({PageFile::Kind::CursorTracking, *update->cursor_tracking_location});
  }
  auto applied = co_await apply_after_file_checks(std::move(command), std::move(files), std::move(store_manager));
  if (!applied) co_return applied;
  log::info(kCommandTarget, "Media location set to {}", log::outside(location));
  co_return HandlerResult{};
}

asio::awaitable<HandlerResult> handle_media_import_cancel(std::int32_t task_id, import_::ImportActor import) {
  // The counterpart of the range test in report_media_import_progress. Without it, the cast to an
  // unsigned id would turn -1 into a huge number and ask for a task that was never named.
  if (task_id < 0) co_return handler_error("Failed to convert task id to u64 for media import cancel command");
  // Asks for the cancel and leaves the notification alone: handle_media_import deletes it when its
  // own wait ends with the cancelled error.
  auto cancelled = co_await import_::cancel_media_import(import, static_cast<::ostrel::task::TaskRequestId>(task_id));
  if (!cancelled) co_return handler_error(std::move(cancelled.error()));
  co_return HandlerResult{};
}

// ---- background image ----

bool is_background_image(const fs::path& file) {
  // Judges by the extension, not the content: "photo.JPG" passes, "clip.mp4" does not, and a file
  // without an extension becomes an empty string and is refused.
  const std::string extension = lower(import_::media_extension(file).value_or(""));
  return extension == "png" || extension == "jpg" || extension == "jpeg";
}

asio::awaitable<HandlerResult> handle_project_timeline_background_main_kind_import_from_media(
    std::string project_id, std::optional<std::string> file_path, Interaction interaction,
    runtime::StoreView store_view, dialog::DialogActorHandle dialog, MediaImporter import,
    runtime::CommandSender sender) {
  // The status before this import, put back when no file comes of the dialog.
  std::optional<store::BackgroundMediaImportStatus> previous;
  {
    // The block releases the read lock before the sends and the dialog, which may stay open for a
    // long time. An unknown project leaves the previous status empty.
    auto store = co_await store_view.store->read();
    if (const store::Project* project = store::root_get_project(store->root, project_id))
      previous = project->background_media_import_status;
  }
  // Commands are built into named values first: g++ 12 destroys temporaries of a co_await twice.
  store::GenericCommand loading_status = background_status(project_id, store::BackgroundMediaImportStatus::Loading{});
  // From here the project shows Loading, so each later exit first sends a status that replaces it:
  // the previous one, Error or Success.
  auto loading = co_await send_command(sender, std::move(loading_status));
  if (!loading) co_return loading;

  fs::path file;
  if (file_path) {
    file = *file_path;
  } else {
    dialog::OpenFileDialogParams params{"Select media for background", {media_files_filter()}, std::nullopt};
    auto answer = co_await dialog::show_open_file_dialog(dialog, std::move(params));
    // A failed dialog and a closed one both restore the old status first. If the restore fails
    // too, that is just logged, and the handler returns the dialog's own reason.
    if (!answer || !*answer) {
      store::GenericCommand restore = background_status(project_id, std::move(previous));
      auto restored = co_await send_command(sender, std::move(restore));
      if (!restored) log::warn(kCommandTarget, "Failed to restore background media import status: {}",
                               restored.error().message);
      if (!answer) co_return handler_error(answer.error().message);
      co_return handler_error("No file selected for background media import");
    }
    file = **answer;
  }

  if (!is_background_image(file)) {
    log::error(kCommandTarget, "Unable to import background media: File is not an image: {}", file.string());
    store::GenericCommand refused =
        background_status(project_id, store::BackgroundMediaImportStatus::Error{"File must be a PNG or JPG image."});
    // The user sees the reason in the status and the log already has it, so the handler ends with
    // the result of this send and not with an error of its own.
    co_return co_await send_command(sender, std::move(refused));
  }

  // Left empty because this import has no notification to update; its state is visible through the
  // project's status.
  import_::ImportProgress no_progress;
  auto media = co_await import(file, project_id, std::move(no_progress));
  if (!media) {
    // The text is taken out first because the error itself is moved into the handler's result
    // below.
    const std::string detailed = media.error().text();
    log::error(kCommandTarget, "Failed to import background media: {}", detailed);
    store::GenericCommand failure = background_status(project_id, store::BackgroundMediaImportStatus::Error{detailed});
    auto sent = co_await send_command(sender, std::move(failure));
    if (!sent) co_return sent;
    co_return handler_error(std::move(media.error()));
  }
  // Success reports the finished import and is sent before the background is switched. If the
  // switch cannot be sent, the status stays Success and the handler returns the send error.
  store::GenericCommand imported = background_status(project_id, store::BackgroundMediaImportStatus::Success{});
  auto success = co_await send_command(sender, std::move(imported));
  if (!success) co_return success;
  store::BackgroundKindUpdate main_kind(store::BackgroundKindUpdate::Media{media->id});
  // The interaction is attached to this command alone, as it makes the change the user asked for;
  // the status commands around it carry none.
  store::GenericCommand update = in_scope(cmd::RequestProjectTimelineBackgroundMainKindUpdate{std::move(main_kind)},
                                          store::Scope(store::ProjectScope{project_id}), interaction);
  co_return co_await send_command(sender, std::move(update));
}

// ---- high-resolution wallpaper ----

void spawn_high_res_wallpaper_resolution(const store::BackgroundKind& main_kind, wallpaper::WallpaperActorHandle wallpaper,
                                         std::string project_id, runtime::StoreManagerHandle store_manager,
                                         runtime::CommandSender sender, asio::any_io_executor executor) {
  // Other kinds of background have no high-resolution file to find, so no task is started for
  // them.
  const auto* chosen = main_kind.get_if<store::BackgroundKind::Wallpaper>();
  if (!chosen) return;
  // The lambda captures nothing and takes its inputs as parameters on purpose. Parameters live in
  // the coroutine's own frame, while captures would die with the lambda when this function
  // returns, and the detached task runs on after that.
  auto task = [](std::string wallpaper_id, std::string project_id, wallpaper::WallpaperActorHandle wallpaper,
                 runtime::StoreManagerHandle store_manager, runtime::CommandSender sender) -> asio::awaitable<void> {
    // Its outcome is logged inside; a failed send is nobody's concern.
    (void)co_await resolve_high_res_wallpaper_path(std::move(wallpaper_id), std::move(project_id), std::move(wallpaper),
                                                   std::move(store_manager), std::move(sender));
  };
  async::spawn_detached(executor, task(chosen->wallpaper_id, std::move(project_id), std::move(wallpaper),
                                       std::move(store_manager), std::move(sender)));
}

// Asks the wallpaper actor for the file and gives up early if the project closes meanwhile. An
// actor failure, a missing file and a closed project are logged here and end with success; the
// error that can come back is that of the final send.
asio::awaitable<HandlerResult> resolve_high_res_wallpaper_path(std::string wallpaper_id, std::string project_id,
                                                               wallpaper::WallpaperActorHandle wallpaper,
                                                               runtime::StoreManagerHandle store_manager,
                                                               runtime::CommandSender sender) {
  log::info(kCommandTarget, "Getting high-res wallpaper path for wallpaper id: {}", wallpaper_id);
  // A project closed during the lookup is a normal end, hence the debug level and the success
  // result.
  auto closed_first = [&] {
    log::debug(kCommandTarget, "Project {} closed, dropping the high-res wallpaper path of wallpaper id: {}", project_id,
               wallpaper_id);
    return HandlerResult{};
  };
  // Subscribed before the first look, so that a close after it cannot go unseen.
  auto updates = store::store_manager_subscribe(store_manager);
  if (!co_await project_is_open(store_manager, project_id)) co_return closed_first();

  using Reply = std::expected<std::optional<std::filesystem::path>, ContextError>;
  // The sending half travels to the actor inside the request, and the receiving half stays here to
  // be waited on.
  async::Oneshot<Reply> reply;
  wallpaper::WallpaperActorRequest ask{wallpaper::request::GetHighResPath{wallpaper_id, std::move(reply.sender)}};
  auto asked = co_await wallpaper.requests.send(std::move(ask));
  if (!asked) {
    log::error(kCommandTarget, "Error getting high-res wallpaper path for wallpaper id: {}: {}", wallpaper_id,
               asked.error().message);
    co_return HandlerResult{};
  }

  // Nested in layers that the tests after the loop open one by one: not set means still waiting,
  // then an error when the actor dropped the request unanswered, then the actor's own error, then
  // an empty path when there is no such file.
  std::optional<std::expected<Reply, async::RecvError>> answer;
  // Turns false once the update channel has closed. A closed channel is ready at once each time,
  // so selecting on it again would make the loop spin until the reply came.
  bool watching = true;
  while (!answer) {
    if (!watching) {
      answer = co_await reply.receiver.recv();
      break;
    }
    // Index 0 is the reply and index 1 a store update. The content of an update is not read; it is
    // just a reason to look whether the project is still there. An update error other than closed
    // takes the same path, so missed updates are made up for by the fresh lookup.
    auto event = co_await async::select(reply.receiver, updates);
    if (event.index() == 0) {
      answer = std::move(std::get<0>(event));
    } else if (const auto& update = std::get<1>(event); !update && update.error().is_closed()) {
      watching = false;
    } else if (!co_await project_is_open(store_manager, project_id)) {
      co_return closed_first();
    }
  }
  if (!*answer) {
    log::error(kCommandTarget, "Error getting high-res wallpaper path for wallpaper id: {}: {}", wallpaper_id,
               "Wallpaper actor released the request without answering");
    co_return HandlerResult{};
  }
  if (!**answer) {
    log::error(kCommandTarget, "Error getting high-res wallpaper path for wallpaper id: {}: {}", wallpaper_id,
               (*answer)->error().message);
    co_return HandlerResult{};
  }
  if (!***answer) {
    log::error(kCommandTarget, "High-res wallpaper path not found for wallpaper id: {}", wallpaper_id);
    co_return HandlerResult{};
  }
  const std::string path = json::lossy_utf8((***answer)->string());
  log::info(kCommandTarget, "High-res wallpaper path for wallpaper id: {} is: {}", wallpaper_id, path);
  // A path that arrives after the close belongs to no project: dropped, never sent.
  if (!co_await project_is_open(store_manager, project_id)) co_return closed_first();
  // The scope names both the wallpaper and the project, because the path is stored with that
  // project's entry for the wallpaper.
  store::GenericCommand update =
      in_scope(cmd::ProjectWallpaperHighResPathUpdate{path}, store::Scope(store::WallpaperScope{wallpaper_id, project_id}));
  co_return co_await send_command(sender, std::move(update));
}

// ---- screen zoom hints ----

asio::awaitable<HandlerResult> handle_project_timeline_screen_zoom_hints(std::string project_id,
                                                                        std::optional<store::TimelineRange> range,
                                                                        Interaction interaction,
                                                                        runtime::StoreView store_view,
                                                                        runtime::CommandSender sender,
                                                                        heuristics::CursorPressLoader loader) {
  // Takes a copy of the project under the read lock, so the calculation runs without blocking
  // writers. It sees the project as it was at this moment, not edits made while it runs.
  std::optional<store::Project> project;
  {
    auto store = co_await store_view.store->read();
    if (const store::Project* found = store::root_get_project(store->root, project_id)) project = *found;
  }
  // A project that is already gone is logged here and ends with success, whereas a failed
  // calculation below is returned to the wrapper.
  if (!project) {
    log::error(kCommandTarget, "Project not found for screen zoom hints command, aborting: {}", project_id);
    co_return HandlerResult{};
  }
  auto hints = co_await heuristics::calculate_screen_zoom_hints(std::move(*project), std::move(range), std::move(loader));
  if (!hints) co_return handler_error(std::move(hints.error()));
  // The hints go back as one command with the caller's interaction, so the store is changed in a
  // single step after the whole calculation has succeeded.
  store::GenericCommand apply = in_scope(cmd::ProjectTimelineScreenZoomApplyHints{std::move(*hints)},
                                         store::Scope(store::ProjectScope{project_id}), interaction);
  co_return co_await send_command(sender, std::move(apply));
}

}  // namespace ostrel::app::actors::command::handlers
