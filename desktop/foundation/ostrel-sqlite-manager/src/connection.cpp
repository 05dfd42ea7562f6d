// Connections and prepared statements over the SQLite C interface.
#include <fmt/format.h>

#include "ostrel/sqlite_manager/sqlite_manager.hpp"

namespace ostrel::sqlite_manager {

// With a handle the text describes the latest failed call on that connection, so this has to run
// before another SQLite call replaces it. Without a handle only the general text for the code is
// available.
Error Error::from_db(sqlite3* db, int code) {
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  if (message.empty()) message = sqlite3_errstr(code);
  return Error{code, std::move(message)};
}

// ---- Statement -------------------------------------------------------------------------------

Statement::~Statement() { sqlite3_finalize(stmt_); }

Error Statement::error(int code) const { return Error::from_db(sqlite3_db_handle(stmt_), code); }

Result<> Statement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's buffer may go away before
  // the statement is stepped.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<> Statement::bind_double(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<> Statement::bind_int64(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<> Statement::bind_text(int index, const std::optional<std::string>& text) {
  // The explicit string_view selects the other overload; a plain std::string would convert equally
  // well to both and the call would be ambiguous.
  return text ? bind_text(index, std::string_view(*text)) : bind_null(index);
}

Result<> Statement::bind_double(int index, std::optional<double> value) {
  return value ? bind_double(index, *value) : bind_null(index);
}

Result<> Statement::bind_int64(int index, std::optional<int64_t> value) {
  return value ? bind_int64(index, *value) : bind_null(index);
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error(rc));
}

// The statement is not rewound at the end; that is left to a StatementReset or to the next prepare
// of the same text.
Result<> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

void Statement::reset() {
  // The result is ignored because it only repeats an error that the last step already returned. A
  // reset keeps the bindings, hence the separate call to clear them.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// The comparison is case-sensitive, and the first of several columns with the same name wins.
int Statement::column_index(std::string_view name) const {
  int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    if (c != nullptr && name == c) return i;
  }
  return -1;
}

int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }

std::string_view Statement::column_name(int index) const {
  const char* c = sqlite3_column_name(stmt_, index);
  return c != nullptr ? std::string_view(c) : std::string_view();
}

std::string Statement::column_text(int index) const { return std::string(column_text_view(index)); }

std::string_view Statement::column_text_view(int index) const {
  // The text is fetched before its size, since fetching may convert the value and change its byte
  // count. The explicit length keeps embedded NUL bytes. SQL NULL gives an empty view, so
  // column_type is needed to tell it from an empty text.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (p == nullptr) return {};
  return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
}

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

// ---- Connection ------------------------------------------------------------------------------

Connection::Connection(sqlite3* db, std::size_t capacity)
    : db_(db), capacity_(capacity), opened_at_(std::chrono::steady_clock::now()) {}

Connection::~Connection() {
  // The map's keys are views into strings owned by lru_, so the map is emptied first.
  cache_.clear();
  lru_.clear();  // finalizes every cached statement before the close
  sqlite3_close_v2(db_);
}

Result<std::unique_ptr<Connection>> Connection::open(const ConnectionOptions& options) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so it must not be used by two
  // threads at once.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (options.create_if_missing) flags |= SQLITE_OPEN_CREATE;
  std::string path = options.path.string();
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle, which holds the error text. It is read before the
    // handle is closed.
    Error e = Error::from_db(db, rc);
    e.message = fmt::format("unable to open database file {}: {}", path, e.message);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  // From here on codes carry detail in their upper bits, and the primary code is the low byte.
  sqlite3_extended_result_codes(db, 1);
  // The new object owns the handle, so the early return below closes it too.
  std::unique_ptr<Connection> conn(new Connection(db, options.statement_cache_capacity));
  sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
  std::string pragmas = fmt::format("PRAGMA synchronous = {}; PRAGMA foreign_keys = {};", options.synchronous,
                                    options.foreign_keys ? "ON" : "OFF");
  if (auto r = conn->execute(pragmas); !r) return std::unexpected(r.error());
  return conn;
}

Result<> Connection::execute(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a view does not promise. It stops at the first
  // failing statement; the effects of earlier ones remain unless a surrounding transaction is
  // rolled back.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error e{rc, message != nullptr ? std::string(message) : std::string(sqlite3_errstr(rc))};
    sqlite3_free(message);
    return std::unexpected(std::move(e));
  }
  return {};
}

// Looks at the most recent entries, then in the map, and compiles the text only if both miss.
// Equal texts share one Statement, so preparing a text again rewinds it for a holder still reading
// its rows.
Result<Statement*> Connection::prepare(std::string_view sql) {
  auto reuse = [&](decltype(lru_)::iterator at) {
    // Splicing relinks the node without moving it, so the iterators and key views in cache_ stay
    // valid.
    lru_.splice(lru_.begin(), lru_, at);
    Statement* st = at->second.get();
    st->reset();
    return st;
  };
  if (capacity_ > 0) {
    // The statements used last are compared first, without a hash of the text: a caller that
    // runs a few statements in turn, row after row, finds them there.
    constexpr size_t kRecent = 4;
    size_t looked = 0;
    for (auto it = lru_.begin(); it != lru_.end() && looked < kRecent; ++it, ++looked)
      if (it->first == sql) return reuse(it);
  }
  if (auto it = cache_.find(sql); it != cache_.end()) return reuse(it->second);
  sqlite3_stmt* raw = nullptr;
  unsigned flags = capacity_ > 0 ? SQLITE_PREPARE_PERSISTENT : 0;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(Error::from_db(db_, rc));
  }
  // A text with nothing but blanks or comments compiles without an error but yields no statement.
  if (raw == nullptr) return std::unexpected(Error::other("empty SQL statement"));
  lru_.emplace_front(std::string(sql), std::make_unique<Statement>(raw));
  auto front = lru_.begin();
  Statement* st = front->second.get();
  if (capacity_ == 0) {
    // No cache: the statement lives until the next prepare.
    while (lru_.size() > 1) lru_.pop_back();
    return st;
  }
  // The key views the copy in the list node, not the caller's `sql`, which may be gone after this
  // call.
  cache_.emplace(std::string_view(front->first), front);
  while (lru_.size() > capacity_) {
    // The map entry goes first because its key lies in the node about to be freed. With a capacity
    // of 100, the 101st distinct text drops the one unused for longest.
    cache_.erase(std::string_view(lru_.back().first));
    lru_.pop_back();
  }
  return st;
}

std::vector<std::string> Connection::reset_active_statements() {
  std::vector<std::string> active;
  // SQLite's own list is walked instead of lru_, so statements prepared outside the cache are
  // found as well.
  for (sqlite3_stmt* st = sqlite3_next_stmt(db_, nullptr); st != nullptr; st = sqlite3_next_stmt(db_, st)) {
    if (sqlite3_stmt_busy(st) == 0) continue;
    const char* sql = sqlite3_sql(st);
    active.emplace_back(sql != nullptr ? sql : "");
    sqlite3_reset(st);
  }
  return active;
}

// Autocommit is off between BEGIN and its end. Asking SQLite also covers a rollback it made by
// itself after an error.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

bool Connection::ping() {
  // A connection still inside a transaction counts as unusable, even if it would answer the query.
  if (in_transaction()) return false;
  return execute("SELECT 1").has_value();
}

}  // namespace ostrel::sqlite_manager
