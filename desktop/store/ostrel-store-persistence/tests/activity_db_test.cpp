// The activity database on real files: defaults, the round trip, the rows a save writes, and a
// damaged row that falls back to its default instead of stopping the activity for good.
#include <gtest/gtest.h>

#include "ostrel/log/log.hpp"
#include "ostrel/store/defaults.hpp"
#include "ostrel/store_persistence/activity.hpp"
#include "persistence_db.hpp"

namespace ostrel::store_persistence {
namespace {

namespace st = ::ostrel::store;
using namespace testing;

// Runs load and save on a database in a temporary directory and checks them from the side with raw
// SQL on the same path. The raw statements plant rows that a save would not write, such as invalid
// JSON or a NULL, and read back the exact text a save leaves. The directory object is declared
// first in each test, so it is destroyed after the database handle.
st::Activity loaded_default() {
  st::Activity a = st::app_new().activity;
  // A load marks its result as loaded, so the expected value needs the flag too.
  a.loaded = true;
  return a;
}

TEST(ActivityDb, NewDatabaseLoadsTheDefaults) {
  TempDir dir;
  auto db = open_db(dir / "activity.db", activity_migrations());
  auto a = load_activity_blocking(db);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, loaded_default());
}

TEST(ActivityDb, SaveWritesTheKeysAndLoadBringsThemBack) {
  TempDir dir;
  auto path = dir / "activity.db";
  auto db = open_db(path, activity_migrations());
  exec(path, "INSERT INTO recent_projects VALUES ('p', 'n', '/x', 1.0)");
  st::Activity a = st::app_new().activity;
  ASSERT_TRUE(save_activity_blocking(db, a));
  // Seven rows for an untouched activity: values that are not set, such as the background kinds,
  // get no row.
  EXPECT_EQ(query(path, "SELECT count(*) FROM activity"), (Rows{{"7"}}));
  // An empty list is stored as [] and does not lose its row.
  EXPECT_EQ(query(path, "SELECT value FROM activity WHERE key = 'latest_project_sources_configs'"), (Rows{{"[]"}}));
  // Rows another tool put into the recent projects table are gone after any save.
  EXPECT_EQ(query(path, "SELECT count(*) FROM recent_projects"), (Rows{{"0"}}));

  a.has_clicked_get_started = true;
  a.has_skipped_camera_permissions = true;
  a.has_closed_cursor_hidden_in_preview_tooltip = true;
  a.has_skipped_system_sound_permissions = true;  // not stored: false again at every start
  // One entry with a preferred source and one without, so that both a filled and an empty inner
  // list make the trip.
  a.latest_project_sources_configs = {{st::SourceKind::Screen{false}, {"display-1"}}, {st::SourceKind::Camera{}, {}}};
  a.latest_background_kind = st::BackgroundKind::Solid{{1, 2, 3}};
  a.latest_gradient_background_kind = st::BackgroundKind::Gradient{{1, 2, 3}, {4, 5, 6}};
  a.latest_solid_background_kind = st::BackgroundKind::Solid{{7, 8, 9}};
  a.latest_wallpaper_background_kind = st::BackgroundKind::Wallpaper{"w"};  // not stored
  ASSERT_TRUE(save_activity_blocking(db, a));
  // The 7 rows from before plus the solid, gradient and latest background kinds, now set, make 10.
  // The changed flags already had rows, and the wallpaper and system sound values add none.
  EXPECT_EQ(query(path, "SELECT count(*) FROM activity"), (Rows{{"10"}}));
  EXPECT_EQ(query(path, "SELECT count(*) FROM activity WHERE key = 'has_skipped_system_sound_permissions'"),
            (Rows{{"0"}}));
  // Compares the exact text, which pins the member names and their order in the stored form.
  EXPECT_EQ(query(path, "SELECT value FROM activity WHERE key = 'latest_project_sources_configs'"),
            (Rows{{R"([{"project_source_kind":{"kind":"Screen","is_window":false},"preferred_source_affinities":["display-1"]},)"
                   R"({"project_source_kind":{"kind":"Camera"},"preferred_source_affinities":[]}])"}}));

  auto loaded = load_activity_blocking(db);
  ASSERT_TRUE(loaded);
  st::Activity expected = a;
  expected.loaded = true;
  // The two values that are not stored come back as their defaults; everything else must equal
  // what was saved.
  expected.latest_wallpaper_background_kind = std::nullopt;
  expected.has_skipped_system_sound_permissions = false;
  EXPECT_EQ(*loaded, expected);
  expect_intact(path);
}

TEST(ActivityDb, StoredSystemSoundSkipOfAnEarlierVersionIsNotLoadedAndGoesWithTheNextSave) {
  TempDir dir;
  auto path = dir / "activity.db";
  auto db = open_db(path, activity_migrations());
  // The second row is a control: it must load, which shows that the first was passed over by
  // itself.
  exec(path,
       "INSERT INTO activity VALUES ('has_skipped_system_sound_permissions', 'true'),"
       "('has_skipped_camera_permissions', 'true')");
  auto a = load_activity_blocking(db);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_FALSE(a->has_skipped_system_sound_permissions);
  EXPECT_TRUE(a->has_skipped_camera_permissions);
  ASSERT_TRUE(save_activity_blocking(db, *a));
  EXPECT_EQ(query(path, "SELECT count(*) FROM activity WHERE key = 'has_skipped_system_sound_permissions'"),
            (Rows{{"0"}}));
}

TEST(ActivityDb, DamagedRowFallsBackToItsDefaultAndIsRewrittenByTheNextSave) {
  TempDir dir;
  auto path = dir / "activity.db";
  auto db = open_db(path, activity_migrations());
  // Three kinds of damage around one good row: text that is not JSON, JSON with an unknown kind,
  // and a NULL value.
  exec(path,
       "INSERT INTO activity VALUES ('has_clicked_get_started', 'yes'),"
       "('has_skipped_camera_permissions', 'true'),"
       "('latest_background_kind', '{\"kind\":\"Stripes\"}'),"
       "('has_skipped_microphone_permissions', NULL)");
  log::Capture logs;
  auto a = load_activity_blocking(db);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_TRUE(a->loaded);
  EXPECT_FALSE(a->has_clicked_get_started);
  EXPECT_TRUE(a->has_skipped_camera_permissions);
  EXPECT_FALSE(a->has_skipped_microphone_permissions);
  EXPECT_EQ(a->latest_background_kind, std::nullopt);
  // Only the start of the message is checked, up to the colon; the reader's own wording after it
  // may change.
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to deserialize activity has_clicked_get_started: "));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to deserialize activity latest_background_kind: "));
  ASSERT_TRUE(save_activity_blocking(db, *a));
  // The default has replaced the unreadable 'yes'.
  EXPECT_EQ(query(path, "SELECT value FROM activity WHERE key = 'has_clicked_get_started'"), (Rows{{"false"}}));
  // Cleared so that the second load is judged alone: no record at all means that the save left no
  // damaged row behind.
  logs.clear();
  ASSERT_TRUE(load_activity_blocking(db));
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace ostrel::store_persistence
