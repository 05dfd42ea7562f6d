/*
 * Runs mono audio through a WebRTC audio processor in fixed-size blocks, with settings worked out
 * once, at creation, from optional loudness statistics. The filter starts disabled and hands audio
 * through until set_enabled turns it on. From then on read counts the frames it has processed, and
 * warm_up_latency turns that count into the time still to go. The lock on state_ is held for the
 * whole of read and seek, so it protects buffer_ as well as the processor, the count and the flag.
 */
#include "ostrel/audio_filters/voice_enhancement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "ostrel/log/log.hpp"

namespace ostrel::audio_filters {

namespace {

constexpr std::string_view kVoiceTarget = "ostrel_audio_filter_voice_enhancement";
constexpr float kTargetLoudnessDb = -18.0f;
constexpr float kGainLimitDb = 40.0f;

using webrtc_audio_processing::VoiceEnhancementLevel;

std::string optional_text(std::optional<float> v) { return v ? fmt::format("{}", *v) : std::string("none"); }

}  // namespace

AudioProcessorConfig voice_enhancement_config(const std::optional<audio_stats::AudioStats>& stats) {
  AudioProcessorConfig c;
  c.pre_amplifier_gain_factor = 1.0f;
  c.target_level_dbfs = -3;
  c.compression_gain_db = 9;
  c.headroom_db = 6.0f;
  c.max_gain_db = 50.0f;
  c.initial_gain_db = 0.0f;
  c.max_gain_change_db_per_second = 15.0f;
  c.max_output_noise_level_dbfs = -60.0f;
  c.sample_rate = kGraphSampleRate;
  c.high_pass_filter = true;
  c.high_pass_full_band = false;
  c.echo_mobile_mode = false;
  c.pre_amplifier = false;
  c.gain_controller1 = false;
  c.gain_controller2 = true;
  c.input_volume_controller = false;
  // With no statistics there is no level to aim from, so the fixed gain stays at 0 dB and light
  // suppression is on whatever the noise. The branch below measures both instead and turns echo
  // cancellation off.
  if (!stats) {
    c.fixed_gain_db = 0.0f;
    c.echo_cancellation = true;
    c.noise_suppression = true;
    c.noise_suppression_level = VoiceEnhancementLevel::Low;
    return c;
  }
  // The gain lifts the measured level to -18 dB within 40 dB either way: -30 gives 12, while -70
  // would need 52 and gets 40. The NaN test matters because std::max(-40, NaN) returns its first
  // argument, which would turn an unknown level into a 40 dB cut.
  const float level = stats->overall_lufs_db;
  // NaN stays NaN through the clamp (std::clamp would keep it too, but say it plainly).
  const float gain =
      std::isnan(level) ? level : std::min(kGainLimitDb, std::max(-kGainLimitDb, kTargetLoudnessDb - level));
  std::optional<float> noise;
  bool suppress = false;
  VoiceEnhancementLevel strength = VoiceEnhancementLevel::Low;
  if (stats->snr_db) {
    // This is the noise floor after the gain, not in the source: level -30, gain 12 and SNR 20
    // give -38, which selects VeryHigh. A floor of exactly -60 or a NaN fails all the comparisons
    // and leaves suppression off.
    noise = level + gain - *stats->snr_db;
    if (*noise > -40.0f) {
      suppress = true;
      strength = VoiceEnhancementLevel::VeryHigh;
    } else if (*noise > -50.0f) {
      suppress = true;
      strength = VoiceEnhancementLevel::High;
    } else if (*noise > -55.0f) {
      suppress = true;
      strength = VoiceEnhancementLevel::Moderate;
    } else if (*noise > -60.0f) {
      suppress = true;
      strength = VoiceEnhancementLevel::Low;
    }
  }
  log::info(kVoiceTarget,
            "Voice enhancement: original_lufs_db={:.2f}, gain_db={:.2f}, snr_db={}, noise_level_db={}, "
            "noise_suppression_enabled={}, noise_suppression_level={}",
            level, gain, optional_text(stats->snr_db), optional_text(noise), suppress,
            webrtc_audio_processing::voice_enhancement_level_name(strength));
  c.fixed_gain_db = gain;
  c.echo_cancellation = false;
  c.noise_suppression = suppress;
  c.noise_suppression_level = strength;
  return c;
}

VoiceEnhancementAudioFilter::VoiceEnhancementAudioFilter(AudioSourcePtr upstream,
                                                         webrtc_audio_processing::AudioProcessor processor)
    : buffer_(std::move(upstream)), state_(State{std::move(processor), 0, false}) {}

std::expected<std::shared_ptr<VoiceEnhancementAudioFilter>, VoiceEnhancementError> VoiceEnhancementAudioFilter::create(
    AudioSourcePtr upstream, const std::optional<audio_stats::AudioStats>& stats) {
  auto processor = webrtc_audio_processing::audio_processor_new(voice_enhancement_config(stats));
  if (!processor) return std::unexpected(processor.error());
  return std::shared_ptr<VoiceEnhancementAudioFilter>(
      new VoiceEnhancementAudioFilter(std::move(upstream), std::move(*processor)));
}

void VoiceEnhancementAudioFilter::set_enabled(bool enabled) { (*state_.enter())->enabled = enabled; }

uint64_t VoiceEnhancementAudioFilter::processed() { return (*state_.enter())->processed; }

MediaResult<void> VoiceEnhancementAudioFilter::seek(uint64_t position) {
  // Held only for its lock, so that a seek cannot move buffer_ in the middle of a read. The
  // processor and the processed count carry on unchanged.
  auto s = state_.enter();
  return buffer_.seek(position);
}

ReadResult VoiceEnhancementAudioFilter::read(size_t channels, std::span<float> buffer) {
  auto guard = state_.enter();
  State& s = **guard;
  if (!s.enabled) return buffer_.read(kVoiceEnhancementBlock, channels, buffer);
  if (channels != 1) {
    log::warn(kVoiceTarget, "VoiceEnhancementAudioFilter only supports mono audio, skipping voice enhancement");
    return buffer_.read(kVoiceEnhancementBlock, channels, buffer);
  }
  auto got = buffer_.read(kVoiceEnhancementBlock, 1, buffer);
  if (!got || !*got) return got;
  const size_t n = (*got)->frames;
  // The processor takes whole blocks, so a short last block is padded with zeros. Only the n real
  // frames are copied back and counted.
  std::array<float, kVoiceEnhancementBlock> input{};
  std::array<float, kVoiceEnhancementBlock> output{};
  std::copy_n(buffer.begin(), n, input.begin());
  auto done = webrtc_audio_processing::audio_processor_process(s.processor, input, output);
  if (!done) return sample::media_fail(done.error());
  std::copy_n(output.begin(), n, buffer.begin());
  s.processed += n;
  return got;
}

std::optional<std::chrono::nanoseconds> VoiceEnhancementAudioFilter::warm_up_latency() {
  auto guard = state_.enter();
  const State& s = **guard;
  if (!s.enabled || s.processed >= kVoiceEnhancementWarmUp) return std::nullopt;
  const uint64_t remaining = kVoiceEnhancementWarmUp - s.processed;
  // The milliseconds are cut to a whole number, so less than 1 ms remaining is reported as 0
  // rather than as nullopt.
  const float ms = float(remaining) / float(kGraphSampleRate) * 1000.0f;
  return std::chrono::milliseconds(int64_t(ms));
}

}  // namespace ostrel::audio_filters
