/*
 * Checks, allocates, crops, turns, mirrors and resizes RGB pictures of three bytes per pixel. The
 * transforms return a new picture and leave their input alone, so they can be chained; the size
 * limits are applied by check_image_size, which the transforms do not call. Resizing is a
 * separable Lanczos filter: weights are worked out once per output column and once per output row,
 * a horizontal pass fills a float buffer, and a vertical pass turns that into bytes.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "ostrel/thumbnail/image.hpp"

namespace ostrel::thumbnail {

Result<void> check_image_size(uint64_t width, uint64_t height) {
  // The sides are tested before the product, so huge values are refused before they are
  // multiplied.
  if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide || width * height > kMaxImagePixels)
    return std::unexpected(ThumbnailError{"Image dimensions " + std::to_string(width) + "x" + std::to_string(height) +
                                          " are not supported"});
  return {};
}

Result<RgbImage> allocate_image(uint64_t width, uint64_t height) {
  if (auto ok = check_image_size(width, height); !ok) return std::unexpected(ok.error());
  RgbImage image;
  image.width = uint32_t(width);
  image.height = uint32_t(height);
  image.pixels.assign(size_t(width) * height * 3, 0);
  return image;
}

RgbImage crop_top_left(const RgbImage& image, uint32_t width, uint32_t height) {
  // A crop larger than the picture is cut down to it, which keeps the row copies below inside the
  // input.
  width = std::min(width, image.width);
  height = std::min(height, image.height);
  RgbImage out{width, height, std::vector<uint8_t>(size_t(width) * height * 3)};
  for (uint32_t y = 0; y < height; ++y) std::copy_n(image.at(0, y), size_t(width) * 3, out.at(0, y));
  return out;
}

RgbImage rotate_clockwise(const RgbImage& image, int degrees) {
  const bool quarter = degrees == 90 || degrees == 270;
  // Other angles return the picture unchanged. That includes negative ones, so a caller must turn
  // -90 into 270 first.
  if (degrees != 90 && degrees != 180 && degrees != 270) return image;
  RgbImage out{quarter ? image.height : image.width, quarter ? image.width : image.height,
               std::vector<uint8_t>(image.pixels.size())};
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      uint32_t nx, ny;
      // In a 1920 x 1080 picture turned by 90, the pixel at (0, 0) goes to (1079, 0): the top-left
      // corner becomes the top-right one.
      if (degrees == 90) {
        nx = image.height - 1 - y;
        ny = x;
      } else if (degrees == 180) {
        nx = image.width - 1 - x;
        ny = image.height - 1 - y;
      } else {
        nx = y;
        ny = image.width - 1 - x;
      }
      std::copy_n(image.at(x, y), 3, out.at(nx, ny));
    }
  }
  return out;
}

RgbImage flip_horizontal(const RgbImage& image) {
  RgbImage out = image;
  // Reads from the input and not from the copy, whose left half is already overwritten by the time
  // the right half is filled.
  for (uint32_t y = 0; y < image.height; ++y)
    for (uint32_t x = 0; x < image.width; ++x) std::copy_n(image.at(image.width - 1 - x, y), 3, out.at(x, y));
  return out;
}

namespace {

double sinc(double x) {
  // The limit of sin(px) / px at zero is 1; computing it would divide zero by zero.
  if (x == 0) return 1;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double lanczos3(double x) { return std::abs(x) < 3 ? sinc(x) * sinc(x / 3) : 0; }

// For each output position, the first input index and the normalised weights of the inputs it
// reads. When shrinking, the kernel is stretched by the scale so that it also filters.
struct Taps {
  std::vector<uint32_t> first;
  std::vector<uint32_t> count;
  std::vector<float> weights;  // `window` per output position
  uint32_t window = 0;
};

Taps taps(uint32_t in, uint32_t out) {
  const double scale = double(in) / double(out);
  const double stretch = std::max(scale, 1.0);
  const double support = 3 * stretch;
  Taps t;
  // The most inputs one output can read, with both ends rounded outwards. From 1920 to 400 the
  // scale is 4.8, the support 14.4 and the window 30.
  t.window = uint32_t(std::ceil(support * 2)) + 1;
  t.first.resize(out);
  t.count.resize(out);
  t.weights.assign(size_t(out) * t.window, 0);
  for (uint32_t o = 0; o < out; ++o) {
    // The halves line up pixel centres, not corners. At a scale of 4.8, output 0 is centred on 2.4
    // and reads inputs 0 to 16, the part left of the picture being cut off.
    const double center = (o + 0.5) * scale;
    const int64_t lo = std::max<int64_t>(0, int64_t(std::floor(center - support)));
    const int64_t hi = std::min<int64_t>(int64_t(in), int64_t(std::ceil(center + support)));
    double sum = 0;
    uint32_t n = 0;
    for (int64_t i = lo; i < hi && n < t.window; ++i, ++n) {
      const double w = lanczos3((double(i) + 0.5 - center) / stretch);
      t.weights[size_t(o) * t.window + n] = float(w);
      sum += w;
    }
    // Makes the weights add up to 1. Without this, flat areas would change brightness, above all
    // at the edges, where part of the kernel is cut off.
    if (sum != 0)
      for (uint32_t k = 0; k < n; ++k) t.weights[size_t(o) * t.window + k] = float(t.weights[size_t(o) * t.window + k] / sum);
    t.first[o] = uint32_t(lo);
    t.count[o] = n;
  }
  return t;
}

// The kernel has negative lobes, so a sum near a sharp edge can fall below 0 or rise above 255 and
// has to be clamped.
uint8_t to_byte(float v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

RgbImage resize_lanczos3(const RgbImage& image, uint32_t width, uint32_t height) {
  if (width == image.width && height == image.height) return image;
  // Horizontal pass into floats (input rows x output columns), then the vertical pass.
  const Taps h = taps(image.width, width);
  // Kept as floats so that overshoot and fractions survive to the second pass and rounding happens
  // once.
  std::vector<float> mid(size_t(image.height) * width * 3);
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      float acc[3] = {0, 0, 0};
      const float* w = &h.weights[size_t(x) * h.window];
      for (uint32_t k = 0; k < h.count[x]; ++k) {
        const uint8_t* p = image.at(h.first[x] + k, y);
        for (int c = 0; c < 3; ++c) acc[c] += w[k] * p[c];
      }
      float* m = &mid[(size_t(y) * width + x) * 3];
      for (int c = 0; c < 3; ++c) m[c] = acc[c];
    }
  }
  const Taps v = taps(image.height, height);
  RgbImage out{width, height, std::vector<uint8_t>(size_t(width) * height * 3)};
  for (uint32_t y = 0; y < height; ++y) {
    const float* w = &v.weights[size_t(y) * v.window];
    for (uint32_t x = 0; x < width; ++x) {
      float acc[3] = {0, 0, 0};
      for (uint32_t k = 0; k < v.count[y]; ++k) {
        const float* m = &mid[(size_t(v.first[y] + k) * width + x) * 3];
        for (int c = 0; c < 3; ++c) acc[c] += w[k] * m[c];
      }
      uint8_t* o = out.at(x, y);
      for (int c = 0; c < 3; ++c) o[c] = to_byte(acc[c]);
    }
  }
  return out;
}

}  // namespace ostrel::thumbnail
