/*
 * Serves the "fonts" route by wrapping a fonts handler for the resource protocol: the page tasks
 * are made from the optional manager and the task actor's handle, then moved into the handler.
 */
#include "process/main/runtime/actors/fonts/fonts_actor.hpp"

#include "ostrel/pages/pages.hpp"
#include "process/main/runtime/actors/page_routes/page_routes.hpp"

namespace ostrel::app::actors::fonts {

FontsActor build_fonts_actor(task::TaskActorHandle task, FontsActorOptions options) {
  pages::PageTasks tasks = page_routes::page_tasks(std::move(options.task_manager), task);
  FontsActor actor;
  actor.built = true;
  actor.resource_handler =
      std::make_shared<page_routes::PageRouteHandler>(std::make_shared<pages::FontsHandler>(std::move(tasks)));
  return actor;
}

}  // namespace ostrel::app::actors::fonts
