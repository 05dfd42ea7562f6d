// Shared project operations: part defaults, clip source spans, layout source keys.
#include "ostrel/store/project_ops.hpp"

#include <cmath>
#include <string>
#include <variant>

#include "ostrel/store/rich_text.hpp"

namespace ostrel::store {

using timeline_ops::ticks;

// The member is `template_` because `template` is a C++ keyword. The default size of 1920 by 1080
// has the ratio 16:9.
RenderTarget render_target_default() {
  RenderTarget target;
  target.template_ = "youtube";
  target.width = 1920;
  target.height = 1080;
  return target;
}

BackgroundKind background_kind_default() { return BackgroundKind::Wallpaper{kDefaultWallpaperId}; }

// The background kind comes from `background_kind_default`, so a new project's wallpaper is
// changed there. Captions start absent, which is distinct from a style with unset fields.
ProjectTimeline project_timeline_default() {
  ProjectTimeline timeline;
  timeline.background.main_kind = background_kind_default();
  timeline.cursor_style = CursorStyle::Windows;
  timeline.cursor_size_factor = 1.0;
  timeline.cursor_hide_camera_on_overlap = false;
  timeline.cursor_hide_when_still = false;
  timeline.cursor_following_mode = CursorFollowingMode::Auto;
  timeline.captions = std::nullopt;
  return timeline;
}

namespace {

// The clip that a clip kind names, or null.
template <class K>
const Clip* find_clip(const K& kind, const Project& project) {
  // Walks scene, take and clip in turn and gives null at the first id that is missing. The result
  // points into `project`, so it must not outlive it or the removal of that clip.
  auto scene = project.scenes.find(kind.scene_id);
  if (scene == project.scenes.end()) return nullptr;
  auto take = scene->second.takes.find(kind.take_id);
  if (take == scene->second.takes.end()) return nullptr;
  auto clip = take->second.clips.find(kind.clip_id);
  if (clip == take->second.clips.end()) return nullptr;
  return &clip->second;
}

// Both ends are divided by the speed before they become ticks. With clip_start 6, a clip duration
// of 10 and speed 2, the start is made from 3 and the end from 5. The end marks the whole clip,
// not the start plus a length. It keeps its initial value when the clip is missing or no duration
// is known.
template <class K>
ClipMediaSpan clip_span(const K& kind, const Project& project) {
  // An absent, zero, negative, NaN or infinite speed counts as 1.0, so the divisions below never
  // divide by zero. NaN fails the comparison with zero.
  const double speed = (kind.speed && *kind.speed > 0.0 && std::isfinite(*kind.speed)) ? *kind.speed : 1.0;
  ClipMediaSpan span;
  span.start = ticks(kind.clip_start / speed);
  const Clip* clip = find_clip(kind, project);
  if (clip == nullptr) return span;
  // The clip's own duration wins; the medium's duration is only a fallback for a clip without one.
  if (clip->duration) {
    span.end = ticks(*clip->duration / speed);
    return span;
  }
  auto media = project.medias.find(clip->media);
  if (media != project.medias.end() && media->second.duration) span.end = ticks(*media->second.duration / speed);
  return span;
}

// The prefix brings its own colon: "Camera:" with index 2 gives "Camera:2".
std::string keyed(const char* prefix, std::int32_t index) { return std::string(prefix) + std::to_string(index); }

}  // namespace

// Segment kinds other than video and audio clips get a span with its initial values.
ClipMediaSpan clip_segment_media_span(const SceneTimelineSegmentKind& kind, const Project& project) {
  if (const auto* video = kind.get_if<SceneTimelineSegmentKind::VideoClip>()) return clip_span(*video, project);
  if (const auto* audio = kind.get_if<SceneTimelineSegmentKind::AudioClip>()) return clip_span(*audio, project);
  return {};
}

// The main source comes first, and custom sources keep their listed order. Repeated sources are
// not merged, so positions in the result match those in the layout.
std::vector<LayoutSource> layout_sources_of_kind(const LayoutKind& layout) {
  std::vector<LayoutSource> out;
  if (const auto* fullscreen = layout.get_if<LayoutKind::Fullscreen>()) {
    out.push_back(fullscreen->source);
  } else if (const auto* side = layout.get_if<LayoutKind::Side>()) {
    out.push_back(side->main_source);
    out.push_back(side->side_source);
  } else if (const auto* corner = layout.get_if<LayoutKind::Corner>()) {
    out.push_back(corner->main_source);
    out.push_back(corner->corner_source);
  } else if (const auto* custom = layout.get_if<LayoutKind::Custom>()) {
    out.reserve(custom->sources.size());
    for (const CustomLayoutSource& box : custom->sources) out.push_back(box.source);
  }
  return out;
}

// A source without a content kind shares the "Video:" prefix with the fallback after the switch,
// which catches values outside the two listed kinds.
std::string layout_source_key(const LayoutSource& source) {
  if (!source.content_kind) return keyed("Video:", source.layer_index);
  switch (*source.content_kind) {
    case VideoContentKind::Camera:
      return keyed("Camera:", source.layer_index);
    case VideoContentKind::Screen:
      return keyed("Screen:", source.layer_index);
  }
  return keyed("Video:", source.layer_index);
}

// Follows the scheme of `layout_source_key`: no kind and index 1 gives "Audio:1", a microphone
// with that index "Microphone:1".
std::string audio_source_key(const std::optional<AudioContentKind>& content_kind, std::int32_t index) {
  if (!content_kind) return keyed("Audio:", index);
  switch (*content_kind) {
    case AudioContentKind::Microphone:
      return keyed("Microphone:", index);
    case AudioContentKind::SystemSound:
      return keyed("SystemSound:", index);
  }
  return keyed("Audio:", index);
}

// The size is the document's end position, which `move_to_neighbour` uses directly as a caret
// position.
std::uint64_t rich_text_content_size(const RichText& document) { return rich_text_end_position(document); }

ResolvedTimeline project_timeline_resolve(const Project& project) { return resolve_project_timeline(project); }

}  // namespace ostrel::store
