// The settings and activity actors on real database files in temporary folders, driven through a
// real store manager on a small runtime: what they load and hand to the store, which batches make
// them save, and what a damaged value, a failed start and a failed save do. Every wait is on a
// log line or a channel, never on time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "ostrel/async/runtime.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/defaults.hpp"
#include "ostrel/store/manager.hpp"
#include "ostrel/store_persistence/activity.hpp"
#include "ostrel/store_persistence/settings.hpp"
#include "process/main/runtime/actors/activity/activity_actor.hpp"
#include "process/main/runtime/actors/settings/settings_actor.hpp"
#include "test_db.hpp"

namespace ostrel::app::actors {
namespace {

namespace fs = std::filesystem;
namespace st = ::ostrel::store;
using sqlite_manager::testing::exec;
using sqlite_manager::testing::query;
using sqlite_manager::testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// Wraps one patch kind in a record with an empty scope. The record shares ownership of an
// immutable patch, so copies of it point at the same patch.
st::GenericPatchRecord record_of(st::PatchKind kind) {
  st::GenericPatch patch{std::move(kind), st::Scope{}};
  return st::GenericPatchRecord{1, std::make_shared<const st::GenericPatch>(std::move(patch))};
}

// The two filters decide whether a batch makes an actor save, so a wrong answer here means a lost
// save or a needless one. Each must find its own patch at any position and ignore the other
// actor's.
TEST(StoreRecordFilters, FindTheirOwnNodeInABatch) {
  struct Row {
    const char* name;
    std::vector<st::PatchKind> batch;
    bool activity, settings;
  };
  const std::vector<Row> rows = {
      {"empty batch", {}, false, false},
      {"windows only", {st::WindowsPatch{}}, false, false},
      {"application node replacing the activity", {st::AppPatch{}}, false, false},
      {"activity among others", {st::WindowsPatch{}, st::ActivityPatch{}}, true, false},
      {"settings only", {st::SettingsPatch{}}, false, true},
      {"both", {st::SettingsPatch{}, st::WindowsPatch{}, st::ActivityPatch{}}, true, true},
  };
  for (const auto& row : rows) {
    st::StoreUpdate::Patch batch;
    for (const auto& kind : row.batch) batch.records.push_back(record_of(kind));
    EXPECT_EQ(activity::store_update_has_activity_patch(st::StoreUpdate(batch)), row.activity) << row.name;
    EXPECT_EQ(settings::store_update_has_settings_patch(st::StoreUpdate(batch)), row.settings) << row.name;
  }
  // A history change is another alternative of StoreUpdate and carries no patch records, so both
  // filters must answer false for it.
  st::StoreUpdate history(st::StoreUpdate::History{{"p", 1, 0}});
  EXPECT_FALSE(activity::store_update_has_activity_patch(history));
  EXPECT_FALSE(settings::store_update_has_settings_patch(history));
}

// A runtime of one worker, a store manager, the command queue that stands for the command actor,
// and a temporary folder for the database file.
class PersistingActor : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the destructor has shut the runtime down by then, and
  // lines logged by an ending actor still find the capture.
  log::Capture capture;
  TempDir dir;
  fs::path db = dir.path() / "app.db";
  std::unique_ptr<async::Runtime> runtime = std::move(*async::Runtime::create({.worker_threads = 1}));
  // The tests and the actor work on this one store. Resetting the handle is how a test takes the
  // store away from the actor.
  st::StoreManagerHandle manager = st::store_manager_new();
  async::Channel<st::GenericCommand> commands{64};

  ~PersistingActor() override {
    // Without its store the actor ends; the runtime then shuts down with nothing left running.
    manager.reset();
    runtime->shutdown();
  }

  // The returned function holds a copy of the path and not the fixture, so the actor can call it
  // on the worker thread at any time.
  std::function<folders::Result<fs::path>()> at_db() {
    return [path = db] { return folders::Result<fs::path>(path); };
  }
  // The path is handed over as a function, so that a test can make the lookup itself fail and not
  // just the opening of the file.
  void start_activity(std::function<folders::Result<fs::path>()> path) {
    runtime->spawn_detached(activity::run_activity_actor(manager, commands.sender, {std::move(path)}));
  }
  void start_settings(std::function<folders::Result<fs::path>()> path) {
    runtime->spawn_detached(settings::run_settings_actor(manager, commands.sender, {std::move(path)}));
  }
  // The next command the actor sent.
  st::GenericCommand next_command() {
    // Blocks until the actor has sent something. This is also the point of synchronisation at
    // start: the load command comes after the database was opened and read, so a test may query or
    // alter the file from here on. On a closed channel the check fails and an empty command is
    // returned, which the callers then catch as a null update.
    auto received = runtime->block_on(commands.receiver.recv());
    EXPECT_TRUE(received);
    return received ? std::move(*received) : st::GenericCommand{};
  }
  // Applies a command as the command actor would: the store changes and the batch is published.
  void apply(st::CommandKind kind) {
    st::GenericCommand command;
    command.kind = std::move(kind);
    // Waits until the command is applied, so batches reach the actor in the order of the apply()
    // calls. The ASSERT below leaves only this helper; the calling test goes on.
    auto applied = runtime->block_on(st::store_manager_apply_command(manager, std::move(command)));
    ASSERT_TRUE(applied);
  }
  // The count is the total of matching lines since the capture began, not since the previous wait:
  // a test that expects a second save asks for 2.
  bool wait_saved(std::string_view saved, size_t count) {
    return capture.wait_for(log::Level::Info, saved, count);
  }
};

// ---- activity ----

constexpr std::string_view kActivitySaved = "Activity updated and saved to storage.";

TEST_F(PersistingActor, ActivityFirstRunHandsTheDefaultsOverAndSavesOnlyAfterAnActivityChange) {
  // A row another tool put into the recent projects table: the first save takes it away.
  {
    // The migrations create the tables before the actor exists, so that a row can be inserted. The
    // block ends the connection before exec() uses the file.
    auto prepared = sqlite_manager::open_database_and_migrate_blocking(db, store_persistence::activity_migrations());
    ASSERT_TRUE(prepared);
  }
  exec(db, "INSERT INTO recent_projects VALUES ('p1', 'Demo', '/projects/Demo.otprojbundle', 2.5)");
  start_activity(at_db());

  auto loaded = next_command();
  const auto* update = loaded.kind.get_if<st::cmd::AppActivityUpdate>();
  ASSERT_NE(update, nullptr);
  // The actor marks what it hands over as loaded, which is the only difference from the defaults
  // of a new application.
  st::Activity expected = st::app_new().activity;
  expected.loaded = true;
  EXPECT_EQ(update->update, expected);
  EXPECT_FALSE(loaded.scope);
  // Loading alone writes nothing: the table exists but has no rows until the first save.
  EXPECT_EQ(query(db, "SELECT count(*) FROM activity"), (Rows{{"0"}}));

  // The replacement of the whole record and a history change write nothing; the first field
  // change writes the record.
  apply(std::move(loaded.kind));
  st::store_manager_publish_history(manager, "p1", st::History{});
  apply(st::cmd::AppActivityCursorHiddenInPreviewTooltipClose{});
  // The actor takes updates in order, so once the save for the third update is logged, the first
  // two have been handled. A single "Persisting" line then proves that neither of them started a
  // save.
  ASSERT_TRUE(wait_saved(kActivitySaved, 1));
  EXPECT_EQ(capture.count(log::Level::Info, "Persisting activity to storage..."), 1u);
  EXPECT_EQ(query(db, "SELECT value FROM activity WHERE key = 'has_closed_cursor_hidden_in_preview_tooltip'"),
            (Rows{{"true"}}));
  // An empty list is stored as "[]", while an unset background kind gets no row at all.
  EXPECT_EQ(query(db, "SELECT value FROM activity WHERE key = 'latest_project_sources_configs'"), (Rows{{"[]"}}));
  EXPECT_EQ(query(db, "SELECT count(*) FROM activity WHERE key LIKE 'latest_%background_kind'"), (Rows{{"0"}}));
  EXPECT_EQ(query(db, "SELECT count(*) FROM recent_projects"), (Rows{{"0"}}));
}

// Writes a record with the same save function the actor uses, then starts the actor on that file.
// Two of the fields set here must not survive the restart, and the rest must come back unchanged.
TEST_F(PersistingActor, ActivityRestartBringsBackTheStoredValuesOnly) {
  st::Activity before = st::app_new().activity;
  before.has_clicked_get_started = true;
  before.has_skipped_camera_permissions = true;
  before.has_skipped_system_sound_permissions = true;  // not kept: false again at every start
  before.latest_project_sources_configs = {{st::SourceKind::Camera{}, {"cam-1"}}};
  before.latest_gradient_background_kind = st::BackgroundKind::Gradient{{1, 2, 3}, {4, 5, 6}};
  before.latest_wallpaper_background_kind = st::BackgroundKind::Wallpaper{"w"};  // not kept
  {
    auto prepared = sqlite_manager::open_database_and_migrate_blocking(db, store_persistence::activity_migrations());
    ASSERT_TRUE(prepared);
    ASSERT_TRUE(store_persistence::save_activity_blocking(*prepared, before));
  }
  start_activity(at_db());
  auto loaded = next_command();
  const auto* update = loaded.kind.get_if<st::cmd::AppActivityUpdate>();
  ASSERT_NE(update, nullptr);
  // Built from the saved record, so that each field not named below is checked for an exact round
  // trip. The three exceptions are the loaded flag, the wallpaper and the system sound permission.
  st::Activity expected = before;
  expected.loaded = true;
  expected.latest_wallpaper_background_kind.reset();
  expected.has_skipped_system_sound_permissions = false;
  EXPECT_EQ(update->update, expected);
}

TEST_F(PersistingActor, ActivityDamagedValueFallsBackForThatKeyAloneAndTheNextSaveRewritesIt) {
  {
    auto prepared = sqlite_manager::open_database_and_migrate_blocking(db, store_persistence::activity_migrations());
    ASSERT_TRUE(prepared);
  }
  // One good row and one that is not JSON: the good one must load although its neighbour cannot be
  // parsed.
  exec(db, "INSERT INTO activity VALUES ('has_clicked_get_started', 'true'), ('latest_background_kind', '{not json')");
  start_activity(at_db());
  auto loaded = next_command();
  const auto* update = loaded.kind.get_if<st::cmd::AppActivityUpdate>();
  ASSERT_NE(update, nullptr);
  EXPECT_TRUE(update->update.loaded);
  EXPECT_TRUE(update->update.has_clicked_get_started);
  EXPECT_FALSE(update->update.latest_background_kind);
  // The error names the damaged key, yet the start as a whole does not count as failed.
  EXPECT_TRUE(capture.contains(log::Level::Error, "latest_background_kind"));
  EXPECT_FALSE(capture.contains(log::Level::Error, "Failed to initialize activity actor"));

  // Puts the loaded record into the store, since a save writes what the store holds. The
  // unreadable background kind is unset there, so the next save leaves no row for it, while
  // has_clicked_get_started is written back as "true".
  apply(std::move(loaded.kind));
  apply(st::cmd::AppActivityCursorHiddenInPreviewTooltipClose{});
  ASSERT_TRUE(wait_saved(kActivitySaved, 1));
  EXPECT_EQ(query(db, "SELECT count(*) FROM activity WHERE key = 'latest_background_kind'"), (Rows{{"0"}}));
  EXPECT_EQ(query(db, "SELECT value FROM activity WHERE key = 'has_clicked_get_started'"), (Rows{{"true"}}));
}

// A failed save must not end the actor, and the change it was meant to write must not be lost.
TEST_F(PersistingActor, ActivityFailedSaveIsLoggedAndTheNextChangeSavesAgain) {
  start_activity(at_db());
  auto loaded = next_command();
  apply(std::move(loaded.kind));
  // Renaming the table makes the save fail while the database stays open and valid. Applying the
  // loaded record before this wrote nothing, so no save is under way during the rename.
  exec(db, "ALTER TABLE activity RENAME TO activity_away");
  apply(st::cmd::AppActivityCursorHiddenInPreviewTooltipClose{});
  // The failure has to be logged before the table gets its name back; otherwise the save could
  // still find the table and succeed.
  ASSERT_TRUE(capture.wait_for(log::Level::Error, "Failed to save activity to storage: "));
  EXPECT_EQ(query(db, "SELECT count(*) FROM activity_away"), (Rows{{"0"}}));
  exec(db, "ALTER TABLE activity_away RENAME TO activity");
  st::BackgroundKind solid = st::BackgroundKind::Solid{{9, 9, 9}};
  // This changes only the background kind, but the save writes the whole record from the store.
  // The tooltip flag from the failed save therefore reaches the file as well.
  apply(st::cmd::AppActivityLatestBackgroundKindUpdate{solid});
  ASSERT_TRUE(wait_saved(kActivitySaved, 1));
  EXPECT_EQ(query(db, "SELECT value FROM activity WHERE key = 'has_closed_cursor_hidden_in_preview_tooltip'"),
            (Rows{{"true"}}));
  EXPECT_EQ(query(db, "SELECT count(*) FROM activity WHERE key = 'latest_background_kind'"), (Rows{{"1"}}));
}

// Two ways to fail for each actor: the folder lookup returns an error, or the file it names is no
// database. The first pins the full message with its cause, the second only the start of it, as
// the rest comes from opening the file.
TEST_F(PersistingActor, FailedStartsEndTheActorWithTheirReasonAndSendNothing) {
  struct Row {
    const char* name;
    bool activity;
    std::function<folders::Result<fs::path>()> path;
    std::function<void(const fs::path&)> prepare;
    const char* logged;
  };
  const fs::path garbage = dir.path() / "garbage.db";
  const std::vector<Row> rows = {
      {"activity without a runtime folder", true, [] { return folders::Result<fs::path>(std::unexpected(folders::FolderError{"no home", {}})); },
       nullptr,
       "Failed to initialize activity actor: Failed to obtain the path for the activity storage database file.: no home"},
      {"settings without a runtime folder", false, [] { return folders::Result<fs::path>(std::unexpected(folders::FolderError{"no home", {}})); },
       nullptr,
       "Failed to initialize settings actor: Failed to obtain the path for the settings storage database file.: no home"},
      {"activity file that is no database", true, [garbage] { return folders::Result<fs::path>(garbage); },
       [](const fs::path& p) { std::ofstream(p) << std::string(4096, 'x'); }, "Failed to initialize activity actor: "},
      {"settings file that is no database", false, [garbage] { return folders::Result<fs::path>(garbage); },
       [](const fs::path& p) { std::ofstream(p) << std::string(4096, 'x'); }, "Failed to initialize settings actor: "},
  };
  for (const auto& row : rows) {
    // Rows without a preparation have an empty function, which must not be called. The others fill
    // the file with 4096 letters, which is no SQLite header.
    if (row.prepare) row.prepare(garbage);
    if (row.activity) start_activity(row.path);
    else start_settings(row.path);
    ASSERT_TRUE(capture.wait_for(log::Level::Error, row.logged, 1)) << row.name;
    // Exactly one error for each row. The capture is cleared below because all rows share it, and
    // the first activity failure would otherwise satisfy the wait of the third row.
    EXPECT_EQ(capture.count(log::Level::Error, "Failed to initialize"), 1u) << row.name;
    capture.clear();
  }
  // By now all four actors have logged their failure, so an empty queue shows that none of them
  // sent a load command first.
  EXPECT_FALSE(commands.receiver.try_recv());
}

TEST_F(PersistingActor, ClosedCommandQueueAtStartEndsTheActor) {
  // Closed before the actor starts, so the settings load normally and only handing them over
  // fails. That counts as a failed start too.
  commands.receiver.close();
  start_settings(at_db());
  ASSERT_TRUE(capture.wait_for(log::Level::Error, "Failed to initialize settings actor: channel closed"));
}

TEST_F(PersistingActor, StoreGoneEndsTheLoop) {
  start_activity(at_db());
  // Waiting for the load command shows that the actor got past its start, so the reset below ends
  // the update loop and not the initialisation. The command need not be applied for this.
  auto loaded = next_command();
  manager.reset();
  ASSERT_TRUE(capture.wait_for(log::Level::Error, "Failed to receive store update in activity actor: Closed"));
}

// ---- settings ----

constexpr std::string_view kSettingsSaved = "Settings updated and saved to storage.";

// The counterpart of the activity first run: the defaults are handed over without touching the
// table, and one changed setting then writes the row of every setting.
TEST_F(PersistingActor, SettingsFirstRunWritesAllRowsAtTheFirstChangeOnly) {
  start_settings(at_db());
  auto loaded = next_command();
  const auto* update = loaded.kind.get_if<st::cmd::SettingsUpdate>();
  ASSERT_NE(update, nullptr);
  st::Settings expected = store_persistence::settings_default();
  expected.loaded = true;
  EXPECT_EQ(update->settings, expected);
  EXPECT_EQ(query(db, "SELECT count(*) FROM settings"), (Rows{{"0"}}));

  // Putting the loaded settings into the store does not trigger a save: after the toggle there is
  // just one "Persisting" line.
  apply(std::move(loaded.kind));
  apply(st::cmd::SettingsShowTimelineDiagnosticsToggle{});
  ASSERT_TRUE(wait_saved(kSettingsSaved, 1));
  EXPECT_EQ(capture.count(log::Level::Info, "Persisting settings to storage..."), 1u);
  // All 29 rows appear although one value was toggled, because a save writes the complete
  // settings.
  EXPECT_EQ(query(db, "SELECT count(*) FROM settings"), (Rows{{"29"}}));
  // The toggle inverts the default, so the expected text is derived from it: a default of true
  // must be stored as "false".
  EXPECT_EQ(query(db, "SELECT value FROM settings WHERE key = 'show_timeline_diagnostics'"),
            (Rows{{expected.show_timeline_diagnostics ? "false" : "true"}}));
}

// Shows that the patches only signal a change: the ten published here are empty, and the saved
// value can come from nowhere but the store.
TEST_F(PersistingActor, SettingsBatchOfManyPatchesSavesOnceWhatTheStoreHolds) {
  start_settings(at_db());
  auto loaded = next_command();
  apply(std::move(loaded.kind));
  {
    // The store changes without a batch; then one batch of ten settings patches arrives.
    auto store = runtime->block_on(manager->store->write());
    // Changed directly under the write lock, so no batch tells the actor about it. The lock is
    // released at the end of this block, before the batch that makes the actor read the store.
    store->root.settings.override_projects_dir = "/elsewhere";
  }
  std::vector<st::GenericPatchRecord> batch;
  // Ten patches in one batch must lead to one save; saving for each patch would give ten.
  for (int i = 0; i < 10; ++i) batch.push_back(record_of(st::SettingsPatch{}));
  st::store_manager_publish_patches(manager, batch);
  // A later batch without settings patches writes nothing more.
  st::store_manager_publish_patches(manager, {record_of(st::WindowsPatch{})});
  // Serves as an end marker. Its save comes after the windows batch has been handled, so a total
  // of two, one for the ten patches and one for this toggle, proves that the windows batch caused
  // none.
  apply(st::cmd::SettingsShowTimelineDiagnosticsToggle{});
  ASSERT_TRUE(wait_saved(kSettingsSaved, 2));
  EXPECT_EQ(capture.count(log::Level::Info, "Persisting settings to storage..."), 2u);
  // Values are stored as JSON, so a string keeps its quotes in the column.
  EXPECT_EQ(query(db, "SELECT value FROM settings WHERE key = 'override_projects_dir'"), (Rows{{"\"/elsewhere\""}}));
}

TEST_F(PersistingActor, SettingsDamagedValueKeepsItsDefaultAndTheOthersLoad) {
  {
    auto prepared = sqlite_manager::open_database_and_migrate_blocking(db, store_persistence::settings_migrations());
    ASSERT_TRUE(prepared);
  }
  // Unlike the broken text in the activity test, "sixty" in quotes is valid JSON but a string
  // where a number is expected. Only that key falls back to its default; the folder in the other
  // row still loads.
  exec(db, "INSERT INTO settings VALUES ('override_projects_dir', '\"/mine\"'), ('export_video_fps', '\"sixty\"')");
  start_settings(at_db());
  auto loaded = next_command();
  const auto* update = loaded.kind.get_if<st::cmd::SettingsUpdate>();
  ASSERT_NE(update, nullptr);
  EXPECT_TRUE(update->settings.loaded);
  EXPECT_EQ(update->settings.override_projects_dir, std::optional<std::string>("/mine"));
  EXPECT_EQ(update->settings.export_video_fps, store_persistence::settings_default().export_video_fps);
}

}  // namespace
}  // namespace ostrel::app::actors
