#include "process/main/runtime/actors/source_thumbnail/source_thumbnail_actor.hpp"

#include "ostrel/pages/pages.hpp"
#include "process/main/runtime/actors/page_routes/page_routes.hpp"

namespace ostrel::app::actors::source_thumbnail {

SourceThumbnailActor build_source_thumbnail_actor(task::TaskActorHandle task, SourceThumbnailActorOptions options) {
  pages::PageTasks tasks = page_routes::page_tasks(std::move(options.task_manager), task);
  SourceThumbnailActor actor;
  actor.built = true;
  actor.resource_handler = std::make_shared<page_routes::PageRouteHandler>(
      std::make_shared<pages::SourceThumbnailHandler>(std::move(tasks)));
  return actor;
}

}  // namespace ostrel::app::actors::source_thumbnail
