#pragma once
// One WebRTC AudioProcessing instance for mono audio in 10 ms frames: high-pass filter, noise
// suppression, gain control and a fixed digital gain, as the configuration asks. Used by the
// clip's voice enhancement, the player's audio decoder and the audio prepared for transcription.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "ostrel/webrtc_audio_processing/apm.h"

namespace ostrel::webrtc_audio_processing {

enum class VoiceEnhancementLevel : uint8_t { Low = 0, Moderate = 1, High = 2, VeryHigh = 3 };

// "Low", "Moderate", "High", "VeryHigh".
std::string_view voice_enhancement_level_name(VoiceEnhancementLevel level);

struct AudioProcessorConfig {
  float pre_amplifier_gain_factor = 1.0f;
  int32_t target_level_dbfs = -3;
  int32_t compression_gain_db = 9;
  float headroom_db = 6.0f;
  float max_gain_db = 50.0f;
  float initial_gain_db = 0.0f;
  float max_gain_change_db_per_second = 15.0f;
  float max_output_noise_level_dbfs = -60.0f;
  float fixed_gain_db = 0.0f;
  uint32_t sample_rate = 48000;
  VoiceEnhancementLevel noise_suppression_level = VoiceEnhancementLevel::Low;
  bool high_pass_filter = false;
  bool high_pass_full_band = false;
  bool echo_cancellation = false;
  bool echo_mobile_mode = false;
  bool noise_suppression = false;
  bool pre_amplifier = false;
  bool gain_controller1 = false;
  bool gain_controller2 = false;
  bool input_volume_controller = false;
};

struct VoiceEnhancementError {
  enum class Kind { CreationFailed, ProcessingFailed, InvalidConfiguration };
  Kind kind = Kind::CreationFailed;
  int32_t code = 0;  // ProcessingFailed
  std::string text;  // InvalidConfiguration
  // "Failed to create audio processor", "Processing failed with code: {}", "Invalid configuration: {}".
  std::string message() const;
};

// The record `audio_processor_new` hands to the C-ABI layer, and the gain put in front of it
// (1.0 unless `fixed_gain_db` is negative, which then becomes 10^(fixed_gain_db / 20)).
struct FlatConfig {
  ApmFlatConfig record{};
  float pre_process_gain_factor = 1.0f;
};
// Logs the warnings of a negative fixed or initial gain.
FlatConfig apm_flat_config(const AudioProcessorConfig& config);

class AudioProcessor {
 public:
  AudioProcessor(AudioProcessor&& other) noexcept;
  AudioProcessor& operator=(AudioProcessor&& other) noexcept;
  AudioProcessor(const AudioProcessor&) = delete;
  AudioProcessor& operator=(const AudioProcessor&) = delete;
  // Destroys the native processor ("Audio processing cleaned up").
  ~AudioProcessor();

  uint32_t sample_rate() const { return sample_rate_; }
  float pre_process_gain_factor() const { return pre_process_gain_factor_; }
  ApmHandle* handle() const { return handle_; }

 private:
  friend std::expected<AudioProcessor, VoiceEnhancementError> audio_processor_new(const AudioProcessorConfig&);
  AudioProcessor(ApmHandle* handle, uint32_t sample_rate, float pre_gain)
      : handle_(handle), sample_rate_(sample_rate), pre_process_gain_factor_(pre_gain) {}
  ApmHandle* handle_ = nullptr;
  uint32_t sample_rate_ = 0;
  float pre_process_gain_factor_ = 1.0f;
};

std::expected<AudioProcessor, VoiceEnhancementError> audio_processor_new(const AudioProcessorConfig& config);

// One frame (sample_rate / 100 values) of mono audio: `input` holds at most a frame (a shorter
// one is zero-padded), `output` exactly a frame. Consecutive calls must be consecutive audio.
std::expected<void, std::string> audio_processor_process(AudioProcessor& processor, std::span<const float> input,
                                                         std::span<float> output);

}  // namespace ostrel::webrtc_audio_processing
