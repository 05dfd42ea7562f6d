/*
 * Builds one project value in memory, filled with fixed ids, times and settings so that a test can
 * store it and compare what comes back. make_project starts from the store's default project,
 * calls make_scene for two scenes, then adds two sources, one media and the timeline styling. The
 * parts refer to each other by id: segments name a take and clip of their own scene, the clips
 * name the media, and the media names the camera source. Changing one of those ids means changing
 * each place that refers to it.
 */
#pragma once
// A small project with every optional field set, for the project database tests and benchmark.
#include <string>

#include "ostrel/json/read.hpp"
#include "ostrel/store/gen/json.hpp"
#include "ostrel/store/defaults.hpp"
#include "ostrel/store/project_ops.hpp"
#include "ostrel/store_persistence/project.hpp"

namespace ostrel::store_persistence::testing {

namespace st = ::ostrel::store;

// Take, clip and segment ids are prefixed with the scene id, so "s1" gives "s1-take", "s1-clip"
// and "s1-video" and the two scenes do not collide. The media id is the exception: both scenes'
// clips point at the same "media-1".
inline st::Scene make_scene(const std::string& id, const std::string& seq) {
  st::Scene scene;
  scene.id = id;
  scene.seq = st::LSeq{seq};
  scene.name = "Scene " + id;
  // The script through its own JSON form, whatever type the store holds it in.
  using Script = decltype(st::Scene::script)::value_type;
  auto doc = json::from_text<Script>(R"({"selection":null,"content":[{"type":"paragraph","content":[{"type":"text","text":"Hello"}]}]})");
  // If the text does not parse as the script type, the scene is returned without a script and no
  // error is raised here.
  if (doc) scene.script = std::move(*doc);

  st::Take take;
  take.id = id + "-take";
  take.name = "Take";
  // Quarters and halves are exact in a double even at this size, so the times can be compared with
  // ==.
  take.started_at = 1700000000.25;
  take.ended_at = 1700000010.5;
  st::Clip clip;
  clip.id = id + "-clip";
  clip.media = "media-1";
  clip.media_track = st::MediaTrack::Audio;
  clip.start_offset = 0.125;
  clip.duration = 9.5;
  // The clip must be in the take before the take goes into the scene. Both are passed without a
  // move because their ids are read again for the segments below.
  take.clips.emplace(clip.id, clip);
  scene.takes.emplace(take.id, take);

  // Start, creation time and the edited flag all follow from order: 3 gives start 4.5, created_at
  // 1700000003 and edited false, while 0 gives start 0 and edited true.
  auto add = [&](std::string sid, st::SceneTimelineSegmentKind kind, int32_t order) {
    st::SceneTimelineSegment s;
    s.id = id + "-" + sid;
    s.start = order * 1.5;
    s.duration = 1.5;
    s.kind = std::move(kind);
    s.edited = order % 2 == 0;
    s.group = "g";
    s.order = order;
    s.created_at = 1700000000.0 + order;
    scene.timeline.segments.emplace(s.id, std::move(s));
  };
  st::SceneTimelineSegmentKind::VideoClip video;
  video.scene_id = id;
  video.take_id = take.id;
  video.clip_id = clip.id;
  video.clip_start = 0.5;
  video.collapse_group_id = "cg";
  video.content_kind = st::VideoContentKind::Screen;
  video.mirrored = true;
  video.crop = st::CropRect{0.1, 0.2, 0.3, 0.4};
  video.speed = 1.25;
  add("video", video, 0);
  st::SceneTimelineSegmentKind::AudioClip audio;
  audio.scene_id = id;
  audio.take_id = take.id;
  audio.clip_id = clip.id;
  audio.clip_start = 0.0;
  audio.volume_filter = 0.8;
  audio.noise_cancelling_filter = 0.5;
  audio.noise_cancelling_mode = st::NoiseCancellingMode::Quality;
  audio.content_kind = st::AudioContentKind::Microphone;
  audio.voice_enhancement_filter = false;
  // The negative order gives a start of -1.5, and since -1 % 2 is -1 in C++, edited is false.
  add("audio", audio, -1);
  add("layout",
      st::SceneTimelineSegmentKind::Layout{st::LayoutKind{st::LayoutKind::Custom{{st::CustomLayoutSource{
          st::LayoutSource{st::VideoContentKind::Camera, 1}, 0.1, 0.2, 0.3, 0.4, 0.05, true, false,
          st::CustomLayoutCornerShape::Squircle}}}}},
      2);
  add("zoom",
      st::SceneTimelineSegmentKind::ScreenZoom{
          st::ScreenZoom{2.0, st::ScreenZoomFocusPoint{st::ScreenZoomFocusPoint::Position{0.25, 0.75}}}},
      3);
  add("blur",
      st::SceneTimelineSegmentKind::ScreenBlur{st::ScreenBlur{0.1, 0.1, 0.5, 0.5, st::ScreenBlurKind::Grainy}}, 4);
  return scene;
}

inline st::Project make_project() {
  st::Project p = st::project_new_default();
  p.id = "project-1";
  p.name = "Demo «ünïcode»";
  p.render_target = st::RenderTarget{"tiktok", 1080, 1920};
  p.active_tool = st::ActiveProjectTool::Edit;
  // The same string serves as map key and as the scene's own id.
  for (auto [id, seq] : {std::pair{"s1", "a0"}, std::pair{"s2", "a1"}}) p.scenes.emplace(id, make_scene(id, seq));

  st::ProjectSource cam;
  cam.id = "src-cam";
  cam.seq = st::LSeq{"a0"};
  cam.name = "Camera";
  cam.kind = st::SourceKind::Camera{};
  cam.enabled = true;
  cam.preferred_source_affinities = {"usb-1", "usb-2"};
  cam.preferred_source_configuration = st::SourceConfiguration::Camera{1280, 720, 29.97};
  p.sources.emplace(cam.id, cam);
  st::ProjectSource screen;
  screen.id = "src-screen";
  screen.seq = st::LSeq{"a1"};
  screen.name = "Screen";
  screen.kind = st::SourceKind::Screen{true};
  screen.enabled = false;
  // The negative number checks that a signed value survives.
  screen.preferred_source_configuration = st::SourceConfiguration::Screen{st::ScreenRegion{-10, 0, 640, 480}};
  p.sources.emplace(screen.id, screen);

  st::Media m;
  m.id = "media-1";
  m.tracks = {st::MediaTrack::Video, st::MediaTrack::Audio};
  m.status = st::MediaStatus::Recovering{0.5};
  m.source = "source text, not JSON";
  m.project_source = "src-cam";
  m.duration = 12.75;
  m.transcription_status = st::TranscriptionStatus::Success{
      st::Transcription{{st::TranscriptionSegment{{st::TranscriptionToken{"hi", 0.5, 0.75}}}}, "whisper"}};
  m.hidden_cursor = true;
  m.prefers_mirrored = false;
  m.audio_stats = st::MediaAudioStats{-23.5, 0.99, -14.0, 40.0};
  m.rotation = -90;
  p.medias.emplace(m.id, m);

  // Six different numbers, so that swapped colours or channels would show up in a comparison.
  p.timeline.background.main_kind = st::BackgroundKind::Gradient{{1, 2, 3}, {4, 5, 6}};
  p.timeline.cursor_style = st::CursorStyle::Mac;
  p.timeline.cursor_size_factor = 1.75;
  p.timeline.cursor_hide_camera_on_overlap = true;
  p.timeline.cursor_hide_when_still = true;
  p.timeline.cursor_following_mode = st::CursorFollowingMode::Tight;
  st::CaptionsStyle captions;
  captions.position = st::CaptionsPosition::Top{};
  captions.text_color = st::RgbaColor{255, 255, 255, 255};
  captions.background_color = st::RgbaColor{0, 0, 0, 128};
  captions.font_families = std::vector<std::string>{"Inter"};
  captions.bold = true;
  p.timeline.captions = captions;
  return p;
}

}  // namespace ostrel::store_persistence::testing
