#pragma once
// The word-level transcript of a project's timeline: the words of the media transcriptions laid
// out in project time, from at most one audio segment at each moment.
#include <string>
#include <vector>

#include "ostrel/store/gen/project.hpp"
#include "ostrel/store/timeline_resolve.hpp"

namespace ostrel::store {

// One word in project ticks.
struct TranscriptWord {
  std::string text;
  Tick start = 0;
  Tick end = 0;

  friend bool operator==(const TranscriptWord&, const TranscriptWord&) = default;
};

// Every word of the finished transcriptions of the media behind the timeline's audio clip
// segments, ordered by start. Where audio segments play at the same time the words come from
// one of them: microphone audio before audio of no stated kind before system sound, then the
// higher `order`, then the earlier start. Words are mapped through each segment's clip start,
// clip offset and speed, cut at its bounds, and a word seen twice where one recording goes on
// across a cut is kept once. Never fails: a segment whose scene, take, clip or medium is missing
// is logged and left out.
std::vector<TranscriptWord> generate_scene_transcript(const Project& project, const ResolvedTimeline& timeline);

}  // namespace ostrel::store
