#pragma once
// Screen focus, zoom and blur: the arithmetic of the pipeline's focus and blur stages. The zoom
// track gives the screen layer its magnification; the focus point it centres on follows the
// recorded cursor (with a dead zone, a look-ahead before zooming in and a hold while zooming
// out) unless the zoom segment fixes it; the blur region of the screen is mapped onto the
// layer's source and onto the canvas.
//
//   CursorSample sample = cursor_sample_at(analysis, media_time);
//   FocusResult focus = calculate_screen_focus(input);   // zoom factor, point and bookkeeping
//   auto blur = blur_region_on_layer(segment->region, segment->kind, content_size, source, content);
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/cursor_analyzer/cursor_analyzer.hpp"
#include "ostrel/render/layout.hpp"

namespace ostrel::render {

// The recorded cursor at one media time; positions and sizes are fractions of the recorded
// screen.
struct CursorSample {
  struct Cluster {
    Vec2 centre;
    Vec2 extent;
    friend bool operator==(const Cluster&, const Cluster&) = default;
  };
  std::optional<double> still_time;  // since the last move or button change
  double media_time = 0;
  std::optional<Cluster> cluster;   // at media_time + 0.3
  std::optional<Vec2> focus_point;  // at media_time + 0.3
  std::optional<Vec2> position;     // at media_time + 0.06
  bool pressed = false;
  // The shape codes of the cursor file (Text 2, Hand 4, ...); none when the recording has no
  // shape up to this time.
  std::optional<cursor::CursorShape> cursor_shape;
  friend bool operator==(const CursorSample&, const CursorSample&) = default;
};

CursorSample cursor_sample_at(const cursor::CursorAnalysis& analysis, double t);

// Which cursor picture a shape is drawn with: the pointing hand for Hand, the I-beam for Text,
// the arrow for every other shape and for no shape.
enum class CursorPicture { Arrow, IBeam, PointingHand };
CursorPicture cursor_picture_for(std::optional<cursor::CursorShape> shape);

// The first segment of the zoom (blur) track that contains t.
Shared<ScreenZoomSegment> screen_zoom_segment_at(const RenderTimeline& timeline, double t);
Shared<ScreenBlurSegment> screen_blur_segment_at(const RenderTimeline& timeline, double t);

// The state of a zoom segment around t: zooming in is pending (prepared from `prepare_time`
// on) near the start of a segment that magnifies more than what comes before it, or near the
// end when what follows magnifies more; transition-out near the start of a segment that
// magnifies less than the one before, or near the end when what follows magnifies less.
struct ZoomTransition {
  bool zoom_in_pending = false;
  double prepare_time = 0;
  bool transition_out = false;
  friend bool operator==(const ZoomTransition&, const ZoomTransition&) = default;
};
ZoomTransition zoom_transition_at(const RenderTimeline& timeline, const ScreenZoomSegment& zoom, double t);

// How the focus follows the cursor: Minimal follows clusters of clicks with a dead zone, Medium
// the cursor with a dead zone, Tight the cursor position every frame. Auto is Minimal on a
// landscape canvas and Medium otherwise.
struct FollowingSettings {
  bool smart_following = false;
  bool clusters = false;
  float dead_zone = 0;  // 0: none
  friend bool operator==(const FollowingSettings&, const FollowingSettings&) = default;
};
FollowingSettings following_settings(CursorFollowingMode mode, int width, int height);

// The focus bookkeeping a screen layer carries from frame to frame.
struct FocusState {
  // "default", "manual", "transition_out_change_prevention", "cursor_position", "focus_point"
  // or "cluster_point".
  std::string reason;
  Vec2 point;
  bool held = false;        // kept from the previous frame: the candidate was in the dead zone
  bool look_ahead = false;  // taken from the cursor of a later moment (zoom-in preparation)
  friend bool operator==(const FocusState&, const FocusState&) = default;
};

// The share of the screen's source that the layout shows at `time` (the placement's visible
// size over the layer's source size, per axis), or (1, 1) when there is no layout, no kind, no
// placement of the layer or the calculation fails.
Vec2 visible_layout_share(const RenderTimeline& timeline, double time, std::span<const LayoutLayerInfo> infos,
                          int width, int height, std::string_view screen_layer_id, Size2 source_size);

struct FocusInput {
  const RenderTimeline* timeline = nullptr;
  double time = 0;
  int width = 0, height = 0;  // the canvas
  bool skip_transitions = false;
  Vec2 visible_share{1, 1};
  const FocusState* previous = nullptr;         // the previous frame's state of the layer, if any
  const CursorSample* cursor_sample = nullptr;  // the layer's cursor, if it has one
  // The cursor of the layer's recording at another media time; empty when the layer has no
  // cursor analysis.
  std::function<CursorSample(double media_time)> cursor_at;
};

struct FocusResult {
  float zoom_factor = 1.0F;
  Vec2 focus_point;
  FocusState state;
  bool zoomed_in = false;  // zoom_factor > 1: the frame time becomes the layer's last_zoomed_at
};

// The zoom factor and focus point of the screen layer at input.time.
FocusResult calculate_screen_focus(const FocusInput& input);

struct LayerBlur {
  Rect source_rect;  // source pixels
  Rect projection;   // the same region on the canvas
  ScreenBlurKind kind = ScreenBlurKind::Pixelated;
  friend bool operator==(const LayerBlur&, const LayerBlur&) = default;
};

// The blur region (fractions of the frame of `content_size`) clipped to the layer's source
// rectangle `source` and mapped onto its content rectangle `content`; none when the clipped
// region is empty.
std::optional<LayerBlur> blur_region_on_layer(const Crop& region, ScreenBlurKind kind, Size2 content_size,
                                              const Rect& source, const Rect& content);

}  // namespace ostrel::render
