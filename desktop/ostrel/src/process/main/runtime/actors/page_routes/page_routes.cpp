/*
 * Translates between the window's resource protocol and the page handlers: a request's tag and
 * segments go in, and the answer's bytes or error come back in the protocol's types. page_tasks
 * separately chooses the task manager for those handlers and, with the task actor's, a hook that
 * records each run.
 */
#include "process/main/runtime/actors/page_routes/page_routes.hpp"

#include <utility>

namespace ostrel::app::actors::page_routes {

::ostrel::window::ResourceError from_page_error(const ::ostrel::pages::ResourceError& e) {
  switch (e.kind) {
    case ::ostrel::pages::ResourceError::Kind::BadRequest: return ::ostrel::window::ResourceError::bad_request(e.message);
    case ::ostrel::pages::ResourceError::Kind::NotFound: return ::ostrel::window::ResourceError::not_found(e.message);
    // Leaves the switch for the shared return below, which also catches a value outside the enum.
    case ::ostrel::pages::ResourceError::Kind::Other: break;
  }
  return ::ostrel::window::ResourceError::other(e.message);
}

asio::awaitable<std::expected<::ostrel::window::ResourceResponse, ::ostrel::window::ResourceError>> serve_page_request(
    ::ostrel::pages::ResourceHandler& handler, ::ostrel::window::ResourceRequest request) {
  ::ostrel::pages::ResourceRequest page{std::move(request.tag), std::move(request.segments)};
  auto answered = co_await handler.handle(std::move(page));
  if (!answered) co_return std::unexpected(from_page_error(answered.error()));
  ::ostrel::window::ResourceBody body{::ostrel::window::ResourceBody::Bytes{std::move(answered->body)}};
  co_return ::ostrel::window::ResourceResponse{std::move(answered->content_type), std::move(body)};
}

namespace {

// One page task's run as the task actor records it: its running-task entry, and the end of its
// update channel, released in the reverse order.
struct PageTaskRun {
  // Declared first, so built first and destroyed last: the running-task entry is released before
  // the update channel ends.
  task::detail::TaskRunEnd end;
  task::RunningTaskGuard running;
};

}  // namespace

::ostrel::pages::PageTasks page_tasks(std::optional<::ostrel::task::TaskManager> given,
                                      const task::TaskActorHandle& task) {
  // A given manager gets no run hook, so its runs are not recorded here.
  if (given) return ::ostrel::pages::PageTasks{std::move(*given), nullptr};
  // The sender is tested here because on_run dereferences it without a check.
  if (!task.available() || !task.command_sender) {
    return ::ostrel::pages::PageTasks{::ostrel::task::task_manager_new(nullptr, {}), nullptr};
  }
  // Captures a copy of the handle, since the hook outlives this call and its reference parameter.
  auto on_run = [task](const ::ostrel::task::SharedTaskRequest& request) -> std::shared_ptr<void> {
    // The caller sees only shared_ptr<void>, yet the last release still destroys a PageTaskRun;
    // holding the pointer is what keeps the run open.
    return std::shared_ptr<PageTaskRun>(new PageTaskRun{
        task::detail::TaskRunEnd{task.task_ends, task.executor, request->id},
        task::send_running_task_create_command(*task.command_sender, request, task.executor)});
  };
  return ::ostrel::pages::PageTasks{task.task_manager, std::move(on_run)};
}

asio::awaitable<std::expected<::ostrel::window::ResourceResponse, ::ostrel::window::ResourceError>> PageRouteHandler::handle(
    ::ostrel::window::ResourceRequest request) {
  // The handler is shared by every request in flight; this request keeps it alive to its end.
  std::shared_ptr<::ostrel::pages::ResourceHandler> handler = handler_;
  // Awaited here because serve_page_request takes the handler by reference, and the local pointer
  // must outlast it.
  co_return co_await serve_page_request(*handler, std::move(request));
}

}  // namespace ostrel::app::actors::page_routes
