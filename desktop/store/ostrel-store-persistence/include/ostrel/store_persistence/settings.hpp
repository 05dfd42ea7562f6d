#pragma once
// The settings database ("settings.db"): one row per setting, the key a field name of the
// store's `Settings` and the value the field's JSON in its stored form. A row that cannot be read
// leaves its field at the default and never fails the load.
#include <asio/awaitable.hpp>

#include "ostrel/sqlite_manager/sqlite_manager.hpp"
#include "ostrel/store/gen/types.hpp"
#include "ostrel/store_persistence/error.hpp"

namespace ostrel::store_persistence {

inline constexpr std::string_view kSettingsTarget = "ostrel_store_persistence::settings";

sqlite_manager::MigrationList settings_migrations();
store::Settings settings_default();

// Fails only when no transaction can be had.
Result<store::Settings> load_settings_blocking(const sqlite_manager::SqliteManager& manager);
// Replaces every row; on the first failure returns it and leaves the previous rows.
Result<> save_settings_blocking(const sqlite_manager::SqliteManager& manager, const store::Settings& settings);

asio::awaitable<Result<store::Settings>> load_settings(sqlite_manager::SqliteManager manager);
asio::awaitable<Result<>> save_settings(sqlite_manager::SqliteManager manager, store::Settings settings);

}  // namespace ostrel::store_persistence
