// The C-ABI layer over WebRTC 0.3. The flat record names the members of a newer WebRTC's
// configuration; each maps onto what 0.3 has:
// - high_pass_filter.enabled -> high_pass_filter()->Enable (0.3 filters the lowest band only, so
//   apply_in_full_band has no counterpart);
// - echo_canceller.enabled with mobile_mode -> echo_control_mobile(), without it ->
//   echo_cancellation() (given a stream delay of 0 ms each frame, as 0.3 requires); the two
//   other echo fields have no counterpart;
// - noise_suppression.enabled and level -> noise_suppression() (0 low, 2 high, 3 very high,
//   anything else moderate);
// - gain_controller1.* -> gain_control() (mode 1 adaptive digital, 2 fixed digital, anything else
//   adaptive analog; the target level as 0.3's positive dB below full scale, so -3 and 3 are both
//   -3 dBFS, clamped to 31; the compression gain clamped to 0.3's 0 to 90; the limiter), the analog controller's
//   enabled and startup_min_volume -> the ExperimentalAgc option; its clipping settings have no counterpart;
// - pre_amplifier.* and gain_controller2.* -> the project's own stages (gain_stage.hpp), before
//   and after the module; the input volume controller has nothing to control in a file and is
//   not built;
// - pipeline.*: 0.3 processes one capture channel at any rate up to 48000 Hz by itself.
#include <algorithm>
#include <cstdint>

#include "native.hpp"

namespace {

bool flag(int32_t v) { return v != 0; }

webrtc::NoiseSuppression::Level ns_level(int32_t v) {
  switch (v) {
    case 0: return webrtc::NoiseSuppression::kLow;
    case 2: return webrtc::NoiseSuppression::kHigh;
    case 3: return webrtc::NoiseSuppression::kVeryHigh;
    default: return webrtc::NoiseSuppression::kModerate;
  }
}

webrtc::GainControl::Mode agc_mode(int32_t v) {
  switch (v) {
    case 1: return webrtc::GainControl::kAdaptiveDigital;
    case 2: return webrtc::GainControl::kFixedDigital;
    default: return webrtc::GainControl::kAdaptiveAnalog;
  }
}

// 0.3 takes the target as a positive number of dB below full scale (3 is -3 dBFS, at most 31);
// a negative value names the same level with its sign.
int agc_target_level(int32_t v) { return std::clamp(v < 0 ? -int64_t(v) : int64_t(v), int64_t(0), int64_t(31)); }

ApmHandle* create(const ApmFlatConfig& c) {
  webrtc::Config options;
  options.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(flag(c.gain_controller1_analog_enabled),
                                                                   c.gain_controller1_analog_startup_min_volume));
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(options));
  if (!apm) return nullptr;
  if (apm->high_pass_filter()->Enable(flag(c.high_pass_filter_enabled)) != 0) return nullptr;
  const bool echo = flag(c.echo_canceller_enabled);
  const bool mobile = flag(c.echo_canceller_mobile_mode);
  if (apm->echo_cancellation()->Enable(echo && !mobile) != 0) return nullptr;
  if (apm->echo_control_mobile()->Enable(echo && mobile) != 0) return nullptr;
  if (apm->noise_suppression()->set_level(ns_level(c.noise_suppression_level)) != 0) return nullptr;
  if (apm->noise_suppression()->Enable(flag(c.noise_suppression_enabled)) != 0) return nullptr;
  webrtc::GainControl* agc = apm->gain_control();
  if (agc->set_mode(agc_mode(c.gain_controller1_mode)) != 0) return nullptr;
  if (agc->set_target_level_dbfs(agc_target_level(c.gain_controller1_target_level_dbfs)) != 0) return nullptr;
  if (agc->set_compression_gain_db(std::clamp(c.gain_controller1_compression_gain_db, 0, 90)) != 0) return nullptr;
  if (agc->enable_limiter(flag(c.gain_controller1_enable_limiter)) != 0) return nullptr;
  if (agc->Enable(flag(c.gain_controller1_enabled)) != 0) return nullptr;

  auto handle = std::make_unique<ApmHandle>();
  handle->apm = std::move(apm);
  handle->echo = echo;
  if (flag(c.pre_amplifier_enabled)) handle->pre_amplifier = c.pre_amplifier_fixed_gain_factor;
  if (flag(c.gain_controller2_enabled)) {
    ostrel::webrtc_audio_processing::AdaptiveGainSettings adaptive{
        flag(c.gain_controller2_adaptive_digital_enabled),
        c.gain_controller2_adaptive_digital_headroom_db,
        c.gain_controller2_adaptive_digital_max_gain_db,
        c.gain_controller2_adaptive_digital_initial_gain_db,
        c.gain_controller2_adaptive_digital_max_gain_change_db_per_second,
        c.gain_controller2_adaptive_digital_max_output_noise_level_dbfs,
    };
    handle->gain_controller2.emplace(c.gain_controller2_fixed_digital_gain_db, adaptive);
  }
  return handle.release();
}

int32_t process(ApmHandle& h, const float* const* src, const ApmStreamConfig& in, float* const* dest,
                const ApmStreamConfig& out) {
  if (in.sample_rate_hz <= 0 || out.sample_rate_hz <= 0 || in.num_channels <= 0 || out.num_channels <= 0) return -1;
  const webrtc::StreamConfig input(in.sample_rate_hz, in.num_channels);
  const webrtc::StreamConfig output(out.sample_rate_hz, out.num_channels);
  const float* const* source = src;
  if (h.pre_amplifier) {
    const size_t frames = input.num_frames();
    h.amplified.resize(size_t(in.num_channels));
    h.amplified_ptrs.resize(size_t(in.num_channels));
    for (size_t ch = 0; ch < size_t(in.num_channels); ++ch) {
      auto& values = h.amplified[ch];
      values.assign(src[ch], src[ch] + frames);
      for (float& x : values) x *= *h.pre_amplifier;
      h.amplified_ptrs[ch] = values.data();
    }
    source = h.amplified_ptrs.data();
  }
  if (h.echo) (void)h.apm->set_stream_delay_ms(0);
  const int rc = h.apm->ProcessStream(source, input, output, dest);
  if (rc != 0) return rc;
  if (h.gain_controller2) {
    // The stage works on the first channel: every user hands mono audio.
    h.gain_controller2->process(std::span<float>(dest[0], output.num_frames()));
  }
  return 0;
}

}  // namespace

extern "C" {

ApmHandle* apm_create(const ApmFlatConfig* config) {
  if (!config) return nullptr;
  try {
    return create(*config);
  } catch (...) {
    return nullptr;
  }
}

int32_t apm_process(ApmHandle* handle, const float* const* src, const ApmStreamConfig* input_config, float* const* dest,
                    const ApmStreamConfig* output_config) {
  if (!handle || !src || !dest || !input_config || !output_config) return -1;
  try {
    return process(*handle, src, *input_config, dest, *output_config);
  } catch (...) {
    return -1;
  }
}

void apm_destroy(ApmHandle* handle) { delete handle; }

}  // extern "C"
