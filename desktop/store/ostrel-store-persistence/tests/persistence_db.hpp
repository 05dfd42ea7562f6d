#pragma once
// What the database suites of the persistence share: a file migrated to one kind of database,
// and the helpers that look into files with a connection of their own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ostrel/sqlite_manager/sqlite_manager.hpp"
#include "test_db.hpp"

namespace ostrel::store_persistence::testing {

using sqlite_manager::SqliteManager;
using sqlite_manager::testing::exec;
using sqlite_manager::testing::file_bytes;
using sqlite_manager::testing::query;
using sqlite_manager::testing::sqlite3_cli;
using sqlite_manager::testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// The database at `path` (created when missing) with every migration of the list applied; an
// empty handle, with the test failed, when that does not work.
inline SqliteManager open_db(const std::filesystem::path& path, const sqlite_manager::MigrationList& migrations) {
  auto db = sqlite_manager::open_database_and_migrate_blocking(path, migrations);
  EXPECT_TRUE(db) << (db ? "" : db.error().message);
  return db ? std::move(*db) : SqliteManager{};
}

// SQLite's own check of the whole file finds nothing wrong.
inline void expect_intact(const std::filesystem::path& path) {
  EXPECT_EQ(query(path, "PRAGMA integrity_check"), (Rows{{"ok"}})) << path;
}

}  // namespace ostrel::store_persistence::testing
