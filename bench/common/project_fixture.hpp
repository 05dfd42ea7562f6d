// The project the persistence and project actor benchmarks work on: `scenes` scenes, each with
// one take, one clip and `segments_per_scene` timeline segments (every fifth a screen zoom),
// plus 10 media and 2 sources.
#pragma once

#include <string>

#include "ostrel/store/defaults.hpp"
#include "ostrel/store/gen/types.hpp"

namespace ostrel::bench {

namespace st = ::ostrel::store;

// Builds the whole project in memory from the two counts alone, with fixed times and numbered ids,
// so equal arguments give equal content. The parts refer to each other by id: a clip names one of
// the media added after the scenes, and a video segment names the scene, take and clip it plays.
// Each part is filled in first and then stored under its own id.
inline st::Project make_project(int scenes, int segments_per_scene) {
  st::Project p = st::project_new_default();
  p.id = "project";
  p.name = "Benchmark";
  for (int s = 0; s < scenes; ++s) {
    st::Scene scene;
    scene.id = "scene-" + std::to_string(s);
    scene.seq = st::LSeq{"a" + std::to_string(s)};
    scene.name = "Scene " + std::to_string(s);
    st::Take take;
    take.id = scene.id + "-take";
    take.started_at = 1700000000.0 + s;
    // The take lasts 30 s, the same as the duration given to each of the media below.
    take.ended_at = take.started_at + 30;
    st::Clip clip;
    clip.id = scene.id + "-clip";
    // The remainder keeps the id among the ten media made below: scene 12 uses media-2.
    clip.media = "media-" + std::to_string(s % 10);
    clip.media_track = st::MediaTrack::Video;
    clip.start_offset = 0.25;
    take.clips.emplace(clip.id, clip);
    scene.takes.emplace(take.id, take);
    for (int g = 0; g < segments_per_scene; ++g) {
      st::SceneTimelineSegment seg;
      seg.id = scene.id + "-seg-" + std::to_string(g);
      // Segments lie end to end: g = 3 starts at 3.75 and ends at 5.0, where g = 4 starts.
      seg.start = g * 1.25;
      seg.duration = 1.25;
      seg.order = g;
      seg.created_at = 1700000000.5 + g;
      // Picks g = 4, 9, 14 and so on; with fewer than five segments a scene has no zoom.
      if (g % 5 == 4) {
        seg.kind = st::SceneTimelineSegmentKind::ScreenZoom{st::ScreenZoom{2.0, std::nullopt}};
      } else {
        st::SceneTimelineSegmentKind::VideoClip v;
        v.scene_id = scene.id;
        v.take_id = take.id;
        v.clip_id = clip.id;
        v.clip_start = g * 1.25;
        v.content_kind = st::VideoContentKind::Screen;
        v.speed = 1.0;
        seg.kind = v;
      }
      scene.timeline.segments.emplace(seg.id, std::move(seg));
    }
    p.scenes.emplace(scene.id, std::move(scene));
  }
  for (int m = 0; m < 10; ++m) {
    st::Media media;
    media.id = "media-" + std::to_string(m);
    media.tracks = {st::MediaTrack::Video, st::MediaTrack::Audio};
    media.status = st::MediaStatus::Ready{};
    media.duration = 30.0;
    p.medias.emplace(media.id, media);
  }
  for (int s = 0; s < 2; ++s) {
    st::ProjectSource src;
    src.id = "src-" + std::to_string(s);
    src.seq = st::LSeq{"a" + std::to_string(s)};
    src.name = "Source";
    src.kind = st::SourceKind::Screen{false};
    src.enabled = true;
    p.sources.emplace(src.id, src);
  }
  return p;
}

}  // namespace ostrel::bench
