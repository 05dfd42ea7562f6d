// The store manager: publishing patch records and history counts to subscribers, lag, the store
// snapshot, the store lock under concurrent readers and a writer, and the per-project history
// locks.
#include "ostrel/store/manager.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/async/clock.hpp"
#include "ostrel/async/oneshot.hpp"
#include "ostrel/async/runtime.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/async/testing.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/defaults.hpp"

namespace ostrel::store {
namespace {

using async::RecvError;

// ---------------------------------------------------------------------------------------------
// Helpers

std::shared_ptr<const GenericPatch> shared_patch() { return std::make_shared<const GenericPatch>(); }

// Numbers run upwards from `first` without a gap, so records(4, 1) is the single sequence 4 and a
// count of 0 gives an empty list. Every record gets a patch object of its own, which lets a test
// tell two records apart by the address of their patches.
std::vector<GenericPatchRecord> records(std::uint32_t first, std::uint32_t count) {
  std::vector<GenericPatchRecord> out;
  for (std::uint32_t i = 0; i < count; ++i) out.push_back({first + i, shared_patch()});
  return out;
}

// Only the lengths of the two lists matter to the tests using this, because a history update
// carries counts and no entries; resize fills the lists with default entries.
History history_with(std::size_t undo, std::size_t redo) {
  History history;
  history.undo.resize(undo);
  history.redo.resize(redo);
  return history;
}

// The sequence numbers of a Patch update, or the text of anything else.
std::vector<std::uint32_t> sequences(const StoreUpdate& update) {
  std::vector<std::uint32_t> out;
  const auto* patch = update.get_if<StoreUpdate::Patch>();
  // A wrong variant is reported without stopping the test, and the empty result then also fails
  // the caller's comparison. A fatal assertion cannot be used here because the function returns a
  // value.
  if (!patch) {
    ADD_FAILURE() << "not a patch update: " << debug_text(update);
    return out;
  }
  for (const auto& record : patch->records) out.push_back(record.sequence);
  return out;
}

// Works like `sequences`: on another kind of update it records a failure naming what came instead
// and returns a default HistoryUpdate, so the null pointer is not dereferenced.
HistoryUpdate history_of(const StoreUpdate& update) {
  const auto* history = update.get_if<StoreUpdate::History>();
  if (!history) {
    ADD_FAILURE() << "not a history update: " << debug_text(update);
    return {};
  }
  return history->update;
}

// Everything the receiver holds now, as debug text, up to the first error (given as its text).
std::vector<std::string> drain(async::BroadcastReceiver<StoreUpdate>& rx) {
  std::vector<std::string> out;
  for (;;) {
    auto next = rx.try_recv();
    if (!next) {
      // An empty channel is the normal end and adds nothing. Any other error, such as a lag,
      // becomes the last element, so a comparison with the expected texts fails on it; updates
      // still queued behind that error stay unread.
      if (!next.error().is_empty()) out.push_back("error: " + next.error().text());
      return out;
    }
    out.push_back(debug_text(*next));
  }
}

// A coroutine started on a test-driven io_context and run as far as it goes; `done` is set when
// it ends.
template <class T>
using Started = async::testing::Outcome<T>;

// Running the ready work before returning brings the task to its end or to a wait that the test
// itself has to resolve. Callers rely on this when they check `done` right after starting, to show
// that a task is blocked.
template <class T>
std::shared_ptr<Started<T>> start(asio::io_context& io, asio::awaitable<T> task) {
  auto out = async::testing::start(io, std::move(task));
  async::run_ready(io);
  return out;
}

// Runs what the test has made ready since `start`, then takes the result. A task that is still
// waiting has no value to give, so this throws instead of returning. The value is moved out, so
// call it once for each started task.
template <class T>
T finish(asio::io_context& io, const std::shared_ptr<Started<T>>& started) {
  async::run_ready(io);
  if (!started->done) {
    ADD_FAILURE() << "the coroutine did not finish: nothing left to run";
    throw std::runtime_error("stuck coroutine");
  }
  if (started->error) std::rethrow_exception(started->error);
  return std::move(*started->value);
}

template <class T>
T run_to_end(asio::io_context& io, asio::awaitable<T> task) {
  return finish(io, start(io, std::move(task)));
}

// ---------------------------------------------------------------------------------------------
// The new manager and its handles

TEST(StoreManager, StartsWithTheNewStoreAtSequenceZeroNoHistoriesAndNoSubscriber) {
  auto manager = store_manager_new();
  auto store = manager->store->try_read();
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->patch_sequence, 0u);
  EXPECT_EQ((*store)->root, store_new());
  auto map = manager->history->try_read();
  ASSERT_TRUE(map);
  EXPECT_TRUE((*map)->empty());
  EXPECT_EQ(manager->updates.receiver_count(), 0u);
  // The lag test further down depends on this number: 10000 unread updates still fit, and the next
  // one pushes out the oldest.
  EXPECT_EQ(manager->updates.capacity(), 10000u);
}

TEST(StoreManager, AClonedHandleSharesTheManager) {
  auto manager = store_manager_new();
  auto other = clone_store_manager_handle(manager);
  EXPECT_EQ(other.get(), manager.get());
  // The count of 2 shows that the clone is a second owner of one manager and not a copy of it.
  EXPECT_EQ(manager.use_count(), 2);

  // Subscribing through one handle and publishing through the other shows that both reach the same
  // channel.
  auto rx = store_manager_subscribe(other);
  store_manager_publish_patches(manager, records(1, 1));
  EXPECT_EQ(drain(rx).size(), 1u);
  {
    // The inner block ends the write guard before the store is read through the first handle. With
    // the guard alive, that try_read would give nothing to dereference.
    auto store = other->store->try_write();
    ASSERT_TRUE(store);
    (*store)->patch_sequence = 9;
  }
  EXPECT_EQ((*manager->store->try_read())->patch_sequence, 9u);
}

// ---------------------------------------------------------------------------------------------
// Publishing

TEST(StoreManagerPublish, RecordsAndHistoryCountsArriveInPublishOrder) {
  auto manager = store_manager_new();
  auto rx = store_manager_subscribe(manager);
  store_manager_publish_patches(manager, records(1, 3));
  store_manager_publish_history(manager, "p1", history_with(2, 1));
  store_manager_publish_patches(manager, records(4, 1));
  store_manager_publish_history(manager, "p2", history_with(0, 0));  // sent although all zero
  store_manager_publish_history(manager, "p2", history_with(0, 0));  // sent although unchanged

  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(sequences(*first), (std::vector<std::uint32_t>{1, 2, 3}));
  auto second = rx.try_recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(history_of(*second), (HistoryUpdate{"p1", 2, 1}));
  auto third = rx.try_recv();
  ASSERT_TRUE(third);
  EXPECT_EQ(sequences(*third), (std::vector<std::uint32_t>{4}));
  // Two equal updates in a row arrive as two: the channel neither merges them nor drops the
  // repeat.
  for (int i = 0; i < 2; ++i) {
    auto zero = rx.try_recv();
    ASSERT_TRUE(zero);
    EXPECT_EQ(history_of(*zero), (HistoryUpdate{"p2", 0, 0}));
  }
  // Five publications gave exactly five updates; the batch of three records counted as one of
  // them.
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty());
}

TEST(StoreManagerPublish, EveryReceiverSharesThePatchesOfABatch) {
  auto manager = store_manager_new();
  auto rx1 = store_manager_subscribe(manager);
  auto rx2 = store_manager_subscribe(manager);
  // The test keeps its own list so that it can compare addresses afterwards. A record holds its
  // patch by shared pointer, so copying records copies pointers, and equal addresses in both
  // receivers show that the patches themselves were not duplicated.
  auto batch = records(1, 2);
  store_manager_publish_patches(manager, batch);
  for (auto* rx : {&rx1, &rx2}) {
    auto update = rx->try_recv();
    ASSERT_TRUE(update);
    const auto* patch = update->get_if<StoreUpdate::Patch>();
    ASSERT_TRUE(patch);
    ASSERT_EQ(patch->records.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(patch->records[i].patch.get(), batch[i].patch.get()) << "patch " << i << " was copied";
    }
  }
}

TEST(StoreManagerPublish, NothingIsSentOrLoggedWithoutASubscriberAndALaterOneDoesNotSeeIt) {
  // The capture exists before the first publication, so a warning about having no receiver would
  // be found by the check below.
  log::Capture capture;
  auto manager = store_manager_new();
  store_manager_publish_patches(manager, records(1, 2));
  store_manager_publish_history(manager, "p", history_with(1, 0));
  EXPECT_TRUE(capture.records().empty());

  auto rx = store_manager_subscribe(manager);
  // A new receiver starts at the end of the channel. Whoever subscribes late has to get the
  // earlier state some other way, for example from a store snapshot.
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty());
  EXPECT_EQ(rx.len(), 0u);
}

TEST(StoreManagerPublish, AnEmptyListIsDroppedEvenWithSubscribers) {
  log::Capture capture;
  auto manager = store_manager_new();
  auto rx = store_manager_subscribe(manager);
  // The queue length is checked directly after this call, because an empty batch that did get
  // through would show up as the update "Patch([])".
  store_manager_publish_patches(manager, {});
  EXPECT_EQ(rx.len(), 0u);
  // A normal publication follows so that the test also proves the channel still works; it must be
  // the first and only thing received.
  store_manager_publish_history(manager, "p", history_with(1, 0));
  EXPECT_EQ(drain(rx), (std::vector<std::string>{
                           R"(History(HistoryUpdate { project_id: "p", undo: 1, redo: 0 }))"}));
  EXPECT_TRUE(capture.records().empty());
}

TEST(StoreManagerPublish, ASubscriberGetsOnlyWhatIsPublishedAfterItJoined) {
  auto manager = store_manager_new();
  auto early = store_manager_subscribe(manager);
  store_manager_publish_patches(manager, records(1, 1));
  auto late = store_manager_subscribe(manager);
  store_manager_publish_patches(manager, records(2, 1));
  store_manager_publish_history(manager, "p", history_with(0, 1));

  const auto early_got = drain(early);
  const auto late_got = drain(late);
  ASSERT_EQ(early_got.size(), 3u);
  // `early` holds sequence 1, sequence 2 and the history counts. `late` joined after sequence 1,
  // so it must hold the last two of these in the same order.
  EXPECT_EQ(late_got, (std::vector<std::string>{early_got[1], early_got[2]}));
}

TEST(StoreManagerPublish, AReceiverThatFallsBehindLearnsHowManyItMissedAndGoesOn) {
  // `missed` is the number published beyond the capacity of 10000, or 0 when everything fits. With
  // 25000 published, 15000 are lost, and the slow receiver goes on at sequence 15001.
  struct Case {
    std::uint32_t published;
    std::uint64_t missed;
  };
  for (const Case c : {Case{10000, 0}, Case{10001, 1}, Case{10007, 7}, Case{25000, 15000}}) {
    SCOPED_TRACE(c.published);
    auto manager = store_manager_new();
    auto slow = store_manager_subscribe(manager);
    // This receiver reads after every publication and so must not lag, which shows that a slow
    // receiver costs the others nothing.
    auto keeping_up = store_manager_subscribe(manager);
    for (std::uint32_t i = 1; i <= c.published; ++i) {
      store_manager_publish_patches(manager, records(i, 1));
      auto got = keeping_up.try_recv();
      ASSERT_TRUE(got);
      ASSERT_EQ(sequences(*got), std::vector<std::uint32_t>{i});
    }

    // The loss is reported once, as an error taking the place of the lost updates, and the next
    // call gives the oldest update still kept. In the case without loss the first call must
    // already give sequence 1, so no error is expected.
    if (c.missed > 0) {
      auto lag = slow.try_recv();
      ASSERT_FALSE(lag);
      EXPECT_EQ(lag.error(), RecvError::lagged(c.missed));
      EXPECT_EQ(lag.error().text(), "channel lagged by " + std::to_string(c.missed));
    }
    // Then every update still kept, oldest first, without a gap, and nothing more.
    for (std::uint64_t expected = c.missed + 1; expected <= c.published; ++expected) {
      auto got = slow.try_recv();
      ASSERT_TRUE(got) << "at " << expected << ": " << got.error().text();
      ASSERT_EQ(sequences(*got), std::vector<std::uint32_t>{static_cast<std::uint32_t>(expected)});
    }
    EXPECT_EQ(slow.try_recv().error(), RecvError::empty());

    // The receiver keeps working after the lag.
    store_manager_publish_history(manager, "p", history_with(3, 0));
    auto after = slow.try_recv();
    ASSERT_TRUE(after);
    EXPECT_EQ(history_of(*after), (HistoryUpdate{"p", 3, 0}));
  }
}

TEST(StoreManagerPublish, AWaitingSubscriberIsWokenByAPublication) {
  asio::io_context io;
  auto manager = store_manager_new();
  auto rx = store_manager_subscribe(manager);
  // The receiver comes in as a pointer parameter, which is copied into the coroutine frame. A
  // captured variable would live in the lambda object instead, and the suspended coroutine would
  // then depend on that object staying alive.
  auto receive = [](async::BroadcastReceiver<StoreUpdate>* rx) -> asio::awaitable<std::string> {
    auto got = co_await rx->recv();
    co_return got ? debug_text(*got) : "error: " + got.error().text();
  };
  auto waiting = start(io, receive(&rx));
  // Nothing has been published yet, so the coroutine must be suspended in recv. Without this check
  // the test could pass without any wake-up taking place.
  EXPECT_FALSE(waiting->done);
  store_manager_publish_history(manager, "p", history_with(0, 2));
  EXPECT_EQ(finish(io, waiting), R"(History(HistoryUpdate { project_id: "p", undo: 0, redo: 2 }))");
}

// ---------------------------------------------------------------------------------------------
// Snapshots and the store lock

asio::awaitable<Store> snapshot_then_change(StoreManagerHandle manager) {
  {
    // The block releases the write lock before the snapshot is taken. Holding it any longer would
    // make the snapshot wait for a lock that its own coroutine holds.
    auto store = co_await manager->store->write();
    store->patch_sequence = 3;
    store->root.running_tasks["a"] = RunningTask{"a", "export"};
  }
  Store copy = co_await store_view_snapshot(store_view_new(manager));
  {
    // The second change alters an existing task, adds another and replaces the settings, so a
    // snapshot that shared any of these with the live store would differ from the expected value.
    auto store = co_await manager->store->write();
    store->patch_sequence = 4;
    store->root.running_tasks["a"].task_kind = "import";
    store->root.running_tasks["b"] = RunningTask{"b", "export"};
    store->root.settings = Settings{};
  }
  co_return copy;
}

TEST(StoreView, ASnapshotIsIndependentOfTheLiveStore) {
  asio::io_context io;
  auto manager = store_manager_new();
  Store copy = run_to_end(io, snapshot_then_change(manager));

  // This is the store exactly as the first change left it: sequence 3 and the one task "a" of kind
  // "export", with nothing of the second change.
  Store expected{store_new(), 3};
  expected.root.running_tasks["a"] = RunningTask{"a", "export"};
  EXPECT_EQ(copy, expected);

  auto live = manager->store->try_read();
  ASSERT_TRUE(live);
  EXPECT_EQ((*live)->patch_sequence, 4u);
  EXPECT_EQ((*live)->root.running_tasks.size(), 2u);
  EXPECT_NE((*live)->root, copy.root);

  // And changing the copy leaves the live store alone.
  copy.root.running_tasks.clear();
  EXPECT_EQ((*live)->root.running_tasks.size(), 2u);
}

TEST(StoreView, ASnapshotWaitsForACommandInProgressAndSeesItWhole) {
  asio::io_context io;
  auto manager = store_manager_new();
  // The test takes the write lock outside any coroutine and plays the part of a command that is
  // halfway through, which gives it control over when the snapshot may go on.
  auto command = manager->store->try_write();
  ASSERT_TRUE(command);
  (*command)->root.running_tasks["a"] = RunningTask{"a", "export"};  // half of a command

  auto snapshot = start(io, store_view_snapshot(store_view_new(manager)));
  // At this point the store has one task but still sequence 0. A snapshot that did not wait for
  // the lock would be done already and would hold that mixed state.
  EXPECT_FALSE(snapshot->done);

  (*command)->patch_sequence = 1;  // the other half
  command->unlock();
  Store copy = finish(io, snapshot);
  EXPECT_EQ(copy.patch_sequence, 1u);
  EXPECT_EQ(copy.root.running_tasks.size(), 1u);

  // The read lock is free again once the copy is made.
  EXPECT_TRUE(manager->store->try_write());
}

TEST(StoreView, DebugTextShowsTheSequenceOrThatTheStoreIsHeld) {
  auto manager = store_manager_new();
  const StoreView view = store_view_new(manager);
  EXPECT_EQ(debug_text(view), "StoreView { store: Store { patch_sequence: 0, .. } }");
  // The guard lives to the end of the test, so both texts below are made while the store is held.
  // They must not wait for the lock, because the thread that holds it is the one asking for the
  // text.
  auto held = manager->store->try_write();
  EXPECT_EQ(debug_text(view), "StoreView { store: <locked> }");
  EXPECT_EQ(debug_text(*manager),
            "StoreManager { store: <locked>, history: { projects: 0 }, updates: { receivers: 0 } }");
}

// Lets the other tasks run while a lock may be held.
asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Applies `commands` changes, each in three steps with yields in between, all under the write
// lock; a consistent store has one running task per applied command, named by its sequence.
asio::awaitable<void> writer(StoreManagerHandle manager, int commands,
                             std::shared_ptr<std::atomic<bool>> done) {
  // Counting from 1 makes the sequence equal to the number of tasks after each command. During
  // command 5 the store has five tasks at sequence 4, which is the state that `torn` reports.
  for (int i = 1; i <= commands; ++i) {
    auto store = co_await manager->store->write();
    const std::string id = std::to_string(i);
    store->root.running_tasks[id] = RunningTask{id, "step"};
    co_await yield_now();
    store->root.running_tasks[id].task_kind = "done";
    co_await yield_now();
    store->patch_sequence = static_cast<std::uint32_t>(i);
    // The explicit unlock comes before the last yield, so that readers can get in between two
    // commands. Left to the end of the loop body, the guard would still be held during that yield.
    store.unlock();
    co_await yield_now();
  }
  // This is set only after the last command has released its lock, so a reader that sees true can
  // expect the complete store on its next read.
  done->store(true);
}

// The problem found in a store, or nothing.
std::optional<std::string> torn(const Store& store) {
  // The count catches a command seen before its third step, and the loop below catches a task that
  // has not been through its second step even where the counts agree.
  if (store.root.running_tasks.size() != store.patch_sequence) {
    return "tasks " + std::to_string(store.root.running_tasks.size()) + " at sequence " +
           std::to_string(store.patch_sequence);
  }
  for (const auto& [id, task] : store.root.running_tasks) {
    if (task.task_kind != "done") return "task " + id + " half done";
  }
  return std::nullopt;
}

// Reads until the writer is done; counts the torn states seen and the reads made.
struct ReaderResult {
  int reads = 0;
  // These are the texts given by `torn`; the first one is printed when the test fails.
  std::vector<std::string> torn;
};

asio::awaitable<ReaderResult> reader(StoreManagerHandle manager, bool by_snapshot,
                                     std::shared_ptr<std::atomic<bool>> done) {
  ReaderResult result;
  for (;;) {
    // The flag is read before the store and not after it. A reader that sees true therefore still
    // makes one full read of the final state, and a reader that starts after the writer has ended
    // makes at least one read.
    const bool last = done->load();
    if (by_snapshot) {
      Store copy = co_await store_view_snapshot(store_view_new(manager));
      if (auto problem = torn(copy)) result.torn.push_back(*problem);
    } else {
      auto store = co_await manager->store->read();
      if (auto problem = torn(*store)) result.torn.push_back(*problem);
      co_await yield_now();  // hold the read lock across a wait as well
      // The same guard is checked again after the wait. If the writer could get the lock while a
      // reader holds it, this second look would find the change half made.
      if (auto problem = torn(*store)) result.torn.push_back(*problem);
    }
    ++result.reads;
    if (last) break;
    co_await yield_now();
  }
  co_return result;
}

// Runs on the runtime's own executor (not the caller's strand), so that the tasks run in parallel.
asio::awaitable<std::vector<ReaderResult>> readers_and_writer(asio::any_io_executor executor,
                                                              StoreManagerHandle manager,
                                                              int commands) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<async::JoinHandle<ReaderResult>> readers;
  // Even numbers read through snapshots and odd numbers hold the read lock themselves, which makes
  // three readers of each kind against the one writer.
  for (int i = 0; i < 6; ++i) readers.push_back(async::spawn(executor, reader(manager, i % 2 == 0, done)));
  auto write = async::spawn(executor, writer(manager, commands, done));
  // The readers stop only once the writer has set `done`, so the writer is joined first. Its error
  // is then reported before anyone waits for the readers.
  auto written = co_await write.join();
  if (!written) throw std::runtime_error("writer failed: " + written.error().text());
  std::vector<ReaderResult> results;
  for (auto& r : readers) {
    auto got = co_await r.join();
    if (!got) throw std::runtime_error("reader failed: " + got.error().text());
    results.push_back(std::move(*got));
  }
  co_return results;
}

TEST(StoreLock, ConcurrentReadersNeverSeeHalfACommand) {
  // Several worker threads let the tasks overlap at any instruction. With a single thread they
  // could only interleave where they wait.
  auto runtime = async::Runtime::create({.worker_threads = 4});
  ASSERT_TRUE(runtime) << runtime.error().message;
  auto manager = store_manager_new();
  constexpr int kCommands = 300;
  auto results = (*runtime)->block_on(readers_and_writer((*runtime)->executor(), manager, kCommands));
  (*runtime)->shutdown();

  ASSERT_EQ(results.size(), 6u);
  for (const auto& r : results) {
    EXPECT_GE(r.reads, 1);
    // The streamed part is evaluated only when the expectation fails, so `front` is not called on
    // an empty list.
    EXPECT_TRUE(r.torn.empty()) << r.torn.size() << " torn reads, first: " << r.torn.front();
  }
  // Every task has been joined by now and nothing else holds the lock, so try_read must succeed.
  // The store then has to show all 300 commands complete.
  auto final_store = manager->store->try_read();
  ASSERT_TRUE(final_store);
  EXPECT_EQ((*final_store)->patch_sequence, static_cast<std::uint32_t>(kCommands));
  EXPECT_FALSE(torn(**final_store));
}

// ---------------------------------------------------------------------------------------------
// Project histories

void add_history(const StoreManagerHandle& manager, const std::string& project, History history) {
  // The lock is tried without waiting, so call this before any task holds the map. A failed
  // assertion returns from this helper only, and the test itself goes on.
  auto map = manager->history->try_write();
  ASSERT_TRUE(map);
  (*map)->emplace(project, std::make_shared<HistoryLock>(std::move(history)));
}

// Takes the read lock on the map first and then the lock of the one history. Both guards live
// until the text has been made and end in reverse order, so the map stays locked for as long as
// its history is in use.
asio::awaitable<std::string> lookup(StoreManagerHandle manager, std::string project) {
  auto map = co_await manager->history->read();
  auto history = co_await history_lock_project(*map, project);
  if (!history) co_return "error: " + history.error().message;
  co_return debug_text(history_update_of(project, **history));
}

TEST(HistoryLock, AProjectWithoutAHistoryIsNotFound) {
  struct Case {
    const char* name;
    std::vector<std::string> present;
    const char* wanted;
  };
  // The id "pp" shows that a partial match does not count, and the empty id is treated like any
  // other unknown one.
  for (const auto& c : {Case{"empty map", {}, "p"}, Case{"other projects", {"q", "pp"}, "p"},
                        Case{"empty id", {"p"}, ""}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto manager = store_manager_new();
    for (const auto& id : c.present) add_history(manager, id, History{});
    EXPECT_EQ(run_to_end(io, lookup(manager, c.wanted)), "error: Project not found");
    // Nothing is created by the failed lookup.
    EXPECT_EQ((*manager->history->try_read())->size(), c.present.size());
  }
}

TEST(HistoryLock, TheHistoryOfAKnownProjectIsGiven) {
  asio::io_context io;
  auto manager = store_manager_new();
  add_history(manager, "p", history_with(2, 1));
  add_history(manager, "q", History{});
  EXPECT_EQ(run_to_end(io, lookup(manager, "p")),
            R"(HistoryUpdate { project_id: "p", undo: 2, redo: 1 })");
  EXPECT_EQ(run_to_end(io, lookup(manager, "q")),
            R"(HistoryUpdate { project_id: "q", undo: 0, redo: 0 })");
}

// Locks the project's history, notes it in `log`, holds it until released, and adds one entry.
asio::awaitable<bool> hold_history(StoreManagerHandle manager, std::string project,
                                   std::shared_ptr<std::vector<std::string>> log,
                                   async::OneshotReceiver<bool> release) {
  // The map is locked for reading only, which is what lets several tasks hold different histories
  // at once. A write lock here would make the task on "p2" wait for the one on "p1".
  auto map = co_await manager->history->read();
  auto history = co_await history_lock_project(*map, project);
  if (!history) co_return false;
  // The note is written after the lock has been obtained, so "+p1" means held and not merely asked
  // for.
  log->push_back("+" + project);
  (void)co_await release.recv();
  (*history)->undo.emplace_back();
  // This is written while the guard is still alive; the guard ends with the coroutine. The next
  // holder's "+" can therefore appear only after this "-".
  log->push_back("-" + project);
  co_return true;
}

TEST(HistoryLock, DifferentProjectsAreHeldAtOnceAndOneProjectByOneTaskAtATime) {
  asio::io_context io;
  auto manager = store_manager_new();
  add_history(manager, "p1", History{});
  add_history(manager, "p2", History{});
  auto log = std::make_shared<std::vector<std::string>>();
  using Log = std::vector<std::string>;

  // Each task has its own release signal, so the test decides the order in which the locks become
  // free.
  async::Oneshot<bool> release_a, release_b, release_c;
  auto a = start(io, hold_history(manager, "p1", log, std::move(release_a.receiver)));
  auto b = start(io, hold_history(manager, "p2", log, std::move(release_b.receiver)));
  auto c = start(io, hold_history(manager, "p1", log, std::move(release_c.receiver)));
  // Both projects are held together; the second task on p1 waits for the first.
  EXPECT_EQ(*log, (Log{"+p1", "+p2"}));

  (void)release_b.sender.send(true);
  async::run_ready(io);
  EXPECT_EQ(*log, (Log{"+p1", "+p2", "-p2"}));
  // Releasing "p2" must not let the second task on "p1" through.
  EXPECT_FALSE(c->done);

  (void)release_a.sender.send(true);
  async::run_ready(io);
  // When the first task ends, the third gets the lock at once and stops at its own release signal,
  // so "-p1" comes directly before the new "+p1".
  EXPECT_EQ(*log, (Log{"+p1", "+p2", "-p2", "-p1", "+p1"}));

  (void)release_c.sender.send(true);
  EXPECT_TRUE(finish(io, a));
  EXPECT_TRUE(finish(io, b));
  EXPECT_TRUE(finish(io, c));
  EXPECT_EQ(log->back(), "-p1");
  // The first and the third task each added an entry to "p1", which makes two, while "p2" has one.
  // A lower count would mean that two tasks had changed the same history at once.
  EXPECT_EQ(run_to_end(io, lookup(manager, "p1")),
            R"(HistoryUpdate { project_id: "p1", undo: 2, redo: 0 })");
  EXPECT_EQ(run_to_end(io, lookup(manager, "p2")),
            R"(HistoryUpdate { project_id: "p2", undo: 1, redo: 0 })");
}

TEST(HistoryUpdate, CountsTheEntriesOfBothLists) {
  struct Case {
    std::size_t undo, redo;
  };
  // The uneven pairs, such as 7 and 2, would reveal undo and redo counts that had been swapped.
  for (const Case c : {Case{0, 0}, Case{3, 0}, Case{0, 5}, Case{7, 2}}) {
    EXPECT_EQ(history_update_of("p", history_with(c.undo, c.redo)),
              (HistoryUpdate{"p", static_cast<std::uint32_t>(c.undo), static_cast<std::uint32_t>(c.redo)}));
  }
}

// ---------------------------------------------------------------------------------------------
// Debug text

TEST(StoreManagerDebugText, RecordsPrintTheirFieldsAndVariantsTheirName) {
  GenericPatchRecord record{7, shared_patch()};
  const std::string record_text = debug_text(record);
  // A search limited to position 0 is a test for a prefix. The text of the patch is left open here
  // and reused as a building block below.
  EXPECT_EQ(record_text.rfind("GenericPatchRecord { sequence: 7, patch: ", 0), 0u) << record_text;

  // The id is p"1. The expected text is a raw string, so its backslash is a real character: the
  // quote has to be printed escaped.
  EXPECT_EQ(debug_text(HistoryUpdate{"p\"1", 2, 0}),
            R"(HistoryUpdate { project_id: "p\"1", undo: 2, redo: 0 })");
  EXPECT_EQ(debug_text(StoreUpdate(StoreUpdate::History{HistoryUpdate{"p", 1, 2}})),
            R"(History(HistoryUpdate { project_id: "p", undo: 1, redo: 2 }))");
  EXPECT_EQ(debug_text(StoreUpdate(StoreUpdate::Patch{{record, record}})),
            "Patch([" + record_text + ", " + record_text + "])");
  EXPECT_EQ(debug_text(StoreUpdate(StoreUpdate::Patch{})), "Patch([])");

  // The text shows the update that could not be sent and leaves out the kind of the error.
  async::SendError<StoreUpdate> failed{async::SendErrorKind::Closed,
                                       StoreUpdate(StoreUpdate::History{HistoryUpdate{"p", 0, 0}})};
  EXPECT_EQ(debug_text(failed), R"(SendError(History(HistoryUpdate { project_id: "p", undo: 0, redo: 0 })))");
  EXPECT_EQ(debug_text(HistoryLookupError{"Project not found"}),
            R"(HistoryLookupError("Project not found"))");
}

TEST(StoreManagerDebugText, HistoriesPrintTheirEntries) {
  HistoryEntry entry;
  // A value other than the default makes this entry's text differ from that of HistoryEntry{}, so
  // printing the undo and redo lists the wrong way round would be noticed.
  entry.command.transaction = 4;
  entry.patches = {shared_patch()};
  const std::string entry_text = debug_text(entry);
  // The expected text is put together from the texts of the parts, so this checks the layout of an
  // entry and does not depend on how a command or a patch prints.
  EXPECT_EQ(entry_text, "HistoryEntry { command: " + debug_text(entry.command) + ", patches: [" +
                            debug_text(*entry.patches[0]) + "] }");

  History history;
  EXPECT_EQ(debug_text(history), "History { undo: [], redo: [] }");
  history.undo = {entry, entry};
  history.redo = {HistoryEntry{}};
  EXPECT_EQ(debug_text(history), "History { undo: [" + entry_text + ", " + entry_text + "], redo: [" +
                                     debug_text(HistoryEntry{}) + "] }");
  EXPECT_NE(debug_text(HistoryEntry{}).find("patches: []"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::store
