// Opening a database and bringing its schema up to date with the program's migration list.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ostrel/async/blocking.hpp"
#include "ostrel/sqlite_manager/sqlite_manager.hpp"

namespace ostrel::sqlite_manager {

Result<> validate_applied_migrations(const MigrationList& migrations,
                                     std::span<const std::pair<int64_t, std::string>> applied) {
  // Serves as the row count and as the next expected id, so ids must run 0, 1, 2 without gaps:
  // after 0, an id of 2 fails because 1 is due. Fewer rows than migrations are fine; the rest is
  // still to be run.
  std::size_t i = 0;
  for (const auto& [id, sql] : applied) {
    if (id < 0) return std::unexpected(Error::other("out of range integral type conversion attempted"));
    if (static_cast<uint64_t>(id) != i) return std::unexpected(Error::other("Inconsistent sequence"));
    // Tested before the list is indexed below. With three migrations, a row with id 3 stops here.
    if (i == migrations.size())
      return std::unexpected(Error::other(fmt::format("Inconsistent sequence, migration {} not found", i)));
    // The texts must match exactly, so even a changed blank in an applied migration makes existing
    // files fail to open.
    if (migrations[i] != sql)
      return std::unexpected(Error::other(fmt::format("Inconsistent migration: {} != {}", migrations[i], sql)));
    ++i;
  }
  return {};
}

namespace {

// Prepares and runs one statement without keeping it in the connection's cache.
Result<> run_once(Connection& conn, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // Only the first statement of the text is compiled, so each migration has to be a single
  // statement.
  int rc = sqlite3_prepare_v2(conn.raw(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(Error::from_db(conn.raw(), rc));
  }
  if (raw == nullptr) return std::unexpected(Error::other("empty SQL statement"));
  // Takes over the raw statement and finalizes it on return, whether the run succeeds or not.
  Statement st(raw);
  return st.run();
}

// Creates the bookkeeping table if needed, checks the recorded migrations, runs the remaining ones
// and commits. Every early return leaves the transaction open, so the caller's drop of it undoes
// all steps together.
Result<> migrate(Transaction& tx, const MigrationList& migrations) {
  Connection& conn = tx.connection();
  auto exists = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name = '_ostrel_migrations'");
  if (!exists) return std::unexpected(exists.error());
  Result<bool> found;
  {
    // The query stops at its first row and would stay active; the inner scope rewinds it before
    // the schema is changed.
    StatementReset rewind(**exists);
    found = (*exists)->step();
  }
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    if (auto r = run_once(conn, kCreateMigrationsTable); !r) return r;
  }

  std::vector<std::pair<int64_t, std::string>> applied;
  {
    auto rows = conn.prepare("SELECT id, sql FROM _ostrel_migrations ORDER BY id");
    if (!rows) return std::unexpected(rows.error());
    StatementReset rewind(**rows);
    for (;;) {
      auto row = (*rows)->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      // Id and text are copied out, so the query can be rewound before any migration runs.
      applied.emplace_back((*rows)->column_int64(0), (*rows)->column_text(1));
    }
  }
  if (auto r = validate_applied_migrations(migrations, applied); !r) return r;

  // With no rows, -1 lets index 0 run. With ids 0 to 2 recorded and five migrations, indexes 3 and
  // 4 run.
  const int64_t last = applied.empty() ? -1 : applied.back().first;
  for (std::size_t i = 0; i < migrations.size(); ++i) {
    if (static_cast<int64_t>(i) <= last) continue;
    if (auto r = run_once(conn, migrations[i]); !r) return r;
    // From the second round on this is the cached statement, rewound and with its bindings
    // cleared.
    auto insert = conn.prepare("INSERT INTO _ostrel_migrations (id, sql) VALUES (?1, ?2)");
    if (!insert) return std::unexpected(insert.error());
    Statement& st = **insert;
    if (auto r = st.bind_int64(1, static_cast<int64_t>(i)); !r) return r;
    if (auto r = st.bind_text(2, std::string_view(migrations[i])); !r) return r;
    // Rewinds the insert at the end of each round, and so before the commit too.
    StatementReset rewind(st);
    if (auto r = st.run(); !r) return r;
  }
  return tx.commit();
}

}  // namespace

Result<> check_integrity(Connection& conn) {
  // At most this many findings are read; the first few name the damage well enough.
  constexpr int kFindings = 10;
  constexpr std::size_t kShown = 3;
  const char* file = sqlite3_db_filename(conn.raw(), "main");
  auto damaged = [&](std::string what) {
    return std::unexpected(
        Error{SQLITE_CORRUPT, fmt::format("The database file {} is damaged: {}", file != nullptr ? file : "", what)});
  };
  auto st = conn.prepare(fmt::format("PRAGMA integrity_check({})", kFindings));
  if (!st) return std::unexpected(st.error());
  StatementReset rewind(**st);
  std::vector<std::string> findings;
  for (;;) {
    auto row = (*st)->step();
    // The low byte is compared because extended codes are switched on. Other failures, such as a
    // locked file, are passed on as they are and not reported as damage.
    if (!row) {
      // A file damaged past reading stops the check itself.
      if ((row.error().code & 0xff) == SQLITE_CORRUPT || (row.error().code & 0xff) == SQLITE_NOTADB)
        return damaged(row.error().message);
      return std::unexpected(row.error());
    }
    if (!*row) break;
    findings.push_back((*st)->column_text(0));
  }
  // SQLite answers with the single row "ok" when it has found nothing.
  if (findings.size() == 1 && findings[0] == "ok") return {};
  // Five findings become the first three followed by "..."; exactly three are shown without it.
  if (findings.size() > kShown) {
    findings.resize(kShown);
    findings.emplace_back("...");
  }
  return damaged(fmt::format("{}", fmt::join(findings, "; ")));
}

Result<SqliteManager> open_database_and_migrate_blocking(const std::filesystem::path& path,
                                                         const MigrationList& migrations, PoolOptions pool,
                                                         OpenCheck check) {
  auto manager = SqliteManager::open(default_connection_options(path), pool);
  if (!manager) return std::unexpected(manager.error());
  Result<> done;
  {
    // The transaction lives in this inner scope so that it has ended, and given up its connection,
    // before close() is called below.
    auto tx = manager->begin_blocking();
    if (!tx) {
      done = std::unexpected(tx.error());
    } else {
      // `done` starts as a success, so without a check the migration runs directly; a failed check
      // skips it.
      if (check == OpenCheck::Integrity) done = check_integrity(tx->connection());
      if (done) done = migrate(*tx, migrations);
    }
  }  // a transaction that did not commit rolls back here
  if (!done) {
    manager->close();
    return std::unexpected(done.error());
  }
  return manager;
}

asio::awaitable<Result<SqliteManager>> open_database_and_migrate(std::filesystem::path path,
                                                                 MigrationList migrations, OpenCheck check) {
  // The job owns its path and migrations, so it does not depend on the coroutine's frame while it
  // runs on another thread.
  auto job = [path = std::move(path), migrations = std::move(migrations), check] {
    return open_database_and_migrate_blocking(path, migrations, {}, check);
  };
  auto r = co_await async::spawn_blocking(std::move(job));
  // This error comes from running the job itself; a database error travels inside *r and is
  // returned unchanged below.
  if (!r) co_return std::unexpected(Error::other(r.error().text()));
  co_return std::move(*r);
}

}  // namespace ostrel::sqlite_manager
