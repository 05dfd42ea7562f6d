#pragma once
// The clip a video or audio clip segment refers to, and its lookup in the project.
#include <optional>
#include <string>

#include "ostrel/store/gen/types.hpp"

namespace ostrel::store {

// Refers into the segment kind it was taken from: valid while that segment lives.
struct ClipRef {
  const std::string* scene_id;
  const std::string* take_id;
  const std::string* clip_id;
  double clip_start;
};

// The clip of a video or audio clip segment; nullopt for every other kind.
std::optional<ClipRef> clip_ref(const SceneTimelineSegmentKind& kind);
// The clip in its scene and take, or null when any of them is gone.
const Clip* find_clip(const Project& project, const ClipRef& ref);

}  // namespace ostrel::store
