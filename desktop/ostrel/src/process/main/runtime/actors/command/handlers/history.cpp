// Undo and redo of a project's newest history group. The store's history step is all or
// nothing: a group that fails part way leaves the store as it was, publishes nothing and goes
// back to the list it came from.
#include "ostrel/store/history.hpp"
#include "ostrel/store/manager.hpp"
#include "process/main/runtime/actors/command/handlers/handlers.hpp"

namespace ostrel::app::actors::command::handlers {

namespace {

asio::awaitable<HandlerResult> history_step(runtime::StoreManagerHandle manager, std::string project_id, bool redo) {
  {
    auto map = co_await manager->history->read();
    if (!map->contains(project_id)) co_return handler_error("Project not found");
  }
  store::GenericCommand command = runtime::command_of(redo ? store::CommandKind(store::cmd::RequestRedo{})
                                                           : store::CommandKind(store::cmd::RequestUndo{}));
  command.scope = store::Scope(store::ProjectScope{std::move(project_id)});
  auto stepped = redo ? co_await store::store_manager_redo(std::move(manager), std::move(command))
                      : co_await store::store_manager_undo(std::move(manager), std::move(command));
  if (!stepped) co_return handler_error(store::history_error_display(stepped.error()));
  co_return HandlerResult{};
}

}  // namespace

asio::awaitable<HandlerResult> handle_undo(runtime::StoreManagerHandle store_manager, std::string project_id) {
  co_return co_await history_step(std::move(store_manager), std::move(project_id), false);
}

asio::awaitable<HandlerResult> handle_redo(runtime::StoreManagerHandle store_manager, std::string project_id) {
  co_return co_await history_step(std::move(store_manager), std::move(project_id), true);
}

}  // namespace ostrel::app::actors::command::handlers
