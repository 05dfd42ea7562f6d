// The disk stats actor over a real folder: the task actor runs "read_disk_stats" in real
// task-worker children (this binary in its service role, tests/actors/child_main.cpp) and the
// actor's timer runs on a virtual clock that the test advances. Every wait is for a real event
// (a command, a log record) or for the virtual clock.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <memory>

#include "ostrel/async/testing.hpp"
#include "ostrel/disk_stats/disk_stats.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "process/main/runtime/actors/disk_stats/disk_stats_actor.hpp"
#include "process/main/runtime/types.hpp"
#include "support.hpp"
#include "tasks/registry.hpp"

namespace ostrel::app::actors::disk_stats {
namespace {

namespace fs = std::filesystem;
namespace cmd = store::cmd;
namespace k = ::ostrel::tasks;
using namespace std::chrono_literals;
using Level = ::ostrel::log::Level;

// ---- the record of one result --------------------------------------------------------------------

k::DiskStatsEntry entry(uint64_t total, uint64_t free) { return k::DiskStatsEntry{k::TaskPath{"/x"}, total, free}; }

TEST(DiskStatsRecord, BytesBecomeDecimalGigabytesAndRecommendationsBelowTheThresholds) {
  struct Row {
    const char* name;
    k::DiskStatsEntry main, projects;
    double main_total, main_free;
    std::optional<double> main_to_free;
    double projects_total, projects_free;
    std::optional<double> projects_to_free;
  };
  const std::vector<Row> rows = {
      {"decimal gigabytes", entry(512'110'190'592, 25'000'000'000), entry(1'000'000'000'000, 19'500'000'000),
       512.110190592, 25.0, 5.0, 1000.0, 19.5, 0.5},
      {"exactly at the thresholds", entry(100'000'000'000, 30'000'000'000), entry(100'000'000'000, 20'000'000'000),
       100.0, 30.0, std::nullopt, 100.0, 20.0, std::nullopt},
      {"above the thresholds", entry(100'000'000'000, 30'000'000'001), entry(100'000'000'000, 64'000'000'000), 100.0,
       30.000000001, std::nullopt, 100.0, 64.0, std::nullopt},
      {"a full volume", entry(0, 0), entry(0, 0), 0.0, 0.0, 30.0, 0.0, 0.0, 20.0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto record = disk_stats_record(k::DiskStats{{row.main, row.projects}});
    ASSERT_TRUE(record) << record.error().text();
    EXPECT_DOUBLE_EQ(record->main_volume_total_space_gigabytes, row.main_total);
    EXPECT_DOUBLE_EQ(record->main_volume_free_space_gigabytes, row.main_free);
    EXPECT_EQ(record->main_volume_recommended_amount_to_free_gigabytes.has_value(), row.main_to_free.has_value());
    if (row.main_to_free) {
      EXPECT_DOUBLE_EQ(*record->main_volume_recommended_amount_to_free_gigabytes, *row.main_to_free);
    }
    EXPECT_DOUBLE_EQ(record->projects_folder_total_space_gigabytes, row.projects_total);
    EXPECT_DOUBLE_EQ(record->projects_folder_free_space_gigabytes, row.projects_free);
    EXPECT_EQ(record->projects_folder_recommended_amount_to_free_gigabytes.has_value(), row.projects_to_free.has_value());
    if (row.projects_to_free) {
      EXPECT_DOUBLE_EQ(*record->projects_folder_recommended_amount_to_free_gigabytes, *row.projects_to_free);
    }
  }
  for (size_t count : {0u, 1u, 3u}) {
    SCOPED_TRACE(count);
    k::DiskStats result;
    for (size_t i = 0; i < count; ++i) result.entries.push_back(entry(1, 1));
    auto record = disk_stats_record(result);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().text(), "Expected 2 disk stats entries, got " + std::to_string(count));
  }
}

// ---- the actor with real task workers ------------------------------------------------------------

class DiskStatsActorTest : public ChildActorTest {
 public:
  // As in the executable: the task payloads are registered before the first is read.
  static void SetUpTestSuite() { (void)tasks::task_kinds(); }
  void SetUp() override {
    open_manager("/tmp/ostrel-disk-XXXXXX");
    projects = dir + "/Projects";
    fs::create_directory(projects);
    task_actor = task::spawn_task_actor(io.get_executor(), *manager, cache::CacheActorHandle{}, commands.sender);
  }
  void TearDown() override {
    handle.reset();
    task_actor = task::TaskActorHandle{};
    manager.reset();
    stop.cancel();
    drain_children([] { return test_support::service_children("task_worker").empty(); });
    fs::remove_all(dir);
  }

  void settings(std::optional<std::string> override_dir) {
    auto guard = store->store->blocking_write();
    guard->root.settings.loaded = true;
    guard->root.settings.override_projects_dir = std::move(override_dir);
  }

  // `answers` are the default projects folders of the updates in turn; the last one stays.
  void start(std::deque<std::string> answers = {}) {
    DiskStatsActorStart s{io.get_executor(), task_actor_runner(task_actor), store::store_view_new(store),
                          commands.sender, clock, {}};
    if (!answers.empty()) {
      // Shared: the path actor's handle, and so this function, is copied for every update.
      auto left = std::make_shared<std::deque<std::string>>(std::move(answers));
      s.default_projects_dir = [left]() -> std::expected<fs::path, ContextError> {
        fs::path next = left->front();
        if (left->size() > 1) left->pop_front();
        return next;
      };
    }
    handle = spawn_disk_stats_actor(std::move(s));
  }

  // The next "disk_stats.update" (the running-task commands of the task actor pass by), also
  // applied to the store.
  store::DiskStats next_update() {
    for (;;) {
      auto command = wait(commands.receiver.recv());
      if (!command) throw std::runtime_error("the command queue closed");
      if (const auto* created = command->kind.get_if<cmd::RunningTaskCreate>()) {
        EXPECT_EQ(created->task.task_kind, "read_disk_stats");
        ++running_tasks;
      }
      const auto* update = command->kind.get_if<cmd::DiskStatsUpdate>();
      if (!update) continue;
      EXPECT_FALSE(command->scope.has_value());
      EXPECT_FALSE(command->transaction.has_value());
      auto applied = wait(store::store_manager_apply_command(store, *command));
      EXPECT_TRUE(applied.has_value());
      ++updates;
      return update->disk_stats;
    }
  }
  size_t pending_updates() {
    size_t n = 0;
    while (auto command = commands.receiver.try_recv()) {
      if (command->kind.get_if<cmd::DiskStatsUpdate>()) ++n;
    }
    return n;
  }

  // The totals are the volumes' own; the free space is the volumes' too, within what other
  // programs on the machine may write or delete meanwhile.
  static void expect_volumes(const store::DiskStats& s, const fs::path& projects_folder) {
    auto main = ::ostrel::disk_stats::read_disk_space("/");
    auto folder = ::ostrel::disk_stats::read_disk_space(projects_folder);
    ASSERT_TRUE(main && folder);
    EXPECT_DOUBLE_EQ(s.main_volume_total_space_gigabytes, double(main->total_bytes) / 1e9);
    EXPECT_DOUBLE_EQ(s.projects_folder_total_space_gigabytes, double(folder->total_bytes) / 1e9);
    EXPECT_NEAR(s.main_volume_free_space_gigabytes, double(main->free_bytes) / 1e9, 2.0);
    EXPECT_NEAR(s.projects_folder_free_space_gigabytes, double(folder->free_bytes) / 1e9, 2.0);
    EXPECT_EQ(s.main_volume_recommended_amount_to_free_gigabytes.has_value(), s.main_volume_free_space_gigabytes < 30.0);
    EXPECT_EQ(s.projects_folder_recommended_amount_to_free_gigabytes.has_value(),
              s.projects_folder_free_space_gigabytes < 20.0);
  }

  std::string projects;
  async::VirtualClock clock;
  async::Channel<store::GenericCommand> commands{10000};
  store::StoreManagerHandle store = store::store_manager_new();
  task::TaskActorHandle task_actor;
  std::optional<DiskStatsActorHandle> handle;
  size_t updates = 0, running_tasks = 0;
  log::Capture logs;
};

TEST_F(DiskStatsActorTest, MeasuresAfterStartTwiceThenOnEveryTickAndRequest) {
  settings(projects);
  start();
  // Nothing before 4 s.
  async::advance_and_run(io, clock, kFirstUpdateDelay - 1ms);
  EXPECT_EQ(pending_updates(), 0u);
  async::advance_and_run(io, clock, 1ms);
  expect_volumes(next_update(), projects);
  // The timer's first tick is due at once: a second update without any time passing.
  expect_volumes(next_update(), projects);
  // A request is answered by one update.
  ASSERT_TRUE(wait(handle->request_update()));
  expect_volumes(next_update(), projects);
  // The next tick, a minute after the timer's start.
  async::advance_and_run(io, clock, kUpdatePeriod);
  const auto last = next_update();
  expect_volumes(last, projects);
  EXPECT_EQ(updates, 4u);
  EXPECT_EQ(running_tasks, 4u);
  // The store holds the last record.
  auto guard = store->store->blocking_read();
  ASSERT_TRUE(guard->root.disk_stats.has_value());
  EXPECT_EQ(*guard->root.disk_stats, last);
  EXPECT_EQ(logs.count(Level::Info, "Disk stats updated - Main volume: "), 4u);
}

// An update is being handed on when the command queue closes under it (its own queue is full,
// so the send waits). After the stop (the main process's end, which also stops the command
// actor) that ends the actor with a debug line; without the stop it is an error.
TEST_F(DiskStatsActorTest, AQueueClosedAfterTheStopEndsTheActorQuietly) {
  settings(projects);
  struct Row {
    const char* name;
    bool stopped;
  };
  for (const Row row : {Row{"stopped", true}, Row{"running", false}}) {
    SCOPED_TRACE(row.name);
    log::Capture seen;
    async::CancellationToken actor_stop;
    async::Channel<store::GenericCommand> own{1};
    ASSERT_TRUE(own.sender.try_send(runtime::command_of(store::CommandKind(cmd::DiskStatsUpdate{}))));
    DiskStatsActorStart s{io.get_executor(), task_actor_runner(task_actor), store::store_view_new(store),
                          own.sender, clock, {}};
    s.stop = actor_stop;
    handle = spawn_disk_stats_actor(std::move(s));
    async::advance_and_run(io, clock, kFirstUpdateDelay);
    // The update is being handed on: its send waits for room.
    run_until([&] { return seen.contains(Level::Info, "Disk stats updated - Main volume: "); });
    if (row.stopped) actor_stop.cancel();
    own.receiver.close();
    run_until([&] {
      return seen.contains(Level::Debug, "Disk stats update ended by the shutdown: command channel closed") ||
             seen.contains(Level::Error, "Failed to update disk stats: ");
    });
    if (row.stopped) {
      EXPECT_EQ(seen.count(Level::Error, ""), 0u);
    } else {
      EXPECT_TRUE(seen.contains(Level::Error, "Failed to update disk stats: command channel closed"));
    }
    handle.reset();
  }
}

TEST_F(DiskStatsActorTest, AFailedReadIsLoggedAndTheNextUpdateMeasuresAgain) {
  // No folder chosen: the first update gets a folder that does not exist, the later ones the
  // real one.
  settings(std::nullopt);
  start({dir + "/missing", projects});
  async::advance_and_run(io, clock, kFirstUpdateDelay);
  // The failed update sends nothing; the immediate tick measures again.
  expect_volumes(next_update(), projects);
  EXPECT_EQ(logs.count(Level::Error, "Failed to update disk stats: "), 1u);
  EXPECT_TRUE(logs.contains(Level::Error, "Failed to get disk space information"));
  // The actor goes on serving.
  ASSERT_TRUE(wait(handle->request_update()));
  expect_volumes(next_update(), projects);
  EXPECT_EQ(updates, 2u);
}

}  // namespace
}  // namespace ostrel::app::actors::disk_stats
