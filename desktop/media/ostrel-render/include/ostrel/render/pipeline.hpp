#pragma once
// The stage runner of one video frame: the load stages, the focus, layout, animation, blur,
// cursor and caption bookkeeping, then, only when a canvas is given, the drawing stages, in a
// fixed order. The first failing stage ends the frame; its error is wrapped in the stage's label.
//
//   FrameContext frame{.time = index / rate};
//   auto done = co_await run_video_pipeline(context, frame, &canvas, drawing);   // render mode
//   auto skipped = co_await run_video_pipeline(context, frame, nullptr, drawing);  // skip mode
//
// Drawing belongs to a back end that implements FrameDrawing: the background, the layers in two
// passes (the screen recording, then everything else, with the cursor between them), the
// cursor, the captions and the diagnostics. Grouping caption words into lines measures text, so
// it is the back end's too. The runner never draws by itself.
#include <asio/awaitable.hpp>

#include <string_view>

#include "ostrel/render/frame.hpp"

namespace ostrel::render {

// The drawing surface of one frame, made by the back end's render surface.
class FrameCanvas {
 public:
  virtual ~FrameCanvas() = default;
};

enum class LayerPass : uint8_t { Screen, Content };

class FrameDrawing {
 public:
  virtual ~FrameDrawing() = default;
  // Fills `groups` of the frame's captions (a frame without captions is left alone).
  virtual RenderResult<void> calculate_captions_render_groups(const PipelineContext& context, FrameContext& frame) = 0;
  virtual RenderResult<void> render_background(const PipelineContext& context, FrameContext& frame,
                                               FrameCanvas& canvas) = 0;
  // Screen: the layers whose content kind is Screen; Content: all the others.
  virtual RenderResult<void> render_layers(const PipelineContext& context, FrameContext& frame, FrameCanvas& canvas,
                                           LayerPass pass) = 0;
  virtual RenderResult<void> render_cursor(const PipelineContext& context, FrameContext& frame,
                                           FrameCanvas& canvas) = 0;
  virtual RenderResult<void> render_captions(const PipelineContext& context, FrameContext& frame,
                                             FrameCanvas& canvas) = 0;
  // Nothing for an empty diagnostics map.
  virtual RenderResult<void> render_diagnostics(const PipelineContext& context, FrameContext& frame,
                                                FrameCanvas& canvas) = 0;
};

// Until a drawing back end exists: every drawing stage fails with "Drawing is not available", and
// grouping captions fails with "Caption text layout is not available" when the frame has
// captions (a frame without captions needs no grouping).
FrameDrawing& unavailable_drawing();

// The labels the runner puts over a failing stage, in the order the stages run; the load stages
// 2 to 6 have " at time " and the frame's time after theirs.
inline constexpr std::string_view kStageLabels[] = {
    "load:load_layers",
    "load:preserve_missing_layers",
    "load:load_exiting_layers",
    "load:load_cursor",
    "load:load_backgrounds",
    "load:load_captions",
    "layout::calculate_screen_focus_and_zoom",
    "layout::calculate_layout",
    "animation::refine_screen_animations",
    "animation::animate_layer_bounds",
    "layout::blur_screen_layer",
    "layout::calculate_cursor_position",
    "animation::animate_cursor",
    "layout::cursor_overlap_hide_layer",
    "layout::calculate_captions_render_groups",
    "animation::animate_layer_opacity",
    "render::render_background",
    "render::render_layers::Screen",
    "render::render_cursor",
    "render::render_layers::Content",
    "render::render_captions",
    "render::render_diagnostics",
};

// Runs the stages on `frame` (whose `time` is set and everything else empty). Without a canvas it
// ends with success after the bookkeeping stages.
asio::awaitable<RenderResult<void>> run_video_pipeline(const PipelineContext& context, FrameContext& frame,
                                                       FrameCanvas* canvas, FrameDrawing& drawing);

// The stages between loading and drawing that this component computes.
RenderResult<void> calculate_screen_focus_and_zoom(const PipelineContext& context, FrameContext& frame);
RenderResult<void> calculate_layout(const PipelineContext& context, FrameContext& frame);
RenderResult<void> refine_screen_animations(const PipelineContext& context, FrameContext& frame);
RenderResult<void> animate_layer_bounds(const PipelineContext& context, FrameContext& frame);
RenderResult<void> blur_screen_layer(const PipelineContext& context, FrameContext& frame);
// The cursor stages: the sprite's place, size, tilt and opacity targets on the canvas (following
// its layer's animated source and content rectangles), its animation toward them, and the fading
// of content layers it passes over. Each does nothing for a frame without a cursor.
RenderResult<void> calculate_cursor_position(const PipelineContext& context, FrameContext& frame);
RenderResult<void> animate_cursor(const PipelineContext& context, FrameContext& frame);
RenderResult<void> cursor_overlap_hide_layer(const PipelineContext& context, FrameContext& frame);
// The point of a cursor sprite that sits on the cursor's position, as fractions of its size.
Vec2 cursor_hotspot_fraction(CursorImage image);
RenderResult<void> animate_layer_opacity(const PipelineContext& context, FrameContext& frame);

}  // namespace ostrel::render
