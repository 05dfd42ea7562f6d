// The connection pool of one database file and the transactions taken from it.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ostrel/async/blocking.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/sqlite_manager/sqlite_manager.hpp"

namespace ostrel::sqlite_manager {

using Clock = std::chrono::steady_clock;

class Pool {
 public:
  Pool(ConnectionOptions connection, PoolOptions options)
      : connection_(std::move(connection)), options_(options) {}

  // Waits (in arrival order, at most the acquire time-out) for a connection, checks it and
  // issues BEGIN on it.
  static Result<Transaction> begin(const std::shared_ptr<Pool>& self);
  void release(std::unique_ptr<Connection> conn);
  // Adds a freshly opened connection to the idle list (the one opened with the pool).
  void add_idle(std::unique_ptr<Connection> conn);
  void close();

  std::size_t open_count() const {
    std::lock_guard lock(mutex_);
    return open_;
  }
  std::size_t idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }
  std::size_t waiting_count() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }
  const ConnectionOptions& connection_options() const { return connection_; }

 private:
  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point since;
  };

  bool expired(const Connection& conn, Clock::time_point idle_since, Clock::time_point now) const {
    return now - conn.opened_at() >= options_.max_lifetime || now - idle_since >= options_.idle_timeout;
  }
  // With the lock held: drops idle connections past their idle time or lifetime. The
  // connections are handed out to be closed outside the lock.
  void reap_locked(Clock::time_point now, std::vector<std::unique_ptr<Connection>>& closing) {
    auto keep = std::remove_if(idle_.begin(), idle_.end(), [&](Idle& i) {
      if (!expired(*i.conn, i.since, now)) return false;
      closing.push_back(std::move(i.conn));
      return true;
    });
    open_ -= static_cast<std::size_t>(idle_.end() - keep);
    idle_.erase(keep, idle_.end());
  }

  ConnectionOptions connection_;
  PoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Idle> idle_;  // most recently returned at the back
  std::size_t open_ = 0;   // open or reserved connections, idle ones included
  std::deque<uint64_t> waiting_;
  uint64_t next_ticket_ = 0;
  bool closed_ = false;
};

struct Transaction::State {
  std::shared_ptr<Pool> pool;
  std::unique_ptr<Connection> conn;
  bool open = true;

  ~State() {
    if (open && conn) (void)conn->execute("ROLLBACK");
    if (pool && conn) pool->release(std::move(conn));
  }
};

Result<Transaction> Pool::begin(const std::shared_ptr<Pool>& self) {
  const auto deadline = Clock::now() + self->options_.acquire_timeout;
  std::unique_ptr<Connection> conn;
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::unique_lock lock(self->mutex_);
    const uint64_t ticket = self->next_ticket_++;
    self->waiting_.push_back(ticket);
    auto leave = [&] {
      self->waiting_.erase(std::find(self->waiting_.begin(), self->waiting_.end(), ticket));
      self->cv_.notify_all();
    };
    for (;;) {
      if (self->closed_) {
        leave();
        return std::unexpected(Error::other("attempted to acquire a connection on a closed pool"));
      }
      if (self->waiting_.front() == ticket) {
        self->reap_locked(Clock::now(), closing);
        if (!self->idle_.empty()) {
          conn = std::move(self->idle_.back().conn);
          self->idle_.pop_back();
          break;
        }
        if (self->open_ < self->options_.max_connections) {
          ++self->open_;  // reserved; opened below, outside the lock
          break;
        }
      }
      if (self->cv_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
        leave();
        return std::unexpected(Error::other("pool timed out while waiting for an open connection"));
      }
    }
    leave();
  }
  closing.clear();

  if (conn && self->options_.test_before_acquire && !conn->ping()) conn.reset();
  if (!conn) {
    auto opened = Connection::open(self->connection_);
    if (!opened) {
      std::lock_guard lock(self->mutex_);
      --self->open_;
      self->cv_.notify_all();
      return std::unexpected(opened.error());
    }
    conn = std::move(*opened);
  }
  auto state = std::make_shared<Transaction::State>();
  state->pool = self;
  state->conn = std::move(conn);
  state->open = false;
  if (auto r = state->conn->execute("BEGIN"); !r) return std::unexpected(r.error());
  state->open = true;
  return Transaction(std::move(state));
}

void Pool::release(std::unique_ptr<Connection> conn) {
  std::vector<std::unique_ptr<Connection>> closing;
  // A statement still in the middle of its rows keeps a read lock on the file for as long as the
  // connection lives: such a connection is rewound and closed, never handed out again.
  const auto active = conn->reset_active_statements();
  if (!active.empty())
    log::warn(kPoolTarget, "A connection to {} came back to the pool with an active statement ({}); it is closed",
              connection_.path.string(), fmt::join(active, "; "));
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (closed_ || !active.empty() || conn->in_transaction() || now - conn->opened_at() >= options_.max_lifetime) {
      closing.push_back(std::move(conn));
      --open_;
    } else {
      idle_.push_back(Idle{std::move(conn), now});
    }
    reap_locked(now, closing);
    cv_.notify_all();
  }
}

void Pool::add_idle(std::unique_ptr<Connection> conn) {
  std::lock_guard lock(mutex_);
  ++open_;
  idle_.push_back(Idle{std::move(conn), Clock::now()});
  cv_.notify_all();
}

void Pool::close() {
  std::deque<Idle> closing;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    open_ -= idle_.size();
    closing.swap(idle_);
    cv_.notify_all();
  }
}

// ---- Transaction -----------------------------------------------------------------------------

Connection& Transaction::connection() const { return *state_->conn; }

bool Transaction::is_open() const { return state_ && state_->open; }

Result<> Transaction::commit() {
  if (!is_open()) return std::unexpected(Error::other("the transaction is no longer open"));
  auto r = state_->conn->execute("COMMIT");
  if (!r) {
    // SQLite may keep the transaction open after a failed COMMIT (for example SQLITE_BUSY).
    if (state_->conn->in_transaction()) (void)state_->conn->execute("ROLLBACK");
    state_->open = false;
    state_.reset();
    return std::unexpected(r.error());
  }
  state_->open = false;
  state_.reset();
  return {};
}

void Transaction::rollback() {
  if (!state_) return;
  // The state's destructor rolls back when this is the last handle; with other handles alive the
  // transaction stays open for them.
  state_.reset();
}

// ---- SqliteManager ---------------------------------------------------------------------------

Result<SqliteManager> SqliteManager::open(ConnectionOptions connection, PoolOptions pool) {
  auto first = Connection::open(connection);
  if (!first) return std::unexpected(first.error());
  SqliteManager m;
  m.pool_ = std::make_shared<Pool>(std::move(connection), pool);
  m.pool_->add_idle(std::move(*first));
  return m;
}

Result<Transaction> SqliteManager::begin_blocking() const {
  if (!pool_) return std::unexpected(Error::other("the database is not open"));
  return Pool::begin(pool_);
}

std::size_t SqliteManager::open_connections() const { return pool_ ? pool_->open_count() : 0; }
std::size_t SqliteManager::idle_connections() const { return pool_ ? pool_->idle_count() : 0; }
std::size_t SqliteManager::waiting_callers() const { return pool_ ? pool_->waiting_count() : 0; }
const std::filesystem::path& SqliteManager::path() const { return pool_->connection_options().path; }
void SqliteManager::close() const {
  if (pool_) pool_->close();
}

ConnectionOptions default_connection_options(std::filesystem::path path) {
  ConnectionOptions o;
  o.path = std::move(path);
  return o;
}

asio::awaitable<Result<Transaction>> acquire_connection(SqliteManager manager) {
  auto job = [manager = std::move(manager)] { return manager.begin_blocking(); };
  auto r = co_await async::spawn_blocking(std::move(job));
  if (!r) co_return std::unexpected(Error::other(r.error().text()));
  co_return std::move(*r);
}

}  // namespace ostrel::sqlite_manager
