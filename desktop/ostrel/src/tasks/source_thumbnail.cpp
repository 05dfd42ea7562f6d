/*
 * Captures one source, looked up by its id, and answers the picture as PNG bytes. The task's
 * coroutine moves the work to a blocking thread, where the source is found, captured, reduced to
 * packed RGB and encoded, in that order. A step that fails ends the chain with its error text,
 * which the coroutine wraps in a TaskError. libpng's callbacks and the encoder share one state
 * object on the encoder's stack.
 */
#include "tasks/source_thumbnail.hpp"

#include <png.h>

#include <csetjmp>

#include "ostrel/async/blocking.hpp"
#include "ostrel/capture/manager.hpp"
#include "ostrel/capture/still.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::app::tasks {

namespace {

// libpng holds this object as both its error pointer and its I/O pointer, so it must outlive the
// png struct.
struct PngWriteState {
  std::vector<uint8_t> bytes;
  std::string error;
};

void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<PngWriteState*>(png_get_io_ptr(png));
  state->bytes.insert(state->bytes.end(), data, data + length);
}
void png_flush_nothing(png_structp) {}
// libpng requires that an error handler does not return. The text is stored first, because the
// jump lands in the setjmp branch of encode_rgb_png, which reads it.
void png_fail(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngWriteState*>(png_get_error_ptr(png));
  state->error = message ? message : "PNG encoding failed";
  png_longjmp(png, 1);
}
void png_warn_nothing(png_structp, png_const_charp) {}

std::expected<std::vector<uint8_t>, std::string> take_source_thumbnail(const std::string& source_id) {
  auto sources = capture::default_source_lister()();
  if (!sources) return std::unexpected(sources.error().message);
  capture::SharedSource found;
  for (const auto& source : *sources) {
    if (source->id() == source_id) {
      found = source;
      break;
    }
  }
  if (!found) return std::unexpected(std::string("Source not found"));
  capture::set_screenshot_dpi_awareness();
  auto shots = capture::take_screenshots({{found}, 2.0f});
  if (!shots) return std::unexpected(shots.error().message);
  // An absent entry and a null one end in the same error.
  auto shot = shots->find(source_id);
  if (shot == shots->end() || !shot->second)
    return std::unexpected("Unable to generate thumbnail for source " + source_id);
  // A named local, so that the lock is still held while screenshot_to_rgb reads the plane.
  const auto lock = shot->second->lock();
  if (lock.planes.empty()) return std::unexpected("Unable to generate thumbnail for source " + source_id);
  const uint32_t width = shot->second->width();
  const uint32_t height = shot->second->height();
  auto rgb = screenshot_to_rgb(lock.format, lock.planes[0].data, lock.planes[0].bytes_per_row, width, height);
  if (!rgb) return std::unexpected(rgb.error());
  return encode_rgb_png(*rgb, width, height);
}

}  // namespace

std::expected<std::vector<uint8_t>, std::string> screenshot_to_rgb(sample::VideoPixelFormat format,
                                                                   std::span<const uint8_t> plane,
                                                                   size_t bytes_per_row, uint32_t width,
                                                                   uint32_t height) {
  if (format != sample::VideoPixelFormat::BGRA && format != sample::VideoPixelFormat::RGBA)
    return std::unexpected("Unsupported format: " + std::string(sample::pixel_format_text(format)));
  // The last row needs only its pixels, not a full stride: a 2x2 picture with 12 bytes per row
  // needs 12 * 1 + 8 = 20 bytes. Testing the height first keeps `height - 1` from wrapping round
  // at zero.
  if (height > 0 && (bytes_per_row < size_t(width) * 4 || plane.size() < bytes_per_row * (height - 1) + size_t(width) * 4))
    return std::unexpected(std::string("Screenshot plane is smaller than its picture"));
  const bool bgra = format == sample::VideoPixelFormat::BGRA;
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  uint8_t* out = rgb.data();
  for (uint32_t r = 0; r < height; ++r) {
    const uint8_t* row = plane.data() + bytes_per_row * r;
    for (uint32_t c = 0; c < width; ++c) {
      // Alpha is dropped: the BGRA bytes 10, 20, 30, 255 come out as 30, 20, 10.
      const uint8_t* px = row + 4 * size_t(c);
      *out++ = bgra ? px[2] : px[0];
      *out++ = px[1];
      *out++ = bgra ? px[0] : px[2];
    }
  }
  return rgb;
}

std::expected<std::vector<uint8_t>, std::string> encode_rgb_png(std::span<const uint8_t> rgb, uint32_t width,
                                                                uint32_t height) {
  PngWriteState state;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, png_fail, png_warn_nothing);
  if (!png) return std::unexpected(std::string("Failed to create the PNG encoder"));
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::unexpected(std::string("Failed to create the PNG encoder"));
  }
  // An error in the libpng calls below returns here a second time, so this must stand before them.
  // A zero width or height, which png_set_IHDR rejects, ends here too.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::unexpected(state.error);
  }
  png_set_write_fn(png, &state, png_append, png_flush_nothing);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  for (uint32_t r = 0; r < height; ++r) {
    // Rows are packed, so with width 4 row 2 starts at byte 24; the caller must supply width *
    // height * 3 bytes.
    png_write_row(png, const_cast<png_bytep>(rgb.data() + size_t(r) * width * 3));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::move(state.bytes);
}

RunResult<::ostrel::tasks::SourceThumbnailTask> source_thumbnail_run(
    const ::ostrel::tasks::SourceThumbnailTaskArgs& args, std::shared_ptr<TaskUpdateSink>) {
  // Listing the sources and copying the screen are slow system calls: the blocking pool.
  auto take = [id = args.source_id] { return take_source_thumbnail(id); };
  auto taken = co_await async::spawn_blocking(std::move(take));
  // The outer failure is the blocking call's own, the inner one the thumbnail's.
  if (!taken) co_return std::unexpected(TaskError::other(taken.error().text()));
  if (!*taken) co_return std::unexpected(TaskError::other(taken->error()));
  co_return ::ostrel::tasks::SourceThumbnailTaskResult{std::move(**taken)};
}

}  // namespace ostrel::app::tasks
