// The image decoders (libjpeg-turbo, libpng, giflib, libtiff, libwebp and a BMP reader of our
// own) and the JPEG encoder. Every decoder checks the picture's dimensions before it allocates
// the pixels.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern "C" {
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
}

#include <algorithm>
#include <cctype>
#include <memory>

#include "ostrel/image_header/image_header.hpp"
#include "ostrel/thumbnail/image.hpp"
#include "fail.hpp"

namespace ostrel::thumbnail {

namespace {

// 1 GiB, a limit on the file itself, tested before a buffer of the file's size is allocated.
constexpr uintmax_t kMaxImageFileSize = 1024ull * 1024 * 1024;

using detail::fail;

// What transparent parts of a picture are shown over: a thumbnail is an opaque JPEG.
constexpr uint8_t kBackground[3] = {255, 255, 255};

// A colour of straight (not premultiplied) alpha over the background.
uint8_t over_background(unsigned colour, unsigned alpha, int channel) {
  // Adding 127 before the division rounds to the nearest value instead of down. Black at alpha 128
  // gives (0 + 255 * 127 + 127) / 255 = 127, a middle grey.
  return uint8_t((colour * alpha + kBackground[channel] * (255 - alpha) + 127) / 255);
}

// RGBA rows of straight alpha into the picture's RGB, blended onto the background.
void blend_rgba(const uint8_t* rgba, RgbImage& image) {
  // The count is computed in size_t so that the product does not wrap in 32 bits. `rgba` must hold
  // 4 bytes for each pixel, with no padding between rows.
  for (size_t i = 0, n = size_t(image.width) * image.height; i < n; ++i) {
    const uint8_t* p = rgba + i * 4;
    uint8_t* out = &image.pixels[i * 3];
    // Opaque pixels skip the arithmetic, which would return the same colour.
    for (int c = 0; c < 3; ++c) out[c] = p[3] == 255 ? p[c] : over_background(p[c], p[3], c);
  }
}

// The extension without its dot and in lower case, "JPG" from "photo.JPG"; empty when the name has
// none.
std::string lower_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  // The parameter is unsigned char because tolower is undefined for negative values, which bytes
  // above 127 would be as plain char.
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext;
}

Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  // The overload with an error code reports a missing file through `ec` rather than by an
  // exception.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail("Failed to open image " + path.string() + ": " + ec.message());
  if (size > kMaxImageFileSize) return fail("Image file " + path.string() + " is too large");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("Failed to open image " + path.string());
  std::vector<uint8_t> bytes(size);
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size));
  // The file can shrink after its size was taken; a short read is an error, so no zeroed tail
  // reaches a decoder.
  if (in.gcount() != std::streamsize(size)) return fail("Failed to read image " + path.string());
  return bytes;
}

// ---- JPEG ----

struct JpegErrors {
  // Must stay the first member: jpeg_fail gets a pointer to it from libjpeg and casts that back to
  // the whole struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that its error_exit does not return. The text is formatted before the jump,
// while the state it describes still exists; the setjmp branch then destroys that state.
void jpeg_fail(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  info->err->format_message(info, errors->message);
  std::longjmp(errors->jump, 1);
}

// Takes the place of the default handler, which can print warnings to stderr.
void jpeg_quiet(j_common_ptr, int) {}

// The part that libjpeg may leave by longjmp: only trivial locals live here. Returns false with
// the library's message in `errors`, or with `size_error` set when the dimensions are refused.
bool jpeg_decode_into(jpeg_decompress_struct* info, JpegErrors* errors, const uint8_t* data, size_t size,
                      RgbImage* out, std::vector<uint8_t>* line, ThumbnailError* size_error) {
  // Zero on the first pass, nonzero when jpeg_fail jumps back here. The caller zeroed `info`, so
  // destroying it is valid even if its creation was what failed.
  if (setjmp(errors->jump)) {
    jpeg_destroy_decompress(info);
    return false;
  }
  jpeg_create_decompress(info);
  // libjpeg reads in place from `data`, which has to stay alive until the decoding ends.
  jpeg_mem_src(info, data, static_cast<unsigned long>(size));
  jpeg_read_header(info, TRUE);
  // libjpeg makes no RGB of four-channel files: those are read as CMYK and converted here.
  const bool cmyk = info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
  // Reading the header sets a default output space, so this choice must come after it and before
  // jpeg_start_decompress.
  info->out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  if (auto image = allocate_image(info->image_width, info->image_height)) {
    *out = std::move(*image);
  } else {
    *size_error = image.error();
    jpeg_destroy_decompress(info);
    return false;
  }
  jpeg_start_decompress(info);
  if (cmyk) {
    // Adobe's files (those with its marker, nearly all) store the inks inverted: 255 is no ink.
    const bool inverted = info->saw_Adobe_marker;
    // One row of four inks per pixel. The vector belongs to the caller, because a longjmp out of
    // this function would skip its destructor.
    line->resize(size_t(out->width) * 4);
    while (info->output_scanline < info->output_height) {
      uint8_t* rgb = out->at(0, info->output_scanline);
      JSAMPROW row = line->data();
      jpeg_read_scanlines(info, &row, 1);
      for (size_t x = 0; x < out->width; ++x) {
        const uint8_t* p = &(*line)[x * 4];
        const unsigned k = inverted ? p[3] : 255u - p[3];
        // With each ink as the light it lets through, a channel is colour times black over 255,
        // rounded: 200 and 128 give (25600 + 127) / 255 = 100. Files that are not inverted store
        // 55 and 127 for the same pixel and are flipped first.
        for (int c = 0; c < 3; ++c) rgb[x * 3 + size_t(c)] = uint8_t(((inverted ? p[c] : 255u - p[c]) * k + 127) / 255);
      }
    }
  }
  // After the CMYK loop the scanline already equals the height, so this runs for RGB output alone.
  // Rows go directly into the picture, whose unpadded 3 bytes per pixel match JCS_RGB.
  while (info->output_scanline < info->output_height) {
    JSAMPROW row = out->at(0, info->output_scanline);
    jpeg_read_scanlines(info, &row, 1);
  }
  jpeg_finish_decompress(info);
  jpeg_destroy_decompress(info);
  return true;
}

// Owns everything with a destructor, the picture, the ink row and the error text, so that the
// function libjpeg jumps out of has nothing to clean up.
Result<RgbImage> decode_jpeg(std::span<const uint8_t> bytes) {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  info.err = jpeg_std_error(&errors.mgr);
  // The replacements come after jpeg_std_error, which fills in the default handlers.
  errors.mgr.error_exit = jpeg_fail;
  errors.mgr.emit_message = jpeg_quiet;
  RgbImage image;
  std::vector<uint8_t> cmyk_line;  // a row of inks, for four-channel files
  ThumbnailError size_error;
  if (!jpeg_decode_into(&info, &errors, bytes.data(), bytes.size(), &image, &cmyk_line, &size_error)) {
    // `size_error` is set only when the dimensions were refused, so its text tells that case from
    // a libjpeg error.
    if (!size_error.message.empty()) return std::unexpected(size_error);
    return fail(std::string("Failed to decode JPEG image: ") + errors.message);
  }
  return image;
}

bool jpeg_encode_into(jpeg_compress_struct* info, JpegErrors* errors, const RgbImage* image, int quality,
                      unsigned char** buffer, unsigned long* size) {
  if (setjmp(errors->jump)) {
    jpeg_destroy_compress(info);
    return false;
  }
  jpeg_create_compress(info);
  // libjpeg allocates the output itself, because the caller passes a null buffer and a size of 0.
  jpeg_mem_dest(info, buffer, size);
  info->image_width = image->width;
  info->image_height = image->height;
  info->input_components = 3;
  info->in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set before; they also reset the quantisation
  // tables, so the quality comes after.
  jpeg_set_defaults(info);
  jpeg_set_quality(info, quality, TRUE);
  jpeg_start_compress(info, TRUE);
  while (info->next_scanline < info->image_height) {
    // The interface takes non-const rows, though the compressor only reads them.
    JSAMPROW row = const_cast<JSAMPROW>(image->at(0, info->next_scanline));
    jpeg_write_scanlines(info, &row, 1);
  }
  // Flushes the remaining output and stores the final address and length through `buffer` and
  // `size`, which are not final before this.
  jpeg_finish_compress(info);
  jpeg_destroy_compress(info);
  return true;
}

// ---- PNG ----

Result<RgbImage> decode_png(std::span<const uint8_t> bytes) {
  // libpng's simplified interface expects a zeroed struct with the version filled in.
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
    return fail(std::string("Failed to decode PNG image: ") + png.message);
  auto image = allocate_image(png.width, png.height);
  if (!image) {
    // A successful begin leaves read state behind `png`; returning without finishing the read
    // means freeing it here.
    png_image_free(&png);
    return std::unexpected(image.error());
  }
  // Read with alpha, then blended onto the background. A 16-bit file without colour chunks is
  // sRGB as every viewer shows it, not the linear light libpng takes it for.
  png.format = PNG_FORMAT_RGBA;
  png.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  std::vector<uint8_t> rgba(size_t(png.width) * png.height * 4);
  // A row stride of 0 asks for tightly packed rows, the layout blend_rgba expects.
  if (!png_image_finish_read(&png, nullptr, rgba.data(), 0, nullptr)) {
    std::string message = png.message;
    png_image_free(&png);
    return fail("Failed to decode PNG image: " + message);
  }
  blend_rgba(rgba.data(), *image);
  return image;
}

// ---- GIF ----

struct GifMemory {
  std::span<const uint8_t> bytes;
  size_t at = 0;
};

int gif_read(GifFileType* gif, GifByteType* out, int size) {
  auto* memory = static_cast<GifMemory*>(gif->UserData);
  // `at` advances by no more than what is left, so it stays within the size and the subtraction
  // cannot wrap. At the end this gives 0 bytes, which giflib takes as a read error.
  const size_t n = std::min(size_t(size), memory->bytes.size() - memory->at);
  std::memcpy(out, memory->bytes.data() + memory->at, n);
  memory->at += n;
  return int(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const { DGifCloseFile(gif, nullptr); }
};

// The first frame on the logical screen; the parts of the screen it leaves open and its
// transparent pixels show the plain background.
Result<RgbImage> decode_gif(std::span<const uint8_t> bytes) {
  GifMemory memory{bytes};
  int error = 0;
  // `memory` is declared earlier and so outlives the handle that reads from it, on every return
  // path.
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&memory, gif_read, &error));
  if (!gif) return fail(std::string("Failed to decode GIF image: ") + GifErrorString(error));
  auto gif_error = [&] {
    const char* text = GifErrorString(gif->Error);
    return fail(std::string("Failed to decode GIF image: ") + (text ? text : "unknown error"));
  };
  int transparent = -1;  // the palette index of the next frame's transparent pixels
  // Takes records in file order until the first image, which ends the function. Extensions ahead
  // of it matter only for the transparent index.
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return gif_error();
    if (type == TERMINATE_RECORD_TYPE) return fail("Failed to decode GIF image: no image in the file");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      // `block` starts with its own length, so the payload begins at block[1]. Bit 0 of the flags
      // says whether the transparent index applies.
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return gif_error();
      // A graphic control block: flags, delay (2 bytes), transparent index.
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) transparent = (block[1] & 1) ? block[4] : -1;
      // The remaining sub-blocks have to be consumed up to the null that ends them before the next
      // record can be read.
      while (block) {
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return gif_error();
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return gif_error();
    const GifImageDesc& desc = gif->Image;
    // A screen side of 0 falls back to the frame's: no screen size and a 10x5 frame give a 10x5
    // picture. The max keeps a negative number from becoming a huge unsigned one.
    const uint64_t screen_w = gif->SWidth > 0 ? uint64_t(gif->SWidth) : uint64_t(std::max(desc.Width, 0));
    const uint64_t screen_h = gif->SHeight > 0 ? uint64_t(gif->SHeight) : uint64_t(std::max(desc.Height, 0));
    auto image = allocate_image(screen_w, screen_h);
    if (!image) return std::unexpected(image.error());
    // The frame has its own size check because the line buffer and the row list are sized from it,
    // not from the screen.
    if (auto frame = check_image_size(uint64_t(std::max(desc.Width, 0)), uint64_t(std::max(desc.Height, 0))); !frame)
      return std::unexpected(frame.error());
    // A frame's own colour map takes precedence over the file's shared one.
    const ColorMapObject* colors = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!colors) return fail("Failed to decode GIF image: no colour map");
    auto paint = [&](uint32_t x, uint32_t y, int index) {
      // A frame may overhang the screen, and those pixels are dropped. A `transparent` of -1
      // matches nothing, since negative indices are already refused.
      if (x >= image->width || y >= image->height || index < 0 || index >= colors->ColorCount || index == transparent)
        return;
      const GifColorType& c = colors->Colors[index];
      uint8_t* p = image->at(x, y);
      p[0] = c.Red;
      p[1] = c.Green;
      p[2] = c.Blue;
    };
    // allocate_image gives zeroed, hence black, pixels; the background goes in first so that
    // whatever the frame does not paint shows it.
    for (size_t i = 0; i < image->pixels.size(); i += 3) std::memcpy(&image->pixels[i], kBackground, 3);
    std::vector<GifPixelType> line(size_t(desc.Width));
    // Interlaced frames come in four passes of rows.
    std::vector<int> rows;
    // For a height of 10 the rows arrive as 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
    if (desc.Interlace) {
      for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
        for (int y = start; y < desc.Height; y += step) rows.push_back(y);
    } else {
      for (int y = 0; y < desc.Height; ++y) rows.push_back(y);
    }
    // Lines are read in file order and `rows` says where each belongs. A frame that ends early is
    // an error, not a partial picture.
    for (int y : rows) {
      if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR) return gif_error();
      for (int x = 0; x < desc.Width; ++x) paint(uint32_t(desc.Left + x), uint32_t(desc.Top + y), line[size_t(x)]);
    }
    return image;
  }
}

// ---- TIFF ----

struct TiffMemory {
  std::span<const uint8_t> bytes;
  toff_t at = 0;
};

tsize_t tiff_read(thandle_t h, tdata_t out, tsize_t size) {
  auto* m = static_cast<TiffMemory*>(h);
  // A seek can leave `at` beyond the end; answering 0 there also keeps the subtraction below from
  // wrapping.
  if (m->at >= m->bytes.size()) return 0;
  const size_t n = std::min(size_t(size), size_t(m->bytes.size() - m->at));
  std::memcpy(out, m->bytes.data() + m->at, n);
  m->at += n;
  return tsize_t(n);
}
// TIFFClientOpen needs a full set of callbacks; the file is opened for reading, so this one has
// nothing to store.
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t offset, int whence) {
  auto* m = static_cast<TiffMemory*>(h);
  toff_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? toff_t(m->bytes.size()) : 0;
  // toff_t is unsigned, so a step backwards arrives wrapped and the sum wraps back: from 100, an
  // offset of -4 gives 96.
  m->at = base + offset;
  return m->at;
}
// There is nothing to release, as the bytes belong to decode_tiff's caller.
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffMemory*>(h)->bytes.size(); }
// 0 means that no mapping is offered, so libtiff goes through tiff_read and tiff_seek.
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

Result<RgbImage> decode_tiff(std::span<const uint8_t> bytes) {
  // libtiff reports through process-wide handlers; the thumbnail reports its own errors.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TiffMemory memory{bytes};
  std::unique_ptr<TIFF, TiffCloser> tiff(TIFFClientOpen("image", "rm", &memory, tiff_read, tiff_write, tiff_seek,
                                                        tiff_close, tiff_size, tiff_map, tiff_unmap));
  if (!tiff) return fail("Failed to decode TIFF image: not a TIFF file");
  // A missing tag leaves its 0 in place, and allocate_image then refuses the empty picture.
  uint32_t width = 0, height = 0;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
  auto image = allocate_image(width, height);
  if (!image) return std::unexpected(image.error());
  std::vector<uint32_t> raster(size_t(width) * height);
  // ORIENTATION_TOPLEFT asks for the top row first, the order of RgbImage. The final 0 tells
  // libtiff not to stop at the first damaged part.
  if (!TIFFReadRGBAImageOriented(tiff.get(), width, height, raster.data(), ORIENTATION_TOPLEFT, 0))
    return fail("Failed to decode TIFF image: unreadable pixel data");
  // libtiff gives the colours premultiplied by their alpha: the background fills the rest.
  for (size_t i = 0; i < raster.size(); ++i) {
    const unsigned a = TIFFGetA(raster[i]);
    const unsigned rgb[3] = {TIFFGetR(raster[i]), TIFFGetG(raster[i]), TIFFGetB(raster[i])};
    // The colour already includes its alpha, so only the background is scaled: 100 at alpha 128
    // gives 100 + (255 * 127 + 127) / 255 = 227. The min catches colours larger than their alpha
    // permits.
    for (int c = 0; c < 3; ++c)
      image->pixels[i * 3 + size_t(c)] = uint8_t(std::min(255u, rgb[c] + (kBackground[c] * (255 - a) + 127) / 255));
  }
  return image;
}

// ---- WebP ----

Result<RgbImage> decode_webp(std::span<const uint8_t> bytes) {
  int width = 0, height = 0;
  // Reads just the header, so the size is checked before any pixel is decoded.
  if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height)) return fail("Failed to decode WebP image: not a WebP file");
  auto image = allocate_image(uint64_t(std::max(width, 0)), uint64_t(std::max(height, 0)));
  if (!image) return std::unexpected(image.error());
  std::vector<uint8_t> rgba(size_t(image->width) * image->height * 4);
  // Passing the buffer's size and stride lets libwebp refuse a picture that would not fit.
  if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), rgba.data(), rgba.size(), int(image->width) * 4))
    return fail("Failed to decode WebP image: unreadable pixel data");
  blend_rgba(rgba.data(), *image);
  return image;
}

// ---- BMP ----

uint32_t le32(std::span<const uint8_t> b, size_t at) {
  // Built byte by byte, so the host's byte order does not matter. There is no bounds check:
  // callers ensure that at + 3 lies inside `b`.
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t le16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// Uncompressed BMP of 8 (with palette), 24 or 32 bits per pixel, bottom-up or top-down.
Result<RgbImage> decode_bmp(std::span<const uint8_t> b) {
  // 54 bytes are the 14-byte file header plus the 40-byte info header, which covers the fixed
  // header fields read below, the last ending at byte 50.
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return fail("Failed to decode BMP image: not a BMP file");
  const uint32_t offset = le32(b, 10);
  const uint32_t header = le32(b, 14);
  // The sum is made in 64 bits so that a huge header size cannot wrap past the test; the later 14
  // + header relies on this.
  if (header < 40 || 14 + uint64_t(header) > b.size()) return fail("Failed to decode BMP image: unsupported header");
  const int32_t width = int32_t(le32(b, 18));
  const int32_t raw_height = int32_t(le32(b, 22));
  const uint16_t bits = le16(b, 28);
  const uint32_t compression = le32(b, 30);
  if (!(compression == 0 || (compression == 3 && bits == 32)) || (bits != 8 && bits != 24 && bits != 32))
    return fail("Failed to decode BMP image: unsupported format (" + std::to_string(bits) + " bits, compression " +
                std::to_string(compression) + ")");
  if (width <= 0 || raw_height == 0 || raw_height == INT32_MIN)
    return fail("Failed to decode BMP image: invalid dimensions");
  // A negative height means that the top row is stored first: -5 is five rows from the top, 5 is
  // five rows from the bottom.
  const bool top_down = raw_height < 0;
  const uint64_t height = uint64_t(top_down ? -int64_t(raw_height) : raw_height);
  auto image = allocate_image(uint64_t(width), height);
  if (!image) return std::unexpected(image.error());
  // Rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits take 15 bytes, and (120 + 31) /
  // 32 * 4 gives 16.
  const uint64_t stride = (uint64_t(bits) * uint64_t(width) + 31) / 32 * 4;
  // `offset` is tested first so that the subtraction cannot wrap. Past this point every row lies
  // inside the file, and the loop below needs no checks of its own.
  if (offset > b.size() || stride * height > b.size() - offset) return fail("Failed to decode BMP image: truncated pixel data");
  uint32_t palette_count = 0;
  size_t palette_at = 14 + header;
  if (bits == 8) {
    palette_count = le32(b, 46);
    // A count of 0 stands for the full 256 entries, and larger counts are cut to what an 8-bit
    // index can reach.
    if (palette_count == 0 || palette_count > 256) palette_count = 256;
    // The palette has to end before the pixels begin, which also keeps it inside the file, as
    // `offset` is.
    if (palette_at + size_t(palette_count) * 4 > offset) return fail("Failed to decode BMP image: truncated palette");
  }
  for (uint64_t row = 0; row < height; ++row) {
    const uint8_t* src = b.data() + offset + row * stride;
    // In a bottom-up file of 4 rows, stored row 0 lands at y = 3.
    const uint32_t y = uint32_t(top_down ? row : height - 1 - row);
    for (uint32_t x = 0; x < image->width; ++x) {
      uint8_t* p = image->at(x, y);
      const uint8_t* bgr;
      if (bits == 8) {
        // An index beyond a short palette takes its last entry instead of reading past it.
        const uint32_t index = std::min<uint32_t>(src[x], palette_count - 1);
        bgr = b.data() + palette_at + size_t(index) * 4;
      } else {
        // Steps of 3 or 4 bytes; the fourth byte of a 32-bit pixel is ignored.
        bgr = src + size_t(x) * (bits / 8);
      }
      // Both palette entries and direct pixels are stored blue first, so the order is reversed
      // here.
      p[0] = bgr[2];
      p[1] = bgr[1];
      p[2] = bgr[0];
    }
  }
  return image;
}

}  // namespace

// Goes by the name alone, in any case of letters; a path accepted here can still fail to decode.
bool is_image_path(const std::filesystem::path& path) {
  static constexpr std::string_view kImages[] = {"jpeg", "jpg", "png", "gif", "bmp", "tif", "tiff", "webp"};
  const std::string ext = lower_extension(path);
  return std::ranges::find(kImages, ext) != std::end(kImages);
}

Result<RgbImage> decode_image_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  // The decoder is the one of the file's content, whatever its name; the extension chooses only
  // for content that no decoder recognises (whose decoder then says what is wrong with it).
  using image_header::ImageFormat;
  ImageFormat format = image_header::sniff_format(*bytes);
  // OpenEXR has no decoder here, so such content is handled like unknown content and the extension
  // decides.
  if (format == ImageFormat::Unknown || format == ImageFormat::OpenExr) {
    const std::string ext = lower_extension(path);
    format = ext == "jpg" || ext == "jpeg" ? ImageFormat::Jpeg
             : ext == "png"                ? ImageFormat::Png
             : ext == "gif"                ? ImageFormat::Gif
             : ext == "bmp"                ? ImageFormat::Bmp
             : ext == "tif" || ext == "tiff" ? ImageFormat::Tiff
             : ext == "webp"               ? ImageFormat::WebP
                                           : ImageFormat::Unknown;
  }
  // Stays as the answer for the formats that leave the switch without decoding.
  Result<RgbImage> image = fail("Unsupported image format: " + path.string());
  switch (format) {
    case ImageFormat::Jpeg: image = decode_jpeg(*bytes); break;
    case ImageFormat::Png: image = decode_png(*bytes); break;
    case ImageFormat::Gif: image = decode_gif(*bytes); break;
    case ImageFormat::Bmp: image = decode_bmp(*bytes); break;
    case ImageFormat::Tiff: image = decode_tiff(*bytes); break;
    case ImageFormat::WebP: image = decode_webp(*bytes); break;
    case ImageFormat::OpenExr:
    case ImageFormat::Unknown: break;
  }
  if (!image) return image;
  // Shown the way up its EXIF record asks, as every viewer shows it.
  image_header::apply_orientation(image->pixels, image->width, image->height, 3,
                                  image_header::recorded_orientation(*bytes));
  return image;
}

Result<std::vector<uint8_t>> encode_jpeg(const RgbImage& image, int quality) {
  // An empty picture is refused before libjpeg starts, since at() would index into an empty
  // vector.
  if (auto ok = check_image_size(image.width, image.height); !ok) return std::unexpected(ok.error());
  jpeg_compress_struct info{};
  JpegErrors errors{};
  info.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = jpeg_fail;
  errors.mgr.emit_message = jpeg_quiet;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const bool ok = jpeg_encode_into(&info, &errors, &image, quality, &buffer, &size);
  std::vector<uint8_t> out;
  // The result is copied into a vector because libjpeg's buffer comes from malloc and is released
  // with free.
  if (ok) out.assign(buffer, buffer + size);
  std::free(buffer);
  if (!ok) return fail(std::string("Failed to encode JPEG image: ") + errors.message);
  return out;
}

}  // namespace ostrel::thumbnail
