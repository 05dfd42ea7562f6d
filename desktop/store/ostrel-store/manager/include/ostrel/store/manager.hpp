#pragma once
// The store manager: the one live `Store` of the main process behind an asynchronous
// read-write lock, the undo and redo histories of the projects, and the broadcast that carries
// every applied batch of patch records and every history change to the rest of the process.
//
//   auto manager = store_manager_new();                    // once, at start-up
//   auto updates = store_manager_subscribe(manager);       // gets what is published from now on
//   {
//     auto store = co_await manager->store->write();       // the command path
//     ... apply the command's records ...
//   }
//   store_manager_publish_patches(manager, records);       // never waits, never fails
//   Store copy = co_await store_view_snapshot(StoreView{manager->store});
//
// The manager never interprets commands. Locks are taken in the order store, history map,
// project history, and released in the reverse order.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/async/broadcast.hpp"
#include "ostrel/async/error.hpp"
#include "ostrel/async/lock.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "ostrel/store/gen/debug_text.hpp"
#include "ostrel/store/gen/patches.hpp"
#include "ostrel/store/gen/root.hpp"
#include "ostrel/store/history.hpp"

namespace ostrel::store {

// ---------------------------------------------------------------------------------------------
// Histories

using HistoryLock = async::AsyncRwLock<History>;
// Project id -> that project's history, each behind a lock of its own.
using HistoryMap = std::unordered_map<std::string, std::shared_ptr<HistoryLock>>;
using HistoryMapLock = async::AsyncRwLock<HistoryMap>;

// A project's history held exclusively. Keeps the project's lock alive for as long as it holds it.
class ProjectHistoryGuard {
 public:
  ProjectHistoryGuard(std::shared_ptr<HistoryLock> lock, HistoryLock::WriteGuard guard)
      : lock_(std::move(lock)), guard_(std::move(guard)) {}

  History& operator*() const { return *guard_; }
  History* operator->() const { return guard_.operator->(); }
  // Lets the history go early; the guard gives no access afterwards.
  void unlock() { guard_.unlock(); }
  bool owns_lock() const { return guard_.owns_lock(); }

 private:
  std::shared_ptr<HistoryLock> lock_;  // declared first: outlives the guard
  HistoryLock::WriteGuard guard_;
};

// A history lookup that found no history for the project. Its text is "Project not found".
struct HistoryLookupError {
  std::string message;

  friend bool operator==(const HistoryLookupError&, const HistoryLookupError&) = default;
};

// Finds the history of `project_id` in `map` (which the caller holds under the map's read
// lock, for as long as the returned awaitable runs) and waits for exclusive access to it.
// A project without an entry fails with "Project not found"; nothing is created.
asio::awaitable<std::expected<ProjectHistoryGuard, HistoryLookupError>> history_lock_project(
    const HistoryMap& map, std::string project_id);

// ---------------------------------------------------------------------------------------------
// Updates

// The entry counts of one project's history lists, cut to 32 bits.
struct HistoryUpdate {
  std::string project_id;
  std::uint32_t undo = 0;
  std::uint32_t redo = 0;

  friend bool operator==(const HistoryUpdate&, const HistoryUpdate&) = default;
};

// The counts of `history` for `project_id`.
HistoryUpdate history_update_of(std::string project_id, const History& history);

// What the store manager broadcasts: the records applied for one command, in sequence order,
// or a project's new history counts.
struct StoreUpdate {
  struct Patch {
    std::vector<GenericPatchRecord> records;
  };
  struct History {
    HistoryUpdate update;
  };

  enum class Kind : std::uint8_t { Patch, History };
  using Value = std::variant<Patch, History>;

  StoreUpdate() = default;
  StoreUpdate(Patch v) : value(std::move(v)) {}
  StoreUpdate(History v) : value(std::move(v)) {}

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&value);
  }
  template <class V>
  V* get_if() noexcept {
    return std::get_if<V>(&value);
  }

  Value value;
};

// ---------------------------------------------------------------------------------------------
// The manager

// How many unreceived updates the broadcast keeps for a receiver before it lags.
inline constexpr std::size_t kStoreUpdateCapacity = 10000;

using StoreLock = async::AsyncRwLock<Store>;

struct StoreManager {
  std::shared_ptr<StoreLock> store;
  std::shared_ptr<HistoryMapLock> history;
  async::BroadcastSender<StoreUpdate> updates;
};

// Every actor and handler keeps one; copying it shares the same manager.
using StoreManagerHandle = std::shared_ptr<StoreManager>;

// A new manager: the store that `store_new` builds at patch sequence 0, an empty history map
// and a broadcast without any receiver.
StoreManagerHandle store_manager_new();

// Another handle to the same manager.
StoreManagerHandle clone_store_manager_handle(const StoreManagerHandle& manager);

// A receiver of every update published from now on. A receiver that falls more than
// kStoreUpdateCapacity updates behind is told how many it missed (RecvError::lagged) at its
// next receive, and then goes on with the oldest update still kept; it should resync from a
// snapshot.
async::BroadcastReceiver<StoreUpdate> store_manager_subscribe(const StoreManagerHandle& manager);

// Publishes the records applied for one command. An empty list, or a list published while
// nobody listens, is dropped; a failed send is logged. Never waits, never fails.
void store_manager_publish_patches(const StoreManagerHandle& manager,
                                   std::vector<GenericPatchRecord> records);

// Publishes the current entry counts of `project_id`'s history, whether or not they changed.
// Dropped while nobody listens; a failed send is logged. Never waits, never fails.
void store_manager_publish_history(const StoreManagerHandle& manager, std::string project_id,
                                   const History& history);

// A read-only handle on the store for readers that need a consistent state across waits.
struct StoreView {
  std::shared_ptr<StoreLock> store;
};

StoreView store_view_new(const StoreManagerHandle& manager);

// A full copy of the whole store, independent of the live one. Only the copying happens under
// the read lock, so the copy is the state before or after a command, never in between.
Store clone_store(const Store& store);
asio::awaitable<Store> store_view_snapshot(StoreView view);

// ---------------------------------------------------------------------------------------------
// Debug text

void append_debug_text(std::string& out, const HistoryEntry& value);
void append_debug_text(std::string& out, const History& value);
void append_debug_text(std::string& out, const HistoryUpdate& value);
void append_debug_text(std::string& out, const StoreUpdate& value);
void append_debug_text(std::string& out, const StoreView& value);
void append_debug_text(std::string& out, const StoreManager& value);
void append_debug_text(std::string& out, const HistoryLookupError& value);
// "SendError(<the update that was not sent>)".
void append_debug_text(std::string& out, const async::SendError<StoreUpdate>& value);

// ---------------------------------------------------------------------------------------------
// Commands, undo and redo on the manager

// Handles, numbers and applies one command on the manager's store. A project-scoped command
// gets that project's history (created on first use); with an interaction it is recorded and
// the history counts are published before the command's records. "project.close" and
// "project.create" drop the history of the project they close or load (publishing counts of 0
// when there was one), so that no undo ever reaches a project loaded after it was recorded.
// Nothing is published on an error, and the store is left unchanged.
asio::awaitable<std::expected<void, StoreError>> store_manager_apply_command(StoreManagerHandle manager,
                                                                             GenericCommand command);

// "request.undo" / "request.redo" for the project that `command`'s scope names. A project
// without history or with nothing to take changes nothing and publishes nothing; otherwise the
// applied records are published as one batch, then the history counts.
asio::awaitable<std::expected<void, HistoryError>> store_manager_undo(StoreManagerHandle manager,
                                                                      GenericCommand command);
asio::awaitable<std::expected<void, HistoryError>> store_manager_redo(StoreManagerHandle manager,
                                                                      GenericCommand command);

}  // namespace ostrel::store
