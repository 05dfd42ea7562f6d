// Saving and loading a project of 200 scenes and 5,000 timeline segments (25 per scene, each
// scene with one take and one clip, plus 10 media and 2 sources), in a real database file with
// synchronous FULL, against a floor: the same rows, already bound as texts and numbers, inserted
// with one prepared statement per table in one transaction through the bare SQLite interface.
//
// - Save: the whole save (delete every table, convert and write every row, commit).
// - Load: one transaction, every row read and decoded into the store's project.
// - Floor: delete the tables, insert the precomputed rows, commit. What is left between Save and
//   Floor is the cost of the conversions and JSON writing and of the database layer, less what
//   the save's inserts of many rows per statement spare SQLite against the floor's one
//   statement per row.
// - Load floor: the statements of a load with nothing decoded (see BM_FloorLoadQueries).
// - Per-scene floor: the statements of a load that reads each scene's rows apart, with nothing
//   decoded (see BM_FloorPerSceneQueries).
// - Integrity check: SQLite's check of the whole file, which every open of a project runs
//   before it migrates or loads anything.
//
// Every floor opens its connection through the database layer (see open_floor_connection), so a floor runs
// with the layer's settings and pays no lock the load does not pay.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/sqlite_manager/sqlite_manager.hpp"
#include "ostrel/store/gen/json.hpp"
#include "ostrel/store_persistence/mappings.hpp"
#include "ostrel/store/defaults.hpp"
#include "ostrel/store/project_ops.hpp"
#include "ostrel/store_persistence/project.hpp"
#include "project_fixture.hpp"

namespace st = ostrel::store;
namespace sp = ostrel::store_persistence;
namespace fs = std::filesystem;

namespace {

const st::Project& project() {
  static const st::Project p = ostrel::bench::make_project(200, 25);
  return p;
}

// The connection of a floor, opened by the database layer with the options of the project
// database (its flags, no per-call locking, synchronous FULL), then used through the bare
// interface.
std::unique_ptr<ostrel::sqlite_manager::Connection> open_floor_connection(const fs::path& path) {
  auto conn = ostrel::sqlite_manager::Connection::open(ostrel::sqlite_manager::default_connection_options(path));
  if (!conn) std::abort();
  return std::move(*conn);
}

fs::path temp_db(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / "ostrel-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return fs::path(tmpl) / name;
}

void BM_SaveProject(benchmark::State& state) {
  auto path = temp_db("project.otproj");
  auto db = ostrel::sqlite_manager::open_database_and_migrate_blocking(path, sp::project_migrations());
  if (!db) return state.SkipWithError(db.error().message.c_str());
  for (auto _ : state) {
    auto r = sp::save_project_blocking(*db, project());
    if (!r) return state.SkipWithError(r.error().message.c_str());
  }
  state.counters["rows"] = 1 + 200 * 3 + 5000 + 10 + 2 + 1;
  fs::remove_all(path.parent_path());
}
BENCHMARK(BM_SaveProject)->Unit(benchmark::kMillisecond);

void BM_LoadProject(benchmark::State& state) {
  auto path = temp_db("project.otproj");
  auto db = ostrel::sqlite_manager::open_database_and_migrate_blocking(path, sp::project_migrations());
  if (!db || !sp::save_project_blocking(*db, project())) return state.SkipWithError("setup failed");
  for (auto _ : state) {
    auto tx = db->begin_blocking();
    auto p = sp::load_project_blocking(tx->connection());
    if (!p || p->scenes.size() != 200) return state.SkipWithError("load failed");
    benchmark::DoNotOptimize(p);
  }
  fs::remove_all(path.parent_path());
}
BENCHMARK(BM_LoadProject)->Unit(benchmark::kMillisecond);

// The rows of a save, bound ahead of time.
using Value = std::variant<std::monostate, std::string, double, int64_t>;
struct Table {
  std::string insert;
  std::vector<std::vector<Value>> rows;
};

std::vector<Table> precomputed_rows(const st::Project& p) {
  using ostrel::json::to_text;
  std::vector<Table> t(5);
  t[0].insert = "INSERT INTO scenes (id, project_id, seq, name, script) VALUES (?, ?, ?, ?, ?)";
  t[1].insert = "INSERT INTO takes (id, scene_id, name, started_at, ended_at) VALUES (?, ?, ?, ?, ?)";
  t[2].insert = "INSERT INTO clips (id, take_id, media, media_track, start_offset, duration) VALUES (?, ?, ?, ?, ?, ?)";
  t[3].insert =
      "INSERT INTO scene_timeline_segments (id, scene_id, start, duration, edited, segment_group, kind, "
      "segment_order, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
  t[4].insert = "INSERT INTO medias (id, project_id, status, tracks) VALUES (?, ?, ?, ?)";
  for (const auto& [_, s] : p.scenes) {
    t[0].rows.push_back({s.id, p.id, s.seq.value, *s.name, std::monostate{}});
    for (const auto& [_, take] : s.takes) {
      t[1].rows.push_back({take.id, s.id, std::monostate{}, take.started_at, *take.ended_at});
      for (const auto& [_, c] : take.clips)
        t[2].rows.push_back({c.id, take.id, c.media, to_text(sp::persist_media_track(*c.media_track)), c.start_offset,
                             std::monostate{}});
    }
    for (const auto& [_, g] : s.timeline.segments)
      t[3].rows.push_back({g.id, s.id, g.start, g.duration, int64_t{0}, std::monostate{},
                           to_text(sp::persist_segment_kind(g.kind)), int64_t{g.order}, g.created_at});
  }
  for (const auto& [_, m] : p.medias)
    t[4].rows.push_back({m.id, p.id, to_text(sp::persist_media_status(m.status)), std::string("[{\"kind\":\"Video\"},{\"kind\":\"Audio\"}]")});
  return t;
}

void BM_FloorPreparedInserts(benchmark::State& state) {
  auto path = temp_db("floor.otproj");
  // Same schema and connection settings as the project database.
  if (!ostrel::sqlite_manager::open_database_and_migrate_blocking(path, sp::project_migrations()))
    return state.SkipWithError("setup failed");
  auto conn = open_floor_connection(path);
  sqlite3* db = conn->raw();
  auto tables = precomputed_rows(project());
  std::vector<sqlite3_stmt*> stmts;
  for (auto& t : tables) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v3(db, t.insert.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    stmts.push_back(s);
  }
  for (auto _ : state) {
    sqlite3_exec(db,
                 "BEGIN; DELETE FROM scenes; DELETE FROM takes; DELETE FROM clips; DELETE FROM "
                 "scene_timeline_segments; DELETE FROM medias;",
                 nullptr, nullptr, nullptr);
    for (size_t i = 0; i < tables.size(); ++i) {
      for (const auto& row : tables[i].rows) {
        for (size_t c = 0; c < row.size(); ++c) {
          const int at = static_cast<int>(c) + 1;
          if (const auto* s = std::get_if<std::string>(&row[c]))
            sqlite3_bind_text(stmts[i], at, s->data(), static_cast<int>(s->size()), SQLITE_STATIC);
          else if (const auto* d = std::get_if<double>(&row[c]))
            sqlite3_bind_double(stmts[i], at, *d);
          else if (const auto* n = std::get_if<int64_t>(&row[c]))
            sqlite3_bind_int64(stmts[i], at, *n);
          else
            sqlite3_bind_null(stmts[i], at);
        }
        if (sqlite3_step(stmts[i]) != SQLITE_DONE) return state.SkipWithError(sqlite3_errmsg(db));
        sqlite3_reset(stmts[i]);
      }
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  for (auto* s : stmts) sqlite3_finalize(s);
  conn.reset();
  fs::remove_all(path.parent_path());
}
BENCHMARK(BM_FloorPreparedInserts)->Unit(benchmark::kMillisecond);

// The statements of a load, run through the bare interface with every column stepped over and
// nothing decoded: the part of a load that is SQLite's own. Each table is read once, as the load
// does.
void BM_FloorLoadQueries(benchmark::State& state) {
  auto path = temp_db("project.otproj");
  auto manager = ostrel::sqlite_manager::open_database_and_migrate_blocking(path, sp::project_migrations());
  if (!manager || !sp::save_project_blocking(*manager, project())) return state.SkipWithError("setup failed");
  auto conn = open_floor_connection(path);
  sqlite3* db = conn->raw();
  std::vector<sqlite3_stmt*> statements;
  for (const char* sql : {
           "SELECT id, name, render_target, active_tool FROM projects",
           "SELECT id, seq, name, script FROM scenes WHERE project_id = ?",
           "SELECT scene_id, id, name, started_at, ended_at FROM takes",
           "SELECT take_id, id, media, media_track, start_offset, duration FROM clips",
           "SELECT scene_id, id, start, duration, edited, segment_group, kind, segment_order, created_at FROM "
           "scene_timeline_segments",
           "SELECT id, kind, status, source, project_source, duration, transcription_status, hidden_cursor, "
           "prefers_mirrored, tracks, audio_stats, rotation FROM medias WHERE project_id = ?",
           "SELECT id, name, kind, seq, enabled, preferred_source_affinities, preferred_source_configuration FROM "
           "project_sources WHERE project_id = ?",
           "SELECT background, cursor_hide_camera_on_overlap, cursor_style, cursor_size_factor, "
           "cursor_hide_when_still, cursor_following_mode, captions FROM project_timeline WHERE project_id = ?",
       }) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    statements.push_back(s);
  }
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    size_t bytes = 0;
    for (sqlite3_stmt* s : statements) {
      if (sqlite3_bind_parameter_count(s) == 1) sqlite3_bind_text(s, 1, "project", -1, SQLITE_STATIC);
      while (sqlite3_step(s) == SQLITE_ROW)
        for (int c = 0; c < sqlite3_column_count(s); ++c) {
          // Each value read in its own storage class, as the load reads it.
          switch (sqlite3_column_type(s, c)) {
            case SQLITE_TEXT:
              bytes += static_cast<size_t>(sqlite3_column_bytes(s, c)) + (sqlite3_column_text(s, c) != nullptr);
              break;
            case SQLITE_FLOAT: bytes += sqlite3_column_double(s, c) > 0; break;
            case SQLITE_INTEGER: bytes += static_cast<size_t>(sqlite3_column_int64(s, c) & 1); break;
            default: break;
          }
        }
      sqlite3_reset(s);
    }
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(bytes);
  }
  for (auto* s : statements) sqlite3_finalize(s);
  conn.reset();
  fs::remove_all(path.parent_path());
}
BENCHMARK(BM_FloorLoadQueries)->Unit(benchmark::kMillisecond);

// The statements of a load that asks for each scene's rows apart (how the load read a project
// before it read each table once), run the same bare way: one statement per scene for its takes
// and segments and one per take for its clips. Without an index on the owner columns (the
// schema has none), each of them scans its whole table. Kept to compare the load with what its
// statements alone used to cost.
void BM_FloorPerSceneQueries(benchmark::State& state) {
  auto path = temp_db("project.otproj");
  auto manager = ostrel::sqlite_manager::open_database_and_migrate_blocking(path, sp::project_migrations());
  if (!manager || !sp::save_project_blocking(*manager, project())) return state.SkipWithError("setup failed");
  auto conn = open_floor_connection(path);
  sqlite3* db = conn->raw();
  auto prepare = [&](const char* sql) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    return s;
  };
  sqlite3_stmt* scenes = prepare("SELECT id, seq, name, script FROM scenes WHERE project_id = ?");
  sqlite3_stmt* takes = prepare("SELECT id, name, started_at, ended_at FROM takes WHERE scene_id = ?");
  sqlite3_stmt* clips = prepare("SELECT id, media, media_track, start_offset, duration FROM clips WHERE take_id = ?");
  sqlite3_stmt* segments = prepare(
      "SELECT id, start, duration, edited, segment_group, kind, segment_order, created_at FROM "
      "scene_timeline_segments WHERE scene_id = ?");
  auto drain = [](sqlite3_stmt* s, std::vector<std::string>* first_column) {
    size_t bytes = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(s); ++c) bytes += static_cast<size_t>(sqlite3_column_bytes(s, c));
      if (first_column) first_column->emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    }
    sqlite3_reset(s);
    return bytes;
  };
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    std::vector<std::string> scene_ids;
    sqlite3_bind_text(scenes, 1, "project", -1, SQLITE_STATIC);
    size_t bytes = drain(scenes, &scene_ids);
    for (const auto& id : scene_ids) {
      std::vector<std::string> take_ids;
      sqlite3_bind_text(takes, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      bytes += drain(takes, &take_ids);
      for (const auto& t : take_ids) {
        sqlite3_bind_text(clips, 1, t.c_str(), -1, SQLITE_TRANSIENT);
        bytes += drain(clips, nullptr);
      }
      sqlite3_bind_text(segments, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      bytes += drain(segments, nullptr);
    }
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(bytes);
  }
  for (auto* s : {scenes, takes, clips, segments}) sqlite3_finalize(s);
  conn.reset();
  fs::remove_all(path.parent_path());
}
BENCHMARK(BM_FloorPerSceneQueries)->Unit(benchmark::kMillisecond);

// The check of the whole file that opening a project runs, on the saved benchmark project.
void BM_IntegrityCheck(benchmark::State& state) {
  auto path = temp_db("project.otproj");
  auto db = ostrel::sqlite_manager::open_database_and_migrate_blocking(path, sp::project_migrations());
  if (!db || !sp::save_project_blocking(*db, project())) return state.SkipWithError("setup failed");
  for (auto _ : state) {
    auto tx = db->begin_blocking();
    auto r = ostrel::sqlite_manager::check_integrity(tx->connection());
    if (!r) return state.SkipWithError(r.error().message.c_str());
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(path));
  fs::remove_all(path.parent_path());
}
BENCHMARK(BM_IntegrityCheck)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
