/*
 * Turns an image file or a video into a JPEG thumbnail that fits a given box. An image is decoded
 * and goes straight to fitting and encoding. Any other path goes through a frame source, which is
 * moved to the asked time and searched for a frame; that frame is converted to RGB, cropped,
 * turned and mirrored before it joins the same fitting step. The first step that fails ends the
 * work, and its error is returned. A caller may supply its own opener; without one the decoder is
 * used.
 */
#include "ostrel/thumbnail/thumbnail.hpp"

#include "ostrel/thumbnail/decoder_frames.hpp"
#include "fail.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrel::thumbnail {

namespace {

constexpr int kJpegQuality = 90;
// Counts every sample read, video or not, so a source without an end cannot keep the search going.
constexpr int kMaxSamplesSearched = 100;

using detail::fail;

// Rounds half away from zero into a u32, saturating; NaN and negatives give 0.
uint32_t round_u32(float v) {
  if (std::isnan(v) || v <= 0) return 0;
  const float r = std::round(v);
  // The largest u32 becomes 4294967296 as a float, one more than fits, so equality has to saturate
  // as well.
  if (r >= float(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return uint32_t(r);
}

Result<Thumbnail> fit_and_encode(const RgbImage& picture, uint32_t max_width, uint32_t max_height) {
  const auto [w, h] = fit_within(picture.width, picture.height, max_width, max_height);
  // Rounding or an empty box can give a side of 0, which must be refused here because the resize
  // divides by the output size.
  if (auto ok = check_image_size(w, h); !ok)
    return fail("Thumbnail size " + std::to_string(w) + "x" + std::to_string(h) + " for a box of " +
                std::to_string(max_width) + "x" + std::to_string(max_height) + " is not supported");
  RgbImage resized = resize_lanczos3(picture, w, h);
  auto bytes = encode_jpeg(resized, kJpegQuality);
  if (!bytes) return std::unexpected(bytes.error());
  return Thumbnail{ThumbnailFormat::Jpeg, std::move(*bytes), w, h};
}

}  // namespace

std::string_view pixel_format_name(FramePixelFormat format) {
  switch (format) {
    case FramePixelFormat::Bgra: return "BGRA";
    case FramePixelFormat::Rgba: return "RGBA";
    case FramePixelFormat::Nv12: return "NV12";
  }
  return "unknown";
}

std::pair<uint32_t, uint32_t> fit_within(uint32_t width, uint32_t height, uint32_t max_width, uint32_t max_height) {
  const float a = float(width) / float(height);
  const float box_w = float(max_width);
  const float box_h = float(max_height);
  // A picture wider in shape than the box takes its full width, any other its full height. For
  // 1920 x 1080 in 400 x 300, 1.78 exceeds 1.33, so the result is 400 x 225. Small pictures are
  // enlarged: 100 x 50 becomes 400 x 200.
  if (a > box_w / box_h) return {max_width, round_u32(box_w / a)};
  return {round_u32(a * box_h), max_height};
}

Result<VideoFrame> pick_thumbnail_frame(VideoFrameSource& source, double time) {
  std::optional<VideoFrame> candidate;
  for (int i = 0; i < kMaxSamplesSearched; ++i) {
    auto next = source.next_sample();
    if (!next) return std::unexpected(next.error());
    if (std::holds_alternative<EndOfInput>(*next)) break;
    auto* frame = std::get_if<VideoFrame>(&*next);
    if (!frame) continue;
    // Strictly later: with frames at 0.0 and 0.1 and a time of 0, the one at 0.1 is returned.
    // Earlier frames are kept as the fallback for when the input or the search ends.
    if (frame->time > time) return std::move(*frame);
    candidate = std::move(*frame);
  }
  if (!candidate) return fail("no video sample found");
  return std::move(*candidate);
}

Result<Thumbnail> frame_to_thumbnail(const VideoFrame& frame, uint32_t max_width, uint32_t max_height,
                                     int32_t rotation, bool mirror) {
  if (frame.format != FramePixelFormat::Bgra && frame.format != FramePixelFormat::Rgba)
    return fail("Unsupported format: " + std::string(pixel_format_name(frame.format)));
  if (frame.planes.empty()) return fail("Video sample has no pixel data");
  // The plane comes from a decoder or another process: its size is checked before any read.
  const FramePlane& plane = frame.planes[0];
  auto picture = allocate_image(frame.width, frame.height);
  if (!picture) return std::unexpected(picture.error());
  const size_t row_bytes = size_t(frame.width) * 4;
  // The last row needs no padding after it. For 1920 x 1080 with 7744 bytes per row, 1079 * 7744 +
  // 7680 = 8363456 bytes are enough. The height cannot be 0 here, since allocate_image has refused
  // that, so the subtraction does not wrap.
  if (plane.bytes_per_row < row_bytes ||
      plane.data.size() < (size_t(frame.height) - 1) * plane.bytes_per_row + row_bytes)
    return fail("Video sample pixel data is smaller than its frame size");
  const bool bgra = frame.format == FramePixelFormat::Bgra;
  for (uint32_t y = 0; y < frame.height; ++y) {
    const uint8_t* row = plane.data.data() + size_t(y) * plane.bytes_per_row;
    for (uint32_t x = 0; x < frame.width; ++x) {
      const uint8_t* px = row + size_t(x) * 4;
      uint8_t* out = picture->at(x, y);
      out[0] = bgra ? px[2] : px[0];
      out[1] = px[1];
      out[2] = bgra ? px[0] : px[2];
    }
  }
  RgbImage image = std::move(*picture);
  if (frame.content_bounds) {
    const auto [cw, ch] = *frame.content_bounds;
    const uint32_t w = std::min(frame.width, cw);
    const uint32_t h = std::min(frame.height, ch);
    // Cropping comes before the turn because the bounds are compared with the unturned frame.
    // Bounds with a zero side are ignored.
    if (w > 0 && h > 0 && (cw < frame.width || ch < frame.height)) image = crop_top_left(image, w, h);
  }
  int turn = rotation % 360;
  // The remainder keeps its sign, so -90 becomes 270 here, an angle that rotate_clockwise acts on.
  if (turn < 0) turn += 360;
  image = rotate_clockwise(image, turn);
  // Done after the turn, so it swaps left and right of the picture as shown.
  if (mirror) image = flip_horizontal(image);
  return fit_and_encode(image, max_width, max_height);
}

Result<Thumbnail> compute_thumbnail(const ThumbnailArgs& args, const OpenVideoFrames& open_video) {
  if (is_image_path(args.path)) {
    auto image = decode_image_file(args.path);
    if (!image) return std::unexpected(image.error());
    return fit_and_encode(*image, args.max_width, args.max_height);
  }
  VideoFrameRequest request;
  request.path = args.path;
  request.max_dimension = std::max(args.max_width, args.max_height);
  auto source = open_video ? open_video(request) : decoder_video_frames()(request);
  if (!source) return std::unexpected(source.error());
  if (args.time > 0) {
    if (auto sought = (*source)->seek(args.time); !sought) return std::unexpected(sought.error());
  }
  auto frame = pick_thumbnail_frame(**source, args.time);
  if (!frame) return std::unexpected(frame.error());
  // Reduced in 64 bits first: the difference of two extreme rotations must not overflow.
  const int32_t turn = int32_t((int64_t(args.rotation.value_or(0)) - int64_t(frame->rotation)) % 360);
  // The frame's own rotation is subtracted from the asked one: 90 asked on a frame at 90 leaves 0,
  // and nothing asked on the same frame gives -90.
  return frame_to_thumbnail(*frame, args.max_width, args.max_height, turn, args.mirror);
}

}  // namespace ostrel::thumbnail
