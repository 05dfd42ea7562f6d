// Loading and saving a project's database.
#include "ostrel/store_persistence/project.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>
#include <string_view>

#include "ostrel/async/blocking.hpp"
#include "ostrel/json/read.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/defaults.hpp"
#include "ostrel/store/gen/json.hpp"
#include "ostrel/store/project_ops.hpp"
#include "ostrel/store_persistence/mappings.hpp"
#include "persisted_json.hpp"
#include "insert_batch.hpp"
#include "rows.hpp"

// Turns a project into rows of a SQLite database and back. Loading takes the project row first,
// then scenes, takes, clips and segments in that order, because child rows are attached through id
// maps built from the parents already in memory; medias, sources and the timeline follow before
// everything is put into one value. Saving checks the ids, then empties the tables and inserts the
// whole project again inside one transaction. The awaitable versions run the blocking ones as jobs
// that hold shared handles, so a caller that stops waiting does not take the data away from under
// them.
#define OSTREL_CAT2(a, b) a##b
// The second level lets an argument that is itself a macro expand before it is pasted.
// TRY_LET(stmt, ...) uses it to name its helper stmt_result, which stays in scope beside stmt.
// Since TRY_LET expands to several statements, it needs a braced block around it, while TRY is a
// single statement and can follow an if directly.
#define OSTREL_CAT(a, b) OSTREL_CAT2(a, b)
// Evaluates a Result expression and returns its error from the enclosing function.
#define TRY(expr)                                                  \
  do {                                                             \
    if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
  } while (0)
// Evaluates a Result expression into a new variable, or returns its error.
#define TRY_LET(name, expr)                                                            \
  auto OSTREL_CAT(name, _result) = (expr);                                             \
  if (!OSTREL_CAT(name, _result)) return std::unexpected(OSTREL_CAT(name, _result).error()); \
  auto name = std::move(*OSTREL_CAT(name, _result))

namespace ostrel::store_persistence {

namespace st = ::ostrel::store;
using detail::Col;
using detail::decode;
using detail::decode_into;
using detail::decode_opt;
using detail::Row;
using detail::row_batch;
using detail::TextSpans;
using sqlite_manager::Connection;
using sqlite_manager::SqliteManager;
using sqlite_manager::Statement;

// The entries build on each other: an ALTER needs the CREATE TABLE before it, and project_sources
// is created with a preferred_source column that a later entry drops. The queries and inserts
// below name columns that exist only once the whole list has run, such as medias.tracks. A
// statement split over two literals has no comma between them; a comma there would make two
// entries of it. No foreign keys are declared, so the database accepts child rows whose owner is
// missing and the load has to sort them out.
sqlite_manager::MigrationList project_migrations() {
  return {
      "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT)",
      "CREATE TABLE scenes (id TEXT PRIMARY KEY, project_id TEXT, seq TEXT, name TEXT, script TEXT)",
      "CREATE TABLE takes (id TEXT PRIMARY KEY, scene_id TEXT, name TEXT, started_at REAL, ended_at REAL)",
      "CREATE TABLE clips (id TEXT PRIMARY KEY, take_id TEXT, media TEXT, source TEXT, start_offset REAL, duration REAL)",
      "CREATE TABLE medias (id TEXT PRIMARY KEY, project_id TEXT, kind TEXT, status TEXT, source TEXT, project_source "
      "TEXT, duration REAL)",
      "CREATE TABLE project_sources (id TEXT PRIMARY KEY, project_id TEXT, name TEXT, kind TEXT, seq TEXT, "
      "preferred_source TEXT, enabled INTEGER)",
      "CREATE TABLE scene_timeline_segments (id TEXT PRIMARY KEY, scene_id TEXT, start REAL, duration REAL, edited "
      "INTEGER, segment_group TEXT, kind TEXT, segment_order INTEGER, created_at REAL)",
      "ALTER TABLE medias ADD COLUMN transcription_status TEXT",
      "ALTER TABLE project_sources DROP COLUMN preferred_source",
      "ALTER TABLE project_sources ADD COLUMN preferred_source_affinities TEXT",
      "ALTER TABLE project_sources ADD COLUMN preferred_source_configuration TEXT",
      "ALTER TABLE medias ADD COLUMN hidden_cursor INTEGER",
      "CREATE TABLE project_timeline (project_id TEXT PRIMARY KEY, background TEXT)",
      "ALTER TABLE medias ADD COLUMN prefers_mirrored INTEGER",
      "ALTER TABLE projects ADD COLUMN render_target TEXT",
      "ALTER TABLE medias ADD COLUMN tracks TEXT",
      "ALTER TABLE clips ADD COLUMN media_track TEXT",
      "ALTER TABLE medias ADD COLUMN audio_stats TEXT",
      "ALTER TABLE medias ADD COLUMN rotation INTEGER",
      "ALTER TABLE project_timeline ADD COLUMN cursor_hide_camera_on_overlap INTEGER",
      "ALTER TABLE project_timeline ADD COLUMN cursor_style TEXT",
      "ALTER TABLE project_timeline ADD COLUMN cursor_size_factor REAL",
      "ALTER TABLE project_timeline ADD COLUMN cursor_hide_when_still INTEGER",
      "ALTER TABLE project_timeline ADD COLUMN captions TEXT",
      "ALTER TABLE projects ADD COLUMN active_tool TEXT",
      "ALTER TABLE project_timeline ADD COLUMN cursor_following_mode TEXT",
  };
}

// Migrates as part of opening, so that the load and save below can rely on the full set of
// columns, and asks for the integrity check. It blocks the calling thread; a coroutine should
// await open_project_database instead.
Result<SqliteManager> open_project_database_blocking(const std::filesystem::path& path) {
  return sqlite_manager::open_database_and_migrate_blocking(path, project_migrations(), {},
                                                           sqlite_manager::OpenCheck::Integrity);
}

// The path is taken by value so that the coroutine owns it; a reference could dangle by the time
// the coroutine runs or resumes.
asio::awaitable<Result<SqliteManager>> open_project_database(std::filesystem::path path) {
  co_return co_await sqlite_manager::open_database_and_migrate(std::move(path), project_migrations(),
                                                               sqlite_manager::OpenCheck::Integrity);
}

// ---- load ------------------------------------------------------------------------------------

namespace {

// Runs a prepared statement (bound to one text when `param` is given) and hands every row to
// `on_row`. The statement is rewound on every way out, a failing row included, so that no read
// lock outlives the load.
template <class OnRow>
Result<> each_row(Connection& conn, std::string_view sql, const std::string* param, OnRow&& on_row) {
  TRY_LET(stmt, conn.prepare(sql));
  // Declared after stmt and therefore destroyed before it, while there is still a statement to
  // rewind.
  sqlite_manager::StatementReset rewind(*stmt);
  if (param) TRY(stmt->bind_text(1, std::string_view(*param)));
  // Collected once per statement and shared by all its rows, which look columns up by name through
  // it.
  const detail::ColumnNames names(*stmt);
  for (;;) {
    // Stepping ends the life of the texts SQLite gave out for the previous row, so on_row must not
    // keep a view of them after it returns.
    TRY_LET(has_row, stmt->step());
    // Running out of rows is the one successful way out; a query without any rows succeeds without
    // calling on_row.
    if (!has_row) return {};
    Row row(*stmt, names);
    // The first error of on_row ends the loop, and the remaining rows are not read.
    TRY(on_row(row));
  }
}

// What `owners` holds for the owner a child row names in `column`; none when the row names no
// owner of the project. Child rows come grouped by owner (a save writes each owner's rows
// together), so the owner of the row before is tried first, without a hash of the id.
template <class V>
class OwnerLookup {
 public:
  // Only a reference to the map is kept, so the map has to outlive the lookup. Fill it completely
  // first: find hands out pointers to its values and remembers one of them between calls.
  explicit OwnerLookup(const std::unordered_map<std::string_view, V>& owners) : owners_(owners) {}
  const V* find(const Row& row, Col column) {
    auto id = row.key(column);
    if (!id) return nullptr;
    // The null check matters for an empty id. Before the first hit last_id_ is empty too, so
    // comparing the ids alone would report an owner with an empty id as missing without looking in
    // the map. For rows owned by s1, s1, s2, the first and third go to the map and the second is
    // answered here.
    if (last_ != nullptr && *id == last_id_) return last_;
    auto it = owners_.find(*id);
    // A miss leaves the remembered owner in place, so a stray row between two rows of one owner
    // does not cost the second of them a hash.
    if (it == owners_.end()) return nullptr;
    // Kept as a copy that does not depend on the row, whose texts are gone after the next step.
    // The assignment can reuse the string's storage.
    last_id_.assign(*id);
    last_ = &it->second;
    return last_;
  }

 private:
  const std::unordered_map<std::string_view, V>& owners_;
  std::string last_id_;
  // Null until a first owner has been found; from then on it points at the map's value for
  // last_id_.
  const V* last_ = nullptr;
};

// Every row of a statement read with `read`, before any row is decoded.
template <class RowT, class Read>
Result<std::vector<RowT>> fetch(Connection& conn, std::string_view sql, const std::string* param, Read&& read) {
  // The rows outlive the step that produced them, so RowT has to own its texts; a string_view
  // member would dangle here. Because decoding starts only after the last row, a column that
  // cannot be read in a late row is reported ahead of malformed JSON in an early one.
  std::vector<RowT> rows;
  TRY(each_row(conn, sql, param, [&](const Row& row) -> Result<> {
    TRY_LET(value, read(row));
    rows.push_back(std::move(value));
    return {};
  }));
  return rows;
}

// Both optional texts are still JSON. When one is absent, the value of a new project stays in
// force.
struct ProjectRow {
  std::string id, name;
  std::optional<std::string> render_target, active_tool;
};
// Texts that are only decoded or copied are views of the current row.
struct ClipRow {
  // Owned, because build_clip moves both into the clip; media_track is merely decoded and can stay
  // a view.
  std::string id, media;
  std::optional<std::string_view> media_track;
  double start_offset = 0;
  std::optional<double> duration;
};
// All its texts are views, so fill_segment has to use them up before the statement steps to the
// next row.
struct SegmentRow {
  std::string_view id;
  double start = 0, duration = 0;
  bool edited = false;
  std::optional<std::string_view> group;
  std::string_view kind;
  int32_t order = 0;
  double created_at = 0;
};
// The status, tracks, audio_stats, transcription_status and kind texts are undecoded JSON that
// build_media turns into values. Id and status are required, while an absent value in the other
// columns is not an error.
struct MediaRow {
  std::string id, status;
  std::optional<std::string> source, project_source;
  std::optional<double> duration;
  std::optional<std::string> transcription_status;
  std::optional<bool> hidden_cursor, prefers_mirrored;
  std::optional<std::string> tracks, audio_stats;
  std::optional<int32_t> rotation;
  // Consulted when tracks is absent. The media insert below does not write this column, so it has
  // a value only in rows stored some other way.
  std::optional<std::string> kind;
};
// Kind, affinities and configuration hold JSON; seq is the plain text of the sequence position and
// is wrapped without decoding.
struct SourceRow {
  std::string id, name, kind, seq;
  bool enabled = false;
  std::optional<std::string> affinities, configuration;
};
// Each field is optional because the row is laid over a default timeline: an absent column means
// that the default stays.
struct TimelineRow {
  std::optional<std::string> background;
  std::optional<bool> hide_camera;
  std::optional<std::string> cursor_style;
  std::optional<double> size_factor;
  std::optional<bool> hide_when_still;
  std::optional<std::string> following_mode, captions;
};

// Taken by value so that the id and media texts can be moved on. Without a stored track the clip
// keeps the media_track it was constructed with; a track text that does not decode fails the clip,
// and with it the load.
Result<st::Clip> build_clip(ClipRow r) {
  st::Clip c;
  c.id = std::move(r.id);
  c.media = std::move(r.media);
  TRY_LET(track, decode_opt<st::PersistedMediaTrack>(r.media_track));
  if (track) c.media_track = map_media_track(*track);
  c.start_offset = r.start_offset;
  c.duration = r.duration;
  return c;
}

// Fills `s`, a segment as it is constructed, from the row.
Result<> fill_segment(st::SceneTimelineSegment& s, SegmentRow r) {
  json::assign_text(s.id, r.id);
  s.start = r.start;
  s.duration = r.duration;
  s.edited = r.edited;
  // The group is plain text, not JSON. An absent one is cleared explicitly, so the segment ends up
  // without a group whatever it held.
  if (r.group)
    s.group.emplace(*r.group);
  else
    s.group.reset();
  // Decoded in place and mapped where it was decoded, without a move of the decoded kind in between.
  st::PersistedSceneTimelineSegmentKind kind;
  TRY(decode_into(r.kind, kind));
  map_segment_kind_into(std::move(kind), s.kind);
  s.order = r.order;
  s.created_at = r.created_at;
  return {};
}

// Decodes the JSON columns one after the other and returns the first error, so a single malformed
// column fails the media. The order of the decodes decides which error is reported when several
// are malformed.
Result<st::Media> build_media(MediaRow r) {
  st::Media m;
  m.id = std::move(r.id);
  m.source = std::move(r.source);
  m.project_source = std::move(r.project_source);
  m.duration = r.duration;
  m.hidden_cursor = r.hidden_cursor;
  m.prefers_mirrored = r.prefers_mirrored;
  TRY_LET(status, decode<st::PersistedMediaStatus>(r.status));
  m.rotation = r.rotation;
  // Decoded even when tracks is present, so a malformed legacy kind fails the load although its
  // value would not be used.
  TRY_LET(kind, decode_opt<st::LegacyPersistedMediaKind>(r.kind));
  TRY_LET(transcription, decode_opt<st::PersistedTranscriptionStatus>(r.transcription_status));
  if (transcription) m.transcription_status = map_transcription_status(*transcription);
  // A stored list wins over the legacy kind, even when it is empty: such a media gets no tracks,
  // no fallback and no warning. With tracks absent and the kind Video, the media gets exactly one
  // Video track.
  if (r.tracks) {
    TRY_LET(tracks, decode<std::vector<st::PersistedMediaTrack>>(*r.tracks));
    m.tracks.reserve(tracks.size());
    for (auto t : tracks) m.tracks.push_back(map_media_track(t));
  } else if (kind) {
    // Video is the only kind tested for; a decoded kind other than that one becomes a single Audio
    // track.
    m.tracks.push_back(*kind == st::LegacyPersistedMediaKind::Video ? st::MediaTrack::Video : st::MediaTrack::Audio);
  } else {
    // Having neither column is tolerated: the media is loaded with an empty track list and only
    // the log tells of it.
    log::warn(kProjectTarget, "Media {} has no tracks when falling back to legacy kind", m.id);
  }
  TRY_LET(stats, decode_opt<st::PersistedMediaAudioStats>(r.audio_stats));
  if (stats) m.audio_stats = map_audio_stats(*stats);
  m.status = map_media_status(status);
  return m;
}

// Name, seq and enabled are taken over as stored, and kind must decode. Absent affinities or
// configuration leave the members as a newly constructed source has them.
Result<st::ProjectSource> build_source(SourceRow r) {
  st::ProjectSource s;
  s.id = std::move(r.id);
  s.name = std::move(r.name);
  TRY_LET(kind, decode<st::PersistedSourceKind>(r.kind));
  s.kind = map_source_kind(kind);
  s.seq = st::LSeq{std::move(r.seq)};
  s.enabled = r.enabled;
  TRY_LET(affinities, decode_opt<std::vector<std::string>>(r.affinities));
  if (affinities) s.preferred_source_affinities = std::move(*affinities);
  TRY_LET(configuration, decode_opt<st::PersistedSourceConfiguration>(r.configuration));
  if (configuration) s.preferred_source_configuration = map_source_configuration(*configuration);
  return s;
}

// Changes only the members whose column has a value: a row holding nothing but a
// cursor_size_factor of 1.5 changes that factor and leaves the other defaults alone. After a
// decode error t may be partly overwritten, which is harmless to the load because it drops the
// timeline along with everything else.
Result<> overlay_timeline(st::ProjectTimeline& t, const TimelineRow& r) {
  if (r.background) {
    TRY_LET(bg, decode<st::PersistedProjectBackground>(*r.background));
    t.background = map_project_background(bg);
  }
  if (r.hide_camera) t.cursor_hide_camera_on_overlap = *r.hide_camera;
  if (r.cursor_style) {
    TRY_LET(style, decode<st::PersistedCursorStyle>(*r.cursor_style));
    t.cursor_style = map_cursor_style(style);
  }
  if (r.size_factor) t.cursor_size_factor = *r.size_factor;
  if (r.hide_when_still) t.cursor_hide_when_still = *r.hide_when_still;
  if (r.following_mode) {
    TRY_LET(mode, decode<st::PersistedCursorFollowingMode>(*r.following_mode));
    t.cursor_following_mode = map_cursor_following_mode(mode);
  }
  if (r.captions) {
    TRY_LET(captions, decode<st::PersistedCaptionsStyle>(*r.captions));
    t.captions = map_captions_style(captions);
  }
  return {};
}

}  // namespace

// Reads the file with several separate queries, so they agree with each other only if the caller
// holds a transaction around them, as load_project does. The first statement, column or decode
// error is returned and what was read so far is dropped; there is no partial project.
Result<st::Project> load_project_blocking(Connection& conn) {
  // 1. The project row: the first one the database returns.
  TRY_LET(projects, fetch<ProjectRow>(conn, "SELECT id, name, render_target, active_tool FROM projects", nullptr,
                                      [](const Row& row) -> Result<ProjectRow> {
                                        ProjectRow p;
                                        TRY_LET(id, row.text("id"));
                                        TRY_LET(name, row.text("name"));
                                        TRY_LET(rt, row.opt_text("render_target"));
                                        TRY_LET(tool, row.opt_text("active_tool"));
                                        return ProjectRow{std::move(id), std::move(name), std::move(rt), std::move(tool)};
                                      }));
  // A database that has been migrated but never saved to has the tables and no project row, and
  // ends here with an error instead of an empty project.
  if (projects.empty()) return std::unexpected(sqlite_manager::Error::other("no rows returned by a query that expected to return at least one row"));
  ProjectRow project_row = std::move(projects.front());
  // Refers to the string inside project_row, and every later query binds it. That is why the id is
  // moved into the project only in the last step, after the final query.
  const std::string& project_id = project_row.id;

  // 2. Scenes, then their takes, clips and segments. Each child table is read once and its rows
  // go to their owner in memory; a row whose owner is not part of the project is passed over
  // without being read, as a query for that owner would never have returned it. Rows come in
  // the table's own order and a later row with the same id replaces an earlier one. Rows saved
  // by this program come in id order: the end of the map is the hint of each insertion, cheap
  // then and still right for any other order.
  std::map<std::string, st::Scene> scenes;
  TRY(each_row(conn, "SELECT id, seq, name, script FROM scenes WHERE project_id = ?", &project_id,
               [&](const Row& row) -> Result<> {
                 st::Scene scene;
                 // The number is the column's place in the SELECT list, counted from 0. Reordering
                 // or adding columns in the query means changing these numbers with it.
                 TRY_LET(id, row.text({0, "id"}));
                 TRY_LET(seq, row.text({1, "seq"}));
                 TRY_LET(name, row.opt_text({2, "name"}));
                 TRY_LET(script_text, row.opt_text({3, "script"}));
                 scene.id = std::move(id);
                 scene.seq = st::LSeq{std::move(seq)};
                 scene.name = std::move(name);
                 // The script's own JSON form, whatever type the store holds it in.
                 using Script = decltype(st::Scene::script)::value_type;
                 // An absent script stays absent, while a text that does not decode fails the
                 // load.
                 TRY_LET(script, decode_opt<Script>(script_text));
                 scene.script = std::move(script);
                 // The key is copied out first because the insertion gives the scene itself away.
                 std::string key = scene.id;
                 scenes.insert_or_assign(scenes.end(), std::move(key), std::move(scene));
                 return {};
               }));

  // The keys are views of the map's own keys and the values point at its nodes. Both stay valid
  // because scenes gains no entries after this point and is moved into the project only after the
  // last lookup.
  std::unordered_map<std::string_view, st::Scene*> scenes_by_id;
  for (auto& [id, scene] : scenes) scenes_by_id.emplace(id, &scene);
  OwnerLookup take_scenes(scenes_by_id);
  TRY(each_row(conn, "SELECT scene_id, id, name, started_at, ended_at FROM takes", nullptr,
               [&](const Row& row) -> Result<> {
                 // The map's values are pointers, so find returns a pointer to a pointer. A null
                 // result means that the take belongs to no loaded scene, and its other columns
                 // are left alone.
                 st::Scene* const* scene = take_scenes.find(row, {0, "scene_id"});
                 if (scene == nullptr) return {};
                 st::Take take;
                 TRY_LET(id, row.text({1, "id"}));
                 TRY_LET(name, row.opt_text({2, "name"}));
                 TRY_LET(started, row.real({3, "started_at"}));
                 TRY_LET(ended, row.opt_real({4, "ended_at"}));
                 take.id = std::move(id);
                 take.name = std::move(name);
                 take.started_at = started;
                 take.ended_at = ended;
                 // As with the scenes, the key is copied before the take is moved.
                 std::string key = take.id;
                 auto& takes = (*scene)->takes;
                 takes.insert_or_assign(takes.end(), std::move(key), std::move(take));
                 return {};
               }));

  // Take ids are unique in a whole file (the primary key), except for takes stored without an
  // id, which all read as the empty id: a clip belongs to every take of its take id.
  std::unordered_map<std::string_view, std::vector<st::Take*>> takes_by_id;
  // Runs after the last take was inserted, so a take that replaced an earlier one of the same id
  // is listed once per scene. If two scenes each hold a take with an empty id, the entry for the
  // empty id lists both, and a clip with an empty take_id goes to both.
  for (auto& [_, scene] : scenes)
    for (auto& [_, take] : scene.takes) takes_by_id[take.id].push_back(&take);
  OwnerLookup clip_takes(takes_by_id);
  TRY(each_row(conn, "SELECT take_id, id, media, media_track, start_offset, duration FROM clips", nullptr,
               [&](const Row& row) -> Result<> {
                 const auto* takes = clip_takes.find(row, {0, "take_id"});
                 if (takes == nullptr) return {};
                 TRY_LET(id, row.text({1, "id"}));
                 TRY_LET(media, row.text({2, "media"}));
                 TRY_LET(track, row.opt_text_view({3, "media_track"}));
                 TRY_LET(offset, row.real({4, "start_offset"}));
                 TRY_LET(duration, row.opt_real({5, "duration"}));
                 TRY_LET(clip, build_clip(ClipRow{std::move(id), std::move(media), std::move(track), offset, duration}));
                 // Copied, not moved, because more than one take can receive the clip. A clip id
                 // that the take already holds is overwritten by the later row.
                 for (st::Take* take : *takes) take->clips.insert_or_assign(clip.id, clip);
                 return {};
               }));

  OwnerLookup segment_scenes(scenes_by_id);
  TRY(each_row(conn,
               "SELECT scene_id, id, start, duration, edited, segment_group, kind, segment_order, created_at FROM "
               "scene_timeline_segments",
               nullptr, [&](const Row& row) -> Result<> {
                 st::Scene* const* scene = segment_scenes.find(row, {0, "scene_id"});
                 if (scene == nullptr) return {};
                 TRY_LET(id, row.text_view({1, "id"}));
                 TRY_LET(start, row.real({2, "start"}));
                 TRY_LET(duration, row.real({3, "duration"}));
                 TRY_LET(edited, row.boolean({4, "edited"}));
                 TRY_LET(group, row.opt_text_view({5, "segment_group"}));
                 TRY_LET(kind, row.text_view({6, "kind"}));
                 TRY_LET(order, row.int32({7, "segment_order"}));
                 TRY_LET(created, row.real({8, "created_at"}));
                 // Built where it is kept, not moved there; a segment of an id seen before starts
                 // over. A failure fails the whole load, so a half-filled segment is never seen.
                 auto& segments = (*scene)->timeline.segments;
                 // With a position hint, try_emplace returns just the iterator and does not say
                 // whether it inserted. The size tells: going from 3 to 4 means a new segment,
                 // staying at 3 means that the id was already there.
                 const size_t before = segments.size();
                 auto& segment = segments.try_emplace(segments.end(), std::string(id))->second;
                 // fill_segment expects a segment in its constructed state, so one that an earlier
                 // row filled is put back to that state first.
                 if (segments.size() == before) segment = st::SceneTimelineSegment{};
                 // The id, group and kind are still views here, which holds because this row
                 // remains current until the callback returns.
                 return fill_segment(segment, SegmentRow{id, start, duration, edited, group, kind, order, created});
               }));

  // 3. Medias.
  std::map<std::string, st::Media> medias;
  TRY_LET(media_rows,
          fetch<MediaRow>(conn,
                          "SELECT id, kind, status, source, project_source, duration, transcription_status, "
                          "hidden_cursor, prefers_mirrored, tracks, audio_stats, rotation FROM medias WHERE project_id = ?",
                          &project_id, [](const Row& row) -> Result<MediaRow> {
                            MediaRow m;
                            // These reads go by column name alone, so their order need not follow
                            // the SELECT list. The opt_ readers and flag yield optionals for
                            // columns that may be NULL.
                            TRY_LET(id, row.text("id"));
                            TRY_LET(status, row.text("status"));
                            TRY_LET(source, row.opt_text("source"));
                            TRY_LET(project_source, row.opt_text("project_source"));
                            TRY_LET(duration, row.opt_real("duration"));
                            TRY_LET(transcription, row.opt_text("transcription_status"));
                            TRY_LET(hidden, row.flag("hidden_cursor"));
                            TRY_LET(mirrored, row.flag("prefers_mirrored"));
                            TRY_LET(tracks, row.opt_text("tracks"));
                            TRY_LET(stats, row.opt_text("audio_stats"));
                            TRY_LET(rotation, row.opt_int32("rotation"));
                            TRY_LET(kind, row.opt_text("kind"));
                            m.id = std::move(id);
                            m.status = std::move(status);
                            m.source = std::move(source);
                            m.project_source = std::move(project_source);
                            m.duration = duration;
                            m.transcription_status = std::move(transcription);
                            m.hidden_cursor = hidden;
                            m.prefers_mirrored = mirrored;
                            m.tracks = std::move(tracks);
                            m.audio_stats = std::move(stats);
                            m.rotation = rotation;
                            m.kind = std::move(kind);
                            return m;
                          }));
  // Decoding starts once the statement is finished. Each row is given away to build_media, so
  // media_rows must not be read afterwards.
  for (auto& mr : media_rows) {
    TRY_LET(media, build_media(std::move(mr)));
    std::string key = media.id;
    medias.insert_or_assign(std::move(key), std::move(media));
  }

  // 4. Project sources.
  std::map<std::string, st::ProjectSource> sources;
  TRY_LET(source_rows,
          fetch<SourceRow>(conn,
                           "SELECT id, name, kind, seq, enabled, preferred_source_affinities, "
                           "preferred_source_configuration FROM project_sources WHERE project_id = ?",
                           &project_id, [](const Row& row) -> Result<SourceRow> {
                             TRY_LET(id, row.text("id"));
                             TRY_LET(name, row.text("name"));
                             TRY_LET(kind, row.text("kind"));
                             TRY_LET(seq, row.text("seq"));
                             TRY_LET(enabled, row.boolean("enabled"));
                             TRY_LET(affinities, row.opt_text("preferred_source_affinities"));
                             TRY_LET(configuration, row.opt_text("preferred_source_configuration"));
                             return SourceRow{std::move(id), std::move(name), std::move(kind), std::move(seq),
                                              enabled, std::move(affinities), std::move(configuration)};
                           }));
  // Same scheme as for the medias: the rows are used up, and the first source that fails to decode
  // fails the load.
  for (auto& sr : source_rows) {
    TRY_LET(source, build_source(std::move(sr)));
    std::string key = source.id;
    sources.insert_or_assign(std::move(key), std::move(source));
  }

  // 5. The timeline row, over the default timeline.
  st::ProjectTimeline timeline = st::project_timeline_default();
  TRY_LET(timeline_rows,
          fetch<TimelineRow>(conn,
                             "SELECT background, cursor_hide_camera_on_overlap, cursor_style, cursor_size_factor, "
                             "cursor_hide_when_still, cursor_following_mode, captions FROM project_timeline WHERE "
                             "project_id = ?",
                             &project_id, [](const Row& row) -> Result<TimelineRow> {
                               TimelineRow t;
                               TRY_LET(background, row.opt_text("background"));
                               TRY_LET(hide_camera, row.flag("cursor_hide_camera_on_overlap"));
                               TRY_LET(style, row.opt_text("cursor_style"));
                               TRY_LET(factor, row.opt_real("cursor_size_factor"));
                               TRY_LET(still, row.flag("cursor_hide_when_still"));
                               TRY_LET(mode, row.opt_text("cursor_following_mode"));
                               TRY_LET(captions, row.opt_text("captions"));
                               return TimelineRow{std::move(background), hide_camera, std::move(style), factor,
                                                  still, std::move(mode), std::move(captions)};
                             }));
  // A project without a timeline row keeps the default timeline as a whole. The project id is the
  // table's primary key, so looking at the first row is enough.
  if (!timeline_rows.empty()) TRY(overlay_timeline(timeline, timeline_rows.front()));

  // 6. Assembly over a new project.
  st::Project project = st::project_new_default();
  // An absent render target or active tool leaves what a new project starts with, whereas a text
  // that is present has to decode.
  if (project_row.render_target) {
    TRY_LET(rt, decode<st::PersistedRenderTarget>(*project_row.render_target));
    project.render_target.template_ = std::move(rt.template_);
    project.render_target.width = rt.width;
    project.render_target.height = rt.height;
  }
  if (project_row.active_tool) {
    TRY_LET(tool, decode<st::PersistedActiveProjectTool>(*project_row.active_tool));
    project.active_tool = map_active_tool(tool);
  }
  project.id = std::move(project_row.id);
  project.name = std::move(project_row.name);
  project.timeline = std::move(timeline);
  project.scenes = std::move(scenes);
  project.sources = std::move(sources);
  project.medias = std::move(medias);
  return project;
}

// The transaction is read when the coroutine starts, which for an asio awaitable is when it is
// awaited, so tx must still exist then. From there on the shared handle is enough.
asio::awaitable<Result<st::Project>> load_project(sqlite_manager::Transaction& tx) {
  // The job holds its own handle on the transaction, so the connection outlives an abandoned
  // caller until the job is done with it.
  auto job = [tx = tx.share()] { return load_project_blocking(tx.connection()); };
  auto r = co_await async::spawn_blocking(std::move(job));
  // There are two layers of result: r says whether the job ran at all, and the value in it is the
  // outcome of the load. A failure of the job is converted so that callers see one kind of error.
  if (!r) co_return std::unexpected(sqlite_manager::Error::other(r.error().text()));
  co_return std::move(*r);
}

// ---- save ------------------------------------------------------------------------------------

Result<> check_unique_ids(const st::Project& project) {
  // Each kind's ids in one hash set: the first id met a second time, in the order below, is the
  // one refused.
  struct Seen {
    // The word for the element in the error message, such as "take".
    const char* what;
    // Views of the ids in the project, which must therefore stay unchanged while the check runs.
    std::unordered_set<std::string_view> ids;
    // A single insertion both tests and records the id: it reports false when an equal id is
    // already in the set.
    Result<> add(const std::string& id) {
      if (!ids.insert(id).second)
        return std::unexpected(sqlite_manager::Error::other(fmt::format(
            "Cannot save the project: the {} id \"{}\" occurs more than once (ids must be unique in the whole project)",
            what, id)));
      return {};
    }
  };
  // One set per kind, as each kind has a table and a primary key of its own. A take and a clip may
  // share an id, but two takes may not, even in different scenes, where the project's separate
  // maps would let them coexist.
  Seen scenes{"scene", {}}, takes{"take", {}}, clips{"clip", {}}, segments{"segment", {}};
  Seen sources{"project source", {}}, medias{"media", {}};
  // Counted beforehand so that the sets can be sized once instead of rehashing as they grow.
  size_t take_count = 0, clip_count = 0, segment_count = 0;
  for (const auto& [_, scene] : project.scenes) {
    take_count += scene.takes.size();
    for (const auto& [_, take] : scene.takes) clip_count += take.clips.size();
    segment_count += scene.timeline.segments.size();
  }
  scenes.ids.reserve(project.scenes.size());
  takes.ids.reserve(take_count);
  clips.ids.reserve(clip_count);
  segments.ids.reserve(segment_count);
  // The id member is checked and the map key ignored, because the member is what the inserts
  // write. If scenes a and b both hold a take t1, the walk stops at the take in b.
  for (const auto& [_, scene] : project.scenes) {
    TRY(scenes.add(scene.id));
    for (const auto& [_, take] : scene.takes) {
      TRY(takes.add(take.id));
      for (const auto& [_, clip] : take.clips) TRY(clips.add(clip.id));
    }
    for (const auto& [_, segment] : scene.timeline.segments) TRY(segments.add(segment.id));
  }
  for (const auto& [_, source] : project.sources) TRY(sources.add(source.id));
  for (const auto& [_, media] : project.medias) TRY(medias.add(media.id));
  return {};
}

namespace {

// Without a WHERE clause each table is emptied completely, so rows of other projects and rows
// without an owner go too. A table that write_project fills needs an entry here, or the next save
// would run into the primary keys left by the previous one.
constexpr std::string_view kDeletes[] = {
    "DELETE FROM projects",        "DELETE FROM scenes", "DELETE FROM takes",           "DELETE FROM clips",
    "DELETE FROM scene_timeline_segments", "DELETE FROM medias", "DELETE FROM project_sources",
    "DELETE FROM project_timeline",
};

// In all of these inserts the column order fixes the parameter numbers, and write_project binds by
// number. A column added in the middle shifts every bind after it.
constexpr std::string_view kInsertProject = "INSERT INTO projects (id, name, render_target, active_tool) VALUES (?, ?, ?, ?)";
constexpr std::string_view kInsertScene = "INSERT INTO scenes (id, project_id, seq, name, script) VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view kInsertTake =
    "INSERT INTO takes (id, scene_id, name, started_at, ended_at) VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view kInsertClip =
    "INSERT INTO clips (id, take_id, media, media_track, start_offset, duration) VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertSegment =
    "INSERT INTO scene_timeline_segments (id, scene_id, start, duration, edited, segment_group, kind, segment_order, "
    "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertSource =
    "INSERT INTO project_sources (id, project_id, name, kind, seq, enabled, preferred_source_affinities, "
    "preferred_source_configuration) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
// The kind column is left out and so becomes NULL; the load then depends on tracks, which a save
// writes for each media.
constexpr std::string_view kInsertMedia =
    "INSERT INTO medias (id, project_id, status, source, project_source, duration, transcription_status, "
    "hidden_cursor, prefers_mirrored, tracks, audio_stats, rotation) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertTimeline =
    "INSERT INTO project_timeline (project_id, background, cursor_hide_camera_on_overlap, cursor_style, "
    "cursor_size_factor, cursor_hide_when_still, cursor_following_mode, captions) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

// Keeps an unset flag apart from false: unset stays empty, false becomes 0 and true becomes 1.
std::optional<int64_t> opt_bool(const std::optional<bool>& b) {
  if (!b) return std::nullopt;
  return *b ? 1 : 0;
}
// Widens to the type that bind_int64 takes, with an unset number staying unset instead of turning
// into 0.
std::optional<int64_t> opt_int(const std::optional<int32_t>& i) {
  if (!i) return std::nullopt;
  return *i;
}

// The persisted JSON of a value (see persisted_json.hpp); `column` and `row` name it in a warning.
template <class T>
std::string to_json(const T& v, std::string_view column, std::string_view row) {
  return detail::persisted_json(v, kProjectTarget, column, row);
}
// An unset value gives no text at all, which bind_kept stores as SQL NULL rather than as the JSON
// word null. The conversion is called only when there is a value.
template <class T, class F>
std::optional<std::string> opt_json(const std::optional<T>& v, F&& convert, std::string_view column,
                                    std::string_view row) {
  if (!v) return std::nullopt;
  return to_json(convert(*v), column, row);
}

// Binds a text that stays as it is until the statement has run (a value of the project, or a
// local of the insert declared before its statement): SQLite reads it where it is instead of
// taking a copy of every text of a save.
Result<> bind_kept(Statement& stmt, int index, std::string_view text) {
  // SQLITE_STATIC makes SQLite keep the pointer, so a temporary string must not be passed. The
  // size is in bytes and no terminator is needed. An empty std::string still has a non-null
  // pointer and is stored as empty text, whereas a null pointer would be bound as NULL.
  const int rc = sqlite3_bind_text64(stmt.raw(), index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_manager::Error::from_db(sqlite3_db_handle(stmt.raw()), rc));
  return {};
}
// The optional itself has to live until the statement has run, not just for this call, since
// SQLite reads the string inside it.
Result<> bind_kept(Statement& stmt, int index, const std::optional<std::string>& text) {
  return text ? bind_kept(stmt, index, std::string_view(*text)) : stmt.bind_null(index);
}

// Replaces the entire content of the file and does not commit. The deletes come first and an error
// can occur after any statement, so the caller must run this inside a transaction and commit only
// on success.
Result<> write_project(Connection& conn, const st::Project& p) {
  for (auto sql : kDeletes) {
    TRY_LET(stmt, conn.prepare(sql));
    TRY(stmt->run());
  }

  {
    st::PersistedRenderTarget rt{p.render_target.template_, p.render_target.width, p.render_target.height};
    // The JSON strings are declared before the statement on purpose: SQLite reads them where they
    // are, and locals are destroyed in reverse order, so they outlive it. The later blocks follow
    // the same order.
    const std::string rt_json = to_json(rt, "projects.render_target", p.id);
    const std::string tool_json = to_json(persist_active_tool(p.active_tool), "projects.active_tool", p.id);
    TRY_LET(stmt, conn.prepare(kInsertProject));
    TRY(bind_kept(*stmt, 1, std::string_view(p.id)));
    TRY(bind_kept(*stmt, 2, std::string_view(p.name)));
    TRY(bind_kept(*stmt, 3, std::string_view(rt_json)));
    TRY(bind_kept(*stmt, 4, std::string_view(tool_json)));
    TRY(stmt->run());
  }

  // The rows of the scenes and of what they hold, many rows per statement; each table gets its
  // rows in the order of the project, as one statement per row would insert them.
  const std::string_view project_id(p.id);
  // The callback binds one row, with at as the number of its first parameter. If at is 6, the five
  // values of the scene go to parameters 6 to 10.
  auto scenes = row_batch<const st::Scene*>(
      conn, kInsertScene, [&](Statement& stmt, int at, const st::Scene* scene, TextSpans& texts) -> Result<> {
        TRY(bind_kept(stmt, at, std::string_view(scene->id)));
        TRY(bind_kept(stmt, at + 1, project_id));
        TRY(bind_kept(stmt, at + 2, std::string_view(scene->seq.value)));
        TRY(bind_kept(stmt, at + 3, scene->name));
        // Calls of next have to pair up with the texts added in the loop below, in the same order.
        // A scene without a script added none, so it must not take one here; otherwise it would
        // receive the script of a later scene.
        if (!scene->script) return stmt.bind_null(at + 4);
        return bind_kept(stmt, at + 4, texts.next());
      });
  // Points into the project, which stays unchanged during the save. The scene's id is carried
  // along because a take does not name its scene.
  struct TakeRow {
    const st::Take* take;
    const std::string* scene_id;
  };
  auto takes =
      row_batch<TakeRow>(conn, kInsertTake, [](Statement& stmt, int at, const TakeRow& row, TextSpans&) -> Result<> {
        TRY(bind_kept(stmt, at, std::string_view(row.take->id)));
        TRY(bind_kept(stmt, at + 1, std::string_view(*row.scene_id)));
        TRY(bind_kept(stmt, at + 2, row.take->name));
        TRY(stmt.bind_double(at + 3, row.take->started_at));
        return stmt.bind_double(at + 4, row.take->ended_at);
      });
  // Inside this function the name stands for this pair and hides the row type that the load uses.
  struct ClipRow {
    const st::Clip* clip;
    const std::string* take_id;
  };
  auto clips = row_batch<ClipRow>(
      conn, kInsertClip, [](Statement& stmt, int at, const ClipRow& row, TextSpans& texts) -> Result<> {
        TRY(bind_kept(stmt, at, std::string_view(row.clip->id)));
        TRY(bind_kept(stmt, at + 1, std::string_view(*row.take_id)));
        TRY(bind_kept(stmt, at + 2, std::string_view(row.clip->media)));
        // The pairing rule of the scripts applies here too: a text is taken only for a clip that
        // added one.
        TRY(row.clip->media_track ? bind_kept(stmt, at + 3, texts.next()) : stmt.bind_null(at + 3));
        TRY(stmt.bind_double(at + 4, row.clip->start_offset));
        return stmt.bind_double(at + 5, row.clip->duration);
      });
  // Also hides the load's type of the same name; it pairs a segment with the id of the scene that
  // holds it.
  struct SegmentRow {
    const st::SceneTimelineSegment* segment;
    const std::string* scene_id;
  };
  auto segments = row_batch<SegmentRow>(
      conn, kInsertSegment, [](Statement& stmt, int at, const SegmentRow& row, TextSpans& texts) -> Result<> {
        const auto& seg = *row.segment;
        TRY(bind_kept(stmt, at, std::string_view(seg.id)));
        TRY(bind_kept(stmt, at + 1, std::string_view(*row.scene_id)));
        TRY(stmt.bind_double(at + 2, seg.start));
        TRY(stmt.bind_double(at + 3, seg.duration));
        TRY(stmt.bind_int64(at + 4, seg.edited ? 1 : 0));
        TRY(bind_kept(stmt, at + 5, seg.group));
        // Taken without a condition, because the loop below adds one kind text for each segment.
        TRY(bind_kept(stmt, at + 6, texts.next()));
        TRY(stmt.bind_int64(at + 7, seg.order));
        return stmt.bind_double(at + 8, seg.created_at);
      });
  // Each JSON text is written here, then kept with the rows of its batch.
  std::string text;
  for (const auto& [_, scene] : p.scenes) {
    if (scene.script) {
      // The one buffer serves the texts of all three tables in turn; each conversion clears it
      // first.
      detail::persisted_json_into(text, *scene.script, kProjectTarget, "scenes.script", scene.id);
      // Added ahead of its row, so that the text is on hand whenever the row comes to be bound.
      scenes.texts().add(text);
    }
    TRY(scenes.add(&scene));
    for (const auto& [_, take] : scene.takes) {
      // The loop variables are references into the project, not copies, so these addresses stay
      // good until the batch is written.
      TRY(takes.add(TakeRow{&take, &scene.id}));
      for (const auto& [_, clip] : take.clips) {
        if (clip.media_track) {
          detail::persisted_json_into(text, persist_media_track(*clip.media_track), kProjectTarget, "clips.media_track",
                                      clip.id);
          clips.texts().add(text);
        }
        TRY(clips.add(ClipRow{&clip, &take.id}));
      }
    }
    for (const auto& [_, seg] : scene.timeline.segments) {
      detail::persisted_json_into(text, persist_segment_kind(seg.kind), kProjectTarget, "scene_timeline_segments.kind",
                                  seg.id);
      segments.texts().add(text);
      TRY(segments.add(SegmentRow{&seg, &scene.id}));
    }
  }
  // Writes the rows still waiting in each batch; without these calls they would be missing from
  // the file. Rows of different tables may reach the database interleaved, which works because the
  // schema declares no foreign keys.
  TRY(scenes.flush());
  TRY(takes.flush());
  TRY(clips.flush());
  TRY(segments.flush());

  for (const auto& [_, source] : p.sources) {
    const std::string kind = to_json(persist_source_kind(source.kind), "project_sources.kind", source.id);
    // Written as JSON whatever it holds, unlike the configuration, which becomes NULL when it is
    // not set.
    const std::string affinities =
        to_json(source.preferred_source_affinities, "project_sources.preferred_source_affinities", source.id);
    // map_source_configuration is overloaded for both directions, as the load calls it with the
    // persisted type. The lambda selects the overload for saving, which the bare function name
    // could not do as a template argument.
    auto configuration = opt_json(
        source.preferred_source_configuration,
        [](const st::SourceConfiguration& c) { return map_source_configuration(c); },
        "project_sources.preferred_source_configuration", source.id);
    TRY_LET(stmt, conn.prepare(kInsertSource));
    TRY(bind_kept(*stmt, 1, std::string_view(source.id)));
    TRY(bind_kept(*stmt, 2, std::string_view(p.id)));
    TRY(bind_kept(*stmt, 3, std::string_view(source.name)));
    TRY(bind_kept(*stmt, 4, std::string_view(kind)));
    TRY(bind_kept(*stmt, 5, std::string_view(source.seq.value)));
    TRY(stmt->bind_int64(6, source.enabled ? 1 : 0));
    TRY(bind_kept(*stmt, 7, std::string_view(affinities)));
    TRY(bind_kept(*stmt, 8, configuration));
    TRY(stmt->run());
  }

  for (const auto& [_, media] : p.medias) {
    const std::string status = to_json(persist_media_status(media.status), "medias.status", media.id);
    auto transcription =
        opt_json(media.transcription_status, persist_transcription_status, "medias.transcription_status", media.id);
    // The list is stored even when it is empty. A media loaded through its legacy Video kind is
    // therefore saved with a list of one Video track and no longer needs the fallback, and one
    // without tracks does not cause the warning again on the next load.
    std::vector<st::PersistedMediaTrack> tracks;
    tracks.reserve(media.tracks.size());
    for (auto t : media.tracks) tracks.push_back(persist_media_track(t));
    const std::string tracks_json = to_json(tracks, "medias.tracks", media.id);
    auto stats = opt_json(media.audio_stats, persist_audio_stats, "medias.audio_stats", media.id);
    TRY_LET(stmt, conn.prepare(kInsertMedia));
    TRY(bind_kept(*stmt, 1, std::string_view(media.id)));
    TRY(bind_kept(*stmt, 2, std::string_view(p.id)));
    TRY(bind_kept(*stmt, 3, std::string_view(status)));
    TRY(bind_kept(*stmt, 4, media.source));
    TRY(bind_kept(*stmt, 5, media.project_source));
    TRY(stmt->bind_double(6, media.duration));
    TRY(bind_kept(*stmt, 7, transcription));
    // Unset flags go in as NULL, so the next load finds them unset again rather than false.
    TRY(stmt->bind_int64(8, opt_bool(media.hidden_cursor)));
    TRY(stmt->bind_int64(9, opt_bool(media.prefers_mirrored)));
    TRY(bind_kept(*stmt, 10, std::string_view(tracks_json)));
    TRY(bind_kept(*stmt, 11, stats));
    TRY(stmt->bind_int64(12, opt_int(media.rotation)));
    TRY(stmt->run());
  }

  {
    const auto& t = p.timeline;
    // Of the background only main_kind is persisted; what else the timeline's background may carry
    // is not part of the row.
    const std::string background = to_json(
        st::PersistedProjectBackground{persist_background_kind(t.background.main_kind)}, "project_timeline.background", p.id);
    const std::string style = to_json(persist_cursor_style(t.cursor_style), "project_timeline.cursor_style", p.id);
    const std::string mode =
        to_json(persist_cursor_following_mode(t.cursor_following_mode), "project_timeline.cursor_following_mode", p.id);
    // A lambda again, because map_captions_style is overloaded for loading and saving. Unset
    // captions are stored as NULL, which the load reads as a column that changes nothing.
    auto captions = opt_json(
        t.captions, [](const st::CaptionsStyle& c) { return map_captions_style(c); }, "project_timeline.captions", p.id);
    TRY_LET(stmt, conn.prepare(kInsertTimeline));
    TRY(bind_kept(*stmt, 1, std::string_view(p.id)));
    TRY(bind_kept(*stmt, 2, std::string_view(background)));
    TRY(stmt->bind_int64(3, t.cursor_hide_camera_on_overlap ? 1 : 0));
    TRY(bind_kept(*stmt, 4, std::string_view(style)));
    TRY(stmt->bind_double(5, t.cursor_size_factor));
    TRY(stmt->bind_int64(6, t.cursor_hide_when_still ? 1 : 0));
    TRY(bind_kept(*stmt, 7, std::string_view(mode)));
    TRY(bind_kept(*stmt, 8, captions));
    TRY(stmt->run());
  }
  return {};
}

}  // namespace

// Runs the whole save on the calling thread. A null abandoned pointer means that the save cannot
// be called off. Errors up to the commit return before it is reached, so the deletes and inserts
// are not committed.
Result<> save_project_blocking(const SqliteManager& manager, const st::Project& project,
                               const std::atomic<bool>* abandoned) {
  // Two elements with one id would make an INSERT fail on the primary key; refuse before the
  // transaction, with the id named, so the file keeps its previous content.
  TRY(check_unique_ids(project));
  TRY_LET(tx, manager.begin_blocking());
  TRY(write_project(tx.connection(), project));
  // Looked at once, after all rows are written and just before the commit. A flag set later than
  // this no longer holds the commit back, so an abandoned save may still take effect.
  if (abandoned != nullptr && abandoned->load())
    return std::unexpected(sqlite_manager::Error::other("the save was abandoned before its commit"));
  return tx.commit();
}

namespace {

// Marks the save as abandoned when the awaiting task goes away before the result came back.
struct AbandonGuard {
  // Shared with the job, which can go on running after the waiting coroutine and this guard are
  // gone.
  std::shared_ptr<std::atomic<bool>> flag;
  bool finished = false;
  // Also runs when the coroutine is destroyed while suspended, or left by an exception; in both
  // cases finished is still false and the job finds the flag set.
  ~AbandonGuard() {
    if (!finished) flag->store(true);
  }
};

}  // namespace

// The manager and the project are taken by value and moved into the job, so it depends on nothing
// that the caller owns. The project is shared as const and must not be changed through another
// handle while the save reads it.
asio::awaitable<Result<>> save_project(SqliteManager manager, std::shared_ptr<const st::Project> project) {
  AbandonGuard guard{std::make_shared<std::atomic<bool>>(false)};
  // Copies the flag's shared pointer, since the guard needs its own; the raw pointer passed on is
  // valid for as long as the job exists.
  auto job = [manager = std::move(manager), project = std::move(project), flag = guard.flag] {
    return save_project_blocking(manager, *project, flag.get());
  };
  auto r = co_await async::spawn_blocking(std::move(job));
  // Set as soon as the wait is over and before the result is examined, so a save that failed does
  // not count as abandoned.
  guard.finished = true;
  // Again two layers: a job that could not run is turned into a store error, otherwise the save's
  // own result is passed on.
  if (!r) co_return std::unexpected(sqlite_manager::Error::other(r.error().text()));
  co_return std::move(*r);
}

// An ordinary function, not a coroutine, so the project is copied during the call itself. The
// caller may change or destroy its project as soon as this returns, even before awaiting the
// result.
asio::awaitable<Result<>> save_project(SqliteManager manager, const st::Project& project) {
  return save_project(std::move(manager), std::make_shared<const st::Project>(project));
}

}  // namespace ostrel::store_persistence
