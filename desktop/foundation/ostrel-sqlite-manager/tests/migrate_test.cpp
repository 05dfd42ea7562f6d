// Migrations on real files: a fresh file, a second open, a longer list, the consistency checks
// and a failing migration, which must leave no trace of that open.
#include <gtest/gtest.h>

#include "ostrel/sqlite_manager/sqlite_manager.hpp"
#include "test_db.hpp"

namespace ostrel::sqlite_manager {
namespace {

using testing::exec;
using testing::file_bytes;
using testing::query;
using testing::TempDir;

// A migration's position in this list is the id stored for it, 0 to 2 here. Entry 1 alters the
// table that entry 0 creates, so the order matters, and the tests cut prefixes from it to play an
// older list.
const MigrationList kList = {
    "CREATE TABLE a (id TEXT PRIMARY KEY, value TEXT)",
    "ALTER TABLE a ADD COLUMN extra INTEGER",
    "CREATE TABLE b (id TEXT PRIMARY KEY)",
};

TEST(Migrations, FreshFileGetsTableAndEveryMigrationWithExactTexts) {
  TempDir dir;
  auto path = dir / "fresh.db";
  ASSERT_FALSE(std::filesystem::exists(path));
  auto db = open_database_and_migrate_blocking(path, kList);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_TRUE(std::filesystem::exists(path));

  auto rows = query(path, "SELECT id, sql FROM _ostrel_migrations ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][0], std::to_string(i));
    EXPECT_EQ(rows[i][1], kList[i]);
  }
  // The migrations table keeps the four-line text as written.
  auto master = query(path, "SELECT sql FROM sqlite_master WHERE name = '_ostrel_migrations'");
  ASSERT_EQ(master.size(), 1u);
  EXPECT_EQ(master[0][0],
            "CREATE TABLE _ostrel_migrations (\n            id INTEGER PRIMARY KEY,\n            sql TEXT NOT NULL\n        )");
  // The table has no rows, so the size is 0 in any case. What shows that the ALTER ran is that
  // query() records a test failure when the column cannot be found.
  EXPECT_EQ(query(path, "SELECT extra FROM a").size(), 0u);
}

TEST(Migrations, SecondOpenWritesNothingAndLongerListRunsOnlyTheNewText) {
  TempDir dir;
  auto path = dir / "again.db";
  // Ids 0 and 1 are applied first, which leaves id 2 as the only new entry when the full list is
  // used below.
  MigrationList two(kList.begin(), kList.begin() + 2);
  ASSERT_TRUE(open_database_and_migrate_blocking(path, two));
  const std::string before = file_bytes(path);
  ASSERT_TRUE(open_database_and_migrate_blocking(path, two));
  // Comparing the whole file also catches a write that would leave the rows looking the same.
  EXPECT_EQ(file_bytes(path), before);

  // Entry 0 has no IF NOT EXISTS, so running it again on this file would fail the open. Success
  // means the stored entries were skipped.
  ASSERT_TRUE(open_database_and_migrate_blocking(path, kList));
  auto rows = query(path, "SELECT id, sql FROM _ostrel_migrations ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2][1], kList[2]);
  EXPECT_EQ(query(path, "SELECT name FROM sqlite_master WHERE name = 'b'").size(), 1u);
}

TEST(Migrations, ValidationOfAppliedRows) {
  // The check gets hand-made rows of id and stored text, so no database file is needed.
  const MigrationList list = {"CREATE TABLE x (a)", "CREATE TABLE y (a)"};
  using Rows = std::vector<std::pair<int64_t, std::string>>;
  struct Case {
    const char* what;
    Rows rows;
    const char* error;  // "" when the rows are valid
  };
  // Ids must count up from 0 without a gap, and that is expected to be reported before an unknown
  // id: ids 0, 2 give the plain sequence error although the list has no entry 2, while 0, 1, 2
  // name migration 2. Texts must match exactly, including spaces and letter case, and the message
  // puts the list's text before the stored one.
  const Case cases[] = {
      {"none applied", {}, ""},
      {"all applied", {{0, list[0]}, {1, list[1]}}, ""},
      {"prefix applied", {{0, list[0]}}, ""},
      {"gap in ids", {{0, list[0]}, {2, list[1]}}, "Inconsistent sequence"},
      {"starts at one", {{1, list[1]}}, "Inconsistent sequence"},
      {"more rows than the list", {{0, list[0]}, {1, list[1]}, {2, "CREATE TABLE z (a)"}},
       "Inconsistent sequence, migration 2 not found"},
      {"one space different", {{0, "CREATE TABLE x  (a)"}},
       "Inconsistent migration: CREATE TABLE x (a) != CREATE TABLE x  (a)"},
      {"case different", {{0, list[0]}, {1, "create table y (a)"}},
       "Inconsistent migration: CREATE TABLE y (a) != create table y (a)"},
      {"negative id", {{-1, list[0]}}, "out of range integral type conversion attempted"},
  };
  for (const auto& c : cases) {
    auto r = validate_applied_migrations(list, c.rows);
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << c.what << ": " << r.error().message;
    } else {
      // This has to stop the test, because error() may only be read from a result that failed.
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message, c.error) << c.what;
    }
  }
}

TEST(Migrations, StoredFileThatDisagreesWithTheListIsRefused) {
  struct Case {
    const char* what;
    const char* tamper;  // run on the migrated file before the second open
    std::string error;
  };
  // The first case appends one space to the stored text, so the expected message ends in a space
  // too. The third adds id 3 right after 2, so the sequence has no gap and the row fails only
  // because the list ends at 2.
  const Case cases[] = {
      {"a stored text one space different", "UPDATE _ostrel_migrations SET sql = sql || ' ' WHERE id = 1",
       "Inconsistent migration: " + kList[1] + " != " + kList[1] + " "},
      {"ids 0, 1, 3", "UPDATE _ostrel_migrations SET id = 3 WHERE id = 2", "Inconsistent sequence"},
      {"a row the program does not know", "INSERT INTO _ostrel_migrations (id, sql) VALUES (3, 'SELECT 1')",
       "Inconsistent sequence, migration 3 not found"},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps one case's tampering out of the next.
    TempDir dir;
    auto path = dir / "tampered.db";
    ASSERT_TRUE(open_database_and_migrate_blocking(path, kList));
    exec(path, c.tamper);
    // Taken after the tampering, so equal bytes later show that the refused open itself changed
    // nothing.
    const std::string before = file_bytes(path);
    auto r = open_database_and_migrate_blocking(path, kList);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
    EXPECT_EQ(file_bytes(path), before) << c.what;
  }
}

TEST(Migrations, FailingMigrationLeavesNoTraceOfTheOpen) {
  TempDir dir;
  auto path = dir / "failing.db";
  // The first entry is valid and the second fails, so there is finished work to undo when the
  // error comes.
  const MigrationList bad = {kList[0], "ALTER TABLE missing ADD COLUMN x TEXT"};
  auto r = open_database_and_migrate_blocking(path, bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("no such table: missing"), std::string::npos) << r.error().message;
  // The file created by the open stays, without any table.
  EXPECT_TRUE(std::filesystem::exists(path));
  // An empty schema means that table a and the migrations table were both undone along with the
  // failing statement.
  EXPECT_TRUE(query(path, "SELECT name FROM sqlite_master").empty());

  // On a file already at migration 0, a failing migration 1 leaves it at migration 0.
  ASSERT_TRUE(open_database_and_migrate_blocking(path, {kList[0]}));
  // Entry 0 matches its stored row this time, so the failing entry is the only one left to run.
  ASSERT_FALSE(open_database_and_migrate_blocking(path, bad));
  EXPECT_EQ(query(path, "SELECT id FROM _ostrel_migrations").size(), 1u);
}

TEST(Migrations, UnopenableFileFails) {
  TempDir dir;
  // SQLite can create a missing file but not a missing folder, so the open fails before any
  // migration matters.
  auto r = open_database_and_migrate_blocking(dir / "no-such-folder" / "x.db", kList);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("unable to open database file"), std::string::npos) << r.error().message;
}

}  // namespace
}  // namespace ostrel::sqlite_manager
