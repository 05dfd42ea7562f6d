#pragma once
// Loudness statistics of a media file's audio, decoded to mono at a chosen rate. The level
// fields are plain mean-square levels of the unweighted samples in dB of full scale squared (a
// full-scale sine reads about -3.01); only the signal-to-noise estimate is A-weighted.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "ostrel/decode/decoder.hpp"
#include "ostrel/sample/error.hpp"

namespace ostrel::audio_stats {

using sample::MediaError;
using sample::MediaResult;

struct AudioStats {
  float overall_lufs_db = 0;  // gated mean-square level; -inf when no block passed the gate
  float max_peak = 0;         // largest |sample|
  float max_lufs_db = 0;      // loudest 33 ms block; -inf for an empty file
  std::optional<float> snr_db;  // loudest fifth against quietest fifth, A-weighted; < 2 blocks: none
  friend bool operator==(const AudioStats&, const AudioStats&) = default;
};

// The IEC 61672 A-weighting curve as three biquads designed by the bilinear transform for `fs`,
// normalised to gain 1 at 1 kHz. State is carried across calls.
class AWeightingFilter {
 public:
  // fs < 2000: the error (the 1 kHz reference would lie above the Nyquist frequency).
  static MediaResult<AWeightingFilter> design(uint32_t fs);
  // One sample through the three sections, each output rounded to single precision.
  float process(float x);

  struct Section {
    std::array<double, 3> b{};
    std::array<double, 3> a{};  // a[0] is 1
    double s1 = 0, s2 = 0;
  };
  const std::array<Section, 3>& sections() const { return sections_; }

 private:
  std::array<Section, 3> sections_{};
};

// The block length of the measurement: 33 ms in single precision, truncated.
uint64_t block_length(uint32_t fs);
// How many of `blocks` blocks make the quietest (and the loudest) fifth.
uint64_t fifth_count(uint64_t blocks);
// The signal-to-noise estimate over (weighted energy, sample count) blocks; none under 2 blocks.
std::optional<float> snr_from_blocks(const std::vector<std::pair<double, uint64_t>>& blocks);

MediaResult<AudioStats> compute_media_audio_stats(const std::filesystem::path& path, uint32_t sample_rate);

// One mono value at a time from a decoder: non-audio samples are skipped; end of stream or a
// decode error (dropped) ends the stream.
class MonoSampleStream {
 public:
  explicit MonoSampleStream(decode::DecoderPtr decoder) : decoder_(std::move(decoder)) {}
  std::optional<float> next();

 private:
  decode::DecoderPtr decoder_;
  std::vector<float> queue_;
  size_t pos_ = 0;
  bool ended_ = false;
};

// Opens `path` audio only, mono at `sample_rate`; a failure is "unable to open decoder".
MediaResult<MonoSampleStream> open_mono_stream(const std::filesystem::path& path, uint32_t sample_rate);

}  // namespace ostrel::audio_stats
