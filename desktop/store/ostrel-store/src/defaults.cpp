/*
 * Builds the state that a store holds before anything is loaded or any command has run. The root
 * is put together from the top down: it takes in the application state, which takes in the layout
 * and caption presets, and then the settings. Each call builds new values and reads nothing from
 * disk or the system, so statuses such as loading or denied are starting points and not findings.
 */
#include "ostrel/store/defaults.hpp"

#include <optional>
#include <string>
#include <utility>

namespace ostrel::store {
namespace {

// An empty kind leaves the choice of video open; the second member is 0 for all presets.
LayoutSource source(std::optional<VideoContentKind> kind) { return LayoutSource{kind, 0}; }

LayoutKind fullscreen(std::optional<VideoContentKind> kind, std::optional<LayoutFitBehavior> fit) {
  return LayoutKind::Fullscreen{source(kind), fit};
}

// Only the main source varies: the second one is the camera even in the preset that leaves
// everything else empty.
LayoutKind corner(std::optional<VideoContentKind> main, std::optional<LayoutCornerShape> shape,
                  std::optional<LayoutFitBehavior> fit) {
  return LayoutKind::Corner{source(main), source(VideoContentKind::Camera), shape, fit};
}

// The size stands between the two sources here, while a corner layout lists both sources first.
// Keep the order when changing either initializer.
LayoutKind side(std::optional<VideoContentKind> main, std::optional<SideLayoutSizeBehavior> size) {
  return LayoutKind::Side{source(main), std::move(size), source(VideoContentKind::Camera)};
}

RgbaColor rgba(int r, int g, int b, int a) { return RgbaColor{r, g, b, a}; }

}  // namespace

std::vector<LayoutKind> builtin_layout_presets() {
  using enum VideoContentKind;
  using enum LayoutFitBehavior;
  using enum LayoutCornerShape;
  // Twelve presets in three groups: fullscreen, corner and side. The last of each group leaves all
  // its optional parts empty.
  return {
      fullscreen(Camera, std::nullopt),
      fullscreen(Screen, Cover),
      fullscreen(Screen, Padding),
      fullscreen(std::nullopt, std::nullopt),
      corner(Screen, Squircle, Cover),
      corner(Screen, Squircle, Padding),
      corner(Screen, Circle, Cover),
      corner(Screen, Circle, Padding),
      corner(std::nullopt, std::nullopt, std::nullopt),
      side(Screen, SideLayoutSizeBehavior::Fixed{0.7}),
      side(Screen, std::nullopt),
      side(std::nullopt, std::nullopt),
  };
}

std::vector<CaptionsStyle> builtin_captions_presets() {
  // The size is fixed here and the styles are filled in by index, so a seventh style needs a
  // larger count first, or out[6] would write past the end. Fields that a style does not set keep
  // the defaults of CaptionsStyle.
  std::vector<CaptionsStyle> out(6);
  const RgbaColor white = rgba(255, 255, 255, 255);
  const RgbaColor black = rgba(0, 0, 0, 255);

  out[0].text_size = 56.0;
  out[0].border_radius = 30.0;
  out[0].text_color = white;
  // The same white as the text but at alpha 120 of 255, a little under half opaque.
  out[0].future_color = rgba(255, 255, 255, 120);
  out[0].background_color = rgba(0, 0, 0, 160);

  out[1].text_size = 56.0;
  out[1].text_color = white;
  out[1].highlight_color = rgba(0, 153, 255, 255);
  out[1].bold = true;

  out[2].text_size = 56.0;
  out[2].text_color = white;
  out[2].accent_color = rgba(255, 212, 0, 255);
  out[2].casing_mode = CaptionsCasingMode::Uppercase;
  out[2].bold = true;

  // The largest text of the set, 120 against 56 or 60 elsewhere, goes with showing a single word
  // at a time. This is also the only style that names fonts, from the preferred one down to a
  // generic family.
  out[3].text_size = 120.0;
  out[3].stroke_width = 20.0;
  out[3].text_color = white;
  out[3].stroke_color = black;
  out[3].font_families = std::vector<std::string>{"Arial Black", "Arial", "sans-serif"};
  out[3].paragraph_mode = CaptionsParagraphMode::SingleWord;
  out[3].casing_mode = CaptionsCasingMode::Uppercase;
  out[3].bold = true;
  out[3].italic = true;

  out[4].text_size = 60.0;
  out[4].border_radius = 20.0;
  out[4].text_color = black;
  out[4].background_color = white;
  out[4].accent_color = rgba(0, 166, 255, 255);
  out[4].casing_mode = CaptionsCasingMode::Uppercase;
  out[4].bold = true;

  // Outlined like the single-word style, but with a stroke of 10 instead of 20 and in the default
  // casing.
  out[5].text_size = 56.0;
  out[5].stroke_width = 10.0;
  out[5].text_color = white;
  out[5].stroke_color = black;
  return out;
}

App app_new() {
  App app;
  app.active_screen = ActiveScreen::NewProject{};
  // While this is false, the Denied values below only mean that no answer has been stored yet.
  app.permissions.loaded = false;
  app.permissions.has_camera_permission = PermissionStatus::Denied;
  app.permissions.has_microphone_permission = PermissionStatus::Denied;
  app.permissions.has_accessibility_permission = PermissionStatus::Denied;
  app.permissions.has_screen_capture_permission = PermissionStatus::Denied;
  app.permissions.has_system_sound_permission = PermissionStatus::Denied;
  app.recent_projects.status = RecentProjectsStatus::Loading{};
  app.builtin_layout_presets = builtin_layout_presets();
  app.builtin_captions_presets = builtin_captions_presets();
  return app;
}

// Every value is set explicitly, so the defaults can be read in one place. The flag for loaded
// settings stays false, which tells these values from ones that were read in.
Settings settings_new() {
  Settings s;
  s.loaded = false;
  s.show_timeline_diagnostics = false;
  s.use_source_timestamps_synchronization = true;
  s.playback_quality = PlaybackQuality::Faster;
  s.preferred_video_encoder = VideoEncoderKind::HardwareLegacy;
  s.preserve_original_cursor = false;
  s.show_screen_capture_overlay = true;
  s.enable_preview_snapping = true;
  s.enable_timeline_snapping = true;
  s.mirror_camera_recording = true;
  s.enable_retained_native_video_samples = true;
  s.show_recorder_source_chips = true;
  s.enable_screen_capture_refresh = true;
  s.countdown_sound = CountdownSound::Sticks;
  // Set on every platform, as is the Windows audio flag below: nothing here depends on the build
  // target.
  s.win32_use_hardware_decoding = true;
  s.disable_windows_native_audio_dsp = false;
  s.transcribe_clips_automatically = false;
  s.enable_enhance_voice_by_default = true;
  s.enable_bluetooth_microphone_sync_adjustment = true;
  return s;
}

// The manager wraps this root in its lock as the first state. Members not assigned here keep the
// defaults of their own types.
Root store_new() {
  Root root;
  root.app = app_new();
  root.recorder.status = RecorderStatus::Initializing{};
  root.teleprompter.font_size = 16.0;
  root.player.session_id = "";
  root.player.time = 0.0;
  root.player.duration = 0.0;
  // Speed is a factor, so its neutral value is 1.0, while time and duration start at zero.
  root.player.playback_speed = 1.0;
  root.player.status = PlayerStatus::Idle;
  root.settings = settings_new();
  return root;
}

}  // namespace ostrel::store
