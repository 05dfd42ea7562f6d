/*
 * Takes one frame from its time on the timeline to finished geometry and, given a canvas, to drawn
 * output. run_video_pipeline calls the stages in a fixed order; they share the frame context, each
 * building on what earlier ones wrote, and read the previous frame for continuity. Targets are set
 * before the animations that move towards them, and layer bounds are animated before the blur and
 * cursor that depend on them. The first stage to fail ends the run, and its label is wrapped
 * around the error.
 */
#include "ostrel/render/pipeline.hpp"

#include "ostrel/render/captions_box.hpp"
#include "ostrel/render/load_stages.hpp"
#include "ostrel/render/queries.hpp"

namespace ostrel::render {
namespace {

// Lets the pipeline run where nothing can be drawn. The captions layout call is made even without
// a canvas, so it succeeds for a frame without captions; the render calls always fail.
class UnavailableDrawing final : public FrameDrawing {
 public:
  RenderResult<void> calculate_captions_render_groups(const PipelineContext&, FrameContext& frame) override {
    if (!frame.captions) return {};
    return sample::media_fail("Caption text layout is not available");
  }
  RenderResult<void> render_background(const PipelineContext&, FrameContext&, FrameCanvas&) override {
    return unavailable();
  }
  RenderResult<void> render_layers(const PipelineContext&, FrameContext&, FrameCanvas&, LayerPass) override {
    return unavailable();
  }
  RenderResult<void> render_cursor(const PipelineContext&, FrameContext&, FrameCanvas&) override {
    return unavailable();
  }
  RenderResult<void> render_captions(const PipelineContext&, FrameContext&, FrameCanvas&) override {
    return unavailable();
  }
  RenderResult<void> render_diagnostics(const PipelineContext&, FrameContext&, FrameCanvas&) override {
    return unavailable();
  }

 private:
  static RenderResult<void> unavailable() { return sample::media_fail("Drawing is not available"); }
};

// The layer the focus, zoom, blur and zoom-spring stages act on: the first screen layer, else
// the first layer that carries cursor data, else none.
RenderLayer* screen_layer(FrameContext& frame) {
  for (auto& layer : frame.layers) {
    if (layer.content_kind == TrackContentKind::Screen) return &layer;
  }
  // This needs a pass of its own, since a screen layer later in the list must win over an earlier
  // layer that merely has cursor data.
  for (auto& layer : frame.layers) {
    if (layer.cursor_sample) return &layer;
  }
  return nullptr;
}

// Null means either no previous frame or a layer that was not in it, and the animation stages
// treat both as having nothing to start from.
const RenderLayer* previous_layer(const PipelineContext& context, std::string_view id) {
  if (!context.previous) return nullptr;
  for (const auto& layer : context.previous->layers) {
    if (layer.id == id) return &layer;
  }
  return nullptr;
}

RenderResult<void> labelled(RenderResult<void> result, std::string_view label) {
  if (result) return result;
  return std::unexpected(result.error().wrap(std::string(label)));
}

}  // namespace

// The object is created on the first call and shared by every caller. It has no data members, so
// nothing carries over between frames.
FrameDrawing& unavailable_drawing() {
  static UnavailableDrawing drawing;
  return drawing;
}

// A box that is already set is kept, including one that load_captions copied along with reused
// captions. Without a style the default is worked out from an empty position.
void place_default_captions_box(int32_t width, int32_t height, FrameContext& frame) {
  if (!frame.captions || frame.captions->bounding_box) return;
  std::optional<CaptionsPosition> position;
  if (frame.captions->style) position = frame.captions->style->position;
  frame.captions->bounding_box = default_captions_box(position, width, height);
}

// Sizes come from the source rectangle, so a crop is already taken into account. The list is a
// snapshot: calculate_layout builds its own because the focus stage changes the zoom and focus
// point in between.
static std::vector<LayoutLayerInfo> layout_infos(const FrameContext& frame) {
  std::vector<LayoutLayerInfo> infos;
  infos.reserve(frame.layers.size());
  for (const auto& layer : frame.layers) {
    infos.push_back({layer.id, layer.focus_point, {layer.source_rect.width, layer.source_rect.height},
                     layer.zoom_factor, layer.overflow, layer.content_kind});
  }
  return infos;
}

// Works out zoom and focus for the screen layer alone, continuing from the focus state stored on
// the same layer in the previous frame. It must precede calculate_layout, which reads the results
// through layout_infos.
RenderResult<void> calculate_screen_focus_and_zoom(const PipelineContext& context, FrameContext& frame) {
  RenderLayer* screen = screen_layer(frame);
  if (!screen) return {};
  const auto infos = layout_infos(frame);
  FocusInput input;
  input.timeline = context.timeline;
  input.time = frame.time;
  input.width = context.target_width;
  input.height = context.target_height;
  input.skip_transitions = context.skip_transitions;
  input.visible_share = visible_layout_share(*context.timeline, frame.time, infos, context.target_width,
                                             context.target_height, screen->id,
                                             {screen->source_rect.width, screen->source_rect.height});
  const RenderLayer* before = previous_layer(context, screen->id);
  // This pointer and the cursor sample below refer into the previous frame and the current layer,
  // so the input must not outlive this call.
  if (before && before->focus_state) input.previous = &*before->focus_state;
  if (screen->cursor_sample) input.cursor_sample = &*screen->cursor_sample;
  if (screen->cursor_analysis) {
    input.cursor_at = [analysis = screen->cursor_analysis](double media_time) {
      return cursor_sample_at(*analysis, media_time);
    };
  }
  const auto focus = calculate_screen_focus(input);
  screen->zoom_factor = focus.zoom_factor;
  screen->focus_point = focus.focus_point;
  screen->focus_state = focus.state;
  // The time stays at the last zoomed-in frame once the zoom ends, which lets
  // refine_screen_animations judge how long ago that was.
  if (focus.zoomed_in) screen->last_zoomed_at = frame.time;
  return {};
}

RenderResult<void> calculate_layout(const PipelineContext& context, FrameContext& frame) {
  const auto infos = layout_infos(frame);
  auto placements = calculate_layout_at(*context.timeline, frame.time, infos, context.target_width,
                                        context.target_height);
  if (!placements) return sample::media_fail(placements.error().message);
  // An empty result is not an error: the layers then keep the placement they already had.
  if (*placements) apply_calculated_layouts(std::span<const CalculatedLayout>(**placements), frame.layers);
  return {};
}

// Replaces animations chosen earlier, so it has to run before animate_layer_bounds uses them. The
// source always takes the zoom spring, while the content takes it only when overflow, zoom and the
// time since the last zoom call for it.
RenderResult<void> refine_screen_animations(const PipelineContext& context, FrameContext& frame) {
  if (context.skip_transitions) return {};
  RenderLayer* layer = screen_layer(frame);
  if (!layer) return {};
  const auto spring = screen_zoom_spring(global_properties(*context.timeline)->cursor_following_mode);
  layer->source_animation = spring;
  if (content_follows_zoom_spring(layer->overflow, layer->zoom_factor, layer->last_zoomed_at, frame.time)) {
    layer->content_animation = spring;
  }
  return {};
}

RenderResult<void> animate_layer_bounds(const PipelineContext& context, FrameContext& frame) {
  const auto fps = float(context.frame_rate);
  for (auto& layer : frame.layers) {
    const RenderLayer* before = previous_layer(context, layer.id);
    // The flag is false for a new layer and for one whose content size changed. Source rectangles
    // are measured in content pixels, so coordinates from a picture of another size are not
    // comparable.
    animate_layer_geometry(layer, before, layer.content_animation, layer.source_animation,
                           before && before->content_size == layer.content_size, fps);
  }
  return {};
}

RenderResult<void> blur_screen_layer(const PipelineContext& context, FrameContext& frame) {
  RenderLayer* layer = screen_layer(frame);
  if (!layer) return {};
  auto segment = screen_blur_segment_at(*context.timeline, frame.time);
  if (!segment) {
    // Layers copied from the previous frame bring their blur along, so it has to be cleared once
    // no blur segment applies.
    layer->blur.reset();
    return {};
  }
  const auto& s = layer->animated_source;
  const auto& c = layer->animated_content;
  // While transitions run, the blur follows the animated rectangles, so it stays over its region
  // as the content moves. With transitions skipped the final rectangles are used instead.
  const Rect source = context.skip_transitions ? layer->source_rect
                                               : Rect{s.x.value, s.y.value, s.width.value, s.height.value};
  const Rect content = context.skip_transitions ? layer->content_rect
                                                : Rect{c.x.value, c.y.value, c.width.value, c.height.value};
  layer->blur = blur_region_on_layer(segment->region, segment->kind,
                                     {float(layer->content_size.width), float(layer->content_size.height)}, source,
                                     content);
  return {};
}

// Runs after the stages that set target opacities, such as the cursor overlap and the exiting
// layers. A fade continues from the previous frame's animated value, so a target that flips midway
// does not make the opacity jump.
RenderResult<void> animate_layer_opacity(const PipelineContext& context, FrameContext& frame) {
  const auto fps = float(context.frame_rate);
  for (auto& layer : frame.layers) {
    const RenderLayer* before = previous_layer(context, layer.id);
    std::optional<AnimatedValue> from;
    if (before) from = before->animated_opacity;
    animation_step(layer.target_opacity, layer.opacity_animation, from, fps, layer.animated_opacity);
  }
  return {};
}

// The context, frame, drawing and canvas are held by reference or pointer across suspensions, so
// the caller must keep them alive until the coroutine finishes.
asio::awaitable<RenderResult<void>> run_video_pipeline(const PipelineContext& context, FrameContext& frame,
                                                       FrameCanvas* canvas, FrameDrawing& drawing) {
  const std::string at_time = " at time " + seconds_plain_text(frame.time);
  // Labels are picked by stage position, so adding or moving a stage means renumbering the
  // indexes. Only load stages 1 to 5 add the time; load_layers uses its plain label.
  const auto load_label = [&](std::size_t i) { return std::string(kStageLabels[i]) + at_time; };

  if (auto r = co_await load_layers(context, frame); !r) co_return labelled(r, kStageLabels[0]);
  if (auto r = preserve_missing_layers(context, frame); !r) co_return labelled(r, load_label(1));
  if (auto r = load_exiting_layers(context, frame); !r) co_return labelled(r, load_label(2));
  if (auto r = co_await load_cursor(context, frame); !r) co_return labelled(r, load_label(3));
  if (auto r = co_await load_backgrounds(context, frame); !r) co_return labelled(r, load_label(4));
  if (auto r = load_captions(context, frame); !r) co_return labelled(r, load_label(5));

  if (auto r = calculate_screen_focus_and_zoom(context, frame); !r) co_return labelled(r, kStageLabels[6]);
  if (auto r = calculate_layout(context, frame); !r) co_return labelled(r, kStageLabels[7]);
  if (auto r = refine_screen_animations(context, frame); !r) co_return labelled(r, kStageLabels[8]);
  if (auto r = animate_layer_bounds(context, frame); !r) co_return labelled(r, kStageLabels[9]);
  if (auto r = blur_screen_layer(context, frame); !r) co_return labelled(r, kStageLabels[10]);
  if (auto r = calculate_cursor_position(context, frame); !r) co_return labelled(r, kStageLabels[11]);
  if (auto r = animate_cursor(context, frame); !r) co_return labelled(r, kStageLabels[12]);
  if (auto r = cursor_overlap_hide_layer(context, frame); !r) co_return labelled(r, kStageLabels[13]);
  // The default box is placed before the captions are laid out, so the drawing finds one already
  // set.
  place_default_captions_box(context.target_width, context.target_height, frame);
  if (auto r = drawing.calculate_captions_render_groups(context, frame); !r) co_return labelled(r, kStageLabels[14]);
  if (auto r = animate_layer_opacity(context, frame); !r) co_return labelled(r, kStageLabels[15]);

  // Without a canvas the run ends here in success, with layers, cursor and opacities fully
  // computed.
  if (!canvas) co_return RenderResult<void>{};
  if (auto r = drawing.render_background(context, frame, *canvas); !r) co_return labelled(r, kStageLabels[16]);
  if (auto r = drawing.render_layers(context, frame, *canvas, LayerPass::Screen); !r) {
    co_return labelled(r, kStageLabels[17]);
  }
  // The cursor is drawn between the two layer passes, so it lies over the screen and under
  // whatever the Content pass draws.
  if (auto r = drawing.render_cursor(context, frame, *canvas); !r) co_return labelled(r, kStageLabels[18]);
  if (auto r = drawing.render_layers(context, frame, *canvas, LayerPass::Content); !r) {
    co_return labelled(r, kStageLabels[19]);
  }
  if (auto r = drawing.render_captions(context, frame, *canvas); !r) co_return labelled(r, kStageLabels[20]);
  if (auto r = drawing.render_diagnostics(context, frame, *canvas); !r) co_return labelled(r, kStageLabels[21]);
  co_return RenderResult<void>{};
}

}  // namespace ostrel::render
