#pragma once
// Project creation and opening through the project actor, the refresh of the recent projects,
// and the preparation that brings the rest of the application in line with a project that has
// just been created, opened, duplicated or renamed.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "ostrel/async/clock.hpp"
#include "process/main/runtime/actors/command/dispatch.hpp"

namespace ostrel::app::actors::command::handlers {

// How long the store may take to register a project that the project actor has answered with.
inline constexpr std::chrono::seconds kProjectRegistrationWait{3};

// What the preparation of a project is done with.
struct ProjectPreparation {
  media::MediaActorHandle media;
  wallpaper::WallpaperActorHandle wallpaper;
  runtime::StoreView store_view;
  runtime::CommandSender sender;
  async::Clock clock;
  runtime::StoreManagerHandle store_manager;
};

// Waits until the store knows the project, asks for the source and permission refreshes, has
// its media resolved and hands it the wallpapers. Returns the first error; later steps are then
// not done.
asio::awaitable<HandlerResult> prepare_project(const ProjectPreparation& preparation,
                                               project::ProjectMetadata metadata);

asio::awaitable<HandlerResult> handle_project_create(std::optional<std::string> template_,
                                                     std::optional<store::NewProjectIntent> intent,
                                                     project::ProjectActorHandle project,
                                                     ProjectPreparation preparation);

// With `create_if_not_exist` false the template is not passed on.
asio::awaitable<HandlerResult> handle_project_open(std::string project_path, std::optional<std::string> template_,
                                                   bool create_if_not_exist, project::ProjectActorHandle project,
                                                   ProjectPreparation preparation);

// Starts the project actor's background refresh and ends at once.
asio::awaitable<HandlerResult> handle_recent_projects_refresh(project::ProjectActorHandle project);


}  // namespace ostrel::app::actors::command::handlers
