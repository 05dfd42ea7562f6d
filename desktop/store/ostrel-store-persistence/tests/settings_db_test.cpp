// The settings database on real files: defaults, the round trip, values that do not decode
// (per key, never failing the load), and saves that replace every row or none.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ostrel/log/log.hpp"
#include "ostrel/store_persistence/settings.hpp"
#include "persistence_db.hpp"

namespace ostrel::store_persistence {
namespace {

namespace st = ::ostrel::store;
using namespace testing;

// Starts from the defaults and overrides them with values that are hard to store exactly. It does
// not touch loaded, so a test comparing it with a loaded result has to set that first.
st::Settings everything_changed() {
  st::Settings s = settings_default();
  s.show_timeline_diagnostics = true;
  s.use_source_timestamps_synchronization = false;
  s.playback_quality = st::PlaybackQuality::Best;
  // The sum is 0.30000000000000004, not 0.3, so a writer that prints fewer than 17 significant
  // digits fails the round trip.
  s.teleprompter_transparency = 0.1 + 0.2;
  s.preferred_video_encoder = st::VideoEncoderKind::Hardware;
  s.preserve_original_cursor = true;
  s.show_screen_capture_overlay = false;
  s.enable_preview_snapping = false;
  s.enable_timeline_snapping = false;
  s.export_video_resolution_multiplier = 1e-7;
  s.export_video_fps = -60;
  s.mirror_camera_recording = false;
  // The quotes and the newline must be escaped in the JSON text and restored on load.
  s.audio_output_device_override = "Speakers \"HD\"\n";
  s.enable_retained_native_video_samples = false;
  s.show_recorder_source_chips = false;
  s.enable_screen_capture_refresh = false;
  s.countdown_sound = st::CountdownSound::Beep;
  s.win32_use_hardware_decoding = false;
  s.disable_windows_native_audio_dsp = true;
  // The second preset has no content kind, which covers an unset optional nested inside a list
  // element.
  s.favorite_layout_presets = {
      st::LayoutKind::Side{{st::VideoContentKind::Screen, 0},
                           st::SideLayoutSizeBehavior{st::SideLayoutSizeBehavior::Fixed{0.3}},
                           {st::VideoContentKind::Camera, 1}},
      st::LayoutKind::Fullscreen{{std::nullopt, 2}, st::LayoutFitBehavior::Padding}};
  st::CaptionsStyle c;
  c.text_size = 48;
  c.stroke_color = st::RgbaColor{1, 2, 3, 4};
  s.favorite_captions_presets = {c};
  s.transcribe_clips_automatically = true;
  s.override_projects_dir = "/home/u/Ostrel Projects";
  s.enable_enhance_voice_by_default = false;
  s.enable_bluetooth_microphone_sync_adjustment = false;
  s.source_sync_adjustments = {{"mic-1", "Headset", -120}};
  s.source_rotations = {{"cam-1", "Webcam", 270}};
  s.transcription_languages = {"en", "fr"};
  s.transcription_model = st::TranscriptionModel::WhisperLargeV3Turbo;
  return s;
}

// With no rows in the table, each setting has to come from the defaults, and a missing row must
// not be logged as an error.
TEST(SettingsDb, NewDatabaseLoadsTheDefaultsQuietly) {
  TempDir dir;
  auto db = open_db(dir / "settings.db", settings_migrations());
  log::Capture logs;
  auto s = load_settings_blocking(db);
  ASSERT_TRUE(s);
  st::Settings expected = settings_default();
  // The load marks its result as loaded, so the expected value needs the flag as well.
  expected.loaded = true;
  EXPECT_EQ(*s, expected);
  // These values are spelled out because the comparison above takes both sides from the same
  // defaults and would not notice if one of them changed.
  EXPECT_EQ(s->playback_quality, st::PlaybackQuality::Faster);
  EXPECT_EQ(s->preferred_video_encoder, st::VideoEncoderKind::HardwareLegacy);
  EXPECT_EQ(s->countdown_sound, st::CountdownSound::Sticks);
  EXPECT_TRUE(logs.records().empty());
}

// Three saves go to the same database, each reusing s with one more field changed, so the later
// ones also replace rows that already exist.
TEST(SettingsDb, SaveThenLoadGivesTheSameSettings) {
  TempDir dir;
  auto path = dir / "settings.db";
  auto db = open_db(path, settings_migrations());
  st::Settings s = everything_changed();
  ASSERT_TRUE(save_settings_blocking(db, s));
  // One row per stored setting, with the count compared as text. A setting that gains a row
  // changes this number and the one in EveryOptionalUnsetWritesSevenNulls.
  EXPECT_EQ(query(path, "SELECT count(*) FROM settings"), (Rows{{"29"}}));
  EXPECT_EQ(query(path, "SELECT value FROM settings WHERE key = 'preferred_video_encoder'"), (Rows{{R"({"kind":"Hardware"})"}}));
  EXPECT_EQ(query(path, "SELECT value FROM settings WHERE key = 'export_video_resolution_multiplier'"), (Rows{{"1e-7"}}));
  auto loaded = load_settings_blocking(db);
  ASSERT_TRUE(loaded);
  s.loaded = true;
  EXPECT_EQ(*loaded, s);
  expect_intact(path);

  // A value that is not finite is written as null and comes back unset.
  s.teleprompter_transparency = std::numeric_limits<double>::infinity();
  ASSERT_TRUE(save_settings_blocking(db, s));
  EXPECT_EQ(query(path, "SELECT value FROM settings WHERE key = 'teleprompter_transparency'"), (Rows{{"null"}}));
  loaded = load_settings_blocking(db);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->teleprompter_transparency, std::nullopt);

  // A device name that is not valid UTF-8 is written with a replacement character, so that the
  // setting still reads back.
  s.audio_output_device_override = "Speakers \xff";
  // The capture starts just before the save and stays active through the load, so the last check
  // covers both: a warning while writing, but no error while reading back.
  log::Capture logs;
  ASSERT_TRUE(save_settings_blocking(db, s));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Saving settings.value of audio_output_device_override: "));
  loaded = load_settings_blocking(db);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->audio_output_device_override, "Speakers \uFFFD");
  EXPECT_FALSE(logs.contains(log::Level::Error, "audio_output_device_override"));
}

TEST(SettingsDb, EveryOptionalUnsetWritesSevenNulls) {
  TempDir dir;
  auto path = dir / "settings.db";
  auto db = open_db(path, settings_migrations());
  // A row with an unknown key shows that a save clears the whole table and does not just overwrite
  // the keys it knows.
  exec(path, "INSERT INTO settings VALUES ('no_such_setting', 'true')");
  st::Settings s = settings_default();
  // This optional has a default, Sticks, so it must be reset by hand; the other six nulls are
  // already unset in the defaults.
  s.countdown_sound.reset();
  ASSERT_TRUE(save_settings_blocking(db, s));
  // SQLite comparisons yield 1 or 0, so the sum counts the rows holding the JSON text null. An SQL
  // NULL would not be counted.
  EXPECT_EQ(query(path, "SELECT count(*), sum(value = 'null') FROM settings"), (Rows{{"29", "7"}}));
  EXPECT_TRUE(query(path, "SELECT * FROM settings WHERE key = 'no_such_setting'").empty());
  auto loaded = load_settings_blocking(db);
  ASSERT_TRUE(loaded);
  // A stored null means unset, whereas a missing row would have brought back the default Sticks.
  EXPECT_EQ(loaded->countdown_sound, std::nullopt);
}

// Each case loads a database holding a single row and checks three things: the value that setting
// ends up with, what was logged, and that the other settings kept their defaults.
TEST(SettingsDb, StoredValuesPerKey) {
  struct Case {
    const char* key;
    const char* value;  // SQL literal
    const char* log;    // "" when nothing is logged
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    bool (*check)(const st::Settings&);
  };
  // The outcome of 'null' depends on the setting: the encoder falls back to HardwareLegacy,
  // countdown_sound becomes unset, and a bool, a list or playback_quality logs an error and keeps
  // its default. SQL NULL and the blob x'35' fail earlier, as "Failed to read", because the column
  // does not hold text. Blanks around a number are accepted, but extra text after a value is not.
  // For export_video_fps, 30.5 is not whole and 3000000000 exceeds 2147483647, the 32-bit signed
  // maximum.
  const Case cases[] = {
      {"preferred_video_encoder", R"('{"kind":"FFmpeg"}')", "",
       [](const st::Settings& s) { return s.preferred_video_encoder == st::VideoEncoderKind::Hardware; }},
      {"preferred_video_encoder", R"('{"kind":"Native"}')", "",
       [](const st::Settings& s) { return s.preferred_video_encoder == st::VideoEncoderKind::Hardware; }},
      {"preferred_video_encoder", "'null'", "",
       [](const st::Settings& s) { return s.preferred_video_encoder == st::VideoEncoderKind::HardwareLegacy; }},
      {"countdown_sound", "'null'", "", [](const st::Settings& s) { return !s.countdown_sound.has_value(); }},
      {"export_video_fps", "'30'", "", [](const st::Settings& s) { return s.export_video_fps == 30; }},
      {"teleprompter_transparency", "' 0.5 '", "", [](const st::Settings& s) { return s.teleprompter_transparency == 0.5; }},
      {"show_timeline_diagnostics", "NULL", "Failed to read setting show_timeline_diagnostics: ",
       [](const st::Settings& s) { return !s.show_timeline_diagnostics; }},
      {"show_timeline_diagnostics", "'null'", "Failed to deserialize setting show_timeline_diagnostics: ",
       [](const st::Settings& s) { return !s.show_timeline_diagnostics; }},
      {"mirror_camera_recording", "'yes'", "Failed to deserialize setting mirror_camera_recording: ",
       [](const st::Settings& s) { return s.mirror_camera_recording; }},
      {"mirror_camera_recording", "'false x'", "Failed to deserialize setting mirror_camera_recording: ",
       [](const st::Settings& s) { return s.mirror_camera_recording; }},
      {"favorite_layout_presets", "'null'", "Failed to deserialize setting favorite_layout_presets: ",
       [](const st::Settings& s) { return s.favorite_layout_presets.empty(); }},
      {"export_video_fps", "'30.5'", "Failed to deserialize setting export_video_fps: ",
       [](const st::Settings& s) { return !s.export_video_fps; }},
      {"export_video_fps", "'3000000000'", "Failed to deserialize setting export_video_fps: ",
       [](const st::Settings& s) { return !s.export_video_fps; }},
      {"playback_quality", R"('{"kind":"Slow"}')", "Failed to deserialize setting playback_quality: ",
       [](const st::Settings& s) { return s.playback_quality == st::PlaybackQuality::Faster; }},
      {"playback_quality", "'null'", "Failed to deserialize setting playback_quality: ",
       [](const st::Settings& s) { return s.playback_quality == st::PlaybackQuality::Faster; }},
      {"source_sync_adjustments", R"('[{"source_id":"a","source_name":"b"}]')",
       "Failed to deserialize setting source_sync_adjustments: missing field `adjustment_ms`",
       [](const st::Settings& s) { return s.source_sync_adjustments.empty(); }},
      {"transcription_model", R"('{"kind":"Whisper"}')", "",
       [](const st::Settings& s) { return s.transcription_model == st::TranscriptionModel::Whisper; }},
      {"transcription_model", "x'35'", "Failed to read setting transcription_model: ",
       [](const st::Settings& s) { return !s.transcription_model; }},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps one case's row from reaching the next.
    TempDir dir;
    auto path = dir / "settings.db";
    auto db = open_db(path, settings_migrations());
    // The value goes in without added quotes, since the case supplies its own; that is what lets
    // it be NULL or a blob.
    exec(path, std::string("INSERT INTO settings VALUES ('") + c.key + "', " + c.value + ")");
    log::Capture logs;
    auto s = load_settings_blocking(db);
    // The load as a whole has to succeed even when the row cannot be decoded.
    ASSERT_TRUE(s) << c.key;
    EXPECT_TRUE(s->loaded);
    EXPECT_TRUE(c.check(*s)) << c.key << " = " << c.value;
    if (*c.log == '\0') {
      EXPECT_TRUE(logs.records().empty()) << c.key << " = " << c.value;
    } else {
      // An ASSERT, because the lines below index the first record.
      ASSERT_EQ(logs.records().size(), 1u) << c.key << " = " << c.value;
      EXPECT_EQ(logs.records()[0].level, log::Level::Error);
      EXPECT_EQ(logs.records()[0].target, kSettingsTarget);
      // rfind with position 0 matches only at the start, so c.log is a prefix and the rest of the
      // message is left open.
      EXPECT_EQ(logs.records()[0].message.rfind(c.log, 0), 0u) << logs.records()[0].message;
    }
    // Only that key's row was there: writing the loaded value back gives the defaults elsewhere.
    st::Settings expected = settings_default();
    expected.loaded = true;
    st::Settings rest = *s;
    // These five settings have cases that validly load something other than the default, such as
    // 30 for export_video_fps, so they are evened out before comparing. A new case that does this
    // for another setting needs its field added here; rejected values need nothing, as they
    // already equal the default.
    rest.preferred_video_encoder = expected.preferred_video_encoder;
    rest.countdown_sound = expected.countdown_sound;
    rest.export_video_fps = expected.export_video_fps;
    rest.teleprompter_transparency = expected.teleprompter_transparency;
    rest.transcription_model = expected.transcription_model;
    EXPECT_EQ(rest, expected) << c.key << " = " << c.value;
  }
}

// Lets one save succeed, then makes the next fail partway through and checks that nothing of it
// remains.
TEST(SettingsDb, FailingInsertLeavesThePreviousSave) {
  TempDir dir;
  auto path = dir / "settings.db";
  auto db = open_db(path, settings_migrations());
  // This has to come before the trigger is created, which would refuse this save too.
  ASSERT_TRUE(save_settings_blocking(db, everything_changed()));
  // The fifth key is "preferred_video_encoder".
  exec(path,
       "CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'preferred_video_encoder' "
       "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  // Read after the trigger is created, since that changes the file as well.
  const std::string before = file_bytes(path);
  // Saves the defaults, which differ from the stored values, so any row left over from the failed
  // save would be noticed. Four inserts have gone through by the time the trigger aborts the
  // fifth.
  auto r = save_settings_blocking(db, settings_default());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "refused by the test");
  EXPECT_EQ(file_bytes(path), before);
  // Loading through the same handle also shows that it is still usable after the failed save.
  auto loaded = load_settings_blocking(db);
  ASSERT_TRUE(loaded);
  st::Settings expected = everything_changed();
  expected.loaded = true;
  EXPECT_EQ(*loaded, expected);
}

}  // namespace
}  // namespace ostrel::store_persistence
