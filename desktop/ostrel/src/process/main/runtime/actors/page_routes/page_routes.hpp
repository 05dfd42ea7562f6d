#pragma once
// The pages' task-backed routes as resource handlers of the resource protocol. A page handler
// (ostrel/pages) checks a request's parameters, runs its one task through the task manager and
// answers bytes with a content type; this adapter hands it the protocol's request and turns its
// answer into the protocol's: bytes with their content type, or 400, 404 or 500 with the
// handler's text. The media, fonts and source thumbnail actors serve their task routes through it.
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "ostrel/pages/pages.hpp"
#include "ostrel/task/manager.hpp"
#include "ostrel/window/resource.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"

namespace ostrel::app::actors::page_routes {

// The protocol's error of the same kind and text.
::ostrel::window::ResourceError from_page_error(const ::ostrel::pages::ResourceError& e);

// Runs `request` through the page handler (whether the handler serves its tag is the handler's
// affair: one that does not answers 400 "Unhandled service request: <tag>").
asio::awaitable<std::expected<::ostrel::window::ResourceResponse, ::ostrel::window::ResourceError>> serve_page_request(
    ::ostrel::pages::ResourceHandler& handler, ::ostrel::window::ResourceRequest request);

// What the page routes run their tasks with: the given task manager; else the task actor's while
// it runs, each run listed in the store as a running task from its start to its end, as the task
// actor lists its own; else a manager without executors, with which every route that reaches its
// task answers 500 "No executor found for task <kind>".
::ostrel::pages::PageTasks page_tasks(std::optional<::ostrel::task::TaskManager> given,
                                      const task::TaskActorHandle& task);

// A resource handler that serves exactly the tags of one page handler.
class PageRouteHandler final : public ::ostrel::window::ResourceHandler {
 public:
  explicit PageRouteHandler(std::shared_ptr<::ostrel::pages::ResourceHandler> handler) : handler_(std::move(handler)) {}
  bool can_handle(std::string_view tag) const override { return handler_->matches(tag); }
  asio::awaitable<std::expected<::ostrel::window::ResourceResponse, ::ostrel::window::ResourceError>> handle(
      ::ostrel::window::ResourceRequest request) override;

 private:
  std::shared_ptr<::ostrel::pages::ResourceHandler> handler_;
};

}  // namespace ostrel::app::actors::page_routes
