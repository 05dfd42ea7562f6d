// The frame arithmetic of screen capture and the screen samples.
#include <fmt/format.h>
#include <tmmintrin.h>

#include <algorithm>
#include <cstring>

#include "ostrel/capture/screen.hpp"

namespace ostrel::capture {

Result<CropRect> capture_crop(uint32_t frame_width, uint32_t frame_height, const std::optional<ScreenCaptureRegion>& region) {
  if (frame_width < 2 || frame_height < 2) return fail("Frame too small to capture");
  if (!region) return CropRect{0, 0, frame_width & ~1u, frame_height & ~1u};
  // Clamp in 64 bits: x + width of two i32 values can overflow.
  const int64_t left = std::max<int64_t>(region->x, 0);
  const int64_t top = std::max<int64_t>(region->y, 0);
  const int64_t right = std::min<int64_t>(int64_t(region->x) + region->width, frame_width);
  const int64_t bottom = std::min<int64_t>(int64_t(region->y) + region->height, frame_height);
  if (right - left < 2 || bottom - top < 2) return fail("Capture region is outside the frame");
  return CropRect{int32_t(left), int32_t(top), uint32_t(right - left) & ~1u, uint32_t(bottom - top) & ~1u};
}

namespace {

// One row: `count` pixels from `src` to `dst` (the same memory when in place), opaque, red and
// blue exchanged when `swap`.
void opaque_row_scalar(const uint32_t* src, uint32_t* dst, size_t count, bool swap) {
  for (size_t c = 0; c < count; ++c) {
    const uint32_t p = src[c];
    dst[c] = swap ? 0xFF000000u | ((p & 0xFFu) << 16) | (p & 0xFF00u) | ((p >> 16) & 0xFFu) : p | 0xFF000000u;
  }
}

__attribute__((target("ssse3"))) void opaque_row_ssse3(const uint32_t* src, uint32_t* dst, size_t count, bool swap) {
  const __m128i alpha = _mm_set1_epi32(int32_t(0xFF000000u));
  const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  size_t c = 0;
  for (; c + 4 <= count; c += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + c));
    if (swap) v = _mm_shuffle_epi8(v, order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + c), _mm_or_si128(v, alpha));
  }
  opaque_row_scalar(src + c, dst + c, count - c, swap);
}

void opaque_row(const uint32_t* src, uint32_t* dst, size_t count, bool swap) {
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) {
    opaque_row_ssse3(src, dst, count, swap);
  } else {
    opaque_row_scalar(src, dst, count, swap);
  }
}

}  // namespace

void make_opaque_in_place(std::span<uint8_t> pixels, bool swap) {
  auto* p = reinterpret_cast<uint32_t*>(pixels.data());
  opaque_row(p, p, pixels.size() / 4, swap);
}

void copy_opaque(std::span<const uint8_t> src, uint8_t* dst, bool swap) {
  opaque_row(reinterpret_cast<const uint32_t*>(src.data()), reinterpret_cast<uint32_t*>(dst), src.size() / 4, swap);
}

Result<std::shared_ptr<const ScreenCaptureSample>> screen_capture_sample_in(
    shared_pool::SharedBuffer buffer, uint32_t width, uint32_t height, Time time, sample::VideoPixelFormat format,
    std::optional<sample::VideoContentBounds> content) {
  if (format == sample::VideoPixelFormat::NV12) return fail("Unsupported format");
  if (width == 0 || height == 0 || width > 16384 || height > 16384 || buffer.len() != size_t(width) * height * 4) {
    return fail(fmt::format("Invalid sample size {}x{}", width, height));
  }
  if (content && (content->width == 0 || content->height == 0)) content.reset();
  std::optional<sample::VideoSampleMetadata> metadata;
  if (content) metadata = sample::VideoSampleMetadata{content};
  const uint32_t size = width * height * 4;
  return std::make_shared<const ScreenCaptureSample>(
      std::move(buffer), width, height, time, format,
      std::vector<sample::VideoSamplePacketSharedDataPlane>{{0, size, width * 4}}, 0, metadata);
}

Result<std::shared_ptr<const ScreenCaptureSample>> screen_capture_sample_new(
    const uint8_t* src, uint32_t src_stride, uint32_t src_columns, uint32_t src_rows, uint32_t width, uint32_t height,
    Time time, sample::VideoPixelFormat format, std::optional<sample::VideoContentBounds> content, const SharedPool& pool) {
  if (format == sample::VideoPixelFormat::NV12) return fail("Unsupported format");
  if (width == 0 || height == 0 || width > 16384 || height > 16384) {
    return fail(fmt::format("Invalid sample size {}x{}", width, height));
  }
  const uint32_t columns = std::min(src_columns, width);
  const uint32_t rows = std::min(src_rows, height);
  if (rows > 0 && uint64_t(src_stride) < uint64_t(columns) * 4) return fail("Source rows shorter than the sample");
  const uint32_t bytes_per_row = width * 4;
  const uint32_t size = bytes_per_row * height;  // at most 16384 x 16384 x 4 bytes
  auto buffer = shared_pool::shared_pool_allocate(pool, size);
  if (!buffer) return std::unexpected(Error(buffer.error().message).context("Failed to allocate a pool buffer"));
  auto out = buffer->data_mut();
  const bool swap = format == sample::VideoPixelFormat::RGBA;
  for (uint32_t row = 0; row < height; ++row) {
    auto* dst = reinterpret_cast<uint32_t*>(out.data() + size_t(row) * bytes_per_row);
    uint32_t filled = 0;
    if (row < rows) {
      opaque_row(reinterpret_cast<const uint32_t*>(src + size_t(row) * src_stride), dst, columns, swap);
      filled = columns;
    }
    for (uint32_t c = filled; c < width; ++c) dst[c] = 0xFF000000u;
  }
  if (content && (content->width == 0 || content->height == 0)) content.reset();
  std::optional<sample::VideoSampleMetadata> metadata;
  if (content) metadata = sample::VideoSampleMetadata{content};
  return std::make_shared<const ScreenCaptureSample>(
      std::move(*buffer), width, height, time, format,
      std::vector<sample::VideoSamplePacketSharedDataPlane>{{0, size, bytes_per_row}}, 0, metadata);
}

Result<FrameThrottle> FrameThrottle::make(uint32_t frame_rate) {
  if (frame_rate == 0) return fail("Frame rate must be positive");
  FrameThrottle t;
  t.min_interval_ = std::chrono::nanoseconds(int64_t(1e9 / (double(frame_rate) * 1.15)));
  t.rate_ = frame_rate;
  return t;
}

bool FrameThrottle::keep(Clock::time_point t) {
  if (last_kept_ && t - *last_kept_ < min_interval_) return false;
  if (last_seen_ && t > *last_seen_) {
    // Whole seconds at most: the budget holds two frames anyway, and the product stays small.
    const int64_t elapsed = std::min<int64_t>((t - *last_seen_).count(), kFrameCost);
    budget_ = std::min(budget_ + elapsed * rate_, 2 * kFrameCost);
  }
  if (!last_seen_ || t > *last_seen_) last_seen_ = t;
  if (budget_ < kFrameCost) return false;
  budget_ -= kFrameCost;
  last_kept_ = t;
  return true;
}

std::optional<FrameThrottle::Clock::time_point> FrameThrottle::next_allowed() const {
  if (!last_kept_) return std::nullopt;
  Clock::time_point at = *last_kept_ + min_interval_;
  if (budget_ < kFrameCost && last_seen_) {
    const int64_t wait = (kFrameCost - budget_ + rate_ - 1) / rate_;  // rounded up: then the budget suffices
    at = std::max(at, *last_seen_ + std::chrono::nanoseconds(wait));
  }
  return at;
}

std::optional<std::string> FrameStats::arrived(std::chrono::steady_clock::time_point now, const std::string& name,
                                               uint32_t frame_rate) {
  ++frames;
  const auto elapsed = now - since;
  if (elapsed < std::chrono::seconds(2)) return std::nullopt;
  const double secs = std::chrono::duration<double>(elapsed).count();
  std::string line = fmt::format(
      "Screen capture stats: source={}, total_frames={}, skipped_frames={}, capture_rate={:.2f} fps, target_fps={}", name,
      frames, skipped_frames, double(frames) / secs, frame_rate);
  frames = 0;
  skipped_frames = 0;
  since = now;
  return line;
}

std::optional<float> refresher_decide(std::chrono::steady_clock::time_point now,
                                      std::optional<std::chrono::steady_clock::time_point> last_active,
                                      std::optional<std::chrono::steady_clock::time_point> last_refresh) {
  using std::chrono::seconds;
  if (last_refresh && std::chrono::duration_cast<seconds>(now - *last_refresh) < seconds(2)) return std::nullopt;
  if (!last_active) return -1.0f;
  const auto idle = now - *last_active;
  if (idle <= seconds(2)) return std::nullopt;
  return float(std::chrono::duration<double>(idle).count());
}

}  // namespace ostrel::capture
