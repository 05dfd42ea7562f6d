#pragma once
// Time queries over a render timeline: what is in force at a time. Every query scans its track
// from the first segment (tracks hold few segments) and hands out shared references to the
// timeline's segments, which stay valid however long the caller keeps them. A segment contains
// t when segment_start_time <= t < segment_end_time; no segment contains NaN. An unknown track id
// is logged as the warning "Layer {id} not found" (target "ostrel_render::cursor").
//
//   if (auto segment = video_segment_at(timeline.video, t, "Screen:0")) ...
//   auto sentence = caption_sentence_at(timeline, t);   // the words shown at t
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/render/timeline.hpp"

namespace ostrel::render {

inline constexpr std::string_view kQueriesLogTarget = "ostrel_render::cursor";

using VideoTracks = std::vector<Shared<VideoTrack>>;

// The first track with this id (compared byte for byte), without a message.
Shared<VideoTrack> video_track_by_id(const VideoTracks& tracks, std::string_view layer_id);

// The first segment of the layer that contains t; none when there is none, and a warning when no
// track has the id.
Shared<VideoSegment> video_segment_at(const VideoTracks& tracks, double t, std::string_view layer_id);

// The segments of the audio track that overlap [a, b), in track order: the walk stops at the
// first segment that starts at or after b. Empty (with the warning) for an unknown id.
std::vector<Shared<AudioSegment>> audio_segments_in_range(const RenderTimeline& timeline, double a, double b,
                                                          std::string_view track_id);

// The layout segment that contains t and the segment before it in the track (none for the first).
struct LayoutSegmentsAt {
  Shared<LayoutSegment> current;
  Shared<LayoutSegment> previous;
};
std::optional<LayoutSegmentsAt> layout_segments_at(const RenderTimeline& timeline, double t);

Shared<BackgroundSegment> background_segment_at(const RenderTimeline& timeline, double t);

// Absent when the timeline has no captions.
Shared<CaptionsStyle> captions_style(const RenderTimeline& timeline);
const Shared<GlobalProperties>& global_properties(const RenderTimeline& timeline);

using CaptionSentence = Shared<std::vector<TranscriptSegment>>;

// The sentence shown at t: the word that contains t, or else the next word to come, widened on
// both sides up to a gap of more than 0.3 s between words or a word whose text (trimmed of white
// space) ends with ".", "!" or "?". None without captions, words, or a word at or after t.
CaptionSentence caption_sentence_at(const RenderTimeline& timeline, double t);

// The ids of the layers a layout places, in order: Fullscreen its layer; Corner main then corner;
// Side and FloatingSide main then side; absent references left out; Custom every source's id,
// repeats included. The views point into `kind`.
std::vector<std::string_view> layout_layer_ids(const LayoutKind& kind);

// A 64-bit key of a caption style that changes with any field: custom position ratios enter
// rounded to millionths (styles closer than that share a key), other floats by their bits,
// colours by their bytes, font families by count and text. Equal styles give equal keys. Only
// compared within one run, never stored.
std::uint64_t captions_style_key(const CaptionsStyle& style);

}  // namespace ostrel::render
