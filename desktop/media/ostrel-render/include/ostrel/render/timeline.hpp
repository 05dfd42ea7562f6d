#pragma once
// The render timeline: the renderer's whole input, a self-contained and immutable description of
// what is seen and heard at every moment of a project. Video and audio tracks hold their
// segments; one track each holds the layout, background, screen zoom and screen blur segments;
// the captions (transcript and style) and the project's cursor settings complete it. The types
// are generated from schema/timeline.schema (namespace ostrel::render); this header adds the
// names the renderer uses for them, the empty timeline and the timeline's JSON text.
//
//   RenderTimeline timeline = render_timeline_default();
//   auto text = render_timeline_json(timeline);      // pretty JSON, or an error for a bad path
//
// Every track, every segment of a track, the captions, the caption style, the transcript and the
// global properties are shared (std::shared_ptr<const T>): a frame keeps the segments it uses by
// reference, and a timeline is replaced as a whole, never changed. Within a track, segments are
// in ascending order of start; a segment covers [segment_start_time, segment_end_time).
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/json/error.hpp"
#include "ostrel/json/value.hpp"
#include "ostrel/render/gen/timeline.hpp"

namespace ostrel::render {

template <class T>
using Shared = std::shared_ptr<const T>;

// SegmentTrack<S>: the track type whose `segments` hold segments of type S.
template <class S>
struct SegmentTrackOf;
template <>
struct SegmentTrackOf<LayoutSegment> {
  using type = LayoutSegmentTrack;
};
template <>
struct SegmentTrackOf<BackgroundSegment> {
  using type = BackgroundSegmentTrack;
};
template <>
struct SegmentTrackOf<ScreenZoomSegment> {
  using type = ScreenZoomSegmentTrack;
};
template <>
struct SegmentTrackOf<ScreenBlurSegment> {
  using type = ScreenBlurSegmentTrack;
};
template <>
struct SegmentTrackOf<TranscriptSegment> {
  using type = TranscriptSegmentTrack;
};
template <class S>
using SegmentTrack = typename SegmentTrackOf<S>::type;

// The empty timeline: no video or audio tracks, empty layout, background, zoom and blur tracks,
// no captions, and global properties without a cursor style, size factor 1 and following mode
// Auto.
RenderTimeline render_timeline_default();

// Why the JSON text could not be written.
struct RenderJsonError {
  std::string message;  // "path contains invalid UTF-8 characters"
};

// The timeline as pretty-printed JSON: keys in declaration order, two spaces of indentation per
// level, one member per line, empty objects and arrays as "{}" and "[]", ": " after a key, no
// trailing newline; floats in their shortest text at their own width ("1.0"), a float that is
// not finite as null. JSON holds UTF-8 only, so a file path that is not UTF-8 fails the whole
// text.
std::expected<std::string, RenderJsonError> render_timeline_json(const RenderTimeline& timeline);

// Compact JSON text (no white space) re-laid in the pretty layout above; the order of keys is
// kept. The input must be the compact output of a JSON writer.
std::string pretty_json_text(std::string_view compact);

// The corner shape of a custom layout source from a parsed JSON value: a string names the
// variant; so does the key of an object with exactly one key. Any other object fails with
// "invalid value: ..., expected map with a single key", any other value with "invalid type:
// ..., expected string or map", an unknown name with the unknown-variant text listing
// `Regular` and `Squircle`.
std::expected<CustomLayoutCornerShape, json::Error> read_custom_layout_corner_shape(const json::Value& value);

// Two kinds are equal when they are the same variant with equal paths (compared as paths; two
// absent paths are equal) and, for Video, equal cursor paths and synthetic-cursor flags: the
// generated equality. The hash agrees with it, so a map of video sources can be keyed by kind.
struct VideoSegmentKindHash {
  std::size_t operator()(const VideoSegmentKind& kind) const noexcept;
};

// The source a segment kind names, or none for a kind without a path (a black picture).
std::optional<RenderVideoSource> render_video_source(const VideoSegmentKind& kind);

}  // namespace ostrel::render
