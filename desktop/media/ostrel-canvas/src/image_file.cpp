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

namespace ostrel::canvas {

namespace {

constexpr uintmax_t kMaxImageFileBytes = 1024ull * 1024 * 1024;

std::unexpected<CanvasError> image_error(std::string message) { return std::unexpected(CanvasError{std::move(message)}); }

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
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    return image_error(fmt::format("Failed to decode PNG image: {}", image.message));
  }
  auto picture = allocate(image.width, image.height, limits);
  if (!picture) {
    png_image_free(&image);
    return picture;
  }
  image.format = PNG_FORMAT_RGBA;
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
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  int warnings;
};

void jpeg_error_exit(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  info->err->format_message(info, errors->message);
  std::longjmp(errors->jump, 1);
}

void jpeg_warning(j_common_ptr info, int level) {
  // A corrupt or truncated stream shows up as warnings (premature end of data): refuse it.
  if (level < 0) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    if (errors->warnings++ == 0) info->err->format_message(info, errors->message);
  }
}

enum class JpegOutcome { Done, Failed, Refused };

// Only trivial locals here: libjpeg may leave by longjmp.
JpegOutcome jpeg_into(jpeg_decompress_struct* info, JpegErrors* errors, std::span<const uint8_t> bytes,
                      const ImageLimits* limits, Picture* out, CanvasError* refusal) {
  if (setjmp(errors->jump)) {
    jpeg_destroy_decompress(info);
    return JpegOutcome::Failed;
  }
  jpeg_create_decompress(info);
  jpeg_mem_src(info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(info, TRUE);
  info->out_color_space = JCS_EXT_RGBA;
  auto picture = allocate(info->image_width, info->image_height, *limits);
  if (!picture) {
    *refusal = picture.error();
    jpeg_destroy_decompress(info);
    return JpegOutcome::Refused;
  }
  *out = std::move(*picture);
  jpeg_start_decompress(info);
  while (info->output_scanline < info->output_height) {
    JSAMPROW row = out->pixels.data() + size_t(info->output_scanline) * size_t(out->width) * 4;
    jpeg_read_scanlines(info, &row, 1);
  }
  jpeg_finish_decompress(info);
  jpeg_destroy_decompress(info);
  return JpegOutcome::Done;
}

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
  if (errors.warnings > 0) return image_error(fmt::format("Failed to decode JPEG image: {}", errors.message));
  return picture;
}

// ---- WebP ----

std::expected<Picture, CanvasError> decode_webp(std::span<const uint8_t> bytes, const ImageLimits& limits) {
  int width = 0, height = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height)) {
    return image_error("Failed to decode WebP image: invalid header");
  }
  auto picture = allocate(uint64_t(width), uint64_t(height), limits);
  if (!picture) return picture;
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
  if (m->position >= m->bytes.size()) return 0;
  const size_t n = std::min<size_t>(size_t(size), m->bytes.size() - m->position);
  std::memcpy(buf, m->bytes.data() + m->position, n);
  m->position += n;
  return tsize_t(n);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMemory*>(h);
  toff_t base = whence == SEEK_CUR ? m->position : whence == SEEK_END ? m->bytes.size() : 0;
  m->position = base + off;
  return m->position;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffMemory*>(h)->bytes.size(); }
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

thread_local std::string tiff_last_error;
void tiff_error_handler(const char*, const char* format, va_list args) {
  char buffer[512];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  tiff_last_error = buffer;
}

std::expected<Picture, CanvasError> decode_tiff(std::span<const uint8_t> bytes, const ImageLimits& limits) {
  TIFFSetErrorHandler(tiff_error_handler);
  TIFFSetWarningHandler(nullptr);
  tiff_last_error.clear();
  TiffMemory memory{bytes};
  TIFF* tiff = TIFFClientOpen("memory", "rm", &memory, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                              tiff_map, tiff_unmap);
  if (!tiff) return image_error("Failed to decode TIFF image: " + tiff_last_error);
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
        const float k = a > 0 ? 1.0f / a : 0.0f;
        const uint8_t a8 = uint8_t(a * 255.0f + 0.5f);
        const float channels[3] = {float(row[size_t(x)].r), float(row[size_t(x)].g), float(row[size_t(x)].b)};
        for (int c = 0; c < 3; ++c) dst[x * 4 + c] = uint8_t((linear_to_srgb8(channels[c] * k) * unsigned(a8) + 127) / 255);
        dst[x * 4 + 3] = a8;
      }
    }
    return picture;
  } catch (const std::exception& e) {
    return image_error(fmt::format("Failed to decode OpenEXR image: {}", e.what()));
  }
}

bool starts_with(std::span<const uint8_t> bytes, std::initializer_list<uint8_t> magic, size_t at = 0) {
  if (bytes.size() < at + magic.size()) return false;
  return std::equal(magic.begin(), magic.end(), bytes.begin() + std::ptrdiff_t(at));
}

}  // namespace

std::expected<Picture, CanvasError> decode_image(std::span<const uint8_t> bytes, ImageLimits limits) {
  if (bytes.empty()) return image_error("Image file is empty");
  if (starts_with(bytes, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'})) return decode_png(bytes, limits);
  if (starts_with(bytes, {0xFF, 0xD8, 0xFF})) return decode_jpeg(bytes, limits);
  if (starts_with(bytes, {'R', 'I', 'F', 'F'}) && starts_with(bytes, {'W', 'E', 'B', 'P'}, 8)) {
    return decode_webp(bytes, limits);
  }
  if (starts_with(bytes, {'I', 'I', 42, 0}) || starts_with(bytes, {'M', 'M', 0, 42})) return decode_tiff(bytes, limits);
  if (starts_with(bytes, {0x76, 0x2F, 0x31, 0x01})) return decode_exr(bytes, limits);
  return image_error("Unrecognised image format");
}

std::expected<Picture, CanvasError> load_image_file(const std::filesystem::path& path, ImageLimits limits) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return image_error(fmt::format("Failed to open image {}: {}", path.string(), ec.message()));
  if (size > kMaxImageFileBytes) return image_error(fmt::format("Image file {} is too large", path.string()));
  std::ifstream in(path, std::ios::binary);
  if (!in) return image_error(fmt::format("Failed to open image {}", path.string()));
  std::vector<uint8_t> bytes(size);
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size));
  if (in.gcount() != std::streamsize(size)) return image_error(fmt::format("Failed to read image {}", path.string()));
  return decode_image(bytes, limits);
}

}  // namespace ostrel::canvas
