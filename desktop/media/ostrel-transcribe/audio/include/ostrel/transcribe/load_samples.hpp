#pragma once
// The audio of a media file as one list of mono float samples for a speech model: decoded at the
// requested rate, optionally brought to -16 LUFS from the file's loudness statistics (the lift
// limited to +30 dB, so a nearly silent file is not turned into loud noise), and optionally run
// through WebRTC audio processing (high-pass filter, very high noise suppression, adaptive digital
// gain) in 10 ms frames.
//
//   auto samples = load_transcription_samples({path, 16000, /*adjust_gain=*/true, /*enhance=*/true});
//   if (!samples) return std::unexpected(std::move(samples).error().context("Failed to load samples"));
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel/audio_stats/audio_stats.hpp"
#include "ostrel/sample/error.hpp"
#include "ostrel/transcribe/transcriber.hpp"
#include "ostrel/webrtc_audio_processing/processor.hpp"

namespace ostrel::transcribe {

template <class T>
using LoadResult = std::expected<T, TranscribeError>;

// A media error as a transcription error with the same chain of texts, outermost first.
TranscribeError transcribe_error_from(const sample::MediaError& error);

struct LoadSamplesOptions {
  std::filesystem::path media_path;
  uint32_t sample_rate = 16000;
  bool adjust_gain = false;
  bool enhance = false;
};

inline constexpr float kTargetLoudnessDb = -16.0f;
// The largest lift towards the target: +30 dB.
inline constexpr float kMaxGainDb = 30.0f;

// The linear factor that brings `stats` to the target loudness: 10^((-16 - L) / 20) in 32-bit
// floats, at most 10^(30 / 20); 1.0 without statistics or when L is not finite.
float loudness_gain(const std::optional<audio_stats::AudioStats>& stats);

// "AudioStats { overall_lufs_db: -23.5, max_peak: 0.5, max_lufs_db: -10, snr_db: Some(12) }"
// (snr_db None when absent).
std::string audio_stats_debug_text(const audio_stats::AudioStats& stats);

// The processor settings used for transcription at `sample_rate`.
webrtc_audio_processing::AudioProcessorConfig transcription_enhancement_config(uint32_t sample_rate);

// `samples` through `processor` in frames of rate / 100 values; the last, shorter frame is padded
// with zeros and only its own length is kept, so the result has as many samples as the input.
LoadResult<std::vector<float>> enhance_samples(webrtc_audio_processing::AudioProcessor& processor,
                                                std::span<const float> samples);

LoadResult<std::vector<float>> load_transcription_samples(const LoadSamplesOptions& options);

}  // namespace ostrel::transcribe
