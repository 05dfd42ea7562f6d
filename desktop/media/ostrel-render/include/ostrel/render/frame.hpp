#pragma once
// The state of one frame of the video pipeline and the read-only context its stages share.
//
// A FrameContext is made fresh for every frame with only `time` set; the stages fill its layers,
// cursor, background and captions in their fixed order. After a rendered frame it becomes the
// `previous` of the next frame's PipelineContext: the only memory of animations, carried and
// departing layers, and reused backgrounds and captions. A seek clears it; a skipped frame
// leaves it as it was.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/cursor_analyzer/cursor_analyzer.hpp"
#include "ostrel/render/animation.hpp"
#include "ostrel/render/focus.hpp"
#include "ostrel/render/layout.hpp"
#include "ostrel/render/queries.hpp"
#include "ostrel/render/timeline.hpp"
#include "ostrel/render/video_source.hpp"
#include "ostrel/sample/video.hpp"

namespace ostrel::render {

class VideoSourceManager;

struct PixelSize {
  uint32_t width = 0, height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// One visible video track of the frame. The geometry a layout writes is the LayerGeometry base
// (source and content rectangles, bounds, corner radii, the animated rectangles and radius).
struct RenderLayer : LayerGeometry {
  std::string id;
  std::optional<double> last_zoomed_at;
  std::optional<CursorSample> cursor_sample;
  AnimatedValue animated_opacity = AnimatedValue::settled(1.0F);
  AnimationKind content_animation = default_layer_animation();
  AnimationKind source_animation = default_layer_animation();
  AnimationKind opacity_animation = default_opacity_animation();
  std::optional<FocusState> focus_state;
  sample::VideoSamplePtr sample;
  double loaded_at = 0;
  std::shared_ptr<const cursor::CursorAnalysis> cursor_analysis;
  std::optional<Vec2> focus_point;
  std::optional<LayerBlur> blur;
  PixelSize content_size;
  PixelSize frame_size;
  int32_t rotation = 0;
  float zoom_factor = 1.0F;
  float target_opacity = 1.0F;
  float motion_blur_strength = 0.75F;
  bool requires_synthetic_cursor = false;
  bool mirrored = false;
  bool exiting = false;
  std::optional<TrackContentKind> content_kind;
};

// The cursor of the frame, made by load_cursor from one layer's cursor sample.
struct CursorState {
  CursorSample sample;
  std::string layer_id;
  AnimatedValue x, y, width, height;  // canvas pixels, the sprite's top left
  AnimatedValue rotation;             // degrees
  AnimatedValue opacity = AnimatedValue::settled(1.0F);
  AnimationKind position_animation{AnimationKind::Spring{15.0F, 1.8F, 0.1F}};
  AnimationKind size_animation{AnimationKind::Spring{14.0F, 1.5F, 0.1F}};
  AnimationKind opacity_animation = default_opacity_animation();
  AnimationKind rotation_animation{AnimationKind::Spring{2.0F, 0.5F, 0.1F}};
  sample::VideoSamplePtr sprite;
  float target_x = 0, target_y = 0, target_width = 0, target_height = 0;
  float target_rotation = 0;
  float target_opacity = 1.0F;
  CursorImage image = CursorImage::MacArrow;
};

// The position spring of a cursor: quicker while the button is pressed.
AnimationKind cursor_position_animation(bool pressed);

// A loaded background: the kind it was made for, and the image's sample (none for colours and for
// an image that could not be loaded).
struct FrameBackground {
  BackgroundSegmentKind kind;
  sample::VideoSamplePtr sample;
};

// The caption sentence of the frame.
struct FrameCaptions {
  std::vector<std::vector<TranscriptSegment>> groups;
  CaptionSentence sentence;
  Shared<CaptionsStyle> style;
  double start = 0, end = 0;
  uint64_t style_key = 0;
  std::optional<Rect> bounding_box;  // canvas pixels
};

struct FrameContext {
  double time = 0;
  std::optional<CursorState> cursor;
  std::vector<RenderLayer> layers;  // paint order
  std::vector<FrameBackground> backgrounds;
  std::optional<FrameCaptions> captions;
  std::map<std::string, std::string> diagnostics;
};

// Text layout of the captions and diagnostics stages; the drawing back end gives it meaning.
struct TextContext {
  std::shared_ptr<const void> font_collection;
  float text_scale = 1.0F;
};

struct PipelineContext {
  double frame_rate = 60;
  const FrameContext* previous = nullptr;
  const RenderTimeline* timeline = nullptr;
  VideoSourceManager* source_manager = nullptr;
  const TextContext* text_context = nullptr;
  PixelSize output_size;
  int32_t target_width = 0, target_height = 0;
  bool skip_transitions = false;
  bool fast_preview = false;
  bool fail_on_unreadable_media = false;  // RendererOptions::fail_on_unreadable_media
};

// Gives the captions their default box (0.7 W x 0.12 H, placed by the style's position) when the
// frame has captions without one.
void place_default_captions_box(int32_t width, int32_t height, FrameContext& frame);

}  // namespace ostrel::render
