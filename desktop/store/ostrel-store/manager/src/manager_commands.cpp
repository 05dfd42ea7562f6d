// The store manager's command road: handle, number and apply one command under the manager's
// locks, record it in its project's history, and undo or redo from that history.
#include <memory>
#include <utility>

#include "ostrel/store/manager.hpp"
#include "ostrel/store/store_engine.hpp"

namespace ostrel::store {

namespace {

// The project whose history ends with `command`: the one it closes, or the one it loads (its
// fresh state is not the state that an earlier history was recorded against). Null for others.
const std::string* project_whose_history_ends(const GenericCommand& command) {
  if (command.kind.is<cmd::ProjectClose>()) return command_project_id(command);
  if (const auto* create = command.kind.get_if<cmd::ProjectCreate>()) return &create->project.id;
  return nullptr;
}

// Forgets the project's history, if it has one, and tells the pages that nothing is left to
// undo or redo. The caller holds the store's write lock and the history map's write lock, so
// nobody else holds or waits for that history.
void drop_history(const StoreManagerHandle& manager, HistoryMap& map, const std::string& project_id) {
  const auto found = map.find(project_id);
  if (found == map.end()) return;
  map.erase(found);
  store_manager_publish_history(manager, project_id, History{});
}

}  // namespace

asio::awaitable<std::expected<void, StoreError>> store_manager_apply_command(StoreManagerHandle manager,
                                                                             GenericCommand command) {
  auto store = co_await manager->store->write();
  const std::string* scoped = command_project_id(command);
  const std::string* ends_history = project_whose_history_ends(command);
  if (!scoped) {
    auto patches = store_handle_command(*store, command);
    if (!patches) co_return std::unexpected(patches.error());
    auto records = number_patch_records(store->patch_sequence, std::move(*patches));
    if (!records) co_return std::unexpected(records.error());
    auto applied = store_apply_patch_records_atomic(*store, *records);
    if (!applied) co_return std::unexpected(applied.error());
    if (ends_history) {
      auto map = co_await manager->history->write();
      drop_history(manager, *map, *ends_history);
    }
    store_manager_publish_patches(manager, std::move(*records));
    co_return std::expected<void, StoreError>{};
  }
  const std::string project_id = *scoped;

  auto map = co_await manager->history->write();
  std::shared_ptr<HistoryLock>& slot = (*map)[project_id];
  if (!slot) slot = std::make_shared<HistoryLock>();
  std::shared_ptr<HistoryLock> lock = slot;
  auto guard = co_await lock->write();
  ProjectHistoryGuard history(std::move(lock), std::move(guard));

  auto patches = store_handle_command(*store, command);
  if (!patches) co_return std::unexpected(patches.error());
  auto records = number_patch_records(store->patch_sequence, std::move(*patches));
  if (!records) co_return std::unexpected(records.error());
  auto applied = store_apply_patch_records_atomic(*store, *records);
  if (!applied) co_return std::unexpected(applied.error());
  if (ends_history && *ends_history == project_id) {
    // Closing (or loading anew) takes the history away with the state it was recorded against.
    drop_history(manager, *map, project_id);
  } else {
    if (ends_history) drop_history(manager, *map, *ends_history);
    if (command.interaction) {
      history_record(*history, HistoryEntry{std::move(command), std::move(*applied)});
      store_manager_publish_history(manager, project_id, *history);
    }
  }
  store_manager_publish_patches(manager, std::move(*records));
  history.unlock();
  map.unlock();
  store.unlock();
  co_return std::expected<void, StoreError>{};
}

namespace {

asio::awaitable<std::expected<void, HistoryError>> manager_history_step(StoreManagerHandle manager,
                                                                        GenericCommand command, bool redo) {
  const std::string* scoped = command_project_id(command);
  if (!scoped) co_return std::unexpected(HistoryError{NoProjectScope{redo}});
  const std::string project_id = *scoped;

  auto store = co_await manager->store->write();
  auto map = co_await manager->history->read();
  auto found = co_await history_lock_project(*map, project_id);
  if (!found) co_return std::expected<void, HistoryError>{};  // never edited: nothing to take
  ProjectHistoryGuard history = std::move(*found);

  auto step = redo ? history_redo(*store, *history) : history_undo(*store, *history);
  if (!step) co_return std::unexpected(HistoryError{step.error()});
  if (step->moved) {
    store_manager_publish_patches(manager, std::move(step->records));
    store_manager_publish_history(manager, project_id, *history);
  }
  history.unlock();
  map.unlock();
  store.unlock();
  co_return std::expected<void, HistoryError>{};
}

}  // namespace

asio::awaitable<std::expected<void, HistoryError>> store_manager_undo(StoreManagerHandle manager,
                                                                      GenericCommand command) {
  return manager_history_step(std::move(manager), std::move(command), false);
}

asio::awaitable<std::expected<void, HistoryError>> store_manager_redo(StoreManagerHandle manager,
                                                                      GenericCommand command) {
  return manager_history_step(std::move(manager), std::move(command), true);
}

}  // namespace ostrel::store
