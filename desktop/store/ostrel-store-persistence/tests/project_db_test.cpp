// The project database on real files: its schema, upgrades of older files, loading with the
// fallbacks for NULL and older forms, saving, and the atomicity of a save.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "ostrel/async/runtime.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/json.hpp"
#include "ostrel/store/defaults.hpp"
#include "ostrel/store/project_ops.hpp"
#include "ostrel/store_persistence/project.hpp"
#include "../src/insert_batch.hpp"
#include "ostrel/store_persistence/mappings.hpp"
#include "project_fixture.hpp"
#include "persistence_db.hpp"

namespace ostrel::store_persistence {
namespace {

namespace st = ::ostrel::store;
using sqlite_manager::open_database_and_migrate_blocking;
using namespace testing;

// Opens through the project's own entry point, which also checks the file for damage, as opposed
// to open_db, which only migrates. A failure marks the test as failed and yields an empty handle;
// EXPECT is used because the ASSERT macros cannot return from a function with a result.
SqliteManager open_project(const std::filesystem::path& path) {
  auto db = open_project_database_blocking(path);
  EXPECT_TRUE(db) << (db ? "" : db.error().message);
  return db ? std::move(*db) : SqliteManager{};
}

// Loads over a connection of the pool inside a transaction that is never committed, as it only
// reads. Failing to get the connection and failing to load come back through the same Result, so
// callers have one thing to test.
Result<st::Project> load(const SqliteManager& db) {
  auto tx = db.begin_blocking();
  if (!tx) return std::unexpected(tx.error());
  return load_project_blocking(tx->connection());
}

// Empties the root page of an index in the file itself (its cell count set to 0): the index no
// longer reaches the rows of its table, and lookups through it find nothing. The index must fit
// one leaf page.
void drop_index_entries(const std::filesystem::path& file, const std::string& index) {
  // SQLite records for each index the number of the page where its tree starts. Together with the
  // page size this gives the place in the file.
  const auto root = query(file, "SELECT rootpage FROM sqlite_master WHERE name = '" + index + "'");
  const auto size = query(file, "PRAGMA page_size");
  // Exactly one row means the name was found, so root[0][0] below exists.
  ASSERT_EQ(root.size(), 1u);
  const std::streamoff page = std::stoll(root[0][0]);
  // Page 1 begins with the 100-byte file header, so its tree header is not at the start of the
  // page. The offsets used below hold for the later pages only.
  ASSERT_GT(page, 1);
  // Opening for both reading and writing keeps the existing content; opening for output alone
  // would cut the file to nothing.
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  // Pages are numbered from 1, so page 5 of a file with 4096-byte pages starts at byte 4 * 4096 =
  // 16384.
  const std::streamoff at = (page - 1) * std::stoll(size[0][0]);
  f.seekg(at);
  char header[5] = {};
  // In SQLite's page header byte 0 is the page type, with 0x0a for a leaf of an index, and bytes 3
  // and 4 hold the number of cells, high byte first.
  f.read(header, sizeof header);
  ASSERT_EQ(header[0], 0x0a) << "not a leaf index page";
  // A count of zero would mean there is nothing to take away, and the test would then prove
  // nothing about damage.
  ASSERT_NE(header[3] | header[4], 0) << "the index is empty already";
  // The write position is set anew because a file stream needs a seek between reading and writing.
  // Only the two count bytes change; the cells themselves stay on the page, which the count now
  // says are not there.
  f.seekp(at + 3);
  f.write("\0\0", 2);
  ASSERT_TRUE(f.good());
}

// The table function gives the columns in their declared order, so comparing this list checks the
// order as well as the names. A table that does not exist gives an empty list, not an error.
std::vector<std::string> columns(const std::filesystem::path& db, const std::string& table) {
  std::vector<std::string> out;
  for (auto& row : query(db, "SELECT name FROM pragma_table_info('" + table + "')")) out.push_back(row[0]);
  return out;
}

// Opening a path that does not exist yet creates the file and runs the whole migration list, so
// this checks the sum of all migrations and not a single schema text.
TEST(ProjectSchema, FreshFileHasTheTablesColumnsAndMigrations) {
  TempDir dir;
  auto path = dir / "project.otproj";
  auto db = open_project(path);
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
  // The eight tables listed above and the migrations table make nine, so a helper table left
  // behind by a migration would show here.
  EXPECT_EQ(query(path, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), (Rows{{"9"}}));
  // Ids start at 0, so 26 migrations end at id 25.
  EXPECT_EQ(query(path, "SELECT count(*), min(id), max(id) FROM _ostrel_migrations"), (Rows{{"26", "0", "25"}}));
  const auto list = project_migrations();
  auto rows = query(path, "SELECT sql FROM _ostrel_migrations ORDER BY id");
  // The file keeps the SQL text of each applied migration, and row i has to match entry i of the
  // list. Changing or reordering entries in the list thus no longer agrees with what files have
  // recorded.
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i][0], list[i]);
  // The dropped column is gone.
  EXPECT_TRUE(query(path, "SELECT name FROM pragma_table_info('project_sources') WHERE name = 'preferred_source'").empty());
  expect_intact(path);
}

TEST(ProjectSchema, FileAtMigrationElevenIsUpgradedAndLoadsWithDefaults) {
  TempDir dir;
  auto path = dir / "old.otproj";
  auto all = project_migrations();
  {
    // The first 12 entries are ids 0 to 11, which gives a file as it stood at migration eleven.
    sqlite_manager::MigrationList first12(all.begin(), all.begin() + 12);
    ASSERT_TRUE(open_database_and_migrate_blocking(path, first12));
  }
  // The rows are chosen for the fallbacks: m1 has an older kind and a hidden_cursor of 2, m2 has
  // no kind and is still importing, and the source has neither affinities nor a configuration.
  exec(path,
       "INSERT INTO projects (id, name) VALUES ('p', 'Old');"
       "INSERT INTO medias (id, project_id, kind, status, hidden_cursor) VALUES "
       "('m1', 'p', '{\"kind\":\"Audio\"}', '{\"kind\":\"Ready\"}', 2),"
       "('m2', 'p', NULL, '{\"kind\":\"Importing\",\"progress\":0.5}', NULL);"
       "INSERT INTO project_sources (id, project_id, name, kind, seq, enabled) VALUES "
       "('src', 'p', 'Mic', '{\"kind\":\"Microphone\"}', 'a0', 1);");
  // This second opening finds 12 migrations recorded and applies the other 14, which brings the
  // count to 26.
  auto db = open_project(path);
  EXPECT_EQ(query(path, "SELECT count(*) FROM _ostrel_migrations"), (Rows{{"26"}}));
  // The old rows gave no value for these columns, so they hold NULL after the upgrade. The query
  // helper shows an SQL NULL as the text NULL.
  EXPECT_EQ(query(path, "SELECT render_target, active_tool FROM projects"), (Rows{{"NULL", "NULL"}}));
  EXPECT_EQ(query(path, "SELECT prefers_mirrored, tracks, audio_stats, rotation FROM medias WHERE id = 'm1'"),
            (Rows{{"NULL", "NULL", "NULL", "NULL"}}));

  // The capture has to exist before the load, because the warnings checked further down are logged
  // while the project is read.
  log::Capture logs;
  auto project = load(db);
  ASSERT_TRUE(project) << project.error().message;
  EXPECT_EQ(project->name, "Old");
  // A NULL render target and a NULL tool are not errors: each is replaced by the default listed
  // here.
  EXPECT_EQ(project->render_target, (st::RenderTarget{"youtube", 1920, 1080}));
  EXPECT_EQ(project->active_tool, st::ActiveProjectTool::Script);
  EXPECT_EQ(project->timeline, st::project_timeline_default());
  EXPECT_EQ(project->timeline.background.main_kind,
            st::BackgroundKind{st::BackgroundKind::Wallpaper{"wallpaper-otwl-wp001-22"}});
  const auto& m1 = project->medias.at("m1");
  // With no tracks stored, the older kind column supplies them, so the kind Audio becomes a list
  // with one audio track.
  EXPECT_EQ(m1.tracks, std::vector<st::MediaTrack>{st::MediaTrack::Audio});
  // Any number other than 0 counts as true, here 2. A NULL stays an empty optional and does not
  // turn into false, as the next line and m2 show.
  EXPECT_EQ(m1.hidden_cursor, true);
  EXPECT_EQ(m1.prefers_mirrored, std::nullopt);
  const auto& m2 = project->medias.at("m2");
  // m2 has neither tracks nor an older kind to derive them from. The load still succeeds, with an
  // empty list and a warning that names the media.
  EXPECT_TRUE(m2.tracks.empty());
  // An import cannot go on after the file was closed and reopened, so the load turns the stored
  // Importing status into an error. The progress of 0.5 is dropped.
  EXPECT_EQ(m2.status, st::MediaStatus{st::MediaStatus::Error{"Stuck in legacy importing status"}});
  EXPECT_EQ(m2.hidden_cursor, std::nullopt);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Media m2 has no tracks when falling back to legacy kind"));
  // Falling back to the kind is normal for an older file and must stay silent when it yields a
  // track.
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
  // Most entries put a value of the wrong storage type into one column. SQLite allows that, so the
  // reader has to check the type, and its message names the column, the expected type and the
  // found type. The entries that load show what is tolerated: NULL in several segment columns, a
  // clip whose media does not exist, and scenes of another project.
  const Case cases[] = {
      {"no project row", "DELETE FROM projects", false, "no rows"},
      {"script that is not JSON", "UPDATE scenes SET script = 'not json' WHERE id = 's1'", false, "expected"},
      {"segment kind NULL", "UPDATE scene_timeline_segments SET kind = NULL WHERE id = 's1-zoom'", false, "EOF"},
      {"name stored as a blob", "UPDATE projects SET name = x'00'", false, "mismatched types"},
      {"started_at stored as text", "UPDATE takes SET started_at = 'x'", false,
       "decoding column \"started_at\": mismatched types; expected REAL, found TEXT"},
      {"segment order stored as a real", "UPDATE scene_timeline_segments SET segment_order = 1.5", false,
       "decoding column \"segment_order\": mismatched types; expected INTEGER, found REAL"},
      {"edited stored as text", "UPDATE scene_timeline_segments SET edited = 'yes'", false,
       "decoding column \"edited\": mismatched types; expected INTEGER, found TEXT"},
      {"segment kind stored as a blob", "UPDATE scene_timeline_segments SET kind = x'7b7d'", false,
       "decoding column \"kind\": mismatched types; expected TEXT, found BLOB"},
      {"segment id stored as a blob", "UPDATE scene_timeline_segments SET id = x'00' WHERE id = 's1-zoom'", false,
       "decoding column \"id\": mismatched types; expected TEXT, found BLOB"},
      {"clip duration stored as text", "UPDATE clips SET duration = 'long'", false,
       "decoding column \"duration\": mismatched types; expected REAL, found TEXT"},
      {"segment start, order, edited and group NULL",
       "UPDATE scene_timeline_segments SET start = NULL, segment_order = NULL, edited = NULL, segment_group = NULL",
       true, ""},
      {"unknown cursor style", "UPDATE project_timeline SET cursor_style = '{\"kind\":\"Linux\"}'", false,
       "unknown variant"},
      {"clip naming no media", "UPDATE clips SET media = 'nothing'", true, ""},
      {"rows of another project", "INSERT INTO scenes (id, project_id, seq) VALUES ('other', 'p2', 'z')", true, ""},
  };
  // Each case gets a file of its own, so the damage of one cannot reach the next. The project is
  // saved first and then altered from outside the pool.
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir / "p.otproj";
    auto db = open_project(path);
    ASSERT_TRUE(save_project_blocking(db, make_project()));
    exec(path, c.sql);
    auto project = load(db);
    // The branch below follows what the load really did, not what the case expected, so error()
    // and the project are each used only when they exist.
    EXPECT_EQ(project.has_value(), c.loads) << c.what;
    if (!project) {
      EXPECT_NE(project.error().message.find(c.error), std::string::npos) << c.what << ": " << project.error().message;
    } else {
      // The last case adds a scene that belongs to project p2; the load selects by project, so it
      // must not turn up among the scenes.
      EXPECT_FALSE(project->scenes.contains("other")) << c.what;
    }
  }
}

// Child rows reach their owners whatever order the table holds them in: owners interleaved,
// rows of no owner of the project (another id, NULL, a blob) between them.
TEST(ProjectLoad, ChildRowsInAnyOrderGoToTheirOwners) {
  TempDir dir;
  auto path = dir / "p.otproj";
  auto db = open_project(path);
  const st::Project project = make_project();
  ASSERT_TRUE(save_project_blocking(db, project));
  // Copying the rows aside and inserting them again in pieces sets their order in the table: some
  // of s1, some of s2, then the rest of each, with a stray row between the pieces. The strays hold
  // a kind that is not JSON, so the load can succeed only if it passes over them before it decodes
  // that column.
  exec(path,
       "CREATE TABLE kept AS SELECT * FROM scene_timeline_segments;"
       "DELETE FROM scene_timeline_segments;"
       "INSERT INTO scene_timeline_segments SELECT * FROM kept WHERE scene_id = 's1' AND id LIKE '%video%';"
       "INSERT INTO scene_timeline_segments (id, scene_id, kind) VALUES ('x1', 'ghost', 'not json');"
       "INSERT INTO scene_timeline_segments SELECT * FROM kept WHERE scene_id = 's2' AND id LIKE '%video%';"
       "INSERT INTO scene_timeline_segments (id, scene_id, kind) VALUES ('x2', NULL, 'not json');"
       "INSERT INTO scene_timeline_segments SELECT * FROM kept WHERE scene_id = 's1' AND id NOT LIKE '%video%';"
       "INSERT INTO scene_timeline_segments (id, scene_id, kind) VALUES ('x3', x'7331', 'not json');"
       "INSERT INTO scene_timeline_segments SELECT * FROM kept WHERE scene_id = 's2' AND id NOT LIKE '%video%';"
       "CREATE TABLE kept_clips AS SELECT * FROM clips;"
       "DELETE FROM clips;"
       "INSERT INTO clips SELECT * FROM kept_clips WHERE take_id = 's2-take';"
       "INSERT INTO clips (id, take_id, media) VALUES ('c-ghost', 'ghost-take', 'm');"
       "INSERT INTO clips SELECT * FROM kept_clips WHERE take_id = 's1-take';");
  // The sample has 10 segments and 3 strays were added. A different number would mean that the
  // LIKE conditions lost or doubled a row, and the comparison below would be about something else.
  ASSERT_EQ(query(path, "SELECT count(*) FROM scene_timeline_segments"), (Rows{{"13"}}));
  auto loaded = load(db);
  ASSERT_TRUE(loaded) << loaded.error().message;
  // Comparing whole projects shows both that no child row went missing and that no stray found its
  // way in.
  EXPECT_EQ(*loaded, project);
}

TEST(ProjectLoad, TimelineRowOverlaysTheDefaults) {
  struct Case {
    const char* what;
    const char* sql;
    st::ProjectTimeline expected;
  };
  // Each expectation starts from the defaults and changes one field, so it also states that the
  // other columns, left NULL, fall back to their defaults.
  st::ProjectTimeline hidden = st::project_timeline_default();
  hidden.cursor_style = std::nullopt;
  st::ProjectTimeline flags = st::project_timeline_default();
  flags.cursor_hide_when_still = true;
  // NULL in cursor_style means the default style, so having no cursor needs a text of its own, the
  // kind Hidden, which loads as an empty optional. The stored 7 reads as true like any number
  // other than 0.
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
    auto db = open_project(path);
    // The sample's timeline differs from the default one, so a value of the sample that wrongly
    // survived the statement would show in the comparison.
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
  // The edits are lambdas without captures, which is what lets them convert to the plain function
  // pointer `edit`.
  struct Case {
    const char* what;
    Edit edit;
    const char* check_sql;  // must give `expected`
    const char* expected;
  };
  // Empty lists are written as [] and not as NULL, because NULL tracks would make the load fall
  // back to the older kind column. For the same reason a missing cursor style is written as
  // Hidden: NULL would come back as the default style. Queries without a WHERE rely on the sample
  // having a single media row.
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
         // Takes, clips and segments live inside the scenes, so clearing these three containers
         // empties six tables. One row each remains in projects and project_timeline, which gives
         // 11 followed by six zeros.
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
    auto db = open_project(path);
    st::Project project = make_project();
    c.edit(project);
    auto saved = save_project_blocking(db, project);
    ASSERT_TRUE(saved) << c.what << ": " << saved.error().message;
    // The column is checked before the load, since a wrong text that the reader happens to undo
    // would pass the round trip alone.
    EXPECT_EQ(query(path, c.check_sql), (Rows{{c.expected}})) << c.what;
    auto loaded = load(db);
    ASSERT_TRUE(loaded) << c.what << ": " << loaded.error().message;
    // The comparison is with the edited project, so a cleared field must come back cleared and not
    // filled with a default.
    EXPECT_EQ(*loaded, project) << c.what;
  }
}

TEST(ProjectSave, RowsAroundTheRowsPerStatementAreAllStoredInOrder) {
  // A save inserts many rows per statement: every count of rows around that number must store
  // each row once, in the project's order, with its own texts. Scenes alternate with and without
  // a script and clips with and without a track, so a row that took another's text shows.
  constexpr int kBatch = static_cast<int>(detail::kRowsPerInsert);
  struct Case {
    int scenes;
    int segments_per_scene;
  };
  // The counts lie one below, at and one above a full statement, and at two full ones with 3 rows
  // left over; zero rows must work too. In the last case, counting across scenes, row kBatch is
  // the first segment of the second scene, so a boundary can fall between two rows of one scene.
  const Case cases[] = {
      {0, 0},
      {1, 0},
      {1, 1},
      {kBatch - 1, 1},
      {kBatch, 1},
      {kBatch + 1, 1},
      {2 * kBatch + 3, 1},
      {1, kBatch - 1},
      {1, kBatch},
      {1, kBatch + 1},
      {1, 2 * kBatch + 3},
      {3, kBatch - 1},
  };
  for (const auto& c : cases) {
    const std::string what =
        std::to_string(c.scenes) + " scenes of " + std::to_string(c.segments_per_scene) + " segments";
    st::Project project = make_project();
    // This has to be a copy: the next line empties the container it comes from, and its segments
    // serve as patterns for all the new scenes.
    const st::Scene model = project.scenes.at("s1");
    project.scenes.clear();
    for (int i = 0; i < c.scenes; ++i) {
      // The zero padding makes text order equal to number order, so scene-002 sorts before
      // scene-010.
      const std::string id = fmt::format("scene-{:03}", i);
      st::Scene scene = make_scene(id, fmt::format("a{:03}", i));
      if (i % 2 == 1) scene.script.reset();
      auto& clip = scene.takes.begin()->second.clips.begin()->second;
      // The track follows a cycle of three and the script a cycle of two, so neighbouring rows
      // differ. Scene 5 has no script (5 % 2 is 1) and no track (5 % 3 is 2), while scene 4 has a
      // script and a video track.
      if (i % 3 == 2) clip.media_track.reset();
      if (i % 3 == 1) clip.media_track = st::MediaTrack::Video;
      const auto& segments = model.timeline.segments;
      scene.timeline.segments.clear();
      for (int g = 0; g < c.segments_per_scene; ++g) {
        // The modulo goes round the segments of the sample scene, so a large count needs no more
        // patterns than the sample has: with its five segments, g = 5 uses the first again. `auto`
        // takes a copy, which leaves the pattern unchanged.
        auto seg = std::next(segments.begin(), g % static_cast<int>(segments.size()))->second;
        // The scene's id is part of the segment id because a segment id may occur only once in the
        // whole project, and a save refuses duplicates.
        seg.id = fmt::format("{}-seg-{:03}", id, g);
        seg.order = g;
        // Every fourth segment has no group, so a NULL stands among texts in the same statement.
        if (g % 4 == 3) seg.group.reset();
        scene.timeline.segments.emplace(seg.id, std::move(seg));
      }
      project.scenes.emplace(id, std::move(scene));
    }
    // The expected rows are built by walking the project's own containers. Their order is
    // therefore the order in which the save has to insert.
    Rows scenes, takes, clips, segments;
    // An absent value becomes the text NULL, the way the query helper shows an SQL NULL. `convert`
    // turns a value into its persisted form first; a script needs no such step and goes through
    // `same`.
    const auto text_or_null = [](const auto& v, auto&& convert) {
      return v ? json::to_text(convert(*v)) : std::string("NULL");
    };
    const auto same = [](const auto& v) { return v; };
    for (const auto& [_, scene] : project.scenes) {
      scenes.push_back({scene.id, scene.seq.value, text_or_null(scene.script, same)});
      for (const auto& [_, take] : scene.takes) {
        takes.push_back({take.id, scene.id});
        for (const auto& [_, clip] : take.clips)
          clips.push_back({clip.id, take.id, text_or_null(clip.media_track, persist_media_track)});
      }
      for (const auto& [_, seg] : scene.timeline.segments)
        segments.push_back({seg.id, scene.id, json::to_text(persist_segment_kind(seg.kind)), seg.group.value_or("NULL"),
                            std::to_string(seg.order)});
    }

    TempDir dir;
    auto path = dir / "p.otproj";
    auto db = open_project(path);
    auto saved = save_project_blocking(db, project);
    ASSERT_TRUE(saved) << what << ": " << saved.error().message;
    // Rows inserted into an emptied table get rising rowids, so sorting by rowid shows the order
    // of insertion. Without it SQLite could return the rows in another order.
    EXPECT_EQ(query(path, "SELECT id, seq, script FROM scenes ORDER BY rowid"), scenes) << what;
    EXPECT_EQ(query(path, "SELECT id, scene_id FROM takes ORDER BY rowid"), takes) << what;
    EXPECT_EQ(query(path, "SELECT id, take_id, media_track FROM clips ORDER BY rowid"), clips) << what;
    // Kind, group and order are compared row by row, so a value bound to the wrong place in a
    // statement shows up next to the id it should belong to.
    EXPECT_EQ(
        query(path,
              "SELECT id, scene_id, kind, segment_group, segment_order FROM scene_timeline_segments ORDER BY rowid"),
        segments)
        << what;
    auto loaded = load(db);
    ASSERT_TRUE(loaded) << what << ": " << loaded.error().message;
    EXPECT_EQ(*loaded, project) << what;
  }
}

TEST(ProjectSave, RebuildsEveryTableAndRepeatsItself) {
  TempDir dir;
  auto path = dir / "p.otproj";
  auto db = open_project(path);
  st::Project project = make_project();
  ASSERT_TRUE(save_project_blocking(db, project));
  // Collects the content of the eight project tables, each sorted by its first column, so the
  // result does not depend on where rows lie in the file. The star takes in created_at too, so a
  // value that changed from one save to the next would be seen.
  const auto dump = [&] {
    Rows all;
    for (const char* t : {"projects", "scenes", "takes", "clips", "medias", "project_sources", "scene_timeline_segments",
                          "project_timeline"})
      for (auto& r : query(path, std::string("SELECT * FROM ") + t + " ORDER BY 1")) all.push_back(r);
    return all;
  };
  const Rows first = dump();
  // Saving the same project again must replace the rows, neither adding to them nor failing on ids
  // that are already there.
  ASSERT_TRUE(save_project_blocking(db, project));
  EXPECT_EQ(dump(), first);

  // These edits touch only the project in memory. The next save has to notice what is gone and
  // leave no row of it behind, including the takes and clips of the removed scene.
  project.scenes.erase("s2");
  project.medias.clear();
  project.sources.erase("src-screen");
  project.scenes.at("s1").timeline.segments.erase("s1-blur");
  ASSERT_TRUE(save_project_blocking(db, project));
  EXPECT_EQ(query(path, "SELECT count(*) FROM scenes"), (Rows{{"1"}}));
  EXPECT_EQ(query(path, "SELECT count(*) FROM takes WHERE scene_id = 's2'"), (Rows{{"0"}}));
  EXPECT_EQ(query(path, "SELECT count(*) FROM clips WHERE take_id = 's2-take'"), (Rows{{"0"}}));
  // Scene s1 has five segments; without s1-blur four are left, and those of s2 have gone with
  // their scene.
  EXPECT_EQ(query(path, "SELECT count(*) FROM scene_timeline_segments"), (Rows{{"4"}}));
  EXPECT_EQ(query(path, "SELECT count(*) FROM medias"), (Rows{{"0"}}));
  EXPECT_EQ(query(path, "SELECT id FROM project_sources"), (Rows{{"src-cam"}}));
  auto loaded = load(db);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, project);
  expect_intact(path);
  // This reads the file with a separate program when that gives any output; an empty answer skips
  // the comparison. The program ends each row with a newline, hence the one added here.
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
  // Ids are keys within one container, so a duplicate can only arise between two parents or when
  // an id field differs from its key. The save needs them unique over the whole project, as all
  // scenes, and likewise all takes, clips and segments, share one table.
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
         // Without this the copied take would bring its clip along, and there would be a second
         // duplicate besides the one the case is about.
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
    auto db = open_project(path);
    ASSERT_TRUE(save_project_blocking(db, make_project()));
    // The bytes are taken after the good save and before the refused one.
    const std::string before = file_bytes(path);
    st::Project bad = make_project();
    c.edit(bad);
    auto r = save_project_blocking(db, bad);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << c.what << ": " << r.error().message;
    // Comparing bytes asks for more than a load would: the refused save must not have changed any
    // part of the file, even one the reader ignores.
    EXPECT_EQ(file_bytes(path), before) << c.what;
    // Once the duplicate is gone the save goes through again.
    EXPECT_TRUE(save_project_blocking(db, make_project())) << c.what;
  }
}

TEST(ProjectSave, FailingInsertInTheMiddleLeavesThePreviousSave) {
  TempDir dir;
  auto path = dir / "p.otproj";
  auto db = open_project(path);
  ASSERT_TRUE(save_project_blocking(db, make_project()));
  // A trigger of the test makes one segment's INSERT fail half way through the save.
  exec(path,
       "CREATE TRIGGER refuse BEFORE INSERT ON scene_timeline_segments WHEN NEW.id = 's2-blur' "
       "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  // Creating the trigger changes the file, so the bytes are read after it; taken earlier they
  // could never match.
  const std::string before = file_bytes(path);
  st::Project changed = make_project();
  // The new name makes a half-stored save visible, since everything else in the two projects is
  // equal.
  changed.name = "Changed";
  auto r = save_project_blocking(db, changed);
  ASSERT_FALSE(r);
  // The whole message is compared: the text raised by the trigger has to reach the caller with
  // nothing added.
  EXPECT_EQ(r.error().message, "refused by the test");
  EXPECT_EQ(file_bytes(path), before);
  auto loaded = load(db);
  ASSERT_TRUE(loaded);
  // The same pool is used for the load, so the failed save must also have left its connections
  // usable.
  EXPECT_EQ(*loaded, make_project());
}

// A save whose task went away before the commit rolls back instead of committing.
TEST(ProjectSave, AbandonedSaveRollsBack) {
  TempDir dir;
  auto path = dir / "p.otproj";
  auto db = open_project(path);
  ASSERT_TRUE(save_project_blocking(db, make_project()));
  const std::string before = file_bytes(path);
  st::Project changed = make_project();
  changed.name = "Changed";
  // The flag is set before the call, so the save finds it set whenever it looks. The save gets
  // only its address, so the flag has to live until the call returns.
  std::atomic<bool> abandoned = true;
  auto r = save_project_blocking(db, changed, &abandoned);
  ASSERT_FALSE(r);
  EXPECT_EQ(file_bytes(path), before);
  // Every open connection is idle again, so the rolled-back save gave back the one it used. A
  // connection still held would make the first number smaller.
  EXPECT_EQ(db.idle_connections(), db.open_connections());
}

// A save killed half way (the process dies with the transaction open) leaves the previous save:
// the rollback journal restores it when the file is next opened.
TEST(ProjectSave, ProcessKilledDuringASaveLeavesThePreviousSave) {
  TempDir dir;
  auto path = dir / "p.otproj";
  st::Project first = make_project();
  {
    auto db = open_project(path);
    // The handle is closed at the end of this block, before the first fork, because an SQLite
    // connection must not be carried over into a child process.
    ASSERT_TRUE(save_project_blocking(db, first));
  }
  // A large second version, so that the save takes a while.
  st::Project big = make_project();
  big.name = "Big";
  // The scenes get the ids x0 to x399 and make_scene names the segments after them; the trigger
  // below waits for one of these names.
  for (int i = 0; i < 400; ++i) {
    auto id = "x" + std::to_string(i);
    big.scenes.emplace(id, testing::make_scene(id, "b" + std::to_string(i)));
  }
  // Each attempt stops the save at another segment, inside its transaction: a function of the
  // test, called by a trigger of the child's own connection, tells the parent through a pipe and
  // waits there until the parent kills the child.
  const int stops[] = {0, 150, 399};
  for (int stop : stops) {
    int ready[2];
    // The pipe is made before the fork so that both processes have it: the child keeps the writing
    // end and the parent the reading end.
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must never return into the test framework, so each way out is an _exit. The codes
    // tell where it stopped: 2 opening, 3 beginning, 4 registering the function, 5 the trigger, 6
    // a save that ran to its end.
    if (child == 0) {
      ::close(ready[0]);
      // A pool of its own with one connection: nothing of the parent's connections is used here.
      sqlite_manager::PoolOptions one;
      // The function and the temporary trigger belong to one connection. With a single connection
      // in the pool, the save is certain to run on the one that has them.
      one.max_connections = 1;
      auto db = open_database_and_migrate_blocking(path, project_migrations(), one);
      if (!db) ::_exit(2);
      {
        // This transaction must end with its block, since the save below needs the same connection
        // and the pool has no other.
        auto tx = db->begin_blocking();
        if (!tx) ::_exit(3);
        // SQLite calls this as a C callback, so it captures nothing and gets the pipe's writing
        // end through the user data. It sends one byte and never returns, which holds the INSERT,
        // and with it the transaction, open. The loop is there because pause returns after a
        // handled signal.
        auto hold = [](sqlite3_context* ctx, int, sqlite3_value**) {
          const char byte = 'h';
          (void)!::write(*static_cast<int*>(sqlite3_user_data(ctx)), &byte, 1);
          for (;;) ::pause();
        };
        if (sqlite3_create_function(tx->connection().raw(), "ostrel_test_hold", 0, SQLITE_UTF8, &ready[1], hold,
                                    nullptr, nullptr) != SQLITE_OK)
          ::_exit(4);
        // A temporary trigger is kept with the connection and not in the project file. That
        // matters because other connections do not have the function it calls, and the parent
        // opens the same file afterwards.
        auto trigger = tx->connection().execute(
            "CREATE TEMP TRIGGER hold AFTER INSERT ON main.scene_timeline_segments WHEN NEW.id = 'x" +
            std::to_string(stop) + "-blur' BEGIN SELECT ostrel_test_hold(); END");
        if (!trigger || !tx->commit()) ::_exit(5);
      }
      (void)save_project_blocking(*db, big);
      ::_exit(6);  // the trigger never fired
    }
    ::close(ready[1]);
    char byte = 0;
    // Waits until the child is inside the save. If the child exits early, the read returns 0
    // instead of blocking forever, which works only because the parent has closed its own copy of
    // the writing end.
    const auto got = ::read(ready[0], &byte, 1);
    ::close(ready[0]);
    EXPECT_EQ(got, 1) << "stop " << stop << ": the child did not reach the segment";
    // The rollback journal exists while a writing transaction is open, so this shows that the kill
    // comes in the middle of the save and not before or after it.
    EXPECT_TRUE(std::filesystem::exists(path.string() + "-journal")) << "stop " << stop;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that had left by itself would show its exit code here. Waiting for it also makes
    // sure that it is gone, along with its file locks, before the file is opened again.
    ASSERT_TRUE(WIFSIGNALED(status)) << "stop " << stop << ": exit status " << WEXITSTATUS(status);

    // The handle lives for one round only, so the parent has no connection open at the next fork.
    // Each round starts from the first save again, as the checks below confirm.
    auto db = open_project(path);
    auto loaded = load(db);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(*loaded, first) << "stop " << stop;
    expect_intact(path);
  }
}

// A load that fails on a damaged row rewinds its statements: the file keeps no read lock, so
// another connection (of this pool or of another process) can write at once.
TEST(ProjectLoad, FailedLoadLeavesNoLockOnTheFile) {
  TempDir dir;
  auto path = dir / "p.otproj";
  auto db = open_project(path);
  ASSERT_TRUE(save_project_blocking(db, make_project()));
  // Only one take is damaged, so the load has already begun to read rows when it fails.
  exec(path, "UPDATE takes SET started_at = 'x' WHERE id = 's1-take'");
  {
    log::Capture logs;
    auto loaded = load(db);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message.find("mismatched types"), std::string::npos) << loaded.error().message;
    EXPECT_TRUE(logs.records().empty());  // nothing was left for the pool to rewind
  }
  exec(path, "UPDATE takes SET started_at = 1.5 WHERE id = 's1-take'");  // fails at once when locked
  // Two connections at once: a write on the second one is not held back by the first one.
  auto first = db.begin_blocking();
  // Both transactions are open together, so the pool has to give out two separate connections. The
  // write and the commit on the second must go through while the first has not ended.
  auto second = db.begin_blocking();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(second->connection().execute("UPDATE projects SET name = 'After'"));
  ASSERT_TRUE(second->commit());
  first->rollback();
  auto loaded = load(db);
  ASSERT_TRUE(loaded) << loaded.error().message;
  // The new name shows that the commit of the second connection reached the file and was not
  // undone by the rollback of the first.
  EXPECT_EQ(loaded->name, "After");
}

// Text that is not valid UTF-8 and numbers that are not finite are saved so that the next load
// accepts the project: replacement characters, and the nearest finite number where the form
// needs a number (null, as before, where it takes one). Each repair is logged by field.
TEST(ProjectSave, InvalidTextAndNumbersAreRepairedSoTheProjectLoads) {
  TempDir dir;
  auto path = dir / "p.otproj";
  auto db = open_project(path);
  st::Project project = make_project();
  auto& media = project.medias.at("media-1");
  // The byte ff cannot occur in UTF-8 at all. The texts further down are cut off instead: c3 needs
  // one more byte, and e2 82 is two bytes of a sequence of three.
  media.status = st::MediaStatus::Error{"Cannot open /home/u/\xff.mp4"};
  media.transcription_status = st::TranscriptionStatus::Success{st::Transcription{
      {st::TranscriptionSegment{{st::TranscriptionToken{"caf\xc3", std::nan(""), 0.75}}}}, "whisper"}};
  media.audio_stats = st::MediaAudioStats{-std::numeric_limits<double>::infinity(), 0.0,
                                          -std::numeric_limits<double>::infinity(), std::nan("")};
  // The zoom factor is optional in the persisted form, so an infinite one can be written as null.
  // This is the case that needs no repair.
  auto& zoom = project.scenes.at("s1").timeline.segments.at("s1-zoom");
  std::get<st::SceneTimelineSegmentKind::ScreenZoom>(zoom.kind.value).screen_zoom->zoom_factor =
      std::numeric_limits<double>::infinity();
  project.sources.at("src-cam").preferred_source_affinities = {"usb-\xe2\x82"};

  log::Capture logs;
  auto saved = save_project_blocking(db, project);
  ASSERT_TRUE(saved) << saved.error().message;
  // Each warning names the column and the id of the row, which is how a user's log can be traced
  // to the damaged value.
  for (const char* field : {"medias.status of media-1", "medias.transcription_status of media-1",
                            "medias.audio_stats of media-1", "project_sources.preferred_source_affinities of src-cam"})
    EXPECT_TRUE(logs.contains(log::Level::Warn, std::string("Saving ") + field + ": ")) << field;
  // An optional zoom factor reads back from null: nothing to repair there.
  EXPECT_FALSE(logs.contains(log::Level::Warn, "s1-zoom"));
  // A column without a bad value must not be reported, even when other columns of the same row
  // are.
  EXPECT_FALSE(logs.contains(log::Level::Warn, "medias.tracks"));

  auto loaded = load(db);
  ASSERT_TRUE(loaded) << loaded.error().message;
  // The expectation is the saved project with only the repaired fields replaced, so the comparison
  // also shows that everything else was left alone.
  st::Project expected = project;
  auto& m = expected.medias.at("media-1");
  m.status = st::MediaStatus::Error{"Cannot open /home/u/\uFFFD.mp4"};
  // A NaN in a field that needs a number becomes 0.0, while the valid 0.75 beside it is kept. For
  // the infinities below, the nearest finite number is the lowest double.
  m.transcription_status = st::TranscriptionStatus::Success{st::Transcription{
      {st::TranscriptionSegment{{st::TranscriptionToken{"caf\uFFFD", 0.0, 0.75}}}}, "whisper"}};
  // Once the value needs numbers, its optional snr_db is written as one too.
  m.audio_stats = st::MediaAudioStats{std::numeric_limits<double>::lowest(), 0.0,
                                      std::numeric_limits<double>::lowest(), 0.0};
  // Null reads back as no zoom factor, so the infinity is lost but no made-up number takes its
  // place.
  std::get<st::SceneTimelineSegmentKind::ScreenZoom>(
      expected.scenes.at("s1").timeline.segments.at("s1-zoom").kind.value)
      .screen_zoom->zoom_factor = std::nullopt;
  // The cut-off sequence gives two replacement characters, one for each of its bytes, and not one
  // for the whole.
  expected.sources.at("src-cam").preferred_source_affinities = {"usb-\uFFFD\uFFFD"};
  EXPECT_EQ(*loaded, expected);
}

// An index that no longer reaches a row of its table: the timeline row is still in the file,
// but the lookup by project id finds nothing, so a load without the check silently gives the
// default timeline. Opening the project finds the damage and refuses the file.
TEST(ProjectOpen, DamagedFileIsRefusedInsteadOfLoadingDefaults) {
  TempDir dir;
  auto path = dir / "p.otproj";
  {
    // The handle has to be closed before the file is changed by hand, so that no connection works
    // from pages it read earlier.
    auto db = open_project(path);
    ASSERT_TRUE(save_project_blocking(db, make_project()));
  }
  // SQLite makes an index with such a name by itself for a PRIMARY KEY or UNIQUE constraint. The
  // lookup of the timeline by project id goes through it.
  drop_index_entries(path, "sqlite_autoindex_project_timeline_1");
  const std::string damaged = file_bytes(path);
  {
    // open_db only migrates and does not look for damage. It shows what the check is for: the load
    // succeeds, and the stored timeline is missing without a word.
    auto unchecked = open_db(path, project_migrations());
    auto loaded = load(unchecked);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->timeline, st::project_timeline_default());
    // The sample's timeline must differ from the default, or the line above would hold for an
    // undamaged file as well.
    EXPECT_NE(loaded->timeline, make_project().timeline);
  }

  auto db = open_project_database_blocking(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().code, SQLITE_CORRUPT);
  const std::string prefix = "The database file " + path.string() + " is damaged: ";
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the message begins with the prefix.
  EXPECT_EQ(db.error().message.rfind(prefix, 0), 0u) << db.error().message;
  // The message names the index at fault, so the finding of the check is passed on and not just
  // the fact that it failed.
  EXPECT_NE(db.error().message.find("sqlite_autoindex_project_timeline_1"), std::string::npos) << db.error().message;
  EXPECT_EQ(file_bytes(path), damaged);  // the refused open wrote nothing

  auto rt = async::Runtime::create({.worker_threads = 1});
  ASSERT_TRUE(rt);
  // The asynchronous opening has to refuse the file too, with the same beginning of the message as
  // the blocking one.
  auto opened = (*rt)->block_on(open_project_database(path));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message.rfind(prefix, 0), 0u) << opened.error().message;
  (*rt)->shutdown();
}

TEST(ProjectAsync, OpenSaveAndLoadOnARuntime) {
  TempDir dir;
  auto path = dir / "project.otproj";
  auto rt = async::Runtime::create({.worker_threads = 2});
  ASSERT_TRUE(rt);
  // The path is a parameter taken by value, so it is stored in the coroutine's own frame and stays
  // valid while the task is suspended.
  auto task = [](std::filesystem::path p) -> asio::awaitable<Result<st::Project>> {
    auto db = co_await open_project_database(p);
    if (!db) co_return std::unexpected(db.error());
    if (auto saved = co_await save_project(*db, make_project()); !saved) co_return std::unexpected(saved.error());
    // Saving takes the database handle, but loading takes a connection. The one acquired here is a
    // local of the coroutine, so it is held until the awaited load has finished.
    auto tx = co_await sqlite_manager::acquire_connection(*db);
    if (!tx) co_return std::unexpected(tx.error());
    co_return co_await load_project(*tx);
  };
  // An error from any step is passed on as the task's result, so this single check covers opening,
  // saving, acquiring and loading.
  auto loaded = (*rt)->block_on(task(path));
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, make_project());
  (*rt)->shutdown();
}

}  // namespace
}  // namespace ostrel::store_persistence
