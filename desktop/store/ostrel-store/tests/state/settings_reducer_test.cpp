// The settings reducer: one settings patch per settings command, favourites told apart by their
// preset keys, per-source records keyed by source id.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ostrel/store/defaults.hpp"
#include "ostrel/store/gen/debug_text.hpp"
#include "ostrel/store/gen/patch_builders.hpp"
#include "ostrel/store/reducers.hpp"
#include "slice_test_support.hpp"

namespace ostrel::store {
namespace {

// Runs settings commands against a new store and checks both the patches they give and the
// settings that result. Most tests go through two helpers: reduce turns a command into patches and
// expects success, and settings_after applies them to a copy of the root and returns its settings.
// The tests then compare with settings edited by hand. Refused commands call the reducer directly,
// because reduce would report their error as a failure, and the last test enters through the root
// dispatch to show that settings commands arrive here.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using test::command;

// Runs the reducer over the root's settings; the result must be a success.
Patches reduce(const Root& root, const CommandKind& kind) {
  Patches patches;
  // The reducer gets the root as const and reports changes only through the patches, so a caller
  // that wants the new settings has to apply them.
  auto result = settings_handle_command(root.settings, root, command(kind), patches);
  // ASSERT macros need a function that returns void, so this uses EXPECT. The message is streamed
  // only on failure, so error() is not read from a successful result.
  EXPECT_TRUE(result.has_value()) << result.error().message;
  return patches;
}

// The settings after the command's one patch is applied.
Settings settings_after(const Root& root, const CommandKind& kind) {
  Patches patches = reduce(root, kind);
  // A wrong count is reported, but the function goes on and returns whatever the patches give;
  // with no patch that is the unchanged settings.
  EXPECT_EQ(patches.size(), 1u) << debug_text(kind);
  // Applying to a copy keeps the caller's root as it was, so table rows and repeated calls all
  // start from the same settings.
  Root applied = root;
  for (const GenericPatch& patch : patches) {
    // Without these two checks, a patch addressed elsewhere in the root could pass unnoticed,
    // since only the settings are returned.
    EXPECT_TRUE(patch.scope == Scope(SettingsScope{}));
    EXPECT_EQ(patch.kind.kind(), PatchKind::Kind::Settings);
    apply_generic_patch(applied, patch);
  }
  return applied.settings;
}

// The ratio is the only part that varies, so two of these layouts differ in nothing else. That
// makes them fit for testing how close two ratios must be to count as the same preset.
LayoutKind side(double ratio) {
  LayoutKind::Side s;
  s.main_source = LayoutSource{VideoContentKind::Screen, 0};
  s.main_size = SideLayoutSizeBehavior{SideLayoutSizeBehavior::Fixed{ratio}};
  s.side_source = LayoutSource{VideoContentKind::Camera, 0};
  return s;
}

// Shares no ratio with the side layouts and is of another kind, so it serves as the preset that
// must stay when side layouts are removed.
LayoutKind fullscreen() {
  LayoutKind::Fullscreen f;
  f.source = LayoutSource{VideoContentKind::Camera, 1};
  return f;
}

CaptionsStyle captions(double text_size) {
  CaptionsStyle style;
  style.text_size = text_size;
  return style;
}

// The id identifies the source and the name is only carried along; the tests below change one
// without the other to show it.
SettingsSourceSyncAdjustment adjustment(std::string id, std::string name, int ms) {
  return {std::move(id), std::move(name), ms};
}

SettingsSourceRotation rotation(std::string id, std::string name, int degrees) {
  return {std::move(id), std::move(name), degrees};
}

// Every command writes its one field, also to the value it already has.
TEST(SettingsReducer, EachCommandWritesItsField) {
  Root root = store_new();
  // Each list starts with one entry, so the remove rows can expect an empty list. The add rows use
  // presets and source ids that are not in it, such as "cam" for the sync adjustments, and expect
  // the entry at the end.
  root.settings.favorite_layout_presets = {fullscreen()};
  root.settings.favorite_captions_presets = {captions(20.0)};
  root.settings.source_sync_adjustments = {adjustment("mic", "Mic", 40)};
  root.settings.source_rotations = {rotation("cam", "Cam", 90)};
  root.settings.transcription_languages = {"en"};
  // Set so that the row updating it to nullopt has a value to clear.
  root.settings.audio_output_device_override = "speakers";

  struct Case {
    CommandKind kind;
    // Makes the expected edit on a copy of the starting settings. An empty body means the command
    // writes a value that is already there: one patch must still come, yet the settings stay
    // equal.
    std::function<void(Settings&)> change;
  };
  // Out-of-range numbers are accepted: -7.5 for the transparency and infinity for the resolution
  // multiplier are stored unchanged. Only NaN is refused, as a later test shows. The first row
  // expects true because a new store starts with the diagnostics off.
  const Case cases[] = {
      {cmd::SettingsShowTimelineDiagnosticsToggle{}, [](Settings& s) { s.show_timeline_diagnostics = true; }},
      {cmd::SettingsUseSourceTimestampsSynchronizationUpdate{false},
       [](Settings& s) { s.use_source_timestamps_synchronization = false; }},
      {cmd::SettingsPlaybackQualityUpdate{PlaybackQuality::Best},
       [](Settings& s) { s.playback_quality = PlaybackQuality::Best; }},
      {cmd::SettingsTeleprompterTransparencyUpdate{0.25}, [](Settings& s) { s.teleprompter_transparency = 0.25; }},
      // Page numbers are stored as given, also outside any sensible range.
      {cmd::SettingsTeleprompterTransparencyUpdate{-7.5}, [](Settings& s) { s.teleprompter_transparency = -7.5; }},
      {cmd::SettingsPreferredVideoEncoderUpdate{VideoEncoderKind::Hardware},
       [](Settings& s) { s.preferred_video_encoder = VideoEncoderKind::Hardware; }},
      {cmd::SettingsPreserveOriginalCursorUpdate{true}, [](Settings& s) { s.preserve_original_cursor = true; }},
      {cmd::SettingsShowScreenCaptureOverlayUpdate{false}, [](Settings& s) { s.show_screen_capture_overlay = false; }},
      {cmd::SettingsEnablePreviewSnappingUpdate{false}, [](Settings& s) { s.enable_preview_snapping = false; }},
      {cmd::SettingsEnableTimelineSnappingUpdate{false}, [](Settings& s) { s.enable_timeline_snapping = false; }},
      {cmd::SettingsExportVideoResolutionMultiplierUpdate{std::numeric_limits<double>::infinity()},
       [](Settings& s) { s.export_video_resolution_multiplier = std::numeric_limits<double>::infinity(); }},
      {cmd::SettingsExportVideoFpsUpdate{60}, [](Settings& s) { s.export_video_fps = 60; }},
      {cmd::SettingsMirrorCameraRecordingUpdate{false}, [](Settings& s) { s.mirror_camera_recording = false; }},
      {cmd::SettingsAudioOutputDeviceOverrideUpdate{std::nullopt},
       [](Settings& s) { s.audio_output_device_override = std::nullopt; }},
      {cmd::SettingsEnableRetainedNativeVideoSamplesUpdate{false},
       [](Settings& s) { s.enable_retained_native_video_samples = false; }},
      {cmd::SettingsShowRecorderSourceChipsUpdate{false}, [](Settings& s) { s.show_recorder_source_chips = false; }},
      {cmd::SettingsEnableScreenCaptureRefreshUpdate{false},
       [](Settings& s) { s.enable_screen_capture_refresh = false; }},
      {cmd::SettingsCountdownSoundUpdate{std::nullopt}, [](Settings& s) { s.countdown_sound = std::nullopt; }},
      {cmd::SettingsCountdownSoundUpdate{CountdownSound::Beep},
       [](Settings& s) { s.countdown_sound = CountdownSound::Beep; }},
      {cmd::SettingsWin32UseHardwareDecodingUpdate{false}, [](Settings& s) { s.win32_use_hardware_decoding = false; }},
      {cmd::SettingsDisableWindowsNativeAudioDspUpdate{true},
       [](Settings& s) { s.disable_windows_native_audio_dsp = true; }},
      {cmd::SettingsFavoriteLayoutPresetsAdd{side(0.7)},
       [](Settings& s) { s.favorite_layout_presets.push_back(side(0.7)); }},
      {cmd::SettingsFavoriteLayoutPresetsRemove{fullscreen()}, [](Settings& s) { s.favorite_layout_presets.clear(); }},
      {cmd::SettingsFavoriteCaptionsPresetsAdd{captions(30.0)},
       [](Settings& s) { s.favorite_captions_presets.push_back(captions(30.0)); }},
      {cmd::SettingsFavoriteCaptionsPresetsRemove{captions(20.0)},
       [](Settings& s) { s.favorite_captions_presets.clear(); }},
      {cmd::SettingsTranscribeClipsAutomaticallyUpdate{true},
       [](Settings& s) { s.transcribe_clips_automatically = true; }},
      {cmd::SettingsOverrideProjectsDirUpdate{std::string("/data/projects")},
       [](Settings& s) { s.override_projects_dir = "/data/projects"; }},
      {cmd::SettingsEnableEnhanceVoiceByDefaultUpdate{false},
       [](Settings& s) { s.enable_enhance_voice_by_default = false; }},
      {cmd::SettingsEnableBluetoothMicrophoneSyncAdjustmentUpdate{false},
       [](Settings& s) { s.enable_bluetooth_microphone_sync_adjustment = false; }},
      {cmd::SettingsSourceSyncAdjustmentsAdd{adjustment("cam", "Cam", -15)},
       [](Settings& s) { s.source_sync_adjustments.push_back(adjustment("cam", "Cam", -15)); }},
      {cmd::SettingsSourceSyncAdjustmentsRemove{"mic"}, [](Settings& s) { s.source_sync_adjustments.clear(); }},
      {cmd::SettingsSourceRotationAdd{rotation("screen", "Screen", 180)},
       [](Settings& s) { s.source_rotations.push_back(rotation("screen", "Screen", 180)); }},
      {cmd::SettingsSourceRotationRemove{"cam"}, [](Settings& s) { s.source_rotations.clear(); }},
      {cmd::SettingsTranscriptionLanguagesUpdate{{"de", "fr"}},
       [](Settings& s) { s.transcription_languages = {"de", "fr"}; }},
      {cmd::SettingsTranscriptionLanguagesUpdate{{}}, [](Settings& s) { s.transcription_languages.clear(); }},
      {cmd::SettingsTranscriptionModelUpdate{TranscriptionModel::Parakeet},
       [](Settings& s) { s.transcription_model = TranscriptionModel::Parakeet; }},
      // The value it already has is written again.
      {cmd::SettingsMirrorCameraRecordingUpdate{true}, [](Settings&) {}},
      {cmd::SettingsTranscriptionModelUpdate{std::nullopt}, [](Settings&) {}},
  };
  for (const Case& c : cases) {
    Settings expected = root.settings;
    c.change(expected);
    // Compares all the settings, not just the field of the command, so a command that also touches
    // another field fails.
    EXPECT_EQ(debug_text(settings_after(root, c.kind)), debug_text(expected)) << debug_text(c.kind);
  }
}

TEST(SettingsReducer, OtherCommandsAppendNothing) {
  const Root root = store_new();
  // These succeed without a patch. They include requests, commands for other parts of the state,
  // and SettingsUpdate, which carries whole settings but is not written by this reducer.
  const CommandKind ignored[] = {
      cmd::SettingsUpdate{root.settings},
      cmd::RequestSettingsTeleprompterTransparencyUpdate{0.5},
      cmd::RequestSettingsOverrideProjectsDirChoose{},
      cmd::RequestSettingsOverrideProjectsDirReset{},
      cmd::RequestSettingsOverrideProjectsDirValidate{},
      cmd::RequestPreloadTranscriptionModels{},
      cmd::WindowsRecorderWindowUpdate{WindowState{1, true}},
      cmd::TeleprompterFontSizeUpdate{12.0},
  };
  for (const CommandKind& kind : ignored) EXPECT_TRUE(reduce(root, kind).empty()) << debug_text(kind);
}

TEST(SettingsReducer, ToggleNegatesTheValueEachCommandSees) {
  Root root = store_new();
  const Settings start = root.settings;
  // The result is fed back into the root because the command carries no value and negates what it
  // finds. Run twice on the same root, it would give true both times.
  root.settings = settings_after(root, cmd::SettingsShowTimelineDiagnosticsToggle{});
  EXPECT_TRUE(root.settings.show_timeline_diagnostics);
  root.settings = settings_after(root, cmd::SettingsShowTimelineDiagnosticsToggle{});
  // Two toggles must restore all the settings, not only the flag.
  EXPECT_TRUE(root.settings == start);
}

TEST(SettingsReducer, NaNIsRefused) {
  const Root root = store_new();
  LayoutKind::Custom custom;
  custom.sources.push_back(CustomLayoutSource{});
  // The NaN sits in one source inside the layout's list, so the check has to look into each custom
  // source and not only at the top-level numbers.
  custom.sources.back().height_ratio = kNaN;
  CaptionsStyle position;
  // Here the text size is left at its default and only the second of the four position numbers is
  // NaN.
  position.position = CaptionsPosition{CaptionsPosition::Custom{0.0, kNaN, 1.0, 1.0}};
  struct Case {
    CommandKind kind;
    const char* error;
  };
  const Case cases[] = {
      {cmd::SettingsTeleprompterTransparencyUpdate{kNaN}, "Teleprompter transparency must be a number, got NaN"},
      {cmd::SettingsExportVideoResolutionMultiplierUpdate{kNaN},
       "Export video resolution multiplier must be a number, got NaN"},
      {cmd::SettingsFavoriteLayoutPresetsAdd{side(kNaN)}, "Layout preset must not hold NaN"},
      {cmd::SettingsFavoriteLayoutPresetsAdd{custom}, "Layout preset must not hold NaN"},
      {cmd::SettingsFavoriteCaptionsPresetsAdd{captions(kNaN)}, "Captions preset must not hold NaN"},
      {cmd::SettingsFavoriteCaptionsPresetsAdd{position}, "Captions preset must not hold NaN"},
  };
  for (const Case& c : cases) {
    Patches patches;
    // Called directly, because both the error and the untouched patch list are needed here.
    auto result = settings_handle_command(root.settings, root, command(c.kind), patches);
    ASSERT_FALSE(result.has_value()) << debug_text(c.kind);
    // The two plain numbers have messages that name the setting, while a preset gets one message
    // for the whole, whichever of its fields holds the NaN.
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_TRUE(patches.empty());
  }
}

TEST(SettingsReducer, FavouritesAreComparedByPresetKey) {
  Root root = store_new();
  // The first and last entries differ by 0.00000001 and share a preset key. They are put into the
  // list directly, since adding the second through the reducer would be ignored as a duplicate.
  root.settings.favorite_layout_presets = {side(0.7), fullscreen(), side(0.70000001)};
  root.settings.favorite_captions_presets = {captions(12.0)};

  // A preset whose floats round to a favourite's is that favourite.
  EXPECT_TRUE(reduce(root, cmd::SettingsFavoriteLayoutPresetsAdd{side(0.7000002)}).empty());
  // 12.0000004 is so close to 12.0 that it has the same key. The add then gives no patch at all,
  // instead of writing the list again.
  EXPECT_TRUE(reduce(root, cmd::SettingsFavoriteCaptionsPresetsAdd{captions(12.0000004)}).empty());

  // Removing takes out every entry with the key and keeps the order of the others.
  EXPECT_TRUE(settings_after(root, cmd::SettingsFavoriteLayoutPresetsRemove{side(0.7)}).favorite_layout_presets ==
              std::vector<LayoutKind>{fullscreen()});

  // Removing what is not a favourite still writes the list as it is.
  const Settings unchanged = settings_after(root, cmd::SettingsFavoriteCaptionsPresetsRemove{captions(13.0)});
  // settings_after also expects exactly one patch, so this covers both the write and its unchanged
  // content. Removing an unknown source id, tested further down, behaves differently and writes
  // nothing.
  EXPECT_TRUE(unchanged == root.settings);

  // A new favourite goes to the end.
  const auto added = settings_after(root, cmd::SettingsFavoriteLayoutPresetsAdd{side(0.5)}).favorite_layout_presets;
  // Three entries and the new one. Adding does not merge the two entries that already share a key.
  ASSERT_EQ(added.size(), 4u);
  EXPECT_TRUE(added.back() == side(0.5));
}

TEST(SettingsReducer, SourceRecordsAreKeyedBySourceId) {
  Root root = store_new();
  root.settings.source_sync_adjustments = {adjustment("mic", "Mic", 40), adjustment("cam", "Cam", 0)};
  // The two "cam" records show the difference between adding and removing: an add changes only the
  // first of them, a remove takes out both.
  root.settings.source_rotations = {rotation("cam", "Cam", 90), rotation("cam", "Cam again", 270),
                                    rotation("screen", "Screen", 0)};

  // A known source gets the new number and keeps its name; the first record of it is changed.
  EXPECT_EQ(settings_after(root, cmd::SettingsSourceSyncAdjustmentsAdd{adjustment("mic", "Renamed", -20)})
                .source_sync_adjustments,
            (std::vector{adjustment("mic", "Mic", -20), adjustment("cam", "Cam", 0)}));
  // The first "cam" record goes from 90 to 180 and keeps the name "Cam" although the command says
  // "X". The second stays at 270, and the order does not change.
  EXPECT_EQ(settings_after(root, cmd::SettingsSourceRotationAdd{rotation("cam", "X", 180)}).source_rotations,
            (std::vector{rotation("cam", "Cam", 180), rotation("cam", "Cam again", 270),
                         rotation("screen", "Screen", 0)}));
  // The same number still writes the list.
  EXPECT_EQ(reduce(root, cmd::SettingsSourceSyncAdjustmentsAdd{adjustment("mic", "Mic", 40)}).size(), 1u);

  // Removing takes out every record of the source; an unknown source writes nothing.
  EXPECT_EQ(settings_after(root, cmd::SettingsSourceRotationRemove{"cam"}).source_rotations,
            (std::vector{rotation("screen", "Screen", 0)}));
  EXPECT_TRUE(reduce(root, cmd::SettingsSourceRotationRemove{"gone"}).empty());
  // "Mic" is the name of the record whose id is "mic". It matches nothing, so records are found by
  // id, with case taken into account.
  EXPECT_TRUE(reduce(root, cmd::SettingsSourceSyncAdjustmentsRemove{"Mic"}).empty());
}

TEST(SettingsReducer, ReachedThroughTheRootDispatch) {
  const Root root = store_new();
  Patches patches;
  ASSERT_TRUE(root_handle_command(root, command(cmd::SettingsExportVideoFpsUpdate{30}), patches).has_value());
  ASSERT_EQ(patches.size(), 1u);
  const auto* patch = patches[0].kind.get_if<SettingsPatch>();
  // get_if gives null when the patch is of another kind, so this has to stop the test before the
  // pointer is used.
  ASSERT_NE(patch, nullptr);
  EXPECT_EQ(patch->export_video_fps.value(), 30);

  // A refused value refuses the whole command.
  Patches refused;
  auto result = root_handle_command(root, command(cmd::SettingsTeleprompterTransparencyUpdate{kNaN}), refused);
  // The reducer's error comes out of the root dispatch as a failed result, where a caller can tell
  // it from a command that was merely ignored.
  ASSERT_FALSE(result.has_value());
}

}  // namespace
}  // namespace ostrel::store
