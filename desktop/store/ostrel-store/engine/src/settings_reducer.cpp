// The reducer of the application settings: each per-setting command writes one field of the
// settings through one settings patch. List fields are always sent whole (the favourites and
// the per-source records are rebuilt from the current list); the list operations of the patch
// are not used. Replacing the whole settings value ("settings.update") is the root's business.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/store/gen/patch_builders.hpp"
#include "ostrel/store/preset_keys.hpp"
#include "ostrel/store/reducers.hpp"
#include "reducer_support.hpp"

namespace ostrel::store {
namespace {

using Id = CommandKindId;

// Floats that the pages send end up in filters and in the settings database; a NaN there has
// no meaning, so a command carrying one is refused. Every other value is stored as given.
bool has_nan(const std::optional<double>& value) { return value && std::isnan(*value); }

// Looks at the fixed ratio of a side layout's main size and at the ratios of a custom layout's
// boxes. A side layout with no main size, or with one that is not fixed, falls through both tests
// and counts as free of NaN, as do the remaining kinds of layout.
bool has_nan(const LayoutKind& preset) {
  if (const auto* side = preset.get_if<LayoutKind::Side>(); side && side->main_size)
    if (const auto* fixed = side->main_size->get_if<SideLayoutSizeBehavior::Fixed>())
      return std::isnan(fixed->ratio);
  // One bad ratio in one box is enough to refuse the whole preset; a custom layout without boxes
  // passes.
  if (const auto* custom = preset.get_if<LayoutKind::Custom>())
    for (const CustomLayoutSource& box : custom->sources)
      if (std::isnan(box.x_ratio) || std::isnan(box.y_ratio) || std::isnan(box.width_ratio) ||
          std::isnan(box.height_ratio) || std::isnan(box.border_radius_ratio))
        return true;
  return false;
}

// The three plain numbers go through the overload for optional values, so those left unset pass. A
// position is examined only when it is a custom one, as only there are the four ratios read.
bool has_nan(const CaptionsStyle& style) {
  if (has_nan(style.text_size) || has_nan(style.border_radius) || has_nan(style.stroke_width)) return true;
  if (style.position)
    if (const auto* custom = style.position->get_if<CaptionsPosition::Custom>())
      return std::isnan(custom->x_ratio) || std::isnan(custom->y_ratio) || std::isnan(custom->width_ratio) ||
             std::isnan(custom->height_ratio);
  return false;
}

// Favourites are told apart by their preset keys: two presets with equal keys are one favourite.
std::string preset_key(const LayoutKind& preset) { return layout_kind_hash(preset); }
// Together with the overload for layouts, this lets the two templates below serve both lists of
// favourites. What counts as the same favourite is decided by these keys alone, for adding and
// removing alike, so a change to a key function changes both.
std::string preset_key(const CaptionsStyle& preset) { return captions_style_hash(preset); }

// The list with the preset appended, or nothing when a favourite with its key is there already.
template <class P>
std::optional<std::vector<P>> favourites_with(const std::vector<P>& current, const P& preset) {
  // The new preset's key is computed once, whereas the key of each favourite is computed anew on
  // every call; keys are not stored with the list.
  const std::string key = preset_key(preset);
  for (const P& favourite : current)
    if (preset_key(favourite) == key) return std::nullopt;
  // The current list belongs to the settings, which are read-only here, so a copy is extended. The
  // new favourite goes to the end and the others keep their order.
  std::vector<P> next = current;
  next.push_back(preset);
  return next;
}

// The list without every favourite that has the preset's key (the list unchanged when none has).
template <class P>
std::vector<P> favourites_without(const std::vector<P>& current, const P& preset) {
  const std::string key = preset_key(preset);
  std::vector<P> next;
  next.reserve(current.size());
  // Goes through the whole list rather than stopping at the first match: with the keys a, b, a,
  // removing a leaves just b. The order of the rest is kept.
  for (const P& favourite : current)
    if (preset_key(favourite) != key) next.push_back(favourite);
  return next;
}

// A source record's number: the adjustment of a sync adjustment, the rotation of a rotation.
std::int32_t& record_number(SettingsSourceSyncAdjustment& record) { return record.adjustment_ms; }
// These overloads come in pairs. A record in the copied list is not const and yields a reference
// to write through; the incoming record is const and yields a plain value. That is how
// records_with can use the same name on both sides of one assignment.
std::int32_t& record_number(SettingsSourceRotation& record) { return record.rotation; }
std::int32_t record_number(const SettingsSourceSyncAdjustment& record) { return record.adjustment_ms; }
std::int32_t record_number(const SettingsSourceRotation& record) { return record.rotation; }

// The list with the record's number written into the first record of its source (whose name
// stays), or with the record appended when its source has none.
template <class R>
std::vector<R> records_with(const std::vector<R>& current, const R& record) {
  // Works on a copy that becomes the new list. With A at 10 and B at 20, a record of A with 30
  // gives A 30, B 20 in the same order, while a record of C with 5 is added after B.
  std::vector<R> next = current;
  for (R& existing : next) {
    if (existing.source_id == record.source_id) {
      // Only the number is taken over; the other fields of the incoming record are dropped when
      // its source is listed already. They are kept only when the record is appended as a whole.
      record_number(existing) = record_number(record);
      return next;
    }
  }
  next.push_back(record);
  return next;
}

// The list without the records of the source, or nothing when the source has none.
template <class R>
std::optional<std::vector<R>> records_without(const std::vector<R>& current, const std::string& source_id) {
  std::vector<R> next;
  next.reserve(current.size());
  for (const R& record : current)
    if (record.source_id != source_id) next.push_back(record);
  // Equal sizes mean that nothing was left out, so the source had no record. This covers the empty
  // list too, and it spares the caller a patch that would change nothing.
  if (next.size() == current.size()) return std::nullopt;
  return next;
}

}  // namespace

// Each case sets one field in a shared builder and breaks to the single commit at the end. A case
// that returns early, because of a NaN, a favourite already present or a source without a record,
// skips that commit and leaves the patches untouched. The list cases and the toggle compute the
// new value from `settings`, so the caller must pass the current state: with an outdated list, the
// patch would drop the changes made since. The root is not used.
ReduceResult settings_handle_command(const Settings& settings, const Root&, const GenericCommand& command,
                                     Patches& patches) {
  const CommandKind& k = command.kind;
  const SettingsScope scope;
  SettingsPatchBuilder b = settings_patch_builder_new(settings, scope);
  switch (k.id()) {
    case Id::SettingsShowTimelineDiagnosticsToggle:
      // The new value is the opposite of the one in `settings`, not something read from the
      // command, so two toggles computed from the same settings give the same result instead of
      // cancelling out.
      settings_patch_set_show_timeline_diagnostics(b, !settings.show_timeline_diagnostics);
      break;
    case Id::SettingsUseSourceTimestampsSynchronizationUpdate:
      settings_patch_set_use_source_timestamps_synchronization(
          b, payload<cmd::SettingsUseSourceTimestampsSynchronizationUpdate>(k).use_source_timestamps_synchronization);
      break;
    case Id::SettingsPlaybackQualityUpdate:
      settings_patch_set_playback_quality(b, payload<cmd::SettingsPlaybackQualityUpdate>(k).playback_quality);
      break;
    case Id::SettingsTeleprompterTransparencyUpdate: {
      const auto& value = payload<cmd::SettingsTeleprompterTransparencyUpdate>(k).teleprompter_transparency;
      // Tested before the setter is called, so the refused value does not reach the patch. An
      // unset value is not a NaN and passes.
      if (has_nan(value)) return reducer_error("Teleprompter transparency must be a number, got NaN");
      settings_patch_set_teleprompter_transparency(b, value);
      break;
    }
    case Id::SettingsPreferredVideoEncoderUpdate:
      settings_patch_set_preferred_video_encoder(
          b, payload<cmd::SettingsPreferredVideoEncoderUpdate>(k).preferred_video_encoder);
      break;
    case Id::SettingsPreserveOriginalCursorUpdate:
      settings_patch_set_preserve_original_cursor(
          b, payload<cmd::SettingsPreserveOriginalCursorUpdate>(k).preserve_original_cursor);
      break;
    case Id::SettingsShowScreenCaptureOverlayUpdate:
      settings_patch_set_show_screen_capture_overlay(
          b, payload<cmd::SettingsShowScreenCaptureOverlayUpdate>(k).show_screen_capture_overlay);
      break;
    case Id::SettingsEnablePreviewSnappingUpdate:
      settings_patch_set_enable_preview_snapping(
          b, payload<cmd::SettingsEnablePreviewSnappingUpdate>(k).enable_preview_snapping);
      break;
    case Id::SettingsEnableTimelineSnappingUpdate:
      settings_patch_set_enable_timeline_snapping(
          b, payload<cmd::SettingsEnableTimelineSnappingUpdate>(k).enable_timeline_snapping);
      break;
    case Id::SettingsExportVideoResolutionMultiplierUpdate: {
      const auto& value =
          payload<cmd::SettingsExportVideoResolutionMultiplierUpdate>(k).export_video_resolution_multiplier;
      // The same rule as for the transparency: the command fails as a whole and the former
      // multiplier stays.
      if (has_nan(value)) return reducer_error("Export video resolution multiplier must be a number, got NaN");
      settings_patch_set_export_video_resolution_multiplier(b, value);
      break;
    }
    case Id::SettingsExportVideoFpsUpdate:
      settings_patch_set_export_video_fps(b, payload<cmd::SettingsExportVideoFpsUpdate>(k).export_video_fps);
      break;
    case Id::SettingsMirrorCameraRecordingUpdate:
      settings_patch_set_mirror_camera_recording(
          b, payload<cmd::SettingsMirrorCameraRecordingUpdate>(k).mirror_camera_recording);
      break;
    case Id::SettingsAudioOutputDeviceOverrideUpdate:
      settings_patch_set_audio_output_device_override(
          b, payload<cmd::SettingsAudioOutputDeviceOverrideUpdate>(k).audio_output_device_override);
      break;
    case Id::SettingsEnableRetainedNativeVideoSamplesUpdate:
      settings_patch_set_enable_retained_native_video_samples(
          b, payload<cmd::SettingsEnableRetainedNativeVideoSamplesUpdate>(k).enable_retained_native_video_samples);
      break;
    case Id::SettingsShowRecorderSourceChipsUpdate:
      settings_patch_set_show_recorder_source_chips(
          b, payload<cmd::SettingsShowRecorderSourceChipsUpdate>(k).show_recorder_source_chips);
      break;
    case Id::SettingsEnableScreenCaptureRefreshUpdate:
      settings_patch_set_enable_screen_capture_refresh(
          b, payload<cmd::SettingsEnableScreenCaptureRefreshUpdate>(k).enable_screen_capture_refresh);
      break;
    case Id::SettingsCountdownSoundUpdate:
      settings_patch_set_countdown_sound(b, payload<cmd::SettingsCountdownSoundUpdate>(k).countdown_sound);
      break;
    case Id::SettingsWin32UseHardwareDecodingUpdate:
      settings_patch_set_win32_use_hardware_decoding(
          b, payload<cmd::SettingsWin32UseHardwareDecodingUpdate>(k).win32_use_hardware_decoding);
      break;
    case Id::SettingsDisableWindowsNativeAudioDspUpdate:
      settings_patch_set_disable_windows_native_audio_dsp(
          b, payload<cmd::SettingsDisableWindowsNativeAudioDspUpdate>(k).disable_windows_native_audio_dsp);
      break;
    case Id::SettingsFavoriteLayoutPresetsAdd: {
      const LayoutKind& preset = payload<cmd::SettingsFavoriteLayoutPresetsAdd>(k).preset;
      // The NaN test comes before the search for an equal favourite, so such a preset is answered
      // with an error and its key is not computed.
      if (has_nan(preset)) return reducer_error("Layout preset must not hold NaN");
      auto next = favourites_with(settings.favorite_layout_presets, preset);
      // The preset is a favourite already. That counts as success, not as an error, and no patch
      // is written.
      if (!next) return {};
      settings_patch_set_favorite_layout_presets(b, std::move(*next));
      break;
    }
    case Id::SettingsFavoriteLayoutPresetsRemove:
      // Unlike adding, removing has no early return: when no favourite has the preset's key, a
      // patch is still committed, with a list of the same content.
      settings_patch_set_favorite_layout_presets(
          b, favourites_without(settings.favorite_layout_presets,
                                payload<cmd::SettingsFavoriteLayoutPresetsRemove>(k).preset));
      break;
    case Id::SettingsFavoriteCaptionsPresetsAdd: {
      const CaptionsStyle& preset = payload<cmd::SettingsFavoriteCaptionsPresetsAdd>(k).preset;
      // Captions follow the same steps as layouts: refuse a NaN, look for an equal key, then send
      // the extended list.
      if (has_nan(preset)) return reducer_error("Captions preset must not hold NaN");
      auto next = favourites_with(settings.favorite_captions_presets, preset);
      if (!next) return {};
      settings_patch_set_favorite_captions_presets(b, std::move(*next));
      break;
    }
    case Id::SettingsFavoriteCaptionsPresetsRemove:
      // The preset is matched by key here as well, so the command has to carry the preset itself,
      // not its place in the list.
      settings_patch_set_favorite_captions_presets(
          b, favourites_without(settings.favorite_captions_presets,
                                payload<cmd::SettingsFavoriteCaptionsPresetsRemove>(k).preset));
      break;
    case Id::SettingsTranscribeClipsAutomaticallyUpdate:
      settings_patch_set_transcribe_clips_automatically(
          b, payload<cmd::SettingsTranscribeClipsAutomaticallyUpdate>(k).transcribe_clips_automatically);
      break;
    case Id::SettingsOverrideProjectsDirUpdate:
      settings_patch_set_override_projects_dir(b,
                                               payload<cmd::SettingsOverrideProjectsDirUpdate>(k).override_projects_dir);
      break;
    case Id::SettingsEnableEnhanceVoiceByDefaultUpdate:
      settings_patch_set_enable_enhance_voice_by_default(
          b, payload<cmd::SettingsEnableEnhanceVoiceByDefaultUpdate>(k).enable_enhance_voice_by_default);
      break;
    case Id::SettingsEnableBluetoothMicrophoneSyncAdjustmentUpdate:
      settings_patch_set_enable_bluetooth_microphone_sync_adjustment(
          b, payload<cmd::SettingsEnableBluetoothMicrophoneSyncAdjustmentUpdate>(k).enable);
      break;
    case Id::SettingsSourceSyncAdjustmentsAdd:
      // Adding also serves for changing: a source that has an adjustment gets the new number in
      // its place, and an unknown source gets a new record. Nothing is returned early, so even the
      // same number again commits a patch.
      settings_patch_set_source_sync_adjustments(
          b, records_with(settings.source_sync_adjustments,
                          payload<cmd::SettingsSourceSyncAdjustmentsAdd>(k).source_sync_adjustment));
      break;
    case Id::SettingsSourceSyncAdjustmentsRemove: {
      auto next = records_without(settings.source_sync_adjustments,
                                  payload<cmd::SettingsSourceSyncAdjustmentsRemove>(k).source_id);
      // The source had no adjustment, so there is nothing to remove: the command succeeds without
      // a patch.
      if (!next) return {};
      settings_patch_set_source_sync_adjustments(b, std::move(*next));
      break;
    }
    case Id::SettingsSourceRotationAdd:
      // Rotations use the same add-or-change step: a source at 90 that is given 180 keeps its
      // place in the list and ends at 180, without being turned further by the new number.
      settings_patch_set_source_rotations(
          b, records_with(settings.source_rotations, payload<cmd::SettingsSourceRotationAdd>(k).rotation));
      break;
    case Id::SettingsSourceRotationRemove: {
      auto next = records_without(settings.source_rotations, payload<cmd::SettingsSourceRotationRemove>(k).source_id);
      // As with the adjustments, removing the rotation of a source that has none is a success
      // without a patch.
      if (!next) return {};
      settings_patch_set_source_rotations(b, std::move(*next));
      break;
    }
    case Id::SettingsTranscriptionLanguagesUpdate:
      // The languages in the command replace the former ones; unlike the favourites and the
      // records, they are not merged with what `settings` holds.
      settings_patch_set_transcription_languages(b, payload<cmd::SettingsTranscriptionLanguagesUpdate>(k).languages);
      break;
    case Id::SettingsTranscriptionModelUpdate:
      settings_patch_set_transcription_model(b, payload<cmd::SettingsTranscriptionModelUpdate>(k).model);
      break;
    default:
      // A command of another kind is no error here. It leaves without a commit, and since the
      // settings dispatch nothing further, its path ends at this point.
      return {};
  }
  // Reached only by the cases that have set a field, so one handled command yields one commit.
  commit_settings_patch(b, patches);
  return {};
}

}  // namespace ostrel::store
