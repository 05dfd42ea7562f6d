// Project creation, opening and preparation, and the high-resolution wallpaper of a background.
#include "process/main/runtime/actors/command/handlers/project_prepare.hpp"

#include <asio/this_coro.hpp>

#include <utility>

#include "ostrel/log/log.hpp"
#include "process/main/runtime/actors/command/handlers/handlers.hpp"
#include "process/main/runtime/actors/command/handlers/media.hpp"
#include "util/wait.hpp"

namespace ostrel::app::actors::command::handlers {

namespace cmd = store::cmd;

namespace {

// Creates or opens a project through the project actor, then brings the rest of the application in
// line with it. Both handlers end in prepare_project, which works from the metadata the actor
// answered with. State is shared through the store: handlers read it through the store view but
// change it only by sending commands, so a change may show up later than the command that asked
// for it. That is why the preparation first waits for the project to appear there. The steps run
// in sequence, and the first one that fails ends the handler with its error.
store::GenericCommand in_project(store::CommandKind kind, const std::string& project_id) {
  store::GenericCommand command = runtime::command_of(std::move(kind));
  command.scope = store::Scope(store::ProjectScope{project_id});
  return command;
}

// Sends a command without payload, scope or interaction.
template <class Kind>
asio::awaitable<HandlerResult> send_plain(const runtime::CommandSender& sender) {
  store::GenericCommand command = runtime::command_of(Kind{});
  co_return co_await send_command(sender, std::move(command));
}

}  // namespace

asio::awaitable<HandlerResult> prepare_project(const ProjectPreparation& preparation,
                                               project::ProjectMetadata metadata) {
  const project::ProjectMetadata project = std::move(metadata);
  log::info(kCommandTarget, "Preparing project: {}", project.id);
  log::info(kCommandTarget, "Waiting for project to be registered by the store...");
  // The check reads the store afresh on each call, so it sees a registration that lands during the
  // wait. Capturing by reference works because this coroutine's frame, which holds the project,
  // stays suspended until the wait returns.
  auto registered = [&]() -> asio::awaitable<Readiness> {
    auto store = co_await preparation.store_view.store->read();
    co_return ready_when(store->root.projects.contains(project.id));
  };
  const async::Duration wait = kProjectRegistrationWait;
  auto found = co_await wait_for_condition(preparation.clock, wait, std::move(registered));
  if (!found) co_return std::unexpected(std::move(found.error()));
  log::info(kCommandTarget, "Project registered by the store");

  if (auto sent = co_await send_plain<cmd::RequestSourcesRefreshAutoBindings>(preparation.sender); !sent)
    co_return sent;
  if (auto sent = co_await send_plain<cmd::RequestSourcesRefreshAvailableSourceKinds>(preparation.sender); !sent)
    co_return sent;

  // The media actor gets a copy of its own, since the project's id is still needed for the
  // wallpapers and the background below.
  project::ProjectMetadata copy = project;
  auto resolving = co_await preparation.media.resolve_project_medias(std::move(copy));
  if (!resolving) co_return handler_error(resolving.error().message);

  auto wallpapers = co_await preparation.wallpaper.get_wallpapers();
  if (!wallpapers) co_return std::unexpected(std::move(wallpapers.error()));
  store::GenericCommand update = in_project(cmd::ProjectWallpapersUpdate{std::move(*wallpapers)}, project.id);
  if (auto sent = co_await send_command(preparation.sender, std::move(update)); !sent) co_return sent;

  // The background is copied out inside the block, so the store is no longer held for reading when
  // the resolution starts. It stays empty if the project has left the store since the wait above,
  // and then no resolution is started.
  std::optional<store::BackgroundKind> background;
  {
    auto store = co_await preparation.store_view.store->read();
    if (auto at = store->root.projects.find(project.id); at != store->root.projects.end())
      background = at->second.timeline.background.main_kind;
  }
  if (background) {
    // The resolution is spawned on this coroutine's executor and not awaited, so the handler
    // neither waits for the image nor reports its outcome.
    auto executor = co_await asio::this_coro::executor;
    spawn_high_res_wallpaper_resolution(*background, preparation.wallpaper, project.id, preparation.store_manager,
                                        preparation.sender, executor);
  }

  co_return co_await send_plain<cmd::RequestAppPermissionsRefresh>(preparation.sender);
}

asio::awaitable<HandlerResult> handle_project_create(std::optional<std::string> template_,
                                                     std::optional<store::NewProjectIntent> intent,
                                                     project::ProjectActorHandle project,
                                                     ProjectPreparation preparation) {
  auto created = co_await project.create_project(std::move(template_));
  if (!created) co_return std::unexpected(std::move(created.error()));

  if (intent) {
    // Structured opens the new project on the script tool, and every other intent on the record
    // tool. Without an intent no command is sent, and the tool stays as the store sets it.
    const store::ActiveProjectTool tool = *intent == store::NewProjectIntent::Structured
                                              ? store::ActiveProjectTool::Script
                                              : store::ActiveProjectTool::Record;
    store::GenericCommand select = in_project(cmd::SelectActiveProjectTool{tool}, created->id);
    if (auto sent = co_await send_command(preparation.sender, std::move(select)); !sent) co_return sent;
  }

  // Copying the value out ends the read before the command is sent, and lets the value be moved
  // into that command. It is empty when no background was recorded as the latest, and the new
  // project then keeps its own.
  std::optional<store::BackgroundKind> latest;
  {
    auto store = co_await preparation.store_view.store->read();
    latest = store->root.app.activity.latest_background_kind;
  }
  // A medium belongs to the project it was chosen in, so a media background is not carried over.
  if (latest && !latest->is<store::BackgroundKind::Media>()) {
    store::GenericCommand background =
        in_project(cmd::ProjectTimelineBackgroundMainKindUpdate{std::move(*latest)}, created->id);
    if (auto sent = co_await send_command(preparation.sender, std::move(background)); !sent) co_return sent;
  }
  // The metadata is moved only here, because the commands above still take the project's id from
  // it.
  co_return co_await prepare_project(preparation, std::move(*created));
}

asio::awaitable<HandlerResult> handle_project_open(std::string project_path, std::optional<std::string> template_,
                                                   bool create_if_not_exist, project::ProjectActorHandle project,
                                                   ProjectPreparation preparation) {
  // The outer optional says whether a missing project may be created, the inner one which template
  // to use. With create_if_not_exist true and no template, the outer one is set and holds an empty
  // inner one: create without a template. With false the outer one stays empty, even if a template
  // was given.
  std::optional<std::optional<std::string>> create_from_template;
  if (create_if_not_exist) create_from_template = std::move(template_);
  std::filesystem::path path(project_path);
  auto opened = co_await project.open_project(std::move(path), std::move(create_from_template));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return co_await prepare_project(preparation, std::move(*opened));
}

asio::awaitable<HandlerResult> handle_recent_projects_refresh(project::ProjectActorHandle project) {
  project.spawn_recent_projects_refresh();
  co_return HandlerResult{};
}

}  // namespace ostrel::app::actors::command::handlers
