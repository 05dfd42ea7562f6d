#pragma once
// A scripted upstream node: values are a ramp (frame index x channels + channel, scaled), chunks
// of a chosen size, an optional end, failures on demand and a record of every call.
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "ostrel/audio_filters/source.hpp"

namespace ostrel::audio_filters::testing {

inline float ramp_value(uint64_t frame, size_t channel) { return float((frame * 7 + channel) % 1000) / 1000.0f; }

class FakeSource final : public AudioSource {
 public:
  size_t chunk_frames = 4096;          // at most this many frames a read (and what fits)
  std::optional<uint64_t> end;         // no frames from here on
  std::optional<uint64_t> jump_after;  // the chunk after this position reports `jump_to`
  uint64_t jump_to = 0;
  bool fail_next_read = false;
  bool fail_seek = false;
  // A sine instead of the ramp.
  std::optional<double> sine_hz;
  size_t reads = 0;
  std::vector<uint64_t> seeks;
  uint64_t position = 0;

  MediaResult<void> seek(uint64_t p) override {
    if (fail_seek) return sample::media_fail("seek failed");
    seeks.push_back(p);
    position = p;
    return {};
  }

  ReadResult read(size_t channels, std::span<float> buffer) override {
    ++reads;
    if (fail_next_read) {
      fail_next_read = false;
      return sample::media_fail("upstream failed");
    }
    if (end && position >= *end) return std::optional<AudioSpan>{};
    size_t n = std::min(chunk_frames, buffer.size() / channels);
    if (end) n = std::min<uint64_t>(n, *end - position);
    for (size_t f = 0; f < n; ++f)
      for (size_t c = 0; c < channels; ++c) buffer[f * channels + c] = value(position + f, c);
    const AudioSpan span{position, n};
    position += n;
    if (jump_after && span.position <= *jump_after && position > *jump_after) position = jump_to;
    return std::optional<AudioSpan>{span};
  }

  float value(uint64_t frame, size_t channel) const {
    if (sine_hz) return float(0.5 * std::sin(2.0 * M_PI * *sine_hz * double(frame) / 48000.0));
    return ramp_value(frame, channel);
  }
};

}  // namespace ostrel::audio_filters::testing
