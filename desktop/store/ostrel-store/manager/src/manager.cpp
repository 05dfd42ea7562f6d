/*
 * Builds the manager that owns the store and the undo histories, and sends its updates to
 * subscribers. A command changes the store and a project's history under their locks, then calls
 * the publish functions here, which wrap the records or the history's sizes in an update and
 * broadcast it. Readers take a view, which reaches the store without going through the manager,
 * and copy the state out of it. The debug overloads at the end turn these types into log text
 * without waiting for a lock.
 */
#include "ostrel/store/manager.hpp"

#include <limits>

#include "ostrel/log/log.hpp"
#include "ostrel/store/defaults.hpp"

namespace ostrel::store {

namespace {

constexpr std::string_view kManagerTarget = "ostrel_store::manager";

// The count wraps and does not stop at the maximum: 4294967297 entries would be reported as 1.
std::uint32_t count32(std::size_t n) {
  // Cut to 32 bits, as the pages expect.
  return static_cast<std::uint32_t>(n & std::numeric_limits<std::uint32_t>::max());
}

// With no receiver the update is dropped silently, so a manager that nobody listens to logs no
// errors. A failed send is logged and goes no further: the store has already changed by then, and
// callers get no result to check.
void publish(const StoreManager& manager, StoreUpdate update) {
  if (manager.updates.receiver_count() == 0) return;
  // The last receiver may go away between the count and the send.
  auto sent = manager.updates.send(std::move(update));
  if (!sent) log::error(kManagerTarget, "Failed to send store update {}", debug_text(sent.error()));
}

template <class Entries>
void append_entries(std::string& out, const Entries& entries) {
  out += '[';
  bool first = true;
  for (const auto& entry : entries) {
    if (!first) out += ", ";
    first = false;
    append_debug_text(out, entry);
  }
  out += ']';
}

void append_store_summary(std::string& out, StoreLock& lock) {
  // Never waits: a store held by a writer is shown as such.
  if (auto store = lock.try_read()) {
    out += "Store { patch_sequence: ";
    append_debug_text(out, (*store)->patch_sequence);
    out += ", .. }";
  } else {
    out += "<locked>";
  }
}

}  // namespace

// Waits for the write lock of one project's history. A project gets its entry in the map with its
// first scoped command, so a missing entry is an ordinary result, which undo and redo treat as
// nothing to do.
asio::awaitable<std::expected<ProjectHistoryGuard, HistoryLookupError>> history_lock_project(
    const HistoryMap& map, std::string project_id) {
  const auto found = map.find(project_id);
  if (found == map.end()) co_return std::unexpected(HistoryLookupError{"Project not found"});
  // This copy of the pointer keeps the lock alive while the coroutine waits, whatever happens to
  // the map entry. It then moves into the result together with the guard, which must not outlive
  // its lock.
  std::shared_ptr<HistoryLock> lock = found->second;
  auto guard = co_await lock->write();
  co_return ProjectHistoryGuard(std::move(lock), std::move(guard));
}

// Only the sizes leave the manager, not the entries: two undo steps and no redo step give the
// project id with 2 and 0.
HistoryUpdate history_update_of(std::string project_id, const History& history) {
  return HistoryUpdate{std::move(project_id), count32(history.undo.size()),
                       count32(history.redo.size())};
}

StoreManagerHandle store_manager_new() {
  // The receiver that comes with the channel is dropped: a new manager has no subscriber.
  async::Broadcast<StoreUpdate> channel(kStoreUpdateCapacity);
  async::BroadcastSender<StoreUpdate> updates = std::move(channel.sender);
  { auto discarded = std::move(channel.receiver); }
  // The store and the history map have separate locks. The command code takes the store's first,
  // then the map's, then one project's; code that takes them in another order can deadlock with
  // it.
  auto store = std::make_shared<StoreLock>(Store{store_new(), 0});
  auto history = std::make_shared<HistoryMapLock>();
  return std::make_shared<StoreManager>(
      StoreManager{std::move(store), std::move(history), std::move(updates)});
}

StoreManagerHandle clone_store_manager_handle(const StoreManagerHandle& manager) { return manager; }

async::BroadcastReceiver<StoreUpdate> store_manager_subscribe(const StoreManagerHandle& manager) {
  return manager->updates.subscribe();
}

void store_manager_publish_patches(const StoreManagerHandle& manager,
                                   std::vector<GenericPatchRecord> records) {
  // A command may yield no patches, and subscribers are then not woken for an empty list.
  if (records.empty()) return;
  publish(*manager, StoreUpdate::Patch{std::move(records)});
}

// Reads the history by reference, so the caller has to hold its lock or own the object. Passing an
// empty History reports 0 and 0, which is how a dropped history is announced.
void store_manager_publish_history(const StoreManagerHandle& manager, std::string project_id,
                                   const History& history) {
  publish(*manager, StoreUpdate::History{history_update_of(std::move(project_id), history)});
}

StoreView store_view_new(const StoreManagerHandle& manager) { return StoreView{manager->store}; }

Store clone_store(const Store& store) { return store; }

// Copies the store while the read lock is held, so the result never shows a half-applied command.
// The view comes by value because it must stay alive in the coroutine while the lock is awaited.
asio::awaitable<Store> store_view_snapshot(StoreView view) {
  auto store = co_await view.store->read();
  co_return clone_store(*store);
}

void append_debug_text(std::string& out, const HistoryEntry& value) {
  out += "HistoryEntry { command: ";
  append_debug_text(out, value.command);
  out += ", patches: ";
  append_entries(out, value.patches);
  out += " }";
}

void append_debug_text(std::string& out, const History& value) {
  out += "History { undo: ";
  append_entries(out, value.undo);
  out += ", redo: ";
  append_entries(out, value.redo);
  out += " }";
}

void append_debug_text(std::string& out, const HistoryUpdate& value) {
  out += "HistoryUpdate { project_id: ";
  append_debug_text(out, value.project_id);
  out += ", undo: ";
  append_debug_text(out, value.undo);
  out += ", redo: ";
  append_debug_text(out, value.redo);
  out += " }";
}

void append_debug_text(std::string& out, const StoreUpdate& value) {
  if (const auto* patch = value.get_if<StoreUpdate::Patch>()) {
    out += "Patch(";
    append_entries(out, patch->records);
    out += ')';
    return;
  }
  if (const auto* history = value.get_if<StoreUpdate::History>()) {
    out += "History(";
    append_debug_text(out, history->update);
    out += ')';
    return;
  }
  out += "<valueless>";
}

void append_debug_text(std::string& out, const StoreView& value) {
  out += "StoreView { store: ";
  if (value.store) {
    append_store_summary(out, *value.store);
  } else {
    out += "null";
  }
  out += " }";
}

// Null pointers and held locks have their own text, so a manager can be printed in any state, even
// by code that holds its locks. An example is "StoreManager { store: Store { patch_sequence: 7, ..
// }, history: { projects: 2 }, updates: { receivers: 1 } }".
void append_debug_text(std::string& out, const StoreManager& value) {
  out += "StoreManager { store: ";
  if (value.store) {
    append_store_summary(out, *value.store);
  } else {
    out += "null";
  }
  out += ", history: ";
  if (!value.history) {
    out += "null";
  } else if (auto map = value.history->try_read()) {
    out += "{ projects: ";
    append_debug_text(out, (*map)->size());
    out += " }";
  } else {
    out += "<locked>";
  }
  out += ", updates: { receivers: ";
  append_debug_text(out, value.updates.receiver_count());
  out += " } }";
}

void append_debug_text(std::string& out, const HistoryLookupError& value) {
  out += "HistoryLookupError(";
  append_debug_text(out, value.message);
  out += ')';
}

// Prints the unsent update in full, so a failed send of many patch records makes a long log line.
void append_debug_text(std::string& out, const async::SendError<StoreUpdate>& value) {
  out += "SendError(";
  append_debug_text(out, value.value);
  out += ')';
}

}  // namespace ostrel::store
