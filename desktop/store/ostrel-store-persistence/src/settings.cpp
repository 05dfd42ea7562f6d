// The settings database: 29 keys read and written in a fixed order.
#include "ostrel/store_persistence/settings.hpp"

#include <functional>

#include "ostrel/async/blocking.hpp"
#include "ostrel/json/read.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/defaults.hpp"
#include "ostrel/store/gen/json.hpp"
#include "ostrel/store_persistence/mappings.hpp"
#include "persisted_json.hpp"
#include "unit_enums.hpp"

namespace ostrel::store_persistence {

namespace st = ::ostrel::store;

// Stores the settings as JSON text, one row per key, and reads them back. A single static list
// ties each key to a field of the settings object and to a pair of functions that decode and
// encode it, and both load and save walk that list. A load starts from the defaults and overwrites
// a field only when its row decodes. A save empties the table and inserts a row for every key, all
// in one transaction. The coroutines at the end hand the same blocking functions to spawn_blocking
// with their own copies of the arguments.
sqlite_manager::MigrationList settings_migrations() {
  return {"CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT)"};
}

// The values a field keeps when its row is absent, is not text or does not decode.
st::Settings settings_default() { return st::settings_new(); }

namespace {

// Type-erased so that fields of different types fit in one list. The two functions must mirror
// each other: what `write` produces has to be readable by `read`, or the setting falls back to its
// default at the next load.
struct SettingKey {
  // A view, not a copy: the names must outlive the static list, which the string literals below
  // do.
  std::string_view key;
  // Decodes the stored text into the field; returns the JSON reader's error when it does not decode.
  std::function<std::optional<json::Error>(std::string_view, st::Settings&)> read;
  std::function<std::string(const st::Settings&)> write;
};

// A key whose stored form is the field's own type.
template <class T>
SettingKey plain(std::string_view key, T st::Settings::*field) {
  // The lambdas capture a pointer to member, not a settings object, so one entry serves whichever
  // object a load or save passes in.
  return SettingKey{
      key,
      [field](std::string_view text, st::Settings& s) -> std::optional<json::Error> {
        auto v = json::from_text<T>(text);
        if (!v) return v.error();
        // Reached only after the whole text has decoded, so a failed read never leaves a
        // half-changed field.
        s.*field = std::move(*v);
        return std::nullopt;
      },
      [field, key](const st::Settings& s) { return detail::persisted_json(s.*field, kSettingsTarget, "settings.value", key); },
  };
}

// A key whose stored form is P, converted with `load` and `save`.
template <class P, class T, class Load, class Save>
SettingKey converted(std::string_view key, T st::Settings::*field, Load load, Save save) {
  // P must be spelled out by the caller because no argument carries it; the other types are
  // deduced.
  return SettingKey{
      key,
      [field, load](std::string_view text, st::Settings& s) -> std::optional<json::Error> {
        auto v = json::from_text<P>(text);
        if (!v) return v.error();
        // `load` gets a reference to the field instead of returning a new value, which lets a
        // conversion decide to leave the field alone, as the video encoder does for null.
        load(s.*field, std::move(*v));
        return std::nullopt;
      },
      [field, save, key](const st::Settings& s) {
        return detail::persisted_json(save(s.*field), kSettingsTarget, "settings.value", key);
      },
  };
}

// Converts element by element, keeping order, length and duplicates; an empty list stays empty. To
// is named by the caller, From is deduced.
template <class To, class From>
std::vector<To> map_list(const std::vector<From>& in, auto&& f) {
  std::vector<To> out;
  out.reserve(in.size());
  for (const auto& v : in) out.push_back(f(v));
  return out;
}

// Keys must be unique here: the key column is the primary key, so a repeated name would make its
// second INSERT fail and with it the whole save. An entry's position sets when its row is read and
// inserted.
const std::vector<SettingKey>& setting_keys() {
  using S = st::Settings;
  // Built on the first call and shared afterwards. Initialization of a local static is
  // thread-safe, so loads and saves running on different threads may both get here first.
  static const std::vector<SettingKey> keys = {
      plain("show_timeline_diagnostics", &S::show_timeline_diagnostics),
      plain("use_source_timestamps_synchronization", &S::use_source_timestamps_synchronization),
      converted<st::PersistedPlaybackQuality>(
          "playback_quality", &S::playback_quality,
          [](st::PlaybackQuality& f, st::PersistedPlaybackQuality v) { f = same_unit<st::PlaybackQuality>(v); },
          [](st::PlaybackQuality f) { return same_unit<st::PersistedPlaybackQuality>(f); }),
      plain("teleprompter_transparency", &S::teleprompter_transparency),
      converted<std::optional<st::PersistedVideoEncoderKind>>(
          "preferred_video_encoder", &S::preferred_video_encoder,
          [](st::VideoEncoderKind& f, std::optional<st::PersistedVideoEncoderKind> v) {
            // null leaves the field as it is; the older encoders read as Hardware.
            if (!v) return;
            f = *v == st::PersistedVideoEncoderKind::HardwareLegacy ? st::VideoEncoderKind::HardwareLegacy
                                                                    : st::VideoEncoderKind::Hardware;
          },
          [](st::VideoEncoderKind f) {
            // Only two variants are ever written, and never null. A row naming one of the older
            // encoders is therefore loaded as Hardware and becomes Hardware in the table at the
            // next save.
            return std::optional<st::PersistedVideoEncoderKind>(f == st::VideoEncoderKind::HardwareLegacy
                                                                    ? st::PersistedVideoEncoderKind::HardwareLegacy
                                                                    : st::PersistedVideoEncoderKind::Hardware);
          }),
      plain("preserve_original_cursor", &S::preserve_original_cursor),
      plain("show_screen_capture_overlay", &S::show_screen_capture_overlay),
      plain("enable_preview_snapping", &S::enable_preview_snapping),
      plain("enable_timeline_snapping", &S::enable_timeline_snapping),
      plain("export_video_resolution_multiplier", &S::export_video_resolution_multiplier),
      plain("export_video_fps", &S::export_video_fps),
      plain("mirror_camera_recording", &S::mirror_camera_recording),
      plain("audio_output_device_override", &S::audio_output_device_override),
      plain("enable_retained_native_video_samples", &S::enable_retained_native_video_samples),
      plain("show_recorder_source_chips", &S::show_recorder_source_chips),
      plain("enable_screen_capture_refresh", &S::enable_screen_capture_refresh),
      converted<std::optional<st::PersistedCountdownSound>>(
          "countdown_sound", &S::countdown_sound,
          [](std::optional<st::CountdownSound>& f, std::optional<st::PersistedCountdownSound> v) {
            // Here null does clear the field, unlike the video encoder above. The explicit
            // std::optional is needed because a bare enum value and std::nullopt have no common
            // type for the conditional.
            f = v ? std::optional(same_unit<st::CountdownSound>(*v)) : std::nullopt;
          },
          [](const std::optional<st::CountdownSound>& f) {
            return f ? std::optional(same_unit<st::PersistedCountdownSound>(*f)) : std::nullopt;
          }),
      plain("win32_use_hardware_decoding", &S::win32_use_hardware_decoding),
      plain("disable_windows_native_audio_dsp", &S::disable_windows_native_audio_dsp),
      converted<std::vector<st::PersistedLayoutKind>>(
          "favorite_layout_presets", &S::favorite_layout_presets,
          [](std::vector<st::LayoutKind>& f, const std::vector<st::PersistedLayoutKind>& v) {
            // The loaded list replaces the default one as a whole; nothing is merged.
            f = map_list<st::LayoutKind>(v, [](const auto& x) { return map_layout_kind(x); });
          },
          [](const std::vector<st::LayoutKind>& f) {
            return map_list<st::PersistedLayoutKind>(f, [](const auto& x) { return persist_layout_kind(x); });
          }),
      converted<std::vector<st::PersistedCaptionsStyle>>(
          "favorite_captions_presets", &S::favorite_captions_presets,
          [](std::vector<st::CaptionsStyle>& f, const std::vector<st::PersistedCaptionsStyle>& v) {
            f = map_list<st::CaptionsStyle>(v, [](const auto& x) { return map_captions_style(x); });
          },
          [](const std::vector<st::CaptionsStyle>& f) {
            // The same function name as in the load direction: the type of the argument picks
            // which way it converts.
            return map_list<st::PersistedCaptionsStyle>(f, [](const auto& x) { return map_captions_style(x); });
          }),
      plain("transcribe_clips_automatically", &S::transcribe_clips_automatically),
      plain("override_projects_dir", &S::override_projects_dir),
      plain("enable_enhance_voice_by_default", &S::enable_enhance_voice_by_default),
      plain("enable_bluetooth_microphone_sync_adjustment", &S::enable_bluetooth_microphone_sync_adjustment),
      converted<std::vector<st::PersistedSourceSyncAdjustment>>(
          "source_sync_adjustments", &S::source_sync_adjustments,
          [](std::vector<st::SettingsSourceSyncAdjustment>& f, const std::vector<st::PersistedSourceSyncAdjustment>& v) {
            // The store and persisted records are separate types filled by position, so the values
            // must follow the member order. A member added to them has to be added in both
            // lambdas, or it is lost on the way through the database.
            f = map_list<st::SettingsSourceSyncAdjustment>(v, [](const auto& x) {
              return st::SettingsSourceSyncAdjustment{x.source_id, x.source_name, x.adjustment_ms};
            });
          },
          [](const std::vector<st::SettingsSourceSyncAdjustment>& f) {
            return map_list<st::PersistedSourceSyncAdjustment>(f, [](const auto& x) {
              return st::PersistedSourceSyncAdjustment{x.source_id, x.source_name, x.adjustment_ms};
            });
          }),
      converted<std::vector<st::PersistedSourceRotation>>(
          "source_rotations", &S::source_rotations,
          [](std::vector<st::SettingsSourceRotation>& f, const std::vector<st::PersistedSourceRotation>& v) {
            // Same pattern as the sync adjustments, with a rotation as the third member.
            f = map_list<st::SettingsSourceRotation>(
                v, [](const auto& x) { return st::SettingsSourceRotation{x.source_id, x.source_name, x.rotation}; });
          },
          [](const std::vector<st::SettingsSourceRotation>& f) {
            return map_list<st::PersistedSourceRotation>(
                f, [](const auto& x) { return st::PersistedSourceRotation{x.source_id, x.source_name, x.rotation}; });
          }),
      plain("transcription_languages", &S::transcription_languages),
      plain("transcription_model", &S::transcription_model),
  };
  return keys;
}

// The per-key read: every failure is logged and leaves the field as it is.
void read_setting_value(sqlite_manager::Connection& conn, const SettingKey& key, st::Settings& settings) {
  // The key is bound as a parameter, and since it is the primary key there is at most one row, so
  // a single step is enough.
  auto stmt = conn.prepare("SELECT value FROM settings WHERE key = ?");
  if (!stmt) {
    log::error(kSettingsTarget, "Failed to load setting {}: {}", key.key, stmt.error().message);
    return;
  }
  // The first dereference opens the result, the second reaches the statement it holds.
  auto& st_ = **stmt;
  sqlite_manager::StatementReset rewind(st_);
  // Starts as a placeholder error that both branches below overwrite, so a failed bind and a
  // failed step share one log message.
  sqlite_manager::Result<bool> row = std::unexpected(sqlite_manager::Error{});
  if (auto bound = st_.bind_text(1, key.key); !bound) {
    row = std::unexpected(bound.error());
  } else {
    row = st_.step();
  }
  if (!row) {
    log::error(kSettingsTarget, "Failed to load setting {}: {}", key.key, row.error().message);
    return;
  }
  // No row is the normal case for a new database or a new key, so it is not logged and the default
  // stays.
  if (!*row) return;
  const int type = st_.column_type(0);
  // The column has TEXT affinity, so SQLite turns numbers into text when they are stored; what can
  // still fail this test is a NULL or a BLOB. It must come before the text is read, since SQLite
  // would convert a BLOB on request.
  if (type != SQLITE_TEXT) {
    log::error(kSettingsTarget, "Failed to read setting {}: {}", key.key,
               type == SQLITE_NULL ? std::string("unexpected null; the value column holds NULL")
                                   : std::string("mismatched types; the value column does not hold TEXT"));
    return;
  }
  const std::string text = st_.column_text(0);
  if (auto err = key.read(text, settings))
    log::error(kSettingsTarget, "Failed to deserialize setting {}: {}", key.key, err->text());
}

}  // namespace

// Fails only when the transaction cannot begin; trouble with a single key costs only that key.
// Reading every key inside one transaction keeps another connection's save from showing up halfway
// through the list.
Result<st::Settings> load_settings_blocking(const sqlite_manager::SqliteManager& manager) {
  auto tx = manager.begin_blocking();
  if (!tx) return std::unexpected(tx.error());
  st::Settings settings = settings_default();
  for (const auto& key : setting_keys()) read_setting_value(tx->connection(), key, settings);
  // Set even when some or all rows were unreadable: it says that a load took place, not that each
  // value came from the database.
  settings.loaded = true;
  return settings;  // the transaction is dropped: a load never writes
}

// Replaces the whole table. Each early return leaves before the commit, so the delete and the
// inserts take effect together or not at all.
Result<> save_settings_blocking(const sqlite_manager::SqliteManager& manager, const st::Settings& settings) {
  auto tx = manager.begin_blocking();
  if (!tx) return std::unexpected(tx.error());
  auto& conn = tx->connection();
  {
    // Also drops rows whose key is no longer in the list, and clears the way for plain INSERTs,
    // which would otherwise collide on the primary key.
    auto del = conn.prepare("DELETE FROM settings");
    if (!del) return std::unexpected(del.error());
    if (auto r = (*del)->run(); !r) return r;
  }
  for (const auto& key : setting_keys()) {
    // A named local that outlives the statement below, because bind_text is given only a view of
    // it.
    const std::string value = key.write(settings);
    auto ins = conn.prepare("INSERT INTO settings (key, value) VALUES (?, ?)");
    if (!ins) return std::unexpected(ins.error());
    if (auto r = (*ins)->bind_text(1, key.key); !r) return r;
    if (auto r = (*ins)->bind_text(2, std::string_view(value)); !r) return r;
    if (auto r = (*ins)->run(); !r) return r;
  }
  // A failed commit is the caller's result as well, so success means that the rows were committed.
  return tx->commit();
}

// The manager is taken by value and moved into the job, so the job does not depend on anything the
// caller keeps alive.
asio::awaitable<Result<st::Settings>> load_settings(sqlite_manager::SqliteManager manager) {
  auto job = [manager = std::move(manager)] { return load_settings_blocking(manager); };
  auto r = co_await async::spawn_blocking(std::move(job));
  // Two layers of failure: this one is the job itself failing to deliver a result, turned into
  // this library's error type. An error from the load is inside *r and is passed on unchanged.
  if (!r) co_return std::unexpected(Error::other(r.error().text()));
  co_return std::move(*r);
}

// Works on its own copy of the settings: changes the caller makes after handing them over are not
// part of this save.
asio::awaitable<Result<>> save_settings(sqlite_manager::SqliteManager manager, st::Settings settings) {
  auto job = [manager = std::move(manager), settings = std::move(settings)] {
    return save_settings_blocking(manager, settings);
  };
  auto r = co_await async::spawn_blocking(std::move(job));
  // As in load_settings, only a failure of the job is converted here; the save's own result is
  // returned as it is.
  if (!r) co_return std::unexpected(Error::other(r.error().text()));
  co_return std::move(*r);
}

}  // namespace ostrel::store_persistence
