#pragma once
// Pulls samples from a source, converts them with swresample to the device's rate and channel
// count and cuts them into 1024-frame blocks, keeping what did not fit for the next read. The
// pipeline is built from the first sample. When the source's reset epoch changes (a seek), what
// the resampler still holds (the block being read, the re-chunking remainder, swresample's
// delay) is dropped, so audio from before the seek never plays after it.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ostrel/audio_sink/filter_graph.hpp"
#include "ostrel/audio_sink/source.hpp"

struct SwrContext;

namespace ostrel::audio_sink {

inline constexpr int kBlockFrames = 1024;

// The channel matrix for 3 or more output channels (stride 2): input channel 0 to output 0 and
// input channel 1 (or 0 for mono) to output 1; none for 1 or 2 output channels.
std::vector<double> resampler_matrix(uint32_t in_channels, uint32_t out_channels);

class Resampler {
 public:
  Resampler(uint32_t out_rate, uint16_t out_channels, AudioSampleSourcePtr source);
  ~Resampler();
  Resampler(Resampler&&) noexcept;
  Resampler& operator=(Resampler&&) noexcept;

  // Fills up to out.size() values; fewer when the source has nothing more now.
  sample::MediaResult<size_t> read(std::span<float> out);

  bool built() const;
  // Output frames of room for one converted input frame of `in_frames` at the rates built for.
  int output_capacity(int in_frames) const;

 private:
  struct Pipeline;
  sample::MediaResult<void> build(const sample::AudioSample& first);
  sample::MediaResult<void> push(const sample::AudioSample& s);
  void reset();

  std::unique_ptr<Pipeline> pipeline_;
  uint32_t out_rate_;
  uint16_t out_channels_;
  std::optional<std::pair<sample::AudioSamplePtr, size_t>> pending_;
  AudioSampleSourcePtr source_;
  uint64_t epoch_ = 0;
};

}  // namespace ostrel::audio_sink
