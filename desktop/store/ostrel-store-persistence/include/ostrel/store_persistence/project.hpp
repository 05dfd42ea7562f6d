#pragma once
// A project's database ("project.otproj"): its migrations, opening it, loading the whole project
// out of it and saving the whole project into it, each in one transaction.
//
//   auto db = co_await open_project_database(folder / "project.otproj");
//   auto tx = co_await acquire_connection(*db);
//   auto project = co_await load_project(*tx);   // tx is then dropped: the load wrote nothing
//   ...
//   auto saved = co_await save_project(*db, project);
//
// A save replaces every row of the project's tables: either the whole new content is committed
// or the file keeps the previous save in full.
#include <asio/awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <memory>

#include "ostrel/sqlite_manager/sqlite_manager.hpp"
#include "ostrel/store/gen/types.hpp"
#include "ostrel/store_persistence/error.hpp"

namespace ostrel::store_persistence {

inline constexpr std::string_view kProjectTarget = "ostrel_store_persistence::project";

// The 26 schema statements of a project database, in order.
sqlite_manager::MigrationList project_migrations();

// Opens (creating when missing) a project's database: SQLite's check of the whole file first,
// then the migrations it lacks. A damaged file is not opened: the error names the damage, so a
// project never loads from a file that is not whole.
Result<sqlite_manager::SqliteManager> open_project_database_blocking(const std::filesystem::path& path);
asio::awaitable<Result<sqlite_manager::SqliteManager>> open_project_database(std::filesystem::path path);

// Reads the whole project over the connection of the caller's open transaction.
Result<store::Project> load_project_blocking(sqlite_manager::Connection& conn);
asio::awaitable<Result<store::Project>> load_project(sqlite_manager::Transaction& tx);

// Checks that every take, clip and segment id (and every scene, source and media id) occurs
// once in the project, since each is the primary key of its table; the error names the id.
Result<> check_unique_ids(const store::Project& project);

// Replaces the database's content by the project in one transaction. `abandoned`, when given,
// is looked at before the commit: once it is set the save gives up and rolls back.
Result<> save_project_blocking(const sqlite_manager::SqliteManager& manager, const store::Project& project,
                               const std::atomic<bool>* abandoned = nullptr);
// The awaitable form works on its own copy of the project; a save whose task is abandoned rolls
// back instead of committing.
asio::awaitable<Result<>> save_project(sqlite_manager::SqliteManager manager,
                                       std::shared_ptr<const store::Project> project);
asio::awaitable<Result<>> save_project(sqlite_manager::SqliteManager manager, const store::Project& project);

}  // namespace ostrel::store_persistence
