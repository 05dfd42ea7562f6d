// The activity database.
#include "ostrel/store_persistence/activity.hpp"

#include "ostrel/async/blocking.hpp"
#include "ostrel/json/read.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/defaults.hpp"
#include "ostrel/store/gen/json.hpp"
#include "ostrel/store_persistence/mappings.hpp"
#include "persisted_json.hpp"
#include "rows.hpp"

namespace ostrel::store_persistence {

namespace st = ::ostrel::store;

// Keeps the activity as one JSON text per key and rebuilds it from those rows. Loading starts from
// the default activity, reads each key through read_or_default and assigns the field through its
// member pointer. Saving empties the tables and writes the fields back under the same keys, all in
// one transaction that counts only once commit is reached. Both directions walk the same key
// tables, so an entry added there is loaded and saved alike. The awaitable forms move their
// arguments into a job and run the blocking forms through spawn_blocking.
sqlite_manager::MigrationList activity_migrations() {
  return {
      "CREATE TABLE activity (key TEXT PRIMARY KEY, value TEXT)",
      "CREATE TABLE recent_projects (project_id TEXT PRIMARY KEY, name TEXT, path TEXT, last_opened_at REAL)",
  };
}

template <class T>
Result<std::optional<T>> read_activity_value(sqlite_manager::Connection& conn, std::string_view key) {
  auto stmt = conn.prepare("SELECT value FROM activity WHERE key = ?");
  if (!stmt) return std::unexpected(stmt.error());
  Result<std::string> text;
  {
    sqlite_manager::StatementReset rewind(**stmt);
    if (auto r = (*stmt)->bind_text(1, key); !r) return std::unexpected(r.error());
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error());
    // A key without a row is a success holding an empty optional, which keeps it apart from the
    // error results around it.
    if (!*row) return std::optional<T>();
    text = detail::Row(**stmt).text("value");
  }
  if (!text) return std::unexpected(text.error());
  auto value = detail::decode<T>(*text);
  if (!value) return std::unexpected(value.error());
  return std::optional<T>(std::move(*value));
}

// A plain INSERT with no conflict clause: since key is the primary key, writing a key that already
// has a row fails. The save therefore deletes the old rows first and writes each key once.
template <class T>
Result<> write_activity_value(sqlite_manager::Connection& conn, std::string_view key, const T& value) {
  // Kept in a named local because only a view of it is bound below; the text has to live until
  // run() has finished.
  const std::string text = detail::persisted_json(value, kActivityTarget, "activity.value", key);
  auto stmt = conn.prepare("INSERT INTO activity (key, value) VALUES (?, ?)");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = (*stmt)->bind_text(1, key); !r) return r;
  if (auto r = (*stmt)->bind_text(2, std::string_view(text)); !r) return r;
  return (*stmt)->run();
}

// The template bodies are in this source file, so other files can link only against the types
// instantiated here. A new value type needs its own read and write lines.
template Result<std::optional<bool>> read_activity_value<bool>(sqlite_manager::Connection&, std::string_view);
template Result<std::optional<st::PersistedBackgroundKind>> read_activity_value<st::PersistedBackgroundKind>(
    sqlite_manager::Connection&, std::string_view);
template Result<std::optional<std::vector<st::PersistedLatestProjectSourceConfig>>>
read_activity_value<std::vector<st::PersistedLatestProjectSourceConfig>>(sqlite_manager::Connection&, std::string_view);
template Result<> write_activity_value<bool>(sqlite_manager::Connection&, std::string_view, const bool&);
template Result<> write_activity_value<st::PersistedBackgroundKind>(sqlite_manager::Connection&, std::string_view,
                                                                    const st::PersistedBackgroundKind&);
template Result<> write_activity_value<std::vector<st::PersistedLatestProjectSourceConfig>>(
    sqlite_manager::Connection&, std::string_view, const std::vector<st::PersistedLatestProjectSourceConfig>&);

namespace {

using A = st::Activity;

// Ties a stored key to its field by member pointer. The key text is part of the file format: after
// a rename, existing rows are no longer found and the field loads as its default.
struct BoolKey {
  std::string_view key;
  bool A::*field;
};
// The skipped system-sound permission is not among them: it is false again at every start, as
// are the latest wallpaper and media background kinds.
constexpr BoolKey kBoolKeys[] = {
    {"has_clicked_get_started", &A::has_clicked_get_started},
    {"has_skipped_screen_recording_permissions", &A::has_skipped_screen_recording_permissions},
    {"has_skipped_camera_permissions", &A::has_skipped_camera_permissions},
    {"has_skipped_microphone_permissions", &A::has_skipped_microphone_permissions},
    {"has_skipped_accessibility_permissions", &A::has_skipped_accessibility_permissions},
    {"has_closed_cursor_hidden_in_preview_tooltip", &A::has_closed_cursor_hidden_in_preview_tooltip},
};

struct BackgroundKey {
  std::string_view key;
  std::optional<st::BackgroundKind> A::*field;
};
constexpr BackgroundKey kBackgroundKeys[] = {
    {"latest_background_kind", &A::latest_background_kind},
    {"latest_gradient_background_kind", &A::latest_gradient_background_kind},
    {"latest_solid_background_kind", &A::latest_solid_background_kind},
};

constexpr std::string_view kSourcesKey = "latest_project_sources_configs";

// A row that does not decode keeps the field's default: the next save rewrites the table, so
// one damaged value cannot stop the activity from being kept.
template <class T>
Result<std::optional<T>> read_or_default(sqlite_manager::Connection& conn, std::string_view key) {
  auto v = read_activity_value<T>(conn, key);
  if (!v) {
    if (v.error().code != 0) return std::unexpected(v.error());  // a database failure ends the load
    log::error(kActivityTarget, "Failed to deserialize activity {}: {}", key, v.error().message);
    // To the caller this looks the same as a missing row, so both cases leave the default in
    // place.
    return std::optional<T>();
  }
  return v;
}

}  // namespace

// All reads share one transaction and so see one state of the file. Nothing is written, hence no
// commit.
Result<st::Activity> load_activity_blocking(const sqlite_manager::SqliteManager& manager) {
  auto tx = manager.begin_blocking();
  if (!tx) return std::unexpected(tx.error());
  auto& conn = tx->connection();
  st::Activity activity = st::app_new().activity;
  for (const auto& k : kBoolKeys) {
    auto v = read_or_default<bool>(conn, k.key);
    if (!v) return std::unexpected(v.error());
    // The outer test asks whether a row was found, not whether it says true: a stored false is
    // present and still replaces the default.
    if (*v) activity.*k.field = **v;
  }
  {
    auto v = read_or_default<std::vector<st::PersistedLatestProjectSourceConfig>>(conn, kSourcesKey);
    if (!v) return std::unexpected(v.error());
    if (*v) {
      // Cleared only when a row was read, so a stored empty list gives an empty list and stored
      // entries are not appended to default ones.
      activity.latest_project_sources_configs.clear();
      for (const auto& c : **v) activity.latest_project_sources_configs.push_back(map_latest_project_source_config(c));
    }
  }
  for (const auto& k : kBackgroundKeys) {
    auto v = read_or_default<st::PersistedBackgroundKind>(conn, k.key);
    if (!v) return std::unexpected(v.error());
    if (*v) activity.*k.field = map_background_kind(**v);
  }
  // Set last and not stored under any key: it says that this load ran to its end, while the error
  // returns above hand out no activity at all.
  activity.loaded = true;
  return activity;
}

Result<> save_activity_blocking(const sqlite_manager::SqliteManager& manager, const st::Activity& activity) {
  auto tx = manager.begin_blocking();
  if (!tx) return std::unexpected(tx.error());
  auto& conn = tx->connection();
  // Every save starts from empty tables. The recent projects table of this file is neither read
  // nor written otherwise (the list shown to the user is built from the projects folder), so
  // whatever rows another tool put there go with the next save.
  for (const char* sql : {"DELETE FROM activity", "DELETE FROM recent_projects"}) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = (*stmt)->run(); !r) return r;
  }
  for (const auto& k : kBoolKeys)
    if (auto r = write_activity_value<bool>(conn, k.key, activity.*k.field); !r) return r;
  std::vector<st::PersistedLatestProjectSourceConfig> configs;
  configs.reserve(activity.latest_project_sources_configs.size());
  for (const auto& c : activity.latest_project_sources_configs) configs.push_back(persist_latest_project_source_config(c));
  // Written even when the list is empty, so that the next load finds a row and does not fall back
  // to the default list.
  if (auto r = write_activity_value(conn, kSourcesKey, configs); !r) return r;
  for (const auto& k : kBackgroundKeys) {
    const auto& v = activity.*k.field;
    // A kind that is not set gets no row. As the old rows were deleted above, clearing a kind also
    // removes it from the file.
    if (!v) continue;
    if (auto r = write_activity_value(conn, k.key, persist_background_kind(*v)); !r) return r;
  }
  return tx->commit();
}

asio::awaitable<Result<st::Activity>> load_activity(sqlite_manager::SqliteManager manager) {
  auto job = [manager = std::move(manager)] { return load_activity_blocking(manager); };
  auto r = co_await async::spawn_blocking(std::move(job));
  // There are two layers of failure: r fails when the job itself did not deliver a result, while
  // *r is the database result that the job returned.
  if (!r) co_return std::unexpected(Error::other(r.error().text()));
  co_return std::move(*r);
}

asio::awaitable<Result<>> save_activity(sqlite_manager::SqliteManager manager, st::Activity activity) {
  // The job owns its copy of the activity, so the caller may change or drop its own while the save
  // is running.
  auto job = [manager = std::move(manager), activity = std::move(activity)] {
    return save_activity_blocking(manager, activity);
  };
  auto r = co_await async::spawn_blocking(std::move(job));
  if (!r) co_return std::unexpected(Error::other(r.error().text()));
  co_return std::move(*r);
}

}  // namespace ostrel::store_persistence
