// Screen focus and zoom, the cursor at a media time, and the screen blur region.
#include "ostrel/render/focus.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::render {
namespace {

constexpr double kTransitionWindow = 0.5;  // seconds at each end of a zoom segment
constexpr double kTransitionProbe = 0.3;   // how far before the start / after the end to look
constexpr float kZoomChange = 0.0001F;     // smaller factor differences are no change

Vec2 vec(const cursor::Point& p) { return Vec2{p.first, p.second}; }

// The start is inside a segment and the end is not, so at the joint of two touching segments the
// later one is found. Where segments overlap, the first in track order wins. Null means that none
// contains t.
template <class Track>
auto first_containing(const Track& track, double t) -> typename decltype(track.segments)::value_type {
  for (const auto& segment : track.segments) {
    if (segment->segment_start_time <= t && t < segment->segment_end_time) return segment;
  }
  return nullptr;
}

// max / min where a NaN bound of the layer gives way to the region's value.
float clip_low(float region, float bound) { return std::isnan(bound) ? region : std::max(region, bound); }
float clip_high(float region, float bound) { return std::isnan(bound) ? region : std::min(region, bound); }

}  // namespace

CursorSample cursor_sample_at(const cursor::CursorAnalysis& analysis, double t) {
  CursorSample out;
  out.media_time = t;
  out.still_time = analysis.time_since_activity(t);
  if (auto segment = analysis.segment_at(t + 0.3)) {
    out.cluster = CursorSample::Cluster{vec(segment->center), vec(segment->spread)};
  }
  if (auto click = analysis.click_near(t + 0.3)) out.focus_point = vec(click->position);
  if (auto position = analysis.position_at(t + 0.06)) out.position = vec(*position);
  out.pressed = analysis.is_pressed_at(t);
  out.cursor_shape = analysis.shape_at(t);
  return out;
}

// An empty shape equals neither value, so an unknown shape becomes the arrow.
CursorPicture cursor_picture_for(std::optional<cursor::CursorShape> shape) {
  if (shape == cursor::CursorShape::Hand) return CursorPicture::PointingHand;
  if (shape == cursor::CursorShape::Text) return CursorPicture::IBeam;
  return CursorPicture::Arrow;
}

Shared<ScreenZoomSegment> screen_zoom_segment_at(const RenderTimeline& timeline, double t) {
  return first_containing(*timeline.screen_zoom, t);
}

Shared<ScreenBlurSegment> screen_blur_segment_at(const RenderTimeline& timeline, double t) {
  return first_containing(*timeline.screen_blur, t);
}

// Compares the segment with its neighbours near its ends, taking a missing neighbour as factor 1.
// For a lone segment from 4 to 8 with factor 2, t = 4.2 gives a pending zoom-in with prepare_time
// 4.3, and t = 7.6 gives a transition out. In a segment shorter than one second both windows can
// apply, so both flags can be set and the end window's prepare_time replaces the earlier one.
ZoomTransition zoom_transition_at(const RenderTimeline& timeline, const ScreenZoomSegment& zoom, double t) {
  ZoomTransition out;
  const double s = zoom.segment_start_time;
  const double e = zoom.segment_end_time;
  const float z = zoom.zoom_factor;
  if (t < s + kTransitionWindow) {
    // Probing 0.3 seconds outside the segment makes a neighbour across a shorter gap count as
    // adjacent.
    if (auto before = screen_zoom_segment_at(timeline, s - kTransitionProbe)) {
      if (std::fabs(z - before->zoom_factor) > kZoomChange) {
        if (z > before->zoom_factor) {
          out.zoom_in_pending = true;
          out.prepare_time = s + kTransitionProbe;
        } else {
          out.transition_out = true;
        }
      }
    } else if (std::fabs(z - 1.0F) > kZoomChange) {
      out.zoom_in_pending = true;
      out.prepare_time = s + kTransitionProbe;
    }
  }
  if (t > e - kTransitionWindow) {
    if (auto after = screen_zoom_segment_at(timeline, e + kTransitionProbe)) {
      if (std::fabs(z - after->zoom_factor) > kZoomChange) {
        if (z > after->zoom_factor) {
          out.transition_out = true;
        } else {
          out.zoom_in_pending = true;
          // The zoom-in belongs to the next segment, so the time to prepare for is measured from
          // its start and not from this segment's end.
          out.prepare_time = after->segment_start_time + kTransitionProbe;
        }
      }
    } else if (std::fabs(z - 1.0F) > kZoomChange) {
      out.transition_out = true;
    }
  }
  return out;
}

FollowingSettings following_settings(CursorFollowingMode mode, int width, int height) {
  // A landscape frame such as 1920 by 1080 takes Minimal; square and portrait frames take Medium.
  if (mode == CursorFollowingMode::Auto)
    mode = height < width ? CursorFollowingMode::Minimal : CursorFollowingMode::Medium;
  switch (mode) {
    case CursorFollowingMode::Minimal: return FollowingSettings{true, true, 0.2F};
    case CursorFollowingMode::Medium: return FollowingSettings{true, false, 0.2F};
    // With both flags off, calculate_screen_focus does not look ahead, use clusters or hold the
    // previous point.
    default: return FollowingSettings{false, false, 0.0F};
  }
}

// The share of the screen source that its layout shows, per axis: a placement showing 960 by 1080
// of a 1920 by 1080 source gives {0.5, 1}. A missing segment, kind or layer, or a layout error,
// counts as the whole source. The source size must not be zero.
Vec2 visible_layout_share(const RenderTimeline& timeline, double time, std::span<const LayoutLayerInfo> infos,
                          int width, int height, std::string_view screen_layer_id, Size2 source_size) {
  const auto segments = layout_segments_at(timeline, time);
  if (!segments || !segments->current->kind) return Vec2{1, 1};
  const auto placements = calculate_layouts(infos, *segments->current->kind, width, height);
  if (!placements) return Vec2{1, 1};
  for (const CalculatedLayout& placement : *placements) {
    if (placement.layer_id == screen_layer_id) {
      return Vec2{placement.source_size.width / source_size.width, placement.source_size.height / source_size.height};
    }
  }
  return Vec2{1, 1};
}

// Picks the focus point by priority: a manual point, then the previous point while zooming out,
// then the centre if there is no cursor data, and last a point taken from the cursor. Points are
// ratios of the source, with {0.5, 0.5} as the centre.
FocusResult calculate_screen_focus(const FocusInput& input) {
  const double t = input.time;
  const Shared<ScreenZoomSegment> zoom = screen_zoom_segment_at(*input.timeline, t);
  const ZoomTransition transition = zoom ? zoom_transition_at(*input.timeline, *zoom, t) : ZoomTransition{};
  FocusResult out;
  out.zoom_factor = zoom && !input.skip_transitions ? zoom->zoom_factor : 1.0F;
  const FollowingSettings follow =
      following_settings(input.timeline->global_properties->cursor_following_mode, input.width, input.height);
  // The part of the source in view at this zoom: a share of 1 at zoom 2 gives 0.5. The cluster and
  // dead zone tests below are relative to it, so they tighten as the zoom grows.
  const Vec2 u{input.visible_share.x / out.zoom_factor, input.visible_share.y / out.zoom_factor};

  FocusState& state = out.state;
  auto choose = [&](Vec2 point, std::string_view reason) {
    state.point = point;
    state.reason = std::string(reason);
  };
  if (zoom && zoom->manual_focus_point) {
    choose(Vec2{zoom->manual_focus_point->x_ratio, zoom->manual_focus_point->y_ratio}, "manual");
  } else if (follow.smart_following && input.previous && transition.transition_out) {
    // Keeping the old point stops the view from panning while it widens.
    choose(input.previous->point, "transition_out_change_prevention");
  } else if (!input.cursor_sample) {
    choose(Vec2{0.5F, 0.5F}, "default");
  } else {
    CursorSample sample = *input.cursor_sample;
    if (follow.smart_following && transition.zoom_in_pending && t < transition.prepare_time && input.cursor_at) {
      // Before prepare_time the sample is taken from where the cursor will be then. With t = 4.1
      // and prepare_time = 4.3 it is read 0.2 seconds ahead, so the zoom heads for its later
      // target from the start.
      sample = input.cursor_at(sample.media_time + (transition.prepare_time - t));
      state.look_ahead = true;
    }
    std::optional<Vec2> candidate;
    std::string_view reason;
    if (follow.smart_following && sample.focus_point) {
      candidate = sample.focus_point;
      reason = "focus_point";
    } else if (sample.position) {
      candidate = sample.position;
      reason = "cursor_position";
    }
    if (follow.clusters && sample.cluster) {
      const Vec2 extent = sample.cluster->extent;
      // A cluster replaces the click or cursor position if 1.4 times its extent fits the view on
      // both axes. At u = 0.5 the extent has to be below about 0.357.
      if (2 * extent.x * 0.7F < u.x && 2 * extent.y * 0.7F < u.y) {
        candidate = sample.cluster->centre;
        reason = "cluster_point";
      }
    }
    if (!candidate) {
      choose(Vec2{0.5F, 0.5F}, "default");
      // Both axes must lie in the dead zone to hold the old point. At u.x = 0.5 and a dead zone of
      // 0.2 that is less than 0.1 of the source width. The comparison is with the held point and
      // not the last cursor position, so slow drift adds up and moves the view in the end. The old
      // reason is kept along with the point.
      state.look_ahead = false;
    } else if (follow.smart_following && input.previous &&
               std::fabs(candidate->x - input.previous->point.x) / u.x < follow.dead_zone &&
               std::fabs(candidate->y - input.previous->point.y) / u.y < follow.dead_zone) {
      choose(input.previous->point, input.previous->reason);
      state.held = true;
    } else {
      choose(*candidate, reason);
    }
  }
  out.focus_point = state.point;
  out.zoomed_in = out.zoom_factor > 1.0F;
  return out;
}

// Clips the region to the visible source and maps the rest onto the layer's content. With a
// content width of 1920, a region from 960 to 1440, a source from 0 to 1920 and content at x = 100
// with width 960, the projection starts at 580 and is 240 wide.
std::optional<LayerBlur> blur_region_on_layer(const Crop& region, ScreenBlurKind kind, Size2 content_size,
                                              const Rect& source, const Rect& content) {
  const float fw = content_size.width;
  const float fh = content_size.height;
  const Vec2 b0{region.x_ratio * fw, region.y_ratio * fh};
  const Vec2 b1{b0.x + region.width_ratio * fw, b0.y + region.height_ratio * fh};
  const Vec2 lo{clip_low(b0.x, source.x), clip_low(b0.y, source.y)};
  const Vec2 hi{clip_high(b1.x, source.x + source.width), clip_high(b1.y, source.y + source.height)};
  // Regions that merely touch the source edge are dropped too. A source of zero width or height
  // also ends here, which keeps the divisions below from dividing by zero.
  if (hi.y <= lo.y || lo.x >= hi.x) return std::nullopt;
  LayerBlur out;
  out.source_rect = Rect{lo.x, lo.y, hi.x - lo.x, hi.y - lo.y};
  out.projection = Rect{content.x + (lo.x - source.x) / source.width * content.width,
                        content.y + (lo.y - source.y) / source.height * content.height,
                        (hi.x - lo.x) / source.width * content.width, (hi.y - lo.y) / source.height * content.height};
  out.kind = kind;
  return out;
}

}  // namespace ostrel::render
