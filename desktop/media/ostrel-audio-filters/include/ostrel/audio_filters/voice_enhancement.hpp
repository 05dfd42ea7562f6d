#pragma once
// The clip's voice enhancement: when on, its mono audio goes through a WebRTC processor set up
// from the medium's loudness statistics (a fixed gain to -18 dB, noise suppression as strong as
// the medium's noise level asks, a high-pass filter, adaptive digital gain). When off, audio
// passes unchanged, still in 480-frame blocks (10 ms at 48000 Hz).
#include <expected>
#include <memory>
#include <optional>

#include "ostrel/audio_filters/buffer.hpp"
#include "ostrel/audio_filters/source.hpp"
#include "ostrel/audio_stats/audio_stats.hpp"
#include "ostrel/webrtc_audio_processing/processor.hpp"

namespace ostrel::audio_filters {

using webrtc_audio_processing::AudioProcessorConfig;
using webrtc_audio_processing::VoiceEnhancementError;

inline constexpr size_t kVoiceEnhancementBlock = 480;
inline constexpr uint64_t kVoiceEnhancementWarmUp = 144000;  // samples: 3 s

// The processor's configuration for a medium with (or without) statistics; with statistics it
// logs the choice.
AudioProcessorConfig voice_enhancement_config(const std::optional<audio_stats::AudioStats>& stats);

class VoiceEnhancementAudioFilter final : public AudioSource {
 public:
  static std::expected<std::shared_ptr<VoiceEnhancementAudioFilter>, VoiceEnhancementError> create(
      AudioSourcePtr upstream, const std::optional<audio_stats::AudioStats>& stats);

  void set_enabled(bool enabled);
  // Samples that went through the processor since creation.
  uint64_t processed();

  MediaResult<void> seek(uint64_t position) override;
  ReadResult read(size_t channels, std::span<float> buffer) override;
  // While enabled and fewer than 144000 samples were processed: what is left, in whole ms.
  std::optional<std::chrono::nanoseconds> warm_up_latency() override;

 private:
  struct State {
    webrtc_audio_processing::AudioProcessor processor;
    uint64_t processed = 0;
    bool enabled = false;
  };
  VoiceEnhancementAudioFilter(AudioSourcePtr upstream, webrtc_audio_processing::AudioProcessor processor);

  AudioPullBuffer buffer_;
  Exclusive<std::optional<State>> state_;
};

}  // namespace ostrel::audio_filters
