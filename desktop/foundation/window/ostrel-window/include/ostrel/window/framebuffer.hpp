#pragma once
// Native video views under the pages: the newest frame of each channel that some window shows
// (`FramebufferTextures`), the views a page placed over its window (`FramebufferSurface`), and the
// software compositor that draws a window's views into one picture.
//
// A "texture" here is the frame itself, held by reference: frames are immutable and shared, so
// keeping the newest one of a channel costs no copy. The compositor samples them directly:
// contain and fill fitting, crop, mirror, rotation, NV12 to RGB with the BT.601 studio-range
// coefficients, background colours of the light and dark themes.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::window {

enum class FramePixelFormat : uint8_t { Bgra = 0, Rgba = 1, Nv12 = 2 };

struct FramePlane {
  const uint8_t* data = nullptr;
  size_t length = 0;
  uint32_t bytes_per_row = 0;
};

// One decoded frame as the back end hands it over. `owner` keeps the plane bytes alive.
struct FrameData {
  FramePixelFormat format = FramePixelFormat::Bgra;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t rotation = 0;
  // The part of the buffer that holds picture (a buffer may be padded).
  std::optional<std::pair<uint32_t, uint32_t>> content_bounds;
  std::vector<FramePlane> planes;
  std::shared_ptr<const void> owner;
};

enum class ViewSizingMode : uint8_t { Fill, Contain };

// Where the page wants a channel's picture: fractions of the window's inner size.
struct FramebufferView {
  std::string channel;
  double x_ratio = 0;
  double y_ratio = 0;
  double width_ratio = 0;
  double height_ratio = 0;
  bool mirrored = false;
  std::optional<ViewSizingMode> sizing_mode;
  int32_t rotation = 0;
  friend bool operator==(const FramebufferView&, const FramebufferView&) = default;
};

inline constexpr size_t kMaxFramebufferViews = 8;
inline constexpr uint32_t kMaxFrameSide = 100000;

// The frame a channel shows, as checked for drawing.
struct FrameTexture {
  FramePixelFormat format = FramePixelFormat::Bgra;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t rotation = 0;
  FrameData frame;
};

// The newest frame of every channel that some surface shows.
class FramebufferTextures {
 public:
  // Replaces what `surface` shows; a channel no surface shows any more loses its frame.
  void set_surface_channels(uint64_t surface, const std::vector<std::string>& channels);
  // Keeps the frame for its channel when some surface shows it (otherwise ignores it). Errors:
  // "Sample dimensions too large: WxH", "NV12 requires even dimensions, got WxH", missing planes
  // and planes too short for their size, with the texts of the upload checks.
  std::expected<void, std::string> update_framebuffer_data(const std::string& channel, FrameData frame);
  const FrameTexture* texture(std::string_view channel) const;
  // Channels with an entry (shown by a surface, or once shown and not yet re-registered).
  std::vector<std::string> channels() const;

 private:
  std::map<std::string, std::set<uint64_t>, std::less<>> users_;
  std::map<std::string, FrameTexture, std::less<>> textures_;
};

// One window's views.
class FramebufferSurface {
 public:
  explicit FramebufferSurface(uint64_t id) : id_(id) {}
  uint64_t id() const { return id_; }
  // Sorted by channel, the first 8 kept (a later view of one channel replaces an earlier one),
  // and their channels registered with `textures`.
  void update_framebuffer_views(std::vector<FramebufferView> views, FramebufferTextures& textures);
  // The views drawn, in drawing order (a later one covers an earlier one).
  std::vector<FramebufferView> drawn_views() const;

 private:
  uint64_t id_;
  std::map<std::string, FramebufferView> views_;
};

// Where a view's picture goes, in target pixels, and how much of the picture is cut away (fill).
struct ViewPlacement {
  float origin_x = 0, origin_y = 0;
  float size_x = 0, size_y = 0;
  float crop_x = 0, crop_y = 0;
  // The view's rotation less the frame's, not reduced.
  int32_t rotation_difference = 0;
  friend bool operator==(const ViewPlacement&, const ViewPlacement&) = default;
};

// The fitting of a picture of `texture_width` x `texture_height` (before rotation) into a view on
// a target of `target_width` x `target_height`. All arithmetic in 32-bit floats.
ViewPlacement place_view(const FramebufferView& view, uint32_t texture_width, uint32_t texture_height,
                         int32_t texture_rotation, uint32_t target_width, uint32_t target_height);

// ((degrees mod 360) + 360) mod 360.
int32_t normalise_rotation(int32_t degrees);

struct Rgba8 {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Rgba8&, const Rgba8&) = default;
};

// The window's clear colour: (10, 10, 10) in the dark theme, white in the light one.
Rgba8 clear_colour(bool dark);
// Inside a view but outside its picture: (23, 23, 23) dark, (246, 248, 246) light.
Rgba8 view_background_colour(bool dark);
// One NV12 sample to RGB: BT.601 studio range, clamped to 0..255.
Rgba8 nv12_to_rgb(uint8_t y, uint8_t u, uint8_t v);

class ComposerPool;

// Draws a window's views into a picture of premultiplied BGRA pixels (the byte order of a Cairo
// ARGB32 surface on this machine), with `threads` threads working in row bands.
class FramebufferComposer {
 public:
  explicit FramebufferComposer(size_t threads = 1);
  ~FramebufferComposer();
  FramebufferComposer(const FramebufferComposer&) = delete;
  FramebufferComposer& operator=(const FramebufferComposer&) = delete;

  void compose(const FramebufferSurface& surface, const FramebufferTextures& textures, bool dark,
               uint32_t width, uint32_t height, uint8_t* bgra, size_t stride);

 private:
  std::unique_ptr<ComposerPool> pool_;
};

}  // namespace ostrel::window
