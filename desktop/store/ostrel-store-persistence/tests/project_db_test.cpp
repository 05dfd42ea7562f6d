// The project database on real files: its schema, upgrades of older files, loading with the
// fallbacks for NULL and older forms, saving, and the atomicity of a save.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ostrel/async/runtime.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/json.hpp"
#include "ostrel/store/defaults.hpp"
#include "ostrel/store/project_ops.hpp"
#include "ostrel/store_persistence/project.hpp"
#include "project_fixture.hpp"
#include "test_db.hpp"

namespace ostrel::store_persistence {
namespace {

namespace st = ::ostrel::store;
using sqlite_manager::open_database_and_migrate_blocking;
using sqlite_manager::SqliteManager;
using sqlite_manager::testing::exec;
using sqlite_manager::testing::file_bytes;
using sqlite_manager::testing::query;
using sqlite_manager::testing::sqlite3_cli;
using sqlite_manager::testing::TempDir;
using testing::make_project;
using Rows = std::vector<std::vector<std::string>>;

SqliteManager open_db(const std::filesystem::path& path) {
  auto db = open_database_and_migrate_blocking(path, project_migrations());
  EXPECT_TRUE(db) << (db ? "" : db.error().message);
  return db ? std::move(*db) : SqliteManager{};
}

Result<st::Project> load(const SqliteManager& db) {
  auto tx = db.begin_blocking();
  if (!tx) return std::unexpected(tx.error());
  return load_project_blocking(tx->connection());
}

std::vector<std::string> columns(const std::filesystem::path& db, const std::string& table) {
  std::vector<std::string> out;
  for (auto& row : query(db, "SELECT name FROM pragma_table_info('" + table + "')")) out.push_back(row[0]);
  return out;
}

TEST(ProjectSchema, FreshFileHasTheTablesColumnsAndMigrations) {
  TempDir dir;
  auto path = dir / "project.otproj";
  auto db = open_db(path);
  const std::vector<std::pair<std::string, std::vector<std::string>>> tables = {
      {"projects", {"id", "name", "render_target", "active_tool"}},
      {"scenes", {"id", "project_id", "seq", "name", "script"}},
      {"takes", {"id", "scene_id", "name", "started_at", "ended_at"}},
      {"clips", {"id", "take_id", "media", "source", "start_offset", "duration", "media_track"}},
      {"medias",
       {"id", "project_id", "kind", "status", "source", "project_source", "duration", "transcription_status",
        "hidden_cursor", "prefers_mirrored", "tracks", "audio_stats", "rotation"}},
      {"project_sources",
       {"id", "project_id", "name", "kind", "seq", "enabled", "preferred_source_affinities",
        "preferred_source_configuration"}},
      {"scene_timeline_segments",
       {"id", "scene_id", "start", "duration", "edited", "segment_group", "kind", "segment_order", "created_at"}},
      {"project_timeline",
       {"project_id", "background", "cursor_hide_camera_on_overlap", "cursor_style", "cursor_size_factor",
        "cursor_hide_when_still", "captions", "cursor_following_mode"}},
  };
  for (const auto& [table, cols] : tables) EXPECT_EQ(columns(path, table), cols) << table;
  EXPECT_EQ(query(path, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), (Rows{{"9"}}));
  EXPECT_EQ(query(path, "SELECT count(*), min(id), max(id) FROM _ostrel_migrations"), (Rows{{"26", "0", "25"}}));
  const auto list = project_migrations();
  auto rows = query(path, "SELECT sql FROM _ostrel_migrations ORDER BY id");
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i][0], list[i]);
  // The dropped column is gone.
  EXPECT_TRUE(query(path, "SELECT name FROM pragma_table_info('project_sources') WHERE name = 'preferred_source'").empty());
  if (auto out = sqlite3_cli(path, "PRAGMA integrity_check"); !out.empty()) {
    EXPECT_EQ(out, "ok\n");
  }
}

TEST(ProjectSchema, FileAtMigrationElevenIsUpgradedAndLoadsWithDefaults) {
  TempDir dir;
  auto path = dir / "old.otproj";
  auto all = project_migrations();
  {
    sqlite_manager::MigrationList first12(all.begin(), all.begin() + 12);
    ASSERT_TRUE(open_database_and_migrate_blocking(path, first12));
  }
  exec(path,
       "INSERT INTO projects (id, name) VALUES ('p', 'Old');"
       "INSERT INTO medias (id, project_id, kind, status, hidden_cursor) VALUES "
       "('m1', 'p', '{\"kind\":\"Audio\"}', '{\"kind\":\"Ready\"}', 2),"
       "('m2', 'p', NULL, '{\"kind\":\"Importing\",\"progress\":0.5}', NULL);"
       "INSERT INTO project_sources (id, project_id, name, kind, seq, enabled) VALUES "
       "('src', 'p', 'Mic', '{\"kind\":\"Microphone\"}', 'a0', 1);");
  auto db = open_db(path);
  EXPECT_EQ(query(path, "SELECT count(*) FROM _ostrel_migrations"), (Rows{{"26"}}));
  EXPECT_EQ(query(path, "SELECT render_target, active_tool FROM projects"), (Rows{{"NULL", "NULL"}}));
  EXPECT_EQ(query(path, "SELECT prefers_mirrored, tracks, audio_stats, rotation FROM medias WHERE id = 'm1'"),
            (Rows{{"NULL", "NULL", "NULL", "NULL"}}));

  log::Capture logs;
  auto project = load(db);
  ASSERT_TRUE(project) << project.error().message;
  EXPECT_EQ(project->name, "Old");
  EXPECT_EQ(project->render_target, (st::RenderTarget{"youtube", 1920, 1080}));
  EXPECT_EQ(project->active_tool, st::ActiveProjectTool::Script);
  EXPECT_EQ(project->timeline, st::project_timeline_default());
  EXPECT_EQ(project->timeline.background.main_kind,
            st::BackgroundKind{st::BackgroundKind::Wallpaper{"wallpaper-otwl-wp001-22"}});
  const auto& m1 = project->medias.at("m1");
  EXPECT_EQ(m1.tracks, std::vector<st::MediaTrack>{st::MediaTrack::Audio});
  EXPECT_EQ(m1.hidden_cursor, true);
  EXPECT_EQ(m1.prefers_mirrored, std::nullopt);
  const auto& m2 = project->medias.at("m2");
  EXPECT_TRUE(m2.tracks.empty());
  EXPECT_EQ(m2.status, st::MediaStatus{st::MediaStatus::Error{"Stuck in legacy importing status"}});
  EXPECT_EQ(m2.hidden_cursor, std::nullopt);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Media m2 has no tracks when falling back to legacy kind"));
  EXPECT_FALSE(logs.contains(log::Level::Warn, "Media m1"));
  const auto& src = project->sources.at("src");
  EXPECT_TRUE(src.preferred_source_affinities.empty());
  EXPECT_EQ(src.preferred_source_configuration, std::nullopt);
  EXPECT_EQ(src.kind, st::SourceKind{st::SourceKind::Microphone{}});
}

TEST(ProjectLoad, RowsAndColumnsThatFailOrFallBack) {
  struct Case {
    const char* what;
    const char* sql;       // run on a file holding the sample project
    bool loads;
    const char* error;     // part of the error text when it does not load
  };
  const Case cases[] = {
      {"no project row", "DELETE FROM projects", false, "no rows"},
      {"script that is not JSON", "UPDATE scenes SET script = 'not json' WHERE id = 's1'", false, "expected"},
      {"segment kind NULL", "UPDATE scene_timeline_segments SET kind = NULL WHERE id = 's1-zoom'", false, "EOF"},
      {"name stored as a blob", "UPDATE projects SET name = x'00'", false, "mismatched types"},
      {"started_at stored as text", "UPDATE takes SET started_at = 'x'", false, "mismatched types"},
      {"unknown cursor style", "UPDATE project_timeline SET cursor_style = '{\"kind\":\"Linux\"}'", false,
       "unknown variant"},
      {"clip naming no media", "UPDATE clips SET media = 'nothing'", true, ""},
      {"rows of another project", "INSERT INTO scenes (id, project_id, seq) VALUES ('other', 'p2', 'z')", true, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir / "p.otproj";
    auto db = open_db(path);
    ASSERT_TRUE(save_project_blocking(db, make_project()));
    exec(path, c.sql);
    auto project = load(db);
    EXPECT_EQ(project.has_value(), c.loads) << c.what;
    if (!project) {
      EXPECT_NE(project.error().message.find(c.error), std::string::npos) << c.what << ": " << project.error().message;
    } else {
      EXPECT_FALSE(project->scenes.contains("other")) << c.what;
    }
  }
}

TEST(ProjectLoad, TimelineRowOverlaysTheDefaults) {
  struct Case {
    const char* what;
    const char* sql;
    st::ProjectTimeline expected;
  };
  st::ProjectTimeline hidden = st::project_timeline_default();
  hidden.cursor_style = std::nullopt;
  st::ProjectTimeline flags = st::project_timeline_default();
  flags.cursor_hide_when_still = true;
  const Case cases[] = {
      {"no row", "DELETE FROM project_timeline", st::project_timeline_default()},
      {"every column NULL",
       "UPDATE project_timeline SET background = NULL, cursor_hide_camera_on_overlap = NULL, cursor_style = NULL, "
       "cursor_size_factor = NULL, cursor_hide_when_still = NULL, captions = NULL, cursor_following_mode = NULL",
       st::project_timeline_default()},
      {"hidden cursor",
       "UPDATE project_timeline SET background = NULL, cursor_hide_camera_on_overlap = NULL, cursor_style = "
       "'{\"kind\":\"Hidden\"}', cursor_size_factor = NULL, cursor_hide_when_still = NULL, captions = NULL, "
       "cursor_following_mode = NULL",
       hidden},
      {"a flag stored as 7",
       "UPDATE project_timeline SET background = NULL, cursor_hide_camera_on_overlap = 0, cursor_style = NULL, "
       "cursor_size_factor = NULL, cursor_hide_when_still = 7, captions = NULL, cursor_following_mode = NULL",
       flags},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir / "p.otproj";
    auto db = open_db(path);
    ASSERT_TRUE(save_project_blocking(db, make_project()));
    exec(path, c.sql);
    auto project = load(db);
    ASSERT_TRUE(project) << c.what << ": " << project.error().message;
    EXPECT_EQ(project->timeline, c.expected) << c.what;
  }
}

// Optional fields, each cleared on its own: the save writes NULL (or the listed text) in exactly
// that column and the load brings the same project back.
TEST(ProjectSaveLoad, RoundTripOverOptionalFields) {
  using Edit = void (*)(st::Project&);
  struct Case {
    const char* what;
    Edit edit;
    const char* check_sql;  // must give `expected`
    const char* expected;
  };
  const Case cases[] = {
      {"everything set", [](st::Project&) {}, "SELECT count(*) FROM scene_timeline_segments", "10"},
      {"scene without name", [](st::Project& p) { p.scenes.at("s1").name.reset(); },
       "SELECT name FROM scenes WHERE id = 's1'", "NULL"},
      {"scene without script", [](st::Project& p) { p.scenes.at("s1").script.reset(); },
       "SELECT script FROM scenes WHERE id = 's1'", "NULL"},
      {"take without end", [](st::Project& p) { p.scenes.at("s1").takes.at("s1-take").ended_at.reset(); },
       "SELECT ended_at FROM takes WHERE id = 's1-take'", "NULL"},
      {"clip without track", [](st::Project& p) { p.scenes.at("s1").takes.at("s1-take").clips.at("s1-clip").media_track.reset(); },
       "SELECT media_track FROM clips WHERE id = 's1-clip'", "NULL"},
      {"clip without duration", [](st::Project& p) { p.scenes.at("s1").takes.at("s1-take").clips.at("s1-clip").duration.reset(); },
       "SELECT duration FROM clips WHERE id = 's1-clip'", "NULL"},
      {"segment without group", [](st::Project& p) { p.scenes.at("s1").timeline.segments.at("s1-zoom").group.reset(); },
       "SELECT segment_group FROM scene_timeline_segments WHERE id = 's1-zoom'", "NULL"},
      {"source without configuration", [](st::Project& p) { p.sources.at("src-cam").preferred_source_configuration.reset(); },
       "SELECT preferred_source_configuration FROM project_sources WHERE id = 'src-cam'", "NULL"},
      {"source without affinities", [](st::Project& p) { p.sources.at("src-cam").preferred_source_affinities.clear(); },
       "SELECT preferred_source_affinities FROM project_sources WHERE id = 'src-cam'", "[]"},
      {"media without tracks", [](st::Project& p) { p.medias.at("media-1").tracks.clear(); },
       "SELECT tracks FROM medias", "[]"},
      {"media without duration", [](st::Project& p) { p.medias.at("media-1").duration.reset(); },
       "SELECT duration FROM medias", "NULL"},
      {"media without transcription", [](st::Project& p) { p.medias.at("media-1").transcription_status.reset(); },
       "SELECT transcription_status FROM medias", "NULL"},
      {"media without hidden cursor", [](st::Project& p) { p.medias.at("media-1").hidden_cursor.reset(); },
       "SELECT hidden_cursor FROM medias", "NULL"},
      {"media without mirroring", [](st::Project& p) { p.medias.at("media-1").prefers_mirrored.reset(); },
       "SELECT prefers_mirrored FROM medias", "NULL"},
      {"media without stats", [](st::Project& p) { p.medias.at("media-1").audio_stats.reset(); },
       "SELECT audio_stats FROM medias", "NULL"},
      {"media without rotation", [](st::Project& p) { p.medias.at("media-1").rotation.reset(); },
       "SELECT rotation FROM medias", "NULL"},
      {"media without source", [](st::Project& p) { p.medias.at("media-1").source.reset(); },
       "SELECT source FROM medias", "NULL"},
      {"timeline without captions", [](st::Project& p) { p.timeline.captions.reset(); },
       "SELECT captions FROM project_timeline", "NULL"},
      {"timeline without cursor style", [](st::Project& p) { p.timeline.cursor_style.reset(); },
       "SELECT cursor_style FROM project_timeline", R"({"kind":"Hidden"})"},
      {"render target without template", [](st::Project& p) { p.render_target.template_.reset(); },
       "SELECT render_target FROM projects", R"({"template":null,"width":1080,"height":1920})"},
      {"negative order and rotation", [](st::Project&) {},
       "SELECT segment_order || ',' || edited FROM scene_timeline_segments WHERE id = 's1-audio'", "-1,0"},
      {"booleans as integers", [](st::Project&) {},
       "SELECT enabled || ',' || hidden_cursor || ',' || prefers_mirrored || ',' || rotation FROM project_sources, "
       "medias WHERE project_sources.id = 'src-cam'",
       "1,1,0,-90"},
      {"older columns left NULL", [](st::Project&) {},
       "SELECT (SELECT count(*) FROM medias WHERE kind IS NULL) || ',' || (SELECT count(*) FROM clips WHERE source IS NULL)",
       "1,2"},
      {"no scenes, sources or media",
       [](st::Project& p) {
         p.scenes.clear();
         p.sources.clear();
         p.medias.clear();
       },
       "SELECT (SELECT count(*) FROM projects) || (SELECT count(*) FROM project_timeline) || (SELECT count(*) FROM "
       "scenes) || (SELECT count(*) FROM takes) || (SELECT count(*) FROM clips) || (SELECT count(*) FROM "
       "scene_timeline_segments) || (SELECT count(*) FROM medias) || (SELECT count(*) FROM project_sources)",
       "11000000"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir / "p.otproj";
    auto db = open_db(path);
    st::Project project = make_project();
    c.edit(project);
    auto saved = save_project_blocking(db, project);
    ASSERT_TRUE(saved) << c.what << ": " << saved.error().message;
    EXPECT_EQ(query(path, c.check_sql), (Rows{{c.expected}})) << c.what;
    auto loaded = load(db);
    ASSERT_TRUE(loaded) << c.what << ": " << loaded.error().message;
    EXPECT_EQ(*loaded, project) << c.what;
  }
}

TEST(ProjectSave, RebuildsEveryTableAndRepeatsItself) {
  TempDir dir;
  auto path = dir / "p.otproj";
  auto db = open_db(path);
  st::Project project = make_project();
  ASSERT_TRUE(save_project_blocking(db, project));
  const auto dump = [&] {
    Rows all;
    for (const char* t : {"projects", "scenes", "takes", "clips", "medias", "project_sources", "scene_timeline_segments",
                          "project_timeline"})
      for (auto& r : query(path, std::string("SELECT * FROM ") + t + " ORDER BY 1")) all.push_back(r);
    return all;
  };
  const Rows first = dump();
  ASSERT_TRUE(save_project_blocking(db, project));
  EXPECT_EQ(dump(), first);

  project.scenes.erase("s2");
  project.medias.clear();
  project.sources.erase("src-screen");
  project.scenes.at("s1").timeline.segments.erase("s1-blur");
  ASSERT_TRUE(save_project_blocking(db, project));
  EXPECT_EQ(query(path, "SELECT count(*) FROM scenes"), (Rows{{"1"}}));
  EXPECT_EQ(query(path, "SELECT count(*) FROM takes WHERE scene_id = 's2'"), (Rows{{"0"}}));
  EXPECT_EQ(query(path, "SELECT count(*) FROM clips WHERE take_id = 's2-take'"), (Rows{{"0"}}));
  EXPECT_EQ(query(path, "SELECT count(*) FROM scene_timeline_segments"), (Rows{{"4"}}));
  EXPECT_EQ(query(path, "SELECT count(*) FROM medias"), (Rows{{"0"}}));
  EXPECT_EQ(query(path, "SELECT id FROM project_sources"), (Rows{{"src-cam"}}));
  auto loaded = load(db);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, project);
  if (auto out = sqlite3_cli(path, "PRAGMA integrity_check"); !out.empty()) {
    EXPECT_EQ(out, "ok\n");
  }
  if (auto out = sqlite3_cli(path, "SELECT name FROM projects"); !out.empty()) {
    EXPECT_EQ(out, project.name + "\n");
  }
}

TEST(ProjectSave, DuplicateIdsAcrossScenesAreRefusedByNameAndKeepThePreviousSave) {
  struct Case {
    const char* what;
    void (*edit)(st::Project&);
    const char* message;
  };
  const Case cases[] = {
      {"segment id in two scenes",
       [](st::Project& p) {
         auto seg = p.scenes.at("s1").timeline.segments.at("s1-zoom");
         p.scenes.at("s2").timeline.segments.emplace("s1-zoom", seg);
       },
       "the segment id \"s1-zoom\" occurs more than once"},
      {"take id in two scenes",
       [](st::Project& p) {
         auto take = p.scenes.at("s1").takes.at("s1-take");
         take.clips.clear();
         p.scenes.at("s2").takes.emplace("s1-take", take);
       },
       "the take id \"s1-take\" occurs more than once"},
      {"clip id in two takes",
       [](st::Project& p) {
         auto clip = p.scenes.at("s1").takes.at("s1-take").clips.at("s1-clip");
         p.scenes.at("s2").takes.at("s2-take").clips.emplace("s1-clip", clip);
       },
       "the clip id \"s1-clip\" occurs more than once"},
      {"scene whose id field differs from its key",
       [](st::Project& p) { p.scenes.at("s2").id = "s1"; },
       "the scene id \"s1\" occurs more than once"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir / "p.otproj";
    auto db = open_db(path);
    ASSERT_TRUE(save_project_blocking(db, make_project()));
    const std::string before = file_bytes(path);
    st::Project bad = make_project();
    c.edit(bad);
    auto r = save_project_blocking(db, bad);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << c.what << ": " << r.error().message;
    EXPECT_EQ(file_bytes(path), before) << c.what;
    // Once the duplicate is gone the save goes through again.
    EXPECT_TRUE(save_project_blocking(db, make_project())) << c.what;
  }
}

TEST(ProjectSave, FailingInsertInTheMiddleLeavesThePreviousSave) {
  TempDir dir;
  auto path = dir / "p.otproj";
  auto db = open_db(path);
  ASSERT_TRUE(save_project_blocking(db, make_project()));
  // A trigger of the test makes one segment's INSERT fail half way through the save.
  exec(path,
       "CREATE TRIGGER refuse BEFORE INSERT ON scene_timeline_segments WHEN NEW.id = 's2-blur' "
       "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  const std::string before = file_bytes(path);
  st::Project changed = make_project();
  changed.name = "Changed";
  auto r = save_project_blocking(db, changed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "refused by the test");
  EXPECT_EQ(file_bytes(path), before);
  auto loaded = load(db);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, make_project());
}

// A save whose task went away before the commit rolls back instead of committing.
TEST(ProjectSave, AbandonedSaveRollsBack) {
  TempDir dir;
  auto path = dir / "p.otproj";
  auto db = open_db(path);
  ASSERT_TRUE(save_project_blocking(db, make_project()));
  const std::string before = file_bytes(path);
  st::Project changed = make_project();
  changed.name = "Changed";
  std::atomic<bool> abandoned = true;
  auto r = save_project_blocking(db, changed, &abandoned);
  ASSERT_FALSE(r);
  EXPECT_EQ(file_bytes(path), before);
  EXPECT_EQ(db.idle_connections(), db.open_connections());
}

// A save killed half way (the process dies with the transaction open) leaves the previous save:
// the rollback journal restores it when the file is next opened.
TEST(ProjectSave, ProcessKilledDuringASaveLeavesThePreviousSave) {
  TempDir dir;
  auto path = dir / "p.otproj";
  st::Project first = make_project();
  {
    auto db = open_db(path);
    ASSERT_TRUE(save_project_blocking(db, first));
  }
  // A large second version, so that the save takes a while.
  st::Project big = make_project();
  big.name = "Big";
  for (int i = 0; i < 400; ++i) {
    auto id = "x" + std::to_string(i);
    big.scenes.emplace(id, testing::make_scene(id, "b" + std::to_string(i)));
  }
  int interrupted = 0;  // kills that found a save's journal in place
  for (int attempt = 0; attempt < 5; ++attempt) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A pool of its own: nothing of the parent's connections is used here.
      auto db = open_database_and_migrate_blocking(path, project_migrations());
      if (!db) ::_exit(2);
      for (;;) (void)save_project_blocking(*db, big);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + attempt * 25));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    if (std::filesystem::exists(path.string() + "-journal")) ++interrupted;

    auto db = open_db(path);
    auto loaded = load(db);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_TRUE(*loaded == first || *loaded == big) << "attempt " << attempt << ": a mix of two saves";
    if (auto out = sqlite3_cli(path, "PRAGMA integrity_check"); !out.empty()) {
    EXPECT_EQ(out, "ok\n");
  }
    // Back to the first version for the next attempt.
    ASSERT_TRUE(save_project_blocking(db, first));
  }
  EXPECT_GT(interrupted, 0) << "no kill landed inside a save";
}

TEST(ProjectAsync, OpenSaveAndLoadOnARuntime) {
  TempDir dir;
  auto path = dir / "project.otproj";
  auto rt = async::Runtime::create({.worker_threads = 2});
  ASSERT_TRUE(rt);
  auto task = [](std::filesystem::path p) -> asio::awaitable<Result<st::Project>> {
    auto db = co_await open_project_database(p);
    if (!db) co_return std::unexpected(db.error());
    if (auto saved = co_await save_project(*db, make_project()); !saved) co_return std::unexpected(saved.error());
    auto tx = co_await sqlite_manager::acquire_connection(*db);
    if (!tx) co_return std::unexpected(tx.error());
    co_return co_await load_project(*tx);
  };
  auto loaded = (*rt)->block_on(task(path));
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, make_project());
  (*rt)->shutdown();
}

}  // namespace
}  // namespace ostrel::store_persistence
