/*
 * Renders video frames in main memory with the canvas library and hands them on as RGBA samples.
 * For a frame, begin_frame gives a canvas, the drawing stages paint background, layers, cursor and
 * text onto it, and read_back wraps the finished pixels. State carries over between frames: the
 * pool of one read-back decides where the next frame's memory comes from. Background images,
 * layers and the cursor share one path, in which lock_picture turns a sample into a borrowed pixel
 * view and draw_picture paints it.
 */
#include "ostrel/render/cpu_backend.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "ostrel/canvas/canvas.hpp"
#include "ostrel/canvas/cursor_pictures.hpp"
#include "ostrel/canvas/image_file.hpp"
#include "ostrel/canvas/surface.hpp"
#include "ostrel/canvas/text.hpp"
#include "ostrel/image_header/image_header.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/render/frame_buffer.hpp"
#include "text_stages.hpp"

namespace ostrel::render {
namespace {

constexpr std::string_view kBackgroundTarget = "ostrel_render::video::pipeline::transformers::render::render_background";

// The message alone is carried over; the other two fields stay empty and zero, so one canvas
// failure differs from another just by its text.
sample::MediaError canvas_error(const canvas::CanvasError& error) { return sample::MediaError{error.message, {}, 0}; }

class CpuFrameCanvas final : public FrameCanvas {
 public:
  // Not owned, and replaced at each begin_frame. The drawing stages static_cast their FrameCanvas
  // to this class without a check, so they must be given the canvas of a CpuSurface.
  canvas::Canvas* canvas = nullptr;
};

// Owned frame buffers (frames drawn without a pool, as the export's are) come back here when
// their last holder (the encoder) drops them, and are drawn into again: a fresh 8 MB buffer a
// frame costs a page fault and a zero fill in the kernel for every 4 KiB of it. The canvas
// clears a buffer before drawing, so a reused one needs no zero fill.
class OwnedFrames : public std::enable_shared_from_this<OwnedFrames> {
 public:
  // Hands out a spare buffer of exactly this size, or a new one. The returned pointer's deleter
  // brings the buffer back, so dropping the last reference recycles it. The OwnedFrames must
  // itself be held by a shared_ptr, or weak_from_this gives an empty pointer and no buffer
  // returns.
  RenderResult<std::shared_ptr<FrameBuffer>> take(size_t bytes) {
    std::unique_ptr<FrameBuffer> buffer;
    {
      std::lock_guard lock(mutex_);
      for (auto it = free_.begin(); it != free_.end(); ++it) {
        if ((*it)->data().size() == bytes) {
          buffer = std::move(*it);
          free_.erase(it);
          break;
        }
      }
    }
    // The mutex is released by now, so a slow allocation doesn't hold up a thread that is giving a
    // buffer back.
    if (!buffer) {
      auto made = allocate_frame_buffer(nullptr, bytes);
      if (!made) return std::unexpected(made.error());
      buffer = std::make_unique<FrameBuffer>(std::move(*made));
    }
    // A weak reference lets a frame outlive its surface: once the OwnedFrames is gone, lock()
    // gives null and the buffer is simply freed. A shared reference would keep the spare buffers
    // alive as long as one frame is still held.
    std::weak_ptr<OwnedFrames> home = weak_from_this();
    return std::shared_ptr<FrameBuffer>(buffer.release(), [home](FrameBuffer* dropped) {
      std::unique_ptr<FrameBuffer> owned(dropped);
      if (auto frames = home.lock()) frames->give_back(std::move(owned));
    });
  }

 private:
  // Frames in flight between the renderer and the encoder come back at about the pace they
  // leave; a few spare ones are enough.
  static constexpr size_t kSpareFrames = 4;

  // Runs in the deleter, on whichever thread drops the last reference, hence the mutex. With four
  // spares already stored, a fifth buffer isn't kept and is freed along with the parameter.
  void give_back(std::unique_ptr<FrameBuffer> buffer) {
    std::lock_guard lock(mutex_);
    if (free_.size() < kSpareFrames) free_.push_back(std::move(buffer));
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<FrameBuffer>> free_;
};

// Frames are drawn straight into a frame buffer of the renderer's pool (or owned memory): the
// canvas surface takes its buffers from this surface. The pool is known once the renderer has
// read a frame back; the first frame, and a frame read back for another pool than the one it was
// drawn in, is copied once into a buffer of the pool it is read back for.
class CpuSurface final : public RenderSurface {
 public:
  // The allocator captures this, so the CpuSurface must stay at one address from here on;
  // create_surface puts it on the heap first. attach has to succeed before begin_frame or
  // read_back is called, as both use surface_ without a null check.
  RenderResult<void> attach(const CpuBackendOptions& options, int32_t width, int32_t height) {
    auto surface = canvas::create_cpu_render_surface(
        {.width = width,
         .height = height,
         .threads = options.threads,
         .allocator = [this](size_t bytes) -> std::expected<canvas::FrameBuffer, canvas::CanvasError> {
           if (pool_) {
             auto buffer = allocate_frame_buffer(pool_, bytes);
             if (!buffer) return std::unexpected(canvas::CanvasError{buffer.error().chain()});
             drawn_ = std::make_shared<FrameBuffer>(std::move(*buffer));
           } else {
             auto buffer = owned_frames_->take(bytes);
             if (!buffer) return std::unexpected(canvas::CanvasError{buffer.error().chain()});
             drawn_ = std::move(*buffer);
           }
           // Noted together with the buffer, so that read_back can compare the pool the memory
           // really came from with the one it is asked for. Null stands for owned memory.
           drawn_pool_ = pool_;
           const std::span<uint8_t> memory = drawn_->data_mut();
           // The third field shares ownership of the buffer, which keeps the memory alive for as
           // long as the canvas holds this value, even after drawn_ has been reset or moved away.
           return canvas::FrameBuffer{memory.data(), memory.size(), drawn_};
         }});
    if (!surface) return std::unexpected(canvas_error(surface.error()));
    surface_ = std::move(*surface);
    return {};
  }

  RenderResult<FrameCanvas*> begin_frame() override {
    // Lets go of a frame that was drawn but never read back. It has to come before the canvas
    // begins its frame: a reset after that could throw away a buffer the allocator has just
    // stored, and without one an old buffer could pass for the new frame's.
    drawn_.reset();
    auto canvas = surface_->begin_frame();
    if (!canvas) return std::unexpected(canvas_error(canvas.error()));
    frame_canvas_.canvas = *canvas;
    return &frame_canvas_;
  }

  RenderResult<sample::DeferredVideoSamplePtr> read_back(
      const std::shared_ptr<shared_pool::SharedPoolProducer>& pool) override {
    auto deferred = surface_->read_back();
    if (!deferred) return std::unexpected(canvas_error(deferred.error()));
    // The CPU surface's frames are finished when read back; the wait never runs out.
    auto frame = (*deferred)->resolve(std::chrono::seconds(5));
    if (!frame) return std::unexpected(canvas_error(frame.error()));
    const auto& pixels = **frame;
    const uint32_t width = uint32_t(pixels.width), height = uint32_t(pixels.height);
    std::shared_ptr<FrameBuffer> drawn = std::move(drawn_);
    // The frame can be passed on without a copy when a buffer was allocated for it, that buffer
    // came from the pool now asked for, and the finished pixels start at its first byte. Two null
    // pools compare equal, so owned frames read back without a pool qualify too.
    const bool in_place = drawn && drawn_pool_ == pool && drawn->data().data() == pixels.buffer.data;
    // Updated after the comparison and even when a copy follows, so a change of pool costs one
    // copy. With read-backs for pools A, A, B, B and a buffer allocated for each frame, the first
    // and third are copied and the other two are passed on in place.
    pool_ = pool;
    if (in_place) {
      return sample::deferred_video_sample_ready(
          std::make_shared<const RenderedVideoFrame>(std::move(drawn), width, height, sample::VideoPixelFormat::RGBA));
    }
    // Widened before multiplying, so that large sizes don't overflow 32 bits. A 1920x1080 frame
    // gives 8,294,400 bytes; the copy below takes them as one block and so relies on rows without
    // padding.
    const uint64_t size = uint64_t(width) * uint64_t(height) * 4;
    auto buffer = allocate_frame_buffer(pool, size);
    if (!buffer) return std::unexpected(buffer.error());
    std::memcpy(buffer->data_mut().data(), pixels.buffer.data, size);
    return sample::deferred_video_sample_ready(
        std::make_shared<const RenderedVideoFrame>(std::move(*buffer), width, height, sample::VideoPixelFormat::RGBA));
  }

 private:
  std::unique_ptr<canvas::RenderSurface> surface_;
  std::shared_ptr<OwnedFrames> owned_frames_ = std::make_shared<OwnedFrames>();
  CpuFrameCanvas frame_canvas_;
  // The pool of the latest read-back, where the next frame is drawn.
  std::shared_ptr<shared_pool::SharedPoolProducer> pool_;
  // The buffer of the frame being drawn, and the pool it came from.
  std::shared_ptr<FrameBuffer> drawn_;
  std::shared_ptr<shared_pool::SharedPoolProducer> drawn_pool_;
};

class CanvasStillPictures final : public StillPictureDecoder {
 public:
  RenderResult<StillPicture> load_image_file(const std::filesystem::path& path) const override {
    // Any picture the import takes is decoded, then scaled down once, keeping its shape, to what
    // the renderer draws: a side of at most kMaxPictureSide and less than one frame buffer.
    auto picture = canvas::load_image_file(
        path, {.max_side = int(image_header::kMaxDecodedSide), .max_bytes = image_header::kMaxDecodedPixels * 4});
    if (!picture) return std::unexpected(canvas_error(picture.error()));
    return still_of(canvas::shrink_to_fit(std::move(*picture), int(kMaxPictureSide), shared_pool::kMaxBufferSize - 4));
  }
  RenderResult<StillPicture> cursor_picture(CursorImage image) const override {
    return still_of(canvas::draw_cursor_picture(image));
  }

 private:
  // Pictures from files and drawn cursors both end here and pass the same check. The pixels are
  // moved, not copied, into a shared const vector, so its holders share one block that they can't
  // change through it.
  static RenderResult<StillPicture> still_of(canvas::Picture picture) {
    StillPicture still;
    still.width = uint32_t(picture.width);
    still.height = uint32_t(picture.height);
    still.pixels = std::make_shared<const std::vector<uint8_t>>(std::move(picture.pixels));
    if (auto checked = check_still_picture(still); !checked) return std::unexpected(checked.error());
    return still;
  }
};

// A frame's pixels as the canvas draws them: RGBA and BGRA as they are, NV12 converted (BT.709,
// limited range) into memory the returned view borrows.
struct LockedPicture {
  // For RGBA and BGRA the view points straight into the locked planes, so this lock must live
  // until drawing is done.
  sample::VideoSampleLock lock;
  // Filled for NV12 alone. Moving a LockedPicture keeps the view valid, because a moved vector
  // keeps its heap block; the view of a copy would still point into the original.
  std::vector<uint8_t> converted;
  canvas::PictureView view;
};

// Rounds before clamping, while the value is still a long, so results outside the byte range
// saturate instead of wrapping: 278.3 becomes 255 and -3.2 becomes 0.
uint8_t clamp_byte(float v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); }

// Checks the sizes the sample claims against the bytes it holds before a pixel is read, and
// reports a mismatch as an error. The result must be kept in a variable while its view is in use.
RenderResult<LockedPicture> lock_picture(const sample::VideoSample& sample) {
  LockedPicture out;
  out.lock = sample.lock();
  const int w = int(sample.width()), h = int(sample.height());
  if (out.lock.planes.empty()) return sample::media_fail("No sample planes found");
  if (w <= 0 || h <= 0) return sample::media_fail("Unable to create image from data");
  switch (out.lock.format) {
    case sample::VideoPixelFormat::RGBA:
    case sample::VideoPixelFormat::BGRA: {
      const auto& plane = out.lock.planes[0];
      // Rows may be padded, but not short: a picture 100 pixels wide needs at least 400 bytes a
      // row. The plane must hold h full rows, the padding of the last one included.
      if (plane.bytes_per_row < uint32_t(w) * 4 || plane.data.size() < size_t(plane.bytes_per_row) * size_t(h)) {
        return sample::media_fail("Unable to create image from data");
      }
      out.view = {plane.data.data(), w, h, plane.bytes_per_row,
                  out.lock.format == sample::VideoPixelFormat::RGBA ? canvas::PixelFormat::Rgba
                                                                     : canvas::PixelFormat::Bgra};
      return out;
    }
    case sample::VideoPixelFormat::NV12: {
      if (out.lock.planes.size() < 2) return sample::media_fail("NV12 sample missing UV plane");
      const auto& yp = out.lock.planes[0];
      const auto& uvp = out.lock.planes[1];
      // One row of chroma serves two rows of luma, rounded up for odd heights: 5 rows of pixels
      // need 3 of chroma. Widths round up the same way below, so 5 pixels across need 6 bytes of U
      // and V pairs.
      const size_t ch = size_t(h + 1) / 2;
      if (yp.bytes_per_row < uint32_t(w) || yp.data.size() < size_t(yp.bytes_per_row) * size_t(h) ||
          uvp.bytes_per_row < uint32_t(w + 1) / 2 * 2 || uvp.data.size() < size_t(uvp.bytes_per_row) * ch) {
        return sample::media_fail("Unable to create image from data");
      }
      out.converted.resize(size_t(w) * size_t(h) * 4);
      for (int y = 0; y < h; ++y) {
        const uint8_t* yrow = yp.data.data() + size_t(y) * yp.bytes_per_row;
        const uint8_t* uvrow = uvp.data.data() + size_t(y / 2) * uvp.bytes_per_row;
        uint8_t* dst = out.converted.data() + size_t(y) * size_t(w) * 4;
        for (int x = 0; x < w; ++x) {
          // Limited-range luma is stretched to the full byte range: 16 gives 0, and 235 gives
          // 1.16438 * 219, which rounds to 255. Neutral chroma of 128 adds nothing, so greys stay
          // grey.
          const float yy = 1.16438F * (float(yrow[x]) - 16.0F);
          // Two neighbouring pixels share a pair: x 4 and x 5 both read U at byte 4 and V at byte
          // 5.
          const float u = float(uvrow[(x / 2) * 2]) - 128.0F;
          const float v = float(uvrow[(x / 2) * 2 + 1]) - 128.0F;
          dst[x * 4 + 0] = clamp_byte(yy + 1.79274F * v);
          dst[x * 4 + 1] = clamp_byte(yy - 0.21325F * u - 0.53291F * v);
          dst[x * 4 + 2] = clamp_byte(yy + 2.11240F * u);
          dst[x * 4 + 3] = 255;
        }
      }
      out.view = {out.converted.data(), w, h, size_t(w) * 4, canvas::PixelFormat::Rgba};
      return out;
    }
  }
  return sample::media_fail("Frame picture format is not available");
}

canvas::Color opaque(const RgbColor& c) { return canvas::Color::rgb(c.r, c.g, c.b); }

canvas::Rect ltrb(const Rect& r) { return canvas::Rect::from_xywh(r.x, r.y, r.width, r.height); }
// Takes the current values of an animated rectangle, so the drawing code can treat both kinds
// alike.
canvas::Rect ltrb(const AnimatedRect& r) {
  return canvas::Rect::from_xywh(r.x.value, r.y.value, r.width.value, r.height.value);
}

// Picture pixels to canvas pixels: mirrored about the origin, rotated about it, scaled from the
// source rectangle's size to the destination's, then moved onto the destination. The picture
// repeats beyond itself, so the mirrored or rotated copy that lands in place is the one drawn.
canvas::Matrix picture_mapping(canvas::Rect src, canvas::Rect dst, bool mirrored, int32_t rotation) {
  canvas::Matrix m = canvas::Matrix::translate(0, 0);
  if (mirrored) m = m.then(canvas::Matrix::scale(-1, 1));
  // C++ keeps the sign of the dividend in a remainder, so 360 is added before the second one: -90
  // becomes 270, and 450 becomes 90.
  const int32_t degrees = ((rotation % 360) + 360) % 360;
  if (degrees != 0) m = m.then(canvas::Matrix::rotate(float(degrees)));
  // Divides by the source size, so the source must not be empty; draw_picture returns early for
  // that case.
  const float kx = dst.width() / src.width(), ky = dst.height() / src.height();
  // The source corner is scaled before it is subtracted, which puts it exactly on the
  // destination's corner. For a mirrored picture 100 wide drawn 200 wide from 0, pixel 10 goes to
  // -10, then -20; the copies repeat every 200, so it shows up at 180.
  return m.then(canvas::Matrix::scale(kx, ky)).then(canvas::Matrix::translate(dst.left - kx * src.left, dst.top - ky * src.top));
}

// What a picture is drawn with, besides its source and destination.
struct PictureDraw {
  canvas::Rect source, destination;
  bool shadow = false;
  // Where the picture was in the previous frame, in canvas pixels. Leaving it unset means no
  // motion blur is added.
  std::optional<canvas::Rect> moved_from;
  float motion_blur_strength = 0.25F;
  std::optional<LayerBlur> blur;
  float opacity = 1.0F;
  int32_t rotation = 0;
  bool mirrored = false;
  bool sharpen = false;
  // The owner of a still picture's pixels (ImageFill::still_owner).
  std::shared_ptr<const void> still_owner;
};

// Paints a picture through a shape. The shape sets the area that is covered, while the mapping
// built from source and destination sets which picture pixel lands where, so callers pass a shape
// that matches the destination.
RenderResult<void> draw_picture(canvas::Canvas& canvas, const canvas::PictureView& picture, const canvas::Shape& shape,
                                const PictureDraw& draw) {
  // An empty rectangle counts as success with nothing drawn, which also keeps zero widths out of
  // the divisions below.
  if (draw.source.empty() || draw.destination.empty()) return {};
  canvas::Paint paint;
  // Cubic resampling only for sharpened pictures that are enlarged across.
  const bool cubic = draw.sharpen && draw.destination.width() / draw.source.width() > 1.0F;
  paint.fill = canvas::ImageFill{picture, picture_mapping(draw.source, draw.destination, draw.mirrored, draw.rotation),
                                 cubic ? canvas::Sampling::CatmullRom : canvas::Sampling::Linear, draw.still_owner};
  // Animated opacity can arrive here as it is, so values outside 0 to 1 are cut off at the nearer
  // end.
  paint.opacity = std::clamp(draw.opacity, 0.0F, 1.0F);
  if (draw.sharpen) paint.filters.emplace_back(canvas::Unsharp{});
  if (draw.blur) {
    const canvas::Rect region = ltrb(draw.blur->projection);
    switch (draw.blur->kind) {
      case ScreenBlurKind::Pixelated: paint.filters.emplace_back(canvas::Pixelate{.rect = region}); break;
      case ScreenBlurKind::Grainy: paint.filters.emplace_back(canvas::GrainyBlur{.rect = region}); break;
      case ScreenBlurKind::Black: paint.filters.emplace_back(canvas::BlackRegion{.rect = region}); break;
    }
  }
  // The blur needs both positions: the filter gets the current rectangle, the previous one and the
  // canvas size in pixels.
  if (draw.moved_from) {
    paint.filters.emplace_back(canvas::MotionBlur{.current = draw.destination,
                                                  .previous = *draw.moved_from,
                                                  .strength = draw.motion_blur_strength,
                                                  .image_size = {float(canvas.width()), float(canvas.height())}});
  }
  if (draw.shadow) paint.filters.emplace_back(canvas::DropShadow{.offset = {0, 20}, .sigma = 20, .color = {0x64000000u}});
  if (auto drawn = canvas.draw_shape(shape, paint); !drawn) return std::unexpected(canvas_error(drawn.error()));
  return {};
}

// Compares all four edges, so a change of size counts as well as a move. A shift of exactly one
// pixel doesn't count.
bool moved_more_than_a_pixel(const canvas::Rect& a, const canvas::Rect& b) {
  return std::abs(a.left - b.left) > 1.0F || std::abs(a.top - b.top) > 1.0F || std::abs(a.right - b.right) > 1.0F ||
         std::abs(a.bottom - b.bottom) > 1.0F;
}

class CanvasDrawing final : public FrameDrawing {
 public:
  RenderResult<void> calculate_captions_render_groups(const PipelineContext& context, FrameContext& frame) override {
    return text_.calculate_captions_render_groups(context, frame);
  }

  RenderResult<void> render_background(const PipelineContext& context, FrameContext& frame,
                                       FrameCanvas& target) override {
    canvas::Canvas& canvas = *static_cast<CpuFrameCanvas&>(target).canvas;
    const float W = float(context.target_width), H = float(context.target_height);
    auto segment = background_segment_at(*context.timeline, frame.time);
    const FrameBackground* loaded = nullptr;
    if (segment) {
      // The timeline says which background is due at this time, and the frame holds the ones that
      // are loaded. They are matched by comparing kinds, and the first match is taken.
      for (const auto& background : frame.backgrounds) {
        if (background.kind == segment->kind) {
          loaded = &background;
          break;
        }
      }
    }
    // No segment at this time and a segment whose background isn't loaded both end here, with a
    // plain black frame instead of an error.
    if (!loaded) {
      canvas.clear(canvas::Color{0xFF000000u});
      return {};
    }
    if (const auto* solid = loaded->kind.get_if<BackgroundSegmentKind::Solid>()) {
      canvas.clear(opaque(solid->color));
      return {};
    }
    if (const auto* gradient = loaded->kind.get_if<BackgroundSegmentKind::Gradient>()) {
      canvas::Paint paint;
      paint.fill = canvas::LinearGradient{{0, 0}, {W, H}, opaque(gradient->start), opaque(gradient->end)};
      if (auto drawn = canvas.draw_shape(canvas::Shape::rect({0, 0, W, H}), paint); !drawn) {
        return std::unexpected(canvas_error(drawn.error()));
      }
      return {};
    }
    // A missing picture doesn't fail the frame: it turns black and a warning is logged.
    if (!loaded->sample) {
      canvas.clear(canvas::Color{0xFF000000u});
      log::warn(kBackgroundTarget, "No sample found for background image when rendering");
      return {};
    }
    auto picture = lock_picture(*loaded->sample);
    if (!picture) return std::unexpected(picture.error());
    const float iw = float(picture->view.width), ih = float(picture->view.height);
    // The picture fills the frame without being stretched, and what sticks out is cut off evenly
    // on two sides. For a 1920x1080 frame, a 1000x1000 picture keeps its full width and 562.5 rows
    // from y 218.75; a 4000x1000 one keeps its full height and about 1778 columns.
    const float a = W / H;
    canvas::Rect crop;
    if (a < iw / ih) {
      const float cw = a * ih;
      crop = canvas::Rect::from_xywh((iw - cw) / 2, 0, cw, ih);
    } else {
      const float ch = iw / a;
      crop = canvas::Rect::from_xywh(0, (ih - ch) / 2, iw, ch);
    }
    const canvas::Rect whole{0, 0, W, H};
    // A wallpaper or background image is a still picture whose pixels never change: the canvas
    // may draw it once and give the same bytes back on later frames.
    std::shared_ptr<const void> still_owner;
    // Other samples, such as video frames, leave the owner null, because their pixels can differ
    // from frame to frame and must not be taken for a still picture's.
    if (dynamic_cast<const StillImageSample*>(loaded->sample.get()) != nullptr) still_owner = picture->lock.hold;
    return draw_picture(canvas, picture->view, canvas::Shape::rect(whole),
                        {.source = crop, .destination = whole, .still_owner = std::move(still_owner)});
  }

  // Draws the layers that belong to one pass, in the order in which the frame lists them. The
  // first failure ends the pass, with the layers before it already on the canvas.
  RenderResult<void> render_layers(const PipelineContext& context, FrameContext& frame, FrameCanvas& target,
                                   LayerPass pass) override {
    canvas::Canvas& canvas = *static_cast<CpuFrameCanvas&>(target).canvas;
    for (const auto& layer : frame.layers) {
      const bool screen = layer.content_kind == TrackContentKind::Screen;
      // The Screen pass takes screen layers and the other pass takes the rest, so a layer is drawn
      // in one of the two. Layers without a sample are passed over silently.
      if (screen != (pass == LayerPass::Screen) || !layer.sample) continue;
      // With transitions skipped, the final rectangles replace the animated ones for source and
      // content alike. Mixing the two would scale the picture wrongly.
      const canvas::Rect source = context.skip_transitions ? ltrb(layer.source_rect) : ltrb(layer.animated_source);
      const canvas::Rect content = context.skip_transitions ? ltrb(layer.content_rect) : ltrb(layer.animated_content);
      const float r = layer.animated_corner_radius.value;
      std::optional<canvas::Rect> moved_from;
      // Motion blur needs an earlier frame to compare with, and is left out of fast previews and
      // wherever transitions are skipped.
      if (!context.skip_transitions && !context.fast_preview && context.previous) {
        for (const auto& before : context.previous->layers) {
          // Layers are matched by id, not by position in the list, since the order may change
          // between frames. A layer that wasn't in the previous frame gets no motion blur.
          if (before.id != layer.id) continue;
          const canvas::Rect previous = ltrb(before.animated_content);
          if (moved_more_than_a_pixel(content, previous)) moved_from = previous;
          break;
        }
      }
      auto picture = lock_picture(*layer.sample);
      if (!picture) return std::unexpected(picture.error());
      canvas::Shape shape = canvas::Shape::rounded_rect(content, r, r);
      if (layer.corner_shape == CustomLayoutCornerShape::Squircle) {
        // A radius close to zero leaves square corners, so a plain rectangle takes the place of
        // the squircle path.
        shape = r < 0.001F ? canvas::Shape::rect(content) : canvas::Shape::path(canvas::Path::squircle(content, r));
      }
      auto drawn = draw_picture(canvas, picture->view, shape,
                                {.source = source,
                                 .destination = content,
                                 .shadow = !context.fast_preview,
                                 .moved_from = moved_from,
                                 .motion_blur_strength = layer.motion_blur_strength,
                                 .blur = layer.blur,
                                 .opacity = layer.animated_opacity.value,
                                 .rotation = layer.rotation,
                                 .mirrored = layer.mirrored,
                                 .sharpen = pass == LayerPass::Screen});
      if (!drawn) return drawn;
    }
    return {};
  }

  RenderResult<void> render_cursor(const PipelineContext& context, FrameContext& frame, FrameCanvas& target) override {
    if (!frame.cursor) return {};
    canvas::Canvas& canvas = *static_cast<CpuFrameCanvas&>(target).canvas;
    const CursorState& cursor = *frame.cursor;
    if (!cursor.sprite) return {};
    // x and y are the sprite's top left corner, not its centre; the rotation below turns about
    // that same point.
    const canvas::Rect r =
        canvas::Rect::from_xywh(cursor.x.value, cursor.y.value, cursor.width.value, cursor.height.value);
    std::optional<canvas::Rect> moved_from;
    if (!context.fast_preview && context.previous && context.previous->cursor) {
      const CursorState& before = *context.previous->cursor;
      const canvas::Rect previous =
          canvas::Rect::from_xywh(before.x.value, before.y.value, before.width.value, before.height.value);
      if (moved_more_than_a_pixel(r, previous)) moved_from = previous;
    }
    auto picture = lock_picture(*cursor.sprite);
    if (!picture) return std::unexpected(picture.error());
    const canvas::Rect whole{0, 0, float(picture->view.width), float(picture->view.height)};
    // The rotation applies to the canvas as a whole, so it is saved first and restored after
    // drawing. Otherwise later stages such as the captions would be drawn rotated as well.
    canvas.save();
    canvas.rotate(cursor.rotation.value, {r.left, r.top});
    // The result is kept in a variable so that restore also runs when drawing fails.
    auto drawn = draw_picture(canvas, picture->view, canvas::Shape::rect(r),
                              {.source = whole,
                               .destination = r,
                               .shadow = !context.fast_preview,
                               .moved_from = moved_from,
                               .motion_blur_strength = 0.75F,
                               .opacity = cursor.opacity.value});
    canvas.restore();
    return drawn;
  }
  RenderResult<void> render_captions(const PipelineContext& context, FrameContext& frame,
                                     FrameCanvas& target) override {
    return text_.render_captions(context, frame, *static_cast<CpuFrameCanvas&>(target).canvas);
  }
  RenderResult<void> render_diagnostics(const PipelineContext& context, FrameContext& frame,
                                        FrameCanvas& target) override {
    return text_.render_diagnostics(context, frame, *static_cast<CpuFrameCanvas&>(target).canvas);
  }

 private:
  CpuTextStages text_;
};

class CpuBackend final : public RenderBackend {
 public:
  explicit CpuBackend(CpuBackendOptions options)
      : options_(options), pictures_(std::make_shared<const CanvasStillPictures>()) {}

  // A surface that can't be attached is destroyed here and never reaches the caller.
  RenderResult<std::unique_ptr<RenderSurface>> create_surface(int32_t target_width, int32_t target_height) override {
    auto surface = std::make_unique<CpuSurface>();
    if (auto attached = surface->attach(options_, target_width, target_height); !attached) {
      return std::unexpected(attached.error());
    }
    return std::unique_ptr<RenderSurface>(std::move(surface));
  }
  // The reference is to a member, so it is good for as long as the backend lives. Surfaces made by
  // one backend share this one drawing object and its text stages.
  FrameDrawing& drawing() override { return drawing_; }
  std::shared_ptr<const StillPictureDecoder> still_pictures() override { return pictures_; }
  // The fonts of the system's fontconfig set-up (or of the options' file), loaded at the first ask.
  std::shared_ptr<const void> font_collection() override {
    // Threads that ask at the same time wait for a single load. fonts_ isn't assigned again after
    // that, so returning it needs no lock.
    std::call_once(fonts_once_,
                   [&] { fonts_ = std::make_shared<const canvas::TextContext>(options_.fontconfig_file); });
    return fonts_;
  }

 private:
  CpuBackendOptions options_;
  std::once_flag fonts_once_;
  std::shared_ptr<const canvas::TextContext> fonts_;
  CanvasDrawing drawing_;
  std::shared_ptr<const StillPictureDecoder> pictures_;
};

}  // namespace

std::shared_ptr<RenderBackend> make_cpu_render_backend(CpuBackendOptions options) {
  return std::make_shared<CpuBackend>(options);
}

}  // namespace ostrel::render
