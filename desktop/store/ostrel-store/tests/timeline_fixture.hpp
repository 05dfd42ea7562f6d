#pragma once
// Small projects for the timeline tests: scenes, clip and effect segments, takes, clips and
// media with transcriptions, built with a few calls.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/store/gen/types.hpp"

namespace ostrel::store::test {

inline constexpr auto Microphone = AudioContentKind::Microphone;

inline Scene& add_scene(Project& project, const std::string& id, const std::string& seq) {
  Scene& scene = project.scenes[id];
  scene.id = id;
  scene.seq.value = seq;
  return scene;
}

inline SceneTimelineSegment& add_segment(Scene& scene, const std::string& id, double start, double duration,
                                         SceneTimelineSegmentKind kind, std::int32_t order = 0) {
  SceneTimelineSegment& segment = scene.timeline.segments[id];
  segment.id = id;
  segment.start = start;
  segment.duration = duration;
  segment.kind = std::move(kind);
  segment.order = order;
  return segment;
}

inline SceneTimelineSegment& add_video(Scene& scene, const std::string& id, double start, double duration,
                                       std::optional<VideoContentKind> content, std::int32_t order = 0) {
  SceneTimelineSegmentKind::VideoClip clip;
  clip.scene_id = scene.id;
  clip.take_id = "take";
  clip.clip_id = "clip-" + id;
  clip.content_kind = content;
  return add_segment(scene, id, start, duration, std::move(clip), order);
}

inline SceneTimelineSegment& add_audio(Scene& scene, const std::string& id, double start, double duration,
                                       std::optional<AudioContentKind> content, std::int32_t order = 0) {
  SceneTimelineSegmentKind::AudioClip clip;
  clip.scene_id = scene.id;
  clip.take_id = "take";
  clip.clip_id = "clip-" + id;
  clip.content_kind = content;
  return add_segment(scene, id, start, duration, std::move(clip), order);
}

inline SceneTimelineSegment& add_layout(Scene& scene, const std::string& id, double start, double duration,
                                        std::optional<LayoutKind> layout) {
  return add_segment(scene, id, start, duration, SceneTimelineSegmentKind::Layout{std::move(layout)});
}

inline LayoutKind fullscreen(std::optional<VideoContentKind> content, std::int32_t layer,
                             std::optional<LayoutFitBehavior> fit = std::nullopt) {
  return LayoutKind::Fullscreen{LayoutSource{content, layer}, fit};
}

// The audio clip kind of a segment, to set its clip start, speed or collapse group.
inline SceneTimelineSegmentKind::AudioClip& audio_kind(SceneTimelineSegment& segment) {
  return *segment.kind.get_if<SceneTimelineSegmentKind::AudioClip>();
}

// A take clip in `scene` for the audio segment `segment_id`, playing `media_id` from
// `start_offset`, and the medium with a transcription of one segment of (text, start, end)
// tokens in seconds of media time.
struct Token {
  std::string text;
  double start;
  double end;
};

inline void add_clip(Scene& scene, const std::string& segment_id, const std::string& media_id,
                     double start_offset = 0.0) {
  Take& take = scene.takes["take"];
  take.id = "take";
  Clip& clip = take.clips["clip-" + segment_id];
  clip.id = "clip-" + segment_id;
  clip.media = media_id;
  clip.start_offset = start_offset;
}

inline Transcription transcription_of(const std::vector<std::vector<Token>>& segments) {
  Transcription transcription;
  for (const auto& tokens : segments) {
    TranscriptionSegment& segment = transcription.segments.emplace_back();
    for (const Token& t : tokens) segment.tokens.push_back({t.text, t.start, t.end});
  }
  return transcription;
}

inline Media& add_transcribed_media(Project& project, const std::string& media_id,
                                    const std::vector<std::vector<Token>>& segments) {
  Media& media = project.medias[media_id];
  media.id = media_id;
  media.transcription_status = TranscriptionStatus::Success{transcription_of(segments)};
  return media;
}

}  // namespace ostrel::store::test
