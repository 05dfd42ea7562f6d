/*
 * Turns the processor's settings into the flat C record, owns the native handle made from it, and
 * feeds that handle one mono frame at a time. A negative fixed gain takes a separate path: it
 * leaves the record, is kept as a linear factor in the processor, and is applied to each frame
 * before the native call. Frame length follows from the sample rate stored at creation. The native
 * side carries state from frame to frame, so one processor should serve one continuous stream.
 */
#include "ostrel/webrtc_audio_processing/processor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ostrel/log/log.hpp"

namespace ostrel::webrtc_audio_processing {

namespace {

constexpr std::string_view kProcessorTarget = "ostrel_webrtc_audio_processing";

}  // namespace

std::string_view voice_enhancement_level_name(VoiceEnhancementLevel level) {
  switch (level) {
    case VoiceEnhancementLevel::Low: return "Low";
    case VoiceEnhancementLevel::Moderate: return "Moderate";
    case VoiceEnhancementLevel::High: return "High";
    case VoiceEnhancementLevel::VeryHigh: return "VeryHigh";
  }
  // Reached just for a value outside the four enumerators, for example one cast from an integer.
  return "Low";
}

std::string VoiceEnhancementError::message() const {
  switch (kind) {
    case Kind::CreationFailed: return "Failed to create audio processor";
    case Kind::ProcessingFailed: return fmt::format("Processing failed with code: {}", code);
    case Kind::InvalidConfiguration: return fmt::format("Invalid configuration: {}", text);
  }
  return {};
}

// Starts from a plain copy of the settings plus fixed values for what callers cannot choose, then
// corrects negative gains at the end. The corrections must follow the copies, which would
// otherwise overwrite them.
FlatConfig apm_flat_config(const AudioProcessorConfig& c) {
  FlatConfig out;
  ApmFlatConfig& r = out.record;
  r.pipeline_maximum_internal_processing_rate = 48000;
  r.pipeline_multi_channel_render = 0;
  r.pipeline_multi_channel_capture = 0;
  r.pipeline_capture_downmix_method = 0;
  r.pre_amplifier_enabled = c.pre_amplifier;
  r.pre_amplifier_fixed_gain_factor = c.pre_amplifier_gain_factor;
  r.high_pass_filter_enabled = c.high_pass_filter;
  r.high_pass_filter_apply_in_full_band = c.high_pass_full_band;
  r.echo_canceller_enabled = c.echo_cancellation;
  r.echo_canceller_mobile_mode = c.echo_mobile_mode;
  r.echo_canceller_enforce_high_pass_filtering = 0;
  r.echo_canceller_export_linear_aec_output = 0;
  r.noise_suppression_enabled = c.noise_suppression;
  // The enumerator values 0 to 3 are the numbers the C layer switches on, so reordering the enum
  // would change the suppression strength.
  r.noise_suppression_level = int32_t(c.noise_suppression_level);
  r.noise_suppression_analyze_linear_aec_output_when_available = 0;
  r.gain_controller1_enabled = c.gain_controller1;
  // Mode 1 selects the adaptive digital controller in the C layer.
  r.gain_controller1_mode = 1;
  r.gain_controller1_target_level_dbfs = c.target_level_dbfs;
  r.gain_controller1_compression_gain_db = c.compression_gain_db;
  r.gain_controller1_enable_limiter = 1;
  r.gain_controller1_analog_enabled = 0;
  r.gain_controller1_analog_startup_min_volume = 12;
  r.gain_controller1_analog_clipped_level_min = 70;
  r.gain_controller1_analog_enable_digital_adaptive = 0;
  r.gain_controller1_analog_clipped_level_step = 15;
  r.gain_controller1_analog_clipped_ratio_threshold = 0.9f;
  r.gain_controller1_analog_clipped_wait_frames = 300;
  r.gain_controller2_enabled = c.gain_controller2;
  r.gain_controller2_input_volume_controller_enabled = c.input_volume_controller;
  // Set regardless of the configuration: gain_controller2 alone decides whether the stage exists,
  // and when it does, the adaptive gain runs along with the fixed one.
  r.gain_controller2_adaptive_digital_enabled = 1;
  r.gain_controller2_adaptive_digital_headroom_db = c.headroom_db;
  r.gain_controller2_adaptive_digital_max_gain_db = c.max_gain_db;
  r.gain_controller2_adaptive_digital_initial_gain_db = c.initial_gain_db;
  r.gain_controller2_adaptive_digital_max_gain_change_db_per_second = c.max_gain_change_db_per_second;
  r.gain_controller2_adaptive_digital_max_output_noise_level_dbfs = c.max_output_noise_level_dbfs;
  r.gain_controller2_fixed_digital_gain_db = c.fixed_gain_db;
  // At -6 dB the factor is 10^(-0.3), about 0.5. The record's gain is then set to 0 so that the
  // attenuation is not applied twice. This factor works even with gain_controller2 off, whereas a
  // positive fixed gain needs that stage.
  if (c.fixed_gain_db < 0.0f) {
    out.pre_process_gain_factor = std::pow(10.0f, c.fixed_gain_db / 20.0f);
    r.gain_controller2_fixed_digital_gain_db = 0.0f;
    log::warn(kProcessorTarget,
              "AudioProcessor: fixed_gain_db is negative ({}), setting pre_process_gain_factor to {} and clamping "
              "gain to 0.0",
              c.fixed_gain_db, out.pre_process_gain_factor);
  }
  if (c.initial_gain_db < 0.0f) {
    r.gain_controller2_adaptive_digital_initial_gain_db = 0.0f;
    log::warn(kProcessorTarget, "AudioProcessor: initial_gain_db is negative ({}), setting to 0.0", c.initial_gain_db);
  }
  return out;
}

// Ownership moves with the handle. The source is left with null, so its destructor releases
// nothing, and processing with it fails with code -1.
AudioProcessor::AudioProcessor(AudioProcessor&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      sample_rate_(other.sample_rate_),
      pre_process_gain_factor_(other.pre_process_gain_factor_) {}

AudioProcessor& AudioProcessor::operator=(AudioProcessor&& other) noexcept {
  // Without this test, self-assignment would destroy the handle and then keep the dangling
  // pointer.
  if (this != &other) {
    if (handle_) {
      apm_destroy(handle_);
      log::debug(kProcessorTarget, "Audio processing cleaned up");
    }
    handle_ = std::exchange(other.handle_, nullptr);
    sample_rate_ = other.sample_rate_;
    pre_process_gain_factor_ = other.pre_process_gain_factor_;
  }
  return *this;
}

AudioProcessor::~AudioProcessor() {
  // A moved-from processor owns nothing, and so logs no cleanup either.
  if (!handle_) return;
  apm_destroy(handle_);
  log::debug(kProcessorTarget, "Audio processing cleaned up");
}

std::expected<AudioProcessor, VoiceEnhancementError> audio_processor_new(const AudioProcessorConfig& config) {
  const FlatConfig flat = apm_flat_config(config);
  ApmHandle* handle = apm_create(&flat.record);
  // The C layer reports a rejected setting and a thrown exception alike as null, so no finer
  // reason is available here.
  if (!handle) return std::unexpected(VoiceEnhancementError{VoiceEnhancementError::Kind::CreationFailed, 0, {}});
  log::info(kProcessorTarget, "WebRTC Audio Processing initialized successfully");
  // The temporary is moved into the result, which leaves its handle null; its destructor therefore
  // does not destroy the processor being returned.
  return AudioProcessor(handle, config.sample_rate, flat.pre_process_gain_factor);
}

std::expected<void, std::string> audio_processor_process(AudioProcessor& processor, std::span<const float> input,
                                                         std::span<float> output) {
  // Integer division: 48000 Hz gives 480 samples and 44100 Hz gives 441, while a rate below 100
  // gives 0.
  const size_t frame = processor.sample_rate() / 100;
  // Both lengths are checked before any copying, since the copy below relies on the input fitting
  // and the native call writes a whole frame to the output.
  if (input.size() > frame)
    return std::unexpected(fmt::format("Input length {} exceeds maximum of {} samples", input.size(), frame));
  if (output.size() != frame)
    return std::unexpected(fmt::format("Output buffer must be exactly {} samples, got {}", frame, output.size()));
  // The input is read-only and may be short, so padding and gain are done on a zeroed copy.
  std::vector<float> working(frame, 0.0f);
  std::copy(input.begin(), input.end(), working.begin());
  if (input.size() < frame)
    log::warn(kProcessorTarget, "Input length {} is less than required {} samples, zero-padding applied", input.size(),
              frame);
  // Only a rate below 100 Hz gets here, with both spans empty, because the length checks above
  // have passed.
  if (frame == 0) {
    const VoiceEnhancementError e{VoiceEnhancementError::Kind::InvalidConfiguration, 0,
                                  "Input and output buffers cannot be empty"};
    return std::unexpected("Audio processing failed: " + e.message());
  }
  // Applied ahead of the native call, so filter, suppression and gain control all see the
  // attenuated signal.
  if (processor.pre_process_gain_factor() != 1.0f)
    for (float& x : working) x *= processor.pre_process_gain_factor();
  // The C layer takes one pointer per channel; mono needs arrays of one.
  const float* src[] = {working.data()};
  float* dest[] = {output.data()};
  // The same description serves input and output, so rate and frame length stay unchanged through
  // the module.
  const ApmStreamConfig stream{int32_t(processor.sample_rate()), 1};
  const int32_t rc = apm_process(processor.handle(), src, &stream, dest, &stream);
  // The code is WebRTC's own, or -1 from the C layer for a null handle, a rate that is not
  // positive or an exception.
  if (rc != 0) {
    const VoiceEnhancementError e{VoiceEnhancementError::Kind::ProcessingFailed, rc, {}};
    return std::unexpected("Audio processing failed: " + e.message());
  }
  return {};
}

}  // namespace ostrel::webrtc_audio_processing
