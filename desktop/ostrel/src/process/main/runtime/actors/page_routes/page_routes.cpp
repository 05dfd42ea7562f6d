#include "process/main/runtime/actors/page_routes/page_routes.hpp"

#include <utility>

namespace ostrel::app::actors::page_routes {

::ostrel::window::ResourceError from_page_error(const ::ostrel::pages::ResourceError& e) {
  switch (e.kind) {
    case ::ostrel::pages::ResourceError::Kind::BadRequest: return ::ostrel::window::ResourceError::bad_request(e.message);
    case ::ostrel::pages::ResourceError::Kind::NotFound: return ::ostrel::window::ResourceError::not_found(e.message);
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

::ostrel::task::TaskManager page_task_manager(std::optional<::ostrel::task::TaskManager> given,
                                              const task::TaskActorHandle& task) {
  if (given) return std::move(*given);
  if (task.available()) return task.task_manager;
  return ::ostrel::task::task_manager_new(nullptr, {});
}

asio::awaitable<std::expected<::ostrel::window::ResourceResponse, ::ostrel::window::ResourceError>> PageRouteHandler::handle(
    ::ostrel::window::ResourceRequest request) {
  // The handler is shared by every request in flight; this request keeps it alive to its end.
  std::shared_ptr<::ostrel::pages::ResourceHandler> handler = handler_;
  co_return co_await serve_page_request(*handler, std::move(request));
}

}  // namespace ostrel::app::actors::page_routes
