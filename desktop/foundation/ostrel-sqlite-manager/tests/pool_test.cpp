// The connection pool: connection settings, transactions that commit or roll back, the limit on
// open connections with its waiting time and order, retirement of old connections, the statement
// cache, and the awaitable forms on a real runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "ostrel/async/runtime.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/sqlite_manager/sqlite_manager.hpp"
#include "test_db.hpp"

namespace ostrel::sqlite_manager {
namespace {

using namespace std::chrono_literals;
using testing::exec;
using testing::query;
using testing::TempDir;

const MigrationList kPoolList = {"CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT)"};

int64_t pragma(Transaction& tx, const char* sql) {
  auto st = tx.connection().prepare(sql);
  EXPECT_TRUE(st);
  EXPECT_TRUE(*(*st)->step());
  return (*st)->column_int64(0);
}

TEST(Pool, EveryConnectionHasTheSettings) {
  TempDir dir;
  auto db = open_database_and_migrate_blocking(dir / "s.db", kPoolList);
  ASSERT_TRUE(db);
  // Two transactions at once: two distinct connections, both configured.
  auto a = db->begin_blocking();
  auto b = db->begin_blocking();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->connection().raw(), b->connection().raw());
  for (Transaction* tx : {&*a, &*b}) {
    EXPECT_EQ(pragma(*tx, "PRAGMA synchronous"), 2);  // FULL
    EXPECT_EQ(pragma(*tx, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(pragma(*tx, "PRAGMA busy_timeout"), 5000);
    EXPECT_TRUE(tx->connection().in_transaction());
  }
  EXPECT_EQ(db->open_connections(), 2u);
}

TEST(Pool, CommitKeepsAndDropRollsBack) {
  TempDir dir;
  auto path = dir / "tx.db";
  auto db = open_database_and_migrate_blocking(path, kPoolList);
  ASSERT_TRUE(db);
  {
    auto tx = db->begin_blocking();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->connection().execute("INSERT INTO t VALUES ('kept', '1')"));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->is_open());
    EXPECT_FALSE(tx->commit());  // a second commit is refused
  }
  {
    auto tx = db->begin_blocking();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->connection().execute("INSERT INTO t VALUES ('dropped', '2')"));
  }
  EXPECT_EQ(query(path, "SELECT k FROM t"), (std::vector<std::vector<std::string>>{{"kept"}}));
  // The rolled-back connection went back to the pool, idle and usable.
  EXPECT_EQ(db->idle_connections(), 1u);
  auto again = db->begin_blocking();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->connection().execute("INSERT INTO t VALUES ('again', '3')"));
}

TEST(Pool, SharedTransactionEndsWithItsLastHandle) {
  TempDir dir;
  auto path = dir / "share.db";
  auto db = open_database_and_migrate_blocking(path, kPoolList);
  ASSERT_TRUE(db);
  auto tx = db->begin_blocking();
  ASSERT_TRUE(tx);
  Transaction other = tx->share();
  tx->rollback();  // the other handle still holds it open
  EXPECT_TRUE(other.is_open());
  ASSERT_TRUE(other.connection().execute("INSERT INTO t VALUES ('late', '1')"));
  ASSERT_TRUE(other.commit());
  EXPECT_EQ(query(path, "SELECT k FROM t").size(), 1u);
}

TEST(Pool, WaitsAtMostTheAcquireTimeOutWhenEveryConnectionIsTaken) {
  TempDir dir;
  PoolOptions opts;
  opts.max_connections = 2;
  opts.acquire_timeout = 100ms;
  auto db = open_database_and_migrate_blocking(dir / "limit.db", kPoolList, opts);
  ASSERT_TRUE(db);
  auto a = db->begin_blocking();
  auto b = db->begin_blocking();
  ASSERT_TRUE(a && b);
  auto c = db->begin_blocking();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "pool timed out while waiting for an open connection");
  EXPECT_EQ(db->open_connections(), 2u);
  // The pool is still usable once a connection comes back.
  a->rollback();
  EXPECT_TRUE(db->begin_blocking());
}

TEST(Pool, WaitingCallersAreServedInArrivalOrder) {
  TempDir dir;
  PoolOptions opts;
  opts.max_connections = 1;
  auto db = open_database_and_migrate_blocking(dir / "fifo.db", kPoolList, opts);
  ASSERT_TRUE(db);
  auto held = db->begin_blocking();
  ASSERT_TRUE(held);
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      auto tx = db->begin_blocking();
      ASSERT_TRUE(tx);
      std::lock_guard lock(m);
      order.push_back(i);
    });
    // The next waiter arrives only once this one has queued up.
    while (db->waiting_callers() < static_cast<std::size_t>(i) + 1) std::this_thread::yield();
  }
  held->rollback();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(db->waiting_callers(), 0u);
}

// With no lifetime every connection is past it as soon as it comes back: it is closed then, and
// the next transaction opens a fresh one.
TEST(Pool, ConnectionsPastTheirLifetimeAreReplaced) {
  TempDir dir;
  PoolOptions opts;
  opts.max_lifetime = 0ms;
  auto db = open_database_and_migrate_blocking(dir / "life.db", kPoolList, opts);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->open_connections(), 0u);
  for (int i = 0; i < 2; ++i) {
    auto tx = db->begin_blocking();
    ASSERT_TRUE(tx);
    EXPECT_EQ(db->open_connections(), 1u);
    ASSERT_TRUE(tx->connection().execute("INSERT INTO t VALUES ('k" + std::to_string(i) + "', 'v')"));
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(db->open_connections(), 0u);
    EXPECT_EQ(db->idle_connections(), 0u);
  }
  EXPECT_EQ(query(dir / "life.db", "SELECT count(*) FROM t"), (std::vector<std::vector<std::string>>{{"2"}}));
}

// A transaction dropped while one of its statements is in the middle of its rows: the pool
// rewinds the statement, logs a warning and closes the connection instead of keeping it, so the
// file's read lock goes with it and other connections can write again.
TEST(Pool, ConnectionWithAnActiveStatementIsNotTakenBack) {
  TempDir dir;
  auto path = dir / "active.db";
  auto db = open_database_and_migrate_blocking(path, kPoolList);
  ASSERT_TRUE(db);
  exec(path, "INSERT INTO t VALUES ('a', '1'), ('b', '2')");
  log::Capture logs;
  {
    auto tx = db->begin_blocking();
    ASSERT_TRUE(tx);
    auto st = tx->connection().prepare("SELECT k FROM t");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*(*st)->step());  // one row read, the other left
  }
  EXPECT_TRUE(logs.contains(log::Level::Warn, "came back to the pool with an active statement (SELECT k FROM t)"));
  EXPECT_EQ(db->open_connections(), 0u);
  exec(path, "UPDATE t SET v = '3'");  // another connection writes without waiting

  // A statement rewound by its reader lets the connection go back as usual.
  logs.clear();
  {
    auto tx = db->begin_blocking();
    ASSERT_TRUE(tx);
    auto st = tx->connection().prepare("SELECT k FROM t");
    ASSERT_TRUE(st);
    StatementReset rewind(**st);
    ASSERT_TRUE(*(*st)->step());
  }
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(db->idle_connections(), 1u);
  exec(path, "UPDATE t SET v = '4'");
}

TEST(Pool, StatementCacheReusesAndStaysBounded) {
  TempDir dir;
  auto opts = default_connection_options(dir / "cache.db");
  opts.statement_cache_capacity = 3;
  auto conn = Connection::open(opts);
  ASSERT_TRUE(conn);
  auto a1 = (*conn)->prepare("SELECT 1");
  auto a2 = (*conn)->prepare("SELECT 1");
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(*a1, *a2);
  for (int i = 2; i < 10; ++i) ASSERT_TRUE((*conn)->prepare("SELECT " + std::to_string(i)));
  EXPECT_EQ((*conn)->cached_statements(), 3u);
  auto bad = (*conn)->prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos);
}

// A statement from the cache comes rewound and with its bindings cleared, whether it was one of
// the last used or further back.
TEST(Pool, CachedStatementComesRewoundWithoutBindings) {
  TempDir dir;
  auto conn = Connection::open(default_connection_options(dir / "reuse.db"));
  ASSERT_TRUE(conn);
  for (int others : {0, 1, 3, 4, 8}) {
    auto first = (*conn)->prepare("SELECT ?");
    ASSERT_TRUE(first);
    ASSERT_TRUE((*first)->bind_int64(1, 7));
    auto row = (*first)->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*first)->column_int64(0), 7);
    for (int i = 0; i < others; ++i) ASSERT_TRUE((*conn)->prepare("SELECT " + std::to_string(i)));
    auto again = (*conn)->prepare("SELECT ?");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first) << others;
    row = (*again)->step();
    ASSERT_TRUE(row && *row) << others;
    EXPECT_EQ((*again)->column_type(0), SQLITE_NULL) << others;
  }
}

TEST(Pool, AwaitableOpenAndAcquireOnARuntime) {
  TempDir dir;
  auto path = dir / "async.db";
  auto rt = async::Runtime::create({.worker_threads = 2});
  ASSERT_TRUE(rt);
  auto task = [](std::filesystem::path p) -> asio::awaitable<std::string> {
    auto db = co_await open_database_and_migrate(p, kPoolList);
    if (!db) co_return db.error().message;
    auto tx = co_await acquire_connection(*db);
    if (!tx) co_return tx.error().message;
    if (auto r = tx->connection().execute("INSERT INTO t VALUES ('a', 'b')"); !r) co_return r.error().message;
    if (auto r = tx->commit(); !r) co_return r.error().message;
    co_return "ok";
  };
  EXPECT_EQ((*rt)->block_on(task(path)), "ok");
  EXPECT_EQ(query(path, "SELECT v FROM t"), (std::vector<std::vector<std::string>>{{"b"}}));
  (*rt)->shutdown();
}

}  // namespace
}  // namespace ostrel::sqlite_manager
