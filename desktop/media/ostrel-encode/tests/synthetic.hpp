#pragma once
// Synthetic media for the media library's tests: frames and tones made in the test, and the
// private temporary folder of the shared test support.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/sample/audio.hpp"
#include "ostrel/sample/video.hpp"
#include "ostrel/test_support/temp_dir.hpp"

namespace ostrel::media_test {

inline constexpr int32_t kNs = 1000000000;

using TempDir = test_support::TempDir;

// A moving gradient with a bright box: screen-like content that changes every frame.
inline sample::VideoSamplePtr nv12_frame(uint32_t w, uint32_t h, time::Time t, uint32_t index,
                                         std::optional<sample::VideoSampleMetadata> metadata = std::nullopt) {
  sample::OwnedVideoSample::Plane y{std::vector<uint8_t>(size_t(w) * h), w};
  sample::OwnedVideoSample::Plane uv{std::vector<uint8_t>(size_t(w) * (h / 2)), w};
  for (uint32_t r = 0; r < h; ++r) {
    for (uint32_t c = 0; c < w; ++c) {
      const bool box = (c / 16 + index) % 20 == 0 || (r / 16 + index) % 15 == 0;
      y.data[size_t(r) * w + c] = box ? 235 : uint8_t(16 + (c + r + index * 3) % 200);
    }
  }
  for (size_t i = 0; i < uv.data.size(); ++i) uv.data[i] = uint8_t(128 + (i + index) % 32);
  std::vector<sample::OwnedVideoSample::Plane> planes;
  planes.push_back(std::move(y));
  planes.push_back(std::move(uv));
  return std::make_shared<sample::OwnedVideoSample>(w, h, t, sample::VideoPixelFormat::NV12, std::move(planes), 0,
                                                    metadata);
}

inline sample::VideoSamplePtr bgra_frame(uint32_t w, uint32_t h, time::Time t, uint32_t index) {
  sample::OwnedVideoSample::Plane p{std::vector<uint8_t>(size_t(w) * h * 4), w * 4};
  for (uint32_t r = 0; r < h; ++r) {
    for (uint32_t c = 0; c < w; ++c) {
      uint8_t* px = &p.data[(size_t(r) * w + c) * 4];
      // Text-like rows of dark glyph blocks on a light background, scrolling by one row a frame.
      const bool glyph = ((r + index) / 12) % 2 == 0 && (c / 7) % 3 != 0 && (c * 31 + r / 12) % 5 != 0;
      px[0] = glyph ? 30 : 240;
      px[1] = glyph ? 30 : 240;
      px[2] = glyph ? 30 : uint8_t(200 + (c % 40));
      px[3] = 255;
    }
  }
  std::vector<sample::OwnedVideoSample::Plane> planes;
  planes.push_back(std::move(p));
  return std::make_shared<sample::OwnedVideoSample>(w, h, t, sample::VideoPixelFormat::BGRA, std::move(planes));
}

// A 440 Hz tone starting at frame `first` of the stream.
inline sample::AudioSamplePtr tone(uint32_t rate, uint32_t channels, uint64_t first, uint32_t frames, time::Time t) {
  std::vector<float> v(size_t(frames) * channels);
  for (uint32_t i = 0; i < frames; ++i) {
    const float s = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * float(first + i) / float(rate));
    for (uint32_t c = 0; c < channels; ++c) v[size_t(i) * channels + c] = s;
  }
  return std::make_shared<sample::OwnedAudioSample>(std::move(v), t, channels, rate);
}

inline time::Time ns(double seconds) { return {int64_t(std::llround(seconds * 1e9)), kNs}; }

// The offsets of the fragment boxes ("moof") of an MP4 file, in file order.
inline std::vector<size_t> fragment_offsets(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<size_t> out;
  for (size_t at = bytes.find("moof"); at != std::string::npos; at = bytes.find("moof", at + 4)) {
    if (at >= 4) out.push_back(at - 4);  // the box starts at its 4-byte size
  }
  return out;
}

// A copy of `source` cut to its first `length` bytes.
inline std::filesystem::path cut_copy(const std::filesystem::path& source, const std::filesystem::path& target,
                                      size_t length) {
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::resize_file(target, length);
  return target;
}

// Runs a shell command; true when it exited with 0.
inline bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace ostrel::media_test
