// Frames per channel, views per window, and the software compositor of a window's views.
#include "ostrel/window/framebuffer.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace ostrel::window {

namespace {

bool fb_channel_less(const FramebufferView& a, const FramebufferView& b) { return a.channel < b.channel; }

// A plane of `rows` rows of `row_bytes` bytes each must fit its buffer.
std::expected<void, std::string> fb_check_plane(const FramePlane& plane, uint32_t row_bytes, uint32_t rows,
                                                std::string_view prefix) {
  if (plane.bytes_per_row < row_bytes) {
    return std::unexpected(fmt::format("{} source buffer too small for requested dimensions", prefix));
  }
  const uint64_t needed = static_cast<uint64_t>(plane.bytes_per_row) * (rows - 1) + row_bytes;
  if (!plane.data || plane.length < needed) {
    return std::unexpected(fmt::format("{} source buffer too small (need {}, have {})", prefix, needed, plane.length));
  }
  return {};
}

// x * a / 255 rounded to the nearest, exactly as (x * a + 127) / 255 for bytes, without a
// division or a branch (an opaque pixel keeps its value), so that loops vectorise.
inline uint32_t fb_premultiply(uint32_t x, uint32_t a) {
  const uint32_t t = x * a + 128;
  return (t + (t >> 8)) >> 8;
}

inline void fb_store(uint8_t* out, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  r = fb_premultiply(r, a);
  g = fb_premultiply(g, a);
  b = fb_premultiply(b, a);
  out[0] = static_cast<uint8_t>(b);
  out[1] = static_cast<uint8_t>(g);
  out[2] = static_cast<uint8_t>(r);
  out[3] = static_cast<uint8_t>(a);
}

inline int fb_clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// BT.601 studio range in 10-bit fixed point (1.164, 1.596, 0.392, 0.813, 2.017), 128 as the
// chroma centre.
inline void fb_store_nv12(uint8_t* out, int yy, int uu, int vv) {
  const int c = (yy - 16) * 1192;
  const int d = uu - 128;
  const int e = vv - 128;
  out[0] = static_cast<uint8_t>(fb_clamp255((c + 2065 * d + 512) >> 10));
  out[1] = static_cast<uint8_t>(fb_clamp255((c - 401 * d - 833 * e + 512) >> 10));
  out[2] = static_cast<uint8_t>(fb_clamp255((c + 1634 * e + 512) >> 10));
  out[3] = 255;
}

}  // namespace

int32_t normalise_rotation(int32_t degrees) { return ((degrees % 360) + 360) % 360; }

Rgba8 clear_colour(bool dark) { return dark ? Rgba8{10, 10, 10, 255} : Rgba8{255, 255, 255, 255}; }

Rgba8 view_background_colour(bool dark) {
  // (0.96484375, 0.973, 0.96484375) in the light theme.
  return dark ? Rgba8{23, 23, 23, 255} : Rgba8{246, 248, 246, 255};
}

Rgba8 nv12_to_rgb(uint8_t y, uint8_t u, uint8_t v) {
  uint8_t out[4];
  fb_store_nv12(out, y, u, v);
  return Rgba8{out[2], out[1], out[0], out[3]};
}

void FramebufferTextures::set_surface_channels(uint64_t surface, const std::vector<std::string>& channels) {
  for (auto& [name, users] : users_) users.erase(surface);
  for (const auto& channel : channels) users_[channel].insert(surface);
  for (auto it = users_.begin(); it != users_.end();) {
    if (it->second.empty() && textures_.erase(it->first) > 0) {
      it = users_.erase(it);
    } else {
      ++it;
    }
  }
}

std::expected<void, std::string> FramebufferTextures::update_framebuffer_data(const std::string& channel,
                                                                              FrameData frame) {
  if (users_.find(channel) == users_.end()) return {};
  uint32_t width = frame.width;
  uint32_t height = frame.height;
  if (frame.content_bounds) {
    width = std::min(frame.content_bounds->first, width) & ~1u;
    height = std::min(frame.content_bounds->second, height) & ~1u;
  }
  if (width == 0 || height == 0) return {};
  if (width > kMaxFrameSide || height > kMaxFrameSide) {
    return std::unexpected(fmt::format("Sample dimensions too large: {}x{}", width, height));
  }
  if (frame.format == FramePixelFormat::Nv12) {
    if (width % 2 != 0 || height % 2 != 0) {
      return std::unexpected(fmt::format("NV12 requires even dimensions, got {}x{}", width, height));
    }
    if (frame.planes.empty()) return std::unexpected(std::string("missing plane 0 (Y) for NV12"));
    if (frame.planes.size() < 2) return std::unexpected(std::string("missing plane 1 (UV) for NV12"));
    if (auto ok = fb_check_plane(frame.planes[0], width, height, "NV12 upload: Y"); !ok) return ok;
    if (auto ok = fb_check_plane(frame.planes[1], width, height / 2, "NV12 upload: UV"); !ok) return ok;
  } else {
    if (frame.planes.empty()) return std::unexpected(std::string("missing plane 0 for RGBA/BGRA"));
    if (auto ok = fb_check_plane(frame.planes[0], width * 4, height, "RGBA upload:"); !ok) return ok;
  }
  FrameTexture texture{frame.format, width, height, frame.rotation, std::move(frame)};
  textures_.insert_or_assign(channel, std::move(texture));
  return {};
}

const FrameTexture* FramebufferTextures::texture(std::string_view channel) const {
  const auto found = textures_.find(channel);
  return found == textures_.end() ? nullptr : &found->second;
}

std::vector<std::string> FramebufferTextures::channels() const {
  std::vector<std::string> out;
  for (const auto& [name, users] : users_) out.push_back(name);
  return out;
}

void FramebufferSurface::update_framebuffer_views(std::vector<FramebufferView> views, FramebufferTextures& textures) {
  std::stable_sort(views.begin(), views.end(), fb_channel_less);
  if (views.size() > kMaxFramebufferViews) views.resize(kMaxFramebufferViews);
  views_.clear();
  std::vector<std::string> channels;
  for (auto& view : views) {
    channels.push_back(view.channel);
    views_.insert_or_assign(view.channel, std::move(view));
  }
  textures.set_surface_channels(id_, channels);
}

std::vector<FramebufferView> FramebufferSurface::drawn_views() const {
  std::vector<FramebufferView> out;
  for (const auto& [channel, view] : views_) {
    if (out.size() == kMaxFramebufferViews) break;
    out.push_back(view);
  }
  return out;
}

ViewPlacement place_view(const FramebufferView& view, uint32_t texture_width, uint32_t texture_height,
                         int32_t texture_rotation, uint32_t target_width, uint32_t target_height) {
  ViewPlacement out;
  out.rotation_difference = view.rotation - texture_rotation;
  float tw = static_cast<float>(texture_width);
  float th = static_cast<float>(texture_height);
  const int32_t r = normalise_rotation(out.rotation_difference);
  if (r == 90 || r == 270) std::swap(tw, th);
  const float w = static_cast<float>(target_width);
  const float h = static_cast<float>(target_height);
  const float ox = static_cast<float>(view.x_ratio) * w;
  const float oy = static_cast<float>(view.y_ratio) * h;
  const float vw = static_cast<float>(view.width_ratio) * w;
  const float vh = static_cast<float>(view.height_ratio) * h;
  if (view.sizing_mode == ViewSizingMode::Fill) {
    out.origin_x = ox;
    out.origin_y = oy;
    out.size_x = vw;
    out.size_y = vh;
    const float ta = tw / th;
    const float va = vw / vh;
    if (ta > va) {
      const float sw = tw * vh / th;
      out.crop_x = (sw - vw) / sw;
    } else if (va > ta) {
      const float sh = th * vw / tw;
      out.crop_y = (sh - vh) / sh;
    }
  } else {
    const float s = std::min(vw / tw, vh / th);
    out.size_x = s * tw;
    out.size_y = s * th;
    out.origin_x = ox + 0.5f * (vw - out.size_x);
    out.origin_y = oy + 0.5f * (vh - out.size_y);
  }
  return out;
}

// ---- the compositor -----------------------------------------------------------------------------

// N-1 threads beside the caller; each compose hands every thread one band of rows.
class ComposerPool {
 public:
  explicit ComposerPool(size_t threads) {
    for (size_t i = 1; i < threads; ++i) workers_.emplace_back([this, i] { work(i); });
    count_ = std::max<size_t>(threads, 1);
  }
  ~ComposerPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    start_.notify_all();
    for (auto& worker : workers_) worker.join();
  }
  size_t count() const { return count_; }

  // Runs job(band) for every band 0..count-1; returns when all are done.
  void run(const std::function<void(size_t)>& job) {
    if (workers_.empty()) {
      job(0);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      job_ = &job;
      pending_ = workers_.size();
      ++generation_;
    }
    start_.notify_all();
    job(0);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
    job_ = nullptr;
  }

 private:
  void work(size_t band) {
    uint64_t seen = 0;
    for (;;) {
      const std::function<void(size_t)>* job = nullptr;
      {
        std::unique_lock lock(mutex_);
        start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        job = job_;
      }
      (*job)(band);
      {
        std::lock_guard lock(mutex_);
        --pending_;
      }
      done_.notify_one();
    }
  }

  std::vector<std::thread> workers_;
  size_t count_ = 1;
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  const std::function<void(size_t)>* job_ = nullptr;
  size_t pending_ = 0;
  uint64_t generation_ = 0;
  bool stopping_ = false;
};

namespace {

// Texel position in 16.16 fixed point: texture coordinate c of a texture `size` texels wide.
inline int64_t fb_fixed(float c, uint32_t size) {
  return static_cast<int64_t>(std::floor((static_cast<double>(c) * size - 0.5) * 65536.0));
}

// The two neighbouring texels of a fixed-point position, wrapped as the repeat addressing does,
// and the weight of the second (0..256). Positions of coordinates within [0, 1] are at most one
// texel outside the texture, which the branches handle; others take the remainder.
struct FbTap {
  uint32_t i0, i1, w;
};
inline FbTap fb_tap(int64_t fixed, uint32_t size) {
  int64_t i = fixed >> 16;
  const auto w = static_cast<uint32_t>((fixed & 0xffff) >> 8);
  const auto n = static_cast<int64_t>(size);
  if (i < 0 || i >= n) [[unlikely]] {
    i %= n;
    if (i < 0) i += n;
  }
  int64_t j = i + 1 == n ? 0 : i + 1;
  if (w == 255) {
    // Within 1/256 of the next texel: that texel alone (a change below one step of the weights,
    // which makes unscaled pictures copy texel for texel).
    i = j;
    j = i + 1 == n ? 0 : i + 1;
    return {static_cast<uint32_t>(i), static_cast<uint32_t>(j), 0};
  }
  return {static_cast<uint32_t>(i), static_cast<uint32_t>(j), w};
}

inline uint32_t fb_lerp2(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t wx, uint32_t wy) {
  const uint32_t top = a * (256 - wx) + b * wx;
  const uint32_t bottom = c * (256 - wx) + d * wx;
  return (top * (256 - wy) + bottom * wy + 32768) >> 16;
}

struct FbViewJob {
  ViewPlacement placement;
  int32_t rotation = 0;  // normalised rotation difference
  bool mirrored = false;
  const FrameTexture* texture = nullptr;  // null: the 1x1 black placeholder
  // Pixel rectangle the view covers (pixel centres inside the view).
  int32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  // Columns whose u lies within [0, 1]: the picture; the rest of the view is background.
  int32_t in0 = 0, in1 = 0;
  // With a quarter turn the coordinate that changes along an output row is t (texture rows).
  bool swapped = false;
  // Taps of the coordinate along the row for every picture column (luma or RGBA, and chroma).
  std::vector<FbTap> along;
  std::vector<FbTap> along_chroma;
  // Every along tap hits one texel, the next one for each column: the row is copied.
  bool along_identity = false;
  // With that, the chroma taps of the columns are the half-resolution pattern (an even column
  // 3/4 of its chroma texel and 1/4 of the one before, an odd one 3/4 and 1/4 of the one after),
  // up to one step of the weights.
  bool chroma_halves = false;
};

float fb_u_at(const FbViewJob& job, int32_t x) {
  const auto& p = job.placement;
  const float u = (static_cast<float>(x) + 0.5f - p.origin_x) / p.size_x;
  return (1.0f - p.crop_x) * u + 0.5f * p.crop_x;
}

float fb_v_at(const FbViewJob& job, int32_t y) {
  const auto& p = job.placement;
  const float v = (static_cast<float>(y) + 0.5f - p.origin_y) / p.size_y;
  return (1.0f - p.crop_y) * v + 0.5f * p.crop_y;
}

// After mirror and rotation, (s, t) of view coordinates (u, v): r = 90 gives (v, 1 - u), 180
// (1 - u, 1 - v), 270 (1 - v, u). The coordinate taken from u runs along an output row.
float fb_along(const FbViewJob& job, float u) {
  if (job.mirrored) u = 1.0f - u;
  switch (job.rotation) {
    case 90: return 1.0f - u;   // t
    case 180: return 1.0f - u;  // s
    case 270: return u;         // t
    default: return u;          // s
  }
}
float fb_cross(const FbViewJob& job, float v) {
  switch (job.rotation) {
    case 90: return v;          // s
    case 180: return 1.0f - v;  // t
    case 270: return 1.0f - v;  // s
    default: return v;          // t
  }
}

void fb_prepare(FbViewJob& job) {
  job.swapped = job.rotation == 90 || job.rotation == 270;
  job.in0 = job.x0;
  while (job.in0 < job.x1 && !(fb_u_at(job, job.in0) >= 0.0f)) ++job.in0;
  job.in1 = job.in0;
  while (job.in1 < job.x1 && fb_u_at(job, job.in1) >= 0.0f && fb_u_at(job, job.in1) <= 1.0f) ++job.in1;
  if (!job.texture) return;
  const auto& tex = *job.texture;
  const uint32_t size = job.swapped ? tex.height : tex.width;
  job.along.reserve(static_cast<size_t>(job.in1 - job.in0));
  for (int32_t x = job.in0; x < job.in1; ++x) {
    const float a = fb_along(job, fb_u_at(job, x));
    job.along.push_back(fb_tap(fb_fixed(a, size), size));
    if (tex.format == FramePixelFormat::Nv12) job.along_chroma.push_back(fb_tap(fb_fixed(a, size / 2), size / 2));
  }
  job.along_identity = !job.along.empty();
  for (size_t i = 0; i < job.along.size() && job.along_identity; ++i) {
    job.along_identity = job.along[i].w == 0 && job.along[i].i0 == job.along[0].i0 + i;
  }
  if (job.along_identity && tex.format == FramePixelFormat::Nv12 && size % 2 == 0) {
    const uint32_t half = size / 2;
    job.chroma_halves = true;
    for (size_t i = 0; i < job.along_chroma.size() && job.chroma_halves; ++i) {
      const uint32_t c = job.along[0].i0 + static_cast<uint32_t>(i);
      const uint32_t j = c / 2;
      const uint32_t i0 = c % 2 == 0 ? (j == 0 ? half - 1 : j - 1) : j;
      const uint32_t i1 = i0 + 1 == half ? 0 : i0 + 1;
      const FbTap& t = job.along_chroma[i];
      // Weights one step off are the rounding of the coordinates, which the pairs leave out.
      const int expected = c % 2 == 0 ? 192 : 64;
      job.chroma_halves = t.i0 == i0 && t.i1 == i1 && std::abs(static_cast<int>(t.w) - expected) <= 1;
    }
  }
}

inline uint8_t* fb_fill(uint8_t* out, int32_t count, Rgba8 colour) {
  for (int32_t i = 0; i < count; ++i, out += 4) fb_store(out, colour.r, colour.g, colour.b, colour.a);
  return out;
}

// One row of picture pixels. Texture rows come from the cross tap (no quarter turn) or from the
// along taps (quarter turn); texture columns from the other one.
template <bool Swapped>
void fb_picture_row(const FbViewJob& job, float v, uint8_t* out) {
  const FrameTexture& tex = *job.texture;
  const uint32_t cross_size = Swapped ? tex.width : tex.height;
  const FbTap cross = fb_tap(fb_fixed(fb_cross(job, v), cross_size), cross_size);
  const int32_t count = job.in1 - job.in0;
  if (tex.format == FramePixelFormat::Nv12) {
    const auto& yp = tex.frame.planes[0];
    const auto& uvp = tex.frame.planes[1];
    const FbTap cross_c = fb_tap(fb_fixed(fb_cross(job, v), cross_size / 2), cross_size / 2);
    for (int32_t i = 0; i < count; ++i, out += 4) {
      const FbTap& a = job.along[static_cast<size_t>(i)];
      const FbTap& ac = job.along_chroma[static_cast<size_t>(i)];
      const FbTap& col = Swapped ? cross : a;
      const FbTap& row = Swapped ? a : cross;
      const FbTap& col_c = Swapped ? cross_c : ac;
      const FbTap& row_c = Swapped ? ac : cross_c;
      const uint8_t* r0 = yp.data + static_cast<size_t>(row.i0) * yp.bytes_per_row;
      const uint8_t* r1 = yp.data + static_cast<size_t>(row.i1) * yp.bytes_per_row;
      const int yy = static_cast<int>(fb_lerp2(r0[col.i0], r0[col.i1], r1[col.i0], r1[col.i1], col.w, row.w));
      const uint8_t* c0 = uvp.data + static_cast<size_t>(row_c.i0) * uvp.bytes_per_row;
      const uint8_t* c1 = uvp.data + static_cast<size_t>(row_c.i1) * uvp.bytes_per_row;
      const uint32_t k0 = col_c.i0 * 2;
      const uint32_t k1 = col_c.i1 * 2;
      const int uu = static_cast<int>(fb_lerp2(c0[k0], c0[k1], c1[k0], c1[k1], col_c.w, row_c.w));
      const int vv = static_cast<int>(fb_lerp2(c0[k0 + 1], c0[k1 + 1], c1[k0 + 1], c1[k1 + 1], col_c.w, row_c.w));
      fb_store_nv12(out, yy, uu, vv);
    }
    return;
  }
  const auto& plane = tex.frame.planes[0];
  const bool rgba = tex.format == FramePixelFormat::Rgba;
  for (int32_t i = 0; i < count; ++i, out += 4) {
    const FbTap& a = job.along[static_cast<size_t>(i)];
    const FbTap& col = Swapped ? cross : a;
    const FbTap& row = Swapped ? a : cross;
    const uint8_t* r0 = plane.data + static_cast<size_t>(row.i0) * plane.bytes_per_row;
    const uint8_t* r1 = plane.data + static_cast<size_t>(row.i1) * plane.bytes_per_row;
    const uint8_t* p00 = r0 + col.i0 * 4;
    const uint8_t* p01 = r0 + col.i1 * 4;
    const uint8_t* p10 = r1 + col.i0 * 4;
    const uint8_t* p11 = r1 + col.i1 * 4;
    uint32_t ch[4];
    for (int k = 0; k < 4; ++k) ch[k] = fb_lerp2(p00[k], p01[k], p10[k], p11[k], col.w, row.w);
    if (rgba) {
      fb_store(out, ch[0], ch[1], ch[2], ch[3]);
    } else {
      fb_store(out, ch[2], ch[1], ch[0], ch[3]);
    }
  }
}

// Blends two texture rows into one: (a (256 - w) + b w + 128) / 256 for every byte.
void fb_blend_rows(const uint8_t* a, const uint8_t* b, uint32_t w, size_t count, uint16_t* out) {
  const auto wa = static_cast<uint16_t>(256 - w);
  const auto wb = static_cast<uint16_t>(w);
  for (size_t i = 0; i < count; ++i) {
    out[i] = static_cast<uint16_t>((a[i] * wa + b[i] * wb + 128) >> 8);
  }
}

inline uint32_t fb_lerp1(uint32_t a, uint32_t b, uint32_t w) { return (a * (256 - w) + b * w + 128) >> 8; }

// A row without a quarter turn: the two texture rows are blended once, then each pixel blends
// two neighbours of that row.
void fb_picture_row_separable(const FbViewJob& job, float v, uint8_t* out, std::vector<uint16_t>& scratch) {
  const FrameTexture& tex = *job.texture;
  const float c = fb_cross(job, v);
  const FbTap row = fb_tap(fb_fixed(c, tex.height), tex.height);
  const int32_t count = job.in1 - job.in0;
  if (tex.format == FramePixelFormat::Nv12) {
    const auto& yp = tex.frame.planes[0];
    const auto& uvp = tex.frame.planes[1];
    const FbTap row_c = fb_tap(fb_fixed(c, tex.height / 2), tex.height / 2);
    scratch.resize(static_cast<size_t>(tex.width) * 2);
    uint16_t* luma = scratch.data();
    uint16_t* chroma = scratch.data() + tex.width;
    fb_blend_rows(uvp.data + static_cast<size_t>(row_c.i0) * uvp.bytes_per_row,
                  uvp.data + static_cast<size_t>(row_c.i1) * uvp.bytes_per_row, row_c.w, tex.width, chroma);
    if (row.w == 0 && job.along_identity) {
      // Unscaled luma: straight from the texture row.
      const uint8_t* y_row = yp.data + static_cast<size_t>(row.i0) * yp.bytes_per_row + job.along[0].i0;
      // The chroma of every column first, then the conversion in one branch-free pass that the
      // compiler vectorises.
      scratch.resize(static_cast<size_t>(tex.width) * 2 + static_cast<size_t>(count) * 2);
      chroma = scratch.data() + tex.width;
      uint16_t* us = scratch.data() + static_cast<size_t>(tex.width) * 2;
      uint16_t* vs = us + count;
      const auto general = [&](int32_t at) {
        const FbTap& ac = job.along_chroma[static_cast<size_t>(at)];
        const uint32_t k0 = ac.i0 * 2;
        const uint32_t k1 = ac.i1 * 2;
        us[at] = static_cast<uint16_t>(fb_lerp1(chroma[k0], chroma[k1], ac.w));
        vs[at] = static_cast<uint16_t>(fb_lerp1(chroma[k0 + 1], chroma[k1 + 1], ac.w));
      };
      int32_t i = 0;
      if (job.chroma_halves) {
        // Columns in pairs that share their chroma texels, from contiguous loads; the columns
        // before the first whole pair and after the last (where the taps wrap) take the general
        // form.
        const int32_t first = static_cast<int32_t>(job.along[0].i0);
        const int32_t half = static_cast<int32_t>(tex.width / 2);
        while (i < count && ((first + i) % 2 != 0 || (first + i) / 2 < 1)) general(i++);
        const int32_t j0 = (first + i) / 2;
        const int32_t pairs = std::max(0, std::min((count - i) / 2, half - 1 - j0));
        const uint16_t* cp = chroma + static_cast<ptrdiff_t>(j0 - 1) * 2;
        uint16_t* uo = us + i;
        uint16_t* vo = vs + i;
        for (int32_t p = 0; p < pairs; ++p) {
          const uint16_t* q = cp + p * 2;
          uo[p * 2] = static_cast<uint16_t>((q[0] * 64u + q[2] * 192u + 128u) >> 8);
          vo[p * 2] = static_cast<uint16_t>((q[1] * 64u + q[3] * 192u + 128u) >> 8);
          uo[p * 2 + 1] = static_cast<uint16_t>((q[2] * 192u + q[4] * 64u + 128u) >> 8);
          vo[p * 2 + 1] = static_cast<uint16_t>((q[3] * 192u + q[5] * 64u + 128u) >> 8);
        }
        i += pairs * 2;
      }
      for (; i < count; ++i) general(i);
      for (int32_t i = 0; i < count; ++i) {
        const int c = (int(y_row[i]) - 16) * 1192;
        const int d = int(us[i]) - 128;
        const int e = int(vs[i]) - 128;
        out[i * 4 + 0] = static_cast<uint8_t>(std::clamp((c + 2065 * d + 512) >> 10, 0, 255));
        out[i * 4 + 1] = static_cast<uint8_t>(std::clamp((c - 401 * d - 833 * e + 512) >> 10, 0, 255));
        out[i * 4 + 2] = static_cast<uint8_t>(std::clamp((c + 1634 * e + 512) >> 10, 0, 255));
        out[i * 4 + 3] = 255;
      }
      return;
    }
    fb_blend_rows(yp.data + static_cast<size_t>(row.i0) * yp.bytes_per_row,
                  yp.data + static_cast<size_t>(row.i1) * yp.bytes_per_row, row.w, tex.width, luma);
    for (int32_t i = 0; i < count; ++i, out += 4) {
      const FbTap& a = job.along[static_cast<size_t>(i)];
      const FbTap& ac = job.along_chroma[static_cast<size_t>(i)];
      const uint32_t k0 = ac.i0 * 2;
      const uint32_t k1 = ac.i1 * 2;
      fb_store_nv12(out, static_cast<int>(fb_lerp1(luma[a.i0], luma[a.i1], a.w)),
                    static_cast<int>(fb_lerp1(chroma[k0], chroma[k1], ac.w)),
                    static_cast<int>(fb_lerp1(chroma[k0 + 1], chroma[k1 + 1], ac.w)));
    }
    return;
  }
  const auto& plane = tex.frame.planes[0];
  const bool rgba_format = tex.format == FramePixelFormat::Rgba;
  if (row.w == 0 && job.along_identity) {
    // Unscaled: texel for texel from the texture row.
    const uint8_t* src = plane.data + static_cast<size_t>(row.i0) * plane.bytes_per_row + job.along[0].i0 * 4;
    for (int32_t i = 0; i < count; ++i, out += 4, src += 4) {
      if (rgba_format) {
        fb_store(out, src[0], src[1], src[2], src[3]);
      } else {
        fb_store(out, src[2], src[1], src[0], src[3]);
      }
    }
    return;
  }
  scratch.resize(static_cast<size_t>(tex.width) * 4);
  uint16_t* line = scratch.data();
  fb_blend_rows(plane.data + static_cast<size_t>(row.i0) * plane.bytes_per_row,
                plane.data + static_cast<size_t>(row.i1) * plane.bytes_per_row, row.w,
                static_cast<size_t>(tex.width) * 4, line);
  const bool rgba = tex.format == FramePixelFormat::Rgba;
  for (int32_t i = 0; i < count; ++i, out += 4) {
    const FbTap& a = job.along[static_cast<size_t>(i)];
    const uint16_t* p0 = line + a.i0 * 4;
    const uint16_t* p1 = line + a.i1 * 4;
    const uint32_t c0 = fb_lerp1(p0[0], p1[0], a.w);
    const uint32_t c1 = fb_lerp1(p0[1], p1[1], a.w);
    const uint32_t c2 = fb_lerp1(p0[2], p1[2], a.w);
    const uint32_t c3 = fb_lerp1(p0[3], p1[3], a.w);
    if (rgba) {
      fb_store(out, c0, c1, c2, c3);
    } else {
      fb_store(out, c2, c1, c0, c3);
    }
  }
}

void fb_draw_rows(const FbViewJob& job, bool dark, int32_t row_begin, int32_t row_end, uint8_t* bgra, size_t stride) {
  const Rgba8 background = view_background_colour(dark);
  const int32_t y0 = std::max(job.y0, row_begin);
  const int32_t y1 = std::min(job.y1, row_end);
  if (y0 >= y1 || job.x0 >= job.x1) return;
  std::vector<uint16_t> scratch;
  for (int32_t y = y0; y < y1; ++y) {
    uint8_t* out = bgra + static_cast<size_t>(y) * stride + static_cast<size_t>(job.x0) * 4;
    const float v = fb_v_at(job, y);
    if (!(v >= 0.0f && v <= 1.0f)) {
      fb_fill(out, job.x1 - job.x0, background);
      continue;
    }
    out = fb_fill(out, job.in0 - job.x0, background);
    if (!job.texture) {
      out = fb_fill(out, job.in1 - job.in0, Rgba8{0, 0, 0, 255});
    } else if (job.swapped) {
      fb_picture_row<true>(job, v, out);
      out += static_cast<size_t>(job.in1 - job.in0) * 4;
    } else {
      fb_picture_row_separable(job, v, out, scratch);
      out += static_cast<size_t>(job.in1 - job.in0) * 4;
    }
    fb_fill(out, job.x1 - job.in1, background);
  }
}

void fb_clear_rows(Rgba8 colour, uint32_t width, int32_t row_begin, int32_t row_end, uint8_t* bgra, size_t stride) {
  for (int32_t y = row_begin; y < row_end; ++y) {
    uint8_t* row = bgra + static_cast<size_t>(y) * stride;
    for (uint32_t x = 0; x < width; ++x) fb_store(row + x * 4, colour.r, colour.g, colour.b, colour.a);
  }
}

// Pixels whose centres lie in [a, b).
int32_t fb_first_pixel(float edge) { return static_cast<int32_t>(std::ceil(edge - 0.5f)); }

}  // namespace

FramebufferComposer::FramebufferComposer(size_t threads) : pool_(std::make_unique<ComposerPool>(threads)) {}
FramebufferComposer::~FramebufferComposer() = default;

void FramebufferComposer::compose(const FramebufferSurface& surface, const FramebufferTextures& textures, bool dark,
                                  uint32_t width, uint32_t height, uint8_t* bgra, size_t stride) {
  std::vector<FbViewJob> jobs;
  for (const auto& view : surface.drawn_views()) {
    FbViewJob job;
    job.texture = textures.texture(view.channel);
    const uint32_t tw = job.texture ? job.texture->width : 1;
    const uint32_t th = job.texture ? job.texture->height : 1;
    const int32_t tr = job.texture ? job.texture->rotation : 0;
    job.placement = place_view(view, tw, th, tr, width, height);
    job.rotation = normalise_rotation(job.placement.rotation_difference);
    job.mirrored = view.mirrored;
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    const float left = static_cast<float>(view.x_ratio) * w;
    const float top = static_cast<float>(view.y_ratio) * h;
    const float right = left + static_cast<float>(view.width_ratio) * w;
    const float bottom = top + static_cast<float>(view.height_ratio) * h;
    job.x0 = std::clamp(fb_first_pixel(left), 0, static_cast<int32_t>(width));
    job.x1 = std::clamp(fb_first_pixel(right), 0, static_cast<int32_t>(width));
    job.y0 = std::clamp(fb_first_pixel(top), 0, static_cast<int32_t>(height));
    job.y1 = std::clamp(fb_first_pixel(bottom), 0, static_cast<int32_t>(height));
    if (!(job.placement.size_x > 0.0f) || !(job.placement.size_y > 0.0f)) continue;
    fb_prepare(job);
    jobs.push_back(std::move(job));
  }
  // Every thread takes stripes of rows in turn, so that views that cover only some rows spread
  // their work over all threads.
  const size_t bands = pool_->count();
  constexpr int32_t kStripeRows = 8;
  const int32_t stripes = (static_cast<int32_t>(height) + kStripeRows - 1) / kStripeRows;
  // Rows that a view covers from edge to edge are written by the view alone.
  int32_t covered0 = 0, covered1 = 0;
  for (const auto& job : jobs) {
    if (job.x0 == 0 && job.x1 == static_cast<int32_t>(width) && job.y1 - job.y0 > covered1 - covered0) {
      covered0 = job.y0, covered1 = job.y1;
    }
  }
  pool_->run([&](size_t band) {
    for (int32_t stripe = static_cast<int32_t>(band); stripe < stripes; stripe += static_cast<int32_t>(bands)) {
    const int32_t begin = stripe * kStripeRows;
    const int32_t end = std::min(begin + kStripeRows, static_cast<int32_t>(height));
    const int32_t skip0 = std::clamp(covered0, begin, end), skip1 = std::clamp(covered1, begin, end);
    fb_clear_rows(clear_colour(dark), width, begin, skip0, bgra, stride);
    fb_clear_rows(clear_colour(dark), width, std::max(skip0, skip1), end, bgra, stride);
    for (const auto& job : jobs) fb_draw_rows(job, dark, begin, end, bgra, stride);
    }
  });
}

}  // namespace ostrel::window
