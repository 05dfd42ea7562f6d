// The scene most media tests and benchmarks play: scene "s1" (first in order) of a project with
// one take "t1", whose clips and timeline segments are added by id.
#pragma once

#include <string>
#include <utility>

#include "ostrel/store/gen/types.hpp"

namespace ostrel::test_support {

class OneTakeScene {
 public:
  explicit OneTakeScene(store::Project& project) : scene_(project.scenes["s1"]) {
    scene_.id = "s1";
    scene_.seq.value = "O";
    take().id = "t1";
  }

  store::Scene& scene() { return scene_; }
  store::Take& take() { return scene_.takes["t1"]; }

  // Clip `id` of the take, on `media`; the caller sets its other fields.
  store::Clip& clip(const std::string& id, const std::string& media) {
    store::Clip& c = take().clips[id];
    c.id = id;
    c.media = media;
    return c;
  }

  // Timeline segment `id` of the scene over [start, start + duration).
  void segment(const std::string& id, double start, double duration, store::SceneTimelineSegmentKind kind) {
    auto& s = scene_.timeline.segments[id];
    s.id = id;
    s.start = start;
    s.duration = duration;
    s.kind = std::move(kind);
  }

  // Content that plays clip `clip` of the take as video of `kind`.
  static store::SceneTimelineSegmentKind::VideoClip video(const std::string& clip, store::VideoContentKind kind) {
    store::SceneTimelineSegmentKind::VideoClip v;
    v.scene_id = "s1";
    v.take_id = "t1";
    v.clip_id = clip;
    v.content_kind = kind;
    return v;
  }

  // Content that plays clip `clip` of the take as the microphone's sound.
  static store::SceneTimelineSegmentKind::AudioClip microphone(const std::string& clip) {
    store::SceneTimelineSegmentKind::AudioClip a;
    a.scene_id = "s1";
    a.take_id = "t1";
    a.clip_id = clip;
    a.content_kind = store::AudioContentKind::Microphone;
    return a;
  }

 private:
  store::Scene& scene_;
};

}  // namespace ostrel::test_support
