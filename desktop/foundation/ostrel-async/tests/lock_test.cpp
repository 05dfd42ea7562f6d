#include "ostrel/async/lock.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/async/oneshot.hpp"
#include "ostrel/async/runtime.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/async/testing.hpp"

namespace ostrel::async {
namespace {

using testing::IoTest;
using testing::run_to_end;
using testing::start;

// Lets other coroutines run while a lock is held.
asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Coroutines that take a lock, note it in `log`, hold it until told to let go, and note that.
class LockOrderTest : public IoTest {
 protected:
  asio::awaitable<void> hold(AsyncRwLock<>& lock, bool write, std::string name,
                             OneshotReceiver<bool> release) {
    if (write) {
      auto guard = co_await lock.write();
      log.push_back("+" + name);
      (void)co_await release.recv();
    } else {
      auto guard = co_await lock.read();
      log.push_back("+" + name);
      (void)co_await release.recv();
    }
  }

  void enter(AsyncRwLock<>& lock, const std::string& name) {
    Oneshot<bool> release;
    releases.emplace(name, std::move(release.sender));
    start(io, hold(lock, name[0] == 'W', name, std::move(release.receiver)));
    run();  // each one is queued before the next arrives
  }

  // Lets `name` go and returns what the log gained.
  std::vector<std::string> leave(const std::string& name) {
    const size_t before = log.size();
    (void)releases.at(name).send(true);
    run();
    return {log.begin() + before, log.end()};
  }

  std::vector<std::string> log;
  std::map<std::string, OneshotSender<bool>> releases;
};

using Log = std::vector<std::string>;

TEST_F(LockOrderTest, WaitersAreServedInArrivalOrderAndAWaitingWriterHoldsBackLaterReaders) {
  AsyncRwLock<> lock;
  for (const char* name : {"W0", "R1", "W2", "R3", "R4", "W5"}) enter(lock, name);
  EXPECT_EQ(log, Log{"+W0"});
  EXPECT_FALSE(lock.try_read());  // a newcomer does not overtake the queue

  EXPECT_EQ(leave("W0"), Log{"+R1"});  // R1 alone: W2 is next and waits for it
  EXPECT_FALSE(lock.try_read());       // ... and a waiting writer is not starved by readers
  EXPECT_EQ(leave("R1"), Log{"+W2"});
  EXPECT_EQ(leave("W2"), (Log{"+R3", "+R4"}));  // consecutive readers come in together
  EXPECT_EQ(leave("R3"), Log{});
  EXPECT_EQ(leave("R4"), Log{"+W5"});
  EXPECT_EQ(leave("W5"), Log{});
  EXPECT_TRUE(lock.try_write());
}

class MutexOrderTest : public IoTest {};

TEST_F(MutexOrderTest, MutexIsHandedOverInArrivalOrder) {
  AsyncMutex<std::vector<int>> mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  for (int i = 0; i < 5; ++i) {
    start(io, [](AsyncMutex<std::vector<int>>& m, int i) -> asio::awaitable<void> {
      auto guard = co_await m.lock();
      guard->push_back(i);
      co_await yield();  // keep it across a suspension: the others must keep waiting
    }(mutex, i));
    run();
  }
  EXPECT_FALSE(mutex.try_lock());
  held->unlock();
  run();
  auto done = mutex.try_lock();
  ASSERT_TRUE(done);
  EXPECT_EQ(**done, (std::vector<int>{0, 1, 2, 3, 4}));
}

struct TryCase {
  const char* name;
  int readers_held;
  bool writer_held;
  bool writer_waiting;
  bool read_ok;
  bool write_ok;
  friend void PrintTo(const TryCase& c, std::ostream* os) { *os << c.name; }
};

class TryLockTest : public IoTest, public ::testing::WithParamInterface<TryCase> {};

TEST_P(TryLockTest, TryLocksFollowTheHoldersAndTheQueue) {
  const TryCase& c = GetParam();
  AsyncRwLock<> lock;
  std::vector<AsyncRwLock<>::ReadGuard> readers;
  std::optional<AsyncRwLock<>::WriteGuard> writer;
  for (int i = 0; i < c.readers_held; ++i) readers.push_back(*lock.try_read());
  if (c.writer_held) writer = lock.try_write();
  std::shared_ptr<testing::Outcome<AsyncRwLock<>::WriteGuard>> waiting;
  if (c.writer_waiting) {
    waiting = start(io, lock.write());
    run();
  }
  EXPECT_EQ(lock.try_read().has_value(), c.read_ok);
  EXPECT_EQ(lock.try_write().has_value(), c.write_ok);
  readers.clear();
  writer.reset();
  run();
  if (waiting) {
    EXPECT_TRUE(waiting->done);
  }
}

INSTANTIATE_TEST_SUITE_P(States, TryLockTest,
                         ::testing::Values(TryCase{"Free", 0, false, false, true, true},
                                           TryCase{"Readers", 2, false, false, true, false},
                                           TryCase{"Writer", 0, true, false, false, false},
                                           TryCase{"ReaderAndWaitingWriter", 1, false, true, false,
                                                   false}),
                         [](const auto& info) { return std::string(info.param.name); });

class LockCancelTest : public IoTest {};

TEST_F(LockCancelTest, AWriterThatGivesUpLetsTheReadersBehindItIn) {
  AsyncRwLock<> lock;
  auto reading = lock.try_read();
  auto writer = spawn(io, [](AsyncRwLock<>& l) -> asio::awaitable<void> {
    auto guard = co_await l.write();
  }(lock));
  run();
  auto reader = start(io, lock.read());
  run();
  EXPECT_FALSE(reader->done);  // queued behind the writer

  writer.abort();
  run();
  EXPECT_TRUE(reader->done);  // only readers hold the lock now
  EXPECT_EQ(run_to_end(io, writer.join()).error(), JoinError::cancelled());
}

TEST_F(LockCancelTest, ALockGrantedToAWaiterThatWasCancelledMeanwhileIsReleased) {
  AsyncRwLock<> lock;
  auto held = lock.try_write();
  auto reader = spawn(io, [](AsyncRwLock<>& l) -> asio::awaitable<void> {
    auto guard = co_await l.read();
    throw std::logic_error("the cancelled reader must not get the lock");
  }(lock));
  run();
  reader.abort();  // the cancellation is on its way ...
  held->unlock();  // ... and the lock is granted before it arrives
  run();
  EXPECT_EQ(run_to_end(io, reader.join()).error(), JoinError::cancelled());
  EXPECT_TRUE(lock.try_write());  // nobody keeps it
}

// Tasks on several threads (and a plain thread) mix reads and writes; a writer never overlaps
// anyone, and every write is counted.
TEST(LockStressTest, ReadersAndWritersExcludeEachOther) {
  constexpr int kTasks = 8, kRounds = 400;
  auto runtime = Runtime::create({.worker_threads = 4});
  ASSERT_TRUE(runtime);
  struct Shared {
    AsyncRwLock<int> lock{0};
    std::atomic<int> readers{0}, writers{0}, violations{0}, writes{0};
  } shared;

  auto work = [](Shared& s, int id) -> asio::awaitable<void> {
    for (int round = 0; round < kRounds; ++round) {
      if ((round + id) % 3 == 0) {
        auto guard = co_await s.lock.write();
        if (s.writers++ != 0 || s.readers != 0) ++s.violations;
        co_await yield();
        ++*guard;
        ++s.writes;
        --s.writers;
      } else {
        auto guard = co_await s.lock.read();
        ++s.readers;
        if (s.writers != 0) ++s.violations;
        co_await yield();
        --s.readers;
      }
    }
  };
  std::vector<JoinHandle<void>> tasks;
  for (int id = 0; id < kTasks; ++id) tasks.push_back((*runtime)->spawn(work(shared, id)));
  std::thread plain([&shared] {
    for (int i = 0; i < kRounds; ++i) {
      auto guard = shared.lock.blocking_write();
      if (shared.writers++ != 0 || shared.readers != 0) ++shared.violations;
      ++*guard;
      ++shared.writes;
      --shared.writers;
    }
  });
  for (auto& t : tasks) ASSERT_TRUE(t.blocking_join());
  plain.join();
  EXPECT_EQ(shared.violations.load(), 0);
  EXPECT_EQ(*shared.lock.blocking_read(), shared.writes.load());
}

}  // namespace
}  // namespace ostrel::async
