// Conversion of a store project into a render timeline, and build_render_timeline.
#include "ostrel/render/build.hpp"

#include <algorithm>
#include <filesystem>

#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/debug_text.hpp"
#include "ostrel/store/project_ops.hpp"
#include "ostrel/store/timeline_resolve.hpp"
#include "ostrel/store/timeline_transcript.hpp"

namespace ostrel::render {
namespace {

using store::Tick;

// The store counts 10000 ticks to a second, so 15000 ticks are 1.5 s.
double seconds(Tick ticks) { return static_cast<double>(ticks) / 10000.0; }

// Absent text stays absent and does not become an empty path, because the audio renderer tests for
// a missing path and then plays silence.
std::optional<std::filesystem::path> path_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::filesystem::path(*text);
}

// Keeps absence apart from zero, so that each caller can choose its own default with value_or.
std::optional<float> narrow(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  return static_cast<float>(*v);
}

// Colour channels of the store are 32-bit; outside 0..255 they are clamped (never wrapped, which
// would turn 300 into 44).
std::uint8_t channel(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }
RgbColor colour(const store::RgbColor& c) { return RgbColor{channel(c.r), channel(c.g), channel(c.b)}; }
RgbaColor colour(const store::RgbaColor& c) {
  return RgbaColor{channel(c.r), channel(c.g), channel(c.b), channel(c.a)};
}

// The clip of a clip segment and its medium; logs what is missing.
struct ClipMedia {
  // Both pointers refer into the project and are valid only while it is alive and unchanged.
  const store::Clip* clip = nullptr;
  const store::Media* media = nullptr;
};

// Follows scene, take, clip and medium in turn. The first missing link ends the search with an
// empty result, which costs only this segment; the rest of its lane is still converted.
std::optional<ClipMedia> find_clip_media(const store::Project& project, const std::string& scene_id,
                                         const std::string& take_id, const std::string& clip_id) {
  const auto scene = project.scenes.find(scene_id);
  if (scene == project.scenes.end()) {
    log::error(kBuildLogTarget, "Scene '{}' not found. Skipping segment.", scene_id);
    return std::nullopt;
  }
  const auto take = scene->second.takes.find(take_id);
  if (take == scene->second.takes.end()) {
    log::error(kBuildLogTarget, "Take '{}' not found in scene '{}'. Skipping segment.", take_id, scene_id);
    return std::nullopt;
  }
  const auto clip = take->second.clips.find(clip_id);
  if (clip == take->second.clips.end()) {
    log::error(kBuildLogTarget, "Clip '{}' not found in take '{}'. Skipping segment.", clip_id, take_id);
    return std::nullopt;
  }
  // Media are looked up in the whole project, since a clip stores only the id of its medium.
  const auto media = project.medias.find(clip->second.media);
  if (media == project.medias.end()) {
    log::error(kBuildLogTarget, "Media '{}' not found", clip->second.media);
    return std::nullopt;
  }
  return ClipMedia{&clip->second, &media->second};
}

// Logs a lane segment that starts before the end of the previous converted one; it is kept.
void check_lane_order(const store::ResolvedSegment& segment, const store::ResolvedSegment* previous) {
  // Compares ticks, before any conversion to floating point. Segments that just touch are in
  // order: after an end of 20000, a start of 20000 passes and 19999 is logged.
  if (previous && segment.absolute_start_time < previous->absolute_end_time) {
    log::error(kBuildLogTarget, "Segment {} has a start time {} that is less than the previous segment's end time {}",
               segment.segment->id, segment.absolute_start_time, previous->absolute_end_time);
  }
}

// Every kind other than Camera counts as Screen, while a lane without a kind stays without one.
std::optional<TrackContentKind> track_kind(const std::optional<store::VideoContentKind>& kind) {
  if (!kind) return std::nullopt;
  return *kind == store::VideoContentKind::Camera ? TrackContentKind::Camera : TrackContentKind::Screen;
}

// Built with the same key function that layout_kind uses for its sources, so a layout names a
// video track by an equal string. Both sides have to change together.
std::string lane_id(const std::optional<store::VideoContentKind>& kind, std::size_t lane) {
  return store::layout_source_key(store::LayoutSource{kind, static_cast<std::int32_t>(lane)});
}

// Returns null for a segment of the wrong kind or with a broken link; add_lane then leaves it out.
Shared<VideoSegment> video_segment(const store::Project& project, const store::ResolvedSegment& resolved) {
  const auto* clip = resolved.segment->kind.get_if<store::SceneTimelineSegmentKind::VideoClip>();
  if (!clip) {
    log::error(kBuildLogTarget, "Unexpected segment kind during video layer generation {}",
               store::debug_text(resolved.segment->kind));
    return nullptr;
  }
  const auto found = find_clip_media(project, clip->scene_id, clip->take_id, clip->clip_id);
  if (!found) return nullptr;
  const store::Media& media = *found->media;
  VideoSegment out;
  // Only the first listed track decides between image and video. A medium without any listed
  // tracks is treated as video.
  if (!media.tracks.empty() && media.tracks.front() == store::MediaTrack::Image) {
    out.kind = VideoSegmentKind::Image{path_of(media.location)};
  } else {
    out.kind = VideoSegmentKind::Video{path_of(media.location), path_of(media.cursor_tracking_location),
                                       media.hidden_cursor.value_or(false)};
  }
  // The clip's offset in its medium plus the trim inside the clip: offset 2.0 and clip_start 1.5
  // give 3.5. Unlike the segment times below, these values are not ticks and are not converted.
  out.media_start_time = found->clip->start_offset + clip->clip_start;
  out.media_speed = narrow(clip->speed);
  out.segment_start_time = seconds(resolved.absolute_start_time);
  out.segment_end_time = seconds(resolved.absolute_end_time);
  out.mirrored = clip->mirrored.value_or(false);
  out.rotation = media.rotation;
  // Without a crop in the store the field stays unset, which keeps "no crop" distinct from a crop
  // with zero ratios.
  if (clip->crop) {
    out.crop = Crop{static_cast<float>(clip->crop->x_ratio), static_cast<float>(clip->crop->y_ratio),
                    static_cast<float>(clip->crop->width_ratio), static_cast<float>(clip->crop->height_ratio)};
  }
  return std::make_shared<const VideoSegment>(std::move(out));
}

NoiseCancellingMode noise_mode(const std::optional<store::NoiseCancellingMode>& mode) {
  if (!mode) return NoiseCancellingMode::Auto;
  switch (*mode) {
    case store::NoiseCancellingMode::Auto: return NoiseCancellingMode::Auto;
    case store::NoiseCancellingMode::Speed: return NoiseCancellingMode::Speed;
    case store::NoiseCancellingMode::Quality: return NoiseCancellingMode::Quality;
  }
  // Reached only by a value that matches no enumerator; it is treated like an absent mode.
  return NoiseCancellingMode::Auto;
}

// The audio counterpart of video_segment, with the same null result for segments that cannot be
// converted.
Shared<AudioSegment> audio_segment(const store::Project& project, const store::ResolvedSegment& resolved) {
  const auto* clip = resolved.segment->kind.get_if<store::SceneTimelineSegmentKind::AudioClip>();
  if (!clip) {
    log::error(kBuildLogTarget, "Unexpected segment kind during audio layer generation {}",
               store::debug_text(resolved.segment->kind));
    return nullptr;
  }
  const auto found = find_clip_media(project, clip->scene_id, clip->take_id, clip->clip_id);
  if (!found) return nullptr;
  const store::Media& media = *found->media;
  AudioSegment out;
  // A medium without a location still gives a segment; the renderer takes its frames from the
  // empty source, so it is silent.
  out.path = path_of(media.location);
  out.media_start_time = found->clip->start_offset + clip->clip_start;
  // Left unset when the store has no speed; the renderer's audio_segment_speed then plays it at 1.
  out.media_speed = narrow(clip->speed);
  out.segment_start_time = seconds(resolved.absolute_start_time);
  out.segment_end_time = seconds(resolved.absolute_end_time);
  // Filters are always filled in: absent strengths become 0, voice enhancement is off and the mode
  // is Auto. DecoderAudioSource::read compares them with those of its buffered chunks, so equal
  // settings must give equal values here.
  out.filters = AudioSegmentFilters{narrow(clip->volume_filter).value_or(0.0F), noise_mode(clip->noise_cancelling_mode),
                                    narrow(clip->noise_cancelling_filter).value_or(0.0F),
                                    clip->voice_enhancement_filter.value_or(false)};
  // Stats are passed on only when the medium has them. The signal-to-noise value may be missing
  // even then and stays optional.
  if (media.audio_stats) {
    out.audio_stats =
        AudioSegmentStats{static_cast<float>(media.audio_stats->overall_lufs_db), narrow(media.audio_stats->snr_db)};
  }
  return std::make_shared<const AudioSegment>(std::move(out));
}

// Converts one lane with make and appends it as a finished, read-only track. The track arrives by
// value with its id set and its segments still to fill.
template <class Track, class Make>
void add_lane(std::vector<Shared<Track>>& tracks, Track track, const std::vector<store::ResolvedSegment>& lane,
              Make&& make) {
  const store::ResolvedSegment* previous = nullptr;
  for (const store::ResolvedSegment& resolved : lane) {
    check_lane_order(resolved, previous);
    // previous moves only past segments that were kept, so a skipped one cannot cause a report
    // about its successor. It points into lane, which does not change during the loop.
    if (auto segment = make(resolved)) {
      track.segments.push_back(std::move(segment));
      previous = &resolved;
    }
  }
  // The track is added even when none of its segments could be converted, so its id still exists
  // in the timeline.
  tracks.push_back(std::make_shared<const Track>(std::move(track)));
}

// An unset fit stays unset; any set value other than Cover means Padding.
std::optional<LayoutFitBehavior> fit(const std::optional<store::LayoutFitBehavior>& f) {
  if (!f) return std::nullopt;
  return *f == store::LayoutFitBehavior::Cover ? LayoutFitBehavior::Cover : LayoutFitBehavior::Padding;
}

std::optional<LayoutCornerShape> corner_shape(const std::optional<store::LayoutCornerShape>& s) {
  if (!s) return std::nullopt;
  switch (*s) {
    case store::LayoutCornerShape::RoundedRect: return LayoutCornerShape::RoundedRect;
    case store::LayoutCornerShape::Circle: return LayoutCornerShape::Circle;
    case store::LayoutCornerShape::Squircle: return LayoutCornerShape::Squircle;
  }
  // A value outside the enumerators counts as no shape given, not as one of the shapes.
  return std::nullopt;
}

// Maps the layouts of the store to those of the renderer. Sources become string keys, equal to the
// ids that lane_id gives the video tracks.
LayoutKind layout_kind(const store::LayoutKind& kind) {
  if (const auto* f = kind.get_if<store::LayoutKind::Fullscreen>()) {
    return LayoutKind::Fullscreen{store::layout_source_key(f->source), fit(f->fit)};
  }
  if (const auto* c = kind.get_if<store::LayoutKind::Corner>()) {
    // The store's corner layout contributes its sources, fit and shape; the place of the small
    // picture is fixed to the bottom right.
    return LayoutKind::Corner{store::layout_source_key(c->main_source), fit(c->main_fit),
                              store::layout_source_key(c->corner_source), LayoutCorner::BottomRight,
                              corner_shape(c->corner_shape)};
  }
  if (const auto* s = kind.get_if<store::LayoutKind::Side>()) {
    std::optional<SideLayoutSizeBehavior> size;
    // Three outcomes: an unset size stays unset, Fixed keeps its ratio, and any other set value
    // becomes Adaptive.
    if (s->main_size) {
      if (const auto* fixed = s->main_size->get_if<store::SideLayoutSizeBehavior::Fixed>()) {
        size = SideLayoutSizeBehavior::Fixed{static_cast<float>(fixed->ratio)};
      } else {
        size = SideLayoutSizeBehavior::Adaptive{};
      }
    }
    // The side source is placed After the main one in every case.
    return LayoutKind::Side{store::layout_source_key(s->main_source), size, store::layout_source_key(s->side_source),
                            LayoutSidePosition::After};
  }
  // Custom is what remains once the three kinds above are ruled out, so a kind added to the store
  // needs its own branch before this line.
  const auto& custom = *kind.get_if<store::LayoutKind::Custom>();
  LayoutKind::Custom out;
  for (const store::CustomLayoutSource& source : custom.sources) {
    // Decides the default for overflow below: when the store leaves it unset, a screen source may
    // overflow and any other source, including one without a kind, may not.
    const bool screen = source.source.content_kind == store::VideoContentKind::Screen;
    out.sources.push_back(CustomLayoutSource{
        store::layout_source_key(source.source), static_cast<float>(source.x_ratio), static_cast<float>(source.y_ratio),
        static_cast<float>(source.width_ratio), static_cast<float>(source.height_ratio),
        static_cast<float>(source.border_radius_ratio), source.lock_aspect_ratio.value_or(false),
        source.overflow.value_or(screen),
        source.corner_shape == store::CustomLayoutCornerShape::Squircle ? CustomLayoutCornerShape::Squircle
                                                                        : CustomLayoutCornerShape::Regular});
  }
  return out;
}

// True when the selection names this segment by id. A null model, for a layout with no segment
// behind it, is never selected.
bool selected(const store::Project& project, const store::SceneTimelineSegment* model) {
  if (!model) return false;
  for (const store::TimelineSelection& entry : project.timeline_selection) {
    // Selections of other things than segments are skipped by the get_if.
    if (const auto* segment = entry.get_if<store::TimelineSelection::Segment>();
        segment && segment->segment_id == model->id) {
      return true;
    }
  }
  return false;
}

// Stands in wherever a background image cannot be found, so a background segment still has
// something to draw.
constexpr RgbColor kBlack{0, 0, 0};

// Turns a background into a solid colour, a gradient or an image file. Unknown ids and missing
// paths end in black instead of an error.
BackgroundSegmentKind background_kind(const store::Project& project, const store::BackgroundKind& kind) {
  if (const auto* solid = kind.get_if<store::BackgroundKind::Solid>())
    return BackgroundSegmentKind::Solid{colour(solid->color)};
  if (const auto* g = kind.get_if<store::BackgroundKind::Gradient>()) {
    return BackgroundSegmentKind::Gradient{colour(g->start), colour(g->end)};
  }
  if (const auto* w = kind.get_if<store::BackgroundKind::Wallpaper>()) {
    const auto wallpaper = project.wallpapers.find(w->wallpaper_id);
    if (wallpaper != project.wallpapers.end()) {
      // The high resolution file is preferred and the thumbnail is used only without it. Just the
      // stored path is tested, not whether the file exists.
      const auto& path =
          wallpaper->second.high_res_path ? wallpaper->second.high_res_path : wallpaper->second.thumbnail_path;
      if (path) return BackgroundSegmentKind::Image{std::filesystem::path(*path)};
    }
    return BackgroundSegmentKind::Solid{kBlack};
  }
  // The last remaining kind; a new one in the store has to be handled above.
  const auto& m = *kind.get_if<store::BackgroundKind::Media>();
  if (m.media_id) {
    const auto media = project.medias.find(*m.media_id);
    // An image track anywhere in the list is enough here, whereas video_segment looks only at the
    // first one.
    if (media != project.medias.end() && media->second.location &&
        std::ranges::find(media->second.tracks, store::MediaTrack::Image) != media->second.tracks.end()) {
      return BackgroundSegmentKind::Image{std::filesystem::path(*media->second.location)};
    }
  }
  return BackgroundSegmentKind::Solid{kBlack};
}

// Copies only what the store sets: unset optional values stay unset, and position, paragraph mode
// and casing keep the values CaptionsStyle starts with.
CaptionsStyle captions_style_of(const store::CaptionsStyle& s) {
  CaptionsStyle out;
  if (s.position) {
    switch (s.position->kind()) {
      case store::CaptionsPosition::Kind::Bottom: out.position = CaptionsPosition::Bottom{}; break;
      case store::CaptionsPosition::Kind::Top: out.position = CaptionsPosition::Top{}; break;
      case store::CaptionsPosition::Kind::Center: out.position = CaptionsPosition::Center{}; break;
      case store::CaptionsPosition::Kind::Custom: {
        // The dereference relies on the case label: kind() has already said that the position is
        // Custom.
        const auto& c = *s.position->get_if<store::CaptionsPosition::Custom>();
        out.position = CaptionsPosition::Custom{static_cast<float>(c.x_ratio), static_cast<float>(c.y_ratio),
                                                static_cast<float>(c.width_ratio), static_cast<float>(c.height_ratio)};
        break;
      }
    }
  }
  if (s.paragraph_mode) {
    // Any set mode other than SingleWord becomes Fill.
    out.paragraph_mode = *s.paragraph_mode == store::CaptionsParagraphMode::SingleWord
                             ? CaptionsParagraphMode::SingleWord
                             : CaptionsParagraphMode::Fill;
  }
  // Carries absence through and otherwise clamps each channel, so a stored value of 300 becomes
  // 255.
  auto rgba = [](const std::optional<store::RgbaColor>& c) -> std::optional<RgbaColor> {
    if (!c) return std::nullopt;
    return colour(*c);
  };
  out.text_size = narrow(s.text_size);
  out.text_color = rgba(s.text_color);
  out.future_color = rgba(s.future_color);
  out.background_color = rgba(s.background_color);
  out.border_radius = narrow(s.border_radius);
  out.accent_color = rgba(s.accent_color);
  out.highlight_color = rgba(s.highlight_color);
  if (s.casing_mode) {
    // Any set casing other than Original becomes Uppercase; an unset one never reaches this line.
    out.casing_mode = *s.casing_mode == store::CaptionsCasingMode::Original ? CaptionsCasingMode::Original
                                                                            : CaptionsCasingMode::Uppercase;
  }
  out.font_families = s.font_families;
  out.bold = s.bold;
  out.italic = s.italic;
  out.stroke_color = rgba(s.stroke_color);
  out.stroke_width = narrow(s.stroke_width);
  return out;
}

std::optional<CursorStyle> cursor_style(const std::optional<store::CursorStyle>& style) {
  if (!style) return std::nullopt;
  return *style == store::CursorStyle::Mac ? CursorStyle::Mac : CursorStyle::Windows;
}

CursorFollowingMode following_mode(store::CursorFollowingMode mode) {
  switch (mode) {
    case store::CursorFollowingMode::Auto: return CursorFollowingMode::Auto;
    case store::CursorFollowingMode::Minimal: return CursorFollowingMode::Minimal;
    case store::CursorFollowingMode::Medium: return CursorFollowingMode::Medium;
    case store::CursorFollowingMode::Tight: return CursorFollowingMode::Tight;
  }
  // For values that match no enumerator: the same behaviour as Auto.
  return CursorFollowingMode::Auto;
}

ScreenBlurKind blur_kind(store::ScreenBlurKind kind) {
  switch (kind) {
    case store::ScreenBlurKind::Pixelated: return ScreenBlurKind::Pixelated;
    case store::ScreenBlurKind::Grainy: return ScreenBlurKind::Grainy;
    case store::ScreenBlurKind::Black: return ScreenBlurKind::Black;
  }
  // A value that matches no enumerator still covers the region, pixelated, instead of leaving it
  // out.
  return ScreenBlurKind::Pixelated;
}

}  // namespace

// Resolves the project once and derives every track from that result, so all of them share one
// absolute time base. Broken references are logged and skipped, not returned as errors.
// build_render_timeline releases the project right after this call, so nothing placed in the
// timeline may point into it.
std::expected<ConvertedTimeline, TimelineBuildError> convert_timeline_to_render_timeline(const store::Project& project,
                                                                                         bool selection_aware) {
  const store::ResolvedTimeline resolved = store::resolve_project_timeline(project);
  RenderTimeline timeline;

  for (const auto& [kind, lanes] : resolved.video_layers) {
    for (std::size_t lane = 0; lane < lanes.size(); ++lane) {
      // Each lane becomes a track of its own. Its index is part of the id, so the second camera
      // lane and the second screen lane get different keys.
      add_lane(timeline.video, VideoTrack{lane_id(kind, lane), {}, track_kind(kind)}, lanes[lane],
               [&](const store::ResolvedSegment& s) { return video_segment(project, s); });
    }
  }
  for (const auto& [kind, lanes] : resolved.audio_layers) {
    for (std::size_t lane = 0; lane < lanes.size(); ++lane) {
      // render_block passes this id back to audio_segments_in_range to pick the segments of one
      // track, so it has to be unique among the audio lanes.
      add_lane(timeline.audio, AudioTrack{store::audio_source_key(kind, static_cast<std::int32_t>(lane)), {}},
               lanes[lane], [&](const store::ResolvedSegment& s) { return audio_segment(project, s); });
    }
  }

  LayoutSegmentTrack layouts;
  for (const store::ResolvedLayoutSegment& entry : resolved.layouts) {
    LayoutSegment segment;
    // Without a kind the segment keeps its default one and is still added, so its time range does
    // not go missing from the track.
    if (entry.kind) segment.kind = layout_kind(*entry.kind);
    segment.segment_start_time = seconds(entry.absolute_start_time);
    segment.segment_end_time = seconds(entry.absolute_end_time);
    // Transitions are switched off only when the caller asked for selection awareness and this
    // layout is selected; otherwise every layout segment has them.
    segment.transition = !(selection_aware && selected(project, entry.model));
    layouts.segments.push_back(std::make_shared<const LayoutSegment>(std::move(segment)));
  }
  timeline.layout = std::make_shared<const LayoutSegmentTrack>(std::move(layouts));

  BackgroundSegmentTrack backgrounds;
  for (const store::ResolvedBackground& entry : resolved.backgrounds) {
    backgrounds.segments.push_back(std::make_shared<const BackgroundSegment>(BackgroundSegment{
        background_kind(project, entry.kind), seconds(entry.absolute_start_time), seconds(entry.absolute_end_time)}));
  }
  timeline.background = std::make_shared<const BackgroundSegmentTrack>(std::move(backgrounds));

  ScreenZoomSegmentTrack zooms;
  for (const store::ResolvedSegment& entry : resolved.screen_zooms) {
    const auto* zoom = entry.segment->kind.get_if<store::SceneTimelineSegmentKind::ScreenZoom>();
    // A segment of another kind or without zoom settings has nothing to apply and is left out.
    if (!zoom || !zoom->screen_zoom) continue;
    std::optional<FocusPoint> focus;
    if (zoom->screen_zoom->focus_point) {
      // Only a fixed position gives a focus point. Any other form of focus leaves it empty, just
      // as if none were set.
      if (const auto* p = zoom->screen_zoom->focus_point->get_if<store::ScreenZoomFocusPoint::Position>()) {
        focus = FocusPoint{static_cast<float>(p->x_ratio), static_cast<float>(p->y_ratio)};
      }
    }
    // A missing zoom factor becomes 1.0, which leaves the picture at its normal size.
    zooms.segments.push_back(std::make_shared<const ScreenZoomSegment>(
        ScreenZoomSegment{seconds(entry.absolute_start_time), seconds(entry.absolute_end_time),
                          narrow(zoom->screen_zoom->zoom_factor).value_or(1.0F), focus}));
  }
  timeline.screen_zoom = std::make_shared<const ScreenZoomSegmentTrack>(std::move(zooms));

  ScreenBlurSegmentTrack blurs;
  for (const store::ResolvedSegment& entry : resolved.screen_blurs) {
    const auto* blur = entry.segment->kind.get_if<store::SceneTimelineSegmentKind::ScreenBlur>();
    if (!blur || !blur->screen_blur) continue;
    const store::ScreenBlur& b = *blur->screen_blur;
    // The blurred area is a Crop made of ratios, not pixels, so it does not depend on the output
    // size.
    blurs.segments.push_back(std::make_shared<const ScreenBlurSegment>(
        ScreenBlurSegment{seconds(entry.absolute_start_time), seconds(entry.absolute_end_time),
                          Crop{static_cast<float>(b.x_ratio), static_cast<float>(b.y_ratio),
                               static_cast<float>(b.width_ratio), static_cast<float>(b.height_ratio)},
                          blur_kind(b.blur_kind)}));
  }
  timeline.screen_blur = std::make_shared<const ScreenBlurSegmentTrack>(std::move(blurs));

  // The transcript is generated only for projects with caption settings; otherwise the captions
  // field is not touched.
  if (project.timeline.captions) {
    TranscriptSegmentTrack transcript;
    // Works on the resolved timeline, so word times are absolute ticks like those of the segments
    // and need the same conversion to seconds.
    for (const store::TranscriptWord& word : store::generate_scene_transcript(project, resolved)) {
      transcript.segments.push_back(TranscriptSegment{word.text, seconds(word.start), seconds(word.end)});
    }
    timeline.captions = std::make_shared<const Captions>(
        Captions{std::make_shared<const TranscriptSegmentTrack>(std::move(transcript)),
                 std::make_shared<const CaptionsStyle>(captions_style_of(*project.timeline.captions))});
  }

  const store::ProjectTimeline& t = project.timeline;
  // These settings hold for the whole timeline, so they are stored once and not per segment.
  timeline.global_properties = std::make_shared<const GlobalProperties>(GlobalProperties{
      cursor_style(t.cursor_style), t.cursor_hide_camera_on_overlap, static_cast<float>(t.cursor_size_factor),
      t.cursor_hide_when_still, following_mode(t.cursor_following_mode)});
  return ConvertedTimeline{std::move(timeline), seconds(resolved.duration)};
}

// Fetches the project, converts it and returns an adapter that keeps the provider and the
// selection flag, which rebuild_render_timeline needs to repeat the same build.
asio::awaitable<std::expected<TimelineAdapter, TimelineBuildError>> build_render_timeline(
    std::shared_ptr<TimelineProvider> provider, bool selection_aware) {
  auto guard = co_await provider->get_project();
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  const store::Project* project = (*guard)->project();
  // A missing project is not an error: the result is a default timeline of duration 0. It still
  // holds the provider, so a later rebuild can pick up a project that has appeared since.
  if (!project) {
    log::warn(kBuildLogTarget, "Project not found, using default timeline");
    co_return TimelineAdapter{render_timeline_default(), std::move(provider), 0.0, selection_aware};
  }
  // The project pointer is valid only while the guard is held, so the conversion runs to its end
  // here, without a suspension in between.
  auto converted = convert_timeline_to_render_timeline(*project, selection_aware);
  // Gives the project back as soon as it is converted; project must not be used below this line.
  guard->reset();
  if (!converted) co_return std::unexpected(std::move(converted.error()));
  co_return TimelineAdapter{std::move(converted->timeline), std::move(provider), converted->duration, selection_aware};
}

// Builds afresh from the adapter's own provider and flag. The adapter is held by reference across
// the suspension, so it has to outlive this call.
asio::awaitable<std::expected<void, TimelineBuildError>> rebuild_render_timeline(TimelineAdapter& adapter) {
  auto rebuilt = co_await build_render_timeline(adapter.provider, adapter.selection_aware);
  // On failure the adapter keeps its old timeline and duration and stays usable.
  if (!rebuilt) co_return std::unexpected(std::move(rebuilt.error()));
  // Both fields are replaced with no suspension between them, so other coroutines on the same
  // thread cannot see the new timeline with the old duration.
  adapter.timeline = std::move(rebuilt->timeline);
  adapter.duration = rebuilt->duration;
  co_return std::expected<void, TimelineBuildError>{};
}

}  // namespace ostrel::render
