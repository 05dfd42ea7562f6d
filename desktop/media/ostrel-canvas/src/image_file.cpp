// Image files into premultiplied RGBA8. Each decoder reads the picture's dimensions first and
// checks them against the limits before it allocates; damaged or truncated data is an error,
// never a partly filled picture.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>

extern "C" {
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
}

#include <ImfIO.h>
#include <ImfRgbaFile.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ostrel/canvas/image_file.hpp"
#include "ostrel/image_header/image_header.hpp"

namespace ostrel::canvas {

namespace {

// 1 GiB. load_image_file compares the size on disk with this before it reserves a buffer of that
// size.
constexpr uintmax_t kMaxImageFileBytes = 1024ull * 1024 * 1024;

std::unexpected<CanvasError> image_error(std::string message) { return std::unexpected(CanvasError{std::move(message)}); }

// The sides are tested before the product, so the multiplication and the casts to int work on
// values already within max_side. A zero side is refused here too, and the decoders rely on that
// for headers that give no size. The pixels start as transparent black.
std::expected<Picture, CanvasError> allocate(uint64_t width, uint64_t height, const ImageLimits& limits) {
  if (width == 0 || height == 0 || width > uint64_t(limits.max_side) || height > uint64_t(limits.max_side) ||
      width * height * 4 > limits.max_bytes) {
    return image_error(fmt::format("Image dimensions {}x{} are not supported", width, height));
  }
  Picture picture;
  picture.width = int(width);
  picture.height = int(height);
  picture.pixels.assign(size_t(width * height * 4), 0);
  return picture;
}

// Adding 127 before dividing by 255 rounds to the nearest value: colour 200 at alpha 128 gives
// (25600 + 127) / 255 = 100. Opaque pixels are skipped because the formula would return them
// unchanged.
void premultiply(Picture& picture) {
  uint8_t* p = picture.pixels.data();
  const size_t n = picture.pixels.size() / 4;
  for (size_t i = 0; i < n; ++i, p += 4) {
    const unsigned a = p[3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) p[c] = uint8_t((p[c] * a + 127) / 255);
  }
}

// ---- PNG ----

std::expected<Picture, CanvasError> decode_png(std::span<const uint8_t> bytes, const ImageLimits& limits) {
  // libpng's simplified API wants the structure zeroed and its version set before the first call.
  // Beginning the read parses the header, which gives allocate its dimensions before any pixels
  // are decoded.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    return image_error(fmt::format("Failed to decode PNG image: {}", image.message));
  }
  auto picture = allocate(image.width, image.height, limits);
  if (!picture) {
    // The read has begun but will not be finished, so libpng's state has to be released by hand.
    png_image_free(&image);
    return picture;
  }
  image.format = PNG_FORMAT_RGBA;
  // A 16-bit file without colour chunks is sRGB as every viewer shows it, not the linear light
  // libpng would take it for.
  image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  // A row stride of 0 means tightly packed rows, matching the buffer from allocate. The result has
  // straight alpha, hence the premultiply that follows.
  if (!png_image_finish_read(&image, nullptr, picture->pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return image_error("Failed to decode PNG image: " + message);
  }
  premultiply(*picture);
  return picture;
}

// ---- JPEG ----

struct JpegErrors {
  // Must stay the first member: libjpeg hands back a pointer to this manager, and the callbacks
  // cast it to JpegErrors to reach the other fields.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  int warnings;
};

// libjpeg requires that this handler never return. It formats the text while the decoder still
// exists, then jumps to the setjmp in jpeg_into, which destroys it. A fatal error overwrites the
// text of an earlier warning.
void jpeg_error_exit(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  info->err->format_message(info, errors->message);
  std::longjmp(errors->jump, 1);
}

// Negative levels are warnings; the others are trace messages and are dropped. The first warning's
// text is kept, later ones are just counted, and decoding goes on until decode_jpeg looks at the
// count.
void jpeg_warning(j_common_ptr info, int level) {
  // A corrupt or truncated stream shows up as warnings (premature end of data): refuse it.
  if (level < 0) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    if (errors->warnings++ == 0) info->err->format_message(info, errors->message);
  }
}

// Failed leaves its text in JpegErrors, while Refused means the limits turned the picture down and
// the error is in `refusal`.
enum class JpegOutcome { Done, Failed, Refused };

// Only trivial locals here: libjpeg may leave by longjmp.
JpegOutcome jpeg_into(jpeg_decompress_struct* info, JpegErrors* errors, std::span<const uint8_t> bytes,
                      const ImageLimits* limits, Picture* out, CanvasError* refusal) {
  // Set before the first libjpeg call, since creating the decompressor can already report an
  // error. A jump from any later call lands here with a nonzero value.
  if (setjmp(errors->jump)) {
    jpeg_destroy_decompress(info);
    return JpegOutcome::Failed;
  }
  jpeg_create_decompress(info);
  jpeg_mem_src(info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(info, TRUE);
  // libjpeg makes no RGB of four-channel files: those are read as CMYK and converted here.
  const bool cmyk = info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
  // Reading the header fills in a default output space, so the choice has to come after it and
  // before decompression starts. Both choices give four bytes per pixel, so one row layout serves
  // both; JCS_EXT_RGBA fills alpha with 255, so no premultiplying is needed.
  info->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  auto picture = allocate(info->image_width, info->image_height, *limits);
  if (!picture) {
    *refusal = picture.error();
    jpeg_destroy_decompress(info);
    return JpegOutcome::Refused;
  }
  *out = std::move(*picture);
  jpeg_start_decompress(info);
  // Adobe's files (those with its marker, nearly all) store the inks inverted: 255 is no ink.
  const bool inverted = info->saw_Adobe_marker;
  // jpeg_read_scanlines advances output_scanline, so the row's address is worked out afresh from
  // it on each pass.
  while (info->output_scanline < info->output_height) {
    uint8_t* pixels = out->pixels.data() + size_t(info->output_scanline) * size_t(out->width) * 4;
    JSAMPROW row = pixels;
    jpeg_read_scanlines(info, &row, 1);
    if (!cmyk) continue;
    // In place: each pixel's four inks become its RGB and an opaque alpha.
    for (size_t x = 0; x < size_t(out->width); ++x) {
      uint8_t* p = pixels + x * 4;
      // Here k is the light the black ink lets through, 255 for no black. It is read before p[3]
      // is overwritten with alpha. With plain inks, cyan 0 and black 55 give k = 200 and red (255
      // * 200 + 127) / 255 = 200.
      const unsigned k = inverted ? p[3] : 255u - p[3];
      for (int c = 0; c < 3; ++c) p[c] = uint8_t(((inverted ? p[c] : 255u - p[c]) * k + 127) / 255);
      p[3] = 255;
    }
  }
  jpeg_finish_decompress(info);
  jpeg_destroy_decompress(info);
  return JpegOutcome::Done;
}

// The structures, the error text and the picture live in this frame, outside the function that
// longjmp returns to, so they can be read after a failure.
std::expected<Picture, CanvasError> decode_jpeg(std::span<const uint8_t> bytes, const ImageLimits& limits) {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  info.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = jpeg_error_exit;
  errors.mgr.emit_message = jpeg_warning;
  Picture picture;
  CanvasError refusal;
  switch (jpeg_into(&info, &errors, bytes, &limits, &picture, &refusal)) {
    case JpegOutcome::Refused: return std::unexpected(refusal);
    case JpegOutcome::Failed: return image_error(fmt::format("Failed to decode JPEG image: {}", errors.message));
    case JpegOutcome::Done: break;
  }
  // Decoding can run to the end with warnings, libjpeg having filled in what was missing. Such a
  // picture is dropped and the first warning becomes the error.
  if (errors.warnings > 0) return image_error(fmt::format("Failed to decode JPEG image: {}", errors.message));
  return picture;
}

// ---- WebP ----

std::expected<Picture, CanvasError> decode_webp(std::span<const uint8_t> bytes, const ImageLimits& limits) {
  int width = 0, height = 0;
  // Reads just the header, so the limits are applied before the pixel data is decoded.
  if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height)) {
    return image_error("Failed to decode WebP image: invalid header");
  }
  auto picture = allocate(uint64_t(width), uint64_t(height), limits);
  if (!picture) return picture;
  // The buffer size and the stride of width * 4 describe the tightly packed picture. WebP gives
  // straight alpha, so premultiply follows.
  if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), picture->pixels.data(), picture->pixels.size(), width * 4)) {
    return image_error("Failed to decode WebP image: damaged or truncated data");
  }
  premultiply(*picture);
  return picture;
}

// ---- TIFF ----

struct TiffMemory {
  std::span<const uint8_t> bytes;
  toff_t position = 0;
};

tsize_t tiff_read(thandle_t h, tdata_t buf, tsize_t size) {
  auto* m = static_cast<TiffMemory*>(h);
  // A seek may have gone past the end; returning here keeps the subtraction below from wrapping
  // round. Near the end the read is cut short, and libtiff sees the smaller count.
  if (m->position >= m->bytes.size()) return 0;
  const size_t n = std::min<size_t>(size_t(size), m->bytes.size() - m->position);
  std::memcpy(buf, m->bytes.data() + m->position, n);
  m->position += n;
  return tsize_t(n);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return 0; }
// Offsets are unsigned, so a negative one arrives as a huge value and the wrapping addition still
// gives the right position: from 100, an offset of -20 lands on 80. Positions past the end are
// accepted, and tiff_read then returns 0.
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMemory*>(h);
  toff_t base = whence == SEEK_CUR ? m->position : whence == SEEK_END ? m->bytes.size() : 0;
  m->position = base + off;
  return m->position;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffMemory*>(h)->bytes.size(); }
// Returning 0 declines memory mapping, so libtiff goes through tiff_read and tiff_seek.
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

// libtiff's handlers are process-wide and receive no handle, so the text is kept per thread to
// stop concurrent decodes from mixing their messages. A later error replaces an earlier one.
thread_local std::string tiff_last_error;
void tiff_error_handler(const char*, const char* format, va_list args) {
  char buffer[512];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  tiff_last_error = buffer;
}

std::expected<Picture, CanvasError> decode_tiff(std::span<const uint8_t> bytes, const ImageLimits& limits) {
  TIFFSetErrorHandler(tiff_error_handler);
  TIFFSetWarningHandler(nullptr);
  // The text doubles as an error flag after decoding, so a message left by the previous picture on
  // this thread would make this one fail.
  tiff_last_error.clear();
  TiffMemory memory{bytes};
  TIFF* tiff = TIFFClientOpen("memory", "rm", &memory, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                              tiff_map, tiff_unmap);
  if (!tiff) return image_error("Failed to decode TIFF image: " + tiff_last_error);
  // A tag that is absent leaves its variable at 0, which allocate refuses.
  uint32_t width = 0, height = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  auto picture = allocate(width, height, limits);
  if (!picture) {
    TIFFClose(tiff);
    return picture;
  }
  // libtiff writes ABGR words (R first in memory on little-endian), with alpha associated (it
  // premultiplies pictures whose alpha is not).
  const int ok = TIFFReadRGBAImageOriented(tiff, width, height, reinterpret_cast<uint32_t*>(picture->pixels.data()),
                                           ORIENTATION_TOPLEFT, 1);
  TIFFClose(tiff);
  // libtiff can report an error and still return success, so any recorded message counts as
  // failure too.
  if (!ok || !tiff_last_error.empty()) return image_error("Failed to decode TIFF image: " + tiff_last_error);
  return picture;
}

// ---- OpenEXR ----

class ExrMemoryStream final : public Imf::IStream {
 public:
  explicit ExrMemoryStream(std::span<const uint8_t> bytes) : Imf::IStream("memory"), bytes_(bytes) {}
  bool read(char c[], int n) override {
    if (n < 0 || position_ + uint64_t(n) > bytes_.size()) throw std::runtime_error("unexpected end of file");
    std::memcpy(c, bytes_.data() + position_, size_t(n));
    position_ += uint64_t(n);
    return position_ < bytes_.size();
  }
  uint64_t tellg() override { return position_; }
  void seekg(uint64_t pos) override { position_ = pos; }
  void clear() override {}

 private:
  std::span<const uint8_t> bytes_;
  uint64_t position_ = 0;
};

// The negated test sends NaN to 0 along with zero and negative values. Values of 1 and above,
// infinity included, become 255, so the final cast stays in range.
uint8_t linear_to_srgb8(float v) {
  if (!(v > 0)) return 0;
  if (v >= 1) return 255;
  const float s = v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
  return uint8_t(s * 255.0f + 0.5f);
}

std::expected<Picture, CanvasError> decode_exr(std::span<const uint8_t> bytes, const ImageLimits& limits) {
  try {
    ExrMemoryStream stream(bytes);
    Imf::RgbaInputFile file(stream, 1);
    const Imath::Box2i window = file.dataWindow();
    // The window's corners are inclusive, hence the + 1: 0 to 1919 is 1920 pixels. The corners may
    // be negative or far apart, so the subtraction is done in 64 bits.
    const int64_t width = int64_t(window.max.x) - window.min.x + 1;
    const int64_t height = int64_t(window.max.y) - window.min.y + 1;
    if (width <= 0 || height <= 0) return image_error(fmt::format("Image dimensions {}x{} are not supported", width, height));
    auto picture = allocate(uint64_t(width), uint64_t(height), limits);
    if (!picture) return picture;
    std::vector<Imf::Rgba> row(static_cast<size_t>(width));
    for (int64_t y = 0; y < height; ++y) {
      // One row at a time: the frame buffer's origin is moved so the row lands in `row`.
      file.setFrameBuffer(row.data() - window.min.x - (window.min.y + y) * width, 1, size_t(width));
      file.readPixels(int(window.min.y + y));
      uint8_t* dst = picture->pixels.data() + size_t(y) * size_t(width) * 4;
      for (int64_t x = 0; x < width; ++x) {
        // Colour is premultiplied and linear: unpremultiply, encode, premultiply again.
        const float a = std::clamp(float(row[size_t(x)].a), 0.0f, 1.0f);
        // A fully transparent pixel gets a factor of 0 rather than a division by zero, so its
        // colour becomes black.
        const float k = a > 0 ? 1.0f / a : 0.0f;
        const uint8_t a8 = uint8_t(a * 255.0f + 0.5f);
        const float channels[3] = {float(row[size_t(x)].r), float(row[size_t(x)].g), float(row[size_t(x)].b)};
        // Linear 0.25 at alpha 0.5 is 0.5 unpremultiplied, which encodes to 188; with a8 = 128 the
        // stored value is (188 * 128 + 127) / 255 = 94.
        for (int c = 0; c < 3; ++c) dst[x * 4 + c] = uint8_t((linear_to_srgb8(channels[c] * k) * unsigned(a8) + 127) / 255);
        dst[x * 4 + 3] = a8;
      }
    }
    return picture;
  } catch (const std::exception& e) {
    return image_error(fmt::format("Failed to decode OpenEXR image: {}", e.what()));
  }
}

// The format is taken from the bytes, not from a file name. GIF and BMP are recognised but have no
// decoder here, so they end in the same error as unknown data.
std::expected<Picture, CanvasError> decode_by_format(std::span<const uint8_t> bytes, const ImageLimits& limits) {
  using image_header::ImageFormat;
  switch (image_header::sniff_format(bytes)) {
    case ImageFormat::Png: return decode_png(bytes, limits);
    case ImageFormat::Jpeg: return decode_jpeg(bytes, limits);
    case ImageFormat::WebP: return decode_webp(bytes, limits);
    case ImageFormat::Tiff: return decode_tiff(bytes, limits);
    case ImageFormat::OpenExr: return decode_exr(bytes, limits);
    case ImageFormat::Gif:
    case ImageFormat::Bmp:
    case ImageFormat::Unknown: break;
  }
  return image_error("Unrecognised image format");
}

// The area of source pixels [from, to) that each output pixel of a shrunk axis covers, as the
// first source index and the weight of each source pixel it reads (the weights add up to 1).
struct AxisTaps {
  // Output pixel o reads count[o] source pixels starting at first[o]. Its weights begin at o *
  // window in one flat array, and the slots beyond its count stay 0.
  std::vector<uint32_t> first, count;
  std::vector<float> weights;
  uint32_t window = 0;
};

// Shrinking 5 pixels to 2 gives a scale of 2.5. Output 0 covers [0, 2.5) with weights 0.4, 0.4,
// 0.2, and output 1 covers [2.5, 5) from source pixel 2 with 0.2, 0.4, 0.4. Expects out to be at
// least 1 and no larger than in.
AxisTaps axis_taps(uint32_t in, uint32_t out) {
  const double scale = double(in) / double(out);
  AxisTaps t;
  // A span can start and end partway through a pixel, so it may touch one more than its rounded-up
  // length.
  t.window = uint32_t(std::ceil(scale)) + 1;
  t.first.resize(out);
  t.count.resize(out);
  t.weights.assign(size_t(out) * t.window, 0);
  for (uint32_t o = 0; o < out; ++o) {
    const double from = o * scale, to = std::min(double(in), (o + 1) * scale);
    const uint32_t lo = uint32_t(from);
    uint32_t n = 0;
    for (uint32_t i = lo; i < in && double(i) < to && n < t.window; ++i, ++n) {
      const double covered = std::min(to, double(i) + 1) - std::max(from, double(i));
      t.weights[size_t(o) * t.window + n] = float(covered / scale);
    }
    t.first[o] = lo;
    t.count[o] = n;
  }
  return t;
}

}  // namespace

std::expected<Picture, CanvasError> decode_image(std::span<const uint8_t> bytes, ImageLimits limits) {
  if (bytes.empty()) return image_error("Image file is empty");
  auto picture = decode_by_format(bytes, limits);
  if (!picture) return picture;
  // Shown the way up its EXIF record asks, as every viewer shows it.
  if (const int orientation = image_header::recorded_orientation(bytes); orientation != 1) {
    // The sides are copied back afterwards because a quarter turn swaps them. The limits still
    // hold, since max_side applies to both sides alike and the byte count does not change.
    uint32_t w = uint32_t(picture->width), h = uint32_t(picture->height);
    image_header::apply_orientation(picture->pixels, w, h, 4, orientation);
    picture->width = int(w);
    picture->height = int(h);
  }
  return picture;
}

// Averages areas of premultiplied pixels, so transparent ones add no colour of their own. A
// picture that already fits, or is empty, comes back unchanged.
Picture shrink_to_fit(Picture picture, int max_side, uint64_t max_bytes) {
  const double w = picture.width, h = picture.height;
  // The byte limit covers both sides at once, hence the square root: 4000x3000 is 48,000,000
  // bytes, so a limit of 3,000,000 gives 0.25 and 1000x750.
  double scale = std::min({1.0, double(max_side) / w, double(max_side) / h, std::sqrt(double(max_bytes) / (w * h * 4))});
  if (scale >= 1.0 || picture.width <= 0 || picture.height <= 0) return picture;
  uint32_t out_w = std::max<uint32_t>(1, uint32_t(w * scale));
  uint32_t out_h = std::max<uint32_t>(1, uint32_t(h * scale));
  // Rounding may leave one row or column too many for the byte limit.
  while (uint64_t(out_w) * out_h * 4 > max_bytes && (out_w > 1 || out_h > 1)) {
    if (out_w >= out_h) --out_w;
    else --out_h;
  }
  const uint32_t in_w = uint32_t(picture.width), in_h = uint32_t(picture.height);
  const AxisTaps across = axis_taps(in_w, out_w), down = axis_taps(in_h, out_h);
  Picture out;
  out.width = int(out_w);
  out.height = int(out_h);
  out.pixels.assign(size_t(out_w) * out_h * 4, 0);
  // Each output row sums the source rows it covers, each of them first shrunk across: the
  // working memory is two rows of the output, whatever the picture's size.
  std::vector<float> row(size_t(out_w) * 4), sum(size_t(out_w) * 4);
  for (uint32_t oy = 0; oy < out_h; ++oy) {
    std::fill(sum.begin(), sum.end(), 0.0f);
    // A source row split between two output rows is shrunk across twice, once for each, because no
    // shrunk row is kept.
    for (uint32_t k = 0; k < down.count[oy]; ++k) {
      const float wy = down.weights[size_t(oy) * down.window + k];
      const uint8_t* src = picture.pixels.data() + size_t(down.first[oy] + k) * in_w * 4;
      for (uint32_t ox = 0; ox < out_w; ++ox) {
        float acc[4] = {0, 0, 0, 0};
        const float* wx = &across.weights[size_t(ox) * across.window];
        const uint8_t* p = src + size_t(across.first[ox]) * 4;
        for (uint32_t j = 0; j < across.count[ox]; ++j, p += 4)
          for (int c = 0; c < 4; ++c) acc[c] += wx[j] * float(p[c]);
        for (int c = 0; c < 4; ++c) row[size_t(ox) * 4 + size_t(c)] = acc[c];
      }
      for (size_t i = 0; i < sum.size(); ++i) sum[i] += wy * row[i];
    }
    uint8_t* dst = out.pixels.data() + size_t(oy) * out_w * 4;
    // The weights add up to 1 only within float precision, so the sum is rounded and clamped
    // before it becomes a byte.
    for (size_t i = 0; i < sum.size(); ++i) dst[i] = uint8_t(std::clamp(std::lround(sum[i]), 0L, 255L));
  }
  return out;
}


// Reads the whole file into memory and decodes it from there. An empty file passes the read and is
// reported by decode_image.
std::expected<Picture, CanvasError> load_image_file(const std::filesystem::path& path, ImageLimits limits) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return image_error(fmt::format("Failed to open image {}: {}", path.string(), ec.message()));
  if (size > kMaxImageFileBytes) return image_error(fmt::format("Image file {} is too large", path.string()));
  std::ifstream in(path, std::ios::binary);
  if (!in) return image_error(fmt::format("Failed to open image {}", path.string()));
  std::vector<uint8_t> bytes(size);
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size));
  // The file may have become shorter since its size was taken; a short read is an error, so the
  // zeros left in the buffer never reach a decoder.
  if (in.gcount() != std::streamsize(size)) return image_error(fmt::format("Failed to read image {}", path.string()));
  return decode_image(bytes, limits);
}

}  // namespace ostrel::canvas
