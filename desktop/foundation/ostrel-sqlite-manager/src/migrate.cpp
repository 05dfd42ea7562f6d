// Opening a database and bringing its schema up to date with the program's migration list.
#include <fmt/format.h>

#include "ostrel/async/blocking.hpp"
#include "ostrel/sqlite_manager/sqlite_manager.hpp"

namespace ostrel::sqlite_manager {

Result<> validate_applied_migrations(const MigrationList& migrations,
                                     std::span<const std::pair<int64_t, std::string>> applied) {
  std::size_t i = 0;
  for (const auto& [id, sql] : applied) {
    if (id < 0) return std::unexpected(Error::other("out of range integral type conversion attempted"));
    if (static_cast<uint64_t>(id) != i) return std::unexpected(Error::other("Inconsistent sequence"));
    if (i == migrations.size())
      return std::unexpected(Error::other(fmt::format("Inconsistent sequence, migration {} not found", i)));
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
  int rc = sqlite3_prepare_v2(conn.raw(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(Error::from_db(conn.raw(), rc));
  }
  if (raw == nullptr) return std::unexpected(Error::other("empty SQL statement"));
  Statement st(raw);
  return st.run();
}

Result<> migrate(Transaction& tx, const MigrationList& migrations) {
  Connection& conn = tx.connection();
  auto exists = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name = '_ostrel_migrations'");
  if (!exists) return std::unexpected(exists.error());
  auto found = (*exists)->step();
  if (!found) return std::unexpected(found.error());
  (*exists)->reset();
  if (!*found) {
    if (auto r = run_once(conn, kCreateMigrationsTable); !r) return r;
  }

  std::vector<std::pair<int64_t, std::string>> applied;
  {
    auto rows = conn.prepare("SELECT id, sql FROM _ostrel_migrations ORDER BY id");
    if (!rows) return std::unexpected(rows.error());
    for (;;) {
      auto row = (*rows)->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      applied.emplace_back((*rows)->column_int64(0), (*rows)->column_text(1));
    }
    (*rows)->reset();
  }
  if (auto r = validate_applied_migrations(migrations, applied); !r) return r;

  const int64_t last = applied.empty() ? -1 : applied.back().first;
  for (std::size_t i = 0; i < migrations.size(); ++i) {
    if (static_cast<int64_t>(i) <= last) continue;
    if (auto r = run_once(conn, migrations[i]); !r) return r;
    auto insert = conn.prepare("INSERT INTO _ostrel_migrations (id, sql) VALUES (?1, ?2)");
    if (!insert) return std::unexpected(insert.error());
    Statement& st = **insert;
    if (auto r = st.bind_int64(1, static_cast<int64_t>(i)); !r) return r;
    if (auto r = st.bind_text(2, std::string_view(migrations[i])); !r) return r;
    if (auto r = st.run(); !r) return r;
    st.reset();
  }
  return tx.commit();
}

}  // namespace

Result<SqliteManager> open_database_and_migrate_blocking(const std::filesystem::path& path,
                                                         const MigrationList& migrations, PoolOptions pool) {
  auto manager = SqliteManager::open(default_connection_options(path), pool);
  if (!manager) return std::unexpected(manager.error());
  Result<> done;
  {
    auto tx = manager->begin_blocking();
    if (!tx) {
      done = std::unexpected(tx.error());
    } else {
      done = migrate(*tx, migrations);
    }
  }  // a transaction that did not commit rolls back here
  if (!done) {
    manager->close();
    return std::unexpected(done.error());
  }
  return manager;
}

asio::awaitable<Result<SqliteManager>> open_database_and_migrate(std::filesystem::path path,
                                                                 MigrationList migrations) {
  auto job = [path = std::move(path), migrations = std::move(migrations)] {
    return open_database_and_migrate_blocking(path, migrations);
  };
  auto r = co_await async::spawn_blocking(std::move(job));
  if (!r) co_return std::unexpected(Error::other(r.error().text()));
  co_return std::move(*r);
}

}  // namespace ostrel::sqlite_manager
