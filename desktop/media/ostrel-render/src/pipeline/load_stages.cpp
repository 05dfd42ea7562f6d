/*
 * Fills a frame with the layers, cursor, background and captions that apply at its time, taking
 * media from the source manager and reusing parts of the previous frame. The layer stages build on
 * one list: load_layers adds what could be read, preserve_missing_layers fills gaps from the
 * previous frame, and load_exiting_layers adds layers that have left. load_cursor then looks for
 * its owner in that list, so it has to follow them. Where the timeline has nothing for a stage,
 * the stage succeeds and adds nothing.
 */
#include "ostrel/render/load_stages.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>

#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/render/gen/debug_text.hpp"
#include "ostrel/render/queries.hpp"
#include "ostrel/render/source_manager.hpp"

namespace ostrel::render {
namespace {

constexpr std::string_view kLoadLayersTarget = "ostrel_render::video::pipeline::transformers::load::load_layers";
constexpr std::string_view kPreserveTarget =
    "ostrel_render::video::pipeline::transformers::load::preserve_missing_layers";
constexpr std::string_view kBackgroundsTarget = "ostrel_render::video::pipeline::transformers::load::load_backgrounds";

// The layout kind at the frame's time, with the two warnings under `target` when there is none.
const LayoutKind* layout_kind_at(const RenderTimeline& timeline, double time, std::string_view target) {
  auto segments = layout_segments_at(timeline, time);
  if (!segments || !segments->current) {
    log::warn(target, "Unable to find layout at time {}", seconds_plain_text(time));
    return nullptr;
  }
  if (!segments->current->kind) {
    log::warn(target, "Unable to find layout kind at time {}", seconds_plain_text(time));
    return nullptr;
  }
  return &*segments->current->kind;
}

// With duplicate ids the first layer wins. The pointer refers into the vector, so it must not be
// kept across an insertion there.
const RenderLayer* first_layer_with_id(const std::vector<RenderLayer>& layers, std::string_view id) {
  for (const auto& layer : layers) {
    if (layer.id == id) return &layer;
  }
  return nullptr;
}

bool same_background(const BackgroundSegmentKind& a, const BackgroundSegmentKind& b) { return a == b; }

}  // namespace

// load_cursor chooses this afresh for each frame from the sample's pressed flag, so the spring
// changes on the frame where a press starts or ends. Only the position uses it; size, rotation and
// opacity have animations of their own.
AnimationKind cursor_position_animation(bool pressed) {
  return pressed ? AnimationKind{AnimationKind::Spring{35.0F, 2.2F, 0.1F}}
                 : AnimationKind{AnimationKind::Spring{15.0F, 1.8F, 0.1F}};
}

// Any style other than Mac gets the Windows images. The arrow leaves the switch and shares the
// final return.
CursorImage cursor_image_for(CursorStyle style, std::optional<cursor::CursorShape> shape) {
  const auto picture = cursor_picture_for(shape);
  const bool mac = style == CursorStyle::Mac;
  switch (picture) {
    case CursorPicture::PointingHand: return mac ? CursorImage::MacPointingHand : CursorImage::WindowsPointingHand;
    case CursorPicture::IBeam: return mac ? CursorImage::MacIBeam : CursorImage::WindowsIBeam;
    case CursorPicture::Arrow: break;
  }
  return mac ? CursorImage::MacArrow : CursorImage::WindowsArrow;
}

// Has three outcomes: a layer, an empty optional when there is no clip or no sample, and an error
// that fails the whole stage. The context, the frame and the characters behind the id are only
// referenced, so they must outlive the coroutine.
asio::awaitable<RenderResult<std::optional<RenderLayer>>> load_layer(const PipelineContext& context,
                                                                     const FrameContext& frame, std::string_view id) {
  const double time = frame.time;
  auto segment = video_segment_at(context.timeline->video, time, id);
  if (!segment) {
    log::warn(kLoadLayersTarget, "Unable to find clip at time {} for layer {}", seconds_plain_text(time), id);
    co_return std::optional<RenderLayer>();
  }
  auto source = co_await context.source_manager->get_or_create_source(segment->kind);
  if (!source) co_return std::unexpected(source.error());
  const double speed = segment->media_speed ? double(*segment->media_speed) : 1.0;
  // Converts timeline time to media time. For a clip that starts at 10 with media start 4 and
  // speed 2, time 13 becomes (13 - 10) * 2 + 4 = 10.
  const double media_time = (time - segment->segment_start_time) * speed + segment->media_start_time;
  auto sample = co_await (*source)->frame_at(media_time, speed);
  // A missing sample is an error only if the caller asked for that and the source itself is
  // unreadable. Otherwise the layer is left out with a warning, and preserve_missing_layers may
  // fill the gap from the previous frame.
  if (!sample && context.fail_on_unreadable_media && (*source)->unreadable()) {
    co_return std::unexpected(sample.error());
  }
  if (!sample) {
    log::warn(kLoadLayersTarget, "Failed to get sample at time {} for clip {}. Error: {}", seconds_plain_text(media_time),
              debug_text(*segment), sample.error().chain());
    co_return std::optional<RenderLayer>();
  }
  RenderLayer layer;
  layer.id = std::string(id);
  layer.sample = *sample;
  layer.loaded_at = time;
  const auto& picture = **sample;
  layer.rotation = segment->rotation.value_or(0) - picture.rotation();
  uint32_t width = picture.width(), height = picture.height();
  // A quarter turn exchanges the sides, so a 1920 by 1080 picture turned by 90 is laid out as 1080
  // by 1920. The remainder of a negative angle such as -90 is also non-zero, so it swaps as well.
  if (layer.rotation % 180 != 0) std::swap(width, height);
  if (auto metadata = picture.metadata(); metadata && metadata->content_bounds) {
    const auto bounds = *metadata->content_bounds;
    // The content size is limited to the picture, but the frame size keeps the full bounds because
    // cursor positions are scaled by it. Bounds of 1920 by 1088 on a 1920 by 1080 picture give a
    // content height of 1080 and a frame height of 1088.
    layer.content_size = {std::min(bounds.width, width), std::min(bounds.height, height)};
    layer.frame_size = {bounds.width, bounds.height};
  } else {
    layer.content_size = layer.frame_size = {width, height};
  }
  if (const auto& analysis = (*source)->cursor_analysis()) {
    layer.cursor_sample = cursor_sample_at(*analysis, media_time);
    layer.cursor_analysis = analysis;
  }
  // A layer that is new since the previous frame starts transparent so that it can fade in, and
  // one already present starts opaque. Without a previous frame the default is left alone.
  if (context.previous) {
    layer.animated_opacity = AnimatedValue::settled(first_layer_with_id(context.previous->layers, id) ? 1.0F : 0.0F);
  }
  const float cw = float(layer.content_size.width), ch = float(layer.content_size.height);
  if (segment->crop) {
    const auto& crop = *segment->crop;
    // The crop is stored as ratios of the content size: x ratio 0.25 and width ratio 0.5 on 1920
    // pixels select 960 pixels starting at 480.
    layer.source_rect = {crop.x_ratio * cw, crop.y_ratio * ch, crop.width_ratio * cw, crop.height_ratio * ch};
  } else {
    layer.source_rect = {0, 0, cw, ch};
  }
  auto track = video_track_by_id(context.timeline->video, id);
  layer.content_kind = track ? track->content_kind : std::nullopt;
  layer.motion_blur_strength = layer.content_kind == TrackContentKind::Screen ? 0.25F : 0.75F;
  if (context.previous) {
    // The layer is built anew for each frame, so this time has to be carried over.
    // calculate_screen_focus_and_zoom only writes it while zoomed in, and refine_screen_animations
    // needs it after the zoom has ended.
    if (const auto* before = first_layer_with_id(context.previous->layers, id)) layer.last_zoomed_at = before->last_zoomed_at;
  }
  layer.requires_synthetic_cursor = (*source)->kind() == VideoSource::Kind::Video && (*source)->requires_synthetic_cursor();
  layer.mirrored = segment->mirrored;
  co_return std::optional<RenderLayer>(std::move(layer));
}

asio::awaitable<RenderResult<void>> load_layers(const PipelineContext& context, FrameContext& frame) {
  const auto* kind = layout_kind_at(*context.timeline, frame.time, kLoadLayersTarget);
  if (!kind) co_return RenderResult<void>{};
  // One task per track, all started before any is awaited. Each reads the frame and the context
  // only; every task has ended before the stage returns, so their references stay valid.
  const auto executor = co_await asio::this_coro::executor;
  const auto ids = layout_layer_ids(*kind);
  const FrameContext& loading = frame;
  std::vector<async::JoinHandle<RenderResult<std::optional<RenderLayer>>>> loads;
  loads.reserve(ids.size());
  for (auto id : ids) loads.push_back(async::spawn(executor, load_layer(context, loading, id)));
  std::vector<std::optional<RenderLayer>> layers;
  std::optional<RenderError> failure;
  for (std::size_t i = 0; i < loads.size(); ++i) {
    auto joined = co_await loads[i].join();
    if (failure) continue;  // drained after the failure
    // A failed join and a failed load are separate cases, and both become the stage's error. The
    // loop goes in layout order, so the error kept is the first in that order, not the first in
    // time.
    if (!joined || !*joined) {
      failure = joined ? joined->error() : RenderError{joined.error().text()};
      // The other loads are abandoned.
      for (std::size_t k = i + 1; k < loads.size(); ++k) loads[k].abort();
      continue;
    }
    layers.push_back(std::move(**joined));
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  // The frame is changed only here, after every load has ended, because the running tasks hold a
  // reference to it. Layers keep the layout's order however the loads finished.
  for (auto& layer : layers) {
    if (layer) frame.layers.push_back(std::move(*layer));
  }
  co_return RenderResult<void>{};
}

// Bridges short gaps in the media by copying a layer from the previous frame. The copy keeps its
// old load time, so repeated copying cannot extend the hold beyond kLayerHoldSeconds after the
// last real load.
RenderResult<void> preserve_missing_layers(const PipelineContext& context, FrameContext& frame) {
  if (!context.previous) return {};
  const auto* kind = layout_kind_at(*context.timeline, frame.time, kPreserveTarget);
  if (!kind) return {};
  const auto ids = layout_layer_ids(*kind);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (first_layer_with_id(frame.layers, ids[i])) continue;
    const auto* before = first_layer_with_id(context.previous->layers, ids[i]);
    if (!before || frame.time - before->loaded_at > kLayerHoldSeconds) continue;
    auto at = frame.layers.end();
    // The copy goes in front of its successor in the layout: with ids A, B, C and only B missing,
    // it lands between A and C. Without a loaded successor it goes to the end.
    if (i + 1 < ids.size()) {
      at = std::find_if(frame.layers.begin(), frame.layers.end(),
                        [&](const RenderLayer& layer) { return layer.id == ids[i + 1]; });
    }
    frame.layers.insert(at, *before);
  }
  return {};
}

RenderResult<void> load_exiting_layers(const PipelineContext& context, FrameContext& frame) {
  if (!context.previous || context.previous->layers.empty()) return {};
  const auto& before = context.previous->layers;
  // Walking backwards while inserting at the front keeps the old order: if A and B have both left,
  // B is inserted first and A then lands before it.
  for (auto it = before.rbegin(); it != before.rend(); ++it) {
    if (first_layer_with_id(frame.layers, it->id)) continue;
    // A layer loaded later than this frame's time is dropped, which covers a jump back in time. An
    // age equal to the hold is already too old here, whereas preserve_missing_layers still accepts
    // it.
    if (it->loaded_at > frame.time || frame.time - it->loaded_at >= kLayerHoldSeconds) continue;
    RenderLayer copy = *it;
    // The zero target gives animate_layer_opacity something to fade towards, and the exiting flag
    // stops load_cursor from giving the layer a cursor.
    copy.target_opacity = 0.0F;
    copy.exiting = true;
    frame.layers.insert(frame.layers.begin(), std::move(copy));
  }
  return {};
}

// Builds a new cursor state from the first layer that needs a drawn cursor and has a sample for
// it. Position, size and tilt are left to calculate_cursor_position and animate_cursor. Unlike a
// background image, a sprite that cannot be loaded fails the stage.
asio::awaitable<RenderResult<void>> load_cursor(const PipelineContext& context, FrameContext& frame) {
  const auto& style = global_properties(*context.timeline)->cursor_style;
  if (!style) co_return RenderResult<void>{};
  const RenderLayer* owner = nullptr;
  for (const auto& layer : frame.layers) {
    if (layer.requires_synthetic_cursor && layer.cursor_sample) {
      owner = &layer;
      break;
    }
  }
  if (!owner || owner->exiting) co_return RenderResult<void>{};
  const auto image = cursor_image_for(*style, owner->cursor_sample->cursor_shape);
  auto source = co_await context.source_manager->get_or_create_cursor_source(image);
  if (!source) co_return std::unexpected(source.error());
  auto sprite = co_await (*source)->frame_at(0.0, 1.0);
  if (!sprite) co_return std::unexpected(sprite.error());
  CursorState cursor;
  cursor.sample = *owner->cursor_sample;
  cursor.layer_id = owner->id;
  cursor.position_animation = cursor_position_animation(cursor.sample.pressed);
  cursor.sprite = *sprite;
  cursor.image = image;
  frame.cursor = std::move(cursor);
  co_return RenderResult<void>{};
}

asio::awaitable<RenderResult<void>> load_backgrounds(const PipelineContext& context, FrameContext& frame) {
  auto segment = background_segment_at(*context.timeline, frame.time);
  if (!segment) co_return RenderResult<void>{};
  // An unchanged background is copied together with its sample, so a still image is not requested
  // again for every frame.
  if (context.previous && !context.previous->backgrounds.empty() &&
      same_background(context.previous->backgrounds.back().kind, segment->kind)) {
    frame.backgrounds.push_back(context.previous->backgrounds.back());
    co_return RenderResult<void>{};
  }
  const auto* image = segment->kind.get_if<BackgroundSegmentKind::Image>();
  if (!image) {
    frame.backgrounds.push_back({segment->kind, nullptr});
    co_return RenderResult<void>{};
  }
  const std::string path = image->path ? image->path->string() : std::string();
  const VideoSegmentKind image_kind(VideoSegmentKind::Image{image->path});
  auto source = co_await context.source_manager->get_or_create_source(image_kind);
  if (!source) {
    log::error(kBackgroundsTarget, "Failed to get source for background image {}. Error: {}", path,
               source.error().chain());
    // A failed image does not fail the frame. The background is kept with a null sample, so
    // whatever draws it has to accept null.
    frame.backgrounds.push_back({segment->kind, nullptr});
    co_return RenderResult<void>{};
  }
  auto sample = co_await (*source)->frame_at(0.0, 1.0);
  if (!sample) {
    log::error(kBackgroundsTarget, "Failed to get sample for background image {} from source. Error: {}", path,
               sample.error().chain());
    frame.backgrounds.push_back({segment->kind, nullptr});
    co_return RenderResult<void>{};
  }
  frame.backgrounds.push_back({segment->kind, *sample});
  co_return RenderResult<void>{};
}

RenderResult<void> load_captions(const PipelineContext& context, FrameContext& frame) {
  auto style = captions_style(*context.timeline);
  if (!style) return {};
  const uint64_t key = captions_style_key(*style);
  if (context.previous && context.previous->captions) {
    const auto& before = *context.previous->captions;
    // Both ends are inclusive, so captions running from 2.0 to 4.5 are still reused at 4.5. The
    // style key must match as well, or a style edit within a sentence would not show. Reuse copies
    // everything, including a bounding box placed earlier.
    if (before.start <= frame.time && frame.time <= before.end && before.style_key == key) {
      frame.captions = before;
      return {};
    }
  }
  auto sentence = caption_sentence_at(*context.timeline, frame.time);
  if (!sentence) return {};
  FrameCaptions captions;
  captions.sentence = sentence;
  captions.style = style;
  // An empty sentence has no front or back word, so its start and end keep their defaults.
  if (!sentence->empty()) {
    captions.start = sentence->front().start_time;
    captions.end = sentence->back().end_time;
  }
  captions.style_key = key;
  frame.captions = std::move(captions);
  return {};
}

}  // namespace ostrel::render
