#pragma once
// Small operations on a project that several parts of the store share: the default values of a
// project's render target, timeline and background; the span that a clip segment's source
// leaves on the timeline; the layout sources that a layout shows and the text keys of video and
// audio sources; the size of a scene script; and the entry point through which code outside the
// store resolves a project's timeline.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/store/gen/project.hpp"
#include "ostrel/store/timeline_resolve.hpp"
#include "ostrel/timeline_ops/tick.hpp"

namespace ostrel::store {

// The wallpaper that a new project's background shows.
inline constexpr const char* kDefaultWallpaperId = "wallpaper-otwl-wp001-22";

// "youtube", 1920 × 1080: the output of a new project, and of a stored project without one.
RenderTarget render_target_default();

// The timeline of a new project, and of a stored project without one: the default wallpaper
// background, the Windows cursor at size 1, cursor neither hidden over the camera nor when
// still, automatic cursor following, no captions.
ProjectTimeline project_timeline_default();

// The default wallpaper as a background kind.
BackgroundKind background_kind_default();

// Where a clip segment's source lies on the timeline's scale (source times divided by the clip
// speed, in ticks): `start` is how far into its clip the segment begins, `end` the length of
// the whole clip (the clip's duration, else its medium's). The room left in the source is
// end − start. Both absent for a layout, zoom or blur segment; `end` absent when the clip or
// the length is unknown.
struct ClipMediaSpan {
  std::optional<timeline_ops::Tick> start;
  std::optional<timeline_ops::Tick> end;

  friend bool operator==(const ClipMediaSpan&, const ClipMediaSpan&) = default;
};
ClipMediaSpan clip_segment_media_span(const SceneTimelineSegmentKind& kind, const Project& project);

// The sources that a layout shows, in its order: a full-screen layout its source; side by side
// the main then the side source; a corner layout the main then the corner source; a custom
// layout the source of each box in list order.
std::vector<LayoutSource> layout_sources_of_kind(const LayoutKind& layout);

// "Camera:1", "Screen:0", or "Video:2" for a source without a content kind.
std::string layout_source_key(const LayoutSource& source);

// "Microphone:1", "SystemSound:2", or "Audio:0" without a content kind.
std::string audio_source_key(const std::optional<AudioContentKind>& content_kind, std::int32_t index);

// The size of a script as the caret counts it: the sum of its blocks' sizes, less one when the
// last block is a paragraph (its end lies inside the paragraph's closing boundary); 0 for a
// document without blocks.
std::uint64_t rich_text_content_size(const RichText& document);

// A project's timeline in absolute times, for components outside the store (the result points
// into `project`, see timeline_resolve.hpp).
ResolvedTimeline project_timeline_resolve(const Project& project);

}  // namespace ostrel::store
