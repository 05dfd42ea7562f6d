#include "ostrel/async/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>

#include "ostrel/async/blocking.hpp"
#include "ostrel/async/channel.hpp"
#include "ostrel/async/ending.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/async/testing.hpp"

namespace ostrel::async {
namespace {

using testing::IoTest;
using testing::run_to_end;

std::unique_ptr<Runtime> make_runtime(std::size_t threads, std::size_t blocking = 8) {
  auto runtime = Runtime::create({.worker_threads = threads, .max_blocking_threads = blocking});
  if (!runtime) throw std::runtime_error(runtime.error().message);
  return std::move(*runtime);
}

TEST(RuntimeTest, RunsTasksOnItsWorkerThreadsAndBlockOnReturnsOrRethrows) {
  auto runtime = make_runtime(3);
  EXPECT_EQ(runtime->worker_threads(), 3u);

  // Tasks that wait for each other cannot all run on one thread at the same time, yet each
  // runs on one of the runtime's threads.
  std::mutex mutex;
  std::set<std::thread::id> threads;
  auto [tx, rx] = Channel<int>(1);
  for (int i = 0; i < 6; ++i) {
    runtime->spawn_detached([](Sender<int> out, std::mutex& m,
                               std::set<std::thread::id>& seen) -> asio::awaitable<void> {
      {
        std::lock_guard lock(m);
        seen.insert(std::this_thread::get_id());
      }
      (void)co_await out.send(1);
    }(tx, mutex, threads));
  }
  { auto gone = std::move(tx); }
  const int sum = runtime->block_on([](Receiver<int> in) -> asio::awaitable<int> {
    int total = 0;
    while (auto v = co_await in.recv()) total += *v;
    co_return total;
  }(std::move(rx)));
  EXPECT_EQ(sum, 6);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));

  EXPECT_THROW(runtime->block_on([]() -> asio::awaitable<void> {
    throw std::invalid_argument("bad");
    co_return;
  }()),
               std::invalid_argument);
}

TEST(RuntimeTest, WorkerThreadsAreNamedFromTheOptions) {
  struct Row {
    RuntimeOptions options;
    std::string_view name;
  };
  const Row rows[] = {
      {{.worker_threads = 1, .thread_name = "runtime"}, "runtime-0"},
      {{.worker_threads = 1, .thread_name = "runtime", .unnumbered_single_thread = true}, "runtime"},
      // With more than one thread the numbers tell them apart.
      {{.worker_threads = 2, .thread_name = "runtime", .unnumbered_single_thread = true}, "runtime-"},
      // The kernel keeps 15 characters.
      {{.worker_threads = 1, .thread_name = "a-very-long-runtime-name", .unnumbered_single_thread = true},
       "a-very-long-run"},
  };
  for (const auto& row : rows) {
    auto runtime = Runtime::create(row.options);
    ASSERT_TRUE(runtime);
    const std::string name = (*runtime)->block_on([]() -> asio::awaitable<std::string> {
      char buffer[16] = {};
      pthread_getname_np(pthread_self(), buffer, sizeof buffer);
      co_return std::string(buffer);
    }());
    if (row.name.ends_with('-')) {
      EXPECT_TRUE(name == std::string(row.name) + "0" || name == std::string(row.name) + "1") << name;
    } else {
      EXPECT_EQ(name, row.name);
    }
  }
}

TEST(RuntimeTest, ShutdownCancelsItsTokenAndWaitsForTheTasksToEnd) {
  auto runtime = make_runtime(2);
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i) {
    runtime->spawn_detached([](CancellationToken token, std::atomic<int>& n) -> asio::awaitable<void> {
      co_await token.cancelled();
      ++n;
    }(runtime->shutdown_token(), ended));
  }
  EXPECT_TRUE(runtime->shutdown());
  EXPECT_EQ(ended.load(), 4);
  EXPECT_TRUE(runtime->shutdown_token().is_cancelled());
  EXPECT_TRUE(runtime->shutdown());  // idempotent
}

TEST(RuntimeTest, ShutdownWithALimitGivesUpOnATaskThatNeverEnds) {
  auto runtime = make_runtime(1);
  auto [tx, rx] = Channel<int>(1);
  runtime->spawn_detached([](Receiver<int> in) -> asio::awaitable<void> {
    (void)co_await in.recv();  // `tx` stays alive: this never ends
  }(std::move(rx)));
  log::Capture capture;
  EXPECT_FALSE(runtime->shutdown(std::chrono::milliseconds(20)));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "tasks still running"));
}

// Tasks that would never end on their own: one waits on a queue whose sender it keeps itself,
// one on a token nobody cancels, one on a timer far away, one (joined) on a queue, and one that is
// started by another as that one is being stopped. The shutdown of a runtime that stops its tasks
// ends every one of them, logs no failure and comes out clean.
TEST(RuntimeTest, ShutdownStopsTasksThatWaitOnTheirOwnQueues) {
  auto runtime = Runtime::create({.worker_threads = 2, .stop_tasks_on_shutdown = true});
  ASSERT_TRUE(runtime);
  auto& rt = **runtime;
  std::atomic<int> unwound{0};
  struct Unwinds {
    std::atomic<int>* n;
    ~Unwinds() { ++*n; }
  };
  auto [tx, rx] = Channel<int>(1);
  std::atomic<bool> waiting{false};
  rt.spawn_detached([](Sender<int> self, Receiver<int> in, std::atomic<int>& n,
                       std::atomic<bool>& ready) -> asio::awaitable<void> {
    Unwinds u{&n};
    ready = true;
    ready.notify_all();
    (void)co_await in.recv();
    (void)self;
  }(tx, std::move(rx), unwound, waiting));
  { auto gone = std::move(tx); }
  CancellationToken never;
  rt.spawn_detached([](CancellationToken t, std::atomic<int>& n) -> asio::awaitable<void> {
    Unwinds u{&n};
    co_await t.cancelled();
  }(never, unwound));
  rt.spawn_detached([](Clock clock, std::atomic<int>& n) -> asio::awaitable<void> {
    Unwinds u{&n};
    co_await sleep_for(clock, std::chrono::hours(1));
  }(rt.clock(), unwound));
  auto [jtx, jrx] = Channel<int>(1);
  auto joined = rt.spawn([](Receiver<int> in, std::atomic<int>& n) -> asio::awaitable<void> {
    Unwinds u{&n};
    (void)co_await in.recv();
  }(std::move(jrx), unwound));
  const auto executor = rt.executor();
  rt.spawn_detached([](asio::any_io_executor x, CancellationToken t, std::atomic<int>& n) -> asio::awaitable<void> {
    Unwinds u{&n};
    try {
      co_await t.cancelled();
    } catch (...) {
      // Started while the stop is under way: stopped as it starts.
      spawn_detached(x, [](CancellationToken t2, std::atomic<int>& m) -> asio::awaitable<void> {
        Unwinds v{&m};
        co_await t2.cancelled();
      }(t, n));
      throw;
    }
  }(executor, never, unwound));
  waiting.wait(false);

  log::Capture capture;
  EXPECT_TRUE(rt.shutdown(std::chrono::minutes(1)));
  EXPECT_EQ(unwound.load(), 6);
  EXPECT_FALSE(capture.contains(log::Level::Error, "Detached task failed"));
  EXPECT_FALSE(capture.contains(log::Level::Warn, "tasks still running"));
  auto outcome = joined.blocking_join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "task was cancelled");
  (void)jtx;
}

// A context that goes away frees the frames of the tasks still suspended in it, those waiting on
// a queue whose sender they keep themselves included: nothing is left for a leak check to find.
TEST(RuntimeTest, AContextGoingAwayFreesTheTasksStillSuspendedInIt) {
  struct Unwinds {
    std::atomic<int>* n;
    ~Unwinds() { ++*n; }
  };
  std::atomic<int> unwound{0};
  {
    asio::io_context io;
    auto [tx, rx] = Channel<int>(1);
    spawn_detached(io, [](Sender<int> self, Receiver<int> in, std::atomic<int>& n) -> asio::awaitable<void> {
      Unwinds u{&n};
      (void)co_await in.recv();
      (void)self;
    }(tx, std::move(rx), unwound));
    { auto gone = std::move(tx); }
    CancellationToken never;
    auto joined = spawn(io, [](CancellationToken t, std::atomic<int>& n) -> asio::awaitable<void> {
      Unwinds u{&n};
      co_await t.cancelled();
    }(never, unwound));
    // Until both are suspended (a started task keeps the context's work count up: run would wait).
    while (io.poll() > 0) io.restart();
    EXPECT_EQ(unwound.load(), 0);
  }
  EXPECT_EQ(unwound.load(), 2);
}

// Code freed with a context (the destructor of a suspended task's local) learns that the context
// is going away, and so that a task it would start there could never run; while the context
// lives, it is not.
TEST(RuntimeTest, AContextGoingAwayIsKnownToWhatItFrees) {
  struct Asks {
    Asks(asio::any_io_executor e, std::vector<bool>* s) : executor(std::move(e)), seen(s) {}
    ~Asks() { seen->push_back(context_ending(executor)); }
    asio::any_io_executor executor;
    std::vector<bool>* seen;
  };
  std::vector<bool> seen;
  {
    asio::io_context io;
    CancellationToken never;
    auto asks = std::make_shared<Asks>(io.get_executor(), &seen);
    spawn_detached(io, [](CancellationToken t, std::shared_ptr<Asks> held) -> asio::awaitable<void> {
      co_await t.cancelled();
      (void)held;
    }(never, std::move(asks)));
    while (io.poll() > 0) io.restart();
    EXPECT_FALSE(context_ending(io.get_executor()));
    EXPECT_TRUE(seen.empty());
  }
  EXPECT_EQ(seen, (std::vector<bool>{true}));
}

class SpawnTest : public IoTest {};

TEST_F(SpawnTest, JoinGivesTheResultTheFailureOrTheCancellation) {
  auto value = spawn(io, []() -> asio::awaitable<int> { co_return 42; }());
  auto failing = spawn(io, []() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  }());
  CancellationToken never;
  auto aborted = spawn(io, [](CancellationToken t) -> asio::awaitable<void> {
    co_await t.cancelled();
  }(never));
  run();
  EXPECT_TRUE(value.is_finished());
  EXPECT_FALSE(aborted.is_finished());
  aborted.abort();

  EXPECT_EQ(run_to_end(io, value.join()), 42);
  auto failure = run_to_end(io, failing.join());
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error(), JoinError::failed("boom"));
  EXPECT_EQ(failure.error().text(), "task failed: boom");
  auto cancelled = run_to_end(io, aborted.join());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "task was cancelled");
}

TEST_F(SpawnTest, FailuresNobodyWaitsForAreLogged) {
  log::Capture capture;
  spawn_detached(io, []() -> asio::awaitable<void> {
    throw std::runtime_error("detached boom");
    co_return;
  }());
  { auto dropped = spawn(io, []() -> asio::awaitable<void> {
      throw std::runtime_error("unjoined boom");
      co_return;
    }()); }
  run();
  EXPECT_TRUE(capture.contains(log::Level::Error, "Detached task failed: detached boom"));
  EXPECT_TRUE(capture.contains(log::Level::Error, "Detached task failed: unjoined boom"));
}

TEST(BlockingTest, ResultsAndFailuresOfBlockingJobsReachTheCoroutine) {
  auto runtime = make_runtime(2);
  auto results = runtime->block_on([]() -> asio::awaitable<std::pair<int, JoinError>> {
    auto ok = co_await spawn_blocking([] { return 6 * 7; });
    auto bad = co_await spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    co_return std::pair{ok.value(), bad.error()};
  }());
  EXPECT_EQ(results.first, 42);
  EXPECT_EQ(results.second, JoinError::failed("disk on fire"));
}

TEST(BlockingTest, TheRuntimePoolIsTheCurrentOneOnRuntimeThreads) {
  auto runtime = make_runtime(1);
  BlockingPool* seen = runtime->block_on([]() -> asio::awaitable<BlockingPool*> {
    co_return &BlockingPool::current();
  }());
  EXPECT_EQ(seen, &runtime->blocking_pool());
  EXPECT_NE(&BlockingPool::current(), &runtime->blocking_pool());  // not on this thread
}

TEST(BlockingTest, ThePoolGrowsToItsLimitAndNoFurther) {
  constexpr int kJobs = 12, kLimit = 3;
  // The context outlives the pool: a pool thread may still be inside its post of the last
  // completion when `io.run()` returns, so the pool's threads are joined first.
  asio::io_context io;
  BlockingPool pool(kLimit);
  std::atomic<int> index{0}, running{0}, peak{0};
  std::latch first_ones(kLimit);  // the first jobs meet: that needs kLimit threads at once
  std::vector<std::shared_ptr<testing::Outcome<std::expected<void, JoinError>>>> waits;
  for (int i = 0; i < kJobs; ++i) {
    waits.push_back(testing::start(io, spawn_blocking(pool, [&] {
      const int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      if (index++ < kLimit) first_ones.arrive_and_wait();
      --running;
    })));
  }
  io.run();
  for (auto& w : waits) EXPECT_TRUE(w->done && w->value->has_value());
  EXPECT_EQ(peak.load(), kLimit);
  EXPECT_LE(pool.thread_count(), size_t(kLimit));
}

// A test may end as soon as its body has seen a blocking job's result, while the job's thread is
// still inside its post of that result to the test's context: the fixture keeps its context
// until the post is over. Here the post stops right after it has queued the coroutine's
// resumption until the fixture has begun to end, and the context notes, when it goes, whether
// the post was over by then.
struct HandoverSeen {
  std::latch coroutine_waits{1}, release{1};
  std::atomic<bool> post_over{false};
  const std::thread::id test_thread = std::this_thread::get_id();
  std::optional<bool> over_when_the_context_went;
};
struct ContextEnd : asio::execution_context::service {
  static inline asio::execution_context::id id;
  ContextEnd(asio::execution_context& context, HandoverSeen& seen) : service(context), seen(seen) {}
  void shutdown() override { seen.over_when_the_context_went = seen.post_over.load(); }
  HandoverSeen& seen;
};
// The context's executor, whose posts from the blocking job's thread linger after queueing their
// function.
struct LingeringExecutor {
  asio::io_context::executor_type inner;
  HandoverSeen* seen;
  asio::execution_context& query(asio::execution::context_t) const noexcept { return inner.context(); }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  LingeringExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  template <class F>
  void execute(F&& f) const {
    asio::execution::execute(inner, std::forward<F>(f));
    if (std::this_thread::get_id() == seen->test_thread) return;
    seen->release.wait();
    seen->post_over = true;
  }
  bool operator==(const LingeringExecutor& other) const noexcept { return inner == other.inner; }
  bool operator!=(const LingeringExecutor& other) const noexcept { return !(*this == other); }
};
struct FixtureSeeingABlockingResult : IoTest {
  explicit FixtureSeeingABlockingResult(HandoverSeen& seen) : seen(seen) {
    asio::make_service<ContextEnd>(io, seen);
    // The job ends only once the coroutine waits for it, so that its result is handed over by
    // the job's thread (a result that came first would be taken without a post).
    auto job = [&seen] {
      seen.coroutine_waits.wait();
      return 7;
    };
    auto awaited = [](asio::awaitable<std::expected<int, JoinError>> result) -> asio::awaitable<int> {
      co_return (co_await std::move(result)).value();
    };
    auto outcome = std::make_shared<testing::Outcome<int>>();
    asio::co_spawn(asio::any_io_executor(LingeringExecutor{io.get_executor(), &seen}),
                   testing::record(awaited(spawn_blocking(std::move(job))), outcome), asio::detached);
    // The body: it runs until it sees the result, which the post queued.
    auto work = asio::make_work_guard(io);
    io.poll();  // the coroutine runs until it waits for the job
    seen.coroutine_waits.count_down();
    while (!outcome->done) io.run_one();
    EXPECT_EQ(outcome->value, std::optional<int>(7));
  }
  ~FixtureSeeingABlockingResult() override { seen.release.count_down(); }
  void TestBody() override {}
  HandoverSeen& seen;
};

TEST(BlockingTest, AnIoTestKeepsItsContextUntilABlockingResultsPostIsOver) {
  HandoverSeen seen;
  std::make_unique<FixtureSeeingABlockingResult>(seen).reset();
  EXPECT_EQ(seen.over_when_the_context_went, std::optional<bool>(true));
}

TEST(BlockingTest, JobsDroppedByAShutdownReportCancelled) {
  BlockingPool pool(1);
  std::latch started(1), release(1);
  asio::io_context io;
  auto hold = [&] {
    started.count_down();
    release.wait();
  };
  auto busy = testing::start(io, spawn_blocking(pool, hold));
  auto queued = testing::start(io, spawn_blocking(pool, [] { return 1; }));
  started.wait();  // the busy job runs; the other one waits in the queue
  auto work = asio::make_work_guard(io);
  std::thread stopper([&] { pool.shutdown(); });
  // The shutdown drops the queued job, whose waiter learns it at once; then the busy one may end.
  while (!queued->done) io.run_one();
  release.count_down();
  stopper.join();
  work.reset();
  io.run();
  EXPECT_TRUE(busy->done && busy->value->has_value());
  ASSERT_TRUE(queued->done);
  EXPECT_EQ(queued->value->error(), JoinError::cancelled());
}

}  // namespace
}  // namespace ostrel::async
