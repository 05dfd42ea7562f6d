#pragma once
// SQLite databases of the program: a pool of connections to one file, transactions taken from it,
// and the migrations that bring a file's schema up to date when it is opened.
//
//   auto db = co_await open_database_and_migrate(path, settings_migrations());
//   if (!db) return fail(db.error().message);
//   auto tx = co_await acquire_connection(*db);           // BEGIN already issued
//   auto st = tx->connection().prepare("SELECT value FROM settings WHERE key = ?");
//   ...
//   auto done = tx->commit();                             // dropped without commit: ROLLBACK
//
// A `SqliteManager` is a cheap shared handle; the pool closes its connections when the last
// handle (and the last transaction taken from it) is gone. Every connection runs with
// synchronous FULL, foreign keys on and a busy time-out of 5 s, and keeps up to 100 prepared
// statements for reuse. Statements run on the calling thread; the awaitable operations move that
// work onto the blocking pool of the runtime, so a runtime thread never waits on the disk.
#include <sqlite3.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ostrel::sqlite_manager {

// Log target of the pool's warnings.
inline constexpr std::string_view kPoolTarget = "ostrel_sqlite_manager::pool";

// A failure of the database layer or of a check of this component. `code` is SQLite's result
// code where the failure came from SQLite, 0 otherwise.
struct Error {
  int code = 0;
  std::string message;

  static Error from_db(sqlite3* db, int code);
  static Error other(std::string message) { return Error{0, std::move(message)}; }
};

template <class T = void>
using Result = std::expected<T, Error>;

// The ordered schema statements of one kind of database; the position of a text is its id.
using MigrationList = std::vector<std::string>;

// The statement that creates the migrations table (kept exactly as written: the file's schema
// holds this text).
inline constexpr std::string_view kCreateMigrationsTable =
    "CREATE TABLE _ostrel_migrations (\n"
    "            id INTEGER PRIMARY KEY,\n"
    "            sql TEXT NOT NULL\n"
    "        )";

struct ConnectionOptions {
  std::filesystem::path path;
  bool create_if_missing = true;
  std::string synchronous = "FULL";
  bool foreign_keys = true;
  std::chrono::milliseconds busy_timeout = std::chrono::seconds(5);
  std::size_t statement_cache_capacity = 100;
};

struct PoolOptions {
  std::size_t max_connections = 10;
  std::size_t min_connections = 0;
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
  std::chrono::milliseconds max_lifetime = std::chrono::minutes(30);
  bool test_before_acquire = true;
};

// A prepared statement owned by a connection's cache. Binding indexes start at 1, as in SQLite.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Result<> bind_text(int index, std::string_view text);
  Result<> bind_double(int index, double value);
  Result<> bind_int64(int index, int64_t value);
  Result<> bind_null(int index);
  Result<> bind_text(int index, const std::optional<std::string>& text);
  Result<> bind_double(int index, std::optional<double> value);
  Result<> bind_int64(int index, std::optional<int64_t> value);

  // Runs one step: true when a row is there to read, false when the statement is done.
  Result<bool> step();
  // Runs the statement to its end, ignoring rows.
  Result<> run();
  // Clears the bindings and rewinds the statement for its next use.
  void reset();

  int column_count() const;
  // The index of the result column of that name, or -1.
  int column_index(std::string_view name) const;
  int column_type(int index) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
  std::string_view column_name(int index) const;
  std::string column_text(int index) const;
  // The same text without a copy, valid until the next step, reset or read of that column.
  std::string_view column_text_view(int index) const;
  double column_double(int index) const;
  int64_t column_int64(int index) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  Error error(int code) const;
  sqlite3_stmt* stmt_;
};

// Rewinds a stepped statement when the scope that reads it ends, whichever way it ends: a
// statement left in the middle of its rows keeps the file's read lock, and every other
// connection's write then fails with "database is locked".
//
//   auto st = conn.prepare("SELECT ...");
//   StatementReset rewind(**st);
//   while (...) { ... return early on a bad row ... }
class StatementReset {
 public:
  explicit StatementReset(Statement& st) : st_(&st) {}
  ~StatementReset() { st_->reset(); }
  StatementReset(const StatementReset&) = delete;
  StatementReset& operator=(const StatementReset&) = delete;

 private:
  Statement* st_;
};

// One open database connection with its cache of prepared statements.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const ConnectionOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements without parameters.
  Result<> execute(std::string_view sql);
  // A prepared statement for `sql`, from the cache when it was prepared before (rewound and with
  // its bindings cleared). The reference stays valid until the next call of prepare.
  Result<Statement*> prepare(std::string_view sql);
  // True while a transaction is open on the connection.
  bool in_transaction() const;
  // A cheap check that the connection still works.
  bool ping();
  // Rewinds every statement of the connection that is still in the middle of its rows and
  // returns their SQL texts (none when every statement was done or rewound).
  std::vector<std::string> reset_active_statements();

  sqlite3* raw() const { return db_; }
  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }
  std::size_t cached_statements() const { return cache_.size(); }

 private:
  Connection(sqlite3* db, std::size_t capacity);

  sqlite3* db_;
  std::size_t capacity_;
  std::chrono::steady_clock::time_point opened_at_;
  // Most recently used first.
  std::list<std::pair<std::string, std::unique_ptr<Statement>>> lru_;
  std::unordered_map<std::string_view, decltype(lru_)::iterator> cache_;
};

class Pool;

// An open transaction on a pooled connection. Dropping it without a commit rolls the
// transaction back; either way the connection then goes back to its pool.
class Transaction {
 public:
  Transaction() = default;
  Transaction(Transaction&&) noexcept = default;
  Transaction& operator=(Transaction&&) noexcept = default;
  ~Transaction() = default;

  Connection& connection() const;
  // COMMIT. After it (successful or not) the transaction is over; a failed commit is rolled back.
  Result<> commit();
  // ROLLBACK now, instead of when the last holder lets go.
  void rollback();
  bool is_open() const;

  // Another handle on the same transaction: the transaction ends (rolled back unless committed)
  // when the last handle is gone. Lets blocking work keep the connection alive when the task
  // that started it is abandoned.
  Transaction share() const { return Transaction(state_); }

  struct State;

 private:
  friend class Pool;
  explicit Transaction(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The handle of one open database file with its connection pool.
class SqliteManager {
 public:
  SqliteManager() = default;

  // Opens the pool: one connection is opened at once (so a file that cannot be opened or created
  // fails here) and kept in the pool.
  static Result<SqliteManager> open(ConnectionOptions connection, PoolOptions pool = {});

  // Takes a connection (waiting at most the pool's acquire time-out, callers served in arrival
  // order) and issues BEGIN on it. A connection that comes back with a statement still active
  // is not taken back: its statements are rewound, a warning is logged and it is closed.
  Result<Transaction> begin_blocking() const;

  // Connections open now, idle ones included.
  std::size_t open_connections() const;
  std::size_t idle_connections() const;
  // Callers waiting in begin_blocking for a connection now.
  std::size_t waiting_callers() const;
  const std::filesystem::path& path() const;
  // Closes the idle connections and refuses further transactions.
  void close() const;

  explicit operator bool() const { return pool_ != nullptr; }

 private:
  std::shared_ptr<Pool> pool_;
};

// Connection settings of every database of the program for the file at `path`.
ConnectionOptions default_connection_options(std::filesystem::path path);

// The consistency check of applied migrations against the program's list; the rows are
// (id, sql) in id order.
Result<> validate_applied_migrations(const MigrationList& migrations,
                                     std::span<const std::pair<int64_t, std::string>> applied);

// SQLite's check of the whole file (PRAGMA integrity_check): every page, every record, and every
// index entry against its table, so that a row an index no longer reaches is found too. A file
// with findings fails with SQLITE_CORRUPT and "The database file PATH is damaged: " followed by
// the first findings, separated by "; ".
Result<> check_integrity(Connection& conn);

// What an open checks before it migrates anything.
enum class OpenCheck {
  None,
  // check_integrity on the file as it is: a damaged file is not opened.
  Integrity,
};

// Opens (creating when missing) the database and runs the migrations it lacks, all in one
// transaction; returns only after the schema is current.
Result<SqliteManager> open_database_and_migrate_blocking(const std::filesystem::path& path,
                                                         const MigrationList& migrations,
                                                         PoolOptions pool = {}, OpenCheck check = OpenCheck::None);

asio::awaitable<Result<SqliteManager>> open_database_and_migrate(std::filesystem::path path,
                                                                 MigrationList migrations,
                                                                 OpenCheck check = OpenCheck::None);

// A pooled connection with a transaction begun on it.
asio::awaitable<Result<Transaction>> acquire_connection(SqliteManager manager);

}  // namespace ostrel::sqlite_manager
