#pragma once
// The activity database ("activity.db"): what the user has already seen or dismissed and the
// sources and backgrounds last chosen, one JSON value per key.
#include <asio/awaitable.hpp>

#include "ostrel/sqlite_manager/sqlite_manager.hpp"
#include "ostrel/store/gen/types.hpp"
#include "ostrel/store_persistence/error.hpp"

namespace ostrel::store_persistence {

inline constexpr std::string_view kActivityTarget = "ostrel_store_persistence::activity";

sqlite_manager::MigrationList activity_migrations();

// The stored value under `key`: none when the key has no row, an error when the row does not
// decode or the statement fails.
template <class T>
Result<std::optional<T>> read_activity_value(sqlite_manager::Connection& conn, std::string_view key);
template <class T>
Result<> write_activity_value(sqlite_manager::Connection& conn, std::string_view key, const T& value);

// Starts from the store's default activity slice and replaces every field whose key has a row.
// A row that does not decode is logged and leaves its field at the default, so one bad row
// never stops the activity from loading (and from being rewritten by the next save).
Result<store::Activity> load_activity_blocking(const sqlite_manager::SqliteManager& manager);
Result<> save_activity_blocking(const sqlite_manager::SqliteManager& manager, const store::Activity& activity);

asio::awaitable<Result<store::Activity>> load_activity(sqlite_manager::SqliteManager manager);
asio::awaitable<Result<>> save_activity(sqlite_manager::SqliteManager manager, store::Activity activity);

}  // namespace ostrel::store_persistence
