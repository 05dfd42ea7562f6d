#pragma once
// The loop shared by the actors that keep one record of the store in a database of their own
// (the settings and the activity): open the database, load the record, hand it to the store by
// one command, then save the whole record after every batch of store changes that touches it.
//
// The record is saved as the store holds it when the batch is seen; nothing is compared with
// what was saved before and nothing is coalesced. A failed save is logged and the next
// triggering batch saves again. The actor ends when the store's update broadcast closes.
#include <asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "ostrel/async/broadcast.hpp"
#include "ostrel/folders/folders.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/sqlite_manager/sqlite_manager.hpp"
#include "ostrel/store/manager.hpp"
#include "ostrel/store_persistence/error.hpp"
#include "process/main/runtime/types.hpp"
#include "util/error.hpp"

namespace ostrel::app::actors::persisted_record {

// The sentences of one actor's log lines.
struct Texts {
  std::string_view target;
  std::string_view initializing;   // "Initializing settings..."
  std::string_view path_failure;   // "Failed to obtain the path for the ... database file."
  std::string_view lagged;         // "... actor lagged store updates: "
  std::string_view closed;         // "Failed to receive store update in ... actor: "
  std::string_view persisting;     // "Persisting ... to storage..."
  std::string_view saved;          // "... updated and saved to storage."
  std::string_view save_failed;    // "Failed to save ... to storage: "
  std::string_view init_failed;    // "Failed to initialize ... actor: "
};

template <class Record>
struct Steps {
  std::function<folders::Result<std::filesystem::path>()> db_path;
  std::function<sqlite_manager::MigrationList()> migrations;
  std::function<asio::awaitable<store_persistence::Result<Record>>(sqlite_manager::SqliteManager)> load;
  std::function<asio::awaitable<store_persistence::Result<>>(sqlite_manager::SqliteManager, Record)> save;
  // Whether a batch of store changes touches the record.
  std::function<bool(store::StoreUpdate)> concerns;
  // The record as the store holds it (called under the store's read lock).
  std::function<Record(const store::Store&)> read;
  // The command that replaces the store's record with the loaded one.
  std::function<store::CommandKind(Record)> replace;
};

inline std::string db_error_text(const sqlite_manager::Error& error) { return error.message; }

// Opens the database and loads the record; sends the record to the store.
template <class Record>
asio::awaitable<std::expected<sqlite_manager::SqliteManager, ContextError>> start(const Steps<Record>& steps,
                                                                                 const Texts& texts,
                                                                                 const runtime::CommandSender& sender) {
  auto path = steps.db_path();
  if (!path) co_return std::unexpected(ContextError{std::string(texts.path_failure), {path.error().text()}});
  auto migrations = steps.migrations();
  std::filesystem::path db_path = *path;
  auto opened = co_await sqlite_manager::open_database_and_migrate(std::move(db_path), std::move(migrations));
  if (!opened) co_return std::unexpected(ContextError::of(db_error_text(opened.error())));
  auto db = std::move(*opened);
  auto loading = steps.load(db);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(ContextError::of(db_error_text(loaded.error())));
  store::GenericCommand command = runtime::command_of(steps.replace(std::move(*loaded)));
  auto sent = co_await sender.send(std::move(command));
  if (!sent) co_return std::unexpected(ContextError::of("channel closed"));
  co_return db;
}

// The whole actor: start-up, then the loop. `updates` is subscribed before anything is loaded,
// so no change made while the actor starts is missed.
template <class Record>
asio::awaitable<void> run(Steps<Record> steps, Texts texts, store::StoreView view,
                          async::BroadcastReceiver<store::StoreUpdate> updates, runtime::CommandSender sender) {
  ::ostrel::log::info(texts.target, "{}", texts.initializing);
  auto started = co_await start(steps, texts, sender);
  if (!started) {
    ::ostrel::log::error(texts.target, "{}{}", texts.init_failed, started.error().text());
    co_return;
  }
  auto db = std::move(*started);
  for (;;) {
    auto update = co_await updates.recv();
    if (update) {
      if (!steps.concerns(std::move(*update))) continue;
    } else if (update.error().is_lagged()) {
      ::ostrel::log::warn(texts.target, "{}{}", texts.lagged, update.error().missed);
    } else {
      ::ostrel::log::error(texts.target, "{}Closed", texts.closed);
      co_return;
    }
    ::ostrel::log::info(texts.target, "{}", texts.persisting);
    Record record{};
    {
      auto guard = co_await view.store->read();
      record = steps.read(*guard);
    }
    auto saving = steps.save(db, std::move(record));
    auto saved = co_await std::move(saving);
    if (!saved)
      ::ostrel::log::error(texts.target, "{}{}", texts.save_failed, db_error_text(saved.error()));
    else
      ::ostrel::log::info(texts.target, "{}", texts.saved);
  }
}

// The same from the store manager. Only the store's read access is kept, so that the actor ends
// once the store manager is gone.
template <class Record>
asio::awaitable<void> run(Steps<Record> steps, Texts texts, runtime::StoreManagerHandle store_manager,
                          runtime::CommandSender sender) {
  auto updates = store::store_manager_subscribe(store_manager);
  auto view = store::store_view_new(store_manager);
  store_manager.reset();
  co_await run(std::move(steps), texts, std::move(view), std::move(updates), std::move(sender));
}

// True when the batch holds a patch of kind `Patch` (a history update never does).
template <class Patch>
bool update_has_patch(const store::StoreUpdate& update) {
  const auto* batch = update.get_if<store::StoreUpdate::Patch>();
  if (!batch) return false;
  for (const auto& record : batch->records)
    if (record.patch && record.patch->kind.is<Patch>()) return true;
  return false;
}

}  // namespace ostrel::app::actors::persisted_record
