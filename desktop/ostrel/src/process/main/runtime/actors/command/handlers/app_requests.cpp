// The background kind change, the exit of the application and the diagnostics archive.
#include "process/main/runtime/actors/command/handlers/app_requests.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <utility>

#include "ostrel/diagnostics/diagnostics.hpp"
#include "ostrel/folders/folders.hpp"
#include "ostrel/json/text_reader.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/project_ops.hpp"
#include "process/main/runtime/actors/command/handlers/handlers.hpp"
#include "process/main/runtime/actors/command/handlers/media.hpp"
#include "process/main/runtime/actors/command/handlers/project_prepare.hpp"
#include "process/main/runtime/helpers/notification.hpp"

namespace ostrel::app::actors::command::handlers {

namespace cmd = store::cmd;
using Update = store::BackgroundKindUpdate;
using Kind = store::BackgroundKind;

namespace {

// Used only when the page gave no usable colours and nothing is remembered. This colour is both
// the solid fallback and the start of the fallback gradient, so changing it alters both.
constexpr store::RgbColor kDefaultColor{117, 58, 136};
constexpr store::RgbColor kDefaultGradientEnd{204, 43, 90};

// Returns a copy of the remembered kind, leaving the activity untouched. The fallback is built by
// the caller even when it is then dropped.
Kind remembered_or(const std::optional<Kind>& remembered, Kind fallback) {
  return remembered ? *remembered : std::move(fallback);
}

}  // namespace

// Each kind is settled in the same order: details in the update, then the last remembered kind,
// then a fixed default. The result owns its data, so it stays usable after the caller releases the
// read lock.
store::BackgroundKind resolve_background_kind(const store::Root& root, const std::string& project_id,
                                              const store::BackgroundKindUpdate& update) {
  const store::Activity& activity = root.app.activity;
  if (const auto* solid = update.get_if<Update::Solid>()) {
    if (solid->color) return Kind::Solid{*solid->color};
    return remembered_or(activity.latest_solid_background_kind, Kind::Solid{kDefaultColor});
  }
  if (const auto* gradient = update.get_if<Update::Gradient>()) {
    // Half a gradient is no gradient: the given end is ignored too.
    if (gradient->start && gradient->end) return Kind::Gradient{*gradient->start, *gradient->end};
    // With only a start colour given and nothing remembered, the result is the gradient from 117,
    // 58, 136 to 204, 43, 90.
    return remembered_or(activity.latest_gradient_background_kind, Kind::Gradient{kDefaultColor, kDefaultGradientEnd});
  }
  if (const auto* wallpaper = update.get_if<Update::Wallpaper>()) {
    if (wallpaper->wallpaper_id) return Kind::Wallpaper{*wallpaper->wallpaper_id};
    return remembered_or(activity.latest_wallpaper_background_kind, store::background_kind_default());
  }
  // The three branches above have all returned, so the update is taken to hold Media and is
  // dereferenced without a check. A new alternative in the update type needs its own branch before
  // this line.
  const auto& media = *update.get_if<Update::Media>();
  if (media.media_id) return Kind::Media{media.media_id};
  // The last medium is used only while it still belongs to this project.
  const auto& remembered = activity.latest_media_background_kind;
  // Null when nothing is remembered or when the remembered kind is not Media; both cases fall
  // through to the empty result at the end.
  const auto* last = remembered ? remembered->get_if<Kind::Media>() : nullptr;
  if (last && last->media_id) {
    auto project = root.projects.find(project_id);
    if (project != root.projects.end() && project->second.medias.contains(*last->media_id))
      return Kind::Media{last->media_id};
  }
  // The project still switches to the media kind, but with no medium selected.
  return Kind::Media{std::nullopt};
}

// Parameters are taken by value because the coroutine suspends several times and must own what it
// uses after each suspension.
asio::awaitable<HandlerResult> handle_project_timeline_background_main_kind_update(
    std::string project_id, runtime::StoreView store_view, store::BackgroundKindUpdate main_kind,
    std::optional<std::uint32_t> interaction, wallpaper::WallpaperActorHandle wallpaper,
    runtime::CommandSender sender, runtime::StoreManagerHandle store_manager) {
  Kind resolved;
  {
    // The inner block ends the read lock before anything is sent; only the resolved copy leaves
    // it.
    auto store = co_await store_view.store->read();
    resolved = resolve_background_kind(store->root, project_id, main_kind);
  }
  auto executor = co_await asio::this_coro::executor;
  spawn_high_res_wallpaper_resolution(resolved, wallpaper, project_id, store_manager, sender, executor);

  // The kind is copied here and moved only into the second command, which is its last use.
  store::GenericCommand project = runtime::command_of(cmd::ProjectTimelineBackgroundMainKindUpdate{resolved});
  project.scope = store::Scope(store::ProjectScope{project_id});
  project.interaction = interaction;
  // The project command goes first: if it cannot be sent, the handler ends here and the choice is
  // not remembered. Only this command carries the project scope and the interaction.
  if (auto sent = co_await send_command(sender, std::move(project)); !sent) co_return sent;
  store::GenericCommand remember = runtime::command_of(cmd::AppActivityLatestBackgroundKindUpdate{std::move(resolved)});
  co_return co_await send_command(sender, std::move(remember));
}

namespace {

// Closes the projects that the project actor has open, one after another, in the order of their
// ids. A project that cannot be closed does not keep the others from being closed (and so
// saved): each failure is logged, and the projects after it are closed all the same.
asio::awaitable<void> close_all_projects(const project::ProjectActorHandle& project) {
  // The ids are copied under the read lock and closed after it is released, so the loop neither
  // holds the lock nor walks the map while projects are closing. Without a map of open projects
  // the list stays empty and nothing is closed.
  std::vector<std::string> ids;
  if (project.open_projects) {
    auto open = co_await project.open_projects->read();
    for (const auto& [id, bundle] : *open) ids.push_back(id);
  }
  // The order is that of strings, not numbers: "10" comes before "9".
  std::sort(ids.begin(), ids.end());
  for (auto& id : ids) {
    auto closed = co_await project.close_project(std::move(id));
    if (!closed) log::error(kCommandTarget, "Failed to close all projects: {}", closed.error().text());
  }
}

}  // namespace

// The closes are awaited before the exit request is queued; the other order could end the
// application while projects are still being closed. The returned result reflects only the
// queueing, never a failed close.
asio::awaitable<HandlerResult> handle_exit(project::ProjectActorHandle project, window::WindowActorHandle window) {
  // A project that cannot be closed does not keep the application from quitting.
  co_await close_all_projects(project);
  window::WindowActorRequest exit{window::request::Exit{}};
  co_return co_await queue_to(window.requests, std::move(exit));
}

namespace {

// The first attachment of a page's request that the user did not choose in the picker, as the
// export's error; its path is escaped, since the text goes into the log.
std::expected<void, ContextError> check_page_attachments(const std::vector<std::string>& paths,
                                                         feedback_report::PickedAttachments& picked) {
  // Stops at the first path that was not picked, so the error names just that one. An empty list
  // passes.
  for (const auto& path : paths)
    if (!picked.contains(path))
      return std::unexpected(ContextError::of(
          fmt::format("Refused the attachment {}: it was not chosen in the file picker", log::outside(path))));
  return {};
}

}  // namespace

// A failed export is shown in the notification and logged, yet the handler still returns success.
// It returns an error only when the notification cannot be created or updated, and in the first
// case no archive is attempted.
asio::awaitable<HandlerResult> handle_export_diagnostics(std::optional<std::string> message,
                                                         std::vector<std::string> attachment_paths,
                                                         DiagnosticsExport exporter, runtime::CommandSender sender,
                                                         std::shared_ptr<feedback_report::PickedAttachments> picked) {
  runtime::helpers::NewNotification exporting;
  exporting.title = "Exporting diagnostics...";
  exporting.kind = store::NotificationKind::Info;
  exporting.foreground = true;
  exporting.closeable = std::nullopt;
  auto id = co_await runtime::helpers::notification_create(sender, std::move(exporting));
  if (!id) co_return std::unexpected(std::move(id.error()));

  auto archive = exporter.archive_path();
  // Starts out as success, so a request without a picked set goes straight on to the build.
  std::expected<void, ContextError> written;
  if (!archive) {
    written = std::unexpected(std::move(archive.error()));
  } else {
    log::info(kCommandTarget, "Exporting diagnostics to {}", archive->string());
    if (picked) written = check_page_attachments(attachment_paths, *picked);
    if (written) {
      std::vector<std::filesystem::path> attachments(attachment_paths.begin(), attachment_paths.end());
      written = co_await exporter.build_archive(*archive, std::move(attachments), std::move(message));
    }
  }

  // These two fields apply to both outcomes: the notification becomes closeable whether the export
  // worked or not.
  store::NotificationUpdate update;
  update.clear_progress = true;
  update.closeable = true;
  if (!written) {
    // The detailed error goes to the log only; the user sees a general text.
    log::error(kCommandTarget, "Failed to export diagnostics: {}", written.error().text());
    update.title = "Diagnostics export failed";
    update.description = "The diagnostics could not be exported. Please let us know if the problem persists.";
    update.kind = store::NotificationKind::Failure;
  } else {
    update.title = "Diagnostics exported";
    update.description = "The diagnostics have been exported in your Documents folder. You can send them to us at " +
                         exporter.support_email;
    update.kind = store::NotificationKind::Success;
    store::NotificationAction open;
    open.label = "Open in Explorer";
    // The archive path is present here, because a failed path lookup would have made the result an
    // error. The build received a copy, so the path is still intact for the button.
    open.command = store::Box<store::GenericCommand>(
        runtime::command_of(cmd::RequestOpenFileInFolder{json::lossy_utf8(archive->string())}));
    update.actions = std::vector<store::NotificationAction>{std::move(open)};
  }
  auto updated = co_await runtime::helpers::notification_update(sender, *id, std::move(update));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return HandlerResult{};
}

}  // namespace ostrel::app::actors::command::handlers

namespace ostrel::app::actors::command {

DiagnosticsExport DiagnosticsExport::process_defaults() {
  DiagnosticsExport out;
  out.archive_path = []() -> std::expected<std::filesystem::path, ContextError> {
    auto path = folders::diagnostics_archive_name();
    if (!path) return std::unexpected(ContextError::of(path.error().text()));
    return *path;
  };
  // The lambda captures nothing and takes its arguments by value, so the coroutine does not depend
  // on the closure or on the caller's variables once suspended.
  out.build_archive = [](std::filesystem::path archive, std::vector<std::filesystem::path> attachments,
                         std::optional<std::string> message) -> asio::awaitable<std::expected<void, ContextError>> {
    // Both branches below replace this initial error. A logs folder that cannot be found does not
    // end the export here: its error is handed to the archive builder in place of the path.
    diagnostics::Result<std::filesystem::path> logs = std::unexpected(diagnostics::DiagnosticsError{""});
    if (auto found = folders::logs_dir())
      logs = *found;
    else
      logs = std::unexpected(diagnostics::DiagnosticsError{found.error().text()});
    auto built =
        co_await diagnostics::build_diagnostics_archive(std::move(logs), std::move(archive), std::move(attachments),
                                                        std::move(message), std::string(kApplicationVersion));
    if (!built) co_return std::unexpected(ContextError::of(built.error().message));
    co_return std::expected<void, ContextError>{};
  };
  out.support_email = "support@ostrel.app";
  return out;
}

}  // namespace ostrel::app::actors::command
